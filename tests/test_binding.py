"""Argument binding of the five callables: the messages of every error, the
calls that bind, what failing calls leave behind, and keyword dictionaries
changed while they are bound. test_binding_model.py draws calls at random and
checks them against a model of the same rules."""
import gc
import re
import traceback

import pytest

import kavelin
from leakcheck import assert_no_leak
from tbentries import module_entries

ae_train = kavelin.ae_train
AutoEncoder = kavelin.AutoEncoder
RMSELoss = kavelin.RMSELoss

# Traceback name and definition line of each callable that binds its own
# arguments; RMSELoss.__init__ is refused by the call itself, without an entry.
DEF = {
    "ae_train": ("kavelin.ae_train", 51),
    "AE.__init__": ("kavelin.AutoEncoder.__init__", 21),
    "AE.forward": ("kavelin.AutoEncoder.forward", 32),
    "RL.forward": ("kavelin.RMSELoss.forward", 44),
    "RL.__init__": None,
}


def ae():
    return object.__new__(AutoEncoder)


def rl():
    return object.__new__(RMSELoss)


class Str(str):
    pass


class OddHash(str):
    """Equal to the plain string but hashed apart, so a dictionary lookup misses it."""

    def __hash__(self):
        return 0


def at_least(n):
    return f"ae_train() takes at least 2 positional arguments ({n} given)"


def at_most(n):
    return f"ae_train() takes at most 4 positional arguments ({n} given)"


def exactly(name, expected, n):
    return f"{name}() takes exactly {expected} positional arguments ({n} given)"


def unexpected(name, kw):
    return f"{name}() got an unexpected keyword argument '{kw}'"


def multiple(name, kw):
    return f"{name}() got multiple values for keyword argument '{kw}'"


NOT_STRINGS = "ae_train() keywords must be strings"
ONE_ARG = "__init__() takes exactly one argument ({} given)"
NO_KW = "__init__() takes no keyword arguments"

ERRORS = [
    # ae_train: counts
    ("no args", lambda: ae_train(), at_least(0), "ae_train"),
    ("1 pos", lambda: ae_train(1), at_least(1), "ae_train"),
    ("5 pos", lambda: ae_train(1, 2, 3, 4, 5), at_most(5), "ae_train"),
    ("10000 pos", lambda: ae_train(*range(10_000)), at_most(10_000), "ae_train"),
    ("empty kwargs", lambda: ae_train(**{}), at_least(0), "ae_train"),
    ("1 pos, empty kwargs", lambda: ae_train(1, **{}), at_least(1), "ae_train"),
    ("5 pos, empty kwargs", lambda: ae_train(1, 2, 3, 4, 5, **{}), at_most(5), "ae_train"),
    ("only train_data", lambda: ae_train(train_data=1), at_least(0), "ae_train"),
    ("only layer", lambda: ae_train(layer=1), at_least(1), "ae_train"),
    ("only epochs", lambda: ae_train(epochs=1), at_least(0), "ae_train"),
    ("layer by pos and kw", lambda: ae_train(1, layer=1), at_least(1), "ae_train"),
    # a missing argument comes before an unexpected keyword
    ("1 pos + unexpected", lambda: ae_train(1, epoch=3), at_least(1), "ae_train"),
    # too many positional arguments come before any keyword problem
    ("5 pos + unexpected", lambda: ae_train(1, 2, 3, 4, 5, epoch=1), at_most(5), "ae_train"),
    ("5 pos + layer", lambda: ae_train(1, 2, 3, 4, 5, layer=1), at_most(5), "ae_train"),
    ("10000 pos + kw", lambda: ae_train(*range(10_000), epochs=1), at_most(10_000), "ae_train"),
    # ae_train: keywords
    ("unexpected", lambda: ae_train(1, 2, epoch=3), unexpected("ae_train", "epoch"), "ae_train"),
    ("multiple layer", lambda: ae_train(1, 2, layer=3), multiple("ae_train", "layer"), "ae_train"),
    ("multiple epochs", lambda: ae_train(1, 2, 3, epochs=4), multiple("ae_train", "epochs"), "ae_train"),
    ("4 pos + layer", lambda: ae_train(1, 2, 3, 4, layer=5), multiple("ae_train", "layer"), "ae_train"),
    ("all kw + unexpected",
     lambda: ae_train(layer=1, train_data=2, epochs=3, batch_size=4, extra=5),
     unexpected("ae_train", "extra"), "ae_train"),
    ("first of two bad: unexpected",
     lambda: ae_train(1, 2, epoch=1, layer=2), unexpected("ae_train", "epoch"), "ae_train"),
    ("first of two bad: multiple",
     lambda: ae_train(1, 2, layer=2, epoch=1), multiple("ae_train", "layer"), "ae_train"),
    ("non-string key", lambda: ae_train(1, 2, **{1: 2}), NOT_STRINGS, "ae_train"),
    ("non-string key via type call",
     lambda: type(ae_train).__call__(ae_train, 1, 2, **{1: 2}), NOT_STRINGS, "ae_train"),
    ("unexpected before non-string",
     lambda: ae_train(1, 2, **{"epoch": 1, 3: 4}), unexpected("ae_train", "epoch"), "ae_train"),
    ("non-string before unexpected",
     lambda: ae_train(1, 2, **{3: 4, "epoch": 1}), NOT_STRINGS, "ae_train"),
    ("str subclass unexpected",
     lambda: ae_train(1, 2, **{Str("zz"): 1}), unexpected("ae_train", "zz"), "ae_train"),
    ("odd-hash key for positional param",
     lambda: ae_train(1, 2, **{OddHash("layer"): 3}), multiple("ae_train", "layer"), "ae_train"),
    # required parameters are taken by dictionary lookup only
    ("odd-hash key for required param",
     lambda: ae_train(1, **{OddHash("train_data"): 2}), at_least(1), "ae_train"),
    # AutoEncoder.__init__
    ("AE()", lambda: AutoEncoder(), exactly("__init__", 2, 1), "AE.__init__"),
    ("AE(1, 2)", lambda: AutoEncoder(1, 2), exactly("__init__", 2, 3), "AE.__init__"),
    ("AE(1, layers=)", lambda: AutoEncoder(1, layers=2), multiple("__init__", "layers"), "AE.__init__"),
    ("AE(layers=, bogus=)", lambda: AutoEncoder(layers=1, bogus=2),
     unexpected("__init__", "bogus"), "AE.__init__"),
    ("AE.__init__()", lambda: AutoEncoder.__init__(), exactly("__init__", 2, 0), "AE.__init__"),
    # AutoEncoder.forward
    ("ae.forward()", lambda: ae().forward(), exactly("forward", 2, 1), "AE.forward"),
    ("ae.forward(1, 2)", lambda: ae().forward(1, 2), exactly("forward", 2, 3), "AE.forward"),
    ("ae.forward(self=)", lambda: ae().forward(self=ae()), exactly("forward", 2, 1), "AE.forward"),
    ("ae.forward(self=, x=)", lambda: ae().forward(self=ae(), x=1),
     multiple("forward", "self"), "AE.forward"),
    ("ae.forward(x=, self=)", lambda: ae().forward(x=1, self=ae()),
     multiple("forward", "self"), "AE.forward"),
    ("AE.forward()", lambda: AutoEncoder.forward(), exactly("forward", 2, 0), "AE.forward"),
    ("AE.forward(x=)", lambda: AutoEncoder.forward(x=1), exactly("forward", 2, 0), "AE.forward"),
    ("AE.forward(self=)", lambda: AutoEncoder.forward(self=ae()), exactly("forward", 2, 1), "AE.forward"),
    # RMSELoss.forward
    ("rl.forward(y_true=)", lambda: rl().forward(y_true=1), exactly("forward", 3, 2), "RL.forward"),
    ("RL.forward(rl, y_pred=)", lambda: RMSELoss.forward(rl(), y_pred=1),
     exactly("forward", 3, 1), "RL.forward"),
    ("rl.forward(1, 2, 3)", lambda: rl().forward(1, 2, 3), exactly("forward", 3, 4), "RL.forward"),
    ("rl.forward(1, y_true=)", lambda: rl().forward(1, y_true=2), exactly("forward", 3, 2), "RL.forward"),
    ("rl.forward(1, 2, y_true=)", lambda: rl().forward(1, 2, y_true=3),
     multiple("forward", "y_true"), "RL.forward"),
    ("rl.forward(1, 2, z=)", lambda: rl().forward(1, 2, z=3), unexpected("forward", "z"), "RL.forward"),
    # RMSELoss.__init__: refused by the call, keywords first
    ("RL(1)", lambda: RMSELoss(1), ONE_ARG.format(2), "RL.__init__"),
    ("RL(a=)", lambda: RMSELoss(a=1), NO_KW, "RL.__init__"),
    ("RL(1, a=)", lambda: RMSELoss(1, a=1), NO_KW, "RL.__init__"),
    ("RL.__init__()", lambda: RMSELoss.__init__(), ONE_ARG.format(0), "RL.__init__"),
    ("RL.__init__(1, 2)", lambda: RMSELoss.__init__(1, 2), ONE_ARG.format(2), "RL.__init__"),
    ("RL.__init__(rl, self=)", lambda: RMSELoss.__init__(rl(), self=rl()), NO_KW, "RL.__init__"),
]


@pytest.mark.parametrize("call, message, where", [c[1:] for c in ERRORS],
                         ids=[c[0] for c in ERRORS])
def test_binding_error(call, message, where):
    with pytest.raises(TypeError) as info:
        call()
    exc = info.value
    assert type(exc) is TypeError
    assert str(exc) == message
    if DEF[where] is None:
        assert module_entries(exc) == []
    else:
        last = traceback.extract_tb(exc.__traceback__)[-1]
        assert (last.filename, last.name, last.lineno) == ("kavelin.py", *DEF[where])
        assert module_entries(exc) == [DEF[where]]


BINDING_MESSAGE = re.compile(
    r"(ae_train|__init__|forward)\(\) (takes|got|keywords)")


def assert_binds(call, where):
    """The call gets past argument binding; whatever the body does is its own affair."""
    try:
        call()
    except Exception as exc:
        assert not BINDING_MESSAGE.match(str(exc)), repr(exc)
        if DEF[where] is not None:
            assert DEF[where] not in module_entries(exc), repr(exc)


BINDS = [
    ("2 pos", lambda: ae_train(1, 2), "ae_train"),
    ("3 pos", lambda: ae_train(1, 2, 3), "ae_train"),
    ("4 pos", lambda: ae_train(1, 2, 3, 4), "ae_train"),
    ("2 pos, empty kwargs", lambda: ae_train(1, 2, **{}), "ae_train"),
    ("2 pos + batch_size", lambda: ae_train(1, 2, batch_size=5), "ae_train"),
    ("3 pos + batch_size", lambda: ae_train(1, 2, 3, batch_size=5), "ae_train"),
    ("1 pos + train_data", lambda: ae_train(1, train_data=2), "ae_train"),
    ("all kw", lambda: ae_train(layer=1, train_data=2, epochs=3, batch_size=4), "ae_train"),
    ("all kw reversed", lambda: ae_train(batch_size=4, epochs=3, train_data=2, layer=1), "ae_train"),
    ("str subclass key", lambda: ae_train(1, **{Str("train_data"): 2}), "ae_train"),
    ("str subclass optional key", lambda: ae_train(1, 2, **{Str("epochs"): 3}), "ae_train"),
    ("odd-hash optional key", lambda: ae_train(1, 2, **{OddHash("epochs"): 3}), "ae_train"),
    ("odd-hash key after a lookup",
     lambda: ae_train(1, 2, epochs=3, **{OddHash("batch_size"): 4}), "ae_train"),
    ("non-interned key", lambda: ae_train(1, 2, **{"".join(["bat", "ch_size"]): 4}), "ae_train"),
    ("via type call", lambda: type(ae_train).__call__(ae_train, 1, 2), "ae_train"),
    ("AE([4, 2])", lambda: AutoEncoder([4, 2]), "AE.__init__"),
    ("AE(layers=)", lambda: AutoEncoder(layers=[4, 2]), "AE.__init__"),
    ("AE.__init__(self=, layers=)",
     lambda: AutoEncoder.__init__(self=ae(), layers=[4, 2]), "AE.__init__"),
    ("ae.forward(1)", lambda: ae().forward(1), "AE.forward"),
    ("ae.forward(x=)", lambda: ae().forward(x=1), "AE.forward"),
    ("AE.forward(self=, x=)", lambda: AutoEncoder.forward(self=ae(), x=1), "AE.forward"),
    ("AE.forward(x=, self=)", lambda: AutoEncoder.forward(x=1, self=ae()), "AE.forward"),
    ("rl.forward(1, 2)", lambda: rl().forward(1, 2), "RL.forward"),
    ("rl.forward(y_pred=, y_true=)", lambda: rl().forward(y_pred=2, y_true=1), "RL.forward"),
    ("rl.forward(1, y_pred=)", lambda: rl().forward(1, y_pred=2), "RL.forward"),
    ("RL()", lambda: RMSELoss(), "RL.__init__"),
    ("RL(**{})", lambda: RMSELoss(**{}), "RL.__init__"),
    ("RL.__init__(rl)", lambda: RMSELoss.__init__(rl()), "RL.__init__"),
    ("RL.__init__(rl, **{})", lambda: RMSELoss.__init__(rl(), **{}), "RL.__init__"),
]


@pytest.mark.parametrize("call, where", [c[1:] for c in BINDS], ids=[c[0] for c in BINDS])
def test_binds(call, where):
    assert_binds(call, where)


@pytest.mark.parametrize("defaults", [(1, 2), (1, 2, 3, 4, 5), None, ()])
def test_defaults_attribute_does_not_change_binding(defaults):
    saved = ae_train.__defaults__
    try:
        ae_train.__defaults__ = defaults
        with pytest.raises(TypeError) as info:
            ae_train(1)
        assert str(info.value) == at_least(1)
        with pytest.raises(TypeError) as info:
            ae_train(1, 2, 3, 4, 5)
        assert str(info.value) == at_most(5)
        assert_binds(lambda: ae_train(1, 2), "ae_train")
    finally:
        ae_train.__defaults__ = saved


def test_failure_leaves_no_state_behind():
    with pytest.raises(TypeError):
        ae_train(1, 2, epoch=3)
    assert_binds(lambda: ae_train(1, 2, epochs=3), "ae_train")
    with pytest.raises(TypeError) as info:
        ae_train(1)
    assert str(info.value) == at_least(1)


def test_binding_entry_in_tools():
    with pytest.raises(TypeError) as info:
        ae_train()
    exc = info.value
    tb = exc.__traceback__
    while tb.tb_next is not None:
        tb = tb.tb_next
    assert type(tb.tb_lineno) is int and tb.tb_lineno == 51
    text = "".join(traceback.format_exception(exc))
    assert '  File "kavelin.py", line 51, in kavelin.ae_train\n' in text
    assert text.endswith(
        "TypeError: ae_train() takes at least 2 positional arguments (0 given)\n")
    summary = traceback.extract_tb(exc.__traceback__)[-1]
    assert (summary.filename, summary.lineno, summary.name) == (
        "kavelin.py", 51, "kavelin.ae_train")


# ---- keyword dictionaries changed while they are bound ----------------------

class Stop(Exception):
    """Raised by a fake once it has recorded what it was handed."""


class Victim:
    """A value whose only reference is the keyword dictionary."""

    tag = "passed by keyword"

    def __getattr__(self, name):  # self.encoder, self.mse of the methods
        def step(*args):
            SEEN[name] = self.tag
            raise Stop

        return step


class Refill(str):
    """Hashed like a parameter name. Comparing it empties every dictionary
    that holds it and puts the plain name back, so the lookup that ran the
    comparison starts over and binds; the values bound before it are then
    held by nothing but the call."""

    __hash__ = str.__hash__

    def __eq__(self, other):
        for d in gc.get_referrers(self):
            if type(d) is dict and any(k is self for k in list(d)):
                d.clear()
                d[str(self)] = "refilled"
        return False


SEEN = {}


class Scaler:
    def fit_transform(self, data):
        SEEN["fit_transform"] = data.tag
        raise Stop


@pytest.mark.parametrize(
    "fn, args, first, changed, seen",
    [
        (kavelin.ae_train, ([3, 2],), "train_data", "epochs", "fit_transform"),
        (kavelin.AutoEncoder.forward, (), "self", "x", "encoder"),
        (kavelin.RMSELoss.forward, (), "self", "y_pred", "mse"),
    ],
    ids=["ae_train", "AutoEncoder.forward", "RMSELoss.forward"],
)
def test_values_bound_by_keyword_outlive_a_changed_dictionary(monkeypatch, fn, args, first, changed, seen):
    monkeypatch.setattr(kavelin, "MinMaxScaler", Scaler)
    SEEN.clear()
    kw = {first: Victim(), Refill(changed): 1}
    if fn is kavelin.RMSELoss.forward:
        kw = {first: kw[first], "y_true": 0, Refill(changed): 1}
    with pytest.raises(Stop):
        fn(*args, **kw)
    assert SEEN == {seen: Victim.tag}


# ---- failing calls leak nothing ----------------------------------------------------

# Each case builds fresh argument objects, so their reference counts are ours alone.
CASES = {
    "too few": lambda: (kavelin.ae_train, ([1],), {}),
    "too many": lambda: (kavelin.ae_train, ([1], [2], [3], [4], [5]), {}),
    "too few, keywords": lambda: (kavelin.ae_train, (), {"layer": [1]}),
    "unexpected keyword": lambda: (kavelin.ae_train, ([1], [2]), {"epoch": [3]}),
    "multiple values": lambda: (kavelin.ae_train, ([1], [2]), {"layer": [3]}),
    "non-string key": lambda: (kavelin.ae_train, ([1], [2]), {object(): [3]}),
    "str subclass key": lambda: (kavelin.ae_train, ([1], [2]), {OddHash("zz"): [3]}),
    "forward count": lambda: (kavelin.AutoEncoder.forward, (ae(),), {}),
    "forward multiple self": lambda: (kavelin.AutoEncoder.forward, (ae(),),
                                      {"self": ae(), "x": [1]}),
    "RMSELoss(1)": lambda: (kavelin.RMSELoss, ([1],), {}),
    "RMSELoss(a=)": lambda: (kavelin.RMSELoss, (), {"a": [1]}),
    "RMSELoss.__init__()": lambda: (kavelin.RMSELoss.__init__, (), {}),
}


@pytest.mark.parametrize("case", list(CASES))
def test_failing_call_does_not_leak(case):
    fn, args, kwargs = CASES[case]()
    assert_no_leak(fn, *args, kwargs=kwargs, expect=TypeError, track=(fn,))


class RaisingEq(str):
    """Hashed like the plain name; comparing it raises."""

    __hash__ = str.__hash__

    def __eq__(self, other):
        raise LookupError("compared")


def fresh(n):
    return tuple([i] for i in range(n))


def binder_errors(fn, params):
    """One call per kind of argument error of a general binder, with fresh
    argument objects: (id, fn, args, kwargs, expected exception)."""
    n = len(params)
    return [
        ("too many", fn, fresh(n + 1), {}, TypeError),
        ("missing, keywords", fn, (), {params[-1]: [0]}, TypeError),
        ("unexpected", fn, fresh(n), {"bogus": [0]}, TypeError),
        ("multiple", fn, fresh(n), {params[0]: [0]}, TypeError),
        ("non-string key", fn, fresh(n), {(0,): [0]}, TypeError),
        ("raising key", fn, (), {RaisingEq(params[0]): [0]}, LookupError),
    ]


# ae_train's own kinds, and the count and multiple-self errors of
# AutoEncoder.forward, are in CASES above.
BINDER_ERRORS = [
    *[("AutoEncoder.__init__ " + e[0], *e[1:])
      for e in binder_errors(kavelin.AutoEncoder.__init__, ("self", "layers"))],
    *[("AutoEncoder.forward " + e[0], *e[1:])
      for e in binder_errors(kavelin.AutoEncoder.forward, ("self", "x"))[1:]
      if e[0] != "multiple"],
    *[("RMSELoss.forward " + e[0], *e[1:])
      for e in binder_errors(kavelin.RMSELoss.forward, ("self", "y_true", "y_pred"))],
    *[("ae_train " + e[0], *e[1:])
      for e in binder_errors(kavelin.ae_train, ("layer", "train_data", "epochs", "batch_size"))
      if e[0] == "raising key"],
]


@pytest.mark.parametrize("fn, args, kwargs, error", [e[1:] for e in BINDER_ERRORS], ids=[e[0] for e in BINDER_ERRORS])
def test_argument_errors_leak_nothing(fn, args, kwargs, error):
    assert_no_leak(fn, *args, kwargs=kwargs, expect=error, track=(fn,))
