"""Model files that lie: each damaged entry is refused by name, by the
library and by kavelin-score, and training never writes one."""

import contextlib
import copy
import json
import os
import re
import threading

import numpy as np
import pandas as pd
import pytest

from kavelin_monitor.cli import score, train
from kavelin_monitor.errors import ModelFileError
from kavelin_monitor import modelfile
from kavelin_monitor.modelfile import ModelFile
from kavelin_monitor.scoring import Scorer

RAW = "@raw@"  # a weight replaced by raw JSON text (tokens json.dumps never writes)


def _set(*keys, to):
    def damage(doc):
        entry = doc
        for key in keys[:-1]:
            entry = entry[key]
        entry[keys[-1]] = to(entry[keys[-1]]) if callable(to) else to
    return damage


def _all(*damages):
    def damage(doc):
        for one in damages:
            one(doc)
    return damage


def _drop(*keys):
    def damage(doc):
        entry = doc
        for key in keys[:-1]:
            entry = entry[key]
        del entry[keys[-1]]
    return damage


def _raw(token):
    return token, _set("result", "filepath", "weights", 0, 1, 2, to=RAW)


W = "result.filepath.weights"
# name, damage (a function of the document, or (raw token, function)), the
# message: after "<path> is a damaged kavelin model: " unless it names the
# path itself ({path}) or starts "was written"
DAMAGED = [
    ("null weight", _set("result", "filepath", "weights", 0, 1, 2, to=None),
     f"{W}[0][1][2] is null, not a number"),
    ("true as a weight", _set("result", "filepath", "weights", 1, 0, 0, to=True),
     f"{W}[1][0][0] is true, not a number"),
    ("a weight as text", _set("result", "filepath", "bias", 0, 0, to="0.5"),
     'result.filepath.bias[0][0] is "0.5", not a number'),
    ("NaN", _raw("NaN"), f"{W}[0][1][2] is not a finite number"),
    ("Infinity", _raw("Infinity"), f"{W}[0][1][2] is not a finite number"),
    ("-Infinity", _raw("-Infinity"), f"{W}[0][1][2] is not a finite number"),
    ("1e400", _raw("1e400"), f"{W}[0][1][2] is not a finite number"),
    ("a whole number past a float", _raw("1" + "0" * 400), f"{W}[0][1][2] is not a finite number"),
    ("NaN Q limit", _set("monitoring", "q", "limit", to=float("nan")),
     "monitoring.q.limit is not a finite number"),
    ("infinite Q limit", _set("monitoring", "q", "limit", to=float("inf")),
     "monitoring.q.limit is not a finite number"),
    ("negative Q limit", _set("monitoring", "q", "limit", to=-1.5),
     "monitoring.q.limit is -1.5, not above 0"),
    ("zero Q limit", _set("monitoring", "q", "limit", to=0),
     "monitoring.q.limit is 0, not above 0"),
    ("NaN T² limit", _set("monitoring", "t2", "limit", to=float("nan")),
     "monitoring.t2.limit is not a finite number"),
    ("infinite T² limit", _set("monitoring", "t2", "limit", to=float("-inf")),
     "monitoring.t2.limit is not a finite number"),
    ("negative T² limit", _set("monitoring", "t2", "limit", to=-2),
     "monitoring.t2.limit is -2, not above 0"),
    ("zero T² limit", _set("monitoring", "t2", "limit", to=0.0),
     "monitoring.t2.limit is 0, not above 0"),
    ("zero SPE limit", _set("result", "spe", to=0.0), "result.spe is 0, not above 0"),
    ("zero scale", _set("result", "mms", "scale_", 1, to=0.0), "result.mms.scale_[1] is 0"),
    ("version as text", _set("format_version", to="1"),
     'format_version is "1", not a format version (a whole number from 1)'),
    ("version 0", _set("format_version", to=0), "format_version is 0, not a format version"),
    ("version true", _set("format_version", to=True),
     "format_version is true, not a format version"),
    ("version 1.0", _set("format_version", to=1.0),
     "format_version is 1.0, not a format version"),
    ("no version", _set("format_version", to=None), "format_version is null, not a format"),
    ("a newer version", _set("format_version", to=7),
     "was written by a newer kavelin (model format version 7); this one reads versions up to 6"),
    ("rows in time in a static file",
     _all(_set("format_version", to=1), _drop("monitoring", "q_scale"),
          _set("dynamics", to={"lags": 1, "ewma": 1.0})),
     "dynamics is in a file of format version 1, which has none"),
    ("Q's divisors in a file before them", _set("format_version", to=2),
     "monitoring.q_scale is in a file of format version 2, which has none"),
    ("zero Q divisor", _set("monitoring", "q_scale", 1, to=0.0),
     "monitoring.q_scale[1] is 0, not above 0"),
    ("negative Q divisor", _set("monitoring", "q_scale", 1, to=-0.25),
     "monitoring.q_scale[1] is -0.25, not above 0"),
    ("NaN Q divisor", _set("monitoring", "q_scale", 2, to=float("nan")),
     "monitoring.q_scale[2] is not a finite number"),
    ("infinite Q divisor", _set("monitoring", "q_scale", 0, to=float("inf")),
     "monitoring.q_scale[0] is not a finite number"),
    ("a Q divisor as text", _set("monitoring", "q_scale", 1, to="0.2"),
     'monitoring.q_scale[1] is "0.2", not a number'),
    ("Q divisors as true", _set("monitoring", "q_scale", to=True),
     "monitoring.q_scale is true, not a list of numbers"),
    ("Q divisors short", _set("monitoring", "q_scale", to=lambda s: s[:2]),
     "width mismatch in {path}: monitoring.q_scale is 2 numbers for a network of width 4"),
    ("a weight row short", _set("result", "filepath", "weights", 0, 1, to=lambda r: r[:-1]),
     f"{W}[0] has rows of different lengths"),
    ("a weight matrix of no rows", _set("result", "filepath", "weights", 0, to=[]),
     f"{W}[0] is an empty list, not a matrix of numbers"),
    ("a bias short", _set("result", "filepath", "bias", 0, to=lambda b: b[:-1]),
     "width mismatch in {path}: linear layer 0 takes 4 inputs and has 2 biases for 3 outputs"),
    ("a scaler entry short", _set("result", "mms", "min_", to=lambda m: m[:-1]),
     "width mismatch in {path}: the scaler's min_ has 3 entries for a network of width 4"),
    ("a column more", _set("columns", to=lambda c: c + ["extra"]),
     "width mismatch in {path}: 5 column names for a network of width 4"),
    ("a repeated column", _set("columns", to=lambda c: [c[0], c[0], *c[2:]]),
     "columns repeats 'temp'"),
    ("layer not the network's", _set("layer", to=[4, 2, 2]),
     "width mismatch in {path}: layer is 4,2,2 for a network of layer 4,3,2"),
    ("T² mean too wide", _set("monitoring", "t2", "mean", to=lambda m: m + [0.5]),
     "width mismatch in {path}: monitoring.t2.mean is 3 numbers for a code of width 2"),
    ("T² inverse too narrow", _set("monitoring", "t2", "inverse", to=lambda m: [r[:1] for r in m]),
     "width mismatch in {path}: monitoring.t2.inverse is a matrix of 2 by 1 for a code of width 2"),
    ("T² rank past the code", _set("monitoring", "t2", "rank", to=3),
     "monitoring.t2.rank is 3, more than the code's width 2"),
    ("residual scale short", _set("monitoring", "residual_scale", to=lambda s: s[:2]),
     "width mismatch in {path}: monitoring.residual_scale is 2 numbers for a network of width 4"),
    ("confidence 1", _set("monitoring", "confidence", to=1.0),
     "monitoring.confidence is 1, not below 1"),
    ("versions as a list", _set("versions", to=["torch"]), "versions is a list, not an object"),
    ("a version as a number", _set("versions", "torch", to=2.13),
     "versions.torch is 2.13, not a version"),
    ("warnings as a number", _set("warnings", to=3), "warnings is 3, not a list of lines"),
    ("a warning not text", _set("warnings", to=["fine", None]),
     "warnings[1] is null, not a line of text"),
    ("restarts as a list", _set("restarts", to=[1, 2]), "restarts is a list, not an object"),
    ("an infinity in an entry kept as it is", _set("calibration_note", to=float("inf")),
     "calibration_note is not a finite number"),
    # Long lists are checked a block of numbers at a time: the place is still
    # the element's, past the first block and in a block of whole numbers.
    ("NaN deep in a long list", ("NaN", _set("notes", to=[0.5] * 70_000 + [RAW])),
     "notes[70000] is not a finite number"),
    ("a whole number past a float in a long list",
     ("1" + "0" * 400, _set("notes", to=[{"n": [1] * 70_000 + [RAW]}])),
     "notes[0].n[70000] is not a finite number"),
    ("a number as text among numbers", _set("result", "mms", "min_", 2, to="nan"),
     'result.mms.min_[2] is "nan", not a number'),
    # JSON lets a key repeat, the last one winning: a second "columns" would
    # rename the inputs.
    ("a key twice", ('["temp", "pressure", "flow", "level"], "columns": '
                     '["level", "flow", "pressure", "temp"]', _set("columns", to=RAW)),
     'the key "columns" appears twice in one object'),
    ("a key twice deep inside", ('3.5, "limit": 2.5', _set("monitoring", "q", "limit", to=RAW)),
     'the key "limit" appears twice in one object'),
]


def _damaged_text(document, damage):
    doc = copy.deepcopy(document)
    token = None
    if isinstance(damage, tuple):
        token, damage = damage
    damage(doc)
    text = json.dumps(doc)
    return text if token is None else text.replace(json.dumps(RAW), token)


@pytest.mark.parametrize("name, damage, message", DAMAGED, ids=[c[0] for c in DAMAGED])
def test_a_damaged_model_file_is_refused_naming_the_file_and_entry(files, tmp_path, capsys,
                                                                   name, damage, message):
    path = tmp_path / "damaged.json"
    path.write_text(_damaged_text(files["document"], damage))
    expected = (message.format(path=path) if "{path}" in message
                else f"{path} {message}" if message.startswith("was written")
                else f"{path} is a damaged kavelin model: {message}")

    with pytest.raises(ModelFileError) as caught:
        ModelFile.load(path)
    assert isinstance(caught.value, ValueError)
    assert expected in str(caught.value) and "\n" not in str(caught.value)

    assert score.main([str(path), str(files["data"]), "--out", str(tmp_path / "s.csv")]) == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and err.startswith("kavelin-score: error: ")
    assert expected in err, err
    assert not (tmp_path / "s.csv").exists()


def test_files_written_before_load_and_score_the_same(files, tmp_path):
    older = copy.deepcopy(files["document"])
    # Written before the limits' own confidence, the warnings and a null R².
    del older["monitoring"]["limit_confidence"], older["warnings"]
    older["result"]["r2"] = None
    (tmp_path / "older.json").write_text(json.dumps(older))
    model = ModelFile.load(tmp_path / "older.json")
    assert (model.warnings, model.monitoring.limit_confidence) == (None, None)
    assert np.isnan(model.r2)
    scores = {}
    for name, path in (("older", tmp_path / "older.json"), ("now", files["model"])):
        out = tmp_path / f"{name}.csv"
        assert score.main([str(path), str(files["data"]), "--out", str(out)]) == 0
        scores[name] = pd.read_csv(out)
    pd.testing.assert_frame_equal(scores["older"], scores["now"])


def test_a_file_without_q_divisors_scores_q_as_before(files, tmp_path):
    # Every file written before Q divided the residuals: no q_scale, and the
    # lowest format version that held it.
    older = copy.deepcopy(files["document"])
    del older["monitoring"]["q_scale"]
    older["format_version"] = 1
    (tmp_path / "older.json").write_text(json.dumps(older))
    model = ModelFile.load(tmp_path / "older.json")
    assert model.monitoring.q_scale is None
    assert model.to_document() == older   # and writes back as it was
    frame = files["frame"]
    scores = Scorer(model).score(frame)
    normalised = model.network.residuals(frame[model.columns].to_numpy()).normalised
    np.testing.assert_array_equal(scores["q"].to_numpy(), np.sum(np.square(normalised), axis=1))
    np.testing.assert_array_equal(scores["q_out"].to_numpy(),
                                  scores["q"].to_numpy() > model.monitoring.q.limit)
    # The same file with its divisors scores every other column the same.
    now = Scorer(ModelFile.from_document(files["document"])).score(frame)
    assert not np.array_equal(now["q"].to_numpy(), scores["q"].to_numpy())
    others = [c for c in scores.columns if c not in ("q", "q_out", "alarm")]
    pd.testing.assert_frame_equal(scores[others], now[others])


def _memory_error(*args, **kwargs):
    raise MemoryError


@pytest.mark.parametrize("content, patch, message", [
    ("[" * 100_000 + "]" * 100_000, None,
     "is not a kavelin model (JSON nested too deeply to read)"),
    ('{"format": "kavelin-model", "deep": ' + "[" * 100_000 + "]" * 100_000 + "}", None,
     "is not a kavelin model (JSON nested too deeply to read)"),
    ("{}", _memory_error, "is too large to read into memory"),
])
def test_a_model_file_that_cannot_be_held_is_one_line(files, tmp_path, capsys, monkeypatch,
                                                       content, patch, message):
    path = tmp_path / "model.json"
    path.write_text(content)
    if patch is not None:
        monkeypatch.setattr(json, "loads", patch)
    assert score.main([str(path), str(files["data"])]) == 2
    err = capsys.readouterr().err
    assert err == f"kavelin-score: error: {path} {message}\n"


@pytest.mark.parametrize("over", [-1, 0, 1])
def test_a_model_file_larger_than_the_limit_is_refused_before_it_is_read(
        files, tmp_path, capsys, monkeypatch, over):
    size = files["model"].stat().st_size
    monkeypatch.setattr(modelfile, "MAX_BYTES", size - over)
    refused = over > 0
    if not refused:
        assert ModelFile.load(files["model"]).columns == files["document"]["columns"]
    else:
        with monkeypatch.context() as unparsed:
            unparsed.setattr(json, "loads", None)  # refused before it is parsed
            with pytest.raises(ModelFileError, match="too large"):
                ModelFile.load(files["model"])
            assert score.main([str(files["model"]), str(files["data"])]) == 2
        assert capsys.readouterr().err == (
            f"kavelin-score: error: {files['model']} is too large for a kavelin model "
            f"({size:,} bytes; at most {size - 1:,} are read)\n")
    # max_bytes, for a model larger than any kavelin writes with sense
    assert ModelFile.load(files["model"], max_bytes=size).columns is not None


@pytest.mark.parametrize("over", [0, 1])
def test_a_model_read_from_a_pipe_is_held_to_the_limit_too(files, tmp_path, over):
    # A FIFO has no size to look at: at most the limit and one byte are read.
    text = files["model"].read_bytes()
    fifo = tmp_path / "model.fifo"
    os.mkfifo(fifo)

    def write():
        with contextlib.suppress(BrokenPipeError), open(fifo, "wb") as pipe:
            pipe.write(text)
    writer = threading.Thread(target=write)
    writer.start()
    try:
        if over:
            with pytest.raises(ModelFileError) as caught:
                ModelFile.load(fifo, max_bytes=len(text) - over)
            assert str(caught.value) == (f"{fifo} is too large for a kavelin model (more than "
                                         f"{len(text) - over:,} bytes)")
        else:
            assert ModelFile.load(fifo, max_bytes=len(text)).width == 4
    finally:
        writer.join(timeout=10)


def test_a_column_past_a_float_is_refused_by_name_and_nothing_written(tmp_path, capsys):
    rng = np.random.default_rng(0)
    frame = pd.DataFrame({"a": [1e308, -1e308] * 10, "b": rng.normal(size=20)})
    frame.to_csv(tmp_path / "data.csv", index=False)
    out = tmp_path / "model.json"
    assert train.main([str(tmp_path / "data.csv"), "--layer", "2,1", "--epochs", "1",
                       "--calibration", "0", "--seed", "0", "--out", str(out)]) == 2
    err = capsys.readouterr().err.strip().splitlines()
    last = err[-1]
    # Refused before training: no restated overflow warnings of the libraries.
    assert not any("warned" in line for line in err), err
    assert last == ("kavelin-train: error: column 'a' spans more than a float can hold "
                    "(-1e+308 to 1e+308): no model of it could score; nothing trained")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["data.csv"]


# ---------------------------------------------------------------- models of rows in time

def _record(rows=240, seed=0, width=4):
    rng = np.random.default_rng(seed)
    driver = np.zeros(rows)
    for i in range(1, rows):
        driver[i] = 0.8 * driver[i - 1] + rng.normal()
    noise = rng.normal(scale=0.2, size=(width, rows))
    return pd.DataFrame({name: (i + 1) * driver + noise[i]
                         for i, name in enumerate("abcd"[:width])})


@pytest.fixture(scope="module")
def in_time(tmp_path_factory):
    """Documents of models in time: lags 2 and smoothing (12 columns), smoothing
    alone, lags alone; and a record to score."""
    import warnings

    from kavelin_monitor import AutoencoderMonitor

    root = tmp_path_factory.mktemp("in-time-files")
    frame = _record()
    frame.to_csv(root / "data.csv", index=False)
    out = {"root": root, "data": root / "data.csv", "frame": frame}
    for name, settings in (("lagged", dict(lags=2, ewma=0.3)), ("smoothed", dict(ewma=0.3)),
                           ("lags_only", dict(lags=1))):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            monitor = AutoencoderMonitor(hidden=(4, 2), epochs=6, batch_size=16, seed=2,
                                         calibration=0.4, **settings).fit(frame)
        out[name] = json.loads(json.dumps(monitor.model_.to_document()))
    return out


def _renamed(index, to):
    def damage(doc):
        doc["columns"][index] = to
    return damage


D = "dynamics"
IN_TIME_DAMAGED = [
    # dynamics.lags against the columns
    ("lagged", "lags 5 on a lags-2 model", _set(D, "lags", to=5),
     "dynamics.lags is 5, but column 2 is 'c' where 5 lags of the first 2 columns put 'a@t-1'"),
    ("lagged", "lags 1 on a lags-2 model", _set(D, "lags", to=1),
     "dynamics.lags is 1, but column 6 is 'c@t-1' where 1 lag of the first 6 columns put "
     "'a@t-1'"),
    ("lagged", "lags 4 on a lags-2 model", _set(D, "lags", to=4),
     "width mismatch in {path}: a network of width 12 cannot hold 4 lags of its columns"),
    ("lagged", "lags 0 on a lags-2 model", _set(D, "lags", to=0),
     "dynamics.lags is 0, but the columns hold 2 lags of the first 4 ('a@t-1' …)"),
    ("lagged", "a lag column renamed", _renamed(5, "x@t-1"),
     "dynamics.lags is 2, but column 5 is 'x@t-1' where 2 lags of the first 4 columns put "
     "'b@t-1'"),
    ("lagged", "lag columns out of order", _all(_renamed(4, "b@t-1"), _renamed(5, "a@t-1")),
     "dynamics.lags is 2, but column 4 is 'b@t-1' where 2 lags of the first 4 columns put "
     "'a@t-1'"),
    ("lagged", "the dynamics of a lagged model deleted", _drop(D),
     "dynamics is missing, but the columns hold 2 lags of the first 4 ('a@t-1' …)"),
    # the alarm's flags against the statistics the file holds
    ("smoothed", "the dynamics of a smoothed model deleted", _drop(D),
     "monitoring.alarm names q_ewma_out, but the file holds no limit of the smoothed Q "
     "(its dynamics entry)"),
    ("smoothed", "the smoothed T² limit removed",
     _all(_set("monitoring", "alarm", to=["q_ewma_out", "t2_ewma_out"]), _set(D, "t2", to=None)),
     "monitoring.alarm names t2_ewma_out, but the file holds no limit of the smoothed T² "
     "(its dynamics entry)"),
    ("smoothed", "predictors before version 5", _set("format_version", to=4),
     "dynamics.q.allowance is in a file of format version 4, which has none"),
    ("smoothed", "predictors without an allowance before version 5",
     _all(_set("format_version", to=4), _drop(D, "q", "allowance"), _drop(D, "t2", "allowance")),
     "dynamics.predictors is in a file of format version 4, which has none"),
    ("smoothed", "a negative allowance", _set(D, "q", "allowance", to=-0.1),
     "dynamics.q.allowance is -0.1, not at least 0"),
    ("smoothed", "the smoothed raw Q before version 6", _set("format_version", to=5),
     "dynamics.level is in a file of format version 5, which has none"),
    ("smoothed", "the smoothed raw Q without predictors", _set(D, "predictors", to=None),
     "dynamics.level is the limit of the smoothed raw Q beside smoothed prediction errors, but "
     "dynamics.predictors is null"),
    ("smoothed", "the smoothed raw Q's limit removed", _set(D, "level", to=None),
     "monitoring.alarm names q_level_out, but the file holds no limit of the smoothed raw Q "
     "(dynamics.level)"),
    ("smoothed", "predictors of the wrong width", _set(D, "predictors", "sigma", to=[1.0, 2.0]),
     "width mismatch in {path}: dynamics.predictors.sigma is 2 numbers where 4 numbers belong "
     "to a network of width 4 and code 2 at order 2"),
    ("smoothed", "a predictor's error spread of 0", _set(D, "predictors", "sigma", 3, to=0.0),
     "dynamics.predictors.sigma[3] is 0, not above 0"),
    ("smoothed", "predictors without a code's whitening", _set(D, "predictors", "whiten", to=None),
     "dynamics.predictors.centre is given, but whiten is null"),
    ("smoothed", "predictors at λ 1", _all(_set(D, "ewma", to=1.0), _set(D, "q", to=None),
                                           _set(D, "t2", to=None),
                                           _set("monitoring", "alarm", to=["q_out", "t2_out"])),
     "dynamics.predictors are those of smoothed statistics, but dynamics.ewma is 1 (no "
     "smoothing)"),
    ("smoothed", "a raw limit removed under its smoothed one", _set("monitoring", "t2", to=None),
     "dynamics.t2 is the limit of the smoothed T2, but monitoring.t2 is null"),
    ("smoothed", "smoothed limits at λ 1", _set(D, "ewma", to=1.0),
     "dynamics.q is the limit of a smoothed statistic, but dynamics.ewma is 1 (no smoothing)"),
    ("smoothed", "smoothing without monitoring", _drop("monitoring"),
     "dynamics.ewma is 0.3, but the file holds no monitoring limits to smooth"),
    ("smoothed", "λ above 1", _set(D, "ewma", to=1.0000001), "dynamics.ewma is 1, not at most 1"),
    ("smoothed", "λ 0", _set(D, "ewma", to=0), "dynamics.ewma is 0, not above 0"),
    ("smoothed", "a smoothed limit's confidence 1.5", _set(D, "q", "confidence", to=1.5),
     "dynamics.q.confidence is 1.5, not below 1"),
    ("smoothed", "a smoothed limit's confidence 1", _set(D, "t2", "confidence", to=1),
     "dynamics.t2.confidence is 1, not below 1"),
    ("smoothed", "an unknown smoothing method", _set(D, "q", "method", to="ewma"),
     'dynamics.q.method is "ewma", not acf, ar1 or iid'),
    ("lags_only", "a persistence rule before version 4", _set("monitoring", "persist", to=[2, 3]),
     "monitoring.persist is in a file of format version 3, which has none"),
    ("lags_only", "a persistence rule of K above N",
     _all(_set("format_version", to=4), _set("monitoring", "persist", to=[3, 2])),
     "monitoring.persist is a list, not [K, N] with 1 ≤ K ≤ N"),
    ("lags_only", "version 4 without q_scale",
     _all(_set("format_version", to=4), _drop("monitoring", "q_scale")),
     "monitoring.q_scale is missing in a file of format version 4 (null for a Q of undivided "
     "residuals)"),
]


@pytest.mark.parametrize("which, name, damage, message", IN_TIME_DAMAGED,
                         ids=[c[1] for c in IN_TIME_DAMAGED])
def test_a_model_in_time_that_lies_about_its_dynamics_is_refused(in_time, tmp_path, capsys,
                                                                  which, name, damage, message):
    path = tmp_path / "damaged.json"
    path.write_text(_damaged_text(in_time[which], damage))
    expected = (message.format(path=path) if "{path}" in message
                else f"{path} is a damaged kavelin model: {message}")
    with pytest.raises(ModelFileError) as caught:
        ModelFile.load(path)
    assert expected in str(caught.value) and "\n" not in str(caught.value)
    assert score.main([str(path), str(in_time["data"])]) == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and expected in err, err


@pytest.mark.parametrize("name, damage, message", [
    ("T² removed", _set("monitoring", "t2", to=None),
     "monitoring.alarm names t2_out, but the file holds no limit of T²"),
    ("Q removed", _set("monitoring", "q", to=None),
     "monitoring.alarm names q_out, but the file holds no limit of Q"),
    ("an unknown flag", _set("monitoring", "alarm", to=["q_out", "bogus"]),
     "monitoring.alarm is a list, not a list of the flags q_out, t2_out, out_of_limit, "
     "q_ewma_out, t2_ewma_out, q_level_out"),
    ("a smoothed flag in a static model", _set("monitoring", "alarm", to=["q_ewma_out"]),
     "monitoring.alarm names q_ewma_out, but the file holds no limit of the smoothed Q (its "
     "dynamics entry)"),
    ("version 3 without Q's divisors", _drop("monitoring", "q_scale"),
     "monitoring.q_scale is missing in a file of format version 3, whose Q divides the "
     "residuals by it"),
])
def test_a_static_model_whose_alarm_cannot_be_raised_is_refused(files, tmp_path, name, damage,
                                                                 message):
    path = tmp_path / "damaged.json"
    path.write_text(_damaged_text(files["document"], damage))
    with pytest.raises(ModelFileError, match="^" + re.escape(
            f"{path} is a damaged kavelin model: {message}") + "$"):
        ModelFile.load(path)


@pytest.mark.parametrize("lam, read", [(1.0, True), (0.999, True), (1e-9, True)])
def test_any_lambda_above_0_and_up_to_1_reads(in_time, tmp_path, lam, read):
    # λ 1 is a model in time without smoothing; below it, smoothing.
    which = "lags_only" if lam == 1.0 else "smoothed"
    doc = copy.deepcopy(in_time[which])
    doc["dynamics"]["ewma"] = lam
    path = tmp_path / "m.json"
    path.write_text(json.dumps(doc))
    model = ModelFile.load(path)
    assert model.to_document() == doc
    assert (model.smoothing is None) == (lam == 1.0)
    Scorer(model).score(in_time["frame"].iloc[:20])


def test_files_in_time_load_and_write_back_as_they_were(in_time):
    for which in ("lagged", "smoothed", "lags_only"):
        doc = in_time[which]
        assert ModelFile.from_document(copy.deepcopy(doc)).to_document() == doc, which
    assert in_time["lags_only"]["dynamics"] == {"lags": 1, "ewma": 1.0, "q": None, "t2": None}


def test_columns_named_as_lags_are_refused_before_training(tmp_path, capsys):
    frame = _record(rows=60, width=2).rename(columns={"b": "a@t-1"})
    frame.to_csv(tmp_path / "data.csv", index=False)
    assert train.main([str(tmp_path / "data.csv"), "--hidden", "1", "--epochs", "1",
                       "--out", str(tmp_path / "m.json")]) == 2
    err = capsys.readouterr().err.strip().splitlines()
    assert err[-1] == (f"kavelin-train: error: the columns of {tmp_path / 'data.csv'} are named "
                       "as lags of the first 1 ('a@t-1' …), as a model's with --lags 1 are: "
                       "rename them")
    assert not (tmp_path / "m.json").exists()


def test_files_of_prediction_errors_written_before_the_level_score_as_they_did(in_time):
    # Version 5: smoothed prediction errors alone in the alarm, no smoothed
    # raw Q; read, written back and scored as they were.
    doc = copy.deepcopy(in_time["lagged"])
    del doc["dynamics"]["level"]
    doc["monitoring"]["alarm"] = [f for f in doc["monitoring"]["alarm"] if f != "q_level_out"]
    doc["format_version"] = 5
    note = doc["dynamics"]["note"]
    end = "the alarm is the smoothed Q"
    doc["dynamics"]["note"] = note[:note.index(end) + len(end)]
    model = ModelFile.from_document(copy.deepcopy(doc))
    assert model.to_document() == doc and model.smoothing.level is None
    frame = in_time["frame"].iloc[:80].copy()
    frame.loc[40:, "b"] += 3.0
    scores = Scorer(model).score(frame)
    assert "q_level" not in scores and "q_level_out" not in scores
    flags = doc["monitoring"]["alarm"]
    np.testing.assert_array_equal(scores["alarm"], scores[flags].any(axis=1))
    assert set(scores["alarm"]) == {True, False}


def test_files_in_time_written_before_score_as_they_did(in_time):
    # Written before Q divided the residuals (version 2), and before the
    # alarm's flags were named: that alarm is any flag the scores hold.
    named = copy.deepcopy(in_time["smoothed"])
    del named["monitoring"]["q_scale"]
    for key in ("predictors", "note", "level"):    # smoothing the statistics as they are
        del named["dynamics"][key]
    named["monitoring"]["alarm"] = ["q_ewma_out", "t2_ewma_out"]
    for name in ("q", "t2"):
        del named["dynamics"][name]["allowance"]
    named["format_version"] = 2
    named["monitoring"]["q"]["limit"] = 1e-9   # raw Q beyond it on every row
    unnamed = copy.deepcopy(named)
    del unnamed["monitoring"]["alarm"]
    frame = in_time["frame"].iloc[:80].copy()
    frame.loc[40:45, "b"] += 8.0        # a lasting change: the smoothed flags
    alarms = []
    for doc, flags in ((named, ["q_ewma_out", "t2_ewma_out"]),
                       (unnamed, ["q_out", "t2_out", "out_of_limit", "q_ewma_out",
                                  "t2_ewma_out"])):
        model = ModelFile.from_document(copy.deepcopy(doc))
        assert model.to_document() == doc
        scores = Scorer(model).score(frame)
        residuals = scores[[f"residual_{c}" for c in model.columns]].to_numpy()
        np.testing.assert_allclose(scores["q"], np.sum(residuals ** 2, axis=1), rtol=1e-12)
        np.testing.assert_array_equal(scores["alarm"], scores[flags].any(axis=1))
        alarms.append(scores["alarm"].to_numpy())
    assert set(alarms[0]) == {True, False} and alarms[1].all()
