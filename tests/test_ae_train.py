"""What ae_train returns: the scaler, the exported network, the SPE limit, R² and the record."""
import math
import types
import weakref

import numpy as np
import pandas as pd
import pytest
import torch
from sklearn.metrics import r2_score
from sklearn.preprocessing import MinMaxScaler
from torch.utils import data as Data

import kavelin

LAYER = [4, 3, 2]
RECORD_KEYS = ["train_max", "train_min", "train_ave", "pre_max", "pre_min", "pre_ave", "pre_s", "pre_s_ave",
               "mms", "filepath", "spe", "r2"]
SCALER_KEYS = ["data_max_", "data_min_", "data_range_", "min_", "scale_"]
COLUMN_KEYS = RECORD_KEYS[:7]
# spe is the int 3 times the float32 scalar RMSELoss returns: a float32 under
# NumPy 2's promotion rules, a float64 under NumPy 1's.
SPE_TYPE = type(3 * np.float32(1))
# r2 is r2_score's own result: a float, from scikit-learn 1.2 a float64.
R2_TYPE = type(r2_score([[0.0, 1.0], [1.0, 0.0]], [[0.0, 1.0], [1.0, 0.5]]))


@pytest.fixture(scope="module")
def data():
    return np.random.RandomState(0).rand(40, 4) * [1, 10, 100, 1000]


def train(data, layer=LAYER, epochs=3, batch_size=8, seed=0):
    torch.manual_seed(seed)
    return kavelin.ae_train(layer, data, epochs, batch_size)


def exported_network(layer, model):
    """A fresh AutoEncoder holding the exported parameters, in evaluation mode."""
    net = kavelin.AutoEncoder(layer)
    exported = [p for pair in zip(model["weights"], model["bias"]) for p in pair]
    params = list(net.parameters())
    assert len(params) == len(exported)
    with torch.no_grad():
        for p, values in zip(params, exported):
            p.copy_(torch.tensor(values))
    return net.eval()


def test_seeded_runs_agree(data):
    first, second = train(data), train(data)
    assert first[1] == second[1]
    assert first[2] == second[2] and first[3] == second[3]
    assert first[4] == second[4]
    # The seed is what makes them agree: initial weights and shuffling come from it.
    assert train(data, seed=1)[1] != first[1]


def test_layout_of_the_results(data):
    mms, model, spe, r2, result = train(data)
    assert list(model) == ["weights", "bias"]
    assert [np.shape(w) for w in model["weights"]] == [(3, 4), (2, 3), (3, 2), (4, 3)]
    assert [np.shape(b) for b in model["bias"]] == [(3,), (2,), (3,), (4,)]
    assert list(result) == RECORD_KEYS
    assert list(result["mms"]) == SCALER_KEYS
    for key in COLUMN_KEYS:
        assert type(result[key]) is list and len(result[key]) == 4
        assert all(type(v) is float for v in result[key])
    for key in SCALER_KEYS:
        assert result["mms"][key] == getattr(mms, key).tolist()
    assert type(spe) is SPE_TYPE
    assert type(r2) is R2_TYPE
    assert type(result["pre_s_ave"]) is float
    assert result["pre_s_ave"] == pytest.approx(np.mean(result["pre_s"]))
    assert result["train_max"] == result["mms"]["data_max_"]
    assert result["train_min"] == result["mms"]["data_min_"]
    assert result["train_ave"] == np.average(data, axis=0).tolist()


def test_tuple_and_record_share_their_objects(data):
    mms, model, spe, r2, result = train(data)
    assert result["filepath"] is model
    assert result["spe"] is spe
    assert result["r2"] is r2
    # Position 0 is the fitted scaler itself; the record holds plain lists instead.
    assert isinstance(mms, MinMaxScaler) and type(result["mms"]) is dict
    np.testing.assert_allclose(mms.transform(data).min(axis=0), 0, atol=1e-12)


def test_results_are_those_of_the_exported_network(data):
    mms, model, spe, r2, result = train(data)
    net = exported_network(LAYER, model)
    scaled = mms.transform(data)
    x = torch.from_numpy(scaled).float()
    _, out = net(x)
    assert spe == 3 * kavelin.RMSELoss()(x, out)
    # R² compares the double-precision scaled data with the single-precision reconstruction.
    assert r2 == r2_score(scaled, out.detach().numpy())
    error = data - mms.inverse_transform(out.detach().numpy())
    for key, stat in [("pre_max", np.max), ("pre_min", np.min), ("pre_ave", np.average)]:
        np.testing.assert_allclose(result[key], stat(error, axis=0), rtol=1e-6, atol=1e-9)
    np.testing.assert_allclose(result["pre_s"], 3 * np.std(error, axis=0), rtol=1e-6)


def reconstruction_loss(data, mms, model):
    """The training objective over the whole scaled data, for the exported network."""
    x = torch.from_numpy(mms.transform(data)).float()
    with torch.no_grad():
        return torch.nn.functional.mse_loss(exported_network(LAYER, model)(x)[1], x).item()


def test_training_changes_every_parameter_and_lowers_the_loss(data, capsys):
    # One seed, one initial network: with no epochs it is exported as it was built.
    mms, untrained, *_ = train(data, epochs=0)
    mms, trained, *_ = train(data, epochs=20)
    for key in ("weights", "bias"):
        for before, after in zip(untrained[key], trained[key], strict=True):
            assert not np.array_equal(before, after), key
    assert reconstruction_loss(data, mms, trained) < reconstruction_loss(data, mms, untrained)


class FixedReconstruction(torch.nn.Module):
    """Stands in for AutoEncoder: one unused parameter and a reconstruction chosen by the test."""

    def __init__(self, reconstruction):
        super().__init__()
        self.p = torch.nn.Parameter(torch.zeros(1))
        self.reconstruction = torch.tensor(reconstruction, dtype=torch.float32)
        self.modes = []

    def forward(self, x):
        self.modes.append(self.training)
        return x, self.reconstruction


@pytest.fixture
def fixed_network(monkeypatch):
    def use(reconstruction):
        net = FixedReconstruction(reconstruction)
        monkeypatch.setattr(kavelin, "AutoEncoder", lambda layer: net)
        return net

    return use


def test_statistics_of_a_known_reconstruction_error(fixed_network):
    # Column 0 scales 0..4 to 0..1; reconstructed at -0.25 and 1.25 it is off by +1 and -1.
    # Column 1 scales 10..30; reconstructed at 0.5 (20) it is off by -10 and +10.
    net = fixed_network([[-0.25, 0.5], [1.25, 0.5]])
    mms, model, spe, r2, result = kavelin.ae_train([2], np.array([[0.0, 10.0], [4.0, 30.0]]), 0)
    assert net.modes == [False]  # evaluated once, after eval()
    assert result["pre_max"] == [1.0, 10.0]
    assert result["pre_min"] == [-1.0, -10.0]
    assert result["pre_ave"] == [0.0, 0.0]
    # Population deviation (1 and 10), tripled; the sample deviation would give sqrt(2) times more.
    assert result["pre_s"] == pytest.approx([3.0, 30.0])
    assert type(result["pre_s_ave"]) is float and result["pre_s_ave"] == pytest.approx(16.5)
    # spe looks at column 0 only, on the normalised scale: 3 * 0.25.
    assert spe == pytest.approx(0.75) and type(spe) is SPE_TYPE
    assert r2 == pytest.approx((0.75 + 0.0) / 2)
    # One parameter: it sits at position 0, so it is a "weight" and there is no bias.
    assert model == {"weights": [[0.0]], "bias": []}


class Fresh:
    """A parameter as the export reads it (parameter.data.numpy().tolist()),
    noting whether the one handed out before it is still alive."""

    def __init__(self, log, previous):
        self.log, self.previous = log, previous

    @property
    def data(self):
        self.log.append(self.previous is not None and self.previous() is not None)
        return torch.zeros(1)


class FreshParameters(FixedReconstruction):
    """The optimiser gets the real parameter; the export, three new objects
    that only its loop variable holds."""

    def __init__(self, reconstruction):
        super().__init__(reconstruction)
        self.calls, self.log = 0, []

    def parameters(self, recurse=True):
        self.calls += 1
        return super().parameters(recurse) if self.calls == 1 else self._fresh()

    def _fresh(self):
        previous = None
        for _ in range(3):
            made = [Fresh(self.log, previous)]
            previous = weakref.ref(made[0])
            yield made.pop()


def test_the_loop_variable_lets_go_of_the_previous_parameter(monkeypatch):
    # As `for parameter in ...:` in Python: rebinding releases the one before.
    net = FreshParameters([[0.5], [0.5]])
    monkeypatch.setattr(kavelin, "AutoEncoder", lambda layer: net)
    _, model, _, _, _ = kavelin.ae_train([1], np.array([[0.0], [1.0]]), 0)
    assert model == {"weights": [[0.0], [0.0]], "bias": [[0.0]]}
    assert net.log == [False, False, False]


@pytest.mark.parametrize("epochs", [0, -1])
def test_no_epochs_export_the_untrained_network(data, epochs, capsys):
    torch.manual_seed(0)
    untrained = [p.detach().numpy().tolist() for p in kavelin.AutoEncoder(LAYER).parameters()]
    _, model, _, _, _ = train(data, epochs=epochs)
    assert model["weights"] == untrained[0::2] and model["bias"] == untrained[1::2]
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize(
    "make",
    [
        lambda d: pd.DataFrame(d, columns=list("abcd")),
        lambda d: d.tolist(),
        lambda d: d.astype(np.float32),
        lambda d: (d * 100).astype(np.int64),
        lambda d: d[:1],
        lambda d: np.column_stack([d[:, :3], np.full(len(d), 7.0)]),
    ],
    ids=["dataframe", "list-of-lists", "float32", "integers", "single-row", "constant-column"],
)
@pytest.mark.filterwarnings("ignore::sklearn.exceptions.UndefinedMetricWarning")
def test_inputs_every_library_accepts(data, make):
    train_data = make(data)
    mms, model, spe, r2, result = train(train_data, epochs=1)
    assert list(result) == RECORD_KEYS
    for key in COLUMN_KEYS:
        assert len(result[key]) == 4
    assert type(result["pre_s_ave"]) is float
    assert isinstance(spe, np.floating)
    if np.shape(train_data)[0] == 1:
        assert math.isnan(r2)  # R² is not defined for a single sample


class CountingNumpy:
    """NumPy for ae_train, with its calls of max recorded."""

    def __init__(self):
        self.max_of = []

    def max(self, a, axis):
        self.max_of.append(type(a))
        return np.max(a, axis=axis)

    def __getattr__(self, name):
        return getattr(np, name)


def test_dataframe_statistics_go_through_the_module_np(data, monkeypatch):
    frame = pd.DataFrame(data, columns=list("abcd"))
    counting = CountingNumpy()
    monkeypatch.setattr(kavelin, "np", counting)
    _, _, _, _, result = train(frame, epochs=1)
    # train_data as passed, then error_data: a DataFrame minus an array is a DataFrame.
    assert counting.max_of == [pd.DataFrame, pd.DataFrame]
    assert result["train_max"] == frame.max(axis=0).tolist()


def test_loader_gets_the_data_set_and_the_defaults(data, monkeypatch, capsys):
    calls = []

    def loader(*args, **kwargs):
        calls.append((args, kwargs))
        return []  # no batches: the 800 default epochs pass at once

    monkeypatch.setattr(kavelin, "Data", types.SimpleNamespace(TensorDataset=Data.TensorDataset, DataLoader=loader))
    kavelin.ae_train(LAYER, data)
    [(args, kwargs)] = calls
    assert args == () and list(kwargs) == ["dataset", "batch_size", "shuffle"]
    assert kwargs["batch_size"] == 64 and kwargs["shuffle"] is True
    # Input and target of every sample are the same tensor.
    x, y = kwargs["dataset"].tensors
    assert x is y and x.dtype == torch.float64
    assert capsys.readouterr().out == ""


def test_range_and_enumerate_are_not_looked_up(data, monkeypatch):
    def broken(*args):
        raise AssertionError("looked up at call time")

    monkeypatch.setattr(kavelin, "range", broken, raising=False)
    monkeypatch.setattr(kavelin, "enumerate", broken, raising=False)
    assert len(train(data, epochs=1)) == 5
