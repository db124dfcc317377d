"""kavelin-score --follow and the live path: rows scored as they arrive,
from a pipe and from a file that grows, read as a whole file is read; bad
lines skipped with their numbers; a file cut, rewritten or replaced read
again; the summary counting what was written, on a signal too; observers
that cannot hold up scoring."""

import io
import os
import select
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pandas as pd
import pytest

from kavelin_monitor import live
from kavelin_monitor.cli import score, train
from kavelin_monitor.rows import Rows, Wanted
from kavelin_monitor.scoring import Scored, ScoringRun, Scorer, score_lines

from plant import COLUMNS

WAIT = 60.0  # seconds a line may take to come before the test gives up


def _interruptible():
    # A job started in the background of a shell ignores Ctrl-C, and its
    # children inherit that: the command must see SIGINT as a terminal sends it.
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def _command(model, data, *extra, env=None):
    return subprocess.Popen([sys.executable, "-m", "kavelin_monitor", "score", str(model),
                             str(data), "--follow", *extra],
                            stdin=subprocess.PIPE if data == "-" else subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=_interruptible,
                            bufsize=0,  # unbuffered: select() sees every line that is not read
                            env=env)


def _line(stream, timeout=WAIT):
    """The next line of a child's stream, or fail after timeout."""
    ready, _, _ = select.select([stream], [], [], timeout)
    assert ready, "no line came"
    return stream.readline().decode()


def _said(stream, text, timeout=WAIT):
    """The next line of a child's stream that holds text (the lines before
    it are the model's notes and the like)."""
    while True:
        line = _line(stream, timeout)
        assert line, f"the stream ended before {text!r}"
        if text in line:
            return line


def _rows(frame, start, stop):
    return "".join(",".join(repr(float(v)) for v in frame[COLUMNS].iloc[i]) + "\n"
                   for i in range(start, stop)).encode()


HEADER = (",".join(COLUMNS) + "\n").encode()


def test_each_row_is_scored_before_the_next_is_written(files):
    frame = files["frame"]
    child = _command(files["model"], "-")
    try:
        child.stdin.write(HEADER + _rows(frame, 0, 1))
        child.stdin.flush()
        header = _line(child.stdout)
        assert header.startswith("sample,missing,error_temp")
        assert _line(child.stdout).startswith("0,")
        for i in range(1, 4):           # one row, its line, then the next
            child.stdin.write(_rows(frame, i, i + 1))
            child.stdin.flush()
            assert _line(child.stdout).startswith(f"{i},")
        child.stdin.close()
        assert child.wait(WAIT) == 0
        assert "4 samples of standard input" in child.stderr.read().decode()
    finally:
        child.kill()


def test_a_growing_file_followed_then_truncated_and_a_bad_line_skipped(files, tmp_path):
    frame = files["frame"]
    data = tmp_path / "live.csv"
    data.write_bytes(HEADER + _rows(frame, 0, 2))
    child = _command(files["model"], data)
    try:
        _line(child.stdout)
        assert [_line(child.stdout)[:2] for _ in range(2)] == ["0,", "1,"]
        with open(data, "ab") as grow:
            grow.write(b"1.0,oops,2.0,3.0\n")       # line 4: not a number
            grow.write(_rows(frame, 2, 3))
        assert _line(child.stdout).startswith("2,")
        assert _said(child.stderr, "line 4").endswith(
            "live.csv: line 4: column 'pressure' holds 'oops', not a number: skipped\n")
        # Cut short and written anew, header first: read again from it.
        data.write_bytes(HEADER + _rows(frame, 5, 6))
        assert _said(child.stderr, "truncated").endswith(
            "live.csv was truncated: reading it again from its start\n")
        assert _line(child.stdout).startswith("3,")   # the record's rows go on counting
        # Cut short and written anew without a header: the one read before is kept.
        data.write_bytes(_rows(frame, 6, 7))
        assert "was truncated" in _said(child.stderr, "truncated")
        assert _said(child.stderr, "first line").endswith(
            "live.csv: its first line is a row of 4 fields, no header: reading it under the "
            "header read before\n")
        assert _line(child.stdout).startswith("4,")
        child.send_signal(signal.SIGTERM)
        assert child.wait(WAIT) == 0
        assert "5 samples of" in child.stderr.read().decode()
    finally:
        child.kill()


def _feeding(child, frame, done):
    """Write rows to the child's standard input until done is set."""
    try:
        child.stdin.write(HEADER)
        i = 0
        while not done.is_set():
            child.stdin.write(_rows(frame, i % len(frame), i % len(frame) + 1) * 20)
            i += 1
            time.sleep(0.001)
    except (BrokenPipeError, OSError, ValueError):
        pass


@pytest.mark.parametrize("signum, status", [(signal.SIGTERM, 0), (signal.SIGINT, 130),
                                            (signal.SIGHUP, 129)])
def test_a_signal_ends_with_the_summary_of_every_row_written(files, tmp_path, signum, status):
    """Rows keep coming while the signal lands: the --out file holds exactly
    the rows the summary counts."""
    out = tmp_path / "scores.csv"
    out.write_text("old scores\n")
    child = _command(files["model"], "-", "--out", str(out))
    done = threading.Event()
    feeder = threading.Thread(target=_feeding, args=(child, files["frame"], done), daemon=True)
    feeder.start()
    try:
        deadline = time.monotonic() + WAIT
        while True:  # until the hidden temporary file holds a few hundred rows
            hidden = [p for p in tmp_path.iterdir() if p.name.startswith(".scores.csv.")]
            if hidden and hidden[0].stat().st_size > 100_000:
                break
            assert time.monotonic() < deadline, "the rows were not scored"
            time.sleep(0.01)
        child.send_signal(signum)
        err = child.stderr.read().decode()
        assert child.wait(WAIT) == status, err
    finally:
        done.set()
        child.kill()
    counted = [line for line in err.splitlines() if " samples of standard input" in line]
    assert len(counted) == 1, err
    scores = pd.read_csv(out, index_col="sample")
    assert counted[0].startswith(f"kavelin-score: {len(scores)} samples of standard input")
    assert list(scores.index) == list(range(len(scores)))
    assert sorted(p.name for p in tmp_path.iterdir()) == ["scores.csv"]


def _write_all(pipe, data):
    try:
        pipe.write(data)
        pipe.flush()
    except (BrokenPipeError, OSError, ValueError):
        pass


def _writing_blocked(pid):
    """Whether a thread of process pid sleeps in a write to a pipe (None
    where the kernel does not say where a thread sleeps)."""
    said = False
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/wchan") as handle:
                where = handle.read().strip()
        except OSError:
            continue
        if where.endswith("pipe_write"):
            return True
        said = said or where not in ("", "0")
    return False if said else None


def _stuck_writing(child):
    """Wait until the child is held writing its lines: the pipe it writes
    standard output to is full to within one atomic write and one of its
    threads sleeps in that write (a full pipe alone may be one the child
    has just filled, a batch ended, with no write waiting), so that its
    batch cannot end and (its lines being written only inside the run) its
    signal handlers are in place."""
    import array
    import fcntl
    import termios

    stream = child.stdout
    held, size = array.array("i", [0]), fcntl.fcntl(stream.fileno(), fcntl.F_GETPIPE_SZ)
    deadline = time.monotonic() + WAIT
    while True:
        fcntl.ioctl(stream.fileno(), termios.FIONREAD, held)
        if held[0] > size - select.PIPE_BUF and _writing_blocked(child.pid) is not False:
            return
        assert time.monotonic() < deadline, f"the pipe holds {held[0]} bytes of {size}"
        time.sleep(0.01)


def test_a_second_signal_stops_at_once(files, tmp_path):
    """The first SIGTERM ends the run between two batches; one whose batch
    cannot end (its lines stuck on a reader that reads none) ends at the
    second."""
    # A file followed from its start is read a megabyte at a time: its rows
    # come in batches whose score lines far exceed what a pipe holds, so
    # once the pipe is full the child is inside a write it cannot finish
    # (rows fed through a pipe may come in batches small enough to fit the
    # pipe's last bytes, and the first signal then ends the run).
    data = tmp_path / "rows.csv"
    data.write_bytes(HEADER + _rows(files["frame"], 0, 80) * 100)
    child = _command(files["model"], data)
    try:
        _stuck_writing(child)
        child.send_signal(signal.SIGTERM)
        time.sleep(0.3)
        assert child.poll() is None          # still writing the lines of its batch
        child.send_signal(signal.SIGTERM)
        _, err = child.communicate(timeout=WAIT)
        assert child.returncode == 143 and err.decode().splitlines()[-1] == \
            "kavelin-score: terminated"
    finally:
        child.kill()


@pytest.mark.parametrize("unbuffered", ["1", ""])
def test_a_signal_during_a_held_write_loses_no_line(files, tmp_path, unbuffered):
    """A SIGTERM that comes while the child waits to write its lines (no
    one reads them yet) ends the run after that batch, all of its lines
    written: with an unbuffered standard output (PYTHONUNBUFFERED, as
    containers often set it) the write the signal broke off took only
    what the pipe held and the rest was lost, while the summary counted
    every row."""
    data = tmp_path / "rows.csv"
    data.write_bytes(HEADER + _rows(files["frame"], 0, 80) * 100)
    env = {k: v for k, v in os.environ.items() if k != "PYTHONUNBUFFERED"}
    if unbuffered:
        env["PYTHONUNBUFFERED"] = unbuffered
    child = _command(files["model"], data, env=env)
    try:
        _stuck_writing(child)
        child.send_signal(signal.SIGTERM)
        out, err = child.communicate(timeout=WAIT)
    finally:
        child.kill()
    assert child.returncode == 0
    [counted] = [line for line in err.decode().splitlines() if " samples of " in line]
    rows = out.decode().splitlines()
    assert rows[0].startswith("sample,") and len(rows) > 1
    assert counted.startswith(f"kavelin-score: {len(rows) - 1} samples of ")


@pytest.mark.parametrize("cut", [None, 1, 9, 12])
def test_a_burst_of_bad_lines_is_told_alike_wherever_a_read_cuts_it(files, cut):
    """Sixteen lines of bytes that are no table, fed in one piece or in two
    with the reader left waiting between them: the first ten named, the
    other six counted in one line, either way."""
    frame = files["frame"]
    burst = [b"\x00\xff%d\n" % i for i in range(16)]
    head = HEADER + _rows(frame, 0, 2)
    tail = _rows(frame, 2, 4)
    child = _command(files["model"], "-")
    try:
        if cut is None:
            child.stdin.write(head + b"".join(burst) + tail)
        else:
            child.stdin.write(head + b"".join(burst[:cut]))
            child.stdin.flush()
            _line(child.stdout)                 # the header: the first rows are scored
            time.sleep(0.3)                     # the reader waits for more
            child.stdin.write(b"".join(burst[cut:]) + tail)
        child.stdin.close()
        err = child.stderr.read()
        child.wait(WAIT)
    finally:
        child.kill()
    said = [line for line in err.decode().splitlines() if "standard input: " in line]
    assert said == [f"kavelin-score: warning: standard input: line {n} is not utf-8 text: skipped"
                    for n in range(4, 14)] + [
        "kavelin-score: warning: standard input: 6 more lines up to line 19 hold no row to "
        "score: skipped"] + [line for line in said if "samples of standard input" in line]
    assert child.returncode == 0


def test_a_fifo_is_read_until_its_writer_closes_it(files, tmp_path):
    fifo = tmp_path / "feed"
    os.mkfifo(fifo)
    frame = files["frame"]

    def feed():
        with open(fifo, "wb") as pipe:
            for i in range(6):           # a line at a time, the last one cut in two
                pipe.write(HEADER if i == 0 else b"")
                pipe.write(_rows(frame, i, i + 1)[:-3])
                pipe.flush()
                pipe.write(_rows(frame, i, i + 1)[-3:])
    writer = threading.Thread(target=feed, daemon=True)
    writer.start()
    out = io.BytesIO()
    outcome = live.run(Scorer.load(files["model"]), live.Follower(str(fifo)), out=out)
    writer.join(WAIT)
    assert outcome.tally.rows == 6 and outcome.signum is None
    scores = pd.read_csv(io.BytesIO(out.getvalue()), index_col="sample")
    expected = Scorer.load(files["model"]).score(frame[COLUMNS].iloc[:6].reset_index(drop=True))
    pd.testing.assert_frame_equal(scores, expected, check_dtype=False, check_exact=False,
                                  rtol=1e-13)


def test_follow_refuses_parquet(files, tmp_path, capsys):
    assert score.main([str(files["model"]), str(files["data"]), "--follow", "--format",
                       "parquet"]) == 2
    assert "--follow writes its scores as CSV" in capsys.readouterr().err
    data = tmp_path / "new.parquet"
    files["frame"].to_parquet(data)
    assert score.main([str(files["model"]), str(data), "--follow"]) == 2
    assert capsys.readouterr().err.splitlines()[-1] == (
        f"kavelin-score: error: {data} is a Parquet file: it is scored whole, not read a line "
        "at a time")


# ---------------------------------------------------------------- lines that hold no row

def test_no_line_stops_the_monitor_and_each_is_named_by_its_number(files):
    """Every kind of bad line on one pipe: each warned with its line number
    and skipped, every good row around them scored."""
    frame = files["frame"]
    good = [_rows(frame, i, i + 1) for i in range(12)]

    def cell(text):
        return f"{text},1.0e5,2.0,0.5\n".encode()

    # Random bytes, each of their lines made non-blank (a blank line is no bad line).
    junk = np.random.default_rng(5).bytes(4096).replace(b"\n", b"\n\x00") + b"\n"
    lines = [HEADER, good[0], cell("nan"), good[1], cell("inf"), good[2], cell("-inf"),
             good[3], cell("Infinity"), good[4], cell("1e999"), good[5],
             b"300.0,1.0e5\r,2.0,0.5\n", good[6],                      # a carriage return
             b"300.0," + b"7" * (200 << 10) + b",2.0,0.5\n", good[7],  # a field of 200 KiB
             b"300.0,1.0e5,2.0,0.5,9\n", good[8],                     # a field too many
             junk, good[9],
             b"300.0," + b"1" * ((16 << 20) + 10) + b",2.0,0.5\n", good[10],  # past 16 MiB
             good[11]]
    done = subprocess.run([sys.executable, "-m", "kavelin_monitor", "score", str(files["model"]),
                           "-", "--follow"], input=b"".join(lines), capture_output=True,
                          timeout=WAIT)
    assert done.returncode == 0
    scores = pd.read_csv(io.BytesIO(done.stdout), index_col="sample")
    expected = Scorer.load(files["model"]).score(frame[COLUMNS].iloc[:12].reset_index(drop=True))
    pd.testing.assert_frame_equal(scores, expected, check_dtype=False, check_exact=False,
                                  rtol=1e-13)
    err = done.stderr.decode()
    assert "Error:" not in err       # never the csv module's words
    junk_lines = junk.count(b"\n")
    for line, why in [
            (3, ": column 'temp' holds 'nan', not a finite number"),
            (5, ": column 'temp' holds 'inf', not a finite number"),
            (7, ": column 'temp' holds '-inf', not a finite number"),
            (9, ": column 'temp' holds 'Infinity', not a finite number"),
            (11, ": column 'temp' holds '1e999', not a finite number"),
            (13, " holds a carriage return inside it"),
            (15, f": column 'pressure' holds {'7' * 30!r}… (204,800 characters), not a "
                 "finite number"),
            (17, " has 5 fields for 4 columns"),
            (19, " is not utf-8 text"),
            (20 + junk_lines, " is longer than 16 MiB")]:
        assert f"kavelin-score: warning: standard input: line {line}{why}: skipped\n" in err
    # A burst of lines that are no table: the first ten named, the rest counted.
    assert f"standard input: {junk_lines - 10} more lines up to line {18 + junk_lines} hold no " \
           "row to score: skipped" in err
    assert f"skipped {9 + junk_lines} lines of standard input that held no row to score" in err


def test_a_header_that_comes_back_in_another_order_is_read_by_name(files):
    frame = files["frame"]
    back = list(reversed(COLUMNS))
    data = (HEADER + _rows(frame, 0, 2) + (",".join(back) + "\n").encode()
            + "".join(",".join(repr(float(frame[c].iloc[i])) for c in back) + "\n"
                      for i in range(2, 4)).encode())
    done = subprocess.run([sys.executable, "-m", "kavelin_monitor", "score", str(files["model"]),
                           "-", "--follow"], input=data, capture_output=True, timeout=WAIT)
    assert done.returncode == 0, done.stderr
    scores = pd.read_csv(io.BytesIO(done.stdout), index_col="sample")
    expected = Scorer.load(files["model"]).score(frame[COLUMNS].iloc[:4].reset_index(drop=True))
    pd.testing.assert_frame_equal(scores, expected, check_dtype=False)
    assert "standard input: line 4 is the header again with its columns in another order" \
        in done.stderr.decode()
    # A header without a column of the model: one line, and the rows before it counted.
    data = HEADER + _rows(frame, 0, 2) + b"temp,pressure,flow\n1,2,3\n"
    done = subprocess.run([sys.executable, "-m", "kavelin_monitor", "score", str(files["model"]),
                           "-", "--follow"], input=data, capture_output=True, timeout=WAIT)
    assert done.returncode == 2 and done.stdout.count(b"\n") == 3
    assert done.stderr.decode().splitlines()[-1] == (
        "kavelin-score: error: line 4 of standard input is a header again, without column "
        "'level' of the model: the rows below it cannot be read")


# ---------------------------------------------------------------- one reading in both modes

@pytest.fixture(scope="module")
def stamped(tmp_path_factory):
    """A model trained with a time column, a constant column it leaves out,
    and warnings; new data whose constant column moves, its time stamps in a
    first column with an empty header cell (as pandas writes an index)."""
    root = tmp_path_factory.mktemp("stamped")
    from plant import make_frame

    frame = make_frame(rows=120, seed=3).drop(columns=["batch"])
    frame["still"] = 5.0
    frame.index = pd.date_range("2026-01-01", periods=len(frame), freq="min").strftime(
        "%Y-%m-%d %H:%M:%S")
    frame.iloc[:80].rename_axis("time").to_csv(root / "train.csv")
    model = root / "model.json"
    assert train.main([str(root / "train.csv"), "--layer", "4,2", "--epochs", "2", "--seed", "0",
                       "--index-column", "time", "--out", str(model), "--quiet"]) == 0
    new = frame.iloc[80:].copy()
    new.iloc[7, new.columns.get_loc("still")] = 6.5
    new.to_csv(root / "new.csv")                      # the first header cell empty
    return {"model": model, "data": root / "new.csv", "root": root}


def _notes(err):
    """The summary's lines but the one that names the data's source."""
    return sorted(line for line in err.splitlines() if " samples of " not in line
                  and "wrote" not in line)


def test_a_file_scores_alike_whole_and_followed(stamped, tmp_path):
    """The same scores, byte for byte, and the same notes (the model's
    warnings, the constant column that moves, the time range), whether the
    file is scored whole or followed; its empty first header cell is the
    index column, named index, and its stamps are read as time."""
    command = [sys.executable, "-m", "kavelin_monitor", "score", str(stamped["model"])]
    whole, followed = tmp_path / "whole.csv", tmp_path / "followed.csv"
    batch = subprocess.run(command + [str(stamped["data"]), "--out", str(whole)],
                           capture_output=True, text=True, timeout=WAIT)
    with open(stamped["data"], "rb") as data:
        follow = subprocess.run(command + ["-", "--follow", "--out", str(followed)], stdin=data,
                                capture_output=True, text=True, timeout=WAIT)
    assert batch.returncode == follow.returncode == 0, (batch.stderr, follow.stderr)
    assert whole.read_bytes() == followed.read_bytes()
    assert whole.read_text().startswith("sample,index,missing,error_temp")
    assert _notes(batch.stderr) == _notes(follow.stderr)
    notes = "\n".join(_notes(batch.stderr))
    assert "'still', left out as constant at 5 in training, moves in 1 sample" in notes
    assert "time stamps in 'index': 2026-01-01 01:20:00 to 2026-01-01 01:59:00" in notes
    assert "note: the model was trained with" in notes
    for given in ("index", ""):       # named, or as the empty cell it is
        for mode in ([str(stamped["data"])], ["-", "--follow"]):
            with open(stamped["data"], "rb") as data:
                done = subprocess.run(command + [*mode, "--index-column", given,
                                                 "--summary-only"],
                                      stdin=data, capture_output=True, text=True, timeout=WAIT)
            assert done.returncode == 0, done.stderr


def test_score_lines_are_the_scores_writer_s_text(tmp_path):
    """A row at a time or many, the follower's lines are the chunked
    writer's, to the byte: numbers of every magnitude, no numbers, flags,
    texts that need quoting."""
    from kavelin_monitor import outputs

    rng = np.random.default_rng(2)
    n = 400
    values = rng.normal(size=n) * 10.0 ** rng.integers(-320, 308, size=n)
    values[:14] = [0.0, -0.0, 1e-7, 1e-6, 9.99e-7, 1e9, 1e10, 9999999999.5, 1e16, 5e-324,
                   np.inf, -np.inf, np.nan, 1.7976931348623157e308]
    scored = Scored(np.arange(n), {"time": np.array([f'r "{i}", x' for i in range(n)], dtype=object),
                                   "q": values, "n": rng.integers(-10**12, 10**12, size=n),
                                   "alarm": values > 0})
    with open(tmp_path / "whole.csv", "wb") as handle:
        writer = outputs.ScoresWriter(handle, "csv")
        writer.write(scored.frame())
        writer.close()
    one_by_one = score_lines(scored.only(np.arange(n) < 1), header=True) + b"".join(
        score_lines(scored.only(np.arange(n) == i)) for i in range(1, n))
    assert one_by_one == (tmp_path / "whole.csv").read_bytes()
    assert score_lines(scored, header=True) == one_by_one


# ---------------------------------------------------------------- the follower

NAMES = ["a", "b"]


def _text(rows):
    return "".join(f"t{t},{a},{b}\n" for t, a, b in rows)


class _Following:
    """A file and its follower, driven one step at a time: next() gives the
    rows of what was written since."""

    def __init__(self, path, content):
        self.path, self.notes = path, []
        path.write_text(content)
        follower = live.Follower(str(path), note=self.notes.append, warn=self.notes.append,
                                 poll=0.001)
        self.rows = follower.rows(Wanted(NAMES, "time"))

    def next(self):
        got = _batch(self.rows)
        return [(int(t[1:]), *map(float, v)) for t, v in zip(got.labels, got.values)]


def _batch(rows):
    """The next batch that holds rows (a follower about to wait gives one
    of none)."""
    while True:
        got = next(rows)
        if len(got) or got.bad or got.notes:
            return got


def _rewrite(path, text):
    """The same file (inode) cut to nothing and written again."""
    with open(path, "r+") as handle:
        handle.truncate(0)
        handle.write(text)


def test_a_file_that_only_grows_is_read_once_whatever_its_writes(tmp_path):
    following = _Following(tmp_path / "f.csv", "time,a,b\n" + _text([(0, 1, 2)]))
    assert following.next() == [(0, 1, 2)]
    k = 1
    for size in (1, 3, 7, 64, 65, 200):   # writes that end inside and at line ends
        text = _text([(k + i, i, i) for i in range(size)])
        with open(following.path, "a") as grow:
            for start in range(0, len(text), 37):
                grow.write(text[start:start + 37])
                grow.flush()
        got = []
        while len(got) < size:
            got += following.next()
        assert got == [(k + i, i, i) for i in range(size)]
        k += size
    # Written again whole, the same bytes and more (as some loggers do): read on.
    _rewrite(following.path, following.path.read_text() + _text([(k, 8, 9)]))
    assert following.next() == [(k, 8, 9)]
    assert following.notes == []


@pytest.mark.parametrize("how, change, note", [
    ("4 bytes shorter", lambda old: "time,a,b\n" + _text([(5, 1, 2), (6, 1, 2), (7, 1234, 3)]),
     "was truncated"),
    ("1 byte shorter", lambda old: old[:-1].replace("t0,", "t5,"), "was truncated"),
    ("rewritten longer within one look", lambda old: "time,a,b\n" + _text(
        [(5, i, i) for i in range(8)]), "was rewritten"),
])
def test_a_file_cut_or_rewritten_is_read_again_from_its_start(tmp_path, how, change, note):
    old = "time,a,b\n" + _text([(0, 1, 2), (1, 3, 4), (2, 5, 6), (3, 7, 8)])
    following = _Following(tmp_path / "f.csv", old)
    assert len(following.next()) == 4
    new = change(old)
    assert (len(new) - len(old)) == {"4 bytes shorter": -4, "1 byte shorter": -1}.get(
        how, len(new) - len(old))
    _rewrite(following.path, new)
    got = following.next()
    assert following.notes[0] == f"{following.path} {note}: reading it again from its start"
    assert got[0][0] == 5


def test_a_replaced_file_is_read_from_its_start_keeping_the_header(tmp_path):
    following = _Following(tmp_path / "f.csv", "time,a,b\n" + _text([(0, 1, 2)]))
    assert following.next() == [(0, 1, 2)]
    (tmp_path / "g.csv").write_text(_text([(1, 3, 4), (2, 5, 6)]))
    os.replace(tmp_path / "g.csv", following.path)
    assert following.next() == [(1, 3, 4), (2, 5, 6)]
    assert following.notes == [
        f"{following.path} was replaced: reading the new file from its start",
        f"{following.path}: its first line is a row of 3 fields, no header: reading it under "
        "the header read before"]


def test_a_lagged_and_smoothed_model_carries_its_state_across_arrivals(tmp_path):
    """Rows that arrive one or two at a time get the scores of the whole
    record: the lags and the smoothed statistics carry over."""
    from kavelin_monitor import AutoencoderMonitor
    from plant import record

    monitor = AutoencoderMonitor(hidden=(4, 2), epochs=4, batch_size=16, seed=2, lags=1,
                                 ewma=0.3, calibration=0.4).fit(record())
    frame = record(rows=9, seed=3)
    whole = Scorer(monitor.model_, persist=(2, 3)).score(frame)
    data = tmp_path / "rows.csv"
    data.write_text(",".join(frame.columns) + "\n")
    scoring = ScoringRun(Scorer(monitor.model_, persist=(2, 3)), str(data))
    batches = live.Follower(str(data), poll=0.001).rows(scoring.wanted)
    parts, start = [], 0
    for size in (1, 2, 1, 3, 2):
        with open(data, "a") as grow:
            frame.iloc[start:start + size].to_csv(grow, header=False, index=False)
        start += size
        parts.append(scoring.score(_batch(batches)).frame())
    batches.close()
    pd.testing.assert_frame_equal(pd.concat(parts), whole, check_exact=False, rtol=1e-12)


# ---------------------------------------------------------------- the loop and its observers

class _Listed:
    """A source of rows already made, one batch after another."""
    name = "listed"

    def __init__(self, batches):
        self.batches, self.closed = batches, False

    def rows(self, wanted, stop):
        for values in self.batches:
            yield Rows(np.asarray(values, float), list(wanted.columns),
                       np.arange(len(values)) + 1)
            if stop():
                return

    def close(self):
        self.closed = True


class _Watcher(live.Observer):
    def __init__(self, hold=None, fail_at=None):
        self.seen, self.states, self.hold, self.fail_at = [], [], hold, fail_at

    def scored(self, scores, state):
        if self.hold is not None:
            self.hold.wait(WAIT)
        if self.fail_at is not None and len(self.seen) == self.fail_at:
            raise RuntimeError("page down")
        self.seen.append(list(scores.samples))
        self.states.append(state)

    def finished(self, state):
        self.states.append(state)


def test_observers_see_every_batch_and_cannot_hold_up_scoring(files, monkeypatch):
    monkeypatch.setattr(live.observers, "WAIT", 0.2)   # what the run waits for them at its end
    scorer = Scorer.load(files["model"])
    values = files["frame"][COLUMNS].to_numpy()
    batches = [values[i:i + 3] for i in range(0, 30, 3)]
    hold = threading.Event()
    steady, slow, failing = _Watcher(), _Watcher(hold), _Watcher(fail_at=2)
    warned = []
    source = _Listed(batches)
    outcome = live.run(scorer, source, observers=[steady, slow, failing], warn=warned.append)
    # The run is over while the slow observer still waits on its first batch.
    assert outcome.tally.rows == 30 and source.closed and slow.seen == []
    hold.set()
    # Each observer's thread has ended (the run waits for them only briefly).
    names = {f"observer {w!r}" for w in (steady, slow, failing)}
    deadline = time.monotonic() + WAIT
    while any(t.name in names for t in threading.enumerate()):
        assert time.monotonic() < deadline
        time.sleep(0.01)
    assert slow.states[-1].finished
    assert steady.seen == slow.seen == [list(range(i, i + 3)) for i in range(0, 30, 3)]
    assert failing.seen == [[0, 1, 2], [3, 4, 5]]
    assert warned == ["_Watcher failed (RuntimeError: page down); it is told no more of this run"]
    last = steady.states[-1]
    assert last.finished and last.rows == 30 and last.counts["alarm"] == \
        outcome.tally.counts["alarm"]
    assert [s.rows for s in steady.states[:-1]] == list(range(3, 31, 3))


def test_an_observer_that_failed_before_the_end_has_its_thread_ended(files):
    # The batch after the failure comes only once the failure is said: the
    # end of the run then reaches an observer that is told nothing more.
    values = files["frame"][COLUMNS].to_numpy()
    warned, failed = [], threading.Event()

    def warn(text):
        warned.append(text)
        failed.set()

    class AfterTheFailure(_Listed):
        def rows(self, wanted, asked):
            for i, batch in enumerate(super().rows(wanted, asked)):
                if i == 1:
                    assert failed.wait(WAIT)
                yield batch

    failing = _Watcher(fail_at=0)
    live.run(Scorer.load(files["model"]), AfterTheFailure([values[:3], values[3:6]]),
             observers=[failing], warn=warn)
    assert len(warned) == 1 and failing.seen == []
    assert not [t for t in threading.enumerate() if t.name == f"observer {failing!r}"]


def test_a_stop_ends_the_run_between_two_batches(files):
    values = files["frame"][COLUMNS].to_numpy()
    stop = live.Stop()

    class Stopping(_Listed):
        def rows(self, wanted, asked):
            for i, batch in enumerate(super().rows(wanted, asked)):
                if i == 1:
                    stop.set()   # while the second batch is on its way
                yield batch

    outcome = live.run(Scorer.load(files["model"]), Stopping([values[:2], values[2:4],
                                                              values[4:6]]), stop=stop)
    assert outcome.tally.rows == 4 and outcome.signum is None


def test_rows_written_on_a_thread_of_their_own_are_counted_before_the_follower_waits(
        files, tmp_path):
    """Many rows at once (a backlog) are written while the next are scored;
    when the input pauses they are counted and told at once, not when more
    comes."""
    data = tmp_path / "f.csv"
    data.write_bytes(HEADER + _rows(files["frame"], 0, 40))
    seen = threading.Event()

    class Seen(live.Observer):
        def scored(self, scores, state):
            if state.rows == 40:
                seen.set()

    stop, out, ended = live.Stop(), io.BytesIO(), []
    follower = live.Follower(str(data), poll=0.005)
    thread = threading.Thread(target=lambda: ended.append(live.run(
        Scorer.load(files["model"]), follower, out=out, observers=[Seen()], stop=stop)))
    thread.start()
    try:
        assert seen.wait(WAIT)
    finally:
        stop.set()
        thread.join(WAIT)
    assert ended[0].tally.rows == 40 and out.getvalue().count(b"\n") == 41
