"""Plant data as historians deliver them: status texts refused in one
message that names every column holding them and the setting that reads
them as missing; empty cells and those texts as missing values; and what a
training does with them (drop or hold, columns missing on most rows left
out, lags that never bridge a dropped row)."""

import json
import shlex

import numpy as np
import pandas as pd
import pytest

from kavelin_monitor import AutoencoderMonitor, DataError, ModelFile, ModelFileError, ReadOptions
from kavelin_monitor import missing
from kavelin_monitor.cli import train
from kavelin_monitor.errors import ParameterError
from kavelin_monitor.estimator import select
from plant import historian_frame, make_frame

NA = "Bad,Inp OutRange,Scan Timeout"
TEXTS = ["Bad", "Inp OutRange", "Scan Timeout"]
QUICK = ["--hidden", "2", "--epochs", "2", "--seed", "1", "--quiet"]
PY_QUICK = dict(hidden=(2,), epochs=2, batch_size=32, seed=1)
# The fixture's missing cells: 'b' rows 3, 40, 41, 90 ('Bad'); 'c' rows 7, 8,
# 9 ('Inp OutRange') and 150 ('Scan Timeout'); 'd' rows 12, 200, 201 (empty).
MISSING_CELLS = {"b": 4, "c": 4, "d": 3}


@pytest.fixture
def export(tmp_path):
    frame, _ = historian_frame()
    path = tmp_path / "export.csv"
    frame.to_csv(path)   # the first header cell empty, as pandas writes an index
    return path


def _train(tmp_path, data, *options):
    out = tmp_path / "model.json"
    rc = train.main([str(data), *QUICK, "--out", str(out), *options])
    return rc, out


# ---------------------------------------------------------------- status texts

def test_one_run_names_every_text_column_and_the_option_that_reads_them(export, tmp_path,
                                                                         capsys):
    rc, out = _train(tmp_path, export)
    lines = capsys.readouterr().err.strip().splitlines()
    assert rc == 2 and not out.exists()
    assert lines == [
        f"kavelin-train: error: {export} holds text in 2 columns of numbers: 'b' (4 cells: "
        "'Bad', first in row 4), 'c' (4 cells: 'Inp OutRange' 3, 'Scan Timeout' 1, first in "
        f"row 8); give --na-values '{NA}' to read them as missing"]
    # The option as the message spells it, pasted into a shell, trains.
    suggested = shlex.split(lines[0].split("; give ")[1].removesuffix(" to read them as missing"))
    rc, out = _train(tmp_path, export, *suggested)
    assert rc == 0, capsys.readouterr().err
    entry = json.loads(out.read_text())["missing"]
    reference = np.array(entry.pop("reference"))
    assert reference.shape == (46, 4)     # the calibration rows, for scoring rows with gaps
    assert entry == {"policy": "drop", "hold_limit": 3, "rows": 240, "dropped_rows": 11,
                     "missing_cells": MISSING_CELLS, "held_cells": {}, "na_values": TEXTS}
    assert ModelFile.load(out).na_values == tuple(TEXTS)


def test_the_library_says_the_same_in_its_own_words(export):
    frame = pd.read_csv(export)
    with pytest.raises(DataError) as caught:
        AutoencoderMonitor(**PY_QUICK).fit(frame)
    text = str(caught.value)
    assert text.endswith(f"give na_values={TEXTS!r} to read them as missing")
    assert "--" not in text
    monitor = AutoencoderMonitor(**PY_QUICK, na_values=TEXTS).fit(frame)
    assert monitor.model_.missing["missing_cells"] == MISSING_CELLS
    assert monitor.columns_ == ["a", "b", "c", "d"]
    # Loaded back, the monitor keeps the texts it was trained with.
    again = AutoencoderMonitor.from_model(ModelFile.from_document(monitor.model_.to_document()))
    assert again.get_params()["na_values"] == tuple(TEXTS)


@pytest.mark.parametrize("given, note", [
    (NA, None),
    (NA + ",Shutdown", "--na-values names 'Shutdown', which no cell of the columns used holds"),
    ("Shutdown,Bad,Inp OutRange,Scan Timeout,Calc Failed",
     "--na-values names 'Shutdown', 'Calc Failed', which no cell of the columns used holds"),
])
def test_a_text_that_never_appears_is_a_note(export, tmp_path, capsys, given, note):
    rc, _ = _train(tmp_path, export, "--na-values", given)
    err = capsys.readouterr().err
    assert rc == 0, err
    notes = [line for line in err.splitlines() if "--na-values names" in line]
    assert notes == ([] if note is None else [f"kavelin-train: note: {export}: {note}"])


def test_texts_are_matched_whole_and_a_numeric_sentinel_by_value(tmp_path, capsys):
    frame = make_frame().drop(columns="batch")
    frame.loc[[5, 6], "flow"] = -9999.0
    frame = frame.astype({"level": object})
    frame.loc[9, "level"] = " Bad "       # surrounding blanks are no part of the text
    frame.loc[10, "level"] = "Bad value"  # another text: still refused
    path = tmp_path / "sentinel.csv"
    frame.to_csv(path, index=False)
    rc, _ = _train(tmp_path, path, "--na-values", "Bad,-9999")
    err = capsys.readouterr().err
    assert rc == 2 and "(1 cell: 'Bad value', first in row 11)" in err
    frame.loc[10, "level"] = 0.5
    frame.to_csv(path, index=False)
    rc, out = _train(tmp_path, path, "--na-values", "Bad,-9999")
    assert rc == 0, capsys.readouterr().err
    assert json.loads(out.read_text())["missing"]["missing_cells"] == {"flow": 2, "level": 1}


@pytest.mark.parametrize("values, words", [
    ([""], "names an empty text"),
    (["Bad", "  "], "names an empty text"),
    ([1.5], "needs texts"),
])
def test_bad_texts_are_refused_where_they_are_given(values, words):
    with pytest.raises(ParameterError, match=words):
        ReadOptions(na_values=values)
    with pytest.raises(ParameterError, match=words):
        AutoencoderMonitor(na_values=values).fit(make_frame())


# ---------------------------------------------------------------- at training

def test_the_summary_gives_the_rows_dropped_and_the_cells_missing(export, tmp_path, capsys):
    out = tmp_path / "model.json"
    rc = train.main([str(export), "--hidden", "2", "--epochs", "2", "--seed", "1",
                     "--na-values", NA, "--out", str(out)])
    text = capsys.readouterr().out
    assert rc == 0
    assert ("missing values: 11 cells ('b' 4, 'c' 4, 'd' 3); 11 of 240 rows dropped"
            in text.splitlines())


@pytest.mark.parametrize("run, held, dropped", [
    (2, 2, 0),     # a gap as long as the limit: held throughout
    (3, 2, 1),     # one sample longer: the sample past the limit is dropped
    (1, 1, 0),
])
def test_hold_carries_the_last_value_for_at_most_the_limit(run, held, dropped):
    column = np.arange(12.0)
    column[4:4 + run] = np.nan
    gaps = missing.apply(column[:, None], ["x"], "hold", hold_limit=2)
    assert gaps.held == {"x": held} and gaps.dropped == dropped
    assert gaps.missing == {"x": run}
    np.testing.assert_array_equal(gaps.filled[4:4 + held, 0], np.full(held, 3.0))
    # The rows kept after a dropped one start a new run.
    assert list(gaps.runs) == [0] * (4 + held) + [1 if dropped else 0] * (12 - 4 - run)


def test_hold_cannot_start_before_a_column_s_first_value():
    column = np.array([np.nan, np.nan, 1.0, 2.0, np.nan])
    gaps = missing.apply(column[:, None], ["x"], "hold", hold_limit=5)
    assert list(gaps.kept) == [False, False, True, True, True] and gaps.held == {"x": 1}


def test_hold_from_the_command_is_recorded(export, tmp_path, capsys):
    rc, out = _train(tmp_path, export, "--na-values", NA, "--missing", "hold",
                     "--hold-limit", "2")
    assert rc == 0, capsys.readouterr().err
    entry = json.loads(out.read_text())["missing"]
    # 'c' misses rows 7-9, one more than the limit: 9 is dropped; the rest is held.
    assert entry["held_cells"] == {"b": 4, "c": 3, "d": 3} and entry["dropped_rows"] == 1
    assert entry["policy"] == "hold" and entry["hold_limit"] == 2


@pytest.mark.parametrize("holes, left_out", [(40, False), (41, True)])
def test_a_column_missing_on_most_rows_is_left_out_with_a_note(holes, left_out, caplog):
    frame = make_frame().drop(columns="batch")
    frame.loc[frame.index[:holes], "level"] = np.nan
    with caplog.at_level("INFO", logger="kavelin_monitor"):
        monitor = AutoencoderMonitor(**PY_QUICK).fit(frame)
    notes = [r.getMessage() for r in caplog.records if "missing on more than" in r.getMessage()]
    if left_out:
        assert notes == ["the data: left out 1 column missing on more than 50% of the 80 rows: "
                         "'level' (51%)"]
        assert monitor.columns_ == ["temp", "pressure", "flow"]
        assert monitor.model_.left_out["missing"] == {"level": 41 / 80}
        assert monitor.model_.missing["dropped_rows"] == 0
    else:
        assert not notes and "level" in monitor.columns_
        assert monitor.model_.missing["dropped_rows"] == 40


def test_lags_never_bridge_a_dropped_row():
    """Each value is its row's number: a lagged row joins a row with the one
    before it only when both are kept and adjacent."""
    x = np.arange(30.0)
    frame = pd.DataFrame({"x": x, "y": x * x})
    frame.loc[[10, 11, 20], "x"] = np.nan
    plan = AutoencoderMonitor(hidden=(2,), lags=2, seed=0).plan(select(frame))
    assert plan.columns == ["x", "y", "x@t-1", "y@t-1", "x@t-2", "y@t-2"]
    now, before, earlier = plan.rows[:, 0], plan.rows[:, 2], plan.rows[:, 4]
    np.testing.assert_array_equal(now - before, 1.0)
    np.testing.assert_array_equal(before - earlier, 1.0)
    # Runs 0-9, 12-19 and 21-29 each spend their first two rows on the lags.
    assert list(now) == [*range(2, 10), *range(14, 20), *range(23, 30)]


def test_no_row_left_to_train_on_is_one_line(tmp_path, capsys):
    frame = make_frame().drop(columns="batch")
    frame.loc[frame.index % 2 == 0, "temp"] = np.nan
    frame.loc[frame.index % 2 == 1, "flow"] = np.nan
    path = tmp_path / "holes.csv"
    frame.to_csv(path, index=False)
    rc, _ = _train(tmp_path, path)
    lines = capsys.readouterr().err.strip().splitlines()
    assert rc == 2 and lines == [
        f"kavelin-train: error: every row of {path} has a missing value (the most in 'temp', "
        "40 of 80 rows): nothing to train on; --missing hold carries the last value forward"]
    rc, _ = _train(tmp_path, path, "--missing", "hold", "--hold-limit", "1")
    assert rc == 0


@pytest.mark.parametrize("entry, fragment", [
    ({"policy": "fill", "hold_limit": 3}, 'missing.policy is "fill", not "drop" or "hold"'),
    ({"policy": "drop", "hold_limit": -1}, "missing.hold_limit is -1, not a whole number"),
    ({"policy": "drop", "hold_limit": 3, "na_values": "Bad"}, "missing.na_values is"),
    ({"policy": "drop", "hold_limit": 3, "held_cells": {"a": 1.5}}, "missing.held_cells.a is"),
    ({"policy": "drop", "hold_limit": 3, "reference": [[0.1, 0.2]]},
     "missing.reference has rows of 2 values for a network of width 4"),
    ({"policy": "drop", "hold_limit": 3, "reference": [[0.1, 0.2, None, 0.4]]},
     r"missing.reference\[0\]\[2\] is null, not a number"),
])
def test_a_damaged_missing_entry_is_named(export, entry, fragment):
    monitor = AutoencoderMonitor(**PY_QUICK, na_values=TEXTS).fit(pd.read_csv(export))
    document = dict(monitor.model_.to_document(), missing=entry)
    with pytest.raises(ModelFileError, match=fragment):
        ModelFile.from_document(document, "damaged.json")


def test_a_policy_that_does_not_exist_is_refused():
    with pytest.raises(ParameterError, match="missing needs one of 'drop', 'hold', not 'fill'"):
        AutoencoderMonitor(missing="fill").fit(make_frame())


# ---------------------------------------------------------------- time windows

@pytest.mark.parametrize("start, end, rows, first, last", [
    ("2018-01-01 01:00", "2018-01-01 02:00", 13, "2018-01-01 01:00:00", "2018-01-01 02:00:00"),
    ("2018-01-01 01:02", "2018-01-01 01:58", 11, "2018-01-01 01:05:00", "2018-01-01 01:55:00"),
    ("2018-01-01 19:00", None, 12, "2018-01-01 19:00:00", "2018-01-01 19:55:00"),
    (None, "2018-01-01 00:55", 12, "2018-01-01 00:00:00", "2018-01-01 00:55:00"),
])
def test_a_window_keeps_the_rows_from_its_start_to_its_end_both_included(
        export, tmp_path, capsys, start, end, rows, first, last):
    ends = [*(["--start", start] if start else []), *(["--end", end] if end else [])]
    out = tmp_path / "model.json"
    rc = train.main([str(export), "--hidden", "2", "--epochs", "1", "--seed", "1",
                     "--calibration", "0", "--na-values", NA, "--index-column", "index",
                     "--out", str(out), *ends])
    text = capsys.readouterr().out
    assert rc == 0, text
    shown = (f"from {start} to {end}" if start and end else
             f"from {start} on" if start else f"up to {end}")
    assert (f"kavelin-train: window {shown} of 'index': {rows} of 240 rows, {first} to "
            f"{last}") in text.splitlines()
    document = json.loads(out.read_text())
    assert document["window"]["rows"] == rows
    assert document["window"]["first"] == first and document["window"]["last"] == last
    # Only the rows in the window are counted and trained on.
    assert document["missing"]["rows"] == rows


@pytest.mark.parametrize("ends, line", [
    (["--start", "2018-01-02", "--end", "2018-01-01 12:00"],
     "--start '2018-01-02' is after --end '2018-01-01 12:00': the window holds no time"),
    (["--start", "2018-02-01"],
     "no row of {data} lies in the window from 2018-02-01 on of 'index' (its stamps run "
     "from 2018-01-01 00:00:00 to 2018-01-01 19:55:00)"),
    (["--start", "2018-01-01 00:01", "--end", "2018-01-01 00:04"],
     "no row of {data} lies in the window from 2018-01-01 00:01 to 2018-01-01 00:04 of "
     "'index' (its stamps run from 2018-01-01 00:00:00 to 2018-01-01 19:55:00)"),
    (["--start", "yesterday"], "--start 'yesterday' is no time stamp"),
])
def test_a_window_that_holds_no_row_is_one_line(export, tmp_path, capsys, ends, line):
    out = tmp_path / "model.json"
    rc = train.main([str(export), *QUICK, "--na-values", NA, "--index-column", "index",
                     "--out", str(out), *ends])
    lines = capsys.readouterr().err.strip().splitlines()
    assert rc == 2 and len(lines) == 1 and not out.exists()
    assert line.format(data=export) in lines[0]


def test_a_window_of_numbers_and_of_a_frame_s_time_index_in_python():
    frame = make_frame().drop(columns="batch").assign(sample=np.arange(80))
    monitor = AutoencoderMonitor(**PY_QUICK).fit(frame, index_column="sample", start=10, end=49)
    assert monitor.model_.extra["window"]["rows"] == 40
    stamped = frame.drop(columns="sample").set_index(
        pd.date_range("2018-01-01", periods=80, freq="min"))
    monitor = AutoencoderMonitor(**PY_QUICK).fit(stamped, end="2018-01-01 00:19")
    assert monitor.model_.extra["window"]["rows"] == 20
    scores = monitor.score_table(stamped, start="2018-01-01 01:00")
    assert len(scores) == 20
    with pytest.raises(ParameterError, match="name it with index_column"):
        AutoencoderMonitor(**PY_QUICK).fit(frame, start=3)


@pytest.mark.parametrize("rows, width, kept", [(300, 4, 300), (3000, 4, 1000), (3000, 500, 400),
                                               (150, 5000, 100)])
def test_the_reference_rows_a_model_file_keeps_are_bounded(rows, width, kept):
    from kavelin_monitor.network import Network

    net = Network(weights=(np.ones((1, width)), np.ones((width, 1))),
                  biases=(np.zeros(1), np.zeros(width)), min_=np.zeros(width),
                  scale_=np.full(width, 1 / 3))
    values = np.random.default_rng(0).uniform(size=(rows, width)) * 3
    stored = np.array(missing.reference_rows(net, values))
    assert stored.shape == (kept, width)
    # Evenly spaced, first and last included, on the scaled axis to 7 decimals.
    np.testing.assert_allclose(stored[[0, -1]], values[[0, -1]] / 3, atol=5e-8)


def test_the_calibration_rows_are_cut_where_a_dropped_row_ends_a_run():
    x = np.arange(40.0)
    frame = pd.DataFrame({"x": x, "y": np.sin(x)})
    frame.loc[[33, 36], "x"] = np.nan
    plan = AutoencoderMonitor(hidden=(2,), lags=1, seed=0, calibration=0.25).plan(select(frame))
    parts = [plan.rows[p, 0].tolist() for p in plan.calibration_runs()]
    # 35 lagged rows (34 and 37 begin runs, their lags spent); the last 9 calibrate.
    assert parts == [[27.0, 28.0, 29.0, 30.0, 31.0, 32.0], [35.0], [38.0, 39.0]]


# ---------------------------------------------------------------- at scoring

def _copies(rows, seed):
    """Two latent drivers and five variables, 'copy' a copy of 'a' to
    within noise 0.02."""
    rng = np.random.default_rng(seed)
    a, b = rng.normal(size=(2, rows))
    noise = rng.normal(scale=0.02, size=(3, rows))
    return pd.DataFrame({"a": a, "copy": a + noise[0], "b": b, "c": a + b + noise[1],
                         "d": a - b + noise[2]})


@pytest.fixture(scope="module")
def copies(tmp_path_factory):
    """A model that reconstructs the copies well (R² about 0.99): 400 epochs
    of small batches, about 3 s, the least that learns the relation."""
    monitor = AutoencoderMonitor(hidden=(2,), epochs=400, batch_size=8, seed=0).fit(
        _copies(200, 0))
    path = tmp_path_factory.mktemp("copies") / "model.json"
    monitor.save(path)
    return monitor, path


def test_a_missing_copy_is_estimated_within_noise_and_never_alarms_alone(copies):
    monitor, _ = copies
    assert monitor.model_.r2 > 0.98
    new = _copies(300, 1)
    masked = new.assign(copy=np.nan)
    estimate = monitor.scorer().estimate(masked)
    error = np.sqrt(np.mean((estimate["copy"] - new["copy"]) ** 2))
    assert error < 2.5 * 0.02          # the copy's own noise is 0.02, its spread 1
    pd.testing.assert_frame_equal(estimate.drop(columns="copy"), new.drop(columns="copy"))
    whole, part = monitor.score(new), monitor.score(masked)
    assert (part["missing"] == 1).all() and (whole["missing"] == 0).all()
    assert part["q"].notna().all() and part["residual_copy"].isna().all()
    # The missing value alone never raises an alarm: only rows in alarm whole are.
    assert not (part["alarm"] & ~whole["alarm"]).any()
    assert 0 < whole["alarm"].sum() < 0.05 * len(new)
    # A fault in a present variable is still seen with the copy missing.
    faulty = masked.assign(b=masked["b"] + 2.0)
    assert monitor.score(faulty)["alarm"].mean() > 0.9


@pytest.mark.parametrize("present, scored", [(["a", "b"], False), (["a", "b", "c"], True),
                                             (["copy"], False)])
def test_too_few_present_values_leave_a_row_without_statistics(copies, present, scored):
    """The code has 2 directions: 2 values present cannot pin it down, 3 can."""
    monitor, _ = copies
    new = _copies(20, 2)
    masked = new.copy()
    masked.loc[5:9, [c for c in new.columns if c not in present]] = np.nan
    scores = monitor.score(masked)
    rows = scores.iloc[5:10]
    assert (rows["missing"] == 5 - len(present)).all()
    assert bool(rows["q"].notna().all()) is scored and bool(rows["t2"].notna().all()) is scored
    if not scored:
        assert not rows[["q_out", "t2_out", "out_of_limit", "alarm"]].to_numpy().any()
    assert scores.drop(index=range(5, 10))["q"].notna().all()


def test_the_summary_says_what_was_estimated_and_what_was_not(copies, tmp_path, capsys):
    _, model = copies
    new = _copies(40, 3)
    new.loc[[2, 3], "copy"] = np.nan
    new.loc[[7, 8], ["a", "copy", "c", "d"]] = np.nan
    path = tmp_path / "new.csv"
    new.to_csv(path, index=False)
    from kavelin_monitor.cli import score

    assert score.main([str(model), str(path), "--summary-only"]) == 0
    lines = capsys.readouterr().err.splitlines()
    assert ("kavelin-score: missing values: 2 rows scored with their missing values estimated "
            "through the model, against limits for the values present") in lines
    assert ("kavelin-score: 2 rows with too few values present to estimate the rest (the "
            "first: sample 7): no statistics, never in alarm") in lines


def test_an_episode_whose_alarms_lack_contributions_says_so(copies, tmp_path, capsys):
    # A fault on a row with a value missing: the row is in alarm, but its
    # contributions are not given (they are of the values as read).
    _, model = copies
    new = _copies(40, 4)
    new.loc[20, "b"] += 6.0
    new.loc[20, "copy"] = np.nan
    path = tmp_path / "new.csv"
    new.to_csv(path, index=False)
    from kavelin_monitor.cli import score

    assert score.main([str(model), str(path), "--summary-only"]) == 0
    [episode] = [line for line in capsys.readouterr().err.splitlines() if "episode 1:" in line]
    assert ("; leading none (no contribution available); at its first alarm none (no "
            "contribution available)") in episode


@pytest.mark.parametrize("limit, found", [(3, ["sensor: 'b' missing for 4 samples, samples "
                                               "20 to 23: longer than the hold limit of 3 "
                                               "samples"]),
                                          (4, [])])
def test_a_variable_missing_longer_than_the_hold_limit_is_a_sensor_finding(
        copies, tmp_path, capsys, limit, found):
    _, model = copies
    new = _copies(60, 4)
    new.loc[10:12, "b"] = np.nan        # 3 samples: at the limit of 3
    new.loc[20:23, "b"] = np.nan        # 4
    path = tmp_path / "new.csv"
    new.to_csv(path, index=False)
    from kavelin_monitor.cli import score

    assert score.main([str(model), str(path), "--summary-only", "--hold-limit", str(limit),
                       "--chunk-size", "7"]) == 0
    lines = [line.removeprefix("kavelin-score: ") for line in capsys.readouterr().err.splitlines()
             if line.startswith("kavelin-score: sensor:")]
    assert lines == found


def test_a_model_file_without_reference_rows_scores_whole_rows_only(copies, tmp_path, capsys):
    monitor, _ = copies
    document = monitor.model_.to_document()
    document["missing"] = {k: v for k, v in document["missing"].items() if k != "reference"}
    old = ModelFile.from_document(document)
    new = _copies(20, 5)
    new.loc[[4], "copy"] = np.nan
    from kavelin_monitor import Scorer

    scores = Scorer(old).score(new)
    assert scores["q"].isna().tolist() == [i == 4 for i in range(20)]
    path, model = tmp_path / "new.csv", tmp_path / "old.json"
    new.to_csv(path, index=False)
    old.save(model)
    from kavelin_monitor.cli import score

    assert score.main([str(model), str(path), "--summary-only"]) == 0
    assert ("kavelin-score: 1 row with missing values, which this model file cannot score (it "
            "holds no reference rows: train it again) (the first: sample 4): no statistics, "
            "never in alarm") in capsys.readouterr().err.splitlines()


def test_rows_with_missing_values_score_the_same_whole_in_chunks_and_row_by_row():
    """A lagged, smoothed model: a missing value reaches the next row through
    its lag, rows without statistics leave the smoothing alone."""
    frame = _copies(240, 6)
    monitor = AutoencoderMonitor(hidden=(2,), epochs=30, batch_size=16, seed=0, lags=1,
                                 ewma=0.3, calibration=0.4).fit(frame)
    new = _copies(60, 7)
    new.loc[[3, 17, 18, 40], "copy"] = np.nan
    new.loc[[25, 26], ["a", "copy", "b", "c"]] = np.nan    # too few to estimate
    scorer = monitor.scorer()
    whole = scorer.stream().advance(new)
    # The warm-up row, and row 26, whose one value and its lag's one are too
    # few (row 25 has its lag's five).
    assert np.flatnonzero(whole["q"].isna()).tolist() == [0, 26]
    for size in (3, 1):
        stream = scorer.stream()
        parts = pd.concat([stream.advance(new.iloc[i:i + size]) for i in range(0, 60, size)])
        pd.testing.assert_frame_equal(parts, whole)


def test_the_historian_export_trains_and_scores_with_its_texts_and_gaps(export, tmp_path,
                                                                          capsys):
    rc, model = _train(tmp_path, export, "--na-values", NA, "--index-column", "index")
    assert rc == 0, capsys.readouterr().err
    out = tmp_path / "scores.csv"
    from kavelin_monitor.cli import score

    # The export's first header cell is empty: that column is the index, unnamed.
    rc = score.main([str(model), str(export), "--out", str(out), "--na-values", "Shutdown"])
    err = capsys.readouterr().err
    assert rc == 0, err
    # The model's texts are read as missing; a text named at scoring that no
    # cell holds is a note.
    assert ("kavelin-score: note: --na-values names 'Shutdown', which no cell scored holds"
            in err.splitlines())
    scores = pd.read_csv(out)
    assert scores["missing"].sum() == sum(MISSING_CELLS.values())
    assert scores.loc[[3, 7, 12], "missing"].tolist() == [1, 1, 1]
    assert scores["q"].notna().all()


@pytest.fixture
def export_model(export, tmp_path):
    rc, model = _train(tmp_path, export, "--na-values", NA)
    assert rc == 0
    return model


def _scored(model, export, follow, *options):
    """(exit status, standard error) of kavelin-score on the export, read
    whole or followed from a pipe that ends."""
    import subprocess
    import sys

    from kavelin_monitor.cli import score

    if not follow:
        return score.main([str(model), str(export), *options]), None
    done = subprocess.run([sys.executable, "-m", "kavelin_monitor", "score", str(model), "-",
                           "--follow", *options], input=export.read_bytes(),
                          capture_output=True, timeout=120)
    return done.returncode, done.stderr.decode()


@pytest.mark.parametrize("follow", [False, True])
@pytest.mark.parametrize("ends, rows, first, last", [
    (["--start", "2018-01-01 01:00", "--end", "2018-01-01 02:00"], 13,
     "2018-01-01 01:00:00", "2018-01-01 02:00:00"),
    (["--start", "2018-01-01 19:02"], 11, "2018-01-01 19:05:00", "2018-01-01 19:55:00"),
])
def test_scoring_keeps_the_rows_of_its_window(export, export_model, tmp_path, capsys, follow,
                                              ends, rows, first, last):
    out = tmp_path / "scores.csv"
    rc, err = _scored(export_model, export, follow, "--out", str(out), *ends)
    err = err if err is not None else capsys.readouterr().err
    assert rc == 0, err
    scores = pd.read_csv(out)
    # The window's rows are the record: its samples count from its first.
    assert len(scores) == rows and scores["sample"].tolist() == list(range(rows))
    assert (scores["index"].iloc[0], scores["index"].iloc[-1]) == (first, last)
    window = ("from {} to {}".format(*ends[1::2]) if len(ends) == 4 else f"from {ends[1]} on")
    assert (f"kavelin-score: window {window} of 'index': {rows} of 240 rows, {first} to {last}"
            in err.splitlines())


@pytest.mark.parametrize("follow", [False, True])
def test_a_scoring_window_without_rows_is_one_line(export, export_model, capsys, follow):
    rc, err = _scored(export_model, export, follow, "--summary-only", "--start", "2018-03-01")
    err = err if err is not None else capsys.readouterr().err
    lines = [line for line in err.splitlines() if "error" in line]
    name = "standard input" if follow else str(export)
    assert rc == 2 and lines == [
        f"kavelin-score: error: no row of {name} lies in the window from 2018-03-01 on of "
        "'index' (its stamps run from 2018-01-01 00:00:00 to 2018-01-01 19:55:00)"]


def test_a_text_that_reads_as_no_number_is_refused_alike_in_training_and_scoring(
        export, export_model, tmp_path, capsys):
    """'NA' and 'nan' are texts like any other: named, missing; else refused,
    by the table reader of training and the streaming reader of scoring."""
    from kavelin_monitor.cli import score

    lines = export.read_text().splitlines()
    for row, text in ((5, "NaN"), (6, "NA")):
        cells = lines[row].split(",")
        cells[1] = text
        lines[row] = ",".join(cells)
    path = tmp_path / "markers.csv"
    path.write_text("\n".join(lines) + "\n")
    rc, _ = _train(tmp_path, path, "--na-values", NA)
    train_err = capsys.readouterr().err.strip().splitlines()
    assert score.main([str(export_model), str(path), "--summary-only"]) == 2
    score_err = capsys.readouterr().err.strip().splitlines()
    told = (f"column 'a' of {path} holds numbers and text (2 cells: 'NaN' 1, 'NA' 1, first in "
            "row 5); give --na-values NA,NaN to read them as missing")
    assert rc == 2 and train_err == [f"kavelin-train: error: {told}"]
    assert score_err[-1] == f"kavelin-score: error: {told}"
    rc, _ = _train(tmp_path, path, "--na-values", NA + ",NA,NaN")
    assert rc == 0
    assert score.main([str(export_model), str(path), "--summary-only",
                       "--na-values", "NA,NaN"]) == 0
