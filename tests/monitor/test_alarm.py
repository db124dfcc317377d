"""The alarm a model raises, advanced row by row: the same whole, in chunks
and row by row, restarted at a record's boundary, agreeing with predict,
decision_function and threshold_, and counted by the self-check."""

import warnings

import numpy as np
import pandas as pd
import pytest

from kavelin_monitor import AutoencoderMonitor, ModelFile, Scorer
from kavelin_monitor.cli import score, train
from kavelin_monitor.modelfile import LEVEL_VERSION, PERSIST_VERSION, SCALED_Q_VERSION
from kavelin_monitor.monitoring import AlarmState, Monitor
from kavelin_monitor.stats import QFit
from plant import record

SETTINGS = dict(hidden=(4, 2), epochs=6, batch_size=16, seed=2, lags=1, ewma=0.3,
                calibration=0.4)


def _fit(**extra):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return AutoencoderMonitor(**SETTINGS, **extra).fit(record())


@pytest.fixture(scope="module")
def smoothed():
    return _fit()


@pytest.fixture(scope="module")
def persistent():
    return _fit(persist=(2, 3))


def _shifted(rows=120, seed=6):
    frame = record(rows=rows, seed=seed)
    frame.loc[60:62, "b"] += 12.0      # a short burst
    frame.loc[90:, "c"] += 3.0         # a lasting shift
    return frame


# ---------------------------------------------------------------- the state

@pytest.mark.parametrize("size", [1, 3, 7])
def test_scores_and_decisions_are_the_same_whole_in_chunks_and_row_by_row(persistent, size):
    frame = _shifted()
    scorer = persistent.scorer()
    whole, decision = scorer.decide(frame)
    stream = scorer.stream()
    parts = [stream.decide(frame.iloc[i:i + size]) for i in range(0, len(frame), size)]
    pd.testing.assert_frame_equal(pd.concat([p[0] for p in parts]), whole)
    # (The network's product of one row and of many may differ in the last digit.)
    np.testing.assert_allclose(np.concatenate([p[1] for p in parts]), decision, rtol=1e-12)


@pytest.mark.parametrize("boundary, size", [
    (45, 10),   # inside a chunk
    (40, 10),   # at a chunk's edge
    (45, 90),   # both records in one chunk
])
def test_a_new_record_carries_nothing_over_inside_a_chunk_or_at_its_edge(persistent, boundary,
                                                                         size):
    # Two records joined: the second's smoothing and persistence start again,
    # as if it were scored alone.
    model = persistent.model_
    rows = np.vstack([record(rows=50, seed=3)[["a", "b", "c"]].to_numpy(),
                      _shifted(rows=40, seed=4)[["a", "b", "c"]].to_numpy() + 1.0])
    rows = np.hstack([rows[1:], rows[:-1]])   # lagged as the network takes them
    res = model.network.residuals(rows)
    alone = []
    for part in (slice(0, boundary), slice(boundary, None)):
        alone.append(AlarmState(model.monitoring, model.spe).advance(
            model.columns, res.normalised[part], res.code[part]))
    state = AlarmState(model.monitoring, model.spe)
    joined = []
    for start in range(0, len(rows), size):
        part = slice(start, start + size)
        starts = [boundary - start] if start <= boundary < start + size else []
        joined.append(state.advance(model.columns, res.normalised[part], res.code[part],
                                    starts=starts))
    for name in alone[0][0]:
        np.testing.assert_array_equal(np.concatenate([j[0][name] for j in joined]),
                                      np.concatenate([a[0][name] for a in alone]), err_msg=name)
    np.testing.assert_array_equal(np.concatenate([j[1] for j in joined]),
                                  np.concatenate([a[1] for a in alone]))
    # The second record's first two rows have no prediction; its first
    # smoothed value starts from the calibration mean.
    q_ewma = np.concatenate([j[0]["q_ewma"] for j in joined])
    innovation = np.concatenate([j[0]["q_innovation"] for j in joined])
    assert np.isnan(q_ewma[boundary:boundary + 2]).all()
    assert np.isnan(innovation[boundary:boundary + 2]).all()
    fit = model.monitoring.smoothing.q
    assert q_ewma[boundary + 2] == pytest.approx(0.3 * innovation[boundary + 2] + 0.7 * fit.mean,
                                                 rel=1e-12)


def test_a_value_past_the_network_alarms_its_rows_and_leaves_the_smoothing_finite(smoothed):
    frame = record(rows=60, seed=5)
    frame.loc[30, "b"] = 1e308          # rows 30 and 31 (its lag) are past the network
    scores = smoothed.score_table(frame)
    q, q_ewma = scores["q_innovation"].to_numpy(), scores["q_ewma"].to_numpy()
    assert np.isinf(q_ewma[30:32]).all() and scores["alarm"].iloc[30:32].all()
    # The two rows those rows would predict have no prediction; every later
    # row is smoothed as if those rows had not come.
    assert np.isnan(q[32:34]).all() and np.isnan(q_ewma[32:34]).all()
    assert np.isfinite(q_ewma[34:]).all() and np.isfinite(scores["t2_ewma"].to_numpy()[34:]).all()
    z = smoothed.model_.monitoring.smoothing.q.mean
    expected = []
    for value in np.concatenate([q[3:30], q[34:]]):
        z = 0.3 * value + 0.7 * z
        expected.append(z)
    np.testing.assert_allclose(q_ewma[34:], expected[27:], rtol=1e-12)


# ---------------------------------------------------------------- the estimator

@pytest.mark.parametrize("which", ["smoothed", "persistent"])
def test_predict_is_the_alarm_and_decision_function_is_above_1_exactly_there(request, which):
    monitor = request.getfixturevalue(which)
    frame = _shifted()
    scores = monitor.score_table(frame)
    predicted = monitor.predict(frame)
    alarm = scores["alarm"].to_numpy()
    np.testing.assert_array_equal(predicted, alarm.astype(int))
    # The raw Q flag alone is not the alarm of a smoothed model.
    assert (scores["q_out"].to_numpy() != alarm).any()
    decision = monitor.decision_function(frame)
    assert monitor.threshold_ == 1.0
    np.testing.assert_array_equal(decision > monitor.threshold_, alarm)
    assert np.isnan(decision[0]) and not alarm[0]          # the warm-up row
    # The two rows after the warm-up have no prediction and no smoothed
    # prediction error: the smoothed raw Q alone decides them.
    mon = monitor.model_.monitoring
    smoothing = mon.smoothing
    assert mon.alarm_names() == ("q_ewma_out", "t2_ewma_out", "q_level_out")
    smoothed = np.fmax(scores["q_ewma"] / smoothing.q.limit,
                       scores["t2_ewma"] / smoothing.t2.limit).to_numpy()
    assert np.isnan(smoothed[1:3]).all()
    ratio = np.fmax(np.nan_to_num(smoothed, nan=0.0),
                    (scores["q_level"] / smoothing.level.limit).to_numpy())
    assert (ratio[1:3] > 0).all()
    if which == "smoothed":
        np.testing.assert_allclose(decision[1:], ratio[1:], rtol=1e-15)
    else:
        # 2 of 3: the second largest ratio of the last three rows (of those
        # seen, the first rows of the record).
        padded = np.concatenate([[-np.inf, -np.inf], ratio[1:]])
        second = [np.sort(padded[i:i + 3])[1] for i in range(len(ratio) - 1)]
        np.testing.assert_allclose(decision[1:], second, rtol=1e-15)
        assert set(alarm) == {True, False}


@pytest.mark.parametrize("side, alarm", [(-1, True), (0, False), (1, False)])
def test_a_decision_at_the_limit_is_no_alarm_and_just_past_it_is_one(side, alarm):
    # A statistic exactly at its limit is not beyond it; the decision says the same.
    normalised = np.array([[0.3, 0.4, 0.5]])
    q = float(np.sum(normalised ** 2))
    limit = q if side == 0 else float(np.nextafter(q, side * np.inf))
    mon = Monitor(confidence=0.99, q=QFit(mean=1.0, var=1.0, g=1.0, h=1.0, limit=limit,
                                          empirical_limit=limit, rows=20),
                  alarm_flags=("q_out",))
    data, decision = AlarmState(mon, spe=10.0).advance(["a", "b", "c"], normalised,
                                                       np.zeros((1, 1)))
    assert bool(data["alarm"][0]) is alarm and bool(decision[0] > 1.0) is alarm
    assert decision[0] == pytest.approx(q / limit, rel=1e-15)


# ---------------------------------------------------------------- the self-check

def _rows_in_alarm(monitor, frame, lags=1):
    scores = monitor.score_table(frame)
    return int(scores["alarm"].to_numpy()[lags:].sum())


@pytest.mark.parametrize("which", ["smoothed", "persistent"])
def test_the_self_check_counts_the_alarm_the_model_raises(request, which):
    monitor = request.getfixturevalue(which)
    check = monitor.self_check_
    frame = record()
    n_train = check.training_rows
    # The training rows are the first rows of the record after the warm-up,
    # the calibration rows the rest, each scored as a record of its own.
    head, tail = frame.iloc[:1 + n_train], frame.iloc[n_train:]
    assert check.training_alarms == _rows_in_alarm(monitor, head)
    assert check.calibration_alarms == _rows_in_alarm(monitor, tail)
    raw = monitor.score_table(head)
    raw_count = int((raw["q_out"] | raw["t2_out"]).to_numpy()[1:].sum())
    assert check.training_alarms != raw_count          # the smoothed alarm, not the raw one
    if which == "persistent":
        plain = Scorer(monitor.model_, persist=(1, 1)).score(tail)["alarm"].to_numpy()[1:].sum()
        assert check.calibration_alarms < plain        # 2 of 3 holds back a lone flag


def test_the_self_check_of_a_fit_on_the_training_rows_holds_none_out(capsys):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        monitor = AutoencoderMonitor(hidden=(2,), epochs=3, seed=0, calibration=0).fit(
            record(rows=80))
    check = monitor.self_check_
    assert not check.held_out
    assert (check.training_rows, check.calibration_rows) == (80, 80)
    assert check.training_alarms == check.calibration_alarms
    assert "which the limits were fitted on" in check.line()
    assert monitor.model_.monitoring.calibration["self_check"]["held_out"] is False


# ---------------------------------------------------------------- persistence in the model

def test_the_persistence_rule_is_kept_in_the_model_and_scoring_may_override_it(persistent,
                                                                                 tmp_path,
                                                                                 capsys):
    model = persistent.model_
    assert model.monitoring.persist == (2, 3)
    document = model.to_document()
    assert document["format_version"] == LEVEL_VERSION
    assert document["monitoring"]["persist"] == [2, 3]
    path = tmp_path / "m.json"
    model.save(path)
    loaded = ModelFile.load(path)
    assert loaded.to_document() == document and loaded.monitoring.persist == (2, 3)
    assert AutoencoderMonitor.load(path).persist == (2, 3)
    frame = _shifted()
    frame.to_csv(tmp_path / "new.csv", index=False)
    kept = Scorer(loaded).score(frame)["alarm"]
    for given, expected in ((None, kept), ("1/1", Scorer(loaded, persist=(1, 1)).score(frame)
                                          ["alarm"])):
        out = tmp_path / "s.csv"
        argv = [str(path), str(tmp_path / "new.csv"), "--out", str(out)]
        assert score.main(argv + (["--persist", given] if given else [])) == 0
        err = capsys.readouterr().err
        np.testing.assert_array_equal(pd.read_csv(out)["alarm"].to_numpy(), expected.to_numpy())
        assert ("persistence 2 of 3 (the model's)" in err) == (given is None)
    assert (kept != Scorer(loaded, persist=(1, 1)).score(frame)["alarm"]).any()


def test_a_model_without_persistence_stays_at_the_version_before():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        lagged = AutoencoderMonitor(**{**SETTINGS, "ewma": 1.0}).fit(record())
    document = lagged.model_.to_document()
    assert document["format_version"] == SCALED_Q_VERSION
    assert "persist" not in document["monitoring"]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        persistent = AutoencoderMonitor(**{**SETTINGS, "ewma": 1.0, "persist": (2, 3)}).fit(
            record())
    assert persistent.model_.to_document()["format_version"] == PERSIST_VERSION


def test_kavelin_train_keeps_persist_and_says_the_alarm(tmp_path, capsys):
    record().to_csv(tmp_path / "train.csv", index=False)
    assert train.main([str(tmp_path / "train.csv"), "--hidden", "4,2", "--epochs", "6",
                       "--batch-size", "16", "--seed", "2", "--lags", "1", "--ewma", "0.3",
                       "--calibration", "0.4", "--persist", "2/3",
                       "--out", str(tmp_path / "m.json")]) == 0
    out = capsys.readouterr().out
    assert ModelFile.load(tmp_path / "m.json").monitoring.persist == (2, 3)
    assert ("alarm: smoothed Q of the one-step-ahead prediction errors or smoothed T² of the "
            "one-step-ahead prediction errors or smoothed raw Q beyond their limits; the first "
            "column's check is shown beside the alarm; an alarm when 2 of the last 3 samples "
            "are") in out
    assert "smoothed Q limit: " in out and "smoothed T² limit: " in out
