"""What each command leaves at its output paths: regular files replaced whole,
links followed, devices and FIFOs written in place, `-` on standard output,
unwritable folders refused before any work."""

import contextlib
import errno
import io
import json
import os
import socket
import stat
import threading

import numpy as np
import pytest

from kavelin_monitor import outputs, training
from kavelin_monitor.cli import score, train

from plant import make_frame

PNG = b"\x89PNG\r\n\x1a\n"


@pytest.fixture(scope="module")
def inputs(tmp_path_factory):
    root = tmp_path_factory.mktemp("outputs")
    data = root / "data.csv"
    make_frame(rows=40).to_csv(data, index=False)
    model = root / "model.json"
    assert train.main([str(data), "--layer", "4,2", "--epochs", "1", "--seed", "0",
                       "--out", str(model)]) == 0
    return {"data": data, "model": model}


# Each output of each command: the argv for a target, and a check of its bytes.
def _train_model(inputs, target, tmp):
    return train.main([str(inputs["data"]), "--layer", "4,2", "--epochs", "1",
                       "--out", target])


def _score_scores(inputs, target, tmp):
    return score.main([str(inputs["model"]), str(inputs["data"]), "--out", target])


def _score_chart(inputs, target, tmp):
    return score.main([str(inputs["model"]), str(inputs["data"]), "--out",
                       str(tmp / "scores.csv"), "--plot", target])


def _score_episodes(inputs, target, tmp):
    return score.main([str(inputs["model"]), str(inputs["data"]), "--summary-only",
                       "--episodes", target])


def _is_model(content):
    return json.loads(content)["format"] == "kavelin-model"


def _is_scores(content):
    return content.startswith(b"sample,") and content.count(b"\n") == 41


def _is_episodes(content):
    return content.startswith(b"episode,start,end,samples,in_alarm,peak_q,peak_t2,")


def _is_png(content):
    return content.startswith(PNG)


COMMANDS = {
    "train --out": (_train_model, _is_model),
    "score --out": (_score_scores, _is_scores),
    "score --plot": (_score_chart, _is_png),
    "score --episodes": (_score_episodes, _is_episodes),
}

OLD = b"previous content\n"


class _Reader(threading.Thread):
    """Reads a FIFO to its end, as a consumer at the other end would."""

    def __init__(self, path):
        super().__init__(daemon=True)
        self.path, self.content = path, None
        self.start()

    def run(self):
        with open(self.path, "rb") as handle:
            self.content = handle.read()

    def finish(self):
        # If no writer ever came, release the blocked open.
        if self.is_alive():
            with contextlib.suppress(OSError):
                os.close(os.open(self.path, os.O_WRONLY | os.O_NONBLOCK))
        self.join(timeout=30)
        assert not self.is_alive()
        return self.content


class _Listener(threading.Thread):
    """Accepts one connection on a Unix socket and reads it to its end."""

    def __init__(self, path):
        super().__init__(daemon=True)
        self.path, self.content = path, None
        self._server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._server.bind(str(path))
        self._server.listen(1)
        self.start()

    def run(self):
        connection, _ = self._server.accept()
        with connection:
            parts = []
            while part := connection.recv(1 << 16):
                parts.append(part)
        self.content = b"".join(parts)

    def finish(self):
        if self.is_alive() and self.content is None:
            with contextlib.suppress(OSError), socket.socket(socket.AF_UNIX) as poke:
                poke.connect(str(self.path))
        self.join(timeout=30)
        self._server.close()
        assert not self.is_alive()
        return self.content


def _char_device(path):
    if os.geteuid() != 0:
        pytest.skip("making a device node needs root")
    os.mknod(path, stat.S_IFCHR | 0o666, os.makedev(1, 3))
    try:
        os.close(os.open(path, os.O_WRONLY))
    except OSError as exc:  # a file system mounted without device nodes
        pytest.skip(f"device nodes do not open here: {exc.strerror}")


def _folder_writable(folder):
    """Whether this process can in fact create a file in folder (root can in
    a folder without write bits)."""
    probe = folder / ".probe"
    try:
        probe.write_bytes(b"")
    except PermissionError:
        return False
    probe.unlink()
    return True


@pytest.mark.parametrize("command", list(COMMANDS))
@pytest.mark.parametrize("kind", ["new", "regular", "symlink", "fifo", "socket", "chardev",
                                  "stdout", "missing folder", "read-only folder"])
def test_output_target(inputs, tmp_path, capsysbinary, monkeypatch, command, kind):
    run, valid = COMMANDS[command]
    work = tmp_path / "work"
    work.mkdir()
    target = work / "out"
    reader = None
    if kind == "regular":
        target.write_bytes(OLD)
        target.chmod(0o640)
    elif kind == "symlink":
        real = work / "real"
        real.write_bytes(OLD)
        real.chmod(0o604)
        target.symlink_to("real")
    elif kind == "fifo":
        os.mkfifo(target)
        reader = _Reader(target)
    elif kind == "socket":
        reader = _Listener(target)
    elif kind == "chardev":
        _char_device(target)
    elif kind == "missing folder":
        target = work / "absent" / "out"
    elif kind == "read-only folder":
        work.chmod(0o555)
    refused = kind == "missing folder" or (kind == "read-only folder"
                                           and not _folder_writable(work))
    if refused:  # and refused before any training
        monkeypatch.setattr(training, "train_restarts", None)

    given = "-" if kind == "stdout" else str(target)
    rc = run(inputs, given, tmp_path)
    captured = capsysbinary.readouterr()
    content = reader.finish() if reader is not None else None
    work.chmod(0o755)

    if refused:
        assert rc == 2
        lines = captured.err.decode().strip().splitlines()
        assert len(lines) == 1 and "cannot write" in lines[0], captured.err
        assert sorted(os.listdir(work)) == []
        return
    assert rc == 0, captured.err
    entries = sorted(os.listdir(work))
    if kind == "stdout":
        assert valid(captured.out)
        assert entries == []
        assert b"wrote -" not in captured.out + captured.err
        return
    if kind == "regular":
        assert entries == ["out"] and valid(target.read_bytes())
        assert stat.S_IMODE(target.stat().st_mode) == 0o640
    elif kind == "new":
        assert entries == ["out"] and valid(target.read_bytes())
    elif kind == "symlink":
        assert entries == ["out", "real"] and target.is_symlink()
        assert os.readlink(target) == "real"
        assert valid((work / "real").read_bytes())
        assert stat.S_IMODE((work / "real").stat().st_mode) == 0o604
    elif kind in ("fifo", "socket"):
        assert entries == ["out"]
        assert (stat.S_ISFIFO if kind == "fifo" else stat.S_ISSOCK)(target.lstat().st_mode)
        assert valid(content)
    elif kind == "chardev":
        st = target.lstat()
        assert entries == ["out"] and stat.S_ISCHR(st.st_mode)
        assert st.st_rdev == os.makedev(1, 3)
    elif kind == "read-only folder":  # written because this process may write there
        assert entries == ["out"] and valid(target.read_bytes())


def test_train_with_the_model_on_stdout_says_everything_on_stderr(inputs, capsysbinary):
    assert train.main([str(inputs["data"]), "--layer", "4,2", "--epochs", "1",
                       "--out", "-"]) == 0
    captured = capsysbinary.readouterr()
    assert _is_model(captured.out)
    assert b"SPE limit" in captured.err and b"wrote standard output" in captured.err


@pytest.mark.parametrize("argv, fragment", [
    (["--out", "-", "--plot", "-"], "--out and --plot both write to standard output"),
    (["--out", "{same}", "--plot", "{same}"], "--out and --plot both write to the same file"),
    (["--out", "{link}", "--plot", "{same}"], "--out and --plot both write to the same file"),
    (["--out", "{folder}"], "it is a folder"),
])
def test_outputs_that_collide_or_are_folders_are_refused(inputs, tmp_path, capsys, argv,
                                                         fragment):
    (tmp_path / "link").symlink_to("same")
    names = {"same": tmp_path / "same", "link": tmp_path / "link", "folder": tmp_path}
    argv = [a.format(**names) for a in argv]
    rc = score.main([str(inputs["model"]), str(inputs["data"]), *argv])
    err = capsys.readouterr().err.strip().splitlines()
    assert rc == 2 and len(err) == 1 and fragment in err[0], err
    assert sorted(p.name for p in tmp_path.iterdir()) == ["link"]


@pytest.mark.parametrize("command, option, target", [
    ("train", "--out", "data"),
    ("train", "--plot", "link to data"),
    ("train", "--out", "link to data"),
    ("score", "--out", "data"),
    ("score", "--out", "model"),
    ("score", "--report", "link to model"),
])
def test_an_output_that_is_an_input_is_refused_and_the_input_kept(inputs, tmp_path, capsys,
                                                                  command, option, target):
    # Copies, so that the module-wide inputs stay whole whatever happens here.
    files = {name: tmp_path / path.name for name, path in inputs.items()}
    for name, path in inputs.items():
        files[name].write_bytes(path.read_bytes())
    before = {name: path.read_bytes() for name, path in files.items()}
    kind = target.removeprefix("link to ")
    path = files[kind]
    if target.startswith("link"):
        path = tmp_path / "link"
        path.symlink_to(files[kind])
    if command == "train":
        model = [] if option == "--out" else ["--out", str(tmp_path / "new.json")]
        rc = train.main([str(files["data"]), "--layer", "4,2", "--epochs", "1", *model,
                         option, str(path)])
    else:
        rc = score.main([str(files["model"]), str(files["data"]), option, str(path)])
    err = capsys.readouterr().err.strip().splitlines()
    assert rc == 2 and len(err) == 1, err
    assert f"{option} {path} is the {kind} file being read" in err[0]
    assert {name: p.read_bytes() for name, p in files.items()} == before


class _FullDisk(io.RawIOBase):
    """A file whose writes fail as on a full disk: buffered data fails on flush."""

    def __init__(self, fd):
        os.close(fd)

    def writable(self):
        return True

    def write(self, data):
        raise OSError(errno.ENOSPC, "No space left on device")


def _fail_flush(monkeypatch, calls):
    monkeypatch.setattr(outputs, "open", lambda fd, *a, **k: io.BufferedWriter(_FullDisk(fd)),
                        raising=False)


def _fail_fsync(monkeypatch, calls):
    def fsync(fd):
        raise OSError(errno.EIO, "Input/output error")
    monkeypatch.setattr(os, "fsync", fsync)


@pytest.mark.parametrize("command", ["train --out", "score --out"])
@pytest.mark.parametrize("sabotage", [_fail_flush, _fail_fsync])
def test_failing_flush_or_fsync_leaves_the_previous_file_whole(inputs, tmp_path, capsys,
                                                               monkeypatch, command, sabotage):
    run, _valid = COMMANDS[command]
    target = tmp_path / "out"
    target.write_bytes(OLD)
    sabotage(monkeypatch, [])
    rc = run(inputs, str(target), tmp_path)
    err = capsys.readouterr().err.strip().splitlines()
    assert rc == 2 and err[-1].startswith(f"kavelin-{command.split()[0]}: error: cannot write")
    assert target.read_bytes() == OLD
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out"]


def test_data_is_synced_before_the_rename(tmp_path, monkeypatch):
    calls = []
    real_fsync, real_replace = os.fsync, os.replace
    monkeypatch.setattr(os, "fsync", lambda fd: (calls.append(("fsync", os.fstat(fd).st_size)),
                                                 real_fsync(fd)))
    monkeypatch.setattr(os, "replace", lambda a, b, **k: (calls.append(("replace", os.path.basename(b))),
                                                          real_replace(a, b, **k)))
    with outputs.open_output(tmp_path / "x.bin", binary=True) as handle:
        handle.write(b"x" * 100_000)
    assert calls[:2] == [("fsync", 100_000), ("replace", "x.bin")]


def test_unexpected_exception_is_one_line_exit_2(inputs, tmp_path, capsys, monkeypatch):
    def boom(*args, **kwargs):
        raise RuntimeError("something\nunforeseen")
    monkeypatch.setattr(np, "isfinite", boom)
    for main, argv in ((train.main, [str(inputs["data"]), "--layer", "4,2", "--out", str(tmp_path / "m.json")]),
                       (score.main, [str(inputs["model"]), str(inputs["data"])])):
        rc = main(argv)
        captured = capsys.readouterr()
        lines = captured.err.strip().splitlines()
        assert rc == 2 and lines == [lines[0]], captured.err
        assert lines[0].endswith("error: RuntimeError: something unforeseen")
        assert "Traceback" not in captured.out + captured.err
