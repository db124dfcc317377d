"""kavelin-score --follow: rows scored as they arrive, from a pipe and from a
file that grows, bad lines skipped, the summary on SIGTERM."""

import os
import select
import signal
import subprocess
import sys
import time

import pandas as pd
import pytest

from plant import COLUMNS

WAIT = 60.0  # seconds a line may take to come before the test gives up


def _command(model, data, *extra):
    return subprocess.Popen([sys.executable, "-m", "kavelin_monitor", "score", str(model),
                             str(data), "--follow", *extra],
                            stdin=subprocess.PIPE if data == "-" else subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            bufsize=0)  # unbuffered: select() sees every line that is not read


def _line(stream, timeout=WAIT):
    """The next line of a child's stream, or fail after timeout."""
    ready, _, _ = select.select([stream], [], [], timeout)
    assert ready, "no line came"
    return stream.readline().decode()


def _rows(frame, start, stop):
    return "".join(",".join(repr(float(v)) for v in frame[COLUMNS].iloc[i]) + "\n"
                   for i in range(start, stop)).encode()


def test_each_row_is_scored_before_the_next_is_written(files):
    frame = files["frame"]
    child = _command(files["model"], "-")
    try:
        child.stdin.write((",".join(COLUMNS) + "\n").encode() + _rows(frame, 0, 1))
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
    data.write_bytes((",".join(COLUMNS) + "\n").encode() + _rows(frame, 0, 2))
    child = _command(files["model"], data)
    try:
        _line(child.stdout)
        assert [_line(child.stdout)[:2] for _ in range(2)] == ["0,", "1,"]
        with open(data, "ab") as grow:
            grow.write(b"1.0,oops,2.0,3.0\n")       # line 4: not a number
            grow.write(_rows(frame, 2, 3))
        assert _line(child.stdout).startswith("2,")
        assert "line 4: column 'pressure' holds 'oops', not a number: skipped" in \
            _line(child.stderr)
        # Cut short and written anew: read again from its header.
        data.write_bytes((",".join(COLUMNS) + "\n").encode() + _rows(frame, 5, 6))
        assert "was truncated" in _line(child.stderr)
        assert _line(child.stdout).startswith("3,")   # the record's rows go on counting
        child.send_signal(signal.SIGTERM)
        assert child.wait(WAIT) == 0
        assert "4 samples of" in child.stderr.read().decode()
    finally:
        child.kill()


def test_sigterm_ends_with_the_summary_and_a_whole_output(files, tmp_path):
    frame = files["frame"]
    out = tmp_path / "scores.csv"
    out.write_text("old scores\n")
    child = _command(files["model"], "-", "--out", str(out))
    try:
        child.stdin.write((",".join(COLUMNS) + "\n").encode() + _rows(frame, 0, 5))
        child.stdin.flush()
        # Every score line goes to the hidden temporary file at once: wait
        # until it holds the header and the five rows, the input still open.
        deadline = time.monotonic() + WAIT
        while True:
            hidden = [p for p in tmp_path.iterdir() if p.name.startswith(".scores.csv.")]
            if hidden and hidden[0].read_bytes().count(b"\n") >= 6:
                break
            assert time.monotonic() < deadline, "the five rows were not scored"
            time.sleep(0.05)
        child.send_signal(signal.SIGTERM)
        assert child.wait(WAIT) == 0
        err = child.stderr.read().decode()
        assert "5 samples of standard input" in err
    finally:
        child.kill()
    scores = pd.read_csv(out, index_col="sample")
    assert list(scores.index) == [0, 1, 2, 3, 4]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["scores.csv"]


def test_follow_refuses_parquet(files, capsys):
    from kavelin_monitor.cli import score

    assert score.main([str(files["model"]), str(files["data"]), "--follow", "--format",
                       "parquet"]) == 2
    assert "--follow writes its scores as CSV" in capsys.readouterr().err


@pytest.mark.parametrize("chunks", [[5], [2, 3], [1, 1, 1, 1, 1]])
def test_following_gives_the_scores_of_the_file(files, tmp_path, chunks):
    """The rows read as they come are scored as the whole file is."""
    from kavelin_monitor import Scorer
    from kavelin_monitor.following import follow

    frame = files["frame"]
    data = tmp_path / "rows.csv"
    whole = Scorer.load(files["model"]).score(frame[COLUMNS].iloc[:5].reset_index(drop=True))
    read, start = [], 0
    data.write_bytes((",".join(COLUMNS) + "\n").encode())
    batches = follow(str(data), None, lambda names: names, note=print, warn=print)
    for size in chunks:
        with open(data, "ab") as grow:
            grow.write(_rows(frame, start, start + size))
        start += size
        read.append(next(batches))
    batches.close()
    scores = Scorer.load(files["model"]).score(pd.concat(read))
    pd.testing.assert_frame_equal(scores, whole)
    assert not os.path.exists(tmp_path / ".rows.csv")


def test_a_lagged_and_smoothed_model_carries_its_state_across_arrivals(tmp_path):
    """Rows that arrive one or two at a time get the scores of the whole
    record: the lags and the smoothed statistics carry over."""
    from kavelin_monitor import AutoencoderMonitor, Scorer
    from kavelin_monitor.following import follow
    from plant import record

    monitor = AutoencoderMonitor(hidden=(4, 2), epochs=4, batch_size=16, seed=2, lags=1,
                                 ewma=0.3, calibration=0.4).fit(record())
    frame = record(rows=9, seed=3)
    whole = Scorer(monitor.model_, persist=(2, 3)).score(frame)
    data = tmp_path / "rows.csv"
    data.write_text(",".join(frame.columns) + "\n")
    stream = Scorer(monitor.model_, persist=(2, 3)).stream()
    batches = follow(str(data), None, lambda names: names, note=print, warn=print)
    parts, start = [], 0
    for size in (1, 2, 1, 3, 2):
        with open(data, "a") as grow:
            frame.iloc[start:start + size].to_csv(grow, header=False, index=False)
        start += size
        parts.append(stream.advance(next(batches)))
    batches.close()
    pd.testing.assert_frame_equal(pd.concat(parts), whole, check_exact=False, rtol=1e-12)
