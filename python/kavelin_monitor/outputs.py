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

from __future__ import annotations

import collections
import concurrent.futures
import contextlib
import csv
import io
import os
import socket
import stat
import sys
import tempfile
from collections.abc import Iterator, Sequence
from typing import IO, TYPE_CHECKING, Any

from .errors import DependencyError, KavelinError, WriteError, one_line

if TYPE_CHECKING:
    import pandas as pd

Path = str | os.PathLike[str]

STDOUT = "-"

_DIRECT = {stat.S_IFCHR: "character device", stat.S_IFIFO: "FIFO", stat.S_IFSOCK: "socket"}
_REFUSED = {stat.S_IFDIR: "a folder", stat.S_IFBLK: "a block device"}


def shown(path: Path) -> str:
    """How a message names an output."""
    return "standard output" if os.fspath(path) == STDOUT else os.fspath(path)


def _kind(mode: int) -> int:
    return stat.S_IFMT(mode)


def resolve(path: Path) -> tuple[str, os.stat_result | None]:
    """(the path finally written to, its stat result or None when nothing is
    there yet). Symbolic links are followed to the end of the chain."""
    path = os.fspath(path)
    real = os.path.realpath(path) if os.path.islink(path) else path
    try:
        return real, os.stat(real)
    except FileNotFoundError:
        return real, None
    except OSError as exc:
        raise WriteError(f"cannot write {path}: {exc.strerror or exc}") from None


def check_targets(targets: Sequence[tuple[str, Path | None]],
                  inputs: Sequence[tuple[str, Path | None]] = ()) -> None:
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
            raise WriteError(f"{option} {path} is the {read[key]} being read: writing there would destroy it")
        if key in seen:
            what = "standard output" if key == STDOUT else "the same file"
            raise WriteError(f"{seen[key]} and {option} both write to {what}")
        seen[key] = option


def _input_keys(inputs: Sequence[tuple[str, Path | None]]) -> dict[Any, str]:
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


def _check_one(path: str, real: str, st: os.stat_result | None) -> Any:
    if st is not None:
        kind = _kind(st.st_mode)
        if kind in _REFUSED:
            raise WriteError(f"cannot write {path}: it is {_REFUSED[kind]}")
        if kind in _DIRECT:
            if kind != stat.S_IFSOCK and not os.access(real, os.W_OK):
                raise WriteError(f"cannot write {path}: permission denied")
            return (st.st_dev, st.st_ino)
    folder = os.path.dirname(os.path.abspath(real)) or os.sep
    if not os.path.isdir(folder):
        raise WriteError(f"cannot write {path}: folder {folder} does not exist")
    if not os.access(folder, os.W_OK | os.X_OK):
        raise WriteError(f"cannot write {path}: folder {folder} is not writable")
    return (st.st_dev, st.st_ino) if st is not None else os.path.abspath(real)


@contextlib.contextmanager
def open_output(path: Path, binary: bool = False) -> Iterator[Any]:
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
            raise WriteError(f"cannot write {path}: it is {_REFUSED[_kind(st.st_mode)]}")
        if st is not None and _kind(st.st_mode) in _DIRECT:
            with _direct(real, st, binary) as handle:
                yield handle
            return
        with _replacing(real, st, binary) as handle:
            yield handle
    except OSError as exc:
        raise WriteError(f"cannot write {path}: {exc.strerror or exc}") from None


def _to_stdout(binary: bool) -> Iterator[Any]:
    stream = sys.stdout.buffer if binary else sys.stdout
    yield stream
    stream.flush()


def _text(raw: Any, binary: bool) -> Any:
    if binary:
        return raw
    return io.TextIOWrapper(raw, encoding="utf-8", newline="")


@contextlib.contextmanager
def _direct(real: str, st: os.stat_result, binary: bool) -> Iterator[Any]:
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
def _replacing(real: str, st: os.stat_result | None, binary: bool) -> Iterator[Any]:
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


def _sync_folder(folder: str) -> None:
    # Make the rename itself durable; not every file system lets a folder be
    # opened or synced, and the new file is complete either way.
    with contextlib.suppress(OSError):
        fd = os.open(folder, os.O_RDONLY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)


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
        raise DependencyError(f"writing scores needs pyarrow (pip install 'kavelin[cli]'): "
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
            table = pa.Table.from_pandas(frame, schema=self._schema, preserve_index=False)
        except (pa.ArrowInvalid, pa.ArrowTypeError, ValueError) as exc:
            raise KavelinError(f"the scores of rows {int(scores.index[0]) + 1} and on do not fit "
                               f"the types of the first rows: {one_line(exc)}") from None
        table = table.replace_schema_metadata(None)
        if self._schema is None:
            self._schema = table.schema
            self._start()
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
