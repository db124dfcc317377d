"""kavelin against its plain-Python twin (benchmarks/twin.py).

Under the same seed both must make the same library calls in the same order,
so every result comes out bit for bit the same and the progress text matches
line for line.
"""

import contextlib
import importlib.util
import io
import pathlib

import numpy as np
import pandas as pd
import pytest
import torch

import kavelin

_TWIN_PATH = pathlib.Path(__file__).resolve().parents[1] / "benchmarks" / "twin.py"


@pytest.fixture(scope="module")
def twin():
    found = importlib.util.spec_from_file_location("kavelin_twin", _TWIN_PATH)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def _data(kind, rows, cols):
    values = np.random.default_rng(rows * 100 + cols).normal(size=(rows, cols)) * 5 + 2
    if kind == "float32":
        return values.astype(np.float32)
    if kind == "frame":
        return pd.DataFrame(values, columns=[f"v{j}" for j in range(cols)])
    return values


def _run(train, layer, data, epochs, batch_size, seed=1234):
    torch.manual_seed(seed)
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        returned = train(layer, data, epochs, batch_size)
    return returned, out.getvalue()


def _scaler_state(mms):
    return [getattr(mms, name).tobytes() for name in
            ("data_max_", "data_min_", "data_range_", "min_", "scale_")]


# (data kind, rows, layer, epochs, batch size)
CASES = [
    pytest.param("float64", 256, [6, 3, 2], 3, 64, id="float64"),
    pytest.param("float32", 256, [6, 3, 2], 3, 64, id="float32"),
    pytest.param("frame", 256, [6, 3, 2], 3, 64, id="dataframe"),
    pytest.param("float64", 150, [6, 4, 3, 2], 4, 64, id="rows-not-multiple-of-batch"),
    # 105 mini-batches per epoch: progress lines at steps 0 and 100 of each epoch.
    pytest.param("float64", 210, [6, 2], 2, 2, id="two-lines-per-epoch"),
]


@pytest.mark.parametrize("kind, rows, layer, epochs, batch_size", CASES)
def test_same_results_as_twin(twin, kind, rows, layer, epochs, batch_size):
    data = _data(kind, rows, layer[0])
    mine, mine_text = _run(kavelin.ae_train, layer, data, epochs, batch_size)
    theirs, theirs_text = _run(twin.ae_train, layer, data, epochs, batch_size)

    assert mine_text == theirs_text
    batches = -(-rows // batch_size)
    assert mine_text.count("\n") == epochs * -(-batches // 100)

    mms, model, spe, r2, result = mine
    t_mms, t_model, t_spe, t_r2, t_result = theirs
    assert type(mms) is type(t_mms)
    assert _scaler_state(mms) == _scaler_state(t_mms)
    # repr is exact for floats (it round-trips and keeps the sign of zero) and
    # shows the keys in their order, so equal reprs mean bit-identical records.
    assert repr(model) == repr(t_model)
    assert (type(spe), repr(spe)) == (type(t_spe), repr(t_spe))
    assert (type(r2), repr(r2)) == (type(t_r2), repr(t_r2))
    assert repr(result) == repr(t_result)


def test_twin_is_deterministic(twin):
    data = _data("float64", 150, 4)
    first = _run(twin.ae_train, [4, 2], data, 2, 64)
    second = _run(twin.ae_train, [4, 2], data, 2, 64)
    assert repr(first[0][1:]) == repr(second[0][1:])
    assert first[1] == second[1]
    other_seed = _run(twin.ae_train, [4, 2], data, 2, 64, seed=99)
    assert repr(other_seed[0][1]) != repr(first[0][1])
