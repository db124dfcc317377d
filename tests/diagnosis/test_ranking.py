"""The contributions in time: a smoothed alarm explained by the smoothed
contributions, and the leading variables of an episode."""

import numpy as np
import pytest

from kavelin_monitor import diagnosis
from kavelin_monitor.dynamics import ewma


def in_chunks(advance, rows, size):
    return np.concatenate([advance(rows[i:i + size]) for i in range(0, len(rows), size)])


def test_a_smoothed_alarm_is_explained_by_the_smoothed_contributions():
    # 'drift' grows from sample 10 and stays; 'spike' jumps at sample 30 alone.
    values = np.zeros((40, 2))
    values[10:, 0] = 1.0
    values[30, 1] = 3.0
    raw = diagnosis.leading(values[30], ["drift", "spike"], statistic=4.0)
    assert [c.column for c in raw] == ["spike", "drift"]
    smooth = diagnosis.smoothed(values, 0.2)
    assert [c.column for c in diagnosis.leading(smooth[30], ["drift", "spike"], 1.0)] == [
        "drift", "spike"]
    # The EWMA of each variable's contributions, started on its first sample.
    weight = 1.0 - 0.8 ** np.arange(1, 41)
    assert np.allclose(smooth[:, 0], ewma(values[:, 0], 0.2, 0.0) / weight)
    assert smooth[30, 1] == pytest.approx(0.2 * 3.0 / weight[30])


def test_smoothed_contributions_are_the_same_whole_in_chunks_and_row_by_row():
    rng = np.random.default_rng(3)
    values = rng.random((50, 3))
    values[[4, 17, 18], 1] = np.nan
    whole = diagnosis.smoothed(values, 0.3)
    for size in (3, 1):
        assert np.array_equal(in_chunks(diagnosis.Smoother(0.3, 3).advance, values, size),
                              whole, equal_nan=True)


def test_a_smoothed_contribution_leaves_out_samples_without_one():
    values = np.full((14, 1), 2.0)
    values[3] = np.nan          # one sample without a number: the others carry it
    values[8:] = np.nan         # a stretch without: unavailable once it weighs as much
    smooth = diagnosis.smoothed(values, 0.2)[:, 0]
    missing = ewma(np.isnan(values[:, 0]).astype(float), 0.2, 0.0)
    there = ewma((~np.isnan(values[:, 0])).astype(float), 0.2, 0.0)
    # The stretch without weighs as much as the samples with from its third sample on.
    assert np.flatnonzero(missing >= there).tolist() == [10, 11, 12, 13]
    assert smooth[:10].tolist() == [2.0] * 10
    assert np.isnan(smooth[10:]).all()


def test_a_row_ranks_its_available_contributions_largest_first():
    top = diagnosis.leading([0.5, np.nan, 2.0, 0.5], ["a", "b", "c", "d"], statistic=4.0)
    assert [(c.column, c.value, c.share) for c in top] == [
        ("c", 2.0, 0.5), ("a", 0.5, 0.125), ("d", 0.5, 0.125)]
    assert np.isnan(diagnosis.leading([1.0], ["a"], statistic=0.0)[0].share)


def leaders(values, alarm, stuck=None, **settings):
    values = np.asarray(values, dtype=float)
    total = np.nansum(values, axis=1, keepdims=True)
    fractions = np.divide(values, total, out=np.zeros_like(values), where=total > 0)
    return diagnosis.Leaders(values.shape[1], **settings).advance(values, fractions, alarm,
                                                                 stuck)


def test_an_episode_keeps_its_early_leader_without_freezing_the_rest():
    # 'root' leads the first alarm; 'downstream' then grows past it.
    values = np.array([[0, 0, 0], [5, 1, 0.5], [5, 9, 1], [5, 20, 4], [0, 0, 0], [1, 9, 8]],
                      dtype=float)
    alarm = np.array([0, 1, 1, 1, 0, 1], dtype=bool)
    kept = leaders(values, alarm, keep=1, gap=3)
    assert kept[~alarm].tolist() == [[-1, -1, -1]] * 2
    assert kept[1:4, 0].tolist() == [0, 0, 0]
    assert kept[3].tolist() == [0, 1, 2]
    # The last alarm is within the gap: the same episode, the same early leader.
    assert kept[5].tolist() == [0, 1, 2]
    # Past the gap a new episode chooses its own.
    assert leaders(values, alarm, keep=1, gap=0)[5].tolist() == [1, 2, 0]
    assert leaders(values, alarm, keep=0)[3].tolist() == [1, 0, 2]


def test_stuck_tags_lead_unless_the_whole_record_froze():
    values = np.tile([1.0, 5.0, 3.0, 2.0, 0.5, 0.1], (4, 1))
    alarm = np.ones(4, dtype=bool)
    stuck = np.full((4, 6), -1)
    stuck[1, 3] = 0                    # one tag stuck since sample 0
    stuck[2, [0, 3]] = [1, 0]          # two: the one stuck longer first
    stuck[3, [0, 4, 5]] = 2            # three at once, half of them: the record froze
    order = leaders(values, alarm, stuck, keep=0)
    assert order[:, 0].tolist() == [1, 3, 3, 1]
    assert order[2].tolist() == [3, 0, 1]
    assert order[3].tolist() == [1, 2, 3]


def test_leaders_are_the_same_whole_in_chunks_and_row_by_row():
    rng = np.random.default_rng(5)
    values = rng.random((40, 5))
    alarm = rng.random(40) < 0.5
    stuck = np.where(rng.random((40, 5)) < 0.1, 3, -1)
    fractions = values / values.sum(axis=1, keepdims=True)
    whole = diagnosis.Leaders(5, keep=1, early=2).advance(values, fractions, alarm, stuck)
    for size in (3, 1):
        lead = diagnosis.Leaders(5, keep=1, early=2)
        parts = [lead.advance(values[i:i + size], fractions[i:i + size], alarm[i:i + size],
                              stuck[i:i + size]) for i in range(0, 40, size)]
        assert np.array_equal(np.concatenate(parts), whole)
