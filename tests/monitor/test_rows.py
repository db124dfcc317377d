"""The one reading path of rows: a cell judged once, lines as they come,
a CSV stream read the same way whole or in pieces, fast or line by line."""

import numpy as np
import pytest

from kavelin_monitor import cells
from kavelin_monitor.errors import DataError, render
from kavelin_monitor.reading import ReadOptions
from kavelin_monitor.rows import COLUMNAR_LINES, CsvRows, Lines, Wanted

ACCEPTED = [("1.5", ".", 1.5), (" 1.5\t", ".", 1.5), ("+1", ".", 1.0), (".5", ".", 0.5),
            ("5.", ".", 5.0), ("-2e-3", ".", -0.002), ("1E5", ".", 1e5), ("007", ".", 7.0),
            ("1,5", ",", 1.5), ("-,5e1", ",", -5.0), ("2e-400", ".", 0.0)]
REFUSED = [("", ".", "is empty"), ("  ", ".", "is empty"),
           ("nan", ".", "holds 'nan', not a finite number"),
           ("inf", ".", "holds 'inf', not a finite number"),
           ("-inf", ".", "holds '-inf', not a finite number"),
           ("Infinity", ".", "holds 'Infinity', not a finite number"),
           ("1e999", ".", "holds '1e999', not a finite number"),
           ("1_0", ".", "holds '1_0', not a number"), ("0x10", ".", "not a number"),
           ("1.5e", ".", "not a number"), ("١", ".", "not a number"),
           ("1.2.3", ".", "not a number"), ("1.5", ",", "holds '1.5', not a number"),
           ("1,5", ".", "holds '1,5', not a number (a decimal comma? give decimal=','"),
           ("Bad", ".", "holds 'Bad', not a number")]


@pytest.mark.parametrize("text, decimal, value", ACCEPTED)
def test_a_number_is_read_the_same_by_the_cell_and_by_the_row(text, decimal, value):
    assert cells.number(text, decimal) == value
    assert cells.numbers([text, text], decimal) == [value, value]


@pytest.mark.parametrize("text, decimal, why", REFUSED)
def test_a_cell_that_holds_no_finite_number_is_refused_by_both(text, decimal, why):
    with pytest.raises(cells.Refused) as refused:
        cells.number(text, decimal)
    assert why in render(refused.value.why)
    assert cells.numbers(["1.0", text], decimal) is None


@pytest.mark.parametrize("text, value, named", [
    ("", np.nan, ""), ("  ", np.nan, ""), ("Bad", np.nan, "Bad"), (" Bad ", np.nan, "Bad"),
    ("-9999", np.nan, "-9999"), ("-9999.0", np.nan, "-9999"), ("2.5", 2.5, None),
    ("-9999.5", -9999.5, None)])
def test_empty_cells_and_the_texts_named_are_missing_values(text, value, named):
    judge = cells.Judge(na_values=("Bad", "-9999"))
    got, which = judge.read(text)
    assert (np.isnan(got) if np.isnan(value) else got == value) and which == named
    assert judge.values([text]) == (None if named is not None else [value])
    assert judge.usable(np.array([got if named is None else -9999.0])).all() == (named is None)


@pytest.mark.parametrize("text", ["nan", "NA", "bad", "inf"])
def test_a_text_not_named_is_no_missing_value(text):
    with pytest.raises(cells.Refused):
        cells.Judge(na_values=("Bad",)).read(text)


def test_a_long_cell_is_quoted_short():
    with pytest.raises(cells.Refused) as refused:
        cells.number("7" * 100_000)
    assert len(refused.value.why) < 100 and "100,000 characters" in refused.value.why


# ---------------------------------------------------------------- lines

def _blocks(lines, data, step):
    out = []
    for i in range(0, len(data), step):
        block = lines.feed(data[i:i + step])
        out.append(block)
        assert lines._size <= lines.limit        # never more than the limit held
    out.append(lines.end())
    return out


def _split(blocks):
    """(line number, text) of every line, and the long lines' numbers."""
    got, long = [], []
    for b in blocks:
        long += b.long
        if not b.count:
            assert not b.data
            continue
        texts = b.data.split(b"\n")
        assert texts.pop() == b"" and len(texts) == b.count
        got += [(b.first + k, t) for k, t in enumerate(texts)]
    assert [n for n, _ in got] == list(range(1, len(got) + 1))
    return [(n, t) for n, t in got if n not in long], long


@pytest.mark.parametrize("step", [1, 7, 64, 10_000])
def test_lines_keep_their_numbers_past_a_line_over_the_limit(step):
    data = (b"a\nbb\n" + b"x" * 250 + b"\nccc\n" + b"y" * 101 + b"\n\n" + b"w" * 300 + b"\n"
            + b"v" * 300 + b"\nlast\n" + b"u" * 200)
    got, long = _split(_blocks(Lines(limit=100), data, step))
    assert long == [3, 5, 7, 8, 10]
    assert got == [(1, b"a"), (2, b"bb"), (4, b"ccc"), (6, b""), (9, b"last")]


def test_a_line_at_the_limit_is_kept():
    got, long = _split(_blocks(Lines(limit=100), b"z" * 100 + b"\n" + b"z" * 101 + b"\n", 30))
    assert got == [(1, b"z" * 100)] and long == [2]


# ---------------------------------------------------------------- a CSV stream

WANTED = Wanted(["a", "b"], "time")


def _read(text, step=None, wanted=WANTED, options=None, restart_at=None):
    """(values, labels, lines, bad lines, notes) of a CSV text fed whole or
    in pieces of step bytes."""
    notes = []
    reader = CsvRows("f.csv", options, wanted, note=notes.append, warn=notes.append)
    data = text.encode() if isinstance(text, str) else text
    step = step or len(data) or 1
    batches = []
    for i in range(0, len(data), step):
        batches += reader.feed(data[i:i + step])
    batches += reader.end()
    values = [tuple(r) for b in batches for r in b.values]
    labels = [x for b in batches for x in (b.labels if b.labels is not None else [])]
    lines = [int(x) for b in batches for x in b.lines]
    bad = [(x.line, x.why) for b in batches for x in b.bad]
    notes += [n for b in batches for n in b.notes]
    return values, labels, lines, bad, notes


MESSY = ("time,a,b\n"
         "t1,1,2\n"
         "\n"
         "t2,3\n"                        # 4: too few fields
         "t3,5,6,7\n"                    # 5: one too many, not empty
         "t4,7,8,\n"                     # 6: a trailing separator: kept
         "t5,nan,1\n"                    # 7
         "t6,1,\n"                       # 8: empty
         "t7,1\r,2\n"                    # 9: a carriage return inside
         "t8,\"9\",10\n"                 # 10: quoted
         "t9,\"1,5\n"                    # 11: an open quote
         "t10,11,12\r\n")                # 12: CRLF


def test_each_bad_line_is_named_by_its_own_number_and_the_rows_around_it_kept():
    values, labels, lines, bad, _ = _read(MESSY)
    assert lines == [2, 6, 8, 10, 12]
    assert labels == ["t1", "t4", "t6", "t8", "t10"]
    assert np.array_equal(np.array(values), [(1, 2), (7, 8), (1, np.nan), (9, 10), (11, 12)],
                          equal_nan=True)            # an empty cell is a missing value
    assert bad == [(4, "has 2 fields for 3 columns"), (5, "has 4 fields for 3 columns"),
                   (7, "column 'a' holds 'nan', not a finite number"),
                   (9, "holds a carriage return inside it"), (11, "has a quote out of place")]


@pytest.mark.parametrize("step", [1, 3, 17])
def test_a_stream_fed_in_pieces_reads_as_when_whole(step):
    assert repr(_read(MESSY, step)) == repr(_read(MESSY))


def test_random_bytes_are_bad_lines_and_the_rows_after_them_are_read():
    junk = np.random.default_rng(3).bytes(64 << 10)
    values, _, lines, bad, _ = _read(b"time,a,b\nt1,1,2\n" + junk + b"\nt2,3,4\n")
    assert values == [(1, 2), (3, 4)]
    assert len(bad) == junk.count(b"\n") + 1 - sum(1 for line in junk.split(b"\n")
                                                    if not line.strip())
    assert lines[-1] == 2 + junk.count(b"\n") + 2   # the header, t1, the junk's lines


def _plain(rows, lead=()):
    return "".join(lead) + "time,a,b\n" + "".join(f"{t},{a},{b}\n" for t, a, b in rows)


def test_a_block_read_by_columns_gives_what_reading_it_line_by_line_gives():
    pytest.importorskip("pyarrow")
    rng = np.random.default_rng(0)
    n = 3 * COLUMNAR_LINES
    numbers = rng.normal(size=(n, 2)) * 10.0 ** rng.integers(-300, 300, size=(n, 2))
    texts = [[repr(float(v)) if k % 3 else f"{v:.17g}" for v in row]
             for k, row in enumerate(numbers)]
    texts[5][0] = " 1.25 "
    texts[6][1] = "+.5e-3"
    text = _plain([(f"s{k}", *row) for k, row in enumerate(texts)])
    whole = _read(text)
    by_line = _read(text, step=40)      # blocks too short to be read by columns
    assert repr(whole) == repr(by_line)
    assert np.array_equal(np.array(whole[0]), np.array([[float(c) for c in r] for r in texts]))


@pytest.mark.parametrize("bad", ["nan", "inf", "1_0", "0x1p3", "1e999", "Bad"])
def test_a_block_with_a_cell_the_columns_would_read_goes_line_by_line(bad):
    rows = [(f"s{k}", str(k), "1.5") for k in range(2 * COLUMNAR_LINES)]
    rows[70] = ("s70", bad, "1.5")
    values, _, lines, found, _ = _read(_plain(rows))
    assert len(values) == len(rows) - 1 and 72 not in lines
    assert [line for line, _ in found] == [72]


@pytest.mark.parametrize("cell", ["", "Bad", "-9999"])
def test_a_block_with_a_missing_value_reads_it_as_the_line_by_line_reading_does(cell):
    rows = [(f"s{k}", str(k), "1.5") for k in range(2 * COLUMNAR_LINES)]
    rows[70] = ("s70", cell, "1.5")
    wanted = Wanted(["a", "b"], "time", na_values=("Bad", "-9999"))
    reader = CsvRows("f.csv", None, wanted)
    got = reader.feed(_plain(rows).encode())
    assert len(got) == 1 and np.isnan(got[0].values[70, 0]) and not got[0].bad
    assert np.isnan(got[0].values).sum() == 1
    assert got[0].missing_texts == ({cell: 1} if cell else {})


@pytest.mark.parametrize("lead", [("# from the historian\n",), ("\n", "\n")])
def test_lines_before_the_header_count_in_the_numbers(lead):
    options = ReadOptions(comment="#") if lead[0].startswith("#") else None
    text = _plain([("t1", "1", "2"), ("t2", "x", "2")], lead)
    _, _, lines, bad, _ = _read(text, options=options)
    assert lines == [len(lead) + 2] and bad == [(len(lead) + 3, "column 'a' holds 'x', not a "
                                                               "number")]


def test_a_header_that_comes_back_is_read_by_its_names():
    text = ("time,a,b\nt1,1,2\n"
            "time,a,b\nt2,3,4\n"               # the same header again
            "b,time,a,extra\nt3,5,t3,6,x\n"    # another order, another column
            "6,t4,5,x\n")
    values, labels, lines, bad, notes = _read(text)
    assert bad == [(6, "has 5 fields for 4 columns")]
    assert values == [(1, 2), (3, 4), (5, 6)] and labels == ["t1", "t2", "t4"]
    assert notes == ["f.csv: line 3 is the header again: reading the rows below it by its names",
                     "f.csv: line 5 is the header again with its columns in another order or "
                     "others: reading the rows below it by its names"]


def test_a_header_that_comes_back_without_a_model_column_ends_the_stream_after_its_rows():
    reader = CsvRows("f.csv", None, WANTED)
    batches = reader.feed(b"time,a,b\nt1,1,2\ntime,a,c\nt2,3,4\n") + reader.feed(b"t3,5,6\n")
    assert len(batches) == 1 and list(batches[0].labels) == ["t1"]
    assert str(batches[0].stop) == ("line 3 of f.csv is a header again, without column 'b' of "
                                    "the model: the rows below it cannot be read")


def test_a_restart_keeps_the_header_when_the_new_content_starts_with_a_row():
    notes = []
    reader = CsvRows("f.csv", None, WANTED, note=notes.append)
    assert len(reader.feed(b"time,a,b\nt1,1,2\n")[0]) == 1
    reader.restart()
    got = reader.feed(b"t2,3,4\n")
    assert [tuple(r) for r in got[0].values] == [(3, 4)] and list(got[0].lines) == [1]
    assert notes == ["f.csv: its first line is a row of 3 fields, no header: reading it under "
                     "the header read before"]
    reader.restart()
    got = reader.feed(b"b,a,time\n5,6,t3\n")
    assert [tuple(r) for r in got[0].values] == [(6, 5)] and list(got[0].lines) == [2]
    assert notes[-1] == "f.csv: read its header again, from line 1"


@pytest.mark.parametrize("header, index", [(",a,b", "index"), ("time,a,b", None)])
def test_an_empty_first_header_cell_is_the_index(header, index):
    values, labels, _, _, _ = _read(f"{header}\nt1,1,2\n", wanted=Wanted(["a", "b"]))
    assert values == [(1, 2)]
    assert labels == (["t1"] if index else [])


@pytest.mark.parametrize("given", ["index", ""])
def test_the_empty_first_header_cell_is_named_index_or_nothing(given):
    _, labels, _, _, _ = _read(",a,b\nt1,1,2\n", wanted=Wanted(["a", "b"], given))
    assert labels == ["t1"]


def test_a_missing_column_and_index_column_are_named_with_a_hint():
    with pytest.raises(DataError, match="f.csv lacks column 'b' of the model \\(did you mean 'B'"):
        _read("time,a,B\nt1,1,2\n")
    with pytest.raises(DataError, match="f.csv has no index column 'time' \\(did you mean 'Time'"):
        _read("Time,a,b\nt1,1,2\n")


def test_the_index_column_reads_as_its_first_row_does():
    _, labels, _, bad, _ = _read("time,a,b\n5,1,2\n6.5,1,2\n7,1,2\n")
    assert labels == [5, 7] and bad == [(3, "index column 'time' holds '6.5', not a whole "
                                            "number as in the first row")]
