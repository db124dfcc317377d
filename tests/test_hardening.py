"""The module under hostile input, faults in the middle of a call, and threads."""
import gc
import math
import os
import subprocess
import sys
import textwrap
import threading
import types

import numpy as np
import pandas as pd
import pytest
import torch
from torch.utils import data as Data
from leakcheck import assert_no_leak
from stepfakes import BODIES, FLOWS

import kavelin
from tbentries import module_entries


class Stop(Exception):
    """Raised by a fake once it has recorded what it was handed."""


# ---- keyword dictionaries changed while they are bound ----------------------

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


@pytest.mark.parametrize("fault", FAULTS)
@pytest.mark.parametrize("name", BODIES)
def test_a_fault_at_any_step_ends_the_call_at_its_line(capsys, name, fault):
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


@pytest.mark.parametrize("name", BODIES)
def test_faults_at_every_step_leak_nothing(capsys, name):
    body = BODIES[name]
    n = body.count()

    def every_fault():
        for k in range(1, n + 1):
            body.run(k, KeyboardInterrupt() if k % 2 else Fault())
        body.run()

    assert_no_leak(every_fault, track=(*body.args, *body.globals.values()), repeat=20, warmup=3)


# ---- faults of the real libraries in the middle of training -------------------

DATA = np.random.RandomState(5).rand(40, 4) * [1, 10, 100, 1000]
RECORD_KEYS = ["train_max", "train_min", "train_ave", "pre_max", "pre_min", "pre_ave", "pre_s", "pre_s_ave",
               "mms", "filepath", "spe", "r2"]


def assert_complete(result, layer, data):
    """The five results of a finished call, made from this call's own data."""
    mms, model, spe, r2, record = result
    assert list(record) == RECORD_KEYS
    assert record["filepath"] is model and record["spe"] is spe and record["r2"] is r2
    widths = [*layer, *layer[-2::-1]]
    assert [np.shape(w) for w in model["weights"]] == [(b, a) for a, b in zip(widths, widths[1:])]
    assert record["train_max"] == np.max(data, axis=0).tolist()
    assert record["mms"]["data_min_"] == np.min(data, axis=0).tolist()
    assert math.isfinite(spe) and math.isfinite(r2)


REAL_BLOCKS = 1000


class Countdown:
    """Counts the calls at one place of the training; the k-th raises a new
    exception of the given type."""

    def arm(self, where, k, error):
        self.where, self.k, self.error, self.n, self.raised = where, k, error, 0, None

    def __call__(self, where):
        if where == self.where:
            self.n += 1
            if self.n == self.k:
                self.raised = self.error(f"{where} {self.k}")
                raise self.raised


COUNTDOWN = Countdown()


class FaultyLoader:
    """The real loader, except that fetching the k-th batch raises."""

    def __init__(self, loader):
        self.loader = loader

    def __iter__(self):
        for item in self.loader:
            COUNTDOWN("loader")
            yield item


class FaultyAdam:
    """The real optimiser; zero_grad or step raises at its k-th call."""

    def __init__(self, params):
        self.adam = torch.optim.Adam(params)

    def zero_grad(self):
        COUNTDOWN("zero_grad")
        self.adam.zero_grad()

    def step(self):
        COUNTDOWN("step")
        self.adam.step()


class TorchWith:
    """torch, with another optimiser class behind torch.optim.Adam."""

    def __init__(self, adam):
        self.optim = types.SimpleNamespace(Adam=adam)

    def __getattr__(self, name):
        return getattr(torch, name)


@pytest.fixture
def faulty_training(monkeypatch):
    monkeypatch.setattr(kavelin, "Data", types.SimpleNamespace(
        TensorDataset=Data.TensorDataset, DataLoader=lambda **kw: FaultyLoader(Data.DataLoader(**kw))))
    monkeypatch.setattr(kavelin, "torch", TorchWith(FaultyAdam))
    yield COUNTDOWN
    monkeypatch.undo()
    # Whole again: a complete call with the real libraries.
    assert_complete(kavelin.ae_train([4, 2], DATA, 1, 8), [4, 2], DATA)


@pytest.mark.parametrize(
    "where, k, error, epochs, line",
    [
        ("loader", 1, RuntimeError, 3, 71),
        ("loader", 7, KeyboardInterrupt, 3, 71),
        ("zero_grad", 12, KeyboardInterrupt, 3, 78),
        ("step", 9, ValueError, 3, 80),
        ("step", 9, KeyboardInterrupt, 3, 80),
        # runs that would not end by themselves
        ("step", 60, KeyboardInterrupt, 10**12, 80),
        ("loader", 60, KeyboardInterrupt, 10**12, 71),
    ],
    ids=["loader-first", "loader-interrupt", "zero-grad-interrupt", "step-error", "step-interrupt",
         "huge-epochs-step", "huge-epochs-loader"],
)
def test_a_library_fault_mid_training(faulty_training, capsys, where, k, error, epochs, line):
    """Five batches an epoch; the fault comes after k - 1 whole steps."""

    def call():
        faulty_training.arm(where, k, error)
        try:
            kavelin.ae_train([4, 2], DATA, epochs, 8)
        except error as e:
            assert e is faulty_training.raised
            assert module_entries(e) == [("kavelin.ae_train", line)]
            # The first step of every epoch begun printed its line.
            assert capsys.readouterr().out.count("\n") == -(-(k - 1) // 5)
            raise
        raise AssertionError("training ended by itself")

    with pytest.raises(error):
        call()
    # torch's own caches keep growing by allocator blocks for a long while,
    # and by a fraction of one for every step it trains, whoever drives it:
    # with the real libraries only interpreter objects and the arguments are
    # held to no growth. (The fakes of test_faults_at_every_step_leak_nothing
    # hold the blocks too.)
    assert_no_leak(call, expect=error, repeat=20, warmup=3, block_slack=REAL_BLOCKS)


def test_a_finished_call_leaks_nothing(capsys):
    # Allocator blocks as above.
    data = DATA.copy()
    assert_no_leak(kavelin.ae_train, [4, 3, 2], data, 1, 16, repeat=30, warmup=5, block_slack=REAL_BLOCKS)


def test_an_interrupt_from_outside_ends_an_endless_run():
    """SIGINT, as the user's ^C, arriving while ae_train runs for ever."""
    code = textwrap.dedent("""
        import _thread, builtins, threading, traceback
        import numpy as np
        import kavelin

        class Lost(Exception):
            pass

        lines = []
        def progress(*args):
            # print as the first progress line finds it: the module keeps it from now on
            lines.append(args)
            if len(lines) == 20:
                # training is under way: ^C in a moment
                threading.Timer(0.2, _thread.interrupt_main).start()
            if len(lines) > 200000:
                raise Lost("the interrupt never came")
        builtins.print = progress

        data = np.random.RandomState(0).rand(64, 4)
        try:
            kavelin.ae_train([4, 2], data, 10**12, 8)
        except KeyboardInterrupt as e:
            entries = [(f.name, f.lineno) for f in traceback.extract_tb(e.__traceback__)
                       if f.filename == "kavelin.py"]
        # wherever it lands: a step of the loop, or inside the network's own
        # forward pass that the step at line 75 runs
        name, line = entries[0]
        assert name == "kavelin.ae_train" and line in (71, 72, 73, 75, 77, 78, 79, 80, 83), entries
        assert entries[1:] in ([], [("kavelin.AutoEncoder.forward", 33)], [("kavelin.AutoEncoder.forward", 34)])
        assert line == 75 or len(entries) == 1, entries
        assert len(kavelin.ae_train([4, 2], data, 1, 8)) == 5
        assert lines
        """)
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (os.path.dirname(kavelin.__file__), env.get("PYTHONPATH")) if p)
    proc = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr


# ---- threads -------------------------------------------------------------------

def own_data(i):
    """Data of a thread of its own: its row count, column count and scale."""
    return np.random.RandomState(i).rand(24 + 8 * i, 3 + i % 3) * 10 ** i


def trains(i):
    data = own_data(i)
    layer = [data.shape[1], 2] if i % 2 else [data.shape[1], 3, 1]
    assert_complete(kavelin.ae_train(layer, data, 2, 8), layer, data)


def fails(i, arguments, error, entries):
    data = arguments.get("train_data", own_data(i))
    call = dict(layer=[data.shape[1], 2], train_data=data, epochs=1, batch_size=8) | arguments
    with pytest.raises(error) as info:
        kavelin.ae_train(**call)
    assert module_entries(info.value) == entries


def forwards(i):
    data = own_data(i)
    net = kavelin.AutoEncoder([data.shape[1], 2])
    x = torch.from_numpy(data).float()
    code, out = net(x)
    with torch.no_grad():
        assert torch.equal(code, net.encoder(x)) and torch.equal(out, net.decoder(code))


def measures(i):
    a, b = own_data(i), own_data(i + 1)[: len(own_data(i)), : own_data(i).shape[1]]
    value = kavelin.RMSELoss()(torch.from_numpy(a).float(), torch.from_numpy(b).float())
    assert np.isclose(value, np.sqrt(np.mean((a[:, 0] - b[:, 0]) ** 2)), rtol=1e-5)


def misbinds(i):
    with pytest.raises(TypeError, match=r"^ae_train\(\) takes at least 2 positional arguments \(1 given\)$") as info:
        kavelin.ae_train(own_data(i))
    assert module_entries(info.value) == [("kavelin.ae_train", 51)]


TASKS = [
    trains,
    trains,
    trains,
    lambda i: fails(i, dict(batch_size=0), ValueError, [("kavelin.ae_train", 64)]),
    lambda i: fails(i, dict(epochs=2.0), TypeError, [("kavelin.ae_train", 70)]),
    lambda i: fails(i, dict(layer=[3, -1]), RuntimeError,
                    [("kavelin.ae_train", 66), ("kavelin.AutoEncoder.__init__", 26)]),
    lambda i: fails(i, dict(layer=[9, 2]), RuntimeError,
                    [("kavelin.ae_train", 75), ("kavelin.AutoEncoder.forward", 33)]),
    lambda i: fails(i, dict(train_data=np.where(own_data(i) > 0.8 * 10 ** i, np.nan, own_data(i))), ValueError,
                    [("kavelin.ae_train", 103)]),
    forwards,
    measures,
    misbinds,
]


def test_threads_each_get_their_own_result_or_error(capsys):
    """All tasks at once, each in its own thread, a few rounds: the libraries
    let go of the interpreter lock inside their work, so the calls interleave."""
    rounds = 3
    start = threading.Barrier(len(TASKS))
    failures = []

    def worker(i, task):
        try:
            start.wait(timeout=60)
            for _ in range(rounds):
                task(i)
        except BaseException as e:  # noqa: B902 - reported below
            failures.append((i, e))

    threads = [threading.Thread(target=worker, args=(i, task)) for i, task in enumerate(TASKS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=300)
    assert not any(t.is_alive() for t in threads)
    assert not failures, failures


# ---- leaks of the argument errors and of a failing import ----------------------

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
# AutoEncoder.forward, are in test_leaks.py.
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


IMPORT_FAILURES = {
    # a library that cannot be imported: line 11
    "pandas": """
        sys.modules["pandas"] = None
        """,
    # a name the library does not have: ImportError in place of AttributeError, line 14
    "Variable": """
        import torch.autograd
        del torch.autograd.Variable
        """,
    # the class cannot be made, after its function objects are: line 20
    "class": """
        import torch.nn
        torch.nn.Module = 5
        """,
}


@pytest.mark.parametrize("failure", IMPORT_FAILURES)
def test_a_failing_import_leaks_nothing(run_py, failure):
    run_py(
        f"""
        import sys
        sys.path.insert(0, {os.path.dirname(__file__)!r})
        from leakcheck import assert_no_leak
        import json, numpy, pandas, torch, torch.nn, torch.utils.data, torch.autograd
        import sklearn.metrics, sklearn.preprocessing
        """,
        IMPORT_FAILURES[failure],
        """
        import importlib

        def attempt():
            importlib.import_module("kavelin")

        def check():
            try:
                attempt()
            except (ImportError, TypeError) as e:
                assert e.__traceback__ is not None
                e.__traceback__ = None
                raise ImportError
            finally:
                assert "kavelin" not in sys.modules

        # The import machinery's own caches settle slowly: up to a quarter of
        # an allocator block an attempt, long after the first; a leak is one
        # or more every attempt.
        assert_no_leak(check, expect=ImportError, track=(torch, torch.nn, json, sys.modules),
                       repeat=200, warmup=300, block_slack=100)
        """,
    )


# ---- inputs a caller can get wrong ------------------------------------------------

BASE = np.random.RandomState(7).rand(10, 3)
AE = "kavelin.ae_train"
INIT = "kavelin.AutoEncoder.__init__"


def with_nan_row():
    return [[1.0, 2.0, 3.0], [None, 1.0, 2.0], [2.0, 0.5, 1.0]]


# Beside the cases of test_ae_train_failures.py: (arguments, outcome), the
# outcome an exception type and the module's entries, or None for a call
# that returns its five results.
BAD_INPUT = {
    # train_data
    "1-d": (dict(train_data=BASE[:, 0]), (ValueError, [(AE, 62)])),
    "scalar": (dict(train_data=5.0), (ValueError, [(AE, 62)])),
    "dict": (dict(train_data={"a": [1, 2]}), (TypeError, [(AE, 62)])),
    "complex": (dict(train_data=BASE.astype(complex)), (ValueError, [(AE, 62)])),
    "-infinity": (dict(train_data=np.where(BASE > 0.9, -np.inf, BASE)), (ValueError, [(AE, 62)])),
    "text column": (dict(train_data=pd.DataFrame(BASE, columns=list("abc")).assign(t=list("xyzxyzxyzx"))), (ValueError, [(AE, 62)])),
    "None in a row": (dict(train_data=with_nan_row()), (ValueError, [(AE, 103)])),
    "object dtype": (dict(train_data=BASE.astype(object)), (TypeError, [(AE, 112)])),
    "tensor": (dict(train_data=torch.from_numpy(BASE)), (TypeError, [(AE, 106)])),
    "single row": (dict(train_data=BASE[:1]), None),
    "two rows": (dict(train_data=BASE[:2]), None),
    "constant": (dict(train_data=np.ones((10, 3))), None),
    "ints": (dict(train_data=(BASE * 10).astype(int)), None),
    "float16": (dict(train_data=BASE.astype(np.float16)), None),
    # layer
    "layer None": (dict(layer=None), (TypeError, [(AE, 66), (INIT, 25)])),
    "layer generator": (dict(layer=(w for w in [3, 2])), (TypeError, [(AE, 66), (INIT, 25)])),
    "layer text": (dict(layer="32"), (TypeError, [(AE, 66), (INIT, 26)])),
    "layer set": (dict(layer={3, 2}), (TypeError, [(AE, 66), (INIT, 26)])),
    "layer float widths": (dict(layer=np.array([3.0, 2.0])), (TypeError, [(AE, 66), (INIT, 26)])),
    "layer negative inner": (dict(layer=[3, -2, 2]), (RuntimeError, [(AE, 66), (INIT, 26)])),
    "layer dict": (dict(layer={0: 3, 1: 2}), (KeyError, [(AE, 66), (INIT, 27)])),
    "layer empty": (dict(layer=[]), (ValueError, [(AE, 67)])),
    "layer one width": (dict(layer=[3]), (ValueError, [(AE, 67)])),
    "layer too narrow": (dict(layer=[2, 2]), (RuntimeError, [(AE, 75), ("kavelin.AutoEncoder.forward", 33)])),
    "layer zero code": (dict(layer=[3, 0]), None),
    # epochs and batch_size
    "epochs None": (dict(epochs=None), (TypeError, [(AE, 70)])),
    "epochs 1e9": (dict(epochs=1e9), (TypeError, [(AE, 70)])),
    "epochs True": (dict(epochs=True), None),
    "epochs numpy int": (dict(epochs=np.int64(2)), None),
    "batch text": (dict(batch_size="8"), (ValueError, [(AE, 64)])),
    "batch None": (dict(batch_size=None), None),
    "batch 1": (dict(batch_size=1), None),
    "batch huge": (dict(batch_size=10**6), None),
    # what does not end by itself, ended by the user
    "epochs huge, interrupted": (dict(epochs=10**12, interrupt_at_step=30), (KeyboardInterrupt, [(AE, 80)])),
}


@pytest.mark.parametrize("arguments, outcome", BAD_INPUT.values(), ids=BAD_INPUT)
def test_bad_input(request, capsys, arguments, outcome):
    call = dict(layer=[3, 2], train_data=BASE, epochs=1, batch_size=8) | arguments
    step = call.pop("interrupt_at_step", None)
    if step:
        request.getfixturevalue("faulty_training").arm("step", step, KeyboardInterrupt)
    if outcome is None:
        result = kavelin.ae_train(**call)
        assert len(result) == 5 and list(result[4]) == RECORD_KEYS
        return
    error, entries = outcome
    with pytest.raises(error) as info:
        kavelin.ae_train(**call)
    assert type(info.value) is error
    assert module_entries(info.value) == entries


# ---- leaks of the failing steps of the three bodies, one of each kind ------------

AE_CLASS, RL_CLASS = kavelin.AutoEncoder, kavelin.RMSELoss
FORWARD = "kavelin.AutoEncoder.forward"


class Triples:
    """A loader whose every item has three elements."""

    def __iter__(self):
        t = torch.zeros(2, 3)
        return iter([(t, t, t)])


class OneElement(torch.nn.Module):
    """A network whose forward pass gives one element, not two."""

    def __init__(self, layer):
        super().__init__()
        self.p = torch.nn.Parameter(torch.zeros(1))

    def forward(self, x):
        return [x + self.p]


def without(name):
    return lambda ns: ns.pop(name)


def replaced(name, value):
    return lambda ns: ns.__setitem__(name, value)


def ae_train(**arguments):
    return lambda: kavelin.ae_train(**(dict(layer=[3, 2], train_data=BASE, epochs=1, batch_size=8) | arguments))


# (change to the module's namespace, call, exception, the module's entries).
# The fakes of test_faults_at_every_step_leak_nothing fail every attribute,
# call and iteration of the bodies; these are the lookups, the module's own
# unpacking errors and errors of the real libraries.
STEP_FAILURES = {
    "AutoEncoder.__init__ lookup AutoEncoder": (
        without("AutoEncoder"), lambda: AE_CLASS([3, 2]), NameError, [(INIT, 22)]),
    "AutoEncoder.__init__ lookup nn": (without("nn"), lambda: AE_CLASS([3, 2]), NameError, [(INIT, 26)]),
    "AutoEncoder.__init__ library": (None, lambda: AE_CLASS([3, -1]), RuntimeError, [(INIT, 26)]),
    "AutoEncoder.forward library": (None, lambda: AE_CLASS([3, 2])(torch.zeros(2, 5)), RuntimeError,
                                    [(FORWARD, 33)]),
    "RMSELoss.__init__ lookup nn": (without("nn"), lambda: RL_CLASS(), NameError,
                                    [("kavelin.RMSELoss.__init__", 42)]),
    "RMSELoss.forward lookup torch": (without("torch"), lambda: RL_CLASS()(torch.zeros(2, 1), torch.zeros(2, 1)),
                                      NameError, [("kavelin.RMSELoss.forward", 46)]),
    "RMSELoss.forward library": (None, lambda: RL_CLASS()(torch.zeros(3), torch.zeros(3)), IndexError,
                                 [("kavelin.RMSELoss.forward", 47)]),
    "ae_train lookup MinMaxScaler": (without("MinMaxScaler"), ae_train(), NameError, [(AE, 61)]),
    "ae_train lookup Variable": (without("Variable"), ae_train(), NameError, [(AE, 72)]),
    "ae_train lookup RMSELoss": (without("RMSELoss"), ae_train(epochs=0), NameError, [(AE, 101)]),
    "ae_train lookup np": (without("np"), ae_train(epochs=0), NameError, [(AE, 106)]),
    "ae_train unpacking item": (
        replaced("Data", types.SimpleNamespace(TensorDataset=Data.TensorDataset, DataLoader=lambda **kw: Triples())),
        ae_train(), ValueError, [(AE, 71)]),
    "ae_train unpacking pair": (replaced("AutoEncoder", OneElement), ae_train(epochs=0), ValueError,
                                [(AE, 100)]),
    "ae_train library": (None, ae_train(train_data=np.where(BASE > 0.9, np.nan, BASE)), ValueError, [(AE, 103)]),
}


@pytest.mark.parametrize("change, call, error, entries", STEP_FAILURES.values(), ids=STEP_FAILURES)
def test_failing_steps_leak_nothing(namespace, capsys, change, call, error, entries):
    if change:
        change(namespace)
    with pytest.raises(error) as info:
        call()
    assert module_entries(info.value) == entries
    del info
    assert_no_leak(call, expect=error, repeat=30, warmup=5, block_slack=REAL_BLOCKS)
