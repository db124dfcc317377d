"""Reading tables: CSV (with the usual pandas options) or Parquet, from a
file, a pipe or standard input (`-`), whole or in chunks, with the checks
that keep a misread file from being trained on or scored.

    options = ReadOptions(sep="auto", decimal=",")
    frame = read_table("export.csv", options)          # whole, checked
    name, chunks = read_chunks("big.csv", options, 100_000)
    for chunk in chunks:
        ...                                           # index continues across chunks

Which columns are process variables is decided elsewhere (:mod:`columns`).
"""

from __future__ import annotations

import codecs
import io
import os
import re
import sys
from collections.abc import Iterator
from dataclasses import dataclass
from typing import IO, TYPE_CHECKING, Any

from .errors import DataError, DependencyError, ParameterError, ReadError, setting
from .notices import Sink, log_note, python_warning

if TYPE_CHECKING:
    import pandas as pd

STDIN = "-"
PARQUET_MAGIC = b"PAR1"
PARQUET_SUFFIXES = (".parquet", ".pq")
SNIFFED = (",", ";", "\t")
SNIFFED_ORDER = ("\t", ";", ",")
HEAD_BYTES = 1 << 16
SEPARATOR_NAMES = {",": "','", ";": "';'", "\t": "tab", " ": "space", "|": "'|'"}


@dataclass(frozen=True)
class ReadOptions:
    """How to read a CSV file (Parquet files need none of it), with pandas'
    names; checked when made."""
    sep: str = "auto"          # "auto": sniffed among , ; and tab
    decimal: str = "."
    encoding: str = "utf-8"
    comment: str | None = None
    header: bool = True        # False: columns named c0, c1, ...
    skip_rows: int = 0
    date_format: str | None = None   # the index column's stamps (see timestamps)
    dayfirst: bool = False
    # Texts that stand for no value in a column of numbers (a historian's
    # status texts such as "Bad"); judged with the columns (see columns).
    na_values: tuple[str, ...] = ()

    def __post_init__(self) -> None:
        object.__setattr__(self, "na_values", na_texts(self.na_values))
        if self.sep in ("tab", "\\t"):
            object.__setattr__(self, "sep", "\t")
        if self.sep != "auto" and len(self.sep) != 1:
            raise ParameterError(f"{setting('sep')} needs one character or 'auto', "
                                 f"not '{self.sep}'", parameter="sep")
        if len(self.decimal) != 1:
            raise ParameterError(f"{setting('decimal')} needs one character, not "
                                 f"'{self.decimal}'", parameter="decimal")
        if self.sep == self.decimal:
            raise ParameterError(f"{setting('sep')} and {setting('decimal')} are both "
                                 f"'{self.sep}'", parameter="sep")
        if self.comment is not None and len(self.comment) != 1:
            raise ParameterError(f"{setting('comment')} needs one character, not "
                                 f"'{self.comment}'", parameter="comment")
        try:
            codecs.lookup(self.encoding)
        except LookupError:
            raise ParameterError(f"unknown {setting('encoding')} '{self.encoding}'",
                                 parameter="encoding") from None
        if self.skip_rows < 0:
            raise ParameterError(f"{setting('skip-rows')} needs a whole number of at least 0, "
                                 f"not '{self.skip_rows}'", parameter="skip_rows")


def na_texts(values: object, parameter: str = "na_values") -> tuple[str, ...]:
    """The texts that stand for no value, each stripped, once and in order:
    a sequence of texts, or one text. Refuses an empty text and anything
    but texts."""
    if values is None:
        return ()
    items = [values] if isinstance(values, str) else values
    if not isinstance(items, (list, tuple)) or not all(isinstance(v, str) for v in items):
        raise ParameterError(f"{setting('na-values')} needs texts such as ['Bad', 'Scan "
                             f"Timeout'], not {values!r}", parameter=parameter)
    texts: list[str] = []
    for text in items:
        if not text.strip():
            raise ParameterError(f"{setting('na-values')} names an empty text; empty cells "
                                 "are missing values already", parameter=parameter)
        if text.strip() not in texts:
            texts.append(text.strip())
    return tuple(texts)


# ---------------------------------------------------------------- sources

class _Rejoined(io.RawIOBase):
    """The bytes already read from a stream, then the rest of it."""

    def __init__(self, head: bytes, rest: IO[bytes]) -> None:
        super().__init__()
        self._head, self._rest = memoryview(head), rest
        # What stopped a read (an interrupt): pandas' C reader swallows it.
        self.stopped: BaseException | None = None

    def readable(self) -> bool:
        return True

    def readinto(self, buffer: Any) -> int:
        if self._head:
            n = min(len(buffer), len(self._head))
            buffer[:n] = self._head[:n]
            self._head = self._head[n:]
            return n
        try:
            return self._rest.readinto(buffer)  # type: ignore[attr-defined, no-any-return]
        except Exception:
            raise
        except BaseException as exc:
            self.stopped = exc
            raise


class Source:
    """An opened input: its head (for sniffing: at least HEAD_BYTES, and at
    least its first line) and a binary stream that still yields every byte
    from the start."""

    def __init__(self, path: str | os.PathLike[str]) -> None:
        self.path = os.fspath(path)
        self.name = "standard input" if self.path == STDIN else self.path
        self._owned: IO[bytes] | None = None
        raw: IO[bytes]
        if self.path == STDIN:
            raw = sys.stdin.buffer
        else:
            if os.path.isdir(self.path):
                raise ReadError(f"cannot read {self.path}: it is a folder")
            try:
                raw = open(self.path, "rb")
            except FileNotFoundError:
                raise ReadError(f"cannot read {self.path}: no such file") from None
            except OSError as exc:
                raise ReadError(f"cannot read {self.path}: {exc.strerror or exc}") from None
            self._owned = raw
        try:
            head = _read_head(raw, HEAD_BYTES, self.name)
        except BaseException:
            self.close()
            raise
        self.head = head
        self._rejoined = _Rejoined(head, raw)
        self.stream = io.BufferedReader(self._rejoined, buffer_size=1 << 20)
        self.parquet = (head.startswith(PARQUET_MAGIC)
                        or self.path.lower().endswith(PARQUET_SUFFIXES))

    @property
    def stopped(self) -> BaseException | None:
        """The interrupt (KeyboardInterrupt, or a signal's) that stopped a read
        of the stream, if one did."""
        return self._rejoined.stopped

    def close(self) -> None:
        if self._owned is not None:
            self._owned.close()

    def __enter__(self) -> Source:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def _read_head(raw: IO[bytes], n: int, name: str) -> bytes:
    """At least n bytes (fewer only at the end of the stream), and more until
    the first line ends, so that a header wider than n is read whole."""
    parts: list[bytes] = []
    size, line_ended = 0, False
    try:
        while size < n or not line_ended:
            part = raw.read(n - size if size < n else 1 << 16)
            if not part:
                break
            parts.append(part)
            size += len(part)
            # A Parquet file has no lines: its head is only sniffed for the magic.
            line_ended = (line_ended or b"\n" in part or b"\r" in part
                          or parts[0].startswith(PARQUET_MAGIC))
    except OSError as exc:
        raise ReadError(f"cannot read {name}: {exc.strerror or exc}") from None
    return b"".join(parts)


# ---------------------------------------------------------------- CSV layout

@dataclass(frozen=True)
class Layout:
    sep: str
    names: list[str] | None   # the columns' names (None without a header), see header_names
    # Whether the first header cell is empty, as a table's index is written
    # (pandas' to_csv): that column is the rows' index, named INDEX.
    unnamed_index: bool = False


# The name of a first column whose header cell is empty.
INDEX = "index"


def header_names(fields: list[str]) -> list[str]:
    """A header line's fields as the columns are named: stripped; an empty
    first cell is the index (INDEX), another empty cell 'Unnamed: i' as
    pandas names it."""
    names = [f.strip() for f in fields]
    return [(INDEX if i == 0 else f"Unnamed: {i}") if not n else n
            for i, n in enumerate(names)]


def _head_lines(source: Source, options: ReadOptions) -> list[str]:
    """The lines of the head after those skipped, comments cut, blank lines dropped."""
    return [line for line in _raw_lines(source, options) if line.strip()]


def _raw_lines(source: Source, options: ReadOptions) -> list[str]:
    """The complete lines of the head after those skipped, comments cut."""
    try:
        text = source.head.decode(options.encoding, errors="strict")
    except UnicodeDecodeError as exc:
        # The head may end inside a character; only a fault before that counts.
        if exc.start < len(source.head) - 4:
            raise DataError(f"cannot read {source.name}: not {options.encoding} text "
                            f"(byte {exc.start}); give {setting('encoding')}") from None
        text = source.head[:exc.start].decode(options.encoding)
    text = text.lstrip("\ufeff")
    lines = text.splitlines()
    if len(source.head) >= HEAD_BYTES and len(lines) > 1 and not text.endswith(("\n", "\r")):
        lines = lines[:-1]  # possibly cut short
    return cut_lines(lines, options)


def cut_lines(lines: list[str], options: ReadOptions) -> list[str]:
    """Lines of a table's start as its layout is decided from them: those
    to skip left out, comments cut."""
    lines = lines[options.skip_rows:]
    if options.comment:
        lines = [line.split(options.comment, 1)[0] for line in lines]
    return lines


_SPLITTERS: dict[str, re.Pattern[str]] = {}


def split_fields(line: str, sep: str) -> list[str] | None:
    """The fields of one line of CSV text: separated by sep, a field that
    starts with a quote ends at the next lone one (a doubled quote inside
    stands for one). None when a quote is out of place (inside an unquoted
    field, or text after a closing one). A line of one record: a quoted
    field never holds a line end."""
    if '"' not in line:
        return line.split(sep)
    pattern = _SPLITTERS.get(sep)
    if pattern is None:
        s = re.escape(sep)
        pattern = _SPLITTERS[sep] = re.compile(f'(?:"((?:[^"]|"")*)"|([^"{s}]*))({s})?')
    fields: list[str] = []
    pos = 0
    while True:
        match = pattern.match(line, pos)
        assert match is not None  # the unquoted form matches the empty field
        quoted, plain, more = match.groups()
        fields.append(quoted.replace('""', '"') if quoted is not None else plain)
        pos = match.end()
        if more is None:
            return fields if pos == len(line) else None


def _fields(line: str, sep: str) -> list[str]:
    """The fields of one line; one with a quote out of place split on sep
    alone, since only the count and the header names are wanted here."""
    if sep not in line:
        return [line]
    fields = split_fields(line, sep)
    return fields if fields is not None else line.split(sep)


def _sniff(lines: list[str], decimal: str) -> str | None:
    """The separator: the first of tab, ';' and ',' that splits each of the
    first lines into two fields or more (tab and ';' first, since ',' also
    appears inside numbers with a decimal comma); None if none does."""
    sample = lines[:50]
    for sep in SNIFFED_ORDER:
        if sep == decimal:
            continue
        if all(len(_fields(line, sep)) >= 2 for line in sample):
            return sep
    return None


def layout(source: Source, options: ReadOptions, warn: Sink = python_warning) -> Layout:
    return layout_of(_raw_lines(source, options), options, source.name, warn)


def layout_of(raw: list[str], options: ReadOptions, name: str,
              warn: Sink = python_warning) -> Layout:
    """The separator and the header of a table from the first lines of its
    text (as cut_lines leaves them, the header's line first unless blank),
    checked: the lines there are decide (a growing file's first lines
    decide as far as they go)."""
    lines = [line for line in raw if line.strip()]
    if not lines:
        raise DataError(f"cannot read {name}: the file is empty")
    if options.header:
        _check_preamble(raw, options, name)
    sep = options.sep
    if sep == "auto":
        sep = _sniff(lines, options.decimal) or ","
    if not options.header:
        return Layout(sep, None)
    fields = _fields(lines[0], sep)
    _check_header([n.strip() for n in fields], lines, sep, name, warn)
    return Layout(sep, header_names(fields), unnamed_index=not fields[0].strip())


# Lines before a header that are looked for, at the most.
PREAMBLE_LINES = 20


def _field_count(line: str, sep: str) -> int:
    """The fields of a line, a trailing separator's empty one not counted."""
    fields = _fields(line, sep)
    return len(fields) - (len(fields) > 1 and not fields[-1].strip())


def _table_from(lines: list[str], options: ReadOptions) -> tuple[str, int] | None:
    """(separator, fields) when the first of lines and those below it split
    alike, else None."""
    sample = lines[:50]
    sep = options.sep if options.sep != "auto" else _sniff(sample, options.decimal)
    if sep is None or len(sample) < 2:
        return None
    rows = {_field_count(line, sep) for line in sample[1:]}
    if len(rows) != 1:
        return None
    width = rows.pop()
    if width < 2 or _field_count(sample[0], sep) != width:
        return None
    return sep, width


def _check_preamble(raw: list[str], options: ReadOptions, name: str) -> None:
    """Refuse, with the option that reads it, a file whose header starts after
    a few lines that are no part of the table: comment lines ('#') or a
    preamble of lines that split into another number of fields than the
    header (a line of names) and the rows below it."""
    filled = [(i, line) for i, line in enumerate(raw) if line.strip()]
    lines = [line for _, line in filled]
    if len(lines) < 3 or _table_from(lines, options) is not None:
        return
    for k in range(1, min(PREAMBLE_LINES, len(lines) - 2) + 1):
        table = _table_from(lines[k:], options)
        if table is None:
            continue
        sep, width = table
        if any(_field_count(line, sep) == width for line in lines[:k]):
            return  # ragged rows rather than a preamble
        if k >= 2 and _table_from(lines[:k], options) is not None:
            return  # a table of its own, then a header again (a logger restarted)
        names = _fields(lines[k], sep)
        if sum(looks_numeric(n) for n in names) * 2 >= len(names):
            return  # rows of numbers, no header below the lines before them
        before = filled[k][0]
        shown = f"{before} line{'s' if before > 1 else ''}"
        if options.comment is None and all(line.lstrip().startswith("#")
                                           for line in raw[:before] if line.strip()):
            raise DataError(f"{name} begins with {shown} starting with '#' before its header "
                            f"(comments?): give {setting('comment', _shell('#'))}")
        raise DataError(f"{name} has {shown} before its header that do not split like the "
                        f"table below them (a preamble?): give "
                        f"{setting('skip-rows', before + options.skip_rows)}")
    return


def _check_header(names: list[str], lines: list[str], sep: str, name: str,
                  warn: Sink) -> None:
    if len(names) == 1:
        others = [s for s in SNIFFED + (" ", "|") if s != sep and s in lines[0]]
        if others:
            likely = max(others, key=lines[0].count)
            raise DataError(f"{name} parses into one column with separator "
                            f"{SEPARATOR_NAMES[sep]}, but its first line holds "
                            f"{SEPARATOR_NAMES[likely]}: give {setting('sep', _shell(likely))}")
    seen: set[str] = set()
    repeated: list[str] = []
    for n in names:
        if not n:  # an empty header cell, such as a trailing separator leaves
            continue
        if n in seen and n not in repeated:
            repeated.append(n)
        seen.add(n)
    if repeated:
        raise DataError(f"{name} repeats the column name{'s' if len(repeated) > 1 else ''} "
                        f"{', '.join(repr(n) for n in repeated)}; rename them so that each "
                        "column has its own")
    numeric = [n for n in names if n and looks_numeric(n)]
    if numeric and len(numeric) * 2 >= len(names):
        warn(f"the header of {name} looks like data ({', '.join(numeric[:3])}"
             f"{', ...' if len(numeric) > 3 else ''}); if the file has no header line, "
             f"give {setting('no-header')}")


def _shell(sep: str) -> str:
    return {"\t": "tab", ";": "';'", "|": "'|'", " ": "' '", "#": "'#'"}.get(sep, sep)


NUMBER = re.compile(r"^[+-]?(?:\d+(?:[.,]\d*)?|[.,]\d+)(?:[eE][+-]?\d+)?$")


def looks_numeric(text: str) -> bool:
    """Whether a cell's text reads as a number (either decimal mark)."""
    return bool(NUMBER.match(text.strip()))


# ---------------------------------------------------------------- reading

def _csv_arguments(options: ReadOptions, lay: Layout) -> dict[str, Any]:
    # index_col=False: a line with one field more than the header (a trailing
    # separator) must not turn the first column into the row labels. Only an
    # empty cell is a missing value here: a text such as 'NA' or 'nan' is one
    # only when named (na_values), as the streaming reader has it.
    return dict(sep=lay.sep, decimal=options.decimal, encoding=options.encoding,
                comment=options.comment, skiprows=options.skip_rows,
                skip_blank_lines=True, encoding_errors="strict", index_col=False,
                header=0 if options.header else None, keep_default_na=False,
                na_values=[""])


def _named(frame: pd.DataFrame, options: ReadOptions, lay: Layout) -> pd.DataFrame:
    if not options.header:
        frame.columns = [f"c{i}" for i in range(frame.shape[1])]
    elif lay.names is not None and len(lay.names) == frame.shape[1]:
        frame.columns = lay.names
    else:
        frame.columns = [str(c).strip() for c in frame.columns]
    if lay.unnamed_index:
        frame.attrs[INDEX_ATTRIBUTE] = INDEX
    return frame


# The frame attribute that names the column a table's empty first header
# cell makes its index (see index_column).
INDEX_ATTRIBUTE = "kavelin_index_column"


def index_column(frame: pd.DataFrame) -> str | None:
    """The index column a table read by read_table names by an empty first
    header cell (INDEX), or None."""
    name = frame.attrs.get(INDEX_ATTRIBUTE)
    return name if isinstance(name, str) and name in frame.columns else None


def _csv_error(source: Source, exc: BaseException) -> BaseException:
    import pandas as pd

    if source.stopped is not None:  # the parse failed because a read was interrupted
        return source.stopped

    if isinstance(exc, pd.errors.EmptyDataError):
        return DataError(f"cannot read {source.name}: the file is empty")
    if isinstance(exc, UnicodeDecodeError):
        return DataError(f"cannot read {source.name}: not {exc.encoding} text; "
                         f"give {setting('encoding')}")
    return DataError(f"cannot read {source.name}: {exc}")


def read_table(path: str | os.PathLike[str], options: ReadOptions | None = None, *,
               note: Sink = log_note, warn: Sink = python_warning) -> pd.DataFrame:
    """The whole table at path, checked; its empty columns dropped with a note."""
    import pandas as pd

    options = options or ReadOptions()
    with Source(path) as source:
        if source.parquet:
            frame = _read_parquet_whole(source)
        else:
            lay = layout(source, options, warn)
            try:
                frame = pd.read_csv(source.stream, **_csv_arguments(options, lay))
            except (OSError, ValueError, pd.errors.ParserError) as exc:
                raise _csv_error(source, exc) from None
            frame = _named(frame, options, lay)
    if len(frame) == 0:
        raise DataError(f"{source.name} has no rows")
    return drop_empty_columns(frame, source.name, note)


def read_chunks(path: str | os.PathLike[str], options: ReadOptions | None, rows: int, *,
                warn: Sink = python_warning) -> tuple[str, Iterator[pd.DataFrame]]:
    """(source name, iterator of frames of at most `rows` rows); the index
    numbers the rows of the whole file. Checks each chunk as read_table does,
    except that empty columns are kept (they may fill later)."""
    import pandas as pd

    options = options or ReadOptions()
    source = Source(path)
    try:
        if source.parquet:
            return source.name, parquet_chunks(source, rows)
        lay = layout(source, options, warn)
        try:
            reader = pd.read_csv(source.stream, chunksize=rows, **_csv_arguments(options, lay))
        except (OSError, ValueError, pd.errors.ParserError) as exc:
            raise _csv_error(source, exc) from None
    except BaseException:
        source.close()
        raise

    def chunks() -> Iterator[pd.DataFrame]:
        with source, reader:
            any_rows = False
            while True:
                try:
                    frame = next(reader)
                except StopIteration:
                    break
                except (OSError, ValueError, pd.errors.ParserError) as exc:
                    raise _csv_error(source, exc) from None
                if len(frame) == 0:  # a header without rows: nothing to score
                    continue
                any_rows = True
                yield _named(frame, options, lay)
            if not any_rows:
                raise DataError(f"{source.name} has no rows")
    return source.name, chunks()


def _read_parquet_whole(source: Source) -> pd.DataFrame:
    import pandas as pd

    try:
        return stored_index_as_column(pd.read_parquet(io.BytesIO(source.stream.read())))
    except ImportError as exc:
        raise DependencyError(f"cannot read {source.name}: {exc}") from None
    except (OSError, ValueError) as exc:
        raise DataError(f"cannot read {source.name}: {exc}") from None


def parquet_chunks(source: Source, rows: int) -> Iterator[pd.DataFrame]:
    try:
        import pyarrow.parquet as pq
    except ImportError as exc:
        raise DependencyError(f"cannot read {source.name}: {exc}") from None
    try:
        if source.path != STDIN and os.path.isfile(source.path):
            source.close()
            handle = pq.ParquetFile(source.path)
        else:
            handle = pq.ParquetFile(io.BytesIO(source.stream.read()))
    except (OSError, ValueError) as exc:
        source.close()
        raise DataError(f"cannot read {source.name}: {exc}") from None

    def chunks() -> Iterator[pd.DataFrame]:
        with source:
            start = 0
            for batch in handle.iter_batches(batch_size=rows):
                frame = stored_index_as_column(batch.to_pandas())
                frame.index = range(start, start + len(frame))
                start += len(frame)
                yield frame
            if start == 0:
                raise DataError(f"{source.name} has no rows")
    return chunks()


def stored_index_as_column(frame: pd.DataFrame) -> pd.DataFrame:
    """A frame whose index pandas stored in the Parquet file under a name
    (such as a DatetimeIndex "timestamp") with that index as its first
    columns and the rows numbered from 0, so that it can be named as the
    index column like any other; an unnamed index is dropped."""
    if any(name is not None for name in frame.index.names):
        return frame.reset_index()
    return frame.reset_index(drop=True)


# ---------------------------------------------------------------- checks

def drop_empty_columns(frame: pd.DataFrame, name: str, note: Sink = log_note) -> pd.DataFrame:
    # One pass over the whole frame, not one per column: a wide file has
    # tens of thousands of them.
    blank = frame.isna().all(axis=0).to_numpy()
    if blank.any():
        empty = list(frame.columns[blank])
        note(f"{name}: dropped {len(empty)} empty column{'s' if len(empty) > 1 else ''} "
             f"({', '.join(map(str, empty))}), such as trailing separators make")
        frame = frame.loc[:, ~blank]
    return frame
