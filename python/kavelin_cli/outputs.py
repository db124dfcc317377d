"""Every file the commands write goes through here.

What happens depends on what is at the path:

- ``-``: standard output.
- nothing yet, or a regular file: the new content goes to a temporary file in
  the same folder, is flushed and synced to disk, and is then renamed over the
  path, keeping a previous file's permission bits; the path holds either the
  complete old file or the complete new one, never a part.
- a symbolic link: followed; whatever it finally points to is treated as above
  (so the link stays and its target gets the new content).
- a character device, FIFO or socket: opened and written directly, never
  renamed over or replaced.
- a folder or a block device: refused.

:func:`check_targets` runs the same resolution before any work starts, so a
missing or read-only folder is reported at once rather than after a long run.
"""

import contextlib
import io
import os
import socket
import stat
import sys
import tempfile

from ._common import CliError

STDOUT = "-"

_DIRECT = {stat.S_IFCHR: "character device", stat.S_IFIFO: "FIFO", stat.S_IFSOCK: "socket"}
_REFUSED = {stat.S_IFDIR: "a folder", stat.S_IFBLK: "a block device"}


def shown(path):
    """How a message names an output."""
    return "standard output" if os.fspath(path) == STDOUT else os.fspath(path)


def _kind(mode):
    return stat.S_IFMT(mode)


def resolve(path):
    """(the path finally written to, its stat result or None when nothing is
    there yet). Symbolic links are followed to the end of the chain."""
    path = os.fspath(path)
    real = os.path.realpath(path) if os.path.islink(path) else path
    try:
        return real, os.stat(real)
    except FileNotFoundError:
        return real, None
    except OSError as exc:
        raise CliError(f"cannot write {path}: {exc.strerror or exc}") from None


def check_targets(targets, inputs=()):
    """Refuse, before any work, an output that cannot be written: targets is
    a list of (option, path) pairs, path None for an output not asked for.
    At most one of them may be standard output, and no two may be the same file.
    inputs, (name, path) pairs of the files the command reads, are never
    written over: an output that is one of them is refused."""
    read = _input_keys(inputs)
    seen = {}
    for option, path in targets:
        if path is None:
            continue
        path = os.fspath(path)
        if path == STDOUT:
            key = STDOUT
        else:
            real, st = resolve(path)
            key = _check_one(path, real, st)
        if key in read:
            raise CliError(f"{option} {path} is the {read[key]} being read: writing there would destroy it")
        if key in seen:
            what = "standard output" if key == STDOUT else "the same file"
            raise CliError(f"{seen[key]} and {option} both write to {what}")
        seen[key] = option


def _input_keys(inputs):
    # Only regular files: reading a FIFO or a device and writing it are
    # different things, and standard input is never a target.
    keys = {}
    for name, path in inputs:
        if path is None or os.fspath(path) == STDOUT:
            continue
        try:
            st = os.stat(path)
        except OSError:
            continue
        if stat.S_ISREG(st.st_mode):
            keys[(st.st_dev, st.st_ino)] = name
    return keys


def _check_one(path, real, st):
    if st is not None:
        kind = _kind(st.st_mode)
        if kind in _REFUSED:
            raise CliError(f"cannot write {path}: it is {_REFUSED[kind]}")
        if kind in _DIRECT:
            if kind != stat.S_IFSOCK and not os.access(real, os.W_OK):
                raise CliError(f"cannot write {path}: permission denied")
            return (st.st_dev, st.st_ino)
    folder = os.path.dirname(os.path.abspath(real)) or os.sep
    if not os.path.isdir(folder):
        raise CliError(f"cannot write {path}: folder {folder} does not exist")
    if not os.access(folder, os.W_OK | os.X_OK):
        raise CliError(f"cannot write {path}: folder {folder} is not writable")
    return (st.st_dev, st.st_ino) if st is not None else os.path.abspath(real)


@contextlib.contextmanager
def open_output(path, binary=False):
    """Yield a file object for the new content of path (text in UTF-8, or
    binary); on leaving the block without an exception the content is at the
    path, otherwise the path is left as it was (a device or FIFO keeps what
    was already written to it)."""
    path = os.fspath(path)
    if path == STDOUT:
        yield from _to_stdout(binary)
        return
    real, st = resolve(path)
    try:
        if st is not None and _kind(st.st_mode) in _REFUSED:
            raise CliError(f"cannot write {path}: it is {_REFUSED[_kind(st.st_mode)]}")
        if st is not None and _kind(st.st_mode) in _DIRECT:
            with _direct(real, st, binary) as handle:
                yield handle
            return
        with _replacing(real, st, binary) as handle:
            yield handle
    except OSError as exc:
        raise CliError(f"cannot write {path}: {exc.strerror or exc}") from None


def _to_stdout(binary):
    stream = sys.stdout.buffer if binary else sys.stdout
    yield stream
    stream.flush()


def _text(raw, binary):
    if binary:
        return raw
    return io.TextIOWrapper(raw, encoding="utf-8", newline="")


@contextlib.contextmanager
def _direct(real, st, binary):
    if _kind(st.st_mode) == stat.S_IFSOCK:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
            sock.connect(real)
            with _text(sock.makefile("wb"), binary) as handle:
                yield handle
        return
    # No O_CREAT, no O_TRUNC: the node is written to, nothing else.
    fd = os.open(real, os.O_WRONLY | getattr(os, "O_CLOEXEC", 0))
    with _text(open(fd, "wb", closefd=True), binary) as handle:
        yield handle


@contextlib.contextmanager
def _replacing(real, st, binary):
    folder = os.path.dirname(os.path.abspath(real))
    fd, tmp = tempfile.mkstemp(prefix=f".{os.path.basename(real)}.", suffix=".tmp", dir=folder)
    raw = open(fd, "wb", closefd=True)
    try:
        if st is not None:
            mode = stat.S_IMODE(st.st_mode)
        else:
            # mkstemp makes the file private; give it the mode a plain open would.
            umask = os.umask(0)
            os.umask(umask)
            mode = 0o666 & ~umask
        os.chmod(tmp, mode)
        with _text(raw, binary) as handle:
            yield handle
            handle.flush()
            os.fsync(handle.fileno())
        os.replace(tmp, real)
    except BaseException:
        raw.close()
        with contextlib.suppress(OSError):
            os.unlink(tmp)
        raise
    _sync_folder(folder)


def _sync_folder(folder):
    # Make the rename itself durable; not every file system lets a folder be
    # opened or synced, and the new file is complete either way.
    with contextlib.suppress(OSError):
        fd = os.open(folder, os.O_RDONLY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)
