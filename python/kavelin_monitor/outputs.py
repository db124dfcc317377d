"""Every file the commands write goes through here.

What happens depends on what is at the path:

- ``-``: standard output.
- nothing yet, or a regular file: the new content goes to a temporary file in
  the same folder, is flushed and synced to disk, and is then renamed over the
  path, keeping a previous file's permission bits (never its set-user-ID,
  set-group-ID or sticky bit); the path holds either the complete old file or
  the complete new one, never a part. A file nobody may write, or that this
  process may not write, is refused unless ``force`` is given, as a shell's
  ``>`` refuses it.
- a symbolic link: followed; whatever it finally points to is treated as above
  (so the link stays and its target gets the new content). A link that another
  user planted in a shared sticky folder (such as /tmp) is not followed, as
  the kernel does not follow it either.
- a character device, FIFO or socket: opened and written directly, never
  renamed over or replaced.
- a folder or a block device: refused.

An output is never one of the files being read: the inputs are known by the
device and inode they had when they were checked, and the file a rename is
about to replace is compared with them inside the folder it is renamed in,
opened once, so that a link changed meanwhile cannot send the write elsewhere.

:func:`check_targets` runs the same resolution before any work starts, so a
missing or read-only folder is reported at once rather than after a long run.
Within :func:`guarded` (one command's run) what it was told (the inputs, and
force) holds for every :func:`open_output` that follows.
"""

from __future__ import annotations

import collections
import concurrent.futures
import contextlib
import contextvars
import csv
import io
import os
import socket
import stat
import sys
from collections.abc import Iterator, Sequence
from dataclasses import dataclass, field
from typing import IO, TYPE_CHECKING, Any

from .errors import DependencyError, KavelinError, WriteError, one_line

if TYPE_CHECKING:
    import pandas as pd

Path = str | os.PathLike[str]
Identity = tuple[int, int]  # (st_dev, st_ino)

STDOUT = "-"

_DIRECT = {stat.S_IFCHR: "character device", stat.S_IFIFO: "FIFO", stat.S_IFSOCK: "socket"}
_REFUSED = {stat.S_IFDIR: "a folder", stat.S_IFBLK: "a block device"}
_MAX_LINKS = 40  # as the kernel's ELOOP limit
_CLOEXEC = getattr(os, "O_CLOEXEC", 0)
_NOFOLLOW = getattr(os, "O_NOFOLLOW", 0)
_FILE_BITS = 0o777  # what a replaced file keeps of its mode


def shown(path: Path) -> str:
    """How a message names an output."""
    return "standard output" if os.fspath(path) == STDOUT else os.fspath(path)


def _kind(mode: int) -> int:
    return stat.S_IFMT(mode)


# ---------------------------------------------------------------- what one run reads

@dataclass
class _Guard:
    inputs: dict[Identity, str] = field(default_factory=dict)
    force: bool = False


_GUARD: contextvars.ContextVar[_Guard | None] = contextvars.ContextVar("kavelin_outputs",
                                                                       default=None)


@contextlib.contextmanager
def guarded() -> Iterator[None]:
    """A scope, one command's run: the inputs and force given to
    :func:`check_targets` inside it hold for every :func:`open_output` inside it."""
    token = _GUARD.set(_Guard())
    try:
        yield
    finally:
        _GUARD.reset(token)


# ---------------------------------------------------------------- where a path leads

def _locate(path: str) -> tuple[str, str]:
    """(folder, name): the real folder holding what path finally names and
    the name in it, symbolic links followed one by one (a dangling link leads
    to the name it points to). A link planted in a shared sticky folder by a
    user other than us and the folder's owner is refused."""
    whole = path if os.path.isabs(path) else os.path.join(os.getcwd(), path)
    pending = [part for part in whole.split("/") if part][::-1]
    current, links = "/", 0
    while pending:
        part = pending.pop()
        if part == ".":
            continue
        if part == "..":
            current = os.path.dirname(current)
            continue
        here = os.path.join(current, part)
        try:
            st = os.lstat(here)
        except FileNotFoundError:
            if pending or whole.endswith("/"):  # a folder on the way, or a name ending in /
                missing = os.path.dirname(os.path.join(here, *pending[::-1])) if pending else here
                raise WriteError(f"cannot write {path}: folder {missing} does not exist") from None
            return current, part
        except OSError as exc:
            raise WriteError(f"cannot write {path}: {exc.strerror or exc}") from None
        if stat.S_ISLNK(st.st_mode):
            links += 1
            if links > _MAX_LINKS:
                raise WriteError(f"cannot write {path}: too many levels of symbolic links")
            _check_link(path, here, st, current)
            try:
                target = os.readlink(here)
            except OSError as exc:
                raise WriteError(f"cannot write {path}: {exc.strerror or exc}") from None
            if target.startswith("/"):
                current = "/"
            pending.extend(part for part in target.split("/")[::-1] if part)
            continue
        if (pending or whole.endswith("/")) and not stat.S_ISDIR(st.st_mode):
            raise WriteError(f"cannot write {path}: {here} is not a folder")
        current = here
    return os.path.dirname(current), os.path.basename(current)


def _check_link(path: str, link: str, st: os.stat_result, folder: str) -> None:
    # The rule of the kernel's fs.protected_symlinks, which a rename over the
    # link's target would otherwise get round.
    try:
        where = os.stat(folder)
    except OSError:
        return
    shared = where.st_mode & stat.S_ISVTX and where.st_mode & stat.S_IWOTH
    if shared and st.st_uid not in (os.geteuid(), where.st_uid):
        raise WriteError(f"cannot write {path}: {link} is a link of another user in the shared "
                         f"folder {folder}; it is not followed")


def _entry(name: str, folder_fd: int | None = None) -> os.stat_result | None:
    try:
        return os.stat(name, dir_fd=folder_fd, follow_symlinks=False)
    except FileNotFoundError:
        return None


def _read_only(st: os.stat_result, name: str, folder_fd: int | None = None) -> bool:
    # A file without any write bit was made read-only on purpose: refused even
    # for root, who could write it. Otherwise what access(2) says for us, as
    # a shell's > would find (a file of another user in a folder we may write).
    if not st.st_mode & 0o222:
        return True
    effective = os.access in os.supports_effective_ids
    return not os.access(name, os.W_OK, dir_fd=folder_fd, effective_ids=effective)


def _refuse_read_only(path: str) -> WriteError:
    # parameter: the setting that would let it through; the commands name it.
    return WriteError(f"cannot write {path}: it is read-only", parameter="force")


def _refuse_input(path: str, what: str) -> WriteError:
    return WriteError(f"cannot write {path}: it is the {what} being read; writing there "
                      f"would destroy it")


# ---------------------------------------------------------------- checking first

def check_targets(targets: Sequence[tuple[str, Path | None]],
                  inputs: Sequence[tuple[str, Path | None]] = (), *,
                  force: bool = False) -> None:
    """Refuse, before any work, an output that cannot be written: targets is
    a list of (option, path) pairs, path None for an output not asked for.
    At most one of them may be standard output, and no two may be the same file.
    inputs, (name, path) pairs of the files the command reads, are never
    written over: an output that is one of them is refused, now and (within
    :func:`guarded`) again when it is written. A read-only file is refused
    unless force."""
    read = _input_keys(inputs)
    guard = _GUARD.get()
    if guard is not None:
        guard.inputs.update(read)
        guard.force = force
    seen: dict[Any, str] = {}
    for option, path in targets:
        if path is None:
            continue
        path = os.fspath(path)
        if path == STDOUT:
            key: Any = STDOUT
        else:
            folder, name = _locate(path)
            key = _check_one(path, folder, name, force)
        if key in read:
            raise WriteError(f"{option} {path} is the {read[key]} being read: writing there would destroy it")
        if key in seen:
            what = "standard output" if key == STDOUT else "the same file"
            raise WriteError(f"{seen[key]} and {option} both write to {what}")
        seen[key] = option


def _input_keys(inputs: Sequence[tuple[str, Path | None]]) -> dict[Identity, str]:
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


def _check_one(path: str, folder: str, name: str, force: bool) -> Any:
    real = os.path.join(folder, name)
    try:
        st = _entry(real) if name else os.stat(folder)
    except OSError as exc:
        raise WriteError(f"cannot write {path}: {exc.strerror or exc}") from None
    if st is not None:
        kind = _kind(st.st_mode)
        if kind in _REFUSED:
            raise WriteError(f"cannot write {path}: it is {_REFUSED[kind]}")
        if kind in _DIRECT:
            if kind != stat.S_IFSOCK and not os.access(real, os.W_OK):
                raise WriteError(f"cannot write {path}: permission denied")
            return (st.st_dev, st.st_ino)
    if not os.path.isdir(folder):
        raise WriteError(f"cannot write {path}: folder {folder} does not exist")
    if not os.access(folder, os.W_OK | os.X_OK):
        raise WriteError(f"cannot write {path}: folder {folder} is not writable")
    if st is not None and not force and _read_only(st, real):
        raise _refuse_read_only(path)
    return (st.st_dev, st.st_ino) if st is not None else real


# ---------------------------------------------------------------- writing

@contextlib.contextmanager
def open_output(path: Path, binary: bool = False, *, force: bool | None = None,
                inputs: Sequence[tuple[str, Path | None]] = ()) -> Iterator[Any]:
    """Yield a file object for the new content of path (text in UTF-8, or
    binary); on leaving the block without an exception the content is at the
    path, otherwise the path is left as it was (a device or FIFO keeps what
    was already written to it).

    A read-only file is replaced only with force (None: as told to
    :func:`check_targets` in this :func:`guarded` run, else no). A file that
    is one of inputs ((name, path) pairs), or of the inputs checked in this
    run, is never replaced."""
    path = os.fspath(path)
    if path == STDOUT:
        yield from _to_stdout(binary)
        return
    guard = _GUARD.get()
    if force is None:
        force = guard.force if guard is not None else False
    read = dict(guard.inputs) if guard is not None else {}
    read.update(_input_keys(inputs))
    folder, name = _locate(path)
    try:
        if not name:
            raise WriteError(f"cannot write {path}: it is a folder")
        folder_fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | _CLOEXEC)
        try:
            st = _entry(name, folder_fd)
            if st is not None and _kind(st.st_mode) in _REFUSED:
                raise WriteError(f"cannot write {path}: it is {_REFUSED[_kind(st.st_mode)]}")
            if st is not None and _kind(st.st_mode) in _DIRECT:
                with _direct(path, folder, folder_fd, name, st, binary) as handle:
                    yield handle
                return
            with _replacing(path, folder_fd, name, binary, force, read) as handle:
                yield handle
        finally:
            os.close(folder_fd)
    except OSError as exc:
        if isinstance(exc, KavelinError):  # ours, or the caller's own (a ReadError)
            raise
        raise WriteError(f"cannot write {path}: {exc.strerror or exc}") from None


def _to_stdout(binary: bool) -> Iterator[Any]:
    raw = getattr(sys.stdout, "buffer", None)
    if not isinstance(raw, io.RawIOBase):
        given = sys.stdout.buffer if binary else sys.stdout
        yield given
        given.flush()
        return
    # Unbuffered (python -u, PYTHONUNBUFFERED): standard output's binary
    # layer is the file itself, whose write may take only part of what it
    # is given (a pipe that is full when a signal comes) and the rest would
    # be lost; a buffered writer over it writes it all. Detached at the
    # end, so that standard output stays open.
    sys.stdout.flush()
    buffered = io.BufferedWriter(raw)
    stream: Any = (buffered if binary else
                   io.TextIOWrapper(buffered, encoding=sys.stdout.encoding,
                                    errors=sys.stdout.errors, write_through=True))
    try:
        yield stream
        stream.flush()
    finally:
        try:
            if stream is not buffered:
                stream.detach()
            buffered.detach()
        except (OSError, ValueError):
            pass    # the error that ended the block is the one to say


def _text(raw: Any, binary: bool) -> Any:
    if binary:
        return raw
    return io.TextIOWrapper(raw, encoding="utf-8", newline="")


def _changed(path: str) -> WriteError:
    return WriteError(f"cannot write {path}: it changed while being opened")


@contextlib.contextmanager
def _direct(path: str, folder: str, folder_fd: int, name: str, st: os.stat_result,
            binary: bool) -> Iterator[Any]:
    if _kind(st.st_mode) == stat.S_IFSOCK:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
            sock.connect(os.path.join(folder, name))
            with _text(sock.makefile("wb"), binary) as handle:
                yield handle
        return
    # No O_CREAT, no O_TRUNC: the node is written to, nothing else; and if a
    # regular file took its place meanwhile, it is not written over in place.
    fd = os.open(name, os.O_WRONLY | os.O_NOCTTY | _NOFOLLOW | _CLOEXEC, dir_fd=folder_fd)
    if _kind(os.fstat(fd).st_mode) not in _DIRECT:
        os.close(fd)
        raise _changed(path)
    with _text(open(fd, "wb", closefd=True), binary) as handle:
        yield handle


def _temporary(folder_fd: int, name: str) -> tuple[int, str]:
    # Private until the content is complete; O_EXCL and O_NOFOLLOW, so that
    # nothing already there (a planted link) is opened instead.
    for _ in range(100):
        tmp = f".{name}.{os.urandom(4).hex()}.tmp"
        try:
            fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | _NOFOLLOW | _CLOEXEC,
                         0o600, dir_fd=folder_fd)
        except FileExistsError:
            continue
        return fd, tmp
    raise FileExistsError(f"no free temporary name for {name}")


def _check_replaced(path: str, st: os.stat_result | None, name: str, folder_fd: int,
                    force: bool, read: dict[Identity, str]) -> None:
    """Refuse to rename over st, what is now at name: an input, a read-only
    file, or anything that is no longer a regular file."""
    if st is None:
        return
    if not stat.S_ISREG(st.st_mode):
        raise _changed(path)
    if (st.st_dev, st.st_ino) in read:
        raise _refuse_input(path, read[(st.st_dev, st.st_ino)])
    if not force and _read_only(st, name, folder_fd):
        raise _refuse_read_only(path)


@contextlib.contextmanager
def _replacing(path: str, folder_fd: int, name: str, binary: bool, force: bool,
               read: dict[Identity, str]) -> Iterator[Any]:
    st = _entry(name, folder_fd)
    _check_replaced(path, st, name, folder_fd, force, read)
    if st is not None:
        mode = stat.S_IMODE(st.st_mode) & _FILE_BITS
    else:
        # Give a new file the mode a plain open would.
        umask = os.umask(0)
        os.umask(umask)
        mode = 0o666 & ~umask
    fd, tmp = _temporary(folder_fd, name)
    raw = open(fd, "wb", closefd=True)
    try:
        os.fchmod(fd, mode)
        with _text(raw, binary) as handle:
            yield handle
            handle.flush()
            os.fsync(handle.fileno())
        # The check and the rename both name the entry in the folder opened
        # once: a link changed since cannot move the write onto another file.
        _check_replaced(path, _entry(name, folder_fd), name, folder_fd, force, read)
        os.replace(tmp, name, src_dir_fd=folder_fd, dst_dir_fd=folder_fd)
    except BaseException:
        raw.close()
        with contextlib.suppress(OSError):
            os.unlink(tmp, dir_fd=folder_fd)
        raise
    # Make the rename itself durable; not every file system lets a folder be
    # synced, and the new file is complete either way.
    with contextlib.suppress(OSError):
        os.fsync(folder_fd)


# ---------------------------------------------------------------- scores as CSV or Parquet

FORMATS = ("csv", "parquet")
PARQUET_SUFFIXES = (".parquet", ".pq")


def scores_format(path: str | None, fmt: str | None = None) -> str:
    """The format the scores are written in: fmt, else Parquet for a path
    ending in .parquet or .pq, else CSV."""
    if fmt is not None:
        return fmt
    if path and path.lower().endswith(PARQUET_SUFFIXES):
        return "parquet"
    return "csv"


def need_pyarrow() -> None:
    try:
        import pyarrow.csv  # noqa: F401
        import pyarrow.parquet  # noqa: F401
    except ImportError as exc:
        raise DependencyError(f"writing scores needs pyarrow, which kavelin installs with it "
                              f"(pip install pyarrow): "
                              f"{exc}") from None


class ScoresWriter:
    """Scores frames written as they come, as CSV or Parquet, with the
    columns and types of the first frame.

    CSV text is made by pyarrow in worker threads, and Parquet written by
    one, while the next chunk is read and scored; a failure waits for them
    before it goes on, so nothing writes to the handle afterwards."""

    AHEAD = 2  # chunks being turned into text at once

    def __init__(self, handle: IO[bytes], fmt: str) -> None:
        self._handle, self._fmt = handle, fmt
        self._writer: Any = None
        self._schema: Any = None
        self._gate: _Gate | None = None
        self._pending: collections.deque[concurrent.futures.Future[Any]] = collections.deque()
        self._pool: concurrent.futures.ThreadPoolExecutor | None = None

    def write(self, scores: pd.DataFrame) -> None:
        import pyarrow as pa

        frame = scores.reset_index()
        try:
            table = pa.Table.from_pandas(frame, schema=self._schema, preserve_index=False,
                                           nthreads=1)
        except (pa.ArrowInvalid, pa.ArrowTypeError, ValueError) as exc:
            raise KavelinError(f"the scores of rows {int(scores.index[0]) + 1} and on do not fit "
                               f"the types of the first rows: {one_line(exc)}") from None
        table = table.replace_schema_metadata(None)
        if self._schema is None:
            self._schema = table.schema
            self._start()
        assert self._pool is not None  # started with the first frame
        if self._fmt == "parquet":
            # One thread, so the row groups keep their order.
            self._pending.append(self._pool.submit(self._writer.write_table, table))
        else:
            self._pending.append(self._pool.submit(_csv_text, table))
        while len(self._pending) > self.AHEAD:
            self._flush_one()

    def _flush_one(self) -> None:
        done = self._pending.popleft().result()
        if self._fmt == "csv":
            self._handle.write(done)

    def _start(self) -> None:
        if self._fmt == "parquet":
            import pyarrow.parquet as pq

            self._gate = _Gate(self._handle)
            self._writer = pq.ParquetWriter(self._gate, self._schema)
            self._pool = concurrent.futures.ThreadPoolExecutor(max_workers=1)
            return
        # The header as a CSV module writes it: names quoted only where needed.
        header = io.StringIO()
        csv.writer(header, lineterminator="\n").writerow(self._schema.names)
        self._handle.write(header.getvalue().encode("utf-8"))
        self._pool = concurrent.futures.ThreadPoolExecutor(max_workers=self.AHEAD)

    def close(self) -> None:
        """Write what is still pending; call it once all chunks are given."""
        while self._pending:
            self._flush_one()
        self._stop_pool()
        if self._writer is not None:
            self._writer.close()

    def _stop_pool(self) -> None:
        for future in self._pending:
            future.cancel()
        self._pending.clear()
        if self._pool is not None:
            self._pool.shutdown(wait=True)
            self._pool = None

    def abandon(self) -> None:
        """Stop without writing more (after a failure)."""
        self._stop_pool()
        if self._writer is not None and self._gate is not None and not self._gate.shut:
            # Let the Parquet writer finish into nothing: its footer would
            # make the rows written so far look like a whole file.
            self._gate.shut = True
            with contextlib.suppress(Exception):
                self._writer.close()


class _Gate(io.RawIOBase):
    """Passes writes on to a file until shut, then drops them."""

    def __init__(self, handle: IO[bytes]) -> None:
        super().__init__()
        self._handle, self._position, self.shut = handle, 0, False

    def writable(self) -> bool:
        return True

    def write(self, data: Any) -> int:
        if not self.shut:
            self._handle.write(data)
        self._position += len(data)
        return len(data)

    def tell(self) -> int:
        return self._position


def _csv_text(table: Any) -> Any:
    import pyarrow as pa
    import pyarrow.csv as pcsv

    sink = pa.BufferOutputStream()
    pcsv.write_csv(table, sink, write_options=pcsv.WriteOptions(
        include_header=False, quoting_style="needed"))
    return sink.getvalue()
