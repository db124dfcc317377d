"""Failures of ae_train: the exception as raised, one traceback entry with the step's line, nothing kept."""
import gc
import sys
import traceback
import types

import numpy as np
import pytest
import torch
from torch import nn
from torch.utils import data as Data

import kavelin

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
    assert capsys.readouterr().out == "('Epoch: ', 0, ' loss: nan')\n('Epoch: ', 1, ' loss: nan')\n"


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
