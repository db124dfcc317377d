"""Q, T² and the first-column check from training to scores, charts and the
HTML report, driven through the commands."""

import base64
import io
import json
import warnings
from html.parser import HTMLParser

import numpy as np
import pandas as pd
import pytest
from PIL import Image

from kavelin_monitor import monitoring, scoring, stats as monitor, training
from kavelin_monitor.cli import score, train
from kavelin_monitor.modelfile import ModelFile
import plant
from plant import strict_json

COLUMNS = ["temp", "pressure", "flow", "level"]


def make_frame(rows=120, seed=11):
    """The shared plant table with a time stamp in place of the batch."""
    frame = plant.make_frame(rows, seed).drop(columns="batch")
    frame.insert(0, "stamp", pd.date_range("2026-01-01", periods=rows, freq="min").astype(str))
    return frame


def scores_of(tmp_path, model, data, *extra, name="scores.csv"):
    out = tmp_path / name
    assert score.main([str(model), str(data), "--out", str(out), *extra]) == 0
    return pd.read_csv(out, index_col="sample")


@pytest.fixture(scope="module")
def trained(tmp_path_factory):
    root = tmp_path_factory.mktemp("monitoring")
    frame = make_frame()
    data = root / "data.csv"
    frame.to_csv(data, index=False)
    model = root / "model.json"
    assert train.main([str(data), "--layer", "4,3,2", "--epochs", "30", "--batch-size", "16",
                       "--seed", "3", "--calibration", "0.25", "--out", str(model)]) == 0
    return {"root": root, "frame": frame, "data": data, "model": model,
            "document": strict_json(model.read_text())}


# ---------------------------------------------------------------- a model by hand

def hand_model(path, *, spe, q_limit, t2_inverse, t2_limit):
    """Three columns, code = sigmoid(third column), reconstruction 0 for every
    row: the normalised residuals are the rows themselves (scaler 0..1 as is),
    Q is the sum of their squares and T² depends on the third column alone."""
    record = {"mms": {"min_": [0.0, 0.0, 0.0], "scale_": [1.0, 1.0, 1.0]},
              "filepath": {"weights": [[[0.0, 0.0, 1.0]], [[0.0], [0.0], [0.0]]],
                           "bias": [[0.0], [0.0, 0.0, 0.0]]},
              "spe": spe, "r2": 1.0}
    mon = monitoring.Monitor(
        confidence=0.99, residual_scale=np.array([0.1, 0.1, 0.1]),
        calibration={"fitted_on": "held-out rows", "rows": 50, "share": 0.2, "tail": False,
                     "seed": 1},
        q=monitor.QFit(mean=0.3, var=0.05, g=0.1, h=3.0, limit=q_limit, empirical_limit=q_limit,
                       rows=50),
        t2=monitor.T2Fit(mean=np.array([0.5]), inverse=np.array([[t2_inverse]]), rank=1,
                         limit=t2_limit, rows=50))
    ModelFile(result=record, columns=["a", "b", "c"], layer=[3, 1], epochs=1, batch_size=1,
              monitoring=mon).save(path)
    return path


# rows, then the flags they must raise: q_out, t2_out, out_of_limit, alarm
FLAG_ROWS = [
    ((0.4, 0.0, 0.0), (0, 0, 0, 0)),    # below every limit
    ((0.5, 0.0, 0.0), (0, 0, 0, 0)),    # first column exactly at +spe
    ((-0.5, 0.0, 0.0), (0, 0, 0, 0)),   # and at -spe
    ((0.6, 0.0, 0.0), (0, 0, 1, 1)),    # first column beyond spe, Q below its limit
    ((-0.6, 0.0, 0.0), (0, 0, 1, 1)),
    ((0.0, 1.0, 0.0), (0, 0, 0, 0)),    # Q exactly at its limit
    ((0.0, 1.5, 0.0), (1, 0, 0, 1)),    # beyond only in the second column (Q/3 would pass)
    ((0.8, 0.8, 0.0), (1, 0, 1, 1)),    # both
    ((0.0, 0.0, 0.8), (0, 0, 0, 0)),    # T² exactly at its limit
    ((0.0, 0.0, 0.9), (0, 1, 0, 1)),    # T² beyond
    ((0.0, 0.0, 0.3), (0, 0, 0, 0)),
]


@pytest.fixture
def flagged(tmp_path):
    rows = np.array([r for r, _ in FLAG_ROWS])
    probe = hand_model(tmp_path / "probe.json", spe=0.5, q_limit=1.0, t2_inverse=100.0,
                       t2_limit=1.0)
    # T²'s limit is set to the T² the scorer computes for the row "at" it.
    loaded = ModelFile.load(probe)
    at = monitor.t2_values(loaded.network.residuals(rows[8:9]).code, loaded.monitoring.t2)[0]
    model = hand_model(tmp_path / "model.json", spe=0.5, q_limit=1.0, t2_inverse=100.0,
                       t2_limit=float(at))
    data = tmp_path / "rows.csv"
    pd.DataFrame(rows, columns=["a", "b", "c"]).to_csv(data, index=False)
    return model, data, rows


def test_q_and_t2_of_a_known_model_by_hand(flagged, tmp_path):
    model, data, rows = flagged
    scores = scores_of(tmp_path, model, data)
    code = 1.0 / (1.0 + np.exp(-rows[:, 2]))
    np.testing.assert_allclose(scores["q"], (rows ** 2).sum(axis=1), rtol=1e-12)
    np.testing.assert_allclose(scores["t2"], 100.0 * (code - 0.5) ** 2, rtol=1e-12, atol=1e-15)
    for i, name in enumerate("abc"):
        np.testing.assert_allclose(scores[f"residual_{name}"], rows[:, i], rtol=1e-12)
        np.testing.assert_allclose(scores[f"error_{name}"], rows[:, i], rtol=1e-12)


def test_every_flag_takes_both_values_at_its_limit(flagged, tmp_path, capsys):
    model, data, _ = flagged
    scores = scores_of(tmp_path, model, data)
    got = scores[["q_out", "t2_out", "out_of_limit", "alarm"]].astype(int).to_numpy()
    assert got.tolist() == [list(flags) for _, flags in FLAG_ROWS]
    assert list(scores.columns) == (
        ["missing"] + [f"error_{c}" for c in "abc"] + [f"residual_{c}" for c in "abc"]
        + ["q", "q_out", "t2", "t2_out", "out_of_limit", "alarm"])
    err = capsys.readouterr().err
    line = [x for x in err.splitlines() if "samples of" in x][0]
    assert "alarms 5 (45.5%)" in line and "Q beyond its limit 1: 2 (18.2%)" in line
    assert "T² beyond its limit" in line and ": 1 (9.1%)" in line
    assert "'a' beyond the SPE limit ±0.5: 3 (27.3%)" in line
    # Each episode names its own leaders; no mean over every alarm of the record.
    assert "largest shares" not in line
    episodes = [x for x in err.splitlines() if "  episode " in x]
    assert episodes and all("; leading " in x for x in episodes)


def test_old_model_file_scores_with_the_first_column_check_and_a_note(trained, tmp_path,
                                                                       capsys):
    old = dict(trained["document"])
    del old["monitoring"]
    path = tmp_path / "old.json"
    path.write_text(json.dumps(old))
    scores = scores_of(tmp_path, path, trained["data"])
    new = scores_of(tmp_path, trained["model"], trained["data"], name="new.csv")
    assert not {"q_out", "t2", "t2_out"} & set(scores.columns)
    assert (scores["alarm"] == scores["out_of_limit"]).all()
    # Without the monitoring entry there are no spreads to divide by: Q is
    # of the normalised residuals, which are the new file's.
    residuals = [f"residual_{c}" for c in COLUMNS]
    pd.testing.assert_frame_equal(scores[residuals], new[residuals])
    np.testing.assert_allclose(scores["q"], (scores[residuals] ** 2).sum(axis=1), rtol=1e-12)
    notes = [x for x in capsys.readouterr().err.splitlines()
             if "note:" in x and "trained with a warning" not in x]
    assert len(notes) == 1 and "no Q or T² limits" in notes[0] and str(path) in notes[0]


def _trained(trained, tmp_path):
    return trained["model"]


def _without_monitoring(trained, tmp_path):
    old = dict(trained["document"])
    del old["monitoring"]
    (tmp_path / "old.json").write_text(json.dumps(old))
    return tmp_path / "old.json"


def _hand(trained, tmp_path):
    return hand_model(tmp_path / "hand.json", spe=0.5, q_limit=1.0, t2_inverse=100.0,
                      t2_limit=1.0)


def _losing_every_number(trained, tmp_path):
    """Two encoder layers: 'a' scaled by 10, infinite past 1.8e307, enters both units of the first
    with the same sign and the second takes their difference, inf - inf."""
    record = {"mms": {"min_": [-1.0, 0.0, 0.0], "scale_": [10.0, 1.0, 1.0]},
              "filepath": {"weights": [[[1.0, 0.0, 0.0], [1.0, 0.0, 0.0]], [[1.0, -1.0]],
                                       [[0.0], [0.0]], [[0.0, 0.0], [0.0, 0.0], [0.0, 0.0]]],
                           "bias": [[0.0, 0.0], [0.0], [0.0, 0.0], [0.0, 0.0, 0.0]]},
              "spe": 0.5, "r2": 1.0}
    mon = monitoring.Monitor(
        confidence=0.99, residual_scale=np.array([0.1, 0.1, 0.1]),
        q=monitor.QFit(mean=0.3, var=0.05, g=0.1, h=3.0, limit=1.0, empirical_limit=1.0,
                       rows=50),
        t2=monitor.T2Fit(mean=np.array([0.5]), inverse=np.array([[100.0]]), rank=1, limit=1.0,
                         rows=50))
    path = tmp_path / "lost.json"
    ModelFile(result=record, columns=["a", "b", "c"], layer=[3, 2, 1], monitoring=mon).save(path)
    return path


SMALL_ROWS = pd.DataFrame({"a": 0.1, "b": 0.1, "c": np.linspace(0.0, 0.3, 40)})


# model, column, value, what the row's scores hold beside q = inf and an alarm
PAST_THE_NETWORK = [
    ("NaN everywhere", _losing_every_number, "a", 1e308,
     {"residual_a": "", "residual_b": "", "t2": "inf", "t2_out": "true", "q_out": "true",
      "out_of_limit": "true"}),
    # 'level' spans 0.64: 1.5e308 is infinite once scaled, 1e308 is not
    # but its square is. (Whether the network turns it into NaN depends on
    # the trained weights.)
    ("1.5e308 in a trained model", _trained, "level", 1.5e308, {"q_out": "true"}),
    ("-1.5e308", _trained, "level", -1.5e308, {"q_out": "true"}),
    ("1e308", _trained, "level", 1e308, {"q_out": "true"}),
    # Finite residuals whose squares overflow: Q alone is infinite.
    ("Q overflows", _hand, "b", 1e200, {"residual_b": "1e+200", "q_out": "true",
                                        "t2_out": "false", "out_of_limit": "false"}),
    # No Q limit to pass: the row is in alarm all the same.
    ("no Q limit", _without_monitoring, "level", 1e308, {"out_of_limit": "false"}),
]


@pytest.mark.parametrize("name, model, column, value, expected", PAST_THE_NETWORK,
                         ids=[c[0] for c in PAST_THE_NETWORK])
def test_a_value_past_what_the_network_takes_is_an_alarm(trained, tmp_path, capsys, name,
                                                        model, column, value, expected):
    model = model(trained, tmp_path)
    frame = trained["frame"].head(40).copy() if column == "level" else SMALL_ROWS.copy()
    clean = scores_of(tmp_path, model, _written(frame, tmp_path / "clean_rows.csv"),
                      name="clean.csv")
    capsys.readouterr()
    frame.loc[27, column] = value
    out = tmp_path / "scores.csv"
    # In a later chunk, with every picture drawn; a NumPy warning (which would
    # name NumPy's own files to the user) fails the run here.
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        assert score.main([str(model), str(_written(frame, tmp_path / "data.csv")),
                           "--out", str(out), "--chunk-size", "16",
                           "--report", str(tmp_path / "r.html"),
                           "--plot", str(tmp_path / "c.png"),
                           "--contributions", str(tmp_path / "p.png")]) == 0
    err = capsys.readouterr().err
    assert "nan" not in err.lower(), err
    assert "alarms 1 (2.5%)" in err
    lines = out.read_text().splitlines()
    row = dict(zip(lines[0].split(","), lines[28].split(",")))
    assert (row["sample"], row["q"], row["alarm"]) == ("27", "inf", "true")
    assert {k: row[k] for k in expected} == expected
    scores = pd.read_csv(out, index_col="sample")
    assert scores.columns.tolist() == clean.columns.tolist()
    pd.testing.assert_frame_equal(scores.drop(index=27), clean.drop(index=27), check_dtype=False)


def _written(frame, path):
    frame.to_csv(path, index=False)
    return path


# ---------------------------------------------------------------- calibration

def _calibration_scores(tmp_path, trained, split):
    rows = trained["frame"].iloc[split.calibration]
    rows.to_csv(tmp_path / "calibration.csv", index=False)
    return scores_of(tmp_path, trained["model"], tmp_path / "calibration.csv")


def test_scores_of_the_calibration_rows_reproduce_the_stored_statistics(trained, tmp_path):
    mon = trained["document"]["monitoring"]
    cal = mon["calibration"]
    assert (cal["fitted_on"], cal["share"], cal["seed"], cal["rows"]) == (
        "held-out rows", 0.25, 3, 30)
    split = monitor.split_rows(len(trained["frame"]), 0.25, seed=3)
    scores = _calibration_scores(tmp_path, trained, split)
    residuals = scores[[f"residual_{c}" for c in COLUMNS]].to_numpy()
    # Q divides each column by its spread on these rows, none below their
    # median; the limit is fitted on each row divided by the others' spread.
    scale = np.sqrt(np.mean(residuals ** 2, axis=0))
    np.testing.assert_allclose(mon["q_scale"], np.maximum(scale, np.median(scale)), rtol=1e-12)
    np.testing.assert_allclose(scores["q"], np.sum((residuals / mon["q_scale"]) ** 2, axis=1),
                               rtol=1e-12)
    q = plant.leave_one_out_q(residuals)
    assert mon["q"]["mean"] == pytest.approx(q.mean(), rel=1e-12)
    assert mon["q"]["var"] == pytest.approx(q.var(ddof=1), rel=1e-12)
    # Q and T² are both there, so each holds the square root of the alarm's 0.99.
    each = 0.99 ** 0.5
    assert mon["limit_confidence"] == pytest.approx(each, rel=1e-15)
    assert mon["q"]["empirical_limit"] == pytest.approx(np.quantile(q, each), rel=1e-12)
    _, _, limit = monitor.box_limit(q.mean(), q.var(ddof=1), each)
    assert mon["q"]["limit"] == pytest.approx(limit, rel=1e-12)
    # T² is centred on the training rows: over them it averages to
    # rank·(n−1)/n exactly, and the calibration rows' T² are new
    # observations, whose Box fit and quantile are kept.
    assert cal["t2_reference"] == "training rows"
    rows = trained["frame"].iloc[split.train]
    rows.to_csv(tmp_path / "training.csv", index=False)
    fitted = scores_of(tmp_path, trained["model"], tmp_path / "training.csv")["t2"].to_numpy()
    rank, n = mon["t2"]["rank"], len(split.train)
    assert (mon["t2"]["rows"], mon["t2"]["calibration_rows"]) == (n, len(q))
    assert fitted.mean() == pytest.approx(rank * (n - 1) / n, rel=1e-9)
    assert mon["t2"]["f_limit"] == pytest.approx(monitor.t2_limit(rank, n, each), rel=1e-12)
    t2 = scores["t2"].to_numpy()
    _, _, box = monitor.box_limit(t2.mean(), t2.var(ddof=1), each)
    assert mon["t2"]["calibration_limit"] == pytest.approx(box, rel=1e-9)
    assert mon["t2"]["empirical_limit"] == pytest.approx(np.quantile(t2, each), rel=1e-9)
    # Beside them the training rows' own leave-one-out fit, from the T² of
    # each training row against the others.
    loo = monitor.leave_one_out_t2(fitted, n)
    _, _, loo_box = monitor.box_limit(loo.mean(), loo.var(ddof=1), each)
    assert mon["t2"]["loo_limit"] == pytest.approx(loo_box, rel=1e-9)
    assert mon["t2"]["limit"] == max(mon["t2"]["f_limit"], mon["t2"]["loo_limit"],
                                     mon["t2"]["calibration_limit"])
    scale = np.sqrt((scores[[f"residual_{c}" for c in COLUMNS]] ** 2).mean()).to_numpy()
    np.testing.assert_allclose(mon["residual_scale"], scale, rtol=1e-12)


@pytest.mark.parametrize("flags, fitted_on, rows", [
    (["--calibration", "0"], "training rows", 120),
    (["--calibration", "0.1", "--calibration-tail"], "held-out rows", 12),
])
def test_calibration_choices_are_recorded_and_reproducible(trained, tmp_path, flags,
                                                           fitted_on, rows):
    model = tmp_path / "m.json"
    assert train.main([str(trained["data"]), "--layer", "4,2", "--epochs", "5", "--seed", "2",
                       *flags, "--out", str(model)]) == 0
    doc = strict_json(model.read_text())
    cal = doc["monitoring"]["calibration"]
    assert (cal["fitted_on"], cal["rows"], cal["seed"]) == (fitted_on, rows, None)
    picked = trained["frame"].iloc[len(trained["frame"]) - rows:]
    picked.to_csv(tmp_path / "picked.csv", index=False)
    picked_scores = scores_of(tmp_path, model, tmp_path / "picked.csv")
    q = plant.leave_one_out_q(picked_scores[[f"residual_{c}" for c in COLUMNS]])
    assert doc["monitoring"]["q"]["mean"] == pytest.approx(q.mean(), rel=1e-12)
    if fitted_on == "training rows":  # and the module's statistics are of the same rows
        errors = scores_of(tmp_path, model, tmp_path / "picked.csv")["error_flow"]
        assert doc["result"]["pre_max"][2] == pytest.approx(errors.max(), rel=1e-5)


def test_restarts_are_scored_on_the_calibration_rows(trained, tmp_path):
    model = tmp_path / "m.json"
    assert train.main([str(trained["data"]), "--layer", "4,2", "--epochs", "3", "--seed", "5",
                       "--restarts", "3", "--out", str(model)]) == 0
    doc = strict_json(model.read_text())
    restarts = doc["restarts"]
    assert restarts["scored_on"] == "calibration data (24 rows)"
    rows = trained["frame"][COLUMNS].to_numpy()[monitor.split_rows(120, 0.2, seed=5).calibration]
    chosen = restarts["seeds"].index(restarts["chosen_seed"])
    assert training.reconstruction_error(doc["result"], rows) == \
        pytest.approx(restarts["errors"][chosen], rel=1e-12)
    # The error is the calibration rows' mean Q before Q divided the residuals.
    normalised = ModelFile.from_document(doc).network.residuals(rows).normalised
    assert np.mean(np.sum(normalised ** 2, axis=1)) == \
        pytest.approx(restarts["errors"][chosen], rel=1e-12)


def test_limits_of_a_file_without_a_limit_confidence_are_at_the_confidence(trained, tmp_path):
    # Files written before Q and T² shared the alarm's confidence fitted each at it.
    doc = json.loads(trained["model"].read_text())
    del doc["monitoring"]["limit_confidence"]
    (tmp_path / "m.json").write_text(json.dumps(doc))
    mon = ModelFile.load(tmp_path / "m.json").monitoring
    assert mon.limit_confidence is None and mon.statistic_confidence == 0.99


def test_too_few_rows_to_hold_any_out_is_one_line(trained, tmp_path, capsys):
    trained["frame"].iloc[:1].to_csv(tmp_path / "one.csv", index=False)
    assert train.main([str(tmp_path / "one.csv"), "--layer", "4,2", "--epochs", "1",
                       "--out", str(tmp_path / "m.json")]) == 2
    err = capsys.readouterr().err.strip().splitlines()
    assert err == ["kavelin-train: error: --calibration 0.2: only 1 row: too few to hold out a "
                   "calibration share of 0.2 and still train on some (--calibration 0 "
                   "calibrates on the training rows)"]
    assert not (tmp_path / "m.json").exists()


def test_too_few_calibration_rows_warn_and_leave_the_statistics_out(trained, tmp_path, capsys):
    # 5 rows: 1 held out for Q (which needs 10), 4 to centre T² on (which
    # needs the code's width and 2 more).
    trained["frame"].iloc[:5].to_csv(tmp_path / "few.csv", index=False)
    model = tmp_path / "m.json"
    assert train.main([str(tmp_path / "few.csv"), "--layer", "4,3", "--epochs", "2",
                       "--calibration", "0.2", "--out", str(model)]) == 0
    warnings = [x for x in capsys.readouterr().err.splitlines()
                if "warning:" in x and "left out" in x]
    assert len(warnings) == 2
    assert "only 1 calibration row, fewer than 10" in warnings[0] and "Q limit" in warnings[0]
    assert "only 4 training rows for a code of width 3" in warnings[1]
    assert "at least 5" in warnings[1]
    doc = strict_json(model.read_text())
    assert doc["monitoring"]["q"] is None and doc["monitoring"]["t2"] is None
    scores = scores_of(tmp_path, model, tmp_path / "few.csv")
    assert (scores["alarm"] == scores["out_of_limit"]).all() and "q" in scores


def test_model_file_with_an_odd_number_of_linear_layers_is_refused(trained, tmp_path, capsys):
    doc = json.loads(trained["model"].read_text())
    params = doc["result"]["filepath"]
    params["weights"], params["bias"] = params["weights"][:-1], params["bias"][:-1]
    (tmp_path / "odd.json").write_text(json.dumps(doc))
    assert score.main([str(tmp_path / "odd.json"), str(trained["data"])]) == 2
    err = capsys.readouterr().err.strip().splitlines()
    assert len(err) == 1 and err[0].startswith(
        f"kavelin-score: error: width mismatch in {tmp_path / 'odd.json'}: 3 weight matrices")


def test_loss_curve_has_one_point_per_epoch_past_100_mini_batches(tmp_path):
    x = make_frame(rows=230)[COLUMNS].to_numpy()  # 115 mini-batches of 2: two lines per epoch
    run = training.train_restarts([4, 2], x, 3, 2, [0], None)
    assert run.epochs == [0, 1, 2] and len(run.losses) == 3 and np.isfinite(run.losses).all()


# ---------------------------------------------------------------- pictures and report

class _Page(HTMLParser):
    def __init__(self):
        super().__init__()
        self.images, self.links, self.tables, self._table, self._row = [], [], {}, None, None

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "img":
            self.images.append(attrs.get("src", ""))
        for key in ("href", "src"):
            if key in attrs and tag != "img":
                self.links.append(attrs[key])
        if tag == "table":
            self._table = self.tables.setdefault(attrs.get("id"), [])
        elif tag == "tr" and self._table is not None:
            self._row = []
            self._table.append(self._row)
        elif tag in ("td", "th") and self._row is not None:
            self._row.append("")

    def handle_endtag(self, tag):
        if tag == "table":
            self._table = self._row = None

    def handle_data(self, data):
        if self._row is not None and self._row:
            self._row[-1] += data


def _faulty(trained, tmp_path):
    # Steps in the third column from row 60 on: a fault outside the first column.
    frame = trained["frame"].copy()
    frame.loc[60:, "flow"] += 6 * frame["flow"].std()
    frame.to_csv(tmp_path / "faulty.csv", index=False)
    return tmp_path / "faulty.csv"


# Read whole, and in chunks of 16 rows: the alarms lie in later chunks and
# keep their numbers in the file.
@pytest.mark.parametrize("chunks", [[], ["--chunk-size", "16"]])
def test_report_embeds_every_picture_and_lists_the_alarms(trained, tmp_path, chunks):
    faulty = _faulty(trained, tmp_path)
    report = tmp_path / "report.html"
    scores = scores_of(tmp_path, trained["model"], faulty, "--report", str(report),
                       "--index-column", "stamp", *chunks)
    page = _Page()
    page.feed(report.read_text(encoding="utf-8"))
    assert len(page.images) == 2 and page.links == []
    for src in page.images:
        head, _, data = src.partition(",")
        assert head == "data:image/png;base64"
        with Image.open(io.BytesIO(base64.b64decode(data))) as image:
            assert image.format == "PNG" and image.size[0] == 1100
    alarms = scores[scores["alarm"]]
    table = page.tables["alarms"]
    assert table[0][:3] == ["sample", "stamp", "alarm"]
    assert [int(r[0]) for r in table[1:]] == alarms.index.tolist()
    assert [r[1] for r in table[1:]] == trained["frame"]["stamp"][alarms.index].tolist()
    assert len(alarms) > 30 and alarms.index.min() >= 50
    # The moved column leads the contributions of most alarms.
    leading = [r[-1].split()[0] for r in table[1:]]
    assert leading.count("flow") > 0.8 * len(leading)
    facts = {r[0]: r[1] for r in page.tables["model"]}
    assert "30 held-out rows" in facts["calibration"] and "Box" in facts["Q limit"]
    assert facts["confidence"].strip() == "0.99 for the alarm; Q and T² each at 0.994987"
    assert "centred on the 90 training rows" in facts["T² limit"]


def test_contribution_chart_of_one_sample_and_of_the_alarms(trained, tmp_path):
    faulty = _faulty(trained, tmp_path)
    for extra in ([], ["--sample", "70"]):
        chart = tmp_path / "parts.png"
        scores_of(tmp_path, trained["model"], faulty, "--contributions", str(chart), *extra)
        with Image.open(chart) as image:
            assert image.format == "PNG" and len(image.convert("RGB").getcolors(99999)) > 50


@pytest.mark.parametrize("chunk", ["16", "1000"])
def test_the_chart_of_one_sample_in_a_later_chunk_names_it(trained, tmp_path, monkeypatch,
                                                          chunk):
    from matplotlib.axes import Axes

    titles, real = [], Axes.set_title
    monkeypatch.setattr(Axes, "set_title",
                        lambda ax, text, *a, **k: titles.append(text) or real(ax, text, *a, **k))
    faulty = _faulty(trained, tmp_path)
    scores = scores_of(tmp_path, trained["model"], faulty, "--contributions",
                       str(tmp_path / "parts.png"), "--sample", "70", "--chunk-size", chunk,
                       "--index-column", "stamp")
    stamp = trained["frame"]["stamp"][70]
    [title] = [t for t in titles if "contributions to Q" in t]
    assert f": contributions to Q, sample 70 ({stamp}): Q {scores['q'][70]:.4g}, " in title


@pytest.mark.parametrize("extra, fragment", [
    (["--sample", "3"], "--sample picks the sample of the contribution chart"),
    (["--sample", "120", "--contributions", "{tmp}/c.png"], "has 120 samples (0 to 119)"),
    (["--sample", "-1", "--contributions", "{tmp}/c.png"], "--sample needs a sample number"),
])
def test_sample_errors_are_one_line(trained, tmp_path, capsys, extra, fragment):
    extra = [e.replace("{tmp}", str(tmp_path)) for e in extra]
    assert score.main([str(trained["model"]), str(trained["data"]), *extra]) == 2
    err = capsys.readouterr().err.strip().splitlines()
    assert len(err) == 1 and fragment in err[0]
    assert not (tmp_path / "c.png").exists()


def test_control_chart_of_many_samples_is_an_envelope(trained, tmp_path):
    from kavelin_monitor.render import pictures as _plots

    model = ModelFile.load(trained["model"])
    rng = np.random.default_rng(0)
    n = 300_000
    tally = scoring.Tally(COLUMNS, series=True)
    normalised = rng.normal(scale=0.05, size=(n, 4))
    code = rng.uniform(size=(n, 2))
    # Fed in uneven chunks, as a file streams by; kept as a bounded envelope.
    for rows in np.array_split(np.arange(n), 7):
        tally.add(monitoring.score_columns(COLUMNS, normalised[rows], code[rows], model.spe,
                                        model.monitoring))
    tally.finish()
    trace = tally.trace("q")
    assert not trace.detailed and len(trace.low) <= 2 * scoring.ENVELOPE_BINS
    q = monitor.q_values(normalised, model.monitoring.q_scale)
    assert (trace.low.min(), trace.high.max()) == (q.min(), q.max())
    png = _plots.control_chart(None, model=model, tally=tally, column0="temp", title="many")
    with Image.open(io.BytesIO(png)) as image:
        assert image.size == (1100, 840)
        # Not a solid band: the envelope panel still shows mostly background.
        pixels = np.asarray(image.convert("L"))
        assert (pixels > 240).mean() > 0.5
