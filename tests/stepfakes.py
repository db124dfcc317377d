"""Fakes that stand in for every library object a body touches, count each
operation made on them, and make the k-th one fail.

    body = BODIES["ae_train"]
    ops, outcome = body.run()                  # the whole body, every operation logged
    ops, outcome = body.run(17, KeyboardInterrupt())   # the 17th operation raises that

`outcome` is the body's result, or the exception that ended the call.
"""
import kavelin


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
