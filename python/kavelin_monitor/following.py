"""Rows as they arrive: a CSV record read line by line from a pipe or
standard input, or from a file that grows (as ``tail -f`` follows one).

    for batch in follow("plant.csv", options, note=print, warn=print):
        scores = stream.advance(batch)     # a frame of the lines complete so far

Each batch holds the lines completed since the last one (one line at a time
when they come one at a time), numbered by the row of the record. A line
that cannot be read (a wrong number of fields, a number that is none) is
reported with its line number and skipped; it never stops the record. A file
that is truncated or replaced is reopened from its start, and said so.
"""

from __future__ import annotations

import csv
import os
import select
import sys
import time
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass
from typing import IO, TYPE_CHECKING, Any

from .errors import DataError, ReadError
from .notices import Sink
from .reading import SNIFFED_ORDER, STDIN, ReadOptions

if TYPE_CHECKING:
    import pandas as pd

# How often a file that has not grown is looked at again (seconds).
POLL = 0.02


@dataclass
class _Header:
    names: list[str]
    sep: str


class _Lines:
    """Complete lines of a byte stream, as they arrive."""

    def __init__(self, fd: int) -> None:
        self.fd = fd
        self._pending = b""

    def available(self) -> list[bytes] | None:
        """The lines completed by what can be read now without waiting ([]
        when nothing new has come), or None at the end of the stream."""
        try:
            data = os.read(self.fd, 1 << 16)
        except BlockingIOError:
            return []
        if not data:
            return None
        self._pending += data
        *lines, self._pending = self._pending.split(b"\n")
        return lines

    def rest(self) -> bytes:
        """A last line without its end, once the stream has ended."""
        rest, self._pending = self._pending, b""
        return rest


def _wait_readable(fd: int, timeout: float | None) -> bool:
    ready, _, _ = select.select([fd], [], [], timeout)
    return bool(ready)


class _Follower:
    """The lines of a path that grows, or of standard input."""

    def __init__(self, path: str, note: Sink) -> None:
        self.path, self.note = path, note
        self.name = "standard input" if path == STDIN else path
        self.handle: IO[bytes] | None = None
        self.identity: tuple[int, int] | None = None
        self.position = 0
        self.reopened = False          # set when a new file was opened at the path
        self.pushed_back: list[bytes] = []
        self._open()

    def _open(self) -> None:
        if self.path == STDIN:
            self.fd = sys.stdin.buffer.fileno()
            self.lines = _Lines(self.fd)
            return
        try:
            self.handle = open(self.path, "rb", buffering=0)
        except FileNotFoundError:
            raise ReadError(f"cannot read {self.path}: no such file") from None
        except OSError as exc:
            raise ReadError(f"cannot read {self.path}: {exc.strerror or exc}") from None
        st = os.fstat(self.handle.fileno())
        if os.path.isdir(self.path):
            raise ReadError(f"cannot read {self.path}: it is a folder")
        self.identity = (st.st_dev, st.st_ino)
        self.regular = os.path.isfile(self.path)
        self.fd = self.handle.fileno()
        self.position = 0
        self.lines = _Lines(self.fd)

    def close(self) -> None:
        if self.handle is not None:
            self.handle.close()
            self.handle = None

    def _replaced(self) -> bool:
        """Whether the file at the path is no longer the one open, or has
        been cut shorter than what was read of it."""
        try:
            st = os.stat(self.path)
        except OSError:
            return False  # gone for now: keep the open one until a new one comes
        if (st.st_dev, st.st_ino) != self.identity:
            self.note(f"{self.path} was replaced: reading the new file from its start")
            return True
        if st.st_size < self.position:
            self.note(f"{self.path} was truncated: reading it again from its start")
            return True
        return False

    def next_lines(self) -> list[bytes] | None:
        """The next complete lines, waiting for them; None at the end of a
        pipe or of standard input (a file has none: it may grow)."""
        if self.pushed_back:
            lines, self.pushed_back = self.pushed_back, []
            return lines
        while True:
            if self.path == STDIN or not self.regular:
                _wait_readable(self.fd, None)
                got = self.lines.available()
                if got is None:
                    rest = self.lines.rest()
                    return [rest] if rest.strip() else None
                if got:
                    return got
                continue
            got = self.lines.available()
            if got:
                self.position += sum(len(line) + 1 for line in got)
                return got
            if self._replaced():
                self.close()
                self._open()
                self.reopened = True
                continue
            time.sleep(POLL)


def _decode(line: bytes, options: ReadOptions) -> str:
    return line.decode(options.encoding, errors="replace").rstrip("\r")


def _header(follower: _Follower, options: ReadOptions) -> tuple[_Header, int]:
    """The header line (after skip_rows, comments and blank lines) and the
    number of lines it took."""
    seen = 0
    skipped = 0
    while True:
        lines = follower.next_lines()
        if lines is None:
            raise DataError(f"cannot read {follower.name}: the file is empty")
        for i, raw in enumerate(lines):
            seen += 1
            text = _decode(raw, options).lstrip("\ufeff")
            if skipped < options.skip_rows:
                skipped += 1
                continue
            if options.comment:
                text = text.split(options.comment, 1)[0]
            if not text.strip():
                continue
            sep = options.sep
            if sep == "auto":
                sep = next((s for s in SNIFFED_ORDER if s != options.decimal
                            and len(next(csv.reader([text], delimiter=s))) >= 2), ",")
            names = [n.strip() for n in next(csv.reader([text], delimiter=sep))]
            if options.header:
                follower.pushed_back = lines[i + 1:]
                return _Header(names, sep), seen
            # No header: the line is the first row, and says how many columns there are.
            follower.pushed_back = lines[i:]
            return _Header([f"c{j}" for j in range(len(names))], sep), seen - 1


def _number(text: str, decimal: str) -> float:
    text = text.strip()
    if decimal != ".":
        text = text.replace(decimal, ".")
    return float(text)


def follow(path: str, options: ReadOptions | None, numeric: Callable[[list[str]], Sequence[str]],
           *, note: Sink, warn: Sink,
           stop: Callable[[], bool] = lambda: False) -> Iterator[pd.DataFrame]:
    """Frames of the rows of path as their lines complete; numeric(names)
    says which of the header's columns must hold numbers. Bad lines go to
    warn with their line number; a truncated or replaced file to note. Ends
    at the end of a pipe or of standard input, or when stop() is true."""
    import numpy as np
    import pandas as pd

    options = options or ReadOptions()
    follower = _Follower(path, note)
    row = 0  # rows are numbered through the record, across a reopened file
    try:
        while True:
            header, line_no = _header(follower, options)
            follower.reopened = False
            wanted = set(numeric(header.names))
            index = {name: i for i, name in enumerate(header.names)}
            while not stop():
                lines = follower.next_lines()
                if lines is None:
                    return
                if follower.reopened:
                    follower.pushed_back = lines
                    break  # a new file: its header first
                records: list[list[Any]] = []
                labels: list[int] = []
                for raw in lines:
                    line_no += 1
                    text = _decode(raw, options)
                    if options.comment:
                        text = text.split(options.comment, 1)[0]
                    if not text.strip():
                        continue
                    fields = next(csv.reader([text], delimiter=header.sep))
                    if len(fields) != len(header.names):
                        warn(f"{follower.name}: line {line_no} has {len(fields)} fields for "
                             f"{len(header.names)} columns: skipped")
                        continue
                    values: list[Any] = []
                    bad = None
                    for name, field_text in zip(header.names, fields):
                        if name in wanted:
                            try:
                                values.append(_number(field_text, options.decimal))
                            except ValueError:
                                bad = (name, field_text)
                                break
                        else:
                            values.append(field_text)
                    if bad is not None:
                        warn(f"{follower.name}: line {line_no}: column '{bad[0]}' holds "
                             f"{bad[1].strip()!r}, not a number: skipped")
                        continue
                    records.append(values)
                    labels.append(row)
                    row += 1
                if records:
                    frame = pd.DataFrame(records, columns=header.names, index=labels)
                    for name in wanted & set(index):
                        frame[name] = frame[name].astype(np.float64)
                    yield frame
            else:
                return
    finally:
        follower.close()
