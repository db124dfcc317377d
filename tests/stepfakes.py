"""Fakes that stand in for every library object a body touches, count each
operation made on them, and make the k-th one fail.

    body = BODIES["ae_train"]
    ops, outcome = body.run()                  # the whole body, every operation logged
    ops, outcome = body.run(17, KeyboardInterrupt())   # the 17th operation raises that

`outcome` is the body's result, or the exception that ended the call.

The checks at the end are shared by the test files of the bodies: two walk
a fault through every operation of a body, the third fails one step of the
real code and repeats it.
"""
import pytest
import torch

import kavelin
from leakcheck import REAL_BLOCKS, assert_no_leak
from tbentries import module_entries


class Ops:
    """The operation counter shared by the fakes of one call."""

    def __init__(self):
        self.reset()

    def reset(self, fail_at=None, exc=None):
        self.n, self.fail_at, self.exc, self.log = 0, fail_at, exc, []

    def tick(self, what):
        self.n += 1
        self.log.append(what)
        if self.n == self.fail_at:
            raise self.exc


class Fake:
    """Any attribute, call, item, iteration (two items), length (3), index (2),
    float (0.5), product or difference: one counted operation each."""

    __slots__ = ("_ops", "_name")

    def __init__(self, ops, name):
        object.__setattr__(self, "_ops", ops)
        object.__setattr__(self, "_name", name)

    def _op(self, what):
        self._ops.tick(what)
        return Fake(self._ops, what)

    def __getattr__(self, attr):
        return self._op(f"{self._name}.{attr}")

    def __call__(self, *args, **kwargs):
        return self._op(f"{self._name}()")

    def __getitem__(self, key):
        return self._op(f"{self._name}[{key!r}]")

    def __iter__(self):
        self._ops.tick(f"iter {self._name}")
        return self._items()

    def _items(self):
        for i in range(2):
            yield self._op(f"next {self._name}")
        self._ops.tick(f"end {self._name}")

    def __len__(self):
        self._ops.tick(f"len {self._name}")
        return 3

    def __index__(self):
        self._ops.tick(f"index {self._name}")
        return 2

    def __float__(self):
        self._ops.tick(f"float {self._name}")
        return 0.5

    def __mul__(self, other):
        return self._op(f"{self._name} *")

    __rmul__ = __mul__

    def __sub__(self, other):
        return self._op(f"{self._name} -")

    __rsub__ = __sub__

    def __repr__(self):
        return f"<{self._name}>"


class Body:
    """One body of the module run against fakes: the globals it reads are
    replaced for the call, its arguments are fakes (or fresh instances
    where the body needs a real self)."""

    def __init__(self, name, call, globals_=(), args=(), fresh_self=None):
        self.name = name  # its traceback name
        self.ops = Ops()
        self._call = call
        self.globals = {g: Fake(self.ops, g) for g in globals_}
        self.args = tuple(Fake(self.ops, a) for a in args)
        self._fresh_self = fresh_self

    def run(self, fail_at=None, exc=None):
        self.ops.reset(fail_at, exc)
        ns = vars(kavelin)
        saved = {g: ns[g] for g in self.globals}
        ns.update(self.globals)
        args = ((self._fresh_self(),) if self._fresh_self else ()) + self.args
        try:
            return self.ops, self._call(*args)
        except BaseException as e:  # noqa: B902 - the exception is the outcome
            return self.ops, e
        finally:
            ns.update(saved)

    def count(self):
        """The number of operations of a complete run."""
        return self.run()[0].n


# Loader items and network pairs come from Fake iteration: two items each.
# The first step of an epoch prints (83), the second does not.
_TRAIN_STEP = [72, 73, 75, 77, 78, 79, 80]
_EPOCH = [71, *_TRAIN_STEP, 83, 71, *_TRAIN_STEP, 71]

BODIES = {
    "ae_train": Body(
        "kavelin.ae_train", lambda *a: kavelin.ae_train(*a),
        ("MinMaxScaler", "torch", "Data", "AutoEncoder", "nn", "Variable", "RMSELoss", "r2_score", "np"),
        ("layer", "train_data", "epochs", "batch_size")),
    "AutoEncoder.__init__": Body(
        "kavelin.AutoEncoder.__init__", lambda *a: kavelin.AutoEncoder.__init__(*a), ("nn",), ("layers",),
        fresh_self=lambda: object.__new__(kavelin.AutoEncoder)),
    "AutoEncoder.forward": Body(
        "kavelin.AutoEncoder.forward", lambda *a: kavelin.AutoEncoder.forward(*a), (), ("self", "x")),
    "RMSELoss.__init__": Body(
        "kavelin.RMSELoss.__init__", lambda *a: kavelin.RMSELoss.__init__(*a), ("nn",),
        fresh_self=lambda: object.__new__(kavelin.RMSELoss)),
    "RMSELoss.forward": Body(
        "kavelin.RMSELoss.forward", lambda *a: kavelin.RMSELoss.forward(*a), ("torch",),
        ("self", "y_true", "y_pred")),
}

# The statements that fail, in the order a complete run reaches them (a
# statement that fails at several of its operations shows once per visit):
# ae_train with epochs 2, two loader items per epoch and two parameters;
# AutoEncoder.__init__ with three widths.
FLOWS = {
    "ae_train": [61, 62, 63, 64, 66, 67, 68, 70, *_EPOCH, *_EPOCH[1:],
                 84, 89, 91, 89, 94, 89, 100, 101, 102, 103, 104,
                 106, 107, 108, 109, 110, 111, 112, 113, 115, 116, 117, 118, 119],
    "AutoEncoder.__init__": [25, 26, 27, 26, 27, 28, 29, 30],
    "AutoEncoder.forward": [33, 34],
    "RMSELoss.__init__": [42],
    "RMSELoss.forward": [45, 46, 47],
}


# ---- a fault at any step -------------------------------------------------------


def fault_lines(body, make_exc):
    """The line each operation's fault reports, for every operation of a run."""
    lines = []
    for k in range(1, body.count() + 1):
        exc = make_exc(k)
        _, outcome = body.run(k, exc)
        assert outcome is exc, (k, outcome)
        entries = module_entries(exc)
        assert len(entries) == 1 and entries[0][0] == body.name, (k, entries)
        lines.append(entries[0][1])
    return lines


FAULTS = {"error": lambda k: Fault(k), "KeyboardInterrupt": lambda k: KeyboardInterrupt(k)}


class Fault(Exception):
    pass


def check_a_fault_at_any_step(name, fault):
    """Every operation of the body fails once: the call ends with that very
    exception, one entry of the body at the line of the statement, and the
    statements come in the order of the body."""
    lines = fault_lines(BODIES[name], FAULTS[fault])
    visits = [line for i, line in enumerate(lines) if i == 0 or lines[i - 1] != line]
    assert visits == FLOWS[name]
    # Still whole afterwards.
    net = kavelin.AutoEncoder([3, 2])
    code, out = net(torch.ones(4, 3))
    assert code.shape == (4, 2) and out.shape == (4, 3)


def check_faults_at_every_step_leak_nothing(name):
    body = BODIES[name]
    n = body.count()

    def every_fault():
        for k in range(1, n + 1):
            body.run(k, KeyboardInterrupt() if k % 2 else Fault())
        body.run()

    # The interpreter's caches grow in a burst now and then; a leak grows in every round.
    assert_no_leak(every_fault, track=(*body.args, *body.globals.values()), repeat=20, warmup=3, rounds=3)


# ---- a failing step of the real code ----------------------------------------------


def without(name):
    return lambda ns: ns.pop(name)


def replaced(name, value):
    return lambda ns: ns.__setitem__(name, value)


def check_a_failing_step(namespace, change, call, error, entries):
    """After ``change`` to the module's namespace, ``call()`` fails with
    ``error`` at the module's ``entries``, and repeated leaks nothing."""
    if change:
        change(namespace)
    with pytest.raises(error) as info:
        call()
    assert module_entries(info.value) == entries
    del info
    assert_no_leak(call, expect=error, repeat=30, warmup=5, block_slack=REAL_BLOCKS)
