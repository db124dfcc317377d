"""What moved first: the variables that left their band before an alarm,
earliest first."""

import numpy as np
import pytest

from kavelin_monitor import diagnosis
from kavelin_monitor.diagnosis import movers as movers_


def test_the_first_movers_come_in_the_order_they_left_their_band():
    # 'lead' leaves its band at sample 20, 'lag' follows 5 samples later and
    # 'late' only at the alarm; 'calm' never leaves it.
    rows = 40
    rng = np.random.default_rng(0)
    values = rng.uniform(0.2, 0.8, size=(rows, 4))
    residuals = rng.normal(scale=0.5, size=(rows, 4))
    values[20:, 0] = 1.5                    # beyond the training range 0..1
    residuals[25:, 1] = 6.0                 # its residual beyond the band
    residuals[30:, 2] = -9.0
    out = diagnosis.out_of_band(values, residuals, np.zeros(4), np.ones(4))
    labels = np.arange(rows) * 300
    for size in (rows, 3, 1):
        movers = diagnosis.Movers(4)
        since = np.concatenate([movers.advance(out[i:i + size], labels[i:i + size])
                                for i in range(0, rows, size)])
        at = since[30]
        first = diagnosis.first_movers(at, ["lead", "lag", "late", "calm"],
                                       labels=movers.labels(since[-1]))
        assert [(m.column, m.since, m.since_label) for m in first] == [
            ("lead", 20, 6000), ("lag", 25, 7500), ("late", 30, 9000)]
        assert since[19].tolist() == [-1, -1, -1, -1]


@pytest.mark.parametrize("inside, bridged", [(3, True), (4, False)])
def test_an_excursion_bridges_up_to_the_gap_back_inside_the_band(inside, bridged):
    out = np.zeros((20, 1), dtype=bool)
    out[5:8] = True
    out[8 + inside:12 + inside] = True
    since = diagnosis.Movers(1, gap=3).advance(out)[:, 0]
    assert since[8 + inside] == (5 if bridged else 8 + inside)
    assert since[7 + inside] == (5 if bridged else -1)


@pytest.mark.parametrize("value, residual, out", [
    (1.1, 0.0, False), (1.1 + 1e-9, 0.0, True), (-0.1, 0.0, False), (-0.1 - 1e-9, 0.0, True),
    (0.5, movers_.RESIDUAL_BAND, False), (0.5, -movers_.RESIDUAL_BAND - 1e-9, True),
    (np.inf, 0.0, True), (0.5, -np.inf, True), (np.nan, 0.0, False), (0.5, np.nan, False)])
def test_the_band_is_the_training_range_widened_and_the_residual_band(value, residual, out):
    got = diagnosis.out_of_band([[value]], [[residual]], [0.0], [1.0])
    assert got.tolist() == [[out]]


def test_ties_go_to_the_larger_size_then_the_column_order():
    first = diagnosis.first_movers([4, 4, 2, -1, 4], list("abcde"), size=[1.0, 3.0, 0.0, 9.0, 1.0])
    assert [m.column for m in first] == ["c", "b", "a"]
    assert diagnosis.first_movers([-1, -1], ["a", "b"]) == []
