"""Outputs on a machine shared with other users: links planted by them are
not followed, a link flipped between the check and the write cannot send the
write onto an input, read-only files are not replaced unless forced, and a
command stopped by a signal leaves its target as it was and nothing behind."""

import fcntl
import os
import signal
import stat
import subprocess
import sys
import termios
import threading
import time

import pytest

from kavelin_monitor import outputs, training
from kavelin_monitor.cli import common, score, train
from kavelin_monitor.errors import DataError

OLD = b"previous content\n"
OTHER, THIRD = 65534, 65533  # uids of other users (root may give them files)


def _one_line(capsys):
    err = capsys.readouterr().err.strip().splitlines()
    assert len(err) == 1, err
    return err[0]


def _score(files, out, *more):
    return score.main([str(files["model"]), str(files["data"]), "--out", str(out), *more])


def _train(data, out, *more):
    return train.main([str(data), "--layer", "4,2", "--epochs", "1", "--seed", "0",
                       "--out", str(out), *more])


# ---------------------------------------------------------------- links of other users

needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="giving a link to another user "
                                                          "needs root")


@needs_root
@pytest.mark.parametrize("folder_mode, folder_uid, link_uid, followed", [
    (0o1777, 0, OTHER, False),       # shared /tmp, a stranger's link
    (0o1777, 0, 0, True),            # our own link
    (0o1777, OTHER, OTHER, True),    # the folder owner's link
    (0o1777, OTHER, THIRD, False),   # neither ours nor the folder owner's
    (0o0777, 0, OTHER, True),        # not sticky: the kernel follows it too
    (0o1775, 0, OTHER, True),        # sticky, not world-writable
])
def test_a_link_planted_by_another_user_in_a_shared_folder_is_not_followed(
        files, tmp_path, capsys, folder_mode, folder_uid, link_uid, followed):
    shared, mine = tmp_path / "shared", tmp_path / "mine"
    shared.mkdir()
    mine.mkdir()
    os.chown(shared, folder_uid, -1)
    shared.chmod(folder_mode)
    victim = mine / "report.csv"
    victim.write_bytes(OLD)
    link = shared / "scores.csv"
    link.symlink_to(victim)
    os.lchown(link, link_uid, -1)

    rc = _score(files, link)
    line = _one_line(capsys) if not followed else ""
    assert sorted(os.listdir(shared)) == ["scores.csv"] and link.is_symlink()
    if followed:
        assert rc == 0 and victim.read_bytes().startswith(b"sample,")
    else:
        assert rc == 2 and victim.read_bytes() == OLD
        assert line == (f"kavelin-score: error: cannot write {link}: {link} is a link of another "
                        f"user in the shared folder {shared}; it is not followed")


@needs_root
def test_a_planted_link_deeper_in_the_path_is_not_followed_either(files, tmp_path, capsys):
    shared, mine = tmp_path / "shared", tmp_path / "mine"
    shared.mkdir()
    mine.mkdir()
    shared.chmod(0o1777)
    victim = mine / "report.csv"
    victim.write_bytes(OLD)
    (shared / "dir").symlink_to(mine)
    os.lchown(shared / "dir", OTHER, -1)
    rc = _score(files, shared / "dir" / "report.csv")
    assert rc == 2 and "is a link of another user" in _one_line(capsys)
    assert victim.read_bytes() == OLD


# ---------------------------------------------------------------- inputs through links and races

@pytest.fixture
def copies(files, tmp_path):
    """The data and model copied into tmp_path, so that whatever a test does
    to them, the module's own files stay whole."""
    out = {}
    for name in ("data", "model"):
        out[name] = tmp_path / files[name].name
        out[name].write_bytes(files[name].read_bytes())
    return out


@pytest.mark.parametrize("command", ["train", "score"])
def test_an_input_given_through_a_link_is_not_written_over(copies, tmp_path, capsys,
                                                           monkeypatch, command):
    link = tmp_path / "link.csv"
    link.symlink_to(copies["data"].name)
    before = copies["data"].read_bytes()
    monkeypatch.setattr(training, "train_restarts", None)  # refused before any training
    if command == "train":
        rc = _train(link, copies["data"])
    else:
        rc = score.main([str(copies["model"]), str(link), "--out", str(copies["data"])])
    line = _one_line(capsys)
    assert rc == 2
    assert f"--out {copies['data']} is the data file being read" in line
    assert copies["data"].read_bytes() == before


@pytest.mark.parametrize("command", ["train", "score"])
def test_a_link_flipped_onto_an_input_after_the_check_is_refused(copies, tmp_path, capsys,
                                                                 monkeypatch, command):
    # Another user's link (in a folder where links are followed) points at
    # their own file when checked, and at the data file when written.
    theirs = tmp_path / "theirs.csv"
    theirs.write_bytes(OLD)
    out = tmp_path / "out.csv"
    out.symlink_to(theirs)
    before = copies["data"].read_bytes()

    def flip():
        out.unlink()
        out.symlink_to(copies["data"])

    if command == "train":
        real = training.train_restarts

        def train_then_flip(*args, **kwargs):
            result = real(*args, **kwargs)
            flip()
            return result
        monkeypatch.setattr(training, "train_restarts", train_then_flip)
        rc = _train(copies["data"], out)
    else:
        real = score.Scorer.load

        def load_then_flip(*args, **kwargs):
            flip()
            return real(*args, **kwargs)
        monkeypatch.setattr(score.Scorer, "load", load_then_flip)
        rc = score.main([str(copies["model"]), str(copies["data"]), "--out", str(out)])
    # (after the training's warnings about its one epoch)
    line = capsys.readouterr().err.strip().splitlines()[-1]
    assert rc == 2
    assert line.endswith(f"error: cannot write {out}: it is the data file being read; "
                         f"writing there would destroy it")
    assert copies["data"].read_bytes() == before and theirs.read_bytes() == OLD
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(
        ["data.csv", "model.json", "out.csv", "theirs.csv"])


def test_the_last_check_and_the_rename_happen_in_the_folder_first_opened(tmp_path, monkeypatch):
    # The link is flipped while the content is written: the rename still
    # lands where the link led when the output was opened, never on data.
    data, theirs, out = tmp_path / "data.csv", tmp_path / "theirs.csv", tmp_path / "out.csv"
    data.write_bytes(OLD)
    theirs.write_bytes(OLD)
    out.symlink_to(theirs)
    with outputs.open_output(out, binary=True, inputs=[("data file", data)]) as handle:
        handle.write(b"new\n")
        out.unlink()
        out.symlink_to(data)
    assert data.read_bytes() == OLD and theirs.read_bytes() == b"new\n"


def _to_read_only(target, data):
    target.chmod(0o444)


def _to_fifo(target, data):
    target.unlink()
    os.mkfifo(target)


def _to_the_input(target, data):
    target.unlink()
    os.link(data, target)


@pytest.mark.parametrize("change, message", [
    (_to_read_only, "it is read-only"),
    (_to_fifo, "it changed while being opened"),
    (_to_the_input, "it is the data file being read; writing there would destroy it"),
])
def test_what_the_target_became_while_it_was_written_is_checked_again(tmp_path, change,
                                                                      message):
    # The entry is looked at anew just before the rename: what it was when
    # the output was opened no longer counts.
    data, out = tmp_path / "data.csv", tmp_path / "out.csv"
    data.write_bytes(OLD)
    out.write_bytes(b"theirs\n")
    with pytest.raises(outputs.WriteError) as caught:
        with outputs.open_output(out, binary=True, inputs=[("data file", data)]) as handle:
            handle.write(b"new\n")
            change(out, data)
    assert str(caught.value) == f"cannot write {out}: {message}"
    assert data.read_bytes() == OLD
    assert sorted(p.name for p in tmp_path.iterdir()) == ["data.csv", "out.csv"]
    if change is _to_read_only:
        assert out.read_bytes() == b"theirs\n"


def test_a_fifo_that_became_a_file_before_it_was_opened_is_not_written_in_place(
        tmp_path, monkeypatch):
    # Between the look at the FIFO and its opening, someone puts a regular
    # file in its place: opened without truncation it would be overwritten
    # from its first byte. The node opened is checked again.
    target = tmp_path / "scores"
    os.mkfifo(target)
    real = outputs._entry

    def look_then_swap(name, folder_fd=None):
        found = real(name, folder_fd)
        if found is not None and stat.S_ISFIFO(found.st_mode):
            target.unlink()
            target.write_bytes(OLD)
        return found
    monkeypatch.setattr(outputs, "_entry", look_then_swap)
    with pytest.raises(outputs.WriteError, match="it changed while being opened"):
        with outputs.open_output(target, binary=True) as handle:
            handle.write(b"new\n")
    assert target.read_bytes() == OLD


# ---------------------------------------------------------------- read-only files

@pytest.mark.parametrize("mode, refused", [
    (0o444, True), (0o400, True), (0o000, True),    # no write bit at all
    (0o200, False), (0o644, False), (0o666, False),
])
@pytest.mark.parametrize("force", [False, True])
def test_a_read_only_file_is_replaced_only_when_forced(tmp_path, mode, refused, force):
    target = tmp_path / "out.bin"
    target.write_bytes(OLD)
    target.chmod(mode)
    if refused and not force:
        with pytest.raises(outputs.WriteError, match=f"^cannot write {target}: it is read-only$"):
            outputs.check_targets([("out", target)])
        with pytest.raises(outputs.WriteError, match="it is read-only"):
            with outputs.open_output(target, binary=True) as handle:
                handle.write(b"new\n")
        assert target.read_bytes() == OLD
    else:
        outputs.check_targets([("out", target)], force=force)
        with outputs.open_output(target, binary=True, force=force) as handle:
            handle.write(b"new\n")
        assert target.read_bytes() == b"new\n"
    assert stat.S_IMODE(target.stat().st_mode) == mode
    assert os.listdir(tmp_path) == ["out.bin"]


@pytest.mark.skipif(os.geteuid() == 0, reason="root may write a file of another user")
def test_a_file_we_may_not_write_is_read_only_to_us(tmp_path):
    # Owned by us, writable only by the group: access(2) says no, as > would.
    target = tmp_path / "out.bin"
    target.write_bytes(OLD)
    target.chmod(0o464)
    with pytest.raises(outputs.WriteError, match="it is read-only"):
        outputs.check_targets([("out", target)])


@pytest.mark.parametrize("command", ["train", "score"])
@pytest.mark.parametrize("through_link", [False, True])
def test_the_commands_refuse_a_read_only_output_before_any_work_unless_forced(
        files, tmp_path, capsys, monkeypatch, command, through_link):
    target = tmp_path / "out"
    target.write_bytes(OLD)
    target.chmod(0o444)
    given = target
    if through_link:
        given = tmp_path / "link"
        given.symlink_to("out")
    run = (lambda *more: _train(files["data"], given, *more)) if command == "train" else (
        lambda *more: _score(files, given, *more))
    real = training.train_restarts
    monkeypatch.setattr(training, "train_restarts", None)
    assert run() == 2
    assert _one_line(capsys) == (f"kavelin-{command}: error: cannot write {given}: it is "
                                 f"read-only; give --force to replace it")
    assert target.read_bytes() == OLD

    monkeypatch.setattr(training, "train_restarts", real)
    assert run("--force") == 0, capsys.readouterr().err
    assert target.read_bytes() != OLD and stat.S_IMODE(target.stat().st_mode) == 0o444


@pytest.mark.parametrize("mode, kept", [
    (0o4755, 0o755), (0o2750, 0o750), (0o1644, 0o644), (0o7777, 0o777), (0o6640, 0o640),
])
def test_set_id_and_sticky_bits_are_never_copied_onto_the_new_file(tmp_path, mode, kept):
    target = tmp_path / "out.bin"
    target.write_bytes(OLD)
    target.chmod(mode)
    with outputs.open_output(target, binary=True) as handle:
        handle.write(b"new\n")
    assert target.read_bytes() == b"new\n"
    assert stat.S_IMODE(target.stat().st_mode) == kept


# ---------------------------------------------------------------- signals

# The command run as a shell would start it: the three signals at their
# default dispositions (or SIGHUP ignored, as under nohup).
_CHILD = """
import signal, sys
for name in sys.argv[1].split(","):
    if name:
        signal.signal(getattr(signal, name), signal.SIG_IGN)
signal.signal(signal.SIGINT, signal.default_int_handler)
for name in ("SIGTERM", "SIGHUP"):
    if name not in sys.argv[1]:
        signal.signal(getattr(signal, name), signal.SIG_DFL)
from kavelin_monitor.cli import {command}
sys.exit({command}.main(sys.argv[2:]))
"""

WAIT = 120  # seconds for a condition that takes well under one


def _until(condition, what):
    deadline = time.monotonic() + WAIT
    while not condition():
        assert time.monotonic() < deadline, f"timed out waiting for {what}"
        time.sleep(0.01)


def _unread(fd):
    return int.from_bytes(fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0"), sys.byteorder)


class _Feeder:
    """Feeds a CSV into a FIFO and then holds it open without more, so that
    the command is in the middle of reading it (inside pandas' tokenizer)
    for as long as the test likes."""

    def __init__(self, fifo, text):
        self.fifo, self.text, self.fd = fifo, text, None
        self.fed = threading.Event()
        threading.Thread(target=self._feed, daemon=True).start()

    def _feed(self):
        self.fd = os.open(self.fifo, os.O_WRONLY)
        view = memoryview(self.text)
        while view:
            view = view[os.write(self.fd, view):]
        self.fed.set()

    def all_read(self):
        return self.fed.is_set() and _unread(self.fd) == 0

    def close(self):
        if self.fd is not None:
            os.close(self.fd)


@pytest.mark.parametrize("command", ["score", "train"])
@pytest.mark.parametrize("signame, status, word", [
    ("SIGINT", 130, "interrupted"),
    ("SIGTERM", 143, "terminated"),
    ("SIGHUP", 129, "hangup"),
])
def test_a_signal_stops_the_command_cleanly(files, tmp_path, command, signame, status, word):
    fifo = tmp_path / "feed.csv"
    os.mkfifo(fifo)
    work = tmp_path / "work"
    work.mkdir()
    target = work / ("scores.csv" if command == "score" else "model.json")
    target.write_bytes(OLD)
    # Far more than the reading layer's head and buffers, so that once it is
    # all read the command is inside pandas, waiting for the rest.
    lines = files["data"].read_bytes().splitlines(keepends=True)
    text = lines[0] + b"".join(lines[1:]) * 40
    argv = ([str(files["model"]), str(fifo), "--chunk-size", "50"] if command == "score"
            else [str(fifo), "--layer", "4,2", "--epochs", "1"]) + ["--out", str(target)]
    child = subprocess.Popen([sys.executable, "-c", _CHILD.format(command=command), "", *argv],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    feeder = _Feeder(fifo, text)
    try:
        _until(feeder.all_read, "the command to read what was fed")
        if command == "score":
            _until(lambda: len(os.listdir(work)) == 2, "the temporary file")
        child.send_signal(getattr(signal, signame))
        _, err = child.communicate(timeout=WAIT)
    finally:
        feeder.close()
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == status, err
    assert err.decode().splitlines() == [f"kavelin-{command}: {word}"]
    assert os.listdir(work) == [target.name] and target.read_bytes() == OLD


def test_an_ignored_hangup_stays_ignored(files, tmp_path):
    fifo = tmp_path / "feed.csv"
    os.mkfifo(fifo)
    target = tmp_path / "scores.csv"
    child = subprocess.Popen([sys.executable, "-c", _CHILD.format(command="score"), "SIGHUP",
                              str(files["model"]), str(fifo), "--out", str(target)],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    feeder = _Feeder(fifo, files["data"].read_bytes())
    try:
        _until(feeder.all_read, "the command to read what was fed")
        child.send_signal(signal.SIGHUP)
    finally:
        feeder.close()  # the end of the data: the run completes
    _, err = child.communicate(timeout=WAIT)
    assert child.returncode == 0, err
    assert target.read_bytes().startswith(b"sample,")


@pytest.mark.skipif(signal.getsignal(signal.SIGTERM) is not signal.SIG_DFL,
                    reason="SIGTERM has a handler of the test runner's")
@pytest.mark.parametrize("failure", [DataError("cannot read x.csv: wrapped"),
                                     RuntimeError("wrapped")])
def test_a_signal_a_library_swallowed_is_still_reported_as_the_signal(capsys, failure):
    # As pandas' C reader does: it catches what its read raised and fails
    # with an error of its own.
    def body(argv):
        try:
            signal.raise_signal(signal.SIGTERM)
        except BaseException:
            pass
        raise failure
    assert common.run_main("kavelin-x", body, []) == 143
    assert capsys.readouterr().err.splitlines() == ["kavelin-x: terminated"]
    assert signal.getsignal(signal.SIGTERM) is signal.SIG_DFL


_READER = """
import signal, sys
from kavelin_monitor import reading
signal.signal(signal.SIGINT, signal.default_int_handler)
try:
    if sys.argv[1] == "whole":
        reading.read_table(sys.argv[2])
    else:
        for _ in reading.read_chunks(sys.argv[2], None, 50)[1]:
            pass
except BaseException as exc:
    print(type(exc).__name__, exc)
"""


@pytest.mark.parametrize("how", ["whole", "chunks"])
def test_an_interrupt_inside_pandas_reading_stays_an_interrupt(files, tmp_path, how):
    # pandas' C reader catches what a read raised under it and fails with a
    # parse error of its own; the library gives back the interrupt itself.
    fifo = tmp_path / "feed.csv"
    os.mkfifo(fifo)
    lines = files["data"].read_bytes().splitlines(keepends=True)
    child = subprocess.Popen([sys.executable, "-c", _READER, how, str(fifo)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    feeder = _Feeder(fifo, lines[0] + b"".join(lines[1:]) * 40)
    try:
        _until(feeder.all_read, "the reader to read what was fed")
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=WAIT)
    finally:
        feeder.close()
        if child.poll() is None:
            child.kill()
            child.wait()
    assert out.decode().strip() == "KeyboardInterrupt", (out, err)


@pytest.mark.parametrize("given, message", [
    ("new/", "folder {tmp}/new does not exist"),
    ("file/", "{tmp}/file is not a folder"),
    ("file/x", "{tmp}/file is not a folder"),
    ("absent/../x", "folder {tmp}/absent/.. does not exist"),
    ("link-to-new/", "folder {tmp}/new does not exist"),
])
def test_a_path_that_names_a_folder_is_never_made_a_file(tmp_path, given, message):
    (tmp_path / "file").write_bytes(OLD)
    (tmp_path / "link-to-new").symlink_to("new")
    path = f"{tmp_path}/{given}"
    for attempt in (lambda: outputs.check_targets([("out", path)]),
                    lambda: outputs.open_output(path).__enter__()):
        with pytest.raises(outputs.WriteError) as caught:
            attempt()
        assert str(caught.value) == f"cannot write {path}: {message.format(tmp=tmp_path)}"
    assert sorted(os.listdir(tmp_path)) == ["file", "link-to-new"]
