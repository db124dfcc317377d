"""Failures of ae_train: the exception as raised, one traceback entry with the step's line, nothing kept."""
import gc
import os
import re
import subprocess
import sys
import textwrap
import traceback
import types

import numpy as np
import pandas as pd
import pytest
import torch
from torch import nn
from torch.utils import data as Data

import kavelin
from leakcheck import REAL_BLOCKS, assert_no_leak
from results import RECORD_KEYS, assert_complete
from stepfakes import (FAULTS, check_a_failing_step, check_a_fault_at_any_step,
                       check_faults_at_every_step_leak_nothing, replaced, without)
from tbentries import module_entries

DATA = np.random.RandomState(3).rand(10, 3)


def with_value(value):
    d = DATA.copy()
    d[2, 1] = value
    return d


def call(layer=(3, 2), train_data=DATA, epochs=1, batch_size=8):
    return kavelin.ae_train(list(layer), train_data, epochs, batch_size)


def entry_lines(exc):
    return [f.lineno for f in traceback.extract_tb(exc.__traceback__) if f.name == "kavelin.ae_train"]


def raises_at(error, line, match=None, **arguments):
    with pytest.raises(error, match=match) as info:
        call(**arguments)
    assert entry_lines(info.value) == [line]
    return info.value


@pytest.mark.parametrize(
    "arguments, error, line",
    [
        (dict(train_data=None), ValueError, 62),
        (dict(train_data="abc"), ValueError, 62),
        (dict(train_data=[["a", "b", "c"]]), ValueError, 62),
        (dict(train_data=[[1, 2, 3], [4]]), ValueError, 62),
        (dict(train_data=np.zeros((2, 2, 3))), ValueError, 62),
        (dict(train_data=np.empty((0, 3))), ValueError, 62),
        (dict(train_data=with_value(np.inf)), ValueError, 62),
        (dict(train_data=with_value(np.nan)), ValueError, 103),
        (dict(batch_size=0), ValueError, 64),
        (dict(batch_size=-1), ValueError, 64),
        (dict(batch_size=2.0), ValueError, 64),
        (dict(batch_size=True), ValueError, 64),
        (dict(batch_size=np.int64(2)), ValueError, 64),
        (dict(layer=[3, -1]), RuntimeError, 66),
        (dict(layer=[4, 2]), RuntimeError, 75),
        (dict(epochs=2.0), TypeError, 70),
        (dict(epochs="2"), TypeError, 70),
    ],
    ids=["none", "string", "strings", "ragged", "3-d", "empty", "infinity", "nan", "batch-0", "batch-negative",
         "batch-float", "batch-bool", "batch-numpy-int", "negative-width", "first-width", "epochs-float",
         "epochs-str"],
)
def test_bad_input_fails_at_its_line(arguments, error, line):
    raises_at(error, line, **arguments)


def test_lines_printed_before_a_failure_stay(capsys):
    raises_at(ValueError, 103, epochs=2, train_data=with_value(np.nan))
    # Epoch 0's first batch holds the NaN row or not, as the shuffle falls; once
    # that row has been trained on, every weight and so every later loss is NaN.
    assert re.fullmatch(r"\('Epoch: ', 0, ' loss: (nan|\d+\.\d{4})'\)\n\('Epoch: ', 1, ' loss: nan'\)\n",
                        capsys.readouterr().out)


@pytest.mark.parametrize(
    "name, epochs, line",
    [
        ("MinMaxScaler", 1, 61),
        ("torch", 1, 62),
        ("Data", 1, 63),
        ("AutoEncoder", 1, 66),
        ("Variable", 1, 72),
        ("Variable", 0, 100),
        ("RMSELoss", 0, 101),
        ("r2_score", 0, 103),
        ("np", 0, 106),
    ],
)
def test_missing_global_fails_where_it_is_used(namespace, name, epochs, line):
    del namespace[name]
    raises_at(NameError, line, match=f"^name '{name}' is not defined$", epochs=epochs)


class Items:
    """Stands in for the loader: the same items in every epoch."""

    def __init__(self, *items):
        self.items = items

    def __iter__(self):
        return iter(self.items)


class Values:
    """Iterable, but neither tuple nor list; counts the values taken from it."""

    def __init__(self, *values, then=None):
        self.values, self.then, self.taken = values, then, 0

    def __iter__(self):
        for v in self.values:
            self.taken += 1
            yield v
        if self.then is not None:
            raise self.then


def loader_of(*items):
    """torch.utils.data for ae_train, with a loader that yields the given items."""
    return types.SimpleNamespace(TensorDataset=Data.TensorDataset, DataLoader=lambda **kw: Items(*items))


@pytest.fixture
def loader_items(monkeypatch):
    return lambda *items: monkeypatch.setattr(kavelin, "Data", loader_of(*items))


T = torch.from_numpy(DATA[:4])
TOO_MANY = "^too many values to unpack \\(expected 2\\)$"


def need_more(n):
    return f"^need more than {n} value{'' if n == 1 else 's'} to unpack$"


@pytest.mark.parametrize(
    "item, error, match",
    [
        ([T], ValueError, need_more(1)),
        ((T,), ValueError, need_more(1)),
        ([], ValueError, need_more(0)),
        ((), ValueError, need_more(0)),
        ([T, T, T], ValueError, TOO_MANY),
        ((T, T, T), ValueError, TOO_MANY),
        (Values(), ValueError, need_more(0)),
        (Values(T), ValueError, need_more(1)),
        (Values(T, T, T), ValueError, TOO_MANY),
        (Values(T, then=KeyError("first")), KeyError, "first"),
        (Values(T, T, then=KeyError("third")), KeyError, "third"),
        (5, TypeError, "^'int' object is not iterable$"),
    ],
    ids=["list-1", "tuple-1", "list-0", "tuple-0", "list-3", "tuple-3", "iter-0", "iter-1", "iter-3",
         "iter-error-second", "iter-error-third", "not-iterable"],
)
def test_loader_item_unpacking(loader_items, item, error, match):
    loader_items(item)
    raises_at(error, 71, match=match)


def test_unpacking_takes_no_more_than_three_values(loader_items):
    item = Values(T, T, T, T, T)
    loader_items(item)
    raises_at(ValueError, 71, match=TOO_MANY)
    assert item.taken == 3


def test_items_of_two_from_any_iterable_train(loader_items, capsys):
    loader_items(Values(T, T), Values(T, T))
    mms, model, spe, r2, result = call(epochs=2)
    assert capsys.readouterr().out.count("('Epoch: ', 1, ") == 1


class Returns(nn.Module):
    """Stands in for the network: one parameter and a forward pass given by the test."""

    def __init__(self, forward):
        super().__init__()
        self.p = nn.Parameter(torch.zeros(1))
        self.make = forward

    def forward(self, x):
        return self.make(x + self.p)


@pytest.mark.parametrize(
    "forward, epochs, match, line",
    [
        (lambda x: (x, x, x), 1, TOO_MANY, 75),
        (lambda x: (x,), 1, need_more(1), 75),
        (lambda x: (x, x, x), 0, TOO_MANY, 100),
        (lambda x: [x], 0, need_more(1), 100),
    ],
    ids=["three-in-training", "one-in-training", "three-in-evaluation", "one-in-evaluation"],
)
def test_network_pair_unpacking(monkeypatch, forward, epochs, match, line):
    monkeypatch.setattr(kavelin, "AutoEncoder", lambda layer: Returns(forward))
    raises_at(ValueError, line, match=match, epochs=epochs)


class Exports(Returns):
    """A stand-in whose second parameters() call (the export's) gives what the test says."""

    def __init__(self, exported):
        super().__init__(lambda x: (x, x))
        self.exported, self.calls = exported, 0

    def parameters(self, recurse=True):
        self.calls += 1
        return super().parameters(recurse) if self.calls == 1 else self.exported(self.p)


def broken_iteration(p):
    yield p
    raise KeyError("next parameter")


@pytest.mark.parametrize(
    "exported, error, line",
    [
        (lambda p: 5, TypeError, 89),
        (broken_iteration, KeyError, 89),
        (lambda p: [object()], AttributeError, 91),
        (lambda p: [p, object()], AttributeError, 94),
    ],
    ids=["not-iterable", "failing-next", "weight", "bias"],
)
def test_export_failures(monkeypatch, exported, error, line):
    monkeypatch.setattr(kavelin, "AutoEncoder", lambda layer: Exports(exported))
    raises_at(error, line, epochs=0)


def snapshot(watched):
    gc.collect()
    return len(gc.get_objects()), [sys.getrefcount(o) for o in watched]


@pytest.mark.parametrize(
    "arguments, patch, line",
    [
        (dict(train_data=[[1, 2, 3], [4]]), None, 62),
        (dict(batch_size=0), None, 64),
        (dict(layer=[3, -1]), None, 66),
        (dict(epochs=2.0), None, 70),
        ({}, lambda ns: ns.update(Data=loader_of([T, T, T])), 71),
        (dict(layer=[4, 2]), None, 75),
        (dict(train_data=with_value(np.nan)), None, 103),
        ({}, lambda ns: ns.pop("np"), 106),
    ],
    ids=["62", "64", "66", "70", "71", "75", "103", "106"],
)
def test_failing_calls_keep_nothing(namespace, capsys, arguments, patch, line, repeat=30):
    if patch:
        patch(namespace)
    arguments = dict(layer=[3, 2], train_data=DATA.copy(), epochs=1, batch_size=8) | arguments
    # Small ints are shared by the whole interpreter; their counts move for reasons of their own.
    watched = [v for v in arguments.values() if type(v) not in (int, bool)]

    def fail():
        with pytest.raises(Exception) as info:
            kavelin.ae_train(**arguments)
        assert entry_lines(info.value) == [line]

    for _ in range(5):
        fail()
    objects, refs = snapshot(watched)
    for _ in range(repeat):
        fail()
    after_objects, after_refs = snapshot(watched)
    assert after_refs == refs
    # Scaler, tensors, loader, network, optimiser: a leak of any shows as `repeat` or more.
    # (Allocator blocks are no guide here: the libraries' own caches take long to settle.)
    assert after_objects - objects < repeat // 2


# ---- a fault at any step -------------------------------------------------------


@pytest.mark.parametrize("fault", FAULTS)
@pytest.mark.parametrize("name", ["ae_train"])
def test_a_fault_at_any_step_ends_the_call_at_its_line(capsys, name, fault):
    check_a_fault_at_any_step(name, fault)


@pytest.mark.parametrize("name", ["ae_train"])
def test_faults_at_every_step_leak_nothing(capsys, name):
    check_faults_at_every_step_leak_nothing(name)


# ---- faults of the real libraries in the middle of training -------------------

SCALED = np.random.RandomState(5).rand(40, 4) * [1, 10, 100, 1000]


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
    assert_complete(kavelin.ae_train([4, 2], SCALED, 1, 8), [4, 2], SCALED)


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
            kavelin.ae_train([4, 2], SCALED, epochs, 8)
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
    data = SCALED.copy()
    assert_no_leak(kavelin.ae_train, [4, 3, 2], data, 1, 16, repeat=30, warmup=5, block_slack=REAL_BLOCKS)


def test_an_interrupt_from_outside_ends_an_endless_run():
    """SIGINT, as the user's ^C, arriving while ae_train runs for ever."""
    code = textwrap.dedent("""
        import _thread, builtins, signal, threading, traceback
        import numpy as np
        import kavelin

        # ^C as the interpreter takes it by default, also when this run was
        # started with SIGINT ignored (nohup, a background job): interrupt_main
        # does nothing for an ignored signal.
        signal.signal(signal.SIGINT, signal.default_int_handler)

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


# ---- leaks of the failing steps of ae_train, one of each kind ------------------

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


def ae_train(**arguments):
    return lambda: kavelin.ae_train(**(dict(layer=[3, 2], train_data=BASE, epochs=1, batch_size=8) | arguments))


# (change to the module's namespace, call, exception, the module's entries).
# The fakes of test_faults_at_every_step_leak_nothing fail every attribute,
# call and iteration of the bodies; these are the lookups, the module's own
# unpacking errors and errors of the real libraries.
STEP_FAILURES = {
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
    check_a_failing_step(namespace, change, call, error, entries)
