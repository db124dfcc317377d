import copy
import gc
import pickle
import re
import sys
import types
import weakref

import pytest
import torch

import kavelin
from leakcheck import REAL_BLOCKS, assert_no_leak

ae_train = kavelin.ae_train
AutoEncoder = kavelin.AutoEncoder
RMSELoss = kavelin.RMSELoss

FUNCS = {
    "ae_train": lambda: kavelin.ae_train,
    "AutoEncoder.__init__": lambda: vars(kavelin.AutoEncoder)["__init__"],
    "AutoEncoder.forward": lambda: vars(kavelin.AutoEncoder)["forward"],
    "RMSELoss.__init__": lambda: vars(kavelin.RMSELoss)["__init__"],
    "RMSELoss.forward": lambda: vars(kavelin.RMSELoss)["forward"],
}
func_params = pytest.mark.parametrize("qualname", list(FUNCS))

# Attributes that tests below change, with their state restored afterwards.
SAVED = ["__doc__", "__name__", "__qualname__", "__dict__", "__defaults__",
         "__kwdefaults__", "__annotations__", "__module__"]


@pytest.fixture
def fn():
    """ae_train, with every writable attribute put back after the test."""
    f = kavelin.ae_train
    saved = {a: getattr(f, a) for a in SAVED}
    saved["__dict__"] = dict(saved["__dict__"])
    yield f
    for a, v in saved.items():
        setattr(f, a, v)


def cannot_set_attr(obj, name, value, exc, msg=None):
    with pytest.raises(exc) as info:
        setattr(obj, name, value)
    if msg is not None:
        assert str(info.value) == msg


def cannot_del_attr(obj, name, exc, msg=None):
    with pytest.raises(exc) as info:
        delattr(obj, name)
    if msg is not None:
        assert str(info.value) == msg


# ---------------------------------------------------------------- the type

def test_one_type_for_all_functions():
    kinds = {type(get()) for get in FUNCS.values()}
    assert len(kinds) == 1
    kind = kinds.pop()
    assert kind not in (types.FunctionType, types.BuiltinFunctionType)


def test_type_cannot_be_subclassed():
    with pytest.raises(TypeError):
        class Sub(type(ae_train)):
            pass


def test_type_cannot_be_instantiated():
    with pytest.raises(TypeError):
        type(ae_train)()


@pytest.mark.parametrize("attr", ["__repr__", "__call__", "__get__", "tag"])
def test_type_cannot_be_changed(attr):
    kind = type(ae_train)
    before = dict(vars(kind))
    with pytest.raises(TypeError):
        setattr(kind, attr, lambda *args: "changed")
    with pytest.raises(TypeError):
        delattr(kind, "__repr__")
    assert dict(vars(kind)) == before
    assert repr(ae_train).startswith("<")


def test_identity_equality_and_hash():
    f, g = FUNCS["AutoEncoder.forward"](), FUNCS["RMSELoss.forward"]()
    assert f == f and f != g
    assert hash(f) == object.__hash__(f)


def test_weak_reference():
    r = weakref.ref(ae_train)
    assert r() is ae_train


# ---------------------------------------------------------------- attributes, reading

def _is(value):
    return lambda got: got is value


READS = [
    ("ae_train", "__name__", "ae_train"),
    ("ae_train", "__qualname__", "ae_train"),
    ("ae_train", "__module__", "kavelin"),
    ("ae_train", "__self__", None),
    ("ae_train", "__closure__", None),
    ("ae_train", "__globals__", _is(vars(kavelin))),
    ("ae_train", "__defaults__", (800, 64)),
    ("ae_train", "__kwdefaults__", None),
    ("ae_train", "__code__", lambda c: isinstance(c, types.CodeType)),
    ("AutoEncoder.__init__", "__name__", "__init__"),
    ("AutoEncoder.__init__", "__qualname__", "AutoEncoder.__init__"),
    ("AutoEncoder.forward", "__name__", "forward"),
    ("AutoEncoder.forward", "__qualname__", "AutoEncoder.forward"),
    ("RMSELoss.__init__", "__name__", "__init__"),
    ("RMSELoss.__init__", "__qualname__", "RMSELoss.__init__"),
    ("RMSELoss.forward", "__name__", "forward"),
    ("RMSELoss.forward", "__qualname__", "RMSELoss.forward"),
] + [(q, a, v) for q in FUNCS if q != "ae_train" for a, v in [
    ("__doc__", None), ("__module__", "kavelin"), ("__defaults__", None),
    ("__kwdefaults__", None), ("__self__", None), ("__closure__", None),
    ("__globals__", _is(vars(kavelin)))]]


@pytest.mark.parametrize("qualname, attr, expected", READS,
                         ids=[f"{q}.{a}" for q, a, _ in READS])
def test_read(qualname, attr, expected):
    got = getattr(FUNCS[qualname](), attr)
    if callable(expected):
        assert expected(got), got
    else:
        assert type(got) is type(expected) and got == expected


@func_params
def test_name_is_interned_and_module_a_string(qualname):
    f = FUNCS[qualname]()
    assert f.__name__ is sys.intern(f.__name__)
    assert type(f.__module__) is str


@func_params
def test_lazy_fields_are_stored(qualname):
    f = FUNCS[qualname]()
    assert f.__dict__ is f.__dict__ and type(f.__dict__) is dict
    assert f.__annotations__ is f.__annotations__ and f.__annotations__ == {}
    assert f.__name__ is f.__name__


def test_doc_is_stored_after_first_read():
    assert ae_train.__doc__ is ae_train.__doc__


ALIASES = [("func_doc", "__doc__"), ("func_name", "__name__"),
           ("func_dict", "__dict__"), ("func_globals", "__globals__"),
           ("func_closure", "__closure__"), ("func_code", "__code__"),
           ("func_defaults", "__defaults__")]


@pytest.mark.parametrize("alias, name", ALIASES)
def test_alias_reads_the_same_field(alias, name):
    for get in FUNCS.values():
        f = get()
        assert getattr(f, alias) is getattr(f, name)


@pytest.mark.parametrize("alias, name, value", [
    ("func_doc", "__doc__", "doc"),
    ("func_name", "__name__", "renamed"),
    ("func_dict", "__dict__", {"k": 1}),
    ("func_defaults", "__defaults__", (1, 2)),
])
def test_alias_writes_the_same_field(fn, alias, name, value):
    setattr(fn, alias, value)
    assert getattr(fn, name) is value


# ---------------------------------------------------------------- attributes, writing and deleting

class Str(str):
    pass


class Dict(dict):
    pass


class Tuple(tuple):
    pass


WRITES = [
    ("__doc__", 5), ("__doc__", None), ("__doc__", "other text"),
    ("__name__", "renamed"), ("__name__", Str("renamed")),
    ("__qualname__", "Q.name"), ("__qualname__", Str("Q.name")),
    ("__dict__", {"a": 1}), ("__dict__", Dict(a=1)),
    ("__defaults__", (1, 2)), ("__defaults__", None), ("__defaults__", Tuple((1,))),
    ("__kwdefaults__", {"epochs": 1}), ("__kwdefaults__", None),
    ("__annotations__", {"layer": list}), ("__annotations__", Dict()),
    ("__module__", 5), ("__module__", None), ("__module__", "elsewhere"),
]


@pytest.mark.parametrize("attr, value", WRITES, ids=[f"{a}={v!r}" for a, v in WRITES])
def test_write_is_read_back(fn, attr, value):
    setattr(fn, attr, value)
    assert getattr(fn, attr) is value


def test_write_dict_serves_generic_attributes(fn):
    fn.__dict__ = {"a": 1}
    assert fn.a == 1
    fn.tag = 2
    assert fn.__dict__ == {"a": 1, "tag": 2}
    del fn.tag
    assert fn.__dict__ == {"a": 1}
    cannot_del_attr(fn, "tag", AttributeError)
    with pytest.raises(AttributeError):
        fn.missing


def test_annotations_none_gives_a_new_empty_dict(fn):
    old = fn.__annotations__
    fn.__annotations__ = None
    new = fn.__annotations__
    assert new == {} and type(new) is dict and new is not old


DELETES = [("__doc__", None), ("__defaults__", None), ("__kwdefaults__", None),
           ("__module__", None), ("__annotations__", {})]


@pytest.mark.parametrize("attr, after", DELETES)
def test_delete(fn, attr, after):
    before = getattr(fn, attr)
    delattr(fn, attr)
    got = getattr(fn, attr)
    assert got == after and type(got) is type(after)
    if after == {}:
        assert got is not before


def test_deleted_doc_stays_none(fn):
    del fn.__doc__
    assert fn.__doc__ is None and fn.__doc__ is None


NAME_MSG = "__name__ must be set to a string object"
QUALNAME_MSG = "__qualname__ must be set to a string object"
DICT_MSG = "setting function's dictionary to a non-dict"
DICT_DEL_MSG = "function's dictionary may not be deleted"
DEL = object()

REFUSALS = [
    ("__name__", 3, TypeError, NAME_MSG),
    ("__name__", b"ae_train", TypeError, NAME_MSG),
    ("__name__", DEL, TypeError, NAME_MSG),
    ("func_name", 3, TypeError, NAME_MSG),
    ("func_name", DEL, TypeError, NAME_MSG),
    ("__qualname__", 3, TypeError, QUALNAME_MSG),
    ("__qualname__", None, TypeError, QUALNAME_MSG),
    ("__qualname__", DEL, TypeError, QUALNAME_MSG),
    ("__dict__", [], TypeError, DICT_MSG),
    ("__dict__", None, TypeError, DICT_MSG),
    ("__dict__", DEL, TypeError, DICT_DEL_MSG),
    ("func_dict", [], TypeError, DICT_MSG),
    ("func_dict", DEL, TypeError, DICT_DEL_MSG),
    ("__defaults__", [1], TypeError, "__defaults__ must be set to a tuple object"),
    ("func_defaults", 1, TypeError, "__defaults__ must be set to a tuple object"),
    ("__kwdefaults__", [], TypeError, "__kwdefaults__ must be set to a dict object"),
    ("__annotations__", [], TypeError, "__annotations__ must be set to a dict object"),
] + [(a, v, AttributeError, None if a == "__self__" else "readonly attribute")
     for a in ("__self__", "__globals__", "func_globals", "__closure__",
               "func_closure", "__code__", "func_code")
     for v in (None, DEL)]


@pytest.mark.parametrize("attr, value, exc, msg", REFUSALS,
                         ids=[f"{a}={'del' if v is DEL else repr(v)}"
                              for a, v, _, _ in REFUSALS])
def test_refused(fn, attr, value, exc, msg):
    before = getattr(fn, attr)
    if value is DEL:
        cannot_del_attr(fn, attr, exc, msg)
    else:
        cannot_set_attr(fn, attr, value, exc, msg)
    assert getattr(fn, attr) is before


# ---------------------------------------------------------------- binding to instances

@pytest.mark.parametrize("cls, name", [
    (AutoEncoder, "__init__"), (AutoEncoder, "forward"),
    (RMSELoss, "__init__"), (RMSELoss, "forward")])
def test_descriptor_binding(cls, name):
    f = vars(cls)[name]
    assert getattr(cls, name) is f
    inst = object.__new__(cls)
    bound = getattr(inst, name)
    assert type(bound) is types.MethodType
    assert bound.__func__ is f and bound.__self__ is inst


def test_get_with_none_or_an_object():
    assert ae_train.__get__(None, type(None)) is ae_train
    bound = ae_train.__get__(5, int)
    assert type(bound) is types.MethodType
    assert bound.__func__ is ae_train and bound.__self__ == 5


# ---------------------------------------------------------------- text form

@func_params
def test_repr(qualname):
    f = FUNCS[qualname]()
    pattern = rf"<[^\s<>]+ {re.escape(qualname)} at {hex(id(f))}>"
    assert re.fullmatch(pattern, repr(f)), repr(f)
    assert str(f) == repr(f)


def test_repr_follows_qualname(fn):
    fn.__qualname__ = "Other.name"
    assert " Other.name at " in repr(fn)


# ---------------------------------------------------------------- pickling

@pytest.mark.parametrize("qualname, name", [
    ("ae_train", "ae_train"), ("AutoEncoder.__init__", "__init__"),
    ("AutoEncoder.forward", "forward"), ("RMSELoss.forward", "forward")])
def test_reduce_returns_the_plain_name(qualname, name):
    f = FUNCS[qualname]()
    for args in [(), (1,), (1, 2, "x")]:
        got = f.__reduce__(*args)
        assert type(got) is str and got == name


def test_reduce_refuses_keywords():
    with pytest.raises(TypeError):
        ae_train.__reduce__(protocol=2)


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_pickle_round_trip(protocol):
    assert pickle.loads(pickle.dumps(ae_train, protocol)) is ae_train
    # A method pickles as the module global of its plain name, which is absent.
    with pytest.raises((pickle.PicklingError, AttributeError)):
        pickle.dumps(vars(AutoEncoder)["forward"], protocol)


def test_copy_gives_the_same_object():
    assert copy.copy(ae_train) is ae_train
    assert copy.deepcopy(ae_train) is ae_train


# ---------------------------------------------------------------- garbage collection

def _holds(f, obj):
    return any(r is obj for r in gc.get_referents(f))


@func_params
def test_traversal_reports_the_fields(qualname):
    f = FUNCS[qualname]()
    assert gc.is_tracked(f)
    for obj in [f.__globals__, f.__code__, f.__qualname__, f.__module__,
                f.__dict__, f.__annotations__, f.__name__]:
        assert _holds(f, obj), obj


def test_traversal_reports_defaults_and_doc():
    assert _holds(ae_train, ae_train.__defaults__)
    assert _holds(ae_train, ae_train.__doc__)


def test_class_reference_only_on_rmseloss_init():
    assert _holds(vars(RMSELoss)["__init__"], RMSELoss)
    assert not _holds(vars(RMSELoss)["forward"], RMSELoss)
    for name in ("__init__", "forward"):
        assert not _holds(vars(AutoEncoder)[name], AutoEncoder)


def test_dict_keeps_and_releases_a_cycle_through_the_function(fn):
    class Node:
        pass

    node = Node()
    node.owner = fn          # fn -> fn.__dict__ -> node -> fn
    fn.node = node
    alive = weakref.ref(node)
    del node
    gc.collect()
    assert alive() is not None
    assert any(r is fn.__dict__ for r in gc.get_referrers(alive()))
    del fn.node
    gc.collect()
    assert alive() is None


# ---------------------------------------------------------------- successful operations leak nothing

def held(f):
    """The objects a function object holds; an operation that takes one
    reference too many to any of them shows in its count. Not its __name__,
    the interned name, which any code naming it holds too; the tests that
    run no other code add it."""
    return [f, type(f), f.__qualname__, f.__module__, f.__dict__,
            f.__globals__, f.__code__, f.__annotations__, f.__doc__, f.__defaults__]



class Owner:
    pass


OWNER = Owner()
READABLE = ["__doc__", "func_doc", "__name__", "func_name", "__qualname__", "__self__",
            "__dict__", "func_dict", "__defaults__", "func_defaults", "__kwdefaults__",
            "__annotations__", "__module__", "__closure__", "func_closure",
            "__globals__", "func_globals", "__code__", "func_code"]
# Each operation, done on every function.
OPERATIONS = {
    "repr": repr,
    "__reduce__": lambda f: (f.__reduce__(), f.__reduce__(1, "x")),
    "__get__": lambda f: (f.__get__(OWNER, Owner), f.__get__(None, Owner)),
    "read": lambda f: [getattr(f, a) for a in READABLE],
}


@pytest.mark.parametrize("op", OPERATIONS)
def test_successful_operation_leaks_nothing(op):
    funcs = [get() for get in FUNCS.values()]
    do = OPERATIONS[op]
    assert_no_leak(lambda: [do(f) for f in funcs],
                   track=[OWNER, Owner] + [o for f in funcs for o in [*held(f), f.__name__]])


# Attribute, and another value it accepts.
WRITABLE = {"__doc__": "doc", "func_doc": "doc", "__name__": "n", "func_name": "n",
            "__qualname__": "q", "__dict__": {}, "func_dict": {}, "__defaults__": (1,),
            "func_defaults": (1,), "__kwdefaults__": {}, "__annotations__": {},
            "__module__": "m"}
DELETABLE = ["__doc__", "func_doc", "__defaults__", "func_defaults", "__kwdefaults__",
             "__annotations__", "__module__"]


def test_successful_writes_leak_nothing(fn):
    values = {a: getattr(fn, a) for a in WRITABLE}

    def write():
        for attr, other in WRITABLE.items():
            setattr(fn, attr, other)
            setattr(fn, attr, values[attr])

    assert_no_leak(write, track=[*values.values(), *WRITABLE.values(), *held(fn), fn.__name__])


def test_successful_deletes_leak_nothing(fn):
    values = {a: getattr(fn, a) for a in DELETABLE}

    def delete():
        for attr in DELETABLE:
            setattr(fn, attr, values[attr])
            delattr(fn, attr)

    assert_no_leak(delete, track=[*values.values(), *held(fn), fn.__name__])


def _net_calls():
    """Successful calls of the four methods, through every path, with the
    objects each call is given."""
    ae, loss = AutoEncoder([3, 2]), RMSELoss()
    layers, x = [3, 2], torch.rand(4, 3)
    y_true, y_pred = torch.rand(4, 3), torch.rand(4, 3)
    ae_init, ae_forward = vars(AutoEncoder)["__init__"], vars(AutoEncoder)["forward"]
    rmse_init, rmse_forward = vars(RMSELoss)["__init__"], vars(RMSELoss)["forward"]
    return {
        "AutoEncoder.__init__": (lambda: (AutoEncoder(layers), ae_init(self=ae, layers=layers)),
                                 [ae, layers]),
        "AutoEncoder.forward": (lambda: (ae_forward(ae, x), ae_forward(ae, x=x), ae(x)), [ae, x]),
        "RMSELoss.__init__": (lambda: (RMSELoss(), rmse_init(loss)), [loss]),
        "RMSELoss.forward": (lambda: (rmse_forward(loss, y_true, y_pred),
                                      rmse_forward(loss, y_pred=y_pred, y_true=y_true),
                                      loss(y_true, y_pred)),
                             [loss, y_true, y_pred]),
    }


@pytest.mark.parametrize("call", list(_net_calls()))
def test_successful_call_leaks_nothing(call):
    # A finished ae_train call: test_a_finished_call_leaks_nothing.
    do, args = _net_calls()[call]
    # The function objects themselves: a call makes bound methods of them.
    # (Their fields are shared with objects that the libraries' own caches
    # let go of at times, such as compiled code naming ae_train.)
    funcs = [get() for get in FUNCS.values()]
    # Allocator blocks: torch's caches (REAL_BLOCKS).
    assert_no_leak(do, track=[*args, *funcs, type(funcs[0])], block_slack=REAL_BLOCKS)
