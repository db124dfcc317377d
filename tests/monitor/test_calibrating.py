"""Limits fitted on held-out rows that are unlike the training rows: T²
centred on the training rows, the warnings that name what moved, and the
self-check of the rows in alarm."""

import re
import warnings

import numpy as np
import pandas as pd
import pytest

from kavelin_monitor import AutoencoderMonitor
from kavelin_monitor.monitoring import calibrating
from kavelin_monitor.cli import train

ROWS, TAIL = 500, 100


def plant(seed=0):
    """Five correlated variables, none of them in trouble."""
    rng = np.random.default_rng(seed)
    a, b = rng.normal(size=(2, ROWS))
    noise = rng.normal(scale=0.15, size=(5, ROWS))
    return pd.DataFrame({"temp": 300 + 5 * (a + noise[0]), "pressure": 50 + 3 * (a - b + noise[1]),
                         "flow": 2 + 0.3 * (b + noise[2]), "level": 0.5 + 0.1 * (a + b + noise[3]),
                         "valve": 40 + 4 * (b - 0.5 * a + noise[4])})


def normal(frame):
    return frame


def drift(frame):
    """'flow' moves by 1.5 of its training range in the last rows."""
    span = np.ptp(frame["flow"].iloc[:-TAIL])
    frame.loc[frame.index[-TAIL:], "flow"] += 1.5 * span
    return frame


def frozen_moves(frame):
    """'valve' barely moves over the training rows, then falls."""
    rng = np.random.default_rng(1)
    frame["valve"] = 0.07 + 0.001 * rng.random(ROWS)
    frame.loc[frame.index[-TAIL:], "valve"] = -14.4
    return frame


def leaves_range(frame):
    """A few of the last rows of 'pressure' lie half a training range above it."""
    top, span = frame["pressure"].iloc[:-TAIL].max(), np.ptp(frame["pressure"].iloc[:-TAIL])
    frame.loc[frame.index[-TAIL:][::20], "pressure"] = top + 0.5 * span
    return frame


def fitted(change):
    frame = change(plant())
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return AutoencoderMonitor(hidden=(4, 2), epochs=400, seed=0, calibration=TAIL / ROWS,
                                  calibration_tail=True).fit(frame)


@pytest.mark.parametrize("change, said", [
    (normal, []),
    (drift, [r"leave the training range of 1 column: 'flow' \(100 of 100 rows, up to 1\.\d+ ×",
             r"'flow' holds \d\d\.\d % of the calibration rows' squared residuals "
             r"\(\d\.\d % of the training rows'\): Q measures that column against the "
             r"spread it has on those rows and watches it little"]),
    # Q divides the one column by its spread there; the alarm (Q and T²,
    # the first column's check beside it) still holds on the calibration rows.
    (frozen_moves, [r"'valve' \(100 of 100 rows, up to 1\.\d+e\+04 × its training range below",
                    r"'valve' holds 100\.0 % of the calibration rows' squared residuals"]),
    (leaves_range, [r"leave the training range of 1 column: 'pressure' \([56] of 100 rows, up to "
                    r"0\.5 × its training range above it\)"]),
])
def test_calibration_rows_unlike_the_training_rows_are_named_and_the_limits_stay_sound(
        change, said):
    est = fitted(change)
    # The limit checks on the rows' own kind only: what the network learnt.
    # (A limit far past what the training rows reach is tested on its own.)
    found = [w for w in est.warnings_ if ("calibration" in w or "Q" in w)
             and "× what the training rows'" not in w]
    assert len(found) == len(said), found
    for pattern in said:
        assert any(re.search(pattern, w) for w in found), (pattern, found)
    check = est.self_check_
    assert (check.training_rows, check.calibration_rows) == (ROWS - TAIL, TAIL)
    # T² is centred on the training rows, so whatever the calibration rows
    # did, the rows the network learnt are not in alarm wholesale.
    assert check.training_share <= 0.03
    if change in (normal, leaves_range):
        assert abs(check.calibration_share - 0.01) <= 0.03
    mon = est.model_.monitoring
    assert mon.calibration["t2_reference"] == "training rows"
    assert mon.t2.rows == ROWS - TAIL and mon.t2.calibration_rows == TAIL
    assert mon.t2.limit == max(mon.t2.f_limit, mon.t2.calibration_limit)


@pytest.mark.parametrize("alarms, rows, far", [
    # n = 1000 at 1 %: the binomial 99.9 % interval is 2 to 22 alarms, and
    # 3× / a third of 1 % are 30 and 3.3 alarms: far beyond 30 or below 2.
    (30, 1000, False), (31, 1000, True), (23, 1000, False),
    (2, 1000, False), (1, 1000, True), (3, 1000, False),
    # n = 100: the interval (0 to 6) decides; no count is too low.
    (6, 100, False), (7, 100, True), (0, 100, False),
])
def test_a_share_in_alarm_is_far_when_neither_chance_nor_a_small_factor_explains_it(
        alarms, rows, far):
    assert calibrating.far(alarms, rows, 0.01) is far


@pytest.mark.parametrize("beyond, named", [(0.25, False), (0.26, True)])
def test_calibration_rows_beyond_the_training_range_count_past_a_quarter_of_it(beyond, named):
    train = np.array([[0.0, 5.0], [1.0, 6.0], [0.5, 5.5]])
    calibration = np.array([[1.0 + beyond, 5.2], [0.5, 5.9], [1.0 + beyond / 2, 6.0]])
    found = calibrating.excursions(train, calibration, ["a", "b"])
    assert found == ([calibrating.Excursion("a", 2, pytest.approx(beyond), "above")]
                     if named else [])


def test_the_range_warning_names_a_few_columns_farthest_first():
    found = [calibrating.Excursion(name, rows, far, "below") for name, rows, far in
             (("x", 3, 40.0), ("y", 10, 2.0), ("z", 1, 0.3), ("w", 4, 0.27))]
    text = calibrating.range_warning(found, 50)
    assert text.startswith("the calibration rows leave the training range of 4 columns: "
                           "'x' (3 of 50 rows, up to 40 × its training range below it), "
                           "'y' (10 of 50 rows, up to 2 × its training range below it), "
                           "'z' (1 of 50 rows, up to 0.3 × its training range below it) "
                           "and 1 more; ")
    constant = calibrating.excursions(np.array([[1.0], [1.0]]), np.array([[1.0], [2.0]]), ["k"])
    assert "'k' (1 of 2 rows, constant in the training rows)" in \
        calibrating.range_warning(constant, 2)


def test_the_farthest_columns_are_named_whatever_their_order_in_the_table():
    # Four columns leave their range; the farthest come last in the table
    # and must not be the one hidden in "and 1 more".
    train = np.tile([[0.0], [1.0]], (1, 4))
    calibration = np.array([[1.3, 1.5, 3.0, 11.0], [0.5, 0.5, 0.5, float("nan")]])
    text = calibrating.range_warning(
        calibrating.excursions(train, calibration, ["a", "b", "c", "d"]), 2)
    assert text.startswith("the calibration rows leave the training range of 4 columns: "
                           "'d' (1 of 2 rows, up to 10 × its training range above it), "
                           "'c' (1 of 2 rows, up to 2 × its training range above it), "
                           "'b' (1 of 2 rows, up to 0.5 × its training range above it) "
                           "and 1 more; ")


# Residuals whose squares give the first column exact shares of Q: 9/15 =
# 60 %, 8/16 = 50 %, 9/30 = 30 %, 1/19 = 5.3 %, and 9/17 and 9/31 a little
# above 50 % and below 30 %.
SIXTY, HALF, ABOVE_HALF = [[3, 0, 0], [0, 2, 0], [0, 1, 1]], [[2, 2, 0], [2, 0, 2]], \
    [[3, 2, 0], [0, 2, 0]]
THIRTY, BELOW_THIRTY, LITTLE = [[3, 4, 2], [0, 1, 0]], [[3, 4, 2], [0, 1, 1]], [[1, 3, 3]]


@pytest.mark.parametrize("calibration, training, warned", [
    (HALF, LITTLE, None), (ABOVE_HALF, LITTLE, ("52.9 %", "5.3 %")),  # most of the Q ...
    (SIXTY, THIRTY, None), (SIXTY, BELOW_THIRTY, ("60.0 %", "29.0 %")),  # ... twice as much
])
@pytest.mark.parametrize("scaled", [False, True])
def test_one_column_holding_most_of_the_calibration_rows_q(calibration, training, warned,
                                                           scaled):
    text = calibrating.q_share_warning(np.array(calibration, float), np.array(training, float),
                                       ["a", "b", "c"], scaled=scaled)
    if warned and scaled:
        assert text == (f"'a' holds {warned[0]} of the calibration rows' squared residuals "
                        f"({warned[1]} of the training rows'): Q measures that column against "
                        "the spread it has on those rows and watches it little")
    elif warned:
        assert text == (f"'a' holds {warned[0]} of the calibration rows' Q ({warned[1]} of the "
                        "training rows'): Q and its limit follow that one column and watch "
                        "little else")
    else:
        assert text is None


def test_the_training_summary_ends_with_the_self_check(tmp_path, capsys):
    plant().to_csv(tmp_path / "data.csv", index=False)
    model = tmp_path / "m.json"
    assert train.main([str(tmp_path / "data.csv"), "--hidden", "4,2", "--epochs", "50",
                       "--seed", "0", "--out", str(model)]) == 0
    out = capsys.readouterr().out
    line = re.search(r"^self-check: on the training rows: (\d+\.\d) % in alarm; on the "
                     r"calibration rows: (\d+\.\d) % \(normal rows: about 1\.0 %\)$", out, re.M)
    assert line, out
    check = AutoencoderMonitor.load(model).self_check_
    assert (check.training_rows, check.calibration_rows) == (400, 100)
    assert line.group(1) == f"{100 * check.training_share:.1f}"
    assert line.group(2) == f"{100 * check.calibration_share:.1f}"


def test_without_held_out_rows_the_self_check_names_one_set_of_rows():
    check = calibrating.SelfCheck(0.01, 200, 3, 200, 3, held_out=False)
    assert check.line() == ("self-check: on the training rows, which the limits were fitted "
                            "on: 1.5 % in alarm (normal rows: about 1.0 %)")
    assert calibrating.SelfCheck.from_entry(check.entry(), 0.99).entry() == check.entry()
    assert calibrating.SelfCheck.from_entry(None, 0.99) is None


@pytest.mark.parametrize("farthest, far", [(0.999, False), (1.0, False), (1.001, True)])
def test_calibration_rows_past_a_whole_training_range_may_never_alarm(farthest, far):
    text = calibrating.range_warning([calibrating.Excursion("tag38", 400, farthest, "above")],
                                     979)
    assert ("may be too wide for the model ever to alarm (did the plant move?): calibrate on "
            "another period, train on several normal records, or recalibrate the model on a "
            "normal period" in text) is far
    assert ("may not describe normal operation" in text) is not far


def _reach_monitor(limit):
    from kavelin_monitor.monitoring import Monitor
    from kavelin_monitor.stats import QFit

    return Monitor(confidence=0.99, q=QFit(mean=1.0, var=1.0, g=1.0, h=1.0, limit=limit,
                                           empirical_limit=limit, rows=100),
                   alarm_flags=("q_out",))


@pytest.mark.parametrize("side, warned", [(-1, False), (0, False), (1, True)])
def test_a_limit_past_ten_times_what_the_training_rows_reach_may_never_alarm(side, warned):
    from kavelin_monitor.monitoring import Segment

    values = np.arange(1.0, 101.0)          # the training rows' Q, one column
    normalised = np.column_stack([np.sqrt(values), np.zeros(100)])
    reach = float(np.quantile(np.sum(normalised ** 2, axis=1), 0.99))
    limit = 10 * reach if side == 0 else float(np.nextafter(10 * reach, side * np.inf))
    found = calibrating.reach_warnings(_reach_monitor(limit),
                                       [Segment(normalised, np.zeros((100, 1)))], 1.0, ["a", "b"])
    assert len(found) == warned
    if warned:
        assert found[0] == (f"the Q limit {limit:.4g} is 10 × what the training rows' Q reaches "
                            f"({reach:.4g} at 0.99): the calibration rows are unlike the rows the "
                            "network learnt (did the plant move?) and the model may never alarm: "
                            "calibrate on another period, train on several normal records, or "
                            "recalibrate the model on a normal period")


def test_a_calibration_period_that_left_the_training_range_warns_and_strict_refuses(
        tmp_path, capsys):
    drift(plant()).to_csv(tmp_path / "data.csv", index=False)
    argv = [str(tmp_path / "data.csv"), "--hidden", "4,2", "--epochs", "50", "--seed", "0",
            "--calibration", str(TAIL / ROWS), "--calibration-tail",
            "--out", str(tmp_path / "m.json")]
    assert train.main(argv) == 0
    err = capsys.readouterr().err
    lines = [line for line in err.splitlines() if "leave the training range" in line]
    assert len(lines) == 1 and "'flow'" in lines[0] and "may be too wide" in lines[0]
    (tmp_path / "m.json").unlink()
    assert train.main(argv + ["--strict"]) == 3
    err = capsys.readouterr().err
    assert "may be too wide" in err and "--strict" in err.splitlines()[-1]
    assert not (tmp_path / "m.json").exists()


@pytest.mark.parametrize("side, warned", [(-1, False), (0, False), (1, True)])
def test_a_recalibrated_limit_past_ten_times_the_one_it_replaces_is_warned_of(side, warned):
    from kavelin_monitor.monitoring import Segment

    old = _reach_monitor(2.0)
    new_limit = 20.0 if side == 0 else float(np.nextafter(20.0, side * np.inf))
    new = _reach_monitor(new_limit)
    said = []
    rows = np.full((30, 2), 0.1)
    check = calibrating.check_refit(new, old, 1.0, ["a", "b"], rows, None,
                                    [Segment(rows, np.zeros((30, 1)))], said.append)
    rose = [t for t in said if "limit rose" in t]
    assert len(rose) == warned
    if warned:
        assert rose[0] == (f"the Q limit rose from 2 to {new_limit:.4g} (10 ×): the later period "
                           "is unlike what the model was calibrated on, and the model may never "
                           "alarm on it; train a new model on normal records of that period")
    assert not check.held_out and check.previous_alarms == 0
    assert check.line().startswith("self-check: on the rows of a later normal period, which the "
                                   "limits were fitted on: 0.0 % in alarm; under the limits it "
                                   "replaced: 0.0 %")
