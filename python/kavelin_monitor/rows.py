"""Rows as a source gives them: the lines of a CSV text turned into batches
of numbers, the same way whether the text is a whole file, a file that
grows or a pipe. Scoring a file and following one both read through here.

    reader = CsvRows(name, options, Wanted(columns=["a", "b"], index="time"))
    for rows in reader.feed(data):      # the bytes as they come
        rows.values, rows.labels        # the lines completed so far
    for rows in reader.end():           # the last line, without its end
        ...

A line holds one record. The header is read once from the first lines
(see :func:`reading.layout_of`), and again by name wherever a line that is a
header comes back (a logger that restarted). A line that holds no row to
score (a cell that is no finite number, a wrong number of fields, bytes that
are no text, a line past the length limit) comes back as a :class:`BadLine`
with its line number; the caller decides whether that stops the run.

Each cell of a process variable is judged by :func:`cells.number`. A block
of many lines is read by a columnar parser (pyarrow's) when it is plain (no
quotes, comments or stray carriage returns): it only accepts a block whose
every cell is a finite number of the cells' grammar, with the value
:func:`cells.number` gives it; any other block is read line by line.
"""

from __future__ import annotations

import concurrent.futures
import io
import re
import threading
from collections import Counter
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, TypeVar

import numpy as np

from . import cells
from .errors import DataError, setting
from .hints import did_you_mean, quoted
from .notices import Sink, python_warning
from .reading import (INDEX, PARQUET_MAGIC, Layout, ReadOptions, cut_lines, header_names,
                      layout_of, parquet_chunks, split_fields)

if TYPE_CHECKING:
    from .network import Matrix

T = TypeVar("T")

# The longest line read (bytes, without its end): a longer one is skipped
# without being held.
LINE_LIMIT = 1 << 24
# Below this many lines a block is read line by line, which is then the quicker.
COLUMNAR_LINES = 64
# Lines of a table's start its layout is decided from, at the most.
LAYOUT_LINES = 64


_ARROW_THREAD: list[concurrent.futures.ThreadPoolExecutor] = []


def off_main_thread(call: Callable[[], T]) -> T:
    """call() run off the main thread: there pyarrow's readers and writers
    set no signal handler of their own, which would turn a signal the
    program handles (a stop between two batches) into a cancelled call."""
    if threading.current_thread() is not threading.main_thread():
        return call()
    if not _ARROW_THREAD:
        _ARROW_THREAD.append(concurrent.futures.ThreadPoolExecutor(
            1, thread_name_prefix="kavelin-arrow"))
    return _ARROW_THREAD[0].submit(call).result()


def _size(n: int) -> str:
    return f"{n >> 20} MiB" if n >= 1 << 20 and not n % (1 << 20) else f"{n} bytes"


# ---------------------------------------------------------------- lines

@dataclass(frozen=True)
class Block:
    """Complete lines of a stream: data holds count lines, numbered from
    first; a line past the limit is there as an empty line, its number in
    long."""
    data: bytes
    first: int
    count: int
    long: tuple[int, ...] = ()


class Lines:
    """The complete lines of a byte stream fed as it arrives. Each byte is
    looked at a bounded number of times, however long its line; a line
    longer than limit is dropped as it comes (never held whole) and its
    number reported."""

    def __init__(self, limit: int = LINE_LIMIT, first: int = 1) -> None:
        self.limit = limit
        self.next = first              # the number of the line being completed
        self._parts: list[bytes] = []
        self._size = 0
        self._skipping = False         # inside a line past the limit

    def feed(self, data: bytes) -> Block:
        long: list[int] = []
        head = b""
        if self._skipping:
            end = data.find(b"\n")
            if end < 0:
                return Block(b"", self.next, 0)
            # The long line was reported as it crossed the limit; it stays a
            # line, an empty one, so that the numbers after it hold.
            self._skipping = False
            head, data = b"\n", data[end + 1:]
        end = data.rfind(b"\n")
        if end >= 0:
            self._parts.append(data[:end + 1])
            complete, rest = head + b"".join(self._parts), data[end + 1:]
            self._parts, self._size = [], 0
        else:
            complete, rest = head, data
        first, count = self.next, complete.count(b"\n")
        self.next += count
        if len(complete) > self.limit + 1:
            complete = self._blank_long(complete, first, long)
        if self._hold(rest):
            long.append(self.next)
        return Block(complete, first, count, tuple(long))

    def _hold(self, part: bytes) -> bool:
        """Keep the start of an unfinished line; True when that takes it
        past the limit (from then on its bytes are dropped)."""
        if not part:
            return False
        if self._size + len(part) > self.limit:
            self._parts, self._size, self._skipping = [], 0, True
            return True
        self._parts.append(part)
        self._size += len(part)
        return False

    def _blank_long(self, data: bytes, first: int, long: list[int]) -> bytes:
        kept: list[bytes] = []
        start, line = 0, first
        while start < len(data):
            stop = data.index(b"\n", start) + 1
            if stop - start - 1 > self.limit:
                long.append(line)
                kept.append(b"\n")
            else:
                kept.append(data[start:stop])
            start, line = stop, line + 1
        return b"".join(kept)

    def end(self) -> Block:
        """The last line when the stream ended without its line end."""
        if self._skipping:
            self._skipping = False
            self.next += 1
            return Block(b"\n", self.next - 1, 1)
        rest = b"".join(self._parts)
        self._parts, self._size = [], 0
        if not rest:
            return Block(b"", self.next, 0)
        self.next += 1
        return Block(rest + b"\n", self.next - 1, 1)


# ---------------------------------------------------------------- what is wanted

@dataclass(frozen=True)
class Wanted:
    """The columns a scorer reads from each row: its process variables in
    its order (None: a model file that names none takes the numeric columns
    of the first row, width of them, by position); the index column (None:
    the one an empty first header cell makes, if any; '' names that one
    too); and other numeric columns read where present (extra: those a
    model left out as constant, for the notes); na_values the texts that
    stand for a missing value in its columns (see cells.Judge)."""
    columns: Sequence[str] | None
    index: str | None = None
    extra: Sequence[str] = ()
    width: int | None = None
    na_values: tuple[str, ...] = ()


def lacks_columns(source: str, missing: Sequence[str], others: Sequence[str]) -> DataError:
    if len(missing) == 1:
        return DataError(f"{source} lacks column '{missing[0]}' of the model"
                         f"{did_you_mean(missing[0], others)}")
    return DataError(f"{source} lacks columns {quoted(missing, others)} of the model")


def no_index_column(source: str, index: str, names: Sequence[str]) -> DataError:
    return DataError(f"{source} has no index column '{index}'{did_you_mean(index, names)}")


# ---------------------------------------------------------------- rows

@dataclass(frozen=True)
class BadLine:
    """A line that holds no row to score: its number and why (a phrase that
    follows 'line N', such as "has 3 fields for 5 columns" or "column 'a'
    holds 'x', not a number"); column and cell when one cell is the cause."""
    line: int
    why: str
    column: str | None = None
    cell: str | None = None
    written: bool = False        # the cell is text (that could be named as missing)

    def text(self, source: str, unit: str = "line") -> str:
        """The line as a message names it: 'plant.csv: line 4 has ...', or
        'plant.csv: line 4: column 'a' holds ...'."""
        return f"{source}: {unit} {self.line}{': ' if self.column else ' '}{self.why}"


@dataclass
class Rows:
    """Rows of one source, in order: values holds the wanted columns (in
    their order: columns), labels the index column's cells (int64, float64
    or text; None without one), lines the line of each row in its source
    (sources without lines number their rows from 1), extra the other
    numeric columns asked for (NaN where a cell holds no number); bad the
    lines between them that hold no row, notes what the source has to say
    (a header read again)."""
    values: Matrix
    columns: list[str]
    lines: Any
    labels: Any = None
    index: str | None = None
    extra: dict[str, Matrix] = field(default_factory=dict)
    bad: list[BadLine] = field(default_factory=list)
    notes: list[str] = field(default_factory=list)
    unit: str = "line"           # what lines counts: "line", or "row" for a source without
    # How many cells each text named as missing stood in (not the empty ones).
    missing_texts: Counter[str] = field(default_factory=Counter)
    header_line: int = 0         # the line of the header the rows were read under
    # Why the source cannot be read past these rows (a header again without
    # the model's columns): the rows before it are scored, then it is raised.
    stop: DataError | None = None
    # The rows begin a new stretch of the record (a live source's first rows
    # after a gap): nothing a scorer carries from row to row reaches across.
    restart: bool = False

    def __len__(self) -> int:
        return int(self.values.shape[0])

    def only(self, keep: Any) -> Rows:
        """These rows where keep is true (the bad lines and notes stay)."""
        return Rows(self.values[keep], self.columns, self.lines[keep],
                    None if self.labels is None else self.labels[keep], self.index,
                    {k: v[keep] for k, v in self.extra.items()}, self.bad, self.notes,
                    self.unit, self.missing_texts, self.header_line, self.stop,
                    self.restart)


def idle_rows() -> Rows:
    """A batch of no rows: what a live source gives when it is about to wait
    for more (a loop then finishes what it has on its way)."""
    return Rows(np.zeros((0, 0)), [], np.zeros(0, dtype=np.int64))


def rows_of(values: Matrix, columns: Sequence[str], labels: Any = None,
            index: str | None = None, first: int = 1) -> Rows:
    """Rows of values already in memory (a live source's), numbered from
    first; a row whose values are not all usable (cells.usable) is a bad
    row, left out."""
    values = np.asarray(values, dtype=np.float64).reshape(len(values), len(columns))
    numbers = np.arange(first, first + len(values), dtype=np.int64)
    ok = cells.usable(values)
    rows = Rows(np.ascontiguousarray(values), list(columns), numbers, labels, index, unit="row")
    if ok.all():
        return rows
    bad = []
    for i in np.flatnonzero(~ok.all(axis=1)):
        j = int(np.flatnonzero(~ok[i])[0])
        bad.append(BadLine(int(numbers[i]), f"column '{columns[j]}' holds {values[i, j]}, not "
                           "a finite number", columns[j], str(values[i, j])))
    kept = rows.only(ok.all(axis=1))
    kept.bad = bad
    return kept


def parquet_rows(source: Any, wanted: Wanted, chunk_rows: int) -> Iterator[Rows]:
    """The rows of a Parquet file (an opened reading.Source), by row groups
    of at most chunk_rows rows; its columns by name (a stored pandas index
    as a column, see reading.stored_index_as_column), numbered as rows."""
    name = source.name
    start = 1
    for frame in parquet_chunks(source, chunk_rows):
        names = [str(c) for c in frame.columns]
        index = wanted.index
        if index is not None and index not in names:
            raise no_index_column(name, index, names)
        if wanted.columns is not None:
            columns = list(wanted.columns)
            missing = [c for c in columns if c not in names]
            if missing:
                raise lacks_columns(name, missing, [c for c in names if c not in columns])
        else:
            columns = [c for c in names if c != index and frame[c].dtype.kind in "iuf"]
            if wanted.width is not None and len(columns) != wanted.width:
                raise DataError(f"width mismatch: the model takes {wanted.width} columns, "
                                f"{name} has {len(columns)} numeric columns")
        for c in columns:
            if frame[c].dtype.kind not in "iufb":
                raise DataError(f"column '{c}' of {name} is not numeric ({frame[c].dtype})")
        rows = rows_of(frame[columns].to_numpy(dtype=np.float64), columns,
                       frame[index].to_numpy() if index is not None else None, index, start)
        rows.extra = {c: np.asarray(frame[c], dtype=np.float64)[np.isin(
            np.arange(start, start + len(frame)), rows.lines)]
            for c in wanted.extra if c in names and frame[c].dtype.kind in "iuf"}
        start += len(frame)
        yield rows


_INTEGER = re.compile(r"[+-]?[0-9]+")
_INT64 = 2 ** 63


def _label_kind(text: str, decimal: str) -> str:
    cell = text.strip()
    if _INTEGER.fullmatch(cell) and -_INT64 <= int(cell) < _INT64:
        return "int"
    try:
        cells.number(cell, decimal)
        return "float"
    except cells.Refused:
        return "text"


class RowReader:
    """Lines of a table under one header as rows: the wanted columns found
    by name (c0, c1, ... without a header, named once the first row gives
    the width), each cell judged as the cells module says; a header line
    that comes back is read again by name."""

    def __init__(self, lay: Layout, wanted: Wanted, options: ReadOptions, name: str, *,
                 limit: int = LINE_LIMIT) -> None:
        self.options, self.name, self.wanted, self.limit = options, name, wanted, limit
        self.judge = cells.Judge(options.decimal, tuple(wanted.na_values))
        self.sep = lay.sep
        self.columns: list[str] | None = (list(wanted.columns) if wanted.columns is not None
                                          else None)
        self.label_kind: str | None = None     # how index cells read: the first row decides
        self.header_line = 0
        self.names: list[str] | None = None
        self.index: str | None = None
        self.index_at: int | None = None
        self.at: list[int] = []
        self.extra: list[tuple[str, int]] = []
        self._unnamed = lay.unnamed_index
        if lay.names is not None:
            self._use(lay.names)

    @property
    def width(self) -> int | None:
        return len(self.names) if self.names is not None else None

    def _use(self, names: list[str]) -> None:
        """Find the wanted columns among a header's names (raising when one
        is not there)."""
        index = self.wanted.index
        if index == "" or (index is None and self._unnamed):
            index = INDEX if self._unnamed else ""
        if index is not None and index not in names:
            raise no_index_column(self.name, index, names)
        if self.columns is not None:
            missing = [c for c in self.columns if c not in names]
            if missing:
                raise lacks_columns(self.name, missing,
                                    [c for c in names if c not in self.columns])
        self.names, self.index = names, index
        self._place()

    def _place(self) -> None:
        assert self.names is not None
        position = {n: i for i, n in enumerate(self.names)}
        self.index_at = position[self.index] if self.index is not None else None
        if self.columns is not None:
            self.at = [position[c] for c in self.columns]
        self.extra = [(c, position[c]) for c in self.wanted.extra if c in position]

    def _header_again(self, fields: list[str], line: int) -> str | None:
        """A note when fields are the table's header once more (a logger
        that restarted, maybe with another order of columns): read again by
        name. DataError when they are a header without the wanted columns.
        None when the line is no header: none of its fields is a number,
        and one at least is a name of the header or of the model."""
        if self.names is None or not self.options.header:
            return None
        names = header_names(fields)
        if any(cells.numbers([n], self.options.decimal) is not None for n in names):
            return None
        if not (set(self.names) | set(self.columns or ())) & set(names):
            return None
        wanted = [*(self.columns or ()), *([self.index] if self.index else [])]
        missing = [c for c in wanted if c not in names]
        if missing:
            raise DataError(f"line {line} of {self.name} is a header again, without "
                            + (f"column '{missing[0]}'" if len(missing) == 1
                               else f"columns {quoted(missing, [])}")
                            + " of the model: the rows below it cannot be read")
        repeated = sorted({n for n in names if names.count(n) > 1})
        if repeated:
            raise DataError(f"line {line} of {self.name} is a header again that repeats the "
                            f"column name {repeated[0]!r}")
        same = names == self.names
        self.names, self.header_line = names, line
        self._place()
        return (f"{self.name}: line {line} is the header again"
                + ("" if same else " with its columns in another order or others")
                + ": reading the rows below it by its names")

    def looks_like_data(self, text: str) -> bool:
        """Whether a line is a row of this header's width whose wanted cells
        are numbers (rather than a header)."""
        fields = split_fields(text, self.sep)
        width = self.width
        if fields is None or width is None:
            return False
        if len(fields) == width + 1 and not fields[-1].strip():
            fields.pop()
        if len(fields) != width:
            return False
        at = self.at if self.columns is not None else [
            i for i in range(width) if i != self.index_at]
        try:
            for i in at:
                self.judge.read(fields[i])
        except cells.Refused:
            return False
        return True

    # -- the rows

    def read(self, block: Block) -> Rows:
        """The rows of a block of complete lines."""
        rows = None
        if (block.count >= COLUMNAR_LINES and not block.long and self.columns is not None
                and self.names is not None
                and (self.index is None or self.label_kind is not None)):
            rows = self._columnar(block)
        return rows if rows is not None else self._by_line(block)

    def _first_row(self, fields: list[str]) -> None:
        """What the first row settles: the names without a header, how the
        index column reads, and for a model file without names which
        columns are its numeric ones."""
        decimal = self.options.decimal
        if self.names is None:
            self._use([f"c{i}" for i in range(len(fields))])
        if self.index_at is not None and self.label_kind is None:
            self.label_kind = _label_kind(fields[self.index_at], decimal)
        if self.columns is None:
            numeric = [i for i, text in enumerate(fields)
                       if i != self.index_at and _is_number(text, decimal)]
            if self.wanted.width is not None and len(numeric) != self.wanted.width:
                raise DataError(f"width mismatch: the model takes {self.wanted.width} "
                                f"columns, {self.name} has {len(numeric)} numeric columns")
            assert self.names is not None
            self.columns = [self.names[i] for i in numeric]
            self._place()

    def _label(self, text: str) -> Any:
        """The index cell as its kind reads it; raises Refused."""
        if self.label_kind == "text":
            return text
        cell = text.strip()
        if self.label_kind == "int":
            if not _INTEGER.fullmatch(cell) or not -_INT64 <= int(cell) < _INT64:
                raise cells.Refused(f"holds {cells.shown(cell)}, not a whole number as in the "
                                    "first row",
                                    text)
            return int(cell)
        return cells.number(cell, self.options.decimal)

    def _by_line(self, block: Block) -> Rows:
        decimal = self.options.decimal
        values: list[list[float]] = []
        labels: list[Any] = []
        lines: list[int] = []
        extra: list[list[float]] = []
        bad: list[BadLine] = []
        notes: list[str] = []
        counts: Counter[str] = Counter()
        # A line past the limit is reported as it crosses it, maybe before
        # its end: it stands in the data as an empty line.
        bad += [BadLine(line, f"is longer than {_size(self.limit)}") for line in block.long]
        raw_lines = block.data.split(b"\n")
        stop: DataError | None = None
        for k in range(block.count):
            line = block.first + k
            try:
                got = self._line(raw_lines[k], line, bad, notes, counts)
            except DataError as error:
                stop = error
                break
            if got is None:
                continue
            row, label, fields = got
            values.append(row)
            lines.append(line)
            if self.index_at is not None:
                labels.append(label)
            if self.extra:
                extra.append([_number_or_nan(fields[i], decimal) for _, i in self.extra])
        if block.long:
            bad.sort(key=lambda b: b.line)
        columns = self.columns or []
        matrix = (np.array(values, dtype=np.float64) if values
                  else np.zeros((0, len(columns))))
        extras: dict[str, Matrix] = {}
        if self.extra:
            table = (np.array(extra, dtype=np.float64) if extra
                     else np.zeros((0, len(self.extra))))
            extras = {name: table[:, j] for j, (name, _) in enumerate(self.extra)}
        return Rows(matrix, list(columns), np.array(lines, dtype=np.int64),
                    self._labels(labels) if self.index_at is not None else None, self.index,
                    extras, bad, notes, stop=stop, missing_texts=counts,
                    header_line=self.header_line)

    def _line(self, raw: bytes, line: int, bad: list[BadLine], notes: list[str],
              counts: Counter[str]) -> tuple[list[float], Any, list[str]] | None:
        """(values, index cell, fields) of one line, or None when it holds no
        row (then in bad, or a header again in notes, or blank)."""
        options = self.options
        try:
            text = raw.decode(options.encoding)
        except UnicodeDecodeError:
            bad.append(BadLine(line, f"is not {options.encoding} text"))
            return None
        if text.endswith("\r"):
            text = text[:-1]
        if "\r" in text:
            bad.append(BadLine(line, "holds a carriage return inside it"))
            return None
        if options.comment:
            text = text.split(options.comment, 1)[0]
        if not text.strip():
            return None
        fields = split_fields(text, self.sep)
        if fields is None:
            bad.append(BadLine(line, "has a quote out of place"))
            return None
        width = self.width if self.width is not None else len(fields)
        if len(fields) == width + 1 and not fields[-1].strip():
            fields.pop()  # a trailing separator
        note = None
        if len(fields) != width:
            note = self._header_again(fields, line)
            if note is None:
                bad.append(BadLine(line, f"has {len(fields)} field"
                                         f"{'s' if len(fields) != 1 else ''} for {width} "
                                         "columns"))
                return None
        elif self.names is None or self.columns is None or (
                self.index_at is not None and self.label_kind is None):
            note = self._header_again(fields, line)
            if note is None:
                self._first_row(fields)
        if note is not None:
            notes.append(note)
            return None
        wanted = [fields[i] for i in self.at]
        row = self.judge.values(wanted)
        if row is None:
            note = self._header_again(fields, line)
            if note is not None:
                notes.append(note)
                return None
            row, named = [], []
            for name, text in zip(self.columns or (), wanted):
                try:
                    value, missing = self.judge.read(text)
                except cells.Refused as refused:
                    bad.append(BadLine(line, f"column '{name}' {refused.why}", name,
                                       text.strip(), refused.written))
                    return None
                if missing:
                    named.append(missing)
                row.append(value)
            counts.update(named)
        label = None
        if self.index_at is not None:
            try:
                label = self._label(fields[self.index_at])
            except cells.Refused as refused:
                bad.append(BadLine(line, f"index column '{self.index}' {refused.why}",
                                   self.index, refused.text.strip()))
                return None
        return row, label, fields

    def _labels(self, labels: list[Any]) -> Any:
        dtype = {"int": np.int64, "float": np.float64}.get(self.label_kind or "text")
        if dtype is None:
            out = np.empty(len(labels), dtype=object)
            out[:] = labels
            return out
        return np.array(labels, dtype=dtype)

    def _columnar(self, block: Block) -> Rows | None:
        """The block read by pyarrow's CSV parser, or None when it is not
        plain, when pyarrow is missing, or when a line holds anything but
        finite numbers of the grammar in the wanted columns."""
        try:
            import pyarrow as pa
            import pyarrow.csv as pcsv
        except ImportError:
            return None
        options = self.options
        try:
            text = block.data.decode(options.encoding)
        except UnicodeDecodeError:
            return None
        if ('"' in text or (options.comment and options.comment in text)
                or text.count("\r") != text.count("\r\n")):
            return None
        assert self.columns is not None and self.names is not None
        names = self.names
        types: dict[str, Any] = {names[i]: pa.float64() for i in self.at}
        for _, i in self.extra:
            types[names[i]] = pa.float64()
        if self.index_at is not None:
            types[names[self.index_at]] = {"int": pa.int64(), "float": pa.float64()}.get(
                self.label_kind or "text", pa.string())
        invalid: list[Any] = []

        def skip(row: Any) -> str:
            invalid.append(row)
            return "skip"

        utf8 = options.encoding.lower().replace("_", "-") in ("utf-8", "utf8", "ascii")
        try:
            table = off_main_thread(lambda: pcsv.read_csv(
                io.BytesIO(block.data if utf8 else text.encode("utf-8")),
                read_options=pcsv.ReadOptions(column_names=names, use_threads=False),
                parse_options=pcsv.ParseOptions(
                    delimiter=self.sep, quote_char=False, double_quote=False,
                    escape_char=False, newlines_in_values=False, ignore_empty_lines=True,
                    invalid_row_handler=skip),
                convert_options=pcsv.ConvertOptions(
                    column_types=types, include_columns=list(types), null_values=[],
                    strings_can_be_null=False, quoted_strings_can_be_null=False,
                    decimal_point=options.decimal, check_utf8=False)))
        except (pa.ArrowInvalid, pa.ArrowNotImplementedError, ValueError):
            return None
        if invalid or table.num_rows != block.count:
            return None  # a line of another width, or a blank one: line by line
        matrix = np.column_stack([table.column(names[i]).to_numpy() for i in self.at])
        if not self.judge.usable(matrix).all():
            return None
        labels = None
        if self.index_at is not None:
            labels = table.column(names[self.index_at]).to_numpy(zero_copy_only=False)
            if self.label_kind == "float" and not cells.usable(labels).all():
                return None
            if self.label_kind == "text":
                labels = labels.astype(object)
        extras = {}
        for name, i in self.extra:
            column = np.asarray(table.column(names[i]).to_numpy(), dtype=np.float64)
            extras[name] = np.where(cells.usable(column), column, np.nan)
        return Rows(np.ascontiguousarray(matrix, dtype=np.float64), list(self.columns),
                    np.arange(block.first, block.first + block.count, dtype=np.int64),
                    labels, self.index, extras, header_line=self.header_line)


def _is_number(text: str, decimal: str) -> bool:
    try:
        cells.number(text, decimal)
        return True
    except cells.Refused:
        return False


def _number_or_nan(text: str, decimal: str) -> float:
    try:
        return cells.number(text, decimal)
    except cells.Refused:
        return float("nan")


# ---------------------------------------------------------------- a CSV stream

class CsvRows:
    """The rows of one CSV stream fed as its bytes come: the lines to skip
    left out, the header read (its layout decided from the lines there are
    by then: a whole file's first lines, or those a growing one holds so
    far), then each block of complete lines read by a RowReader, in blocks
    of at most chunk_rows lines.

    restart() begins the stream anew (a followed file cut short or
    replaced): when its first line is a row of the header's width, the
    header read before is kept, and said so; otherwise its header is read
    again, by name."""

    def __init__(self, name: str, options: ReadOptions | None, wanted: Wanted, *,
                 chunk_rows: int = 20_000, limit: int = LINE_LIMIT,
                 note: Sink = python_warning, warn: Sink = python_warning) -> None:
        self.name, self.options, self.wanted = name, options or ReadOptions(), wanted
        self.chunk_rows, self.limit = chunk_rows, limit
        self.note, self.warn = note, warn
        self.lines = Lines(limit)
        self.reader: RowReader | None = None
        self._held: list[bytes] = []        # complete lines before the header is read
        self._held_first = 1                 # the number of the first of them
        self._skipped = 0
        self._restarted = False
        self._stopped = False
        self._fresh = True           # nothing of the stream fed yet

    @property
    def index(self) -> str | None:
        """The index column read (once the header is)."""
        return self.reader.index if self.reader is not None else None

    def restart(self) -> None:
        self.lines = Lines(self.limit)
        self._fresh = True
        self._held, self._held_first, self._skipped = [], 1, 0
        self._restarted = self.reader is not None

    def feed(self, data: bytes) -> list[Rows]:
        if self._fresh and data:
            self._fresh = False
            if data.startswith(PARQUET_MAGIC):
                raise DataError(f"{self.name} is a Parquet file: it is scored whole, not "
                                "read a line at a time")
        return self._until_stop(self._rows(self.lines.feed(data)))

    def _until_stop(self, batches: list[Rows]) -> list[Rows]:
        """The batches up to one that ends the stream (Rows.stop); none after."""
        if self._stopped:
            return []
        for i, rows in enumerate(batches):
            if rows.stop is not None:
                self._stopped = True
                return batches[:i + 1]
        return batches

    def end(self) -> list[Rows]:
        """The rows of a last line without its end, once the stream ends;
        DataError when no header came at all."""
        out = self._until_stop(self._rows(self.lines.end()))
        if self.reader is None and not self._stopped:
            raise DataError(f"cannot read {self.name}: the file is empty")
        return out

    def _rows(self, block: Block) -> list[Rows]:
        if self.reader is not None and not self._restarted:
            return self._chunks(block)
        if not block.count:
            return []
        if block.long:
            raise DataError(f"line {block.long[0]} of {self.name} is longer than "
                            f"{_size(self.limit)}, before any row")
        if not self._held:
            self._held_first = block.first
        self._held.extend(block.data.split(b"\n")[:block.count])
        rest = self._header()
        return self._chunks(rest) if rest is not None else []

    def _chunks(self, block: Block) -> list[Rows]:
        assert self.reader is not None
        if block.count <= self.chunk_rows:
            return [self.reader.read(block)] if block.count or block.long else []
        out = []
        data, start = block.data, 0
        for k in range(0, block.count, self.chunk_rows):
            n = min(self.chunk_rows, block.count - k)
            stop = start
            for _ in range(n):
                stop = data.index(b"\n", stop) + 1
            first = block.first + k
            out.append(self.reader.read(Block(
                data[start:stop], first, n, tuple(x for x in block.long
                                                  if first <= x < first + n))))
            start = stop
        return out

    def _header(self) -> Block | None:
        """Once the header's line is complete, read it and give the lines
        held after it (None while it has not come)."""
        options = self.options
        held = self._held
        skip = min(len(held), options.skip_rows - self._skipped)
        self._skipped += skip
        texts: list[str] = []
        for k in range(skip, len(held)):
            text = self._text(held[k], self._held_first + k)
            if k == 0 and self._held_first == 1 + options.skip_rows:
                text = text.lstrip("\ufeff")
            texts.append(text)
            if cut_lines([text], ReadOptions(comment=options.comment))[0].strip():
                break
        else:
            # Only lines to skip, blank or comment lines so far.
            self._held_first += len(held)
            self._held = []
            return None
        at = skip + len(texts) - 1            # the header's line (or the first row's)
        line = self._held_first + at
        sample = [*texts, *(self._text(raw, 0, strict=False)
                            for raw in held[at + 1:at + LAYOUT_LINES])]
        sample = cut_lines(sample, ReadOptions(comment=options.comment))
        kept = self._restarted and self.reader is not None and (
            not options.header or self.reader.looks_like_data(sample[len(texts) - 1]))
        if kept:
            assert self.reader is not None
            if options.header:
                self.note(f"{self.name}: its first line is a row of {self.reader.width} "
                          "fields, no header: reading it under the header read before")
            first = at
        else:
            lay = layout_of(sample, options, self.name, self.warn)
            again = self.reader is not None
            self.reader = RowReader(lay, self.wanted, options, self.name, limit=self.limit)
            if options.header:
                self.reader.header_line = line
                if again:
                    self.note(f"{self.name}: read its header again, from line {line}")
            first = at + (1 if options.header else 0)
        self._restarted = False
        rest = held[first:]
        self._held = []
        return Block(b"".join(raw + b"\n" for raw in rest), self._held_first + first,
                     len(rest))

    def _text(self, raw: bytes, line: int, strict: bool = True) -> str:
        try:
            text = raw.decode(self.options.encoding)
        except UnicodeDecodeError:
            if not strict:
                return raw.decode(self.options.encoding, errors="replace")
            raise DataError(f"cannot read {self.name}: not {self.options.encoding} text "
                            f"(line {line}); give {setting('encoding')}") from None
        return text[:-1] if text.endswith("\r") else text


def csv_rows(read: Callable[[int], bytes], name: str, options: ReadOptions | None,
             wanted: Wanted, chunk_rows: int, *, note: Sink = python_warning,
             warn: Sink = python_warning, read_size: int = 1 << 20) -> Iterator[Rows]:
    """The rows of a whole CSV stream (read(n) gives up to n bytes, b''
    at its end), read through CsvRows."""
    reader = CsvRows(name, options, wanted, chunk_rows=chunk_rows, note=note, warn=warn)
    while True:
        data = read(read_size)
        if not data:
            break
        yield from reader.feed(data)
    yield from reader.end()
