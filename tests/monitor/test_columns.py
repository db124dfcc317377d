"""Which columns a model takes: constant columns left out and recorded,
--keep-constant, --exclude, nearly constant columns named, a left-out
column that moves at scoring; and the suggestions for mistyped names."""

import json

import numpy as np
import pytest

from kavelin_monitor import AutoencoderMonitor, frozen, hints
from kavelin_monitor.cli import score, train
from kavelin_monitor.errors import DataError, ModelFileError
from kavelin_monitor.modelfile import ModelFile
from plant import COLUMNS, make_frame, strict_json

SMALL = ["--hidden", "2", "--epochs", "1", "--seed", "1", "--quiet"]


def _lines(err, start):
    return [line for line in err.splitlines() if line.startswith(start)]


def _moves(err):
    """kavelin-score's notes but those restating the model's training warnings."""
    return [line for line in _lines(err, "kavelin-score: note: ")
            if "trained with a warning" not in line]


@pytest.fixture
def frozen_file(tmp_path):
    """The plant's table with 'flow' and 'level' frozen."""
    path = tmp_path / "frozen.csv"
    make_frame().assign(flow=2.0, level=0.75, dead=-0.0).to_csv(path, index=False)
    return path


def _train(tmp_path, data, *options):
    out = tmp_path / "model.json"
    rc = train.main([str(data), *SMALL, "--out", str(out), *options])
    return rc, out


def test_constant_columns_are_left_out_in_one_note_and_recorded(tmp_path, capsys, frozen_file):
    rc, out = _train(tmp_path, frozen_file)
    err = capsys.readouterr().err
    assert rc == 0, err
    assert _lines(err, "kavelin-train: note: ") == [
        f"kavelin-train: note: {frozen_file}: left out 3 columns constant over the 80 training rows: "
        "'flow' (2), 'level' (0.75), 'dead' (0); --keep-constant keeps them"]
    assert not [line for line in _lines(err, "kavelin-train: warning: ") if "constant" in line]
    text = out.read_text()
    document = strict_json(text)
    assert document["columns"] == ["temp", "pressure"]
    assert document["left_out"] == {"constant": {"flow": 2.0, "level": 0.75, "dead": 0.0}}
    # Read and written again, the model file is the same document.
    model = ModelFile.load(out)
    assert model.left_out_constant == {"flow": 2.0, "level": 0.75, "dead": 0.0}
    assert model.to_document() == document
    assert AutoencoderMonitor.load(out).columns_ == ["temp", "pressure"]


@pytest.mark.parametrize("options, columns", [
    (["--keep-constant"], [*COLUMNS, "dead"]),
    # Named columns are taken as named, constant or not.
    (["--columns", "temp,pressure,level"], ["temp", "pressure", "level"]),
])
def test_kept_constant_columns_give_one_warning_line(tmp_path, capsys, frozen_file, options,
                                                     columns):
    rc, out = _train(tmp_path, frozen_file, *options)
    err = capsys.readouterr().err
    assert rc == 0, err
    document = strict_json(out.read_text())
    assert document["columns"] == columns and "left_out" not in document
    frozen_ones = [c for c in ("flow", "level", "dead") if c in columns]
    constant = [line for line in _lines(err, "kavelin-train: warning: ") if "constant" in line]
    assert len(constant) == 1, err
    for name in frozen_ones:
        assert f"'{name}'" in constant[0]
    assert "left out" not in err


def test_a_table_of_constant_columns_only_is_refused(tmp_path, capsys):
    path = tmp_path / "dead.csv"
    make_frame()[["batch"]].assign(a=1.0, b=2.0).to_csv(path, index=False)
    rc, _ = _train(tmp_path, path)
    err = capsys.readouterr().err
    assert rc == 2 and "every column of" in err and "--keep-constant" in err


def test_exclude_leaves_columns_out(tmp_path, capsys):
    data = tmp_path / "data.csv"
    make_frame().to_csv(data, index=False)
    out = tmp_path / "model.json"
    rc = train.main([str(data), *[o for o in SMALL if o != "--quiet"], "--out", str(out),
                     "--exclude", "pressure,level"])
    assert rc == 0
    assert strict_json(out.read_text())["columns"] == ["temp", "flow"]
    assert "not used: batch, pressure, level" in capsys.readouterr().out


@pytest.mark.parametrize("options, fragment", [
    (["--exclude", "presure"],
     "has no column 'presure' (did you mean 'pressure'?) to leave out with --exclude"),
    (["--exclude", "flow", "--columns", "temp,flow"],
     "'flow' both named in --columns and left out with --exclude"),
    (["--exclude", "flow,"], "--exclude needs names separated by commas"),
])
def test_exclude_refusals_are_one_line(tmp_path, capsys, options, fragment):
    data = tmp_path / "data.csv"
    make_frame().to_csv(data, index=False)
    rc, out = _train(tmp_path, data, *options)
    lines = capsys.readouterr().err.strip().splitlines()
    assert rc == 2 and len(lines) == 1 and fragment in lines[0], lines
    assert not out.exists()


def test_a_left_out_column_that_moves_is_counted_at_scoring(tmp_path, capsys, frozen_file):
    rc, model = _train(tmp_path, frozen_file)
    assert rc == 0
    moving = make_frame().assign(flow=2.0, level=0.75, dead=0.0)
    moving.loc[[3, 11, 12, 70], "level"] = [0.75 + 0.5, 0.75 - 1.25, 0.75, 0.75 + 0.1]
    moving.loc[40, "flow"] = np.nan  # an empty cell is no move
    new = tmp_path / "new.csv"
    moving.to_csv(new, index=False)
    capsys.readouterr()
    # Chunks of 7 rows: the count goes on across them.
    assert score.main([str(model), str(new), "--summary-only", "--chunk-size", "7"]) == 0
    notes = _moves(capsys.readouterr().err)
    assert notes == ["kavelin-score: note: 'level', left out as constant at 0.75 in training, "
                     "moves in 3 samples (largest |change| 1.25): the model does not watch it"]

    # Left-out columns missing from the data, or holding their value, say nothing.
    for frame in (make_frame().drop(columns=["flow", "level"]).assign(dead=0.0),
                  make_frame().assign(flow=2.0, level=0.75, dead=0.0)):
        frame.to_csv(new, index=False)
        assert score.main([str(model), str(new), "--summary-only"]) == 0
        assert _moves(capsys.readouterr().err) == []


def test_moves_of_several_columns_in_one_line():
    moves = frozen.Moves({"a": 1.0, "b": -2.0, "c": 0.0})
    import pandas as pd

    moves.add(pd.DataFrame({"c": [0.0, 0.0], "b": [-2.0, 3.0], "a": ["1", "x"]}))
    moves.add(pd.DataFrame({"b": [-2.5, -2.0], "a": [1.0, 1.5]}))
    assert {n: (m.samples, m.largest) for n, m in moves.moved().items()} == {
        "a": (1, 0.5), "b": (2, 5.0)}
    assert list(moves.moved()) == ["a", "b"]  # the model's order


# A hundred rows: one other value (1 in 100) is nearly constant, two are not;
# among two hundred rows two other values still are.
@pytest.mark.parametrize("rows, others, near", [
    (100, 1, True), (100, 2, False), (200, 2, True), (200, 3, False), (100, 0, False),
])
def test_nearly_constant_boundary(rows, others, near):
    column = np.full(rows, 5.0)
    column[:others] = 5.5 + np.arange(others)
    live = np.linspace(0, 1, rows)
    matrix = np.column_stack([live, column])
    assert frozen.nearly_constant(matrix, ["live", "tag"]) == (["tag"] if near else [])
    assert frozen.constant_columns(matrix, ["live", "tag"]) == ({} if others else {"tag": 5.0})


def test_a_quantised_live_reading_is_not_nearly_constant():
    # A reactor temperature read to 0.002 over a spread of 0.019: eleven values.
    rng = np.random.default_rng(3)
    reading = 120.4 + np.round(rng.normal(scale=0.004, size=500) / 0.002) * 0.002
    assert 8 <= len(np.unique(reading)) <= 14
    assert frozen.nearly_constant(reading[:, None], ["xmeas_9"]) == []


def test_nearly_constant_columns_are_kept_and_named_in_one_warning(tmp_path, capsys):
    frame = make_frame(rows=100)
    frame["stuck"] = 3.0
    frame.loc[50, "stuck"] = 3.5
    frame["valve"] = 1.0
    frame.loc[99, "valve"] = 0.0
    data = tmp_path / "data.csv"
    frame.to_csv(data, index=False)
    rc, out = _train(tmp_path, data)
    err = capsys.readouterr().err
    assert rc == 0, err
    assert _lines(err, "kavelin-train: warning: 2 columns") == [
        "kavelin-train: warning: 2 columns 'stuck', 'valve' hold one value in at least 99% of "
        "the training rows: kept, but check that they are live; a frozen tag that moves in "
        "new data raises alarms"]
    document = strict_json(out.read_text())
    assert document["columns"] == [*COLUMNS, "stuck", "valve"]
    assert any("'stuck', 'valve'" in w for w in document["warnings"])


@pytest.mark.parametrize("entry, fragment", [
    ([1], "left_out is a list, not an object"),
    ({"constant": [1]}, "left_out.constant is a list, not an object"),
    ({"constant": {"level": "x"}}, 'left_out.constant.level is "x", not a number'),
])
def test_a_damaged_left_out_entry_is_named(tmp_path, capsys, frozen_file, entry, fragment):
    rc, out = _train(tmp_path, frozen_file)
    document = json.loads(out.read_text())
    document["left_out"] = entry
    out.write_text(json.dumps(document))
    with pytest.raises(ModelFileError, match="damaged kavelin model: " + fragment.replace(
            "[", r"\[")):
        ModelFile.load(out)


def test_other_left_out_kinds_are_kept(tmp_path, capsys, frozen_file):
    rc, out = _train(tmp_path, frozen_file)
    document = json.loads(out.read_text())
    document["left_out"]["dead"] = {"tag9": "no signal"}
    assert ModelFile.from_document(document).to_document() == document


def test_the_library_leaves_constant_columns_out_and_takes_exclude():
    frame = make_frame().assign(level=0.75)
    est = AutoencoderMonitor(hidden=(2,), epochs=1, seed=1)
    with pytest.warns(UserWarning):
        est.fit(frame, exclude=["pressure"])
    assert est.columns_ == ["temp", "flow"]
    assert est.model_.left_out == {"constant": {"level": 0.75}}
    with pytest.warns(UserWarning, match="column 'level' is constant"):
        est.fit(frame, keep_constant=True)
    assert est.columns_ == COLUMNS and est.model_.left_out is None


# ---------------------------------------------------------------- suggestions

@pytest.mark.parametrize("name, choices, expected", [
    ("Date", ["data", "date"], "date"),           # a case difference first
    ("DATE", ["dates", "Date"], "Date"),
    ("cpii", ["cpu", "cpi", "time"], "cpi"),
    ("presure", COLUMNS, "pressure"),
    ("zzz", COLUMNS, None),
    ("temp", COLUMNS, None),                      # nothing to suggest for a name that is there
])
def test_closest_names(name, choices, expected):
    assert hints.closest(name, choices) == expected


@pytest.mark.parametrize("prog, argv, fragment", [
    ("kavelin-train", ["{data}", "--hiden", "2", "--out", "{out}"],
     "unrecognized arguments: --hiden 2 (did you mean --hidden?)"),
    # (--epoch is taken for --epochs, as argparse takes a prefix of one option)
    ("kavelin-train", ["{data}", "--hidden=2", "--epoch", "1", "--batchsize", "8", "--colums",
                       "temp", "--out", "{out}"],
     "(did you mean --batch-size for --batchsize, --columns for --colums?)"),
    ("kavelin-score", ["{model}", "{data}", "--format", "CSV"],
     "invalid choice: 'CSV' (choose from 'csv', 'parquet') (did you mean 'csv'?)"),
    ("kavelin-train", ["{data}", "--hidden", "2", "--columns", "temp,presure", "--out", "{out}"],
     "has no column 'presure' (did you mean 'pressure'?)"),
    ("kavelin-train", ["{data}", "--hidden", "2", "--index-column", "Batch", "--out", "{out}"],
     "has no index column 'Batch' (did you mean 'batch'?)"),
    ("kavelin-score", ["{model}", "{renamed}"],
     "lacks column 'level' of the model (did you mean 'Level'?)"),
    ("kavelin-score", ["{model}", "{data}", "--index-column", "Batch"],
     "has no index column 'Batch' (did you mean 'batch'?)"),
])
def test_a_mistyped_name_gets_a_suggestion(files, tmp_path, capsys, prog, argv, fragment):
    renamed = tmp_path / "renamed.csv"
    files["frame"].rename(columns={"level": "Level"}).to_csv(renamed, index=False)
    names = dict(data=files["data"], model=files["model"], renamed=renamed,
                 out=tmp_path / "out.json")
    main = train.main if prog == "kavelin-train" else score.main
    rc = main([a.format(**names) for a in argv])
    lines = capsys.readouterr().err.strip().splitlines()
    assert rc == 2 and len(lines) == 1, lines
    assert lines[0].startswith(f"{prog}: error: ") and fragment in lines[0], lines[0]


def test_column_errors_of_the_library_suggest_too():
    from kavelin_monitor.columns import column_matrix

    with pytest.raises(DataError, match=r"has no column 'Temp' \(did you mean 'temp'\?\), "
                                        r"'zzz'$"):
        column_matrix(make_frame(), ["Temp", "zzz"], "the data")


def test_sample_beyond_the_data_with_summary_only_writes_no_scores(files, tmp_path, capsys):
    rc = score.main([str(files["model"]), str(files["data"]), "--summary-only",
                     "--contributions", str(tmp_path / "c.png"), "--sample", "500"])
    err = capsys.readouterr().err
    assert rc == 2
    assert "has 80 samples (0 to 79); no chart" in err and "scores are written" not in err
