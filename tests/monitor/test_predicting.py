"""Smoothed statistics of one-step-ahead prediction errors: the predictors
learn on the training rows, stream row by row with a record's restart, and
their smoothed limits allow a level that moves between runs."""

import math

import numpy as np
import pytest

from kavelin_monitor.monitoring import AlarmState, Segment, fit_limits
from kavelin_monitor.monitoring.fitting import (KAPPA_LEVEL_ONE, KAPPA_ONE, T2_ROWS_PER_DIRECTION,
                                                level_allowance)
from kavelin_monitor.monitoring.predicting import MIN_ROWS, PredictorState, fit_predictors


def _series(rng, rows, width=4, code=2, phi=0.7, wide=1.0):
    """Residuals and codes that follow an AR(1) in time; wide: how much
    wider the residuals are than usual."""
    out = np.zeros((rows, width + code))
    for t in range(1, rows):
        out[t] = phi * out[t - 1] + rng.normal(size=width + code)
    return 0.1 * wide * out[:, :width], 0.5 + 0.1 * out[:, width:]


@pytest.fixture(scope="module")
def predictors():
    rng = np.random.default_rng(0)
    return fit_predictors([_series(rng, 300), _series(rng, 200)], np.full(4, 0.2))


def test_the_ar_of_a_residual_column_is_the_least_squares_fit_of_its_training_stretches():
    rng = np.random.default_rng(1)
    stretches = [_series(rng, 150), _series(rng, 120)]
    scale = np.array([0.1, 0.2, 0.3, 0.4])
    fitted = fit_predictors(stretches, scale)
    # By hand for column 2: u_t on 1, u_t-1, u_t-2 within each stretch, never across.
    rows = [np.column_stack([np.ones(len(r) - 2), r[1:-1, 2], r[:-2, 2]]) / [1, 0.3, 0.3]
            for r, _ in stretches]
    target = np.concatenate([r[2:, 2] / 0.3 for r, _ in stretches])
    coef = np.linalg.lstsq(np.vstack(rows), target, rcond=None)[0]
    np.testing.assert_allclose(fitted.ar[2], coef, rtol=1e-10)
    assert 0.5 < fitted.ar[2, 1] < 0.9            # the AR(1) of the series, found
    # The errors' spread divides them: about 1 on the training rows.
    q, t2 = fitted.statistics(*stretches[0])
    assert q.mean() == pytest.approx(4, rel=0.25) and t2.mean() == pytest.approx(2, rel=0.25)


@pytest.mark.parametrize("rows, fitted", [(MIN_ROWS + 1, False), (MIN_ROWS + 2, True)])
def test_too_few_training_rows_give_no_predictors(rows, fitted):
    # Each stretch of `rows` rows has rows − 2 with two predecessors.
    rng = np.random.default_rng(2)
    result = fit_predictors([_series(rng, rows)], np.ones(4))
    assert (result is not None) is fitted


@pytest.mark.parametrize("size", [1, 3, 500])
def test_the_state_gives_the_same_values_whole_in_chunks_and_row_by_row(predictors, size):
    rng = np.random.default_rng(3)
    first, second = _series(rng, 40), _series(rng, 30)
    r, c = np.vstack([first[0], second[0]]), np.vstack([first[1], second[1]])
    r[20, 1] = np.inf                      # a row past the network
    whole = []
    for part in (slice(0, 40), slice(40, None)):
        state = PredictorState(predictors)
        whole.append(state.advance(r[part], c[part]))
    q = np.concatenate([w[0] for w in whole])
    t2 = np.concatenate([w[1] for w in whole])
    # No prediction for a record's first two rows, nor for the two rows after
    # a row that is no number, which is beyond any limit itself.
    assert np.isnan(q[[0, 1, 40, 41, 21, 22]]).all() and np.isinf(q[20]) and np.isinf(t2[20])
    assert np.isfinite(q[[2, 19, 23, 42]]).all()
    np.testing.assert_allclose(q[2:20], predictors.statistics(first[0][:20], first[1][:20])[0])
    state = PredictorState(predictors)
    parts = []
    for start in range(0, len(r), size):
        stop = min(start + size, len(r))
        if start <= 40 < stop:             # the second record starts inside the chunk
            parts.append(state.advance(r[start:40], c[start:40]))
            state.restart()
            parts.append(state.advance(r[40:stop], c[40:stop]))
        else:
            if start == 40:
                state.restart()
            parts.append(state.advance(r[start:stop], c[start:stop]))
    np.testing.assert_allclose(np.concatenate([p[0] for p in parts]), q, rtol=1e-12)
    np.testing.assert_allclose(np.concatenate([p[1] for p in parts]), t2, rtol=1e-12)


def _segments(rng, rows, record, wide=1.0, code=2, phi=0.7):
    r, c = _series(rng, rows, wide=wide, code=code, phi=phi)
    return Segment(r, c, record)


@pytest.mark.parametrize("level", [True, False])
@pytest.mark.parametrize("training_rows, joined", [
    (T2_ROWS_PER_DIRECTION * 5 - 1, False), (T2_ROWS_PER_DIRECTION * 5, True)])
def test_the_smoothed_t2_joins_the_alarm_only_with_ten_training_rows_a_direction(training_rows,
                                                                                 joined, level):
    # A code of 5: 50 training rows or more put T² in the alarm beside the
    # smoothed Q, fewer leave it beside the alarm. The smoothed raw Q (the
    # level, which prediction errors lose after a step) joins too, unless
    # fitted again for a model written before it did; the alarm's
    # statistics share the confidence.
    rng = np.random.default_rng(4)
    training = [_segments(rng, training_rows, "one", code=5)]
    calibration = [_segments(rng, 400, "one", code=5)]
    reference = training[0].code
    mon = fit_limits(calibration, 0.99, lambda text: None, reference=reference, ewma=0.2,
                     training=training, level=level)
    assert mon.smoothing.predictors is not None and mon.smoothing.t2 is not None
    smoothed = ("q_ewma_out", "t2_ewma_out") if joined else ("q_ewma_out",)
    assert mon.alarm_flags == smoothed + (("q_level_out",) if level else ())
    each = 0.99 ** (1 / (len(smoothed) + level))
    assert mon.smoothing.q.confidence == mon.smoothing.t2.confidence == pytest.approx(each)
    assert (mon.smoothing.level is not None) is level
    if level:
        assert mon.smoothing.level.confidence == pytest.approx(each)
        assert mon.smoothing.level.allowance == KAPPA_LEVEL_ONE


def test_a_lasting_step_is_held_by_the_smoothed_raw_q_after_the_prediction_errors_follow_it():
    # Plant-like residuals (an AR(1) at 0.98) stepping by five of their
    # spreads at row 100 and staying there: the predictors follow the new
    # level within a few rows, so the smoothed prediction errors let go of
    # the step; the smoothed raw Q holds it, and with it the alarm.
    rng = np.random.default_rng(0)
    training = _segments(rng, 600, "one", phi=0.98)
    calibration = _segments(rng, 800, "one", phi=0.98)
    r, c = _series(rng, 400, phi=0.98)
    r[100:] += 5 * r[:100].std(axis=0)
    alarms = {}
    for level in (True, False):
        mon = fit_limits([calibration], 0.99, lambda text: None, reference=training.code,
                         ewma=0.2, training=[training], level=level)
        data, _ = AlarmState(mon, 10.0).advance(["a", "b", "c", "d"], r, c)
        assert not data["alarm"][:100].any()
        assert data["q_ewma_out"][200:].mean() < 0.1
        alarms[level] = data["alarm"]
    assert alarms[True][130:].all()
    assert alarms[False][200:].mean() < 0.1


def test_without_enough_training_rows_the_statistics_are_smoothed_as_they_are():
    rng = np.random.default_rng(5)
    said = []
    mon = fit_limits([_segments(rng, 400, "one")], 0.99, said.append, ewma=0.2,
                     training=[_segments(rng, MIN_ROWS + 1, "one")])
    assert mon.smoothing.predictors is None and mon.smoothing.q.allowance == 0.0
    assert any("too few to fit the one-step-ahead predictors" in text for text in said)


@pytest.mark.parametrize("means, one, expected", [
    ([5.0], KAPPA_ONE, KAPPA_ONE),
    ([5.0, 5.2], KAPPA_ONE, KAPPA_ONE),                                 # a spread below it
    ([4.0, 6.0], KAPPA_ONE, float(np.std([4.0, 6.0], ddof=1) / 5.0)),   # above it
    # The raw Q's own κ of one record: the same spread of 0.28 is below it.
    ([5.0], KAPPA_LEVEL_ONE, KAPPA_LEVEL_ONE),
    ([4.0, 6.0], KAPPA_LEVEL_ONE, KAPPA_LEVEL_ONE),
    ([4.0, 5.0, 6.0], KAPPA_LEVEL_ONE, 0.2 * math.sqrt(2 / 0.21072103131565253)),
])
def test_the_level_allowance_of_one_record_two_and_more(means, one, expected):
    assert level_allowance(means, one) == pytest.approx(expected, rel=1e-9)


def test_a_limit_fitted_across_records_at_two_levels_holds_on_either():
    # The residuals are wider in the second normal record, so the level of
    # its decorrelated Q is higher: a new run at that level crosses the
    # smoothed limit of one record, not that of the two.
    rng = np.random.default_rng(6)
    wider = 1.4
    training = [_segments(rng, 300, "one"), _segments(rng, 300, "two", wide=wider)]

    def fitted(records):
        calibration = [_segments(rng, 300, r, wide=wider if r == "two" else 1.0)
                       for r in records]
        return fit_limits(calibration, 0.99, lambda text: None, ewma=0.2,
                          reference=np.vstack([t.code for t in training]),
                          training=training)

    def share(mon, wide):
        seg = _segments(rng, 2000, "new", wide=wide)
        return float(AlarmState(mon, 10.0).advance(["a", "b", "c", "d"], seg.normalised,
                                                   seg.code)[0]["q_ewma_out"].mean())

    alone, across = fitted(["one"]), fitted(["one", "two"])
    assert across.smoothing.q.allowance > alone.smoothing.q.allowance == KAPPA_ONE
    assert share(alone, wider) > 0.2 and share(alone, 1.0) < 0.02
    assert share(across, wider) < 0.02 and share(across, 1.0) < 0.02
