"""Real-world CSV files: separators, decimal marks, headers, encodings and
the columns that must not be taken as process variables."""

import io
import json

import numpy as np
import pytest

from kavelin_monitor import reading as tables
from kavelin_monitor.notices import KavelinWarning
from kavelin_monitor.cli import train

ROWS = 12


def _values():
    rng = np.random.default_rng(4)
    a = rng.normal(size=ROWS)
    return np.column_stack([10 + a, 200 + 5 * a + rng.normal(size=ROWS),
                            -3 * a + rng.normal(scale=0.2, size=ROWS)])


def csv_text(sep=",", decimal=".", header=("x", "y", "z"), lead=(), tail="", cell=None,
             extra=None, header_tail=None):
    """The three variables as a CSV text; cell=(row, column, text) puts text
    in one cell, extra=(name, values) adds a first column, tail ends each line
    (header_tail the header line, if it differs)."""
    values = _values()
    names = list(header) if header else None
    lines = list(lead)
    if extra is not None:
        names = [extra[0], *names] if names else None
    if names:
        lines.append(sep.join(names) + (tail if header_tail is None else header_tail))
    for i, row in enumerate(values):
        cells = [repr(float(v)).replace(".", decimal) for v in row]
        if cell is not None and cell[0] == i:
            cells[cell[1]] = cell[2]
        if extra is not None:
            cells = [str(extra[1][i]), *cells]
        lines.append(sep.join(cells) + tail)
    return "\n".join(lines) + "\n"


XYZ = ["x", "y", "z"]


def _same_values(frame):
    # Older pandas parse floats to within one unit in the last place.
    np.testing.assert_allclose(frame.to_numpy(), _values(), rtol=1e-15, atol=0)

# name, file content, options, expected columns (None: refused), a fragment of
# the error (when refused) or of a note/warning on stderr.
MESSY = [
    ("semicolons and decimal commas", csv_text(";", ","), [], None,
     "{path} holds text in 3 columns of numbers: 'x' (12 cells: 12 numbers with a comma such "
     "as '9,"),
    ("... read with --decimal ,", csv_text(";", ","), ["--decimal", ","], XYZ, ""),
    ("the wrong separator given", csv_text(";", ","), ["--sep", ","], None,
     "parses into one column with separator ',', but its first line holds ';': give --sep ';'"),
    ("tabs", csv_text("\t"), [], XYZ, ""),
    ("explicit tab", csv_text("\t"), ["--sep", "tab"], XYZ, ""),
    ("no header", csv_text(header=None), [], [repr(float(v)) for v in _values()[0]],
     "warning: the header of {path} looks like data"),
    ("... read with --no-header", csv_text(header=None), ["--no-header"], ["c0", "c1", "c2"], ""),
    ("an integer time column", csv_text(extra=("t", [60 * i for i in range(ROWS)])), [], XYZ,
     "note: {path}: not taken as process variable: 't' (its name); name the columns to use "
     "with --columns to include it"),
    ("a counter column", csv_text(extra=("counter", [5 + 3 * i for i in range(ROWS)])), [], XYZ,
     "'counter' (it rises by a constant step)"),
    ("trailing separators", csv_text(tail=",,"), [], XYZ,
     "note: {path}: dropped 2 empty columns (Unnamed: 3, Unnamed: 4)"),
    ("trailing separators on the data lines only", csv_text(";", ",", tail=";", header_tail=""),
     ["--decimal", ","], XYZ, ""),
    ("a question mark", csv_text(cell=(6, 1, "?")), [], None,
     "column 'y' of {path} holds numbers and text (1 cell: '?', first in row 7); give "
     "--na-values '?' to read it as missing"),
    ("a thousands separator", csv_text(sep=";", cell=(2, 0, "1,234")), [], None,
     "(1 cell: '1,234', first in row 3); a decimal comma? give --decimal ','"),
    ("duplicate names", csv_text(header=("x", "y", "x")), [], None,
     "repeats the column name 'x'; rename them"),
    ("comments and a preamble", csv_text(lead=("exported by the historian", "# unit: degC")),
     ["--skip-rows", "1", "--comment", "#"], XYZ, ""),
    # A comment line with the table's separator in it, and one without.
    ("a comment line", csv_text(lead=("# exported from historian, plant 3",)), [], None,
     "{path} begins with 1 line starting with '#' before its header (comments?): give "
     "--comment '#'"),
    ("... read with --comment", csv_text(lead=("# exported from historian, plant 3",)),
     ["--comment", "#"], XYZ, ""),
    ("a preamble", csv_text(lead=("Plant 3 export", "units: degC bar", "")), [], None,
     "{path} has 3 lines before its header that do not split like the table below them "
     "(a preamble?): give --skip-rows 3"),
    ("a preamble after skipped lines", csv_text(lead=("x", "Plant 3", "from 2018-01-02")),
     ["--skip-rows", "1"], None, "give --skip-rows 3"),
    ("... read with --skip-rows", csv_text(lead=("Plant 3 export", "units: degC bar", "")),
     ["--skip-rows", "3"], XYZ, ""),
    # A header line of one field fewer than a wide table: a short preamble line.
    ("a preamble line of two fields", csv_text(lead=("exported,2018-01-02",),
                                               extra=("tag", list(range(5, 5 + ROWS)))),
     [], None, "give --skip-rows 1"),
]


@pytest.mark.parametrize("name, content, options, columns, fragment", MESSY,
                         ids=[case[0] for case in MESSY])
def test_messy_files(tmp_path, capsys, name, content, options, columns, fragment):
    path = tmp_path / "data.csv"
    path.write_text(content)
    out = tmp_path / "model.json"
    width = len(columns) if columns else 3
    # Calibrated on the training rows: the scaler sees every row of the file.
    rc = train.main([str(path), "--layer", f"{width},2", "--epochs", "1", "--calibration", "0",
                     "--out", str(out), *options])
    err = capsys.readouterr().err
    fragment = fragment.format(path=path)
    if columns is None:
        lines = err.strip().splitlines()
        assert rc == 2 and len(lines) == 1 and fragment in lines[0], err
        assert "--layer" not in lines[0]  # no width hint from a misread file
        assert not out.exists()
        return
    assert rc == 0, err
    assert fragment in err
    document = json.loads(out.read_text())
    assert document["columns"] == columns
    if name != "no header":  # that one lost its first row, as the warning says
        # The scaler saw the values of the file, not zeros or a lost row.
        span = np.ptp(_values(), axis=0)
        np.testing.assert_allclose(document["result"]["mms"]["scale_"], 1 / span, rtol=1e-12)


def test_a_file_without_header_read_as_one_loses_its_first_row(tmp_path, capsys):
    path = tmp_path / "data.csv"
    path.write_text(csv_text(header=None))
    with pytest.warns(KavelinWarning, match="looks like data.*header=False"):
        frame = tables.read_table(path)
    assert len(frame) == ROWS - 1
    frame = tables.read_table(path, tables.ReadOptions(header=False))
    assert len(frame) == ROWS and list(frame.columns) == ["c0", "c1", "c2"]
    _same_values(frame)


@pytest.mark.parametrize("encoding", ["latin-1", "utf-16"])
def test_encoding(tmp_path, capsys, encoding):
    path = tmp_path / "data.csv"
    path.write_bytes(csv_text(header=("temp °C", "y", "z")).encode(encoding))
    rc = train.main([str(path), "--layer", "3,2", "--epochs", "1",
                     "--out", str(tmp_path / "m.json")])
    err = capsys.readouterr().err.strip()
    assert rc == 2 and "not utf-8 text" in err and "give --encoding" in err
    frame = tables.read_table(path, tables.ReadOptions(encoding=encoding))
    assert list(frame.columns) == ["temp °C", "y", "z"]
    _same_values(frame)


def test_standard_input_and_a_fifo_are_read(tmp_path, monkeypatch, capsys):
    import os
    import sys
    import threading

    content = csv_text(";", ",").encode()
    monkeypatch.setattr(sys, "stdin", io.TextIOWrapper(io.BytesIO(content)))
    frame = tables.read_table("-", tables.ReadOptions(decimal=","))
    _same_values(frame)

    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)

    def feed():
        with open(fifo, "wb") as handle:
            handle.write(content)
    feeder = threading.Thread(target=feed, daemon=True)
    feeder.start()
    frame = tables.read_table(fifo, tables.ReadOptions(decimal=","))
    feeder.join(timeout=30)
    _same_values(frame)


@pytest.mark.parametrize("argv, fragment", [
    (["--sep", ";;"], "--sep needs one character or 'auto'"),
    (["--decimal", ""], "--decimal needs one character"),
    (["--sep", ",", "--decimal", ","], "--sep and --decimal are both ','"),
    (["--encoding", "klingon"], "unknown --encoding 'klingon'"),
    (["--skip-rows", "-1"], "--skip-rows needs a whole number"),
    (["--comment", "##"], "--comment needs one character"),
])
def test_bad_reading_options(tmp_path, capsys, argv, fragment):
    path = tmp_path / "data.csv"
    path.write_text(csv_text())
    rc = train.main([str(path), "--layer", "3,2", "--out", str(tmp_path / "m.json"), *argv])
    err = capsys.readouterr().err.strip().splitlines()
    assert rc == 2 and len(err) == 1 and fragment in err[0], err


def test_the_selection_is_printed_before_the_layer_width_is_refused(tmp_path, capsys):
    path = tmp_path / "data.csv"
    path.write_text(csv_text(extra=("sample", list(range(ROWS)))))
    rc = train.main([str(path), "--layer", "4,2", "--out", str(tmp_path / "m.json")])
    captured = capsys.readouterr()
    assert rc == 2
    assert "using the numeric columns (3): x, y, z; not used: sample" in captured.out
    assert captured.err.strip().splitlines()[-1].endswith(
        "--layer starts with width 4 but 3 columns are selected; start it with 3 "
        "(or give --hidden 2)")


@pytest.mark.parametrize("width", [10_000, 100_000])
def test_a_header_wider_than_the_sniffed_head_is_read_whole(tmp_path, width):
    names = [f"sensor_{i:06d}" for i in range(width)]
    assert len(",".join(names)) > tables.HEAD_BYTES
    rows = np.arange(3 * width, dtype=np.float64).reshape(3, width) / 7
    path = tmp_path / "wide.csv"
    path.write_text("\n".join([",".join(names)] + [",".join(repr(float(v)) for v in r) for r in rows]) + "\n")
    frame = tables.read_table(path)
    assert frame.columns.tolist() == names
    np.testing.assert_array_equal(frame.to_numpy(), rows)


def test_ten_thousand_columns_train_and_score(tmp_path, capsys):
    from kavelin_monitor.cli import score

    width = 10_000
    rng = np.random.default_rng(0)
    path = tmp_path / "wide.csv"
    names = [f"s{i}" for i in range(width)]
    rows = rng.normal(size=(4, width))
    path.write_text("\n".join([",".join(names)] + [",".join(f"{v:.4f}" for v in r)
                                                   for r in rows]) + "\n")
    model = tmp_path / "model.json"
    assert train.main([str(path), "--hidden", "1", "--epochs", "1", "--calibration", "0",
                       "--seed", "0", "--out", str(model)]) == 0
    err = capsys.readouterr().err
    assert "only 4 training rows for layer 10000,1: a model worth using needs at least " \
           "100000" in err
    out = tmp_path / "scores.csv"
    assert score.main([str(model), str(path), "--out", str(out)]) == 0
    import pandas as pd
    scores = pd.read_csv(out)
    # Four rows are too few for a Q limit: no q_out.
    assert len(scores) == 4 and scores.shape[1] == 2 + 2 * width + 6


@pytest.mark.parametrize("decimal, first", [(".", "10,5"), (",", 10.5)])
def test_semicolons_are_sniffed_before_the_commas_inside_names_and_numbers(tmp_path, decimal,
                                                                          first):
    path = tmp_path / "data.csv"
    path.write_text("temp, °C;pressure, bar;flow, m3/h\n10,5;200,25;-3,5\n11,0;201,5;-3,0\n")
    frame = tables.read_table(path, tables.ReadOptions(decimal=decimal))
    assert frame.columns.tolist() == ["temp, °C", "pressure, bar", "flow, m3/h"]
    assert frame.iloc[0, 0] == first


@pytest.mark.parametrize("header, warns", [
    ("x,y,z,w", False),
    ("x,y,z,1.5", False),      # a quarter of the names are numbers
    ("x,y,2,1.5", True),       # exactly half
    ("x,3,2,1.5", True),
    ("4,3,2,1.5", True),
    ("x,y,1,5", True),         # half, with a decimal comma's halves
])
def test_a_header_looks_like_data_from_half_of_its_names(tmp_path, header, warns):
    path = tmp_path / "data.csv"
    path.write_text(header + "\n1.0,2.0,3.0,4.0\n5.0,6.5,7.0,8.0\n")
    given = []
    tables.read_table(path, warn=given.append)
    assert [line.startswith(f"the header of {path} looks like data") for line in given] == \
        ([True] if warns else [])
