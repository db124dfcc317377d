"""A file that grows, or a pipe, as a source of rows: each batch holds the
lines completed since the last one, read through the same path as a whole
file (:class:`rows.CsvRows`).

    follower = Follower("plant.csv", options, note=print, warn=print)
    for rows in follower.rows(wanted, stop):
        ...                                    # the rows as their lines complete

A regular file is followed as it grows until stop() is true (as ``tail -f``
follows one); standard input ('-'), a FIFO or a device until it ends. A
followed file that is replaced (another file at its path), cut shorter than
what was read of it, or rewritten (its bytes before the read position
changed: cut and written again past it between two looks) is read again
from its start, and said so; its header is kept when the new content starts
with a row (see CsvRows.restart).
"""

from __future__ import annotations

import os
import select
import stat
import sys
import time
from collections.abc import Callable, Iterator

from ..errors import ReadError
from ..notices import Sink, python_warning
from ..reading import STDIN, ReadOptions
from ..rows import LINE_LIMIT, CsvRows, Rows, Wanted, idle_rows

# Seconds between two looks at a file that has not grown.
POLL = 0.02
# The longest wait on a pipe before stop() is asked again (seconds).
WAKE = 0.1
# Bytes read before the rows are scored, at the most (what is there, up to this).
READ = 1 << 20
# Bytes just before the read position that are compared with what was read
# there, on each look: a file cut and written again past that position
# between two looks holds other bytes there.
TAIL = 64


class Follower:
    """The rows of a growing file, a pipe or standard input, as they arrive."""

    def __init__(self, path: str, options: ReadOptions | None = None, *,
                 chunk_rows: int = 20_000, limit: int = LINE_LIMIT,
                 note: Sink = python_warning, warn: Sink = python_warning,
                 poll: float = POLL) -> None:
        self.path, self.options = path, options or ReadOptions()
        self.name = "standard input" if path == STDIN else path
        self.chunk_rows, self.limit, self.poll = chunk_rows, limit, poll
        self.note, self.warn = note, warn
        self._fd: int | None = None
        self._owned = False
        self.identity: tuple[int, int] | None = None
        self.position = 0            # bytes read of the open file
        self._tail = b""             # the last TAIL of them
        self.growing = False         # a regular file, followed until stopped
        self._open()

    # -- the file

    def _open(self) -> None:
        if self.path == STDIN:
            self._fd = sys.stdin.buffer.fileno()
            return
        if os.path.isdir(self.path):
            raise ReadError(f"cannot read {self.path}: it is a folder")
        try:
            # Blocking: a FIFO's open waits for its writer, as a reader's should.
            fd = os.open(self.path, os.O_RDONLY | getattr(os, "O_CLOEXEC", 0))
        except FileNotFoundError:
            raise ReadError(f"cannot read {self.path}: no such file") from None
        except OSError as exc:
            raise ReadError(f"cannot read {self.path}: {exc.strerror or exc}") from None
        st = os.fstat(fd)
        if stat.S_ISDIR(st.st_mode):
            os.close(fd)
            raise ReadError(f"cannot read {self.path}: it is a folder")
        self._fd, self._owned = fd, True
        self.identity = (st.st_dev, st.st_ino)
        self.growing = stat.S_ISREG(st.st_mode)
        self.position, self._tail = 0, b""

    def close(self) -> None:
        if self._owned and self._fd is not None:
            os.close(self._fd)
        self._fd, self._owned = None, False

    def _changed(self) -> str | None:
        """How the followed file is no longer what was read of it (None if
        it is): cut shorter, or other bytes before the read position."""
        assert self._fd is not None
        if os.fstat(self._fd).st_size < self.position:
            return "was truncated"
        if self._tail and os.pread(self._fd, len(self._tail),
                                   self.position - len(self._tail)) != self._tail:
            return "was rewritten"
        return None

    def _replaced(self) -> bool:
        try:
            st = os.stat(self.path)
        except OSError:
            return False  # gone for now: keep the open one until a new one comes
        return (st.st_dev, st.st_ino) != self.identity

    def _reopen(self, how: str) -> None:
        self.note(f"{self.path} {how}: reading "
                  + ("the new file" if how == "was replaced" else "it again")
                  + " from its start")
        self.close()
        self._open()

    def _took(self, data: bytes) -> bytes:
        self.position += len(data)
        self._tail = (self._tail + data[-TAIL:])[-TAIL:]
        return data

    def _read_file(self) -> bytes | None:
        """What the file holds past the read position (b'' when nothing new
        came, None when it must be read again from its start)."""
        assert self._fd is not None
        how = self._changed()
        if how is not None:
            self._reopen(how)
            return None
        data = os.read(self._fd, READ)
        if data:
            return self._took(data)
        if self._replaced():
            self._reopen("was replaced")
            return None
        return b""

    def _read_stream(self, wait: float) -> bytes | None:
        """What a pipe holds now, waiting at most wait seconds for it (None at
        its end; b'' when nothing came). Reads on while more is there, up to
        READ."""
        assert self._fd is not None
        parts: list[bytes] = []
        size = 0
        while size < READ:
            ready, _, _ = select.select([self._fd], [], [], 0.0 if parts else wait)
            if not ready:
                break
            try:
                data = os.read(self._fd, READ - size)
            except BlockingIOError:
                break
            if not data:
                if parts:
                    break
                return None
            parts.append(data)
            size += len(data)
        return b"".join(parts)

    # -- the rows

    def rows(self, wanted: Wanted, stop: Callable[[], bool] = lambda: False) -> Iterator[Rows]:
        """The rows as their lines complete, until stop() is true or a pipe
        ends; a batch of no rows each time it is about to wait for more."""
        reader = CsvRows(self.name, self.options, wanted, chunk_rows=self.chunk_rows,
                         limit=self.limit, note=self.note, warn=self.warn)
        idle = True      # nothing has come since the last batch said so
        try:
            while not stop():
                if not self.growing:
                    data = self._read_stream(WAKE if idle else 0.0)
                    if data is None:
                        yield from reader.end()
                        return
                else:
                    data = self._read_file()
                    if data is None:
                        reader.restart()
                        continue
                if data:
                    idle = False
                    yield from reader.feed(data)
                    continue
                if not idle:
                    # About to wait: the loop finishes what it has on its way.
                    idle = True
                    yield idle_rows()
                if self.growing:
                    time.sleep(self.poll)
        finally:
            self.close()


def follow(path: str, options: ReadOptions | None, wanted: Wanted, *,
           note: Sink = python_warning, warn: Sink = python_warning,
           stop: Callable[[], bool] = lambda: False) -> Iterator[Rows]:
    """The rows of path as their lines complete (see Follower)."""
    yield from Follower(path, options, note=note, warn=warn).rows(wanted, stop)
