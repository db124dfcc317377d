"""Argument binding of the five callables, drawn at random and checked against
a small pure-Python model of the binding rules.

Every drawn call either raises exactly the error the model predicts (type,
text and traceback entry) or binds exactly the values it predicts. Bound
values are observed through fakes: the body's first steps hand each argument
to an object of the test (a fake global, or an attribute of `self`), which
records it and stops the call with `Stop`.

Routes: the function object called directly (as fetched through its class or
the module), and bound to its first positional argument by the descriptor
protocol. A dictionary passed with ``**`` reaches the function object's call
slot as it is on the direct route, non-string keys included; on the bound
route the interpreter's bound method refuses non-string keys before the
module is reached ("keywords must be strings", no entry of the module).
"""
from dataclasses import dataclass
from types import SimpleNamespace

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import kavelin
from tbentries import module_entries

# The function objects, fetched before any global is replaced.
AE_INIT = kavelin.AutoEncoder.__dict__["__init__"]
AE_FORWARD = kavelin.AutoEncoder.__dict__["forward"]
RL_INIT = kavelin.RMSELoss.__dict__["__init__"]
RL_FORWARD = kavelin.RMSELoss.__dict__["forward"]
AE_TRAIN = kavelin.ae_train

SEEN = {}


class Stop(Exception):
    """Raised by a fake once it has recorded what it was handed."""


class Boom(Exception):
    """Raised by a keyword key's own comparison."""


# ---- keyword keys ------------------------------------------------------------

class Str(str):
    def __repr__(self):
        return f"Str({str.__repr__(self)})"


class OddHash(str):
    """Equal to the plain string, hashed apart: dictionary lookups miss it."""

    def __hash__(self):
        return hash(str(self)) ^ 1

    def __repr__(self):
        return f"OddHash({str.__repr__(self)})"


class RaisingEq(str):
    """Hashed like the plain string; comparing it raises Boom."""

    __hash__ = str.__hash__

    def __eq__(self, other):
        raise Boom(f"compared {str.__repr__(self)}")

    def __repr__(self):
        return f"RaisingEq({str.__repr__(self)})"


class Alias:
    """Not a string, yet hashed and compared equal to one."""

    def __init__(self, text):
        self.text = text

    def __hash__(self):
        return hash(self.text)

    def __eq__(self, other):
        return isinstance(other, str) and str.__eq__(other, self.text)

    def __repr__(self):
        return f"Alias({self.text!r})"


def copied(text):
    """Equal text in a new (not interned) string object."""
    return "".join(list(text)) if len(text) > 1 else text


KEY_TEXTS = ["self", "layers", "x", "y_true", "y_pred", "layer", "train_data", "epochs",
             "batch_size", "epoch", "Layer", "x ", "", "kw", "ŝelf"]
KEY_KINDS = [str, copied, Str, OddHash, RaisingEq, Alias]
NON_STR_KEYS = [0, 1, None, b"x", ("layer",), 2.5, frozenset()]

KEY_POOL = [kind(text) for text in KEY_TEXTS for kind in KEY_KINDS] + NON_STR_KEYS
keys = st.one_of(st.sampled_from(KEY_POOL), st.text(max_size=3))


# ---- the values handed over, and the fakes that see them ---------------------

class Recorder:
    def __init__(self):
        # Reached by super(AutoEncoder, self).__init__() with the fake AutoEncoder.
        SEEN["self"] = self


class FakeAutoEncoder(Recorder):
    """Stands in for the global AutoEncoder while AutoEncoder.__init__ runs."""


class Tok(FakeAutoEncoder):
    """An argument value; every use the bodies make of it is recorded."""

    def __init__(self, i):
        self.i = i

    def __repr__(self):
        return f"t{self.i}"

    def __bool__(self):
        return True

    def __len__(self):  # AutoEncoder.__init__, line 25
        SEEN["layers"] = self
        raise Stop

    def __index__(self):  # range(epochs) in ae_train, line 70
        SEEN["epochs"] = self
        raise Stop

    def __getattr__(self, name):
        if name == "encoder":  # AutoEncoder.forward, line 33
            SEEN["self"] = self

            def encoder(x):
                SEEN["x"] = x
                raise Stop

            return encoder
        if name == "mse":  # RMSELoss.forward, line 45
            SEEN["self"] = self

            def mse(y_true, y_pred):
                SEEN["y_true"] = y_true
                SEEN["y_pred"] = y_pred
                raise Stop

            return mse
        raise AttributeError(name)


class RSelf(kavelin.RMSELoss):
    """A self for RMSELoss.__init__: the assignment of mse (line 42) records it."""

    def __repr__(self):
        return f"r{object.__getattribute__(self, '_i')}"

    def __setattr__(self, name, value):
        if name == "mse":
            SEEN["self"] = self
            raise Stop
        super().__setattr__(name, value)


def rself(i):
    r = object.__new__(RSelf)
    object.__setattr__(r, "_i", i)
    return r


# ae_train: the steps of data preparation hand over train_data (line 62),
# batch_size (line 64) and layer (line 66); range(epochs) (line 70) takes
# epochs. With the default epochs the loop runs with a loader that yields
# nothing, and eval() (line 84) stops the call, the epochs counted.
class FakeScaler:
    def fit_transform(self, data):
        SEEN["train_data"] = data
        return "normalised"


class FakeLoader:
    def __iter__(self):
        SEEN["epochs"] = SEEN.get("epochs", 0) + 1
        return iter(())


def fake_data_loader(**kw):
    SEEN["batch_size"] = kw["batch_size"]
    return FakeLoader()


class FakeNet:
    def parameters(self):
        return []

    def eval(self):
        raise Stop


def fake_network(layer):
    SEEN["layer"] = layer
    return FakeNet()


AE_TRAIN_FAKES = {
    "MinMaxScaler": FakeScaler,
    "torch": SimpleNamespace(from_numpy=lambda a: "tensor",
                             optim=SimpleNamespace(Adam=lambda params: "optimizer")),
    "Data": SimpleNamespace(TensorDataset=lambda a, b: "dataset", DataLoader=fake_data_loader),
    "AutoEncoder": fake_network,
    "nn": SimpleNamespace(MSELoss=lambda: "loss"),
}


# ---- the callables and the model ----------------------------------------------

@dataclass(frozen=True)
class Callable:
    id: str
    fn: object
    name: str                # in messages
    tb_name: str             # of the module's traceback entries
    entry: tuple | None      # entry of a binding error; None: the call itself refuses
    params: tuple
    required: int
    defaults: tuple
    single: bool             # exactly one positional argument, no keywords
    fakes: dict              # module globals replaced while it runs
    pool: tuple              # positional values
    seen: object             # bound values -> what the fakes record
    stop_line: object        # bound values -> the line at which Stop ends the call


POS = tuple(Tok(i) for i in range(9))
KWV = tuple(Tok(100 + i) for i in range(9))


def named(params):
    return lambda v: dict(zip(params, v))


def ae_train_seen(v):
    return {"train_data": v[1], "batch_size": v[3], "layer": v[0], "epochs": v[2]}


CALLABLES = [
    Callable("ae_train", AE_TRAIN, "ae_train", "kavelin.ae_train", ("kavelin.ae_train", 51),
             ("layer", "train_data", "epochs", "batch_size"), 2, (800, 64), False,
             AE_TRAIN_FAKES, POS, ae_train_seen,
             lambda v: 70 if isinstance(v[2], Tok) else 84),
    Callable("AutoEncoder.__init__", AE_INIT, "__init__", "kavelin.AutoEncoder.__init__",
             ("kavelin.AutoEncoder.__init__", 21),
             ("self", "layers"), 2, (), False, {"AutoEncoder": FakeAutoEncoder}, POS,
             named(("self", "layers")), lambda v: 25),
    Callable("AutoEncoder.forward", AE_FORWARD, "forward", "kavelin.AutoEncoder.forward",
             ("kavelin.AutoEncoder.forward", 32),
             ("self", "x"), 2, (), False, {}, POS, named(("self", "x")), lambda v: 33),
    Callable("RMSELoss.__init__", RL_INIT, "__init__", "kavelin.RMSELoss.__init__", None,
             ("self",), 1, (), True, {},
             tuple(rself(i) for i in range(9)), named(("self",)), lambda v: 42),
    Callable("RMSELoss.forward", RL_FORWARD, "forward", "kavelin.RMSELoss.forward",
             ("kavelin.RMSELoss.forward", 44),
             ("self", "y_true", "y_pred"), 3, (), False, {}, POS,
             named(("self", "y_true", "y_pred")), lambda v: 45),
]

MISSING = object()


def count_error(c, given):
    n = len(c.params)
    if c.required == n:
        word, expected = "exactly", n
    elif given < c.required:
        word, expected = "at least", c.required
    else:
        word, expected = "at most", n
    s = "" if expected == 1 else "s"
    return ("raised", TypeError, f"{c.name}() takes {word} {expected} positional argument{s} ({given} given)",
            c.entry)


def model(c, args, kw):
    """What c.fn(*args, **kw) does when the call slot receives args and kw
    (kw None: no keyword dictionary): ("bound", values) or
    ("raised", type, text, module entry or None)."""
    n, p = len(c.params), len(args)
    if c.single:
        if kw:
            return ("raised", TypeError, f"{c.name}() takes no keyword arguments", None)
        if p != 1:
            return ("raised", TypeError, f"{c.name}() takes exactly one argument ({p} given)", None)
        return ("bound", list(args))
    if p > n or (kw is None and p < c.required):
        return count_error(c, p)
    values = [MISSING] * c.required + list(c.defaults)
    values[:p] = args
    if kw is None:
        return ("bound", values)
    left = len(kw)
    try:
        # Required parameters not given by position: by dictionary lookup only.
        for j in range(p, c.required):
            v = kw.get(c.params[j], MISSING)
            if v is MISSING:
                return count_error(c, j)
            values[j] = v
            left -= 1
        for j in range(max(p, c.required), n):
            if left <= 0:
                break
            v = kw.get(c.params[j], MISSING)
            if v is not MISSING:
                values[j] = v
                left -= 1
    except Boom as e:
        return ("raised", Boom, str(e), c.entry)
    if left > 0:
        # Every entry in order; the first offending one decides.
        for key, value in kw.items():
            if not isinstance(key, str):
                return ("raised", TypeError, f"{c.name}() keywords must be strings", c.entry)
            text = str.__str__(key)
            later = [j for j in range(p, n) if c.params[j] == text]
            if later:
                values[later[0]] = value
            elif text in c.params[:p]:
                return ("raised", TypeError,
                        f"{c.name}() got multiple values for keyword argument '{text}'", c.entry)
            else:
                return ("raised", TypeError,
                        f"{c.name}() got an unexpected keyword argument '{text}'", c.entry)
    return ("bound", values)


# ---- running a drawn call --------------------------------------------------------


def run(c, route, args, kw):
    """The exception that ends the call (every drawn call ends with one)."""
    ns = vars(kavelin)
    saved = {name: ns[name] for name in c.fakes}
    ns.update(c.fakes)
    SEEN.clear()
    try:
        if route == "bound":
            c.fn.__get__(args[0], type(args[0]))(*args[1:], **kw)
        elif route == "no dict":
            c.fn(*args)
        else:
            c.fn(*args, **kw)
    except BaseException as e:  # noqa: B902 - the exception is the outcome
        return e
    finally:
        ns.update(saved)
    raise AssertionError("the call returned")


def same(a, b):
    # Argument values are compared by identity; the fixed defaults and the
    # counted epochs are ints.
    return a is b or (type(a) is int and type(b) is int and a == b)


def check(c, route, args, kw):
    if route == "bound" and any(not isinstance(k, str) for k in kw):
        expected = ("raised", TypeError, "keywords must be strings", None)
    else:
        expected = model(c, args, None if route == "no dict" else kw)
    exc = run(c, route, args, kw)
    if expected[0] == "raised":
        _, etype, text, entry = expected
        assert type(exc) is etype and str(exc) == text, (exc, expected)
        assert module_entries(exc) == ([entry] if entry else [])
        return
    values = expected[1]
    assert type(exc) is Stop, repr(exc)
    want = c.seen(values)
    assert SEEN.keys() == want.keys() and all(same(SEEN[k], want[k]) for k in want), (SEEN, want)
    assert module_entries(exc) == [(c.tb_name, c.stop_line(values))]


def build_dict(pairs):
    kw = {}
    for key, value in pairs:
        try:
            kw[key] = value
        except Boom:  # a RaisingEq key meeting an equal-hashed one: not a dictionary
            pass
    return kw


def omitted(text):
    return None


@st.composite
def random_call(draw, c):
    """Any count, any keys; counts and keys lean towards those of the callable."""
    n = len(c.params)
    npos = draw(st.sampled_from([*range(n + 1), *range(9)]))
    own = [*c.params * 2, *(kind(text) for text in c.params for kind in KEY_KINDS)]
    kwkeys = draw(st.lists(st.one_of(st.sampled_from(own + KEY_POOL), st.text(max_size=3)), max_size=5))
    return npos, kwkeys


@st.composite
def near_call(draw, c):
    """A call that binds, or misses by a little: the parameters after the
    positional ones by keyword, each key of some kind or left out, in any
    order, sometimes with one surplus positional argument or stray key."""
    n = len(c.params)
    npos = draw(st.integers(0, n))
    kinds = draw(st.lists(st.sampled_from([str, str, str, copied, Str, Alias, OddHash, RaisingEq, omitted]),
                          min_size=n - npos, max_size=n - npos))
    kwkeys = [k for k in (kind(text) for kind, text in zip(kinds, c.params[npos:])) if k is not None]
    kwkeys += draw(st.lists(st.sampled_from(KEY_POOL), max_size=1))
    kwkeys = draw(st.permutations(kwkeys))
    return npos + draw(st.sampled_from([0, 0, 0, 1])), kwkeys


@st.composite
def calls(draw, c):
    """One call: how many positional arguments, the keyword keys in the order
    passed (each with its own value), and the route."""
    npos, kwkeys = draw(st.one_of(near_call(c), random_call(c)))
    return npos, kwkeys, draw(st.sampled_from(["direct", "bound", "no dict"]))


# Each example is a short run of calls: drawing costs far more than a call,
# and a failing run shrinks to its one call.
@pytest.mark.parametrize("c", CALLABLES, ids=[c.id for c in CALLABLES])
@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(data=st.data())
def test_binding_matches_the_model(c, data):
    drawn = data.draw(st.lists(calls(c), min_size=1, max_size=10), label="calls")
    for npos, kwkeys, route in drawn:
        args = c.pool[:npos]  # distinct values: a value in the wrong slot shows
        kw = build_dict(zip(kwkeys, KWV))
        if route == "bound" and not args or route == "no dict" and kw:
            route = "direct"
        check(c, route, args, kw)
