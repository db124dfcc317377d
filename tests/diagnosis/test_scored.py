"""Where, through the scorer and the command: the stuck-tag column of the
scores, the diagnosis of a record streamed in chunks, a smoothed alarm
explained by the smoothed contributions, and files written before."""

import csv
import json

import numpy as np
import pandas as pd
import pytest

from kavelin_monitor import AutoencoderMonitor, ModelFile, Scorer, diagnosis
from kavelin_monitor.cli import score
from kavelin_monitor.scoring import diagnoser_for, score_file

COLUMNS = ["feed", "temp", "level", "valve"]


def plant(rows, seed):
    """Four variables driven by two slow factors; the valve moves every step."""
    rng = np.random.default_rng(seed)
    a = np.cumsum(rng.normal(scale=0.3, size=rows)) * 0.1 + rng.normal(size=rows)
    b = rng.normal(size=rows)
    noise = rng.normal(scale=0.05, size=(4, rows))
    return pd.DataFrame({"feed": 10 + a + noise[0], "temp": 300 + 2 * a - b + noise[1],
                         "level": 0.5 + 0.1 * (a + b) + noise[2],
                         "valve": 40 + 5 * b + noise[3]})


def fit(**settings):
    with pytest.warns(Warning):
        return AutoencoderMonitor(hidden=(3, 2), epochs=60, batch_size=32, seed=0,
                                  **settings).fit(plant(600, 0))


@pytest.fixture(scope="module")
def static():
    return fit()


@pytest.fixture(scope="module")
def in_time():
    return fit(lags=1, ewma=0.3, calibration=0.4)


def faulty(rows=300, seed=1, step=150, frozen=200):
    """A step in temp from row `step` and the valve frozen from row `frozen`."""
    frame = plant(rows, seed)
    frame.loc[step:, "temp"] += 12.0
    frame.loc[frozen:, "valve"] = frame.loc[frozen, "valve"]
    frame.insert(0, "time", [f"t{i:03d}" for i in range(rows)])
    return frame


def explained(scorer, frame, size):
    stream = scorer.stream(explain=True)
    parts, out = [], []
    for i in range(0, len(frame), size):
        parts.append(stream.advance(frame.iloc[i:i + size]))
        out.append(stream.explained)
    stream.finish()
    return pd.concat(parts), out, stream


@pytest.mark.parametrize("which", ["static", "in_time"])
def test_the_diagnosis_is_the_same_whole_in_chunks_and_row_by_row(request, which):
    monitor = request.getfixturevalue(which)
    scorer = Scorer(monitor.model_, index_column="time")
    frame = faulty(120, step=50, frozen=80)
    whole, (one,), stream = explained(scorer, frame, len(frame))
    assert whole["alarm"].any()
    for size in (3, 1):
        scores, chunks, other = explained(scorer, frame, size)
        pd.testing.assert_frame_equal(scores, whole)
        for name in ("status", "moved", "stuck"):
            got = np.concatenate([getattr(c, name) for c in chunks])
            assert np.array_equal(got, getattr(one, name)), name
        # The same numbers to rounding: BLAS sums a block of rows in its own order.
        for name in ("values", "fractions", "index"):
            got = np.concatenate([getattr(c, name) for c in chunks])
            np.testing.assert_allclose(got, getattr(one, name), rtol=1e-12, atol=0, err_msg=name)
        assert [(s.column, s.start, s.end, s.start_label) for s in other.stuck.found] == [
            (s.column, s.start, s.end, s.start_label) for s in stream.stuck.found]


def test_a_frozen_tag_is_named_in_the_scores_and_the_summary_with_its_span(static, tmp_path,
                                                                             capsys):
    model = tmp_path / "model.json"
    static.save(model)
    runs = static.model_.unchanged_runs
    limit = int(diagnosis.stuck_limits(runs)[COLUMNS.index("valve")])
    data = tmp_path / "today.csv"
    faulty().to_csv(data, index=False)
    out, episodes = tmp_path / "scores.csv", tmp_path / "episodes.csv"
    assert score.main([str(model), str(data), "--index-column", "time", "--out", str(out),
                       "--episodes", str(episodes)]) == 0
    scores = pd.read_csv(out, index_col="sample")
    named = scores["stuck"].fillna("")
    assert (named.iloc[:200 + limit] == "").all()
    assert (named.iloc[200 + limit:] == "valve").all()
    err = capsys.readouterr().err
    assert ("'valve' held mid-range at" in err and "from t200 (sample 200) to t299 "
            f"(sample 299) (100 samples; its longest run in training was "
            f"{int(runs.longest[3])} sample" in err)
    with open(episodes, newline="") as f:
        rows = list(csv.DictReader(f))
    stuck = [r for r in rows if r["stuck"]]
    assert stuck and all(r["stuck"] == "valve (stuck since t200)" for r in stuck)
    assert all("valve" in (r["column_1"], r["column_2"]) for r in stuck)


def test_a_stepped_column_leads_its_episode_at_the_first_alarm_and_over_its_length(static,
                                                                                   tmp_path):
    frame = faulty()
    frame.loc[200:, "valve"] = plant(300, 1)["valve"].iloc[200:]   # no stuck tag this time
    data = tmp_path / "today.csv"
    frame.to_csv(data, index=False)
    _, tally = score_file(Scorer(static.model_, index_column="time"), data, None)
    (episode,) = [e for e in tally.episodes.kept if e.start >= 150 and e.in_alarm > 20]
    assert episode.first[0].column == "temp" and episode.top[0].column == "temp"
    assert episode.explained is not None and episode.top[0].share > 0.5
    assert episode.moved_first and episode.moved_first[0].column == "temp"
    assert episode.moved_first[0].since_label == f"t{episode.moved_first[0].since:03d}"


def explained_stream(scorer, frame, through):
    stream = scorer.stream(explain=through)
    scores = stream.advance(frame)
    return scores, stream.explained


def test_a_smoothed_alarm_is_explained_by_the_smoothed_contributions(in_time):
    model = in_time.model_
    mon = model.monitoring
    assert mon.smoothed and mon.smoothing.predictors is not None
    frame = faulty(200, step=100, frozen=150)
    scorer = Scorer(model, index_column="time")
    scores, got = explained_stream(scorer, frame, True)
    alarm = scores["alarm"].to_numpy(bool)
    assert alarm.any()
    # By default through the network's own Q and T² that the alarm watches,
    # each over its limit, and their contributions smoothed at the model's λ.
    diag = diagnoser_for(model)
    watched = mon.alarm_names()
    assert diag.index.q == pytest.approx(1.0 / mon.q.limit)
    want = scores["q"].to_numpy() / mon.q.limit
    if "t2_ewma_out" in watched:
        want = want + scores["t2"].to_numpy() / mon.t2.limit
    np.testing.assert_allclose(got.statistic[1:], want[1:], rtol=1e-9)
    rows = np.column_stack([frame[c] for c in COLUMNS])
    lagged = np.hstack([rows[1:], rows[:-1]])
    raw = diag.reconstruction.linear(lagged, diag.index)
    smooth = diagnosis.smoothed(raw.values, mon.smoothing.lam)
    index = diagnosis.smoothed(raw.index[:, None], mon.smoothing.lam)[:, 0]
    at = np.flatnonzero(alarm[1:])
    np.testing.assert_allclose(got.values[1:][at], smooth[at], rtol=1e-9)
    np.testing.assert_allclose(got.fractions[1:][at], smooth[at] / index[at, None], rtol=1e-9)
    # Out of alarm nothing is computed, and the raw contributions are not what is shown.
    assert np.isnan(got.values[~alarm]).all()
    assert not np.allclose(got.values[1:][at], raw.values[at])


def test_through_the_alarms_statistics_a_prediction_error_alarm_is_explained_by_them(in_time):
    model = in_time.model_
    mon = model.monitoring
    frame = faulty(200, step=100, frozen=150)
    scores, got = explained_stream(Scorer(model, index_column="time"), frame, "alarm")
    alarm = scores["alarm"].to_numpy(bool)
    # The statistic explained is the alarm's own: the prediction errors' Q
    # (and T² where it is in the alarm), each over its smoothed limit.
    index = diagnoser_for(model, "alarm").index
    assert index.q == pytest.approx(1.0 / mon.smoothing.q.limit)
    want = scores["q_innovation"].to_numpy() * index.q
    if index.t2:
        want = want + scores["t2_innovation"].to_numpy() * index.t2
    there = np.isfinite(want)
    assert there.sum() > 150
    np.testing.assert_allclose(got.statistic[there], want[there], rtol=1e-9)
    # Its contributions: the closed form on the prediction errors' vectors,
    # the network's rows offset by the predictions of the rows before.
    pred = mon.smoothing.predictors
    rows = np.column_stack([frame[c] for c in COLUMNS])
    lagged = np.hstack([rows[1:], rows[:-1]])
    res = model.network.residuals(lagged)
    eu, ew = pred.errors(res.normalised, res.code)
    p = pred.order
    rec = diagnosis.prediction_reconstruction(model.network, pred,
                                              diagnosis.lag_groups(model.width, 1))
    q_off = np.full_like(res.normalised, np.nan)
    q_off[p:] = eu - res.normalised[p:] * rec.weight
    t_off = None
    if rec.t2_root is not None:
        values, vectors = np.linalg.eigh(pred.error_inverse)
        keep = values > values.max() * 1e-12
        t_off = np.full((len(lagged), int(keep.sum())), np.nan)
        t_off[p:] = (ew - (res.code[p:] - pred.centre) @ pred.whiten) @ (
            vectors[:, keep] * np.sqrt(values[keep]))
    raw = rec.linear(lagged, index, (q_off, t_off))
    np.testing.assert_allclose(raw.index[p:], want[1 + p:], rtol=1e-9)
    smooth = diagnosis.smoothed(raw.values, mon.smoothing.lam)
    at = np.flatnonzero(alarm[1:])
    np.testing.assert_allclose(got.values[1:][at], smooth[at], rtol=1e-9, equal_nan=True)
    with pytest.raises(ValueError, match="through is 'network' or 'alarm'"):
        diagnoser_for(model, "raw")


def test_a_model_file_written_before_scores_exactly_as_before(static, tmp_path):
    doc = static.model_.to_document()
    del doc["unchanged_runs"]
    old = tmp_path / "old.json"
    old.write_text(json.dumps(doc))
    frame = faulty()
    before = Scorer.load(old, index_column="time").score(frame)
    now = Scorer(static.model_, index_column="time").score(frame)
    assert "stuck" not in before.columns and "stuck" in now.columns
    pd.testing.assert_frame_equal(before, now.drop(columns="stuck"))
    assert ModelFile.load(old).unchanged_runs is None
