"""Several normal records and recalibration: records never lagged or
smoothed across their boundary, limits fitted across records, limits
refitted on a later normal period without touching the network."""

import copy
import json
import warnings

import numpy as np
import pandas as pd
import pytest

from kavelin_monitor import AutoencoderMonitor, DataError, ModelFile, Scorer, dynamics
from kavelin_monitor import records as records_
from kavelin_monitor.cli import train
from kavelin_monitor.estimator import StrictRefusal, select
from kavelin_monitor.monitoring import Segment, fit_limits
from kavelin_monitor.render import words
from plant import record

COLUMNS = ["a", "b", "c"]
SETTINGS = dict(hidden=(4, 2), epochs=30, batch_size=16, seed=2, lags=1, ewma=0.3,
                calibration=0.4)


def _quietly(call, *args, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return call(*args, **kwargs)


def _shifted(rows, seed, by=0.0):
    """A normal record whose third column sits `by` higher, a run of the
    plant at another operating level."""
    frame = record(rows=rows, seed=seed)
    frame["c"] += by
    return frame


# ---------------------------------------------------------------- the rows

def test_two_records_are_lagged_each_on_its_own_and_listed_with_their_rows():
    first, second = record(rows=120, seed=1), record(rows=90, seed=2)
    monitor = AutoencoderMonitor(**SETTINGS)
    plan = monitor.plan(select([first, second]))
    expected = np.vstack([dynamics.lagged(first[COLUMNS].to_numpy(), 1),
                          dynamics.lagged(second[COLUMNS].to_numpy(), 1)])
    np.testing.assert_array_equal(plan.rows, expected)   # no row joins the two records
    # The last record is held out whole; the first gives its last 40 %.
    assert len(plan.split.calibration) == round(0.4 * 119) + 89
    assert plan.split.held_out and plan.split.records == 2
    segments = plan.segments(plan.split.calibration)
    assert [(b - a, name) for a, b, name in segments] == [
        (48, "record 1 of the data"), (89, "record 2 of the data")]
    fitted = _quietly(monitor.fit, [first, second])
    entry = fitted.model_.monitoring.calibration["records"]
    assert entry == [
        {"name": "record 1 of the data", "rows": 120, "training_rows": 71,
         "calibration_rows": 48, "calibration_from": 72},
        {"name": "record 2 of the data", "rows": 90, "training_rows": 0,
         "calibration_rows": 89, "calibration_from": 1}]
    # Held out whole, the second record's rows are new observations to T².
    assert fitted.model_.monitoring.t2.rows == 71


def test_the_smoothed_limits_never_pair_rows_of_two_records():
    rng = np.random.default_rng(0)
    low, high = rng.normal(5.0, 1.0, 300), rng.normal(9.0, 1.0, 300)
    pooled = dynamics.pooled_autocorrelation([low, high], 3)
    mean = np.concatenate([low, high]).mean()
    c = [low - mean, high - mean]
    c0 = sum(x @ x for x in c) / 600
    by_hand = [sum(x[k:] @ x[:-k] for x in c) / 600 / c0 for k in (1, 2, 3)]
    np.testing.assert_allclose(pooled, by_hand, rtol=1e-12)
    joined = dynamics.autocorrelation(np.concatenate([low, high]), 3)
    assert not np.allclose(pooled, joined, rtol=1e-6)   # the boundary pairs count there
    fit = dynamics.fit_segments_ewma_limit([low, high], 0.2, 0.99)
    assert fit.rows == 600 and fit.mean == pytest.approx(mean, rel=1e-12)


def test_fit_limits_fits_the_raw_limits_on_every_segment_together():
    rng = np.random.default_rng(3)
    residual, code = rng.normal(size=(80, 3)) * 0.1, rng.normal(size=(80, 2))
    whole = fit_limits([Segment(residual, code)], 0.99, lambda text: None)
    parts = fit_limits([Segment(residual[:30], code[:30], "one"),
                        Segment(residual[30:], code[30:], "two")], 0.99, lambda text: None)
    assert parts.q.limit == whole.q.limit and parts.t2.limit == whole.t2.limit


# ---------------------------------------------------------------- across records

def _segment(rng, rows, spread, name):
    residual = rng.normal(scale=spread, size=(rows, 3))
    return Segment(residual, rng.normal(size=(rows, 2)), name)


def _smoothed_share(mon, segment):
    from kavelin_monitor.monitoring import AlarmState

    data, _ = AlarmState(mon, spe=100.0).advance(COLUMNS, segment.normalised, segment.code)
    return float(data["q_ewma_out"].mean())


def test_smoothed_limits_fitted_across_records_hold_on_both_levels():
    # Q's level shifts between two normal records (residuals 1.3 × as wide in
    # the second): fitted on the first alone, the smoothed limit alarms on
    # the second; fitted across both, on neither.
    rng = np.random.default_rng(0)
    first, second = _segment(rng, 400, 0.1, "one"), _segment(rng, 400, 0.13, "two")
    alone = fit_limits([first], 0.99, lambda text: None, ewma=0.2)
    across = fit_limits([first, second], 0.99, lambda text: None, ewma=0.2)
    low, high = _segment(rng, 2000, 0.1, "low"), _segment(rng, 2000, 0.13, "high")
    assert _smoothed_share(alone, high) > 0.2
    assert _smoothed_share(across, high) < 0.02 and _smoothed_share(across, low) < 0.02
    assert _smoothed_share(alone, low) < 0.02


@pytest.fixture(scope="module")
def level_shift():
    """Normal records at two operating levels: fitted on the first alone,
    and across both."""
    settings = dict(SETTINGS, epochs=30)
    first, second = _shifted(400, 1), _shifted(400, 2, by=1.0)
    alone = _quietly(AutoencoderMonitor(**settings).fit, first)
    across = _quietly(AutoencoderMonitor(**settings).fit, [first, second])
    return {"alone": alone, "across": across,
            "unseen": [_shifted(400, 5), _shifted(400, 6, by=1.0)]}


def _smoothed_alarms(monitor, frame):
    scores = monitor.score(frame)
    return float((scores["q_ewma_out"] | scores["t2_ewma_out"]).mean())


def test_a_model_trained_across_records_holds_on_a_new_run_at_either_level(level_shift):
    alone, across = level_shift["alone"], level_shift["across"]
    low, high = level_shift["unseen"]
    # Trained on one run, the model alarms on most of a normal run at the
    # other level; trained across both runs, on little of either.
    assert _smoothed_alarms(alone, high) > 0.4
    assert _smoothed_alarms(across, high) < 0.15 and _smoothed_alarms(across, low) < 0.15


# ---------------------------------------------------------------- bad records

def test_records_with_other_columns_are_refused_naming_them(tmp_path, capsys):
    record(rows=60).to_csv(tmp_path / "a.csv", index=False)
    other = record(rows=60, seed=1).rename(columns={"b": "bb"})
    other["x"] = 1.0
    other.to_csv(tmp_path / "b.csv", index=False)
    assert train.main([str(tmp_path / "a.csv"), str(tmp_path / "b.csv"), "--hidden", "2",
                       "--out", str(tmp_path / "m.json")]) == 2
    err = capsys.readouterr().err
    assert err == (f"kavelin-train: error: {tmp_path / 'b.csv'} has not the columns of "
                   f"{tmp_path / 'a.csv'}: it lacks column 'b' and has columns 'bb', 'x' "
                   "besides; every record needs the same columns\n")
    with pytest.raises(DataError, match="record 2 of the data has not the columns of record 1 "
                                        "of the data: it lacks column 'b'"):
        AutoencoderMonitor(hidden=(2,)).fit([record(rows=60), record(rows=60).drop(columns="b")])


@pytest.mark.parametrize("rows, refused", [(1, True), (2, False)])
def test_a_record_shorter_than_the_warm_up_is_refused_naming_it(tmp_path, capsys, rows,
                                                                 refused):
    record(rows=120).to_csv(tmp_path / "a.csv", index=False)
    record(rows=rows, seed=1).to_csv(tmp_path / "short.csv", index=False)
    argv = [str(tmp_path / "a.csv"), str(tmp_path / "short.csv"), "--hidden", "2",
            "--epochs", "2", "--lags", "1", "--quiet", "--out", str(tmp_path / "m.json")]
    assert train.main(argv) == (2 if refused else 0)
    err = capsys.readouterr().err.strip().splitlines()
    if refused:
        assert err[-1] == (f"kavelin-train: error: {tmp_path / 'short.csv'} has no row with 1 "
                           "row before it in its own record (1 rows): with --lags 1 a record "
                           "needs at least 2 consecutive rows")
        assert not (tmp_path / "m.json").exists()


# ---------------------------------------------------------------- recalibration

@pytest.fixture(scope="module")
def recalibrated(tmp_path_factory):
    root = tmp_path_factory.mktemp("recalibrate")
    _shifted(300, 1).to_csv(root / "train.csv", index=False)
    _shifted(300, 2, by=0.6).to_csv(root / "later.csv", index=False)
    _shifted(300, 3, by=0.6).to_csv(root / "test.csv", index=False)
    base = ["--hidden", "4,2", "--epochs", "30", "--batch-size", "16", "--seed", "2",
            "--lags", "1", "--ewma", "0.3", "--calibration", "0.4", "--persist", "2/3"]
    assert train.main([str(root / "train.csv"), *base, "--quiet",
                       "--out", str(root / "m.json")]) == 0
    assert train.main(["--recalibrate", str(root / "m.json"), str(root / "later.csv"),
                       "--quiet", "--out", str(root / "new.json")]) == 0
    return root


def test_recalibration_changes_the_limits_and_nothing_else_and_keeps_the_old_ones(
        recalibrated):
    before = json.loads((recalibrated / "m.json").read_text())
    after = json.loads((recalibrated / "new.json").read_text())
    assert set(after) == set(before)
    for entry in before:
        if entry not in ("monitoring", "dynamics", "warnings", "missing"):
            assert after[entry] == before[entry], entry
    # Rows with missing values are measured against the later period now.
    reference = after["missing"].pop("reference")
    assert len(reference) == 299 and reference != before["missing"].pop("reference")
    assert after["missing"] == before["missing"]
    assert after["dynamics"]["lags"] == before["dynamics"]["lags"] == 1
    assert after["dynamics"]["ewma"] == before["dynamics"]["ewma"] == 0.3
    # The predictors of the smoothed statistics belong to the network: kept.
    assert after["dynamics"]["predictors"] == before["dynamics"]["predictors"]
    mon, old = after["monitoring"], before["monitoring"]
    for key in ("confidence", "limit_confidence", "alarm", "persist"):
        assert mon[key] == old[key], key
    assert mon["q"]["limit"] != old["q"]["limit"]
    assert after["dynamics"]["q"]["limit"] != before["dynamics"]["q"]["limit"]
    previous = mon["calibration"]["previous"]
    assert previous["limits"] == {"q": old["q"]["limit"], "t2": old["t2"]["limit"],
                                  "q_ewma": before["dynamics"]["q"]["limit"],
                                  "t2_ewma": before["dynamics"]["t2"]["limit"],
                                  "q_level": before["dynamics"]["level"]["limit"]}
    assert after["dynamics"]["level"]["limit"] != before["dynamics"]["level"]["limit"]
    assert {k: v for k, v in previous.items() if k != "limits"} == old["calibration"]
    assert mon["calibration"]["records"] == [
        {"name": str(recalibrated / "later.csv"), "rows": 300, "training_rows": 0,
         "calibration_rows": 299, "calibration_from": 1}]
    check = mon["calibration"]["self_check"]
    assert check["held_out"] is False and check["training_rows"] == 299
    assert check["previous_alarms"] > check["training_alarms"]
    # Loaded, it is the same monitor with the same settings.
    loaded = AutoencoderMonitor.load(recalibrated / "new.json")
    assert (loaded.lags, loaded.ewma, loaded.persist, loaded.calibration) == (1, 0.3, (2, 3),
                                                                               0.4)


def test_a_recalibrated_model_holds_on_the_later_period(recalibrated):
    test = pd.read_csv(recalibrated / "test.csv")
    old = Scorer(ModelFile.load(recalibrated / "m.json")).score(test)["alarm"].mean()
    new = Scorer(ModelFile.load(recalibrated / "new.json")).score(test)["alarm"].mean()
    assert new < 0.05 < old


def test_recalibration_in_python_equals_the_command(recalibrated):
    monitor = AutoencoderMonitor.load(recalibrated / "m.json")
    _quietly(monitor.recalibrate, pd.read_csv(recalibrated / "later.csv"),
             source=str(recalibrated / "later.csv"))
    by_python = monitor.model_.to_document()
    by_command = json.loads((recalibrated / "new.json").read_text())
    assert by_python["monitoring"] == by_command["monitoring"]
    assert by_python["dynamics"] == by_command["dynamics"]


@pytest.mark.parametrize("argv, message", [
    (["--hidden", "3"], "--recalibrate keeps the model's network and settings; leave out "
                        "--hidden"),
    (["--ewma", "0.2"], "--recalibrate keeps the model's network and settings; leave out --ewma"),
    ([], None),
])
def test_recalibration_refuses_training_settings_and_never_writes_over_its_model(
        recalibrated, capsys, argv, message):
    model = recalibrated / "m.json"
    text = model.read_text()
    assert train.main(["--recalibrate", str(model), str(recalibrated / "later.csv"), *argv,
                       "--out", str(model)]) == 2
    err = capsys.readouterr().err
    assert err == (f"kavelin-train: error: {message}\n" if message else
                   f"kavelin-train: error: --out {model} is the model file being read: writing "
                   "there would destroy it\n")
    assert model.read_text() == text


def test_recalibrating_on_data_without_the_model_s_columns_is_one_line(recalibrated, tmp_path,
                                                                       capsys):
    pd.read_csv(recalibrated / "later.csv").drop(columns=["a", "c"]).to_csv(
        tmp_path / "short.csv", index=False)
    assert train.main(["--recalibrate", str(recalibrated / "m.json"), str(tmp_path / "short.csv"),
                       "--out", str(tmp_path / "new.json")]) == 2
    assert capsys.readouterr().err == (f"kavelin-train: error: {tmp_path / 'short.csv'} lacks "
                                       "columns 'a', 'c' of the model\n")
    assert not (tmp_path / "new.json").exists()


def test_a_recalibration_under_strict_with_warnings_writes_nothing(recalibrated, tmp_path,
                                                                    capsys):
    far = pd.read_csv(recalibrated / "later.csv")
    far["c"] += 40.0                         # far beyond the training range
    far.to_csv(tmp_path / "far.csv", index=False)
    argv = ["--recalibrate", str(recalibrated / "m.json"), str(tmp_path / "far.csv"),
            "--out", str(tmp_path / "new.json")]
    assert train.main(argv + ["--strict"]) == 3
    err = capsys.readouterr().err
    assert "'c' (299 of 299 rows" in err and "may be too wide" in err
    assert not (tmp_path / "new.json").exists()
    monitor = AutoencoderMonitor.load(recalibrated / "m.json")
    monitor.strict = True
    document = copy.deepcopy(monitor.model_.to_document())
    with pytest.raises(StrictRefusal, match="under strict"):
        _quietly(monitor.recalibrate, far)
    assert monitor.model_.to_document() == document     # left as it was


# ---------------------------------------------------------------- a record's last rows that moved

def _one_record(values):
    """One record, the network's rows as they are."""
    rows = np.asarray(values, dtype=np.float64).reshape(len(values), -1)
    n = len(rows)
    return records_.Records(["r"], [n], rows, np.zeros(n, dtype=np.intp),
                            np.zeros(n, dtype=np.intp), np.arange(n))


def _moved(at):
    """1000 rows spanning 0-1 before the last 400, which sit at 0.5 but for
    row 700, at `at`."""
    values = np.tile([0.0, 0.25, 0.5, 0.75, 1.0], 200)
    values[600:] = 0.5
    values[700] = at
    return values


@pytest.mark.parametrize("side, spread", [(-1, False), (0, False), (1, True)])
def test_last_rows_past_a_whole_range_of_the_rows_before_give_way_to_blocks(side, spread):
    # A row more than RANGE_FAR (one) training range above the rows before:
    # the plant moved, and the limits are fitted on four blocks of 100 rows
    # spread over the record, the network trained on the rows between them.
    at = np.nextafter(2.0, side * np.inf) if side else 2.0
    split = records_.split_records(_one_record(_moved(at)), 0.4, seed=None, tail=True,
                                   spread=True)
    if not spread:
        assert split.blocks == () and split.moved_from is None
        np.testing.assert_array_equal(split.calibration, np.arange(600, 1000))
        return
    assert split.blocks == ((75, 175), (325, 425), (575, 675), (825, 925))
    assert split.left_out == () and split.moved_from == 700
    assert words.calibration_line(split).startswith(
        "calibration: 400 of 1000 rows held out of training to fit the Q and T² limits on, in "
        "4 blocks spread over the record: its last rows moved away")
    np.testing.assert_array_equal(split.calibration,
                                  np.concatenate([np.arange(a, b) for a, b in split.blocks]))
    np.testing.assert_array_equal(np.sort(np.concatenate([split.train, split.calibration])),
                                  np.arange(1000))
    # Without time order (spread=False) the last rows stay the calibration.
    plain = records_.split_records(_one_record(_moved(at)), 0.4, seed=None, tail=True)
    np.testing.assert_array_equal(plain.calibration, np.arange(600, 1000))


def test_a_block_that_moves_as_far_is_left_out_of_training_and_calibration():
    values = _moved(3.0)
    values[830:920] = -10.0          # far below every row outside the blocks
    split = records_.split_records(_one_record(values), 0.4, seed=None, tail=True, spread=True)
    assert split.left_out == ((825, 925),)
    assert split.blocks == ((75, 175), (325, 425), (575, 675))
    used = np.concatenate([split.train, split.calibration])
    assert not np.isin(np.arange(825, 925), used).any() and len(used) == 900
    # A second column that every block leaves as far: no block is left, and
    # the last rows stay the calibration rows.
    other = np.tile([0.0, 1.0], 500)
    for a, b in ((75, 175), (325, 425), (575, 675), (825, 925)):
        other[a + 5:b - 5] = 50.0
    split = records_.split_records(_one_record(np.column_stack([_moved(3.0), other])), 0.4,
                                   seed=None, tail=True, spread=True)
    assert split.blocks == () and split.moved_from is None
    np.testing.assert_array_equal(split.calibration, np.arange(600, 1000))


def test_a_moved_record_names_the_rows_by_their_time_stamps(tmp_path):
    frame = record(rows=600, seed=3)
    frame.index = pd.date_range("2018-01-01", periods=600, freq="5min")
    frame.loc[frame.index[480:], "c"] += 3 * np.ptp(frame["c"].iloc[:360])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        model = AutoencoderMonitor(**{**SETTINGS, "epochs": 6}).fit(frame).model_
    said = [str(w.message) for w in caught if "block" in str(w.message)]
    assert said == [
        "the calibration rows from 2018-01-02 16:00:00 on, the last of the record, leave the "
        "range of the rows before them: 'c' (up to 2.96 × its range there above it) and 1 more "
        "column (did the plant move?); the limits are fitted on 2 blocks of 120 rows spread "
        "over the record instead, each a stretch in time of its own, and the network trained "
        "on the rows between them"]
    calibration = model.monitoring.calibration
    assert calibration["moved_from"] == "2018-01-02 16:00:00"
    assert calibration["blocks"] == [
        {"first": "2018-01-01 07:35:00", "last": "2018-01-01 17:30:00"},
        {"first": "2018-01-02 08:30:00", "last": "2018-01-02 18:25:00"}]
    path = tmp_path / "m.json"
    model.save(path)
    assert ModelFile.load(path).monitoring.calibration["blocks"] == calibration["blocks"]
