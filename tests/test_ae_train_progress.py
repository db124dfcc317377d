"""Progress lines: one per hundred mini-batches of each epoch, through the builtin print."""
import re

import numpy as np
import pytest
from torch import nn

import kavelin

LINE = re.compile(r"\('Epoch: ', (\d+), ' loss: (\d+\.\d{4})'\)")


def progress(out):
    lines = out.splitlines()
    for line in lines:
        assert LINE.fullmatch(line), line
    return [int(LINE.fullmatch(line).group(1)) for line in lines]


@pytest.mark.parametrize(
    "rows, batch_size, epochs, printed",
    [
        (40, 8, 3, [0, 1, 2]),
        (100, 1, 2, [0, 1]),
        (101, 1, 2, [0, 0, 1, 1]),
        (201, 1, 1, [0, 0, 0]),
        (101, None, 1, [0, 0]),  # the library's default: single rows
    ],
    ids=["5-batches", "100-batches", "101-batches", "201-batches", "batch-none"],
)
def test_one_line_per_hundred_batches_of_each_epoch(capsys, rows, batch_size, epochs, printed):
    data = np.random.RandomState(1).rand(rows, 2)
    kavelin.ae_train([2, 1], data, epochs, batch_size)
    assert progress(capsys.readouterr().out) == printed


class RecordingMSE(nn.MSELoss):
    """The training loss, with every mean it returned (RMSELoss builds an unreduced one)."""

    values = []

    def forward(self, a, b):
        loss = super().forward(a, b)
        if loss.ndim == 0:
            self.values.append(loss.item())
        return loss


def test_printed_loss_is_that_of_the_batch_just_trained(capsys, monkeypatch):
    RecordingMSE.values = []
    # The network is built before the fake nn stands in, since AutoEncoder reads nn too.
    net = kavelin.AutoEncoder([2, 1])
    monkeypatch.setattr(kavelin, "AutoEncoder", lambda layer: net)
    monkeypatch.setattr(kavelin, "nn", type("nn", (), {"MSELoss": RecordingMSE}))
    kavelin.ae_train([2, 1], np.random.RandomState(2).rand(202, 2), 1, 1)
    texts = [line.split("' loss: ")[1][:-2] for line in capsys.readouterr().out.splitlines()]
    assert texts == ["%.4f" % RecordingMSE.values[step] for step in (0, 100, 200)]


CHILD = """
import builtins, contextlib, io
import numpy as np
import kavelin

real_print = builtins.print
seen = []

def fake_print(*args, **kwargs):
    seen.append((args, kwargs))

def train():
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        kavelin.ae_train([2, 1], np.random.RandomState(0).rand(4, 2), 1, 4)
    return out.getvalue()
"""


def test_print_replaced_before_the_first_line_is_kept(run_py):
    run_py(CHILD, """
        builtins.print = fake_print
        assert train() == ""
        builtins.print = real_print
        assert train() == ""
        assert len(seen) == 2
        for args, kwargs in seen:
            # One positional argument, the tuple itself, and no keywords.
            assert kwargs == {} and len(args) == 1
            text, epoch, loss = args[0]
            assert (text, epoch) == ("Epoch: ", 0) and loss.startswith(" loss: ")
    """)


def test_print_replaced_after_the_first_line_is_ignored(run_py):
    run_py(CHILD, """
        assert train().startswith("('Epoch: ', 0, ' loss: ")
        builtins.print = fake_print
        assert train().startswith("('Epoch: ', 0, ' loss: ")
        assert seen == []
    """)
