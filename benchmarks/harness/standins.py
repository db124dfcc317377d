"""Trivial stand-ins for every library object that ae_train touches, for the
own-cost measurements (timed and under callgrind)."""

import importlib
import itertools
import mmap
import types

from .common import LIBRARIES, batches_per_epoch, load_side

# Module globals replaced by stand-ins for the own-cost measurement.
STAND_IN_GLOBALS = ("torch", "np", "nn", "Data", "Variable", "r2_score", "MinMaxScaler")


def const(value):
    """A callable of no arguments, implemented in C, that returns `value`."""
    return itertools.repeat(value).__next__


# A C-level method that returns its object itself: `__enter__` of mmap, a plain
# method descriptor (METH_NOARGS). As a class attribute of an mmap subclass it
# behaves like torch's tensor methods: it lives on the type, so a caller that
# fetches the attribute first gets a new bound method, and the interpreter's
# method call does not.
_returns_self = mmap.mmap.__enter__


def _c_object(cls):
    """An instance of a stand-in class derived from mmap (one anonymous byte)."""
    return cls(-1, 1)


def ns(**attrs):
    return types.SimpleNamespace(**attrs)


class StandIns:
    """Trivial stand-ins for every library object that ae_train touches.

    One object `T` serves as every tensor and every array. The operations of a
    training step (Variable, float, the two stacks, the loss, zero_grad,
    backward, step) are C-level, so the stand-ins add as little as possible on
    top of the code under test; the methods among them are methods of the type,
    as with the real libraries. What runs once per call may be plain Python. The
    same instance serves both sides.
    """

    def __init__(self):
        class FakeTensor(mmap.mmap):
            float = numpy = backward = _returns_self
            data = property(_returns_self)

            # Used once per call or once per progress line: indexing, %.4f,
            # the arithmetic of the routine, tolist().
            def __getitem__(self, index):
                return self

            def __float__(self):
                return 0.25

            def __mul__(self, other):
                return self

            __rmul__ = __sub__ = __rsub__ = __mul__

            def tolist(self):
                return [0.25]

        class FakeOptimizer(mmap.mmap):
            zero_grad = step = _returns_self

        T = _c_object(FakeTensor)
        optimizer = _c_object(FakeOptimizer)
        to_tensor = {T: T}.__getitem__  # one argument in, T out, in C

        class FakeModule:
            """Base class of AutoEncoder and RMSELoss in place of torch.nn.Module:
            calling an instance calls its forward directly (no hooks, no
            registration, no frame of the stand-in's own)."""
            def __init_subclass__(cls):
                cls.__call__ = cls.__dict__["forward"]

            eval = staticmethod(const(None))
            parameters = staticmethod(const([T] * 4))

        class FakeScaler:
            data_max_ = data_min_ = data_range_ = min_ = scale_ = T

            def fit_transform(self, data):
                return T

            def inverse_transform(self, data):
                return T

        def column_statistic(a, axis=None):
            return T

        self.A = self.T = T
        self.Module = FakeModule
        self.batches = [[T, T]]
        self.torch = ns(from_numpy=to_tensor,
                        optim=ns(Adam=lambda params: optimizer),
                        mean=lambda tensor, dim=None, keepdim=False: tensor,
                        sqrt=to_tensor)
        self.np = ns(max=column_statistic, min=column_statistic, average=column_statistic,
                     std=column_statistic, mean=column_statistic, array=lambda values: T)
        # {}.get(decoded, b_y) returns b_y: a two-argument loss in C.
        self.nn = ns(Module=FakeModule, Linear=lambda n_in, n_out: None, Sigmoid=const(None),
                     Sequential=lambda *layers: to_tensor, MSELoss=lambda **kw: {}.get)
        self.Data = ns(TensorDataset=lambda *tensors: None,
                       DataLoader=lambda dataset, batch_size, shuffle: self.batches)
        self.Variable = to_tensor
        self.r2_score = lambda y_true, y_pred: 0.5
        self.MinMaxScaler = FakeScaler

    def configure(self, layer, rows):
        """Shape the loop like the real one: the batches of one epoch, and two
        parameters per linear layer."""
        self.batches[:] = [[self.T, self.T]] * batches_per_epoch(rows)
        self.Module.parameters = staticmethod(const([self.T] * (4 * (len(layer) - 1))))


def load_with_stand_ins(side_names, twin_as_module):
    """Import the sides with the stand-ins in place of every library."""
    for name in LIBRARIES:
        importlib.import_module(name)
    import torch.nn
    stand_ins = StandIns()
    # The classes take their base from nn.Module when they are created, so the
    # stand-in base must be in place while the sides are imported.
    real_module = torch.nn.Module
    torch.nn.Module = stand_ins.Module
    try:
        sides = {s: load_side(s, twin_as_module) for s in side_names}
    finally:
        torch.nn.Module = real_module
    for mod in sides.values():
        assert issubclass(mod.AutoEncoder, stand_ins.Module), mod
        for name in STAND_IN_GLOBALS:
            setattr(mod, name, getattr(stand_ins, name))
    return stand_ins, sides
