"""Monitoring rows in time: lagged inputs, smoothed statistics, persistence,
the warm-up rows, through the library and the commands."""

import json

import numpy as np
import pandas as pd
import pytest

from kavelin_monitor import AutoencoderMonitor, ModelFile, Scorer, dynamics
from kavelin_monitor.cli import score, train
from kavelin_monitor.modelfile import LEVEL_VERSION, SCALED_Q_VERSION, STATIC_VERSION
from kavelin_monitor.monitoring.fitting import KAPPA_LEVEL_ONE, KAPPA_ONE
from plant import leave_one_out_q, record

COLUMNS = ["a", "b", "c"]
IN_TIME = dict(hidden=(4, 2), epochs=6, batch_size=16, seed=2, lags=1, ewma=0.3,
               calibration=0.4)


@pytest.fixture(scope="module")
def in_time():
    return AutoencoderMonitor(**IN_TIME).fit(record())


def test_the_model_holds_the_lags_and_smoothed_limits(in_time, tmp_path):
    model = in_time.model_
    assert model.columns == ["a", "b", "c", "a@t-1", "b@t-1", "c@t-1"]
    assert model.source_columns == COLUMNS and in_time.columns_ == COLUMNS
    smoothing = model.monitoring.smoothing
    assert (model.lags, smoothing.lam) == (1, 0.3)
    assert smoothing.q is not None and smoothing.t2 is not None
    # Smoothed statistics of the prediction errors, both in the alarm (a code
    # of 2 on well over 20 training rows), and the raw Q smoothed beside
    # them: the level a step leaves, which prediction errors show only at its
    # onset.
    assert smoothing.predictors is not None and smoothing.predictors.has_t2
    assert smoothing.t2_in_alarm and smoothing.level is not None
    assert model.monitoring.alarm_flags == ("q_ewma_out", "t2_ewma_out", "q_level_out")
    # The last rows of the record held out, as limits of a series need.
    assert model.monitoring.calibration["tail"] is True
    document = model.to_document()
    assert document["format_version"] == LEVEL_VERSION
    assert "several normal records allow tighter smoothed limits" in \
        document["dynamics"]["note"]
    assert ModelFile.from_document(json.loads(json.dumps(document))).to_document() == document
    loaded = AutoencoderMonitor.load(_saved(in_time, tmp_path))
    assert (loaded.lags, loaded.ewma) == (1, 0.3)


def _saved(monitor, tmp_path):
    path = tmp_path / "m.json"
    monitor.save(path)
    return path


def test_lagged_rows_equal_hand_built_ones_in_chunks_and_row_by_row(in_time):
    frame = record(rows=12, seed=4)
    scorer = in_time.scorer()
    whole = scorer.score(frame)
    # Built by hand: each row followed by the row before it.
    x = frame[COLUMNS].to_numpy()
    lagged = np.hstack([x[1:], x[:-1]])
    res = in_time.model_.network.residuals(lagged)
    np.testing.assert_allclose(whole[[f"residual_{c}" for c in in_time.model_.columns]]
                               .to_numpy()[1:], res.normalised, rtol=0, atol=0)
    assert whole["warmup"].tolist() == [True] + [False] * 11
    assert not whole["alarm"].iloc[0] and np.isnan(whole["q"].iloc[0])
    for size in (3, 1):
        stream = scorer.stream()
        parts = pd.concat([stream.advance(frame.iloc[i:i + size])
                           for i in range(0, len(frame), size)])
        pd.testing.assert_frame_equal(parts, whole)


def test_smoothed_statistics_are_the_recursion_carried_across_chunks(in_time):
    frame = record(rows=30, seed=5)
    scores = in_time.score_table(frame)
    smoothing = in_time.model_.monitoring.smoothing
    # The prediction errors of the record's rows with two predecessors, by hand.
    x = frame[COLUMNS].to_numpy()
    res = in_time.model_.network.residuals(np.hstack([x[1:], x[:-1]]))
    by_hand = smoothing.predictors.statistics(res.normalised, res.code)
    for i, (name, fit) in enumerate((("q", smoothing.q), ("t2", smoothing.t2))):
        innovation = scores[f"{name}_innovation"].to_numpy()
        assert np.isnan(innovation[:3]).all()
        np.testing.assert_allclose(innovation[3:], by_hand[i], rtol=1e-12)
        z, expected = fit.mean, []
        for value in innovation[3:]:
            z = 0.3 * value + 0.7 * z
            expected.append(z)
        np.testing.assert_allclose(scores[f"{name}_ewma"].to_numpy()[3:], expected, rtol=1e-12)
        np.testing.assert_array_equal(scores[f"{name}_ewma_out"].to_numpy()[3:],
                                      np.asarray(expected) > fit.limit)


def test_raw_smoothed_and_persistent_alarms_each_take_both_values(in_time):
    frame = record(rows=120, seed=6)
    frame.loc[60:62, "b"] += 12.0      # a short burst: raw flags, smoothed later
    frame.loc[90:, "c"] += 3.0         # a lasting shift
    plain = in_time.score_table(frame)
    held = Scorer(in_time.model_, persist=(3, 4)).score(frame)
    for column in ("q_out", "q_ewma_out", "alarm"):
        assert set(plain[column]) == {True, False}, column
    assert set(held["alarm"]) == {True, False}
    assert held["alarm"].sum() < plain["alarm"].sum()
    # Persistence: an alarm needs 3 of the last 4 flags of the smoothed
    # statistics.
    flags = (plain["q_ewma_out"] | plain["t2_ewma_out"] | plain["q_level_out"]).to_numpy()
    window = np.convolve(flags, np.ones(4, dtype=int))[:len(flags)]
    np.testing.assert_array_equal(held["alarm"].to_numpy(), window >= 3)
    assert not held["alarm"][held["warmup"]].any()


def test_the_smoothed_q_limit_is_fitted_on_the_calibration_rows_prediction_errors(in_time):
    # The last rows of the record, lagged, are the calibration rows; the raw
    # Q limit's values divide each row by the other rows' spread. The smoothed
    # limit is fitted on the calibration rows' prediction errors (a predictor
    # fitted on the training rows), at the confidence of each of the three
    # smoothed statistics of the alarm, with the level allowance of one
    # record; the smoothed raw Q's limit on the raw limit's values.
    model = in_time.model_
    rows = dynamics.lagged(record()[COLUMNS].to_numpy(), 1)
    calibration = rows[len(rows) - model.monitoring.calibration["rows"]:]
    res = model.network.residuals(calibration)
    q = leave_one_out_q(res.normalised)
    assert model.monitoring.q.mean == pytest.approx(q.mean(), rel=1e-12)
    smoothing = model.monitoring.smoothing
    innovation = smoothing.predictors.statistics(res.normalised, res.code)[0]
    expected = dynamics.fit_segments_ewma_limit([innovation], 0.3, 0.99 ** (1 / 3), "acf",
                                                allowance=KAPPA_ONE)
    assert smoothing.q.limit == pytest.approx(expected.limit, rel=1e-12)
    assert smoothing.q.mean == pytest.approx(innovation.mean(), rel=1e-12)
    assert smoothing.q.allowance == KAPPA_ONE
    assert smoothing.q.confidence == pytest.approx(0.99 ** (1 / 3), rel=1e-12)
    level = dynamics.fit_segments_ewma_limit([q], 0.3, 0.99 ** (1 / 3), "acf",
                                             allowance=KAPPA_LEVEL_ONE)
    assert smoothing.level.limit == pytest.approx(level.limit, rel=1e-12)
    assert smoothing.level.mean == pytest.approx(q.mean(), rel=1e-12)


def test_a_model_is_written_at_the_lowest_version_that_holds_it(tmp_path):
    static = AutoencoderMonitor(hidden=(2,), epochs=3, seed=0).fit(record(rows=80))
    assert not static.model_.in_time and "dynamics" not in static.model_.to_document()
    # Its Q divides the residuals: a reader before that refuses the file
    # rather than score Q without them against a limit made with them.
    assert static.model_.to_document()["format_version"] == SCALED_Q_VERSION
    static.model_.monitoring.q_scale = None
    assert static.model_.to_document()["format_version"] == STATIC_VERSION
    assert "warmup" not in static.score_table(record(rows=5))


@pytest.fixture(scope="module")
def commands(tmp_path_factory):
    root = tmp_path_factory.mktemp("in-time")
    record().to_csv(root / "train.csv", index=False)
    assert train.main([str(root / "train.csv"), "--hidden", "4,2", "--epochs", "6",
                       "--batch-size", "16", "--seed", "2", "--lags", "1", "--ewma", "0.3",
                       "--calibration", "0.4", "--quiet", "--out", str(root / "m.json")]) == 0
    return root


def test_commands_score_in_time_and_say_so(commands, capsys):
    data = commands / "new.csv"
    record(rows=50, seed=8).to_csv(data, index=False)
    out = commands / "s.csv"
    assert score.main([str(commands / "m.json"), str(data), "--out", str(out),
                       "--persist", "2/3", "--chunk-size", "7"]) == 0
    err = capsys.readouterr().err
    assert "1 sample warming up" in err and "smoothed at λ = 0.3" in err
    assert "persistence 2 of 3" in err and "% of normal samples" in err
    scores = pd.read_csv(out, index_col="sample")
    assert list(scores.index) == list(range(50)) and scores["warmup"].sum() == 1
    # The same through the library, whole.
    library = Scorer.load(commands / "m.json", persist=(2, 3)).score(pd.read_csv(data))
    np.testing.assert_array_equal(library["alarm"].to_numpy(), scores["alarm"].to_numpy())


def test_a_file_shorter_than_the_warm_up(commands, capsys):
    (commands / "one.csv").write_text("a,b,c\n1,2,3\n")
    out = commands / "one-scores.csv"
    assert score.main([str(commands / "m.json"), str(commands / "one.csv"), "--out",
                       str(out), "--alarms-only"]) == 0
    assert "no sample could be scored" in capsys.readouterr().err
    assert len(pd.read_csv(out)) == 0


@pytest.mark.parametrize("argv, words", [
    (["--lags", "80"], "--lags 80 leaves"),
    (["--ewma", "0"], "--ewma needs a number above 0 and at most 1"),
    (["--ewma", "1.5"], "--ewma needs a number above 0 and at most 1"),
    (["--lags", "-1"], "--lags needs a whole number of at least 0"),
    (["--calibration", "1"], "--calibration 1: the calibration share must be at least 0 and "
                             "below 1"),
    (["--confidence", "1"], "--confidence needs a number above 0 and below 1"),
    (["--persist", "3/2"], "--persist 3/2: give K/N with 1 ≤ K ≤ N"),
])
def test_bad_settings_for_time_are_one_line_before_training(commands, capsys, argv, words):
    assert train.main([str(commands / "train.csv"), "--hidden", "4,2", *argv, "--quiet",
                       "--out", str(commands / "bad.json")]) == 2
    err = capsys.readouterr().err.strip().splitlines()
    assert len(err) == 1 and words in err[0]
    assert not (commands / "bad.json").exists()


@pytest.mark.parametrize("given", ["3/2", "0/1", "1/0", "2", "a/b"])
def test_persistence_outside_k_of_n_is_refused(commands, capsys, given):
    assert score.main([str(commands / "m.json"), str(commands / "train.csv"),
                       "--persist", given]) == 2
    err = capsys.readouterr().err.strip().splitlines()
    assert len(err) == 1 and f"--persist {given}" in err[0]


def test_persistence_boundary_k_equals_n(in_time):
    frame = record(rows=40, seed=9)
    frame.loc[20:, "b"] += 10.0
    base = in_time.score_table(frame)
    flags = (base["q_ewma_out"] | base["t2_ewma_out"]).to_numpy()
    held = Scorer(in_time.model_, persist=(2, 2)).score(frame)["alarm"].to_numpy()
    np.testing.assert_array_equal(held, flags & np.concatenate([[False], flags[:-1]]))


def test_smoothing_without_lags_smooths(commands, capsys):
    # --ewma alone: no lagged columns, but the alarm is the smoothed statistics'.
    model_path = commands / "ewma.json"
    assert train.main([str(commands / "train.csv"), "--hidden", "2", "--epochs", "6",
                       "--batch-size", "16", "--seed", "2", "--ewma", "0.3",
                       "--calibration", "0.4", "--quiet", "--out", str(model_path)]) == 0
    model = ModelFile.load(model_path)
    assert model.columns == COLUMNS and model.lags == 0
    assert model.smoothing.lam == 0.3
    assert model.monitoring.alarm_flags == ("q_ewma_out", "t2_ewma_out", "q_level_out")
    assert model.to_document()["dynamics"]["ewma"] == 0.3
    scores = Scorer(model).score(record(rows=30, seed=3))
    assert "warmup" not in scores and {"q_ewma", "t2_ewma"} <= set(scores)
    np.testing.assert_array_equal(scores["alarm"], scores["q_ewma_out"] | scores["t2_ewma_out"]
                                  | scores["q_level_out"])
