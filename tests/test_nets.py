import builtins
import traceback

import numpy as np
import pytest
import torch
from torch import nn

import kavelin
from stepfakes import (FAULTS, check_a_failing_step, check_a_fault_at_any_step,
                       check_faults_at_every_step_leak_nothing, without)
from tbentries import module_entries


def linear_widths(stack):
    return [(m.in_features, m.out_features) for m in stack if isinstance(m, nn.Linear)]


@pytest.mark.parametrize(
    "layers, encoder, decoder",
    [
        ([], [], []),
        ([5], [], []),
        ([6, 3], [(6, 3)], [(3, 6)]),
        ([8, 4, 2], [(8, 4), (4, 2)], [(2, 4), (4, 8)]),
        ((8, 4, 2), [(8, 4), (4, 2)], [(2, 4), (4, 8)]),
        (np.array([8, 4, 2]), [(8, 4), (4, 2)], [(2, 4), (4, 8)]),
    ],
    ids=["empty", "one", "two", "three", "tuple", "ndarray"],
)
def test_structure(layers, encoder, decoder):
    net = kavelin.AutoEncoder(layers)
    # Linear layers only, then one sigmoid at the end of the encoder; the decoder is purely linear.
    assert [type(m) for m in net.encoder] == [nn.Linear] * len(encoder) + [nn.Sigmoid]
    assert [type(m) for m in net.decoder] == [nn.Linear] * len(decoder)
    assert linear_widths(net.encoder) == encoder
    assert linear_widths(net.decoder) == decoder
    # Parameters alternate weight, bias, encoder layers first.
    names = [name for name, _ in net.named_parameters()]
    expected = [f"{stack}.{k}.{p}" for stack, n in (("encoder", len(encoder)), ("decoder", len(decoder)))
                for k in range(n) for p in ("weight", "bias")]
    assert names == expected
    assert list(vars(net)["_modules"]) == ["encoder", "decoder"]


def test_forward_returns_code_and_reconstruction():
    net = kavelin.AutoEncoder([8, 4, 2])
    x = torch.rand(7, 8)
    pair = net(x)
    assert type(pair) is tuple and len(pair) == 2
    code, rec = pair
    assert code.shape == (7, 2) and rec.shape == (7, 8)
    assert torch.all((code > 0) & (code < 1))
    assert torch.equal(rec, net.decoder(net.encoder(x)))


def test_forward_without_linear_layers_gives_the_sigmoid_twice():
    net = kavelin.AutoEncoder([3])
    x = torch.randn(4, 3)
    code, rec = net(x)
    assert code is rec
    assert torch.equal(code, torch.sigmoid(x))


def column0_rmse(a, b):
    return np.sqrt(np.mean((a[:, 0] - b[:, 0]) ** 2))


@pytest.mark.parametrize("shape", [(50, 1), (50, 4)])
def test_rmse_of_first_column(shape):
    gen = torch.Generator().manual_seed(3)
    y_true, y_pred = torch.rand(shape, generator=gen), torch.rand(shape, generator=gen)
    value = kavelin.RMSELoss()(y_true, y_pred)
    assert type(value) is np.float32
    assert value == pytest.approx(column0_rmse(y_true.numpy(), y_pred.numpy()), rel=1e-6)
    # Only column 0 counts.
    y_pred[:, 1:] += 100
    assert kavelin.RMSELoss()(y_true, y_pred) == value


def test_rmse_of_identical_inputs_is_zero():
    y = torch.rand(10, 3, requires_grad=True)
    assert kavelin.RMSELoss()(y, y) == 0.0


def test_rmse_of_three_dimensional_inputs_is_an_array():
    value = kavelin.RMSELoss()(torch.rand(2, 3, 4), torch.rand(2, 3, 4))
    assert isinstance(value, np.ndarray) and value.shape == (4,)


def test_rmse_loss_holds_an_unreduced_mse():
    loss = kavelin.RMSELoss()
    assert isinstance(loss.mse, nn.MSELoss) and loss.mse.reduction == "none"


class PositiveOnly:
    """A sequence whose negative indices fail."""

    def __init__(self, items):
        self.items = items

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        if i < 0:
            raise IndexError("negative index")
        return self.items[i]


class Bare:
    pass


def with_encoder():
    obj = Bare()
    obj.encoder = nn.Identity()
    return obj


@pytest.mark.parametrize(
    "make, error, entry",
    [
        (lambda: kavelin.AutoEncoder(5), TypeError, ("kavelin.AutoEncoder.__init__", 25)),
        (lambda: kavelin.AutoEncoder([8, -1]), RuntimeError, ("kavelin.AutoEncoder.__init__", 26)),
        (lambda: kavelin.AutoEncoder([8, 2.5]), TypeError, ("kavelin.AutoEncoder.__init__", 26)),
        (lambda: kavelin.AutoEncoder(PositiveOnly([8, 4])), IndexError, ("kavelin.AutoEncoder.__init__", 27)),
        (lambda: kavelin.AutoEncoder(), TypeError, ("kavelin.AutoEncoder.__init__", 21)),
        (lambda: kavelin.AutoEncoder.forward(Bare(), torch.rand(2, 2)), AttributeError,
         ("kavelin.AutoEncoder.forward", 33)),
        (lambda: kavelin.AutoEncoder.forward(with_encoder(), torch.rand(2, 2)), AttributeError,
         ("kavelin.AutoEncoder.forward", 34)),
        (lambda: kavelin.AutoEncoder([4, 2])(torch.rand(3, 5)), RuntimeError, ("kavelin.AutoEncoder.forward", 33)),
        (lambda: kavelin.RMSELoss()(torch.rand(3, 2), torch.rand(4, 2)), RuntimeError,
         ("kavelin.RMSELoss.forward", 45)),
        (lambda: kavelin.RMSELoss()(torch.rand(5), torch.rand(5)), IndexError, ("kavelin.RMSELoss.forward", 47)),
        (lambda: kavelin.RMSELoss.forward(Bare(), 1, 2), AttributeError, ("kavelin.RMSELoss.forward", 45)),
    ],
    ids=["no-length", "negative-width", "float-width", "negative-index", "no-widths", "no-encoder",
         "no-decoder", "wrong-width", "mismatched", "one-dim", "no-mse"],
)
def test_failures_report_their_line(make, error, entry):
    with pytest.raises(error) as info:
        make()
    assert module_entries(info.value)[-1] == entry


def test_library_entries_follow_the_module_entry():
    with pytest.raises(RuntimeError) as info:
        kavelin.AutoEncoder([8, -1])
    names = [f.name for f in traceback.extract_tb(info.value.__traceback__)]
    at = names.index("kavelin.AutoEncoder.__init__")
    assert names[at + 1:], "the library's own entries come after the module's"


# Held here, since the tests below take the names out of the module.
AutoEncoder = kavelin.AutoEncoder
RMSE = kavelin.RMSELoss()


@pytest.mark.parametrize(
    "name, make, line",
    [
        ("nn", lambda: kavelin.AutoEncoder([4, 2]), ("kavelin.AutoEncoder.__init__", 26)),
        ("nn", lambda: kavelin.AutoEncoder([4]), ("kavelin.AutoEncoder.__init__", 28)),
        ("AutoEncoder", lambda: AutoEncoder([4, 2]), ("kavelin.AutoEncoder.__init__", 22)),
        ("nn", lambda: kavelin.RMSELoss(), ("kavelin.RMSELoss.__init__", 42)),
        ("torch", lambda: RMSE(torch.rand(3, 2), torch.rand(3, 2)), ("kavelin.RMSELoss.forward", 46)),
    ],
    ids=["nn-in-loop", "nn-for-sigmoid", "class-name", "nn-in-rmse", "torch-in-rmse"],
)
def test_missing_global(namespace, name, make, line):
    del namespace[name]
    with pytest.raises(NameError, match=f"^name '{name}' is not defined$") as info:
        make()
    assert module_entries(info.value)[-1] == line


def test_nn_is_looked_up_at_every_construction(namespace):
    made = []

    class CountingNN:
        def __getattr__(self, attr):
            made.append(attr)
            return getattr(nn, attr)

    namespace["nn"] = CountingNN()
    kavelin.AutoEncoder([4, 3, 2])
    assert made == ["Linear", "Linear", "Linear", "Linear", "Sigmoid", "Sequential", "Sequential"]


def test_range_is_captured_at_import(namespace, monkeypatch):
    def broken(*args):
        raise AssertionError("range looked up again")

    namespace["range"] = broken
    monkeypatch.setattr(builtins, "range", broken)
    net = kavelin.AutoEncoder([4, 2])
    assert linear_widths(net.encoder) == [(4, 2)]


# ---- a fault at any step of the network bodies ------------------------------------

NET_BODIES = ["AutoEncoder.__init__", "AutoEncoder.forward", "RMSELoss.__init__", "RMSELoss.forward"]


@pytest.mark.parametrize("fault", FAULTS)
@pytest.mark.parametrize("name", NET_BODIES)
def test_a_fault_at_any_step_ends_the_call_at_its_line(capsys, name, fault):
    check_a_fault_at_any_step(name, fault)


@pytest.mark.parametrize("name", NET_BODIES)
def test_faults_at_every_step_leak_nothing(capsys, name):
    check_faults_at_every_step_leak_nothing(name)


# ---- leaks of the failing steps of the network bodies, one of each kind ------------

AE_CLASS, RL_CLASS = kavelin.AutoEncoder, kavelin.RMSELoss
INIT = "kavelin.AutoEncoder.__init__"
FORWARD = "kavelin.AutoEncoder.forward"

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
}


@pytest.mark.parametrize("change, call, error, entries", STEP_FAILURES.values(), ids=STEP_FAILURES)
def test_failing_steps_leak_nothing(namespace, capsys, change, call, error, entries):
    check_a_failing_step(namespace, change, call, error, entries)
