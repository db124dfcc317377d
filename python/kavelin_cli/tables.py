"""Reading tables: CSV (with the usual pandas options) or Parquet, from a
file, a pipe or standard input (`-`), whole or in chunks, with the checks
that keep a misread file from being trained on or scored.

    options = ReadOptions(sep="auto", decimal=",")
    frame = read_table("export.csv", options)          # whole, checked
    for chunk in read_chunks("big.csv", options, 100_000):
        ...                                           # index continues across chunks
"""

import csv
import io
import os
import re
import sys
from dataclasses import dataclass

import numpy as np

from ._common import CliError, whole_number

STDIN = "-"
PARQUET_MAGIC = b"PAR1"
PARQUET_SUFFIXES = (".parquet", ".pq")
SNIFFED = (",", ";", "\t")
SNIFFED_ORDER = ("\t", ";", ",")
HEAD_BYTES = 1 << 16
SEPARATOR_NAMES = {",": "','", ";": "';'", "\t": "tab", " ": "space", "|": "'|'"}

# Names that say a column identifies or dates a row rather than measures it.
ID_LIKE = re.compile(r"(?i)^(?:id|idx|index|no|nr|number|row|sample|step|"
                     r"t|time|timestamp|datetime|date|seconds?|secs?)$"
                     r"|[_ .-](?:id|idx|index|no|nr|time|timestamp|date)$")


@dataclass
class ReadOptions:
    sep: str = "auto"          # "auto": sniffed among , ; and tab
    decimal: str = "."
    encoding: str = "utf-8"
    comment: str = None
    header: bool = True        # False: columns named c0, c1, ...
    skip_rows: int = 0


def add_options(parser):
    """The reading options, with pandas' names."""
    group = parser.add_argument_group("reading CSV")
    group.add_argument("--sep", default="auto",
                       help="field separator; 'auto' (default) picks among , ; and tab")
    group.add_argument("--decimal", default=".", help="decimal mark (default '.')")
    group.add_argument("--encoding", default="utf-8", help="text encoding (default utf-8)")
    group.add_argument("--comment", metavar="CHAR",
                       help="lines (or rest of lines) after this character are ignored")
    group.add_argument("--no-header", action="store_true",
                       help="the first line is data; columns are named c0, c1, ...")
    group.add_argument("--skip-rows", type=whole_number("--skip-rows", 0), default=0, metavar="N",
                       help="lines to skip at the start of the file (default 0)")


def options_from(args):
    sep = "\t" if args.sep in ("tab", "\\t") else args.sep
    if sep != "auto" and len(sep) != 1:
        raise CliError(f"--sep needs one character or 'auto', not '{args.sep}'")
    if len(args.decimal) != 1:
        raise CliError(f"--decimal needs one character, not '{args.decimal}'")
    if sep == args.decimal:
        raise CliError(f"--sep and --decimal are both '{sep}'")
    if args.comment is not None and len(args.comment) != 1:
        raise CliError(f"--comment needs one character, not '{args.comment}'")
    try:
        import codecs

        codecs.lookup(args.encoding)
    except LookupError:
        raise CliError(f"unknown --encoding '{args.encoding}'") from None
    return ReadOptions(sep=sep, decimal=args.decimal, encoding=args.encoding,
                       comment=args.comment, header=not args.no_header,
                       skip_rows=args.skip_rows)


def note(text):
    print(f"note: {text}", file=sys.stderr)


def warn(text):
    print(f"warning: {text}", file=sys.stderr)


# ---------------------------------------------------------------- sources

class _Rejoined(io.RawIOBase):
    """The bytes already read from a stream, then the rest of it."""

    def __init__(self, head, rest):
        super().__init__()
        self._head, self._rest = memoryview(head), rest

    def readable(self):
        return True

    def readinto(self, buffer):
        if self._head:
            n = min(len(buffer), len(self._head))
            buffer[:n] = self._head[:n]
            self._head = self._head[n:]
            return n
        return self._rest.readinto(buffer)


class Source:
    """An opened input: its head (for sniffing) and a binary stream that
    still yields every byte from the start."""

    def __init__(self, path):
        self.path = os.fspath(path)
        self.name = "standard input" if self.path == STDIN else self.path
        if self.path == STDIN:
            raw = sys.stdin.buffer
            self._owned = None
        else:
            if os.path.isdir(self.path):
                raise CliError(f"cannot read {self.path}: it is a folder")
            try:
                raw = open(self.path, "rb")
            except FileNotFoundError:
                raise CliError(f"cannot read {self.path}: no such file") from None
            except OSError as exc:
                raise CliError(f"cannot read {self.path}: {exc.strerror or exc}") from None
            self._owned = raw
        try:
            head = _read_up_to(raw, HEAD_BYTES, self.name)
        except BaseException:
            self.close()
            raise
        self.head = head
        self.stream = io.BufferedReader(_Rejoined(head, raw), buffer_size=1 << 20)
        self.parquet = (head.startswith(PARQUET_MAGIC)
                        or self.path.lower().endswith(PARQUET_SUFFIXES))

    def close(self):
        if self._owned is not None:
            self._owned.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def _read_up_to(raw, n, name):
    parts, size = [], 0
    try:
        while size < n:
            part = raw.read(n - size)
            if not part:
                break
            parts.append(part)
            size += len(part)
    except OSError as exc:
        raise CliError(f"cannot read {name}: {exc.strerror or exc}") from None
    return b"".join(parts)


# ---------------------------------------------------------------- CSV layout

@dataclass
class Layout:
    sep: str
    names: list               # header names as written (None without a header)


def _head_lines(source, options):
    try:
        text = source.head.decode(options.encoding, errors="strict")
    except UnicodeDecodeError as exc:
        # The head may end inside a character; only a fault before that counts.
        if exc.start < len(source.head) - 4:
            raise CliError(f"cannot read {source.name}: not {options.encoding} text "
                           f"(byte {exc.start}); give --encoding") from None
        text = source.head[:exc.start].decode(options.encoding)
    text = text.lstrip("\ufeff")
    lines = text.splitlines()
    if len(source.head) == HEAD_BYTES and lines:
        lines = lines[:-1]  # possibly cut short
    lines = lines[options.skip_rows:]
    if options.comment:
        lines = [line.split(options.comment, 1)[0] for line in lines]
    return [line for line in lines if line.strip()]


def _sniff(lines, decimal):
    """The separator: the first of tab, ';' and ',' that splits each of the
    first lines into two fields or more (tab and ';' first, since ',' also
    appears inside numbers with a decimal comma); None if none does."""
    sample = lines[:50]
    for sep in SNIFFED_ORDER:
        if sep == decimal:
            continue
        if all(len(next(csv.reader([line], delimiter=sep))) >= 2 for line in sample):
            return sep
    return None


def layout(source, options):
    lines = _head_lines(source, options)
    if not lines:
        raise CliError(f"cannot read {source.name}: the file is empty")
    sep = options.sep
    if sep == "auto":
        sep = _sniff(lines, options.decimal) or ","
    names = None
    if options.header:
        names = next(csv.reader([lines[0]], delimiter=sep))
        names = [n.strip() for n in names]
        _check_header(names, lines, sep, source.name)
    return Layout(sep, names)


def _check_header(names, lines, sep, name):
    if len(names) == 1:
        others = [s for s in SNIFFED + (" ", "|") if s != sep and s in lines[0]]
        if others:
            likely = max(others, key=lines[0].count)
            raise CliError(f"{name} parses into one column with separator "
                           f"{SEPARATOR_NAMES[sep]}, but its first line holds "
                           f"{SEPARATOR_NAMES[likely]}: give --sep {_shell(likely)}")
    seen, repeated = set(), []
    for n in names:
        if not n:  # an empty header cell, such as a trailing separator leaves
            continue
        if n in seen and n not in repeated:
            repeated.append(n)
        seen.add(n)
    if repeated:
        raise CliError(f"{name} repeats the column name{'s' if len(repeated) > 1 else ''} "
                       f"{', '.join(repr(n) for n in repeated)}; rename them so that each "
                       "column has its own")
    numeric = [n for n in names if n and _looks_numeric(n)]
    if numeric and len(numeric) * 2 >= len(names):
        warn(f"the header of {name} looks like data ({', '.join(numeric[:3])}"
             f"{', ...' if len(numeric) > 3 else ''}); if the file has no header line, "
             "give --no-header")


def _shell(sep):
    return {"\t": "tab", ";": "';'", "|": "'|'", " ": "' '"}.get(sep, sep)


NUMBER = re.compile(r"^[+-]?(?:\d+(?:[.,]\d*)?|[.,]\d+)(?:[eE][+-]?\d+)?$")


def _looks_numeric(text):
    return bool(NUMBER.match(text.strip()))


# ---------------------------------------------------------------- reading

def _csv_arguments(options, lay):
    # index_col=False: a line with one field more than the header (a trailing
    # separator) must not turn the first column into the row labels.
    arguments = dict(sep=lay.sep, decimal=options.decimal, encoding=options.encoding,
                     comment=options.comment, skiprows=options.skip_rows,
                     skip_blank_lines=True, encoding_errors="strict", index_col=False)
    if options.header:
        arguments["header"] = 0
    else:
        arguments["header"] = None
    return arguments


def _named(frame, options):
    if not options.header:
        frame.columns = [f"c{i}" for i in range(frame.shape[1])]
    else:
        frame.columns = [str(c).strip() for c in frame.columns]
    return frame


def _csv_error(source, exc):
    import pandas as pd

    if isinstance(exc, pd.errors.EmptyDataError):
        return CliError(f"cannot read {source.name}: the file is empty")
    if isinstance(exc, UnicodeDecodeError):
        return CliError(f"cannot read {source.name}: not {exc.encoding} text; give --encoding")
    return CliError(f"cannot read {source.name}: {exc}")


def read_table(path, options=None):
    """The whole table at path, checked; its empty columns dropped with a note."""
    import pandas as pd

    options = options or ReadOptions()
    with Source(path) as source:
        if source.parquet:
            frame = _read_parquet_whole(source)
        else:
            lay = layout(source, options)
            try:
                frame = pd.read_csv(source.stream, **_csv_arguments(options, lay))
            except (OSError, ValueError, pd.errors.ParserError) as exc:
                raise _csv_error(source, exc) from None
            frame = _named(frame, options)
    if len(frame) == 0:
        raise CliError(f"{source.name} has no rows")
    return drop_empty_columns(frame, source.name)


def read_chunks(path, options, rows):
    """(source name, iterator of frames of at most `rows` rows); the index
    numbers the rows of the whole file. Checks each chunk as read_table does,
    except that empty columns are kept (they may fill later)."""
    import pandas as pd

    options = options or ReadOptions()
    source = Source(path)
    try:
        if source.parquet:
            return source.name, _parquet_chunks(source, rows)
        lay = layout(source, options)
        try:
            reader = pd.read_csv(source.stream, chunksize=rows, **_csv_arguments(options, lay))
        except (OSError, ValueError, pd.errors.ParserError) as exc:
            raise _csv_error(source, exc) from None
    except BaseException:
        source.close()
        raise

    def chunks():
        with source, reader:
            any_rows = False
            while True:
                try:
                    frame = next(reader)
                except StopIteration:
                    break
                except (OSError, ValueError, pd.errors.ParserError) as exc:
                    raise _csv_error(source, exc) from None
                any_rows = any_rows or len(frame) > 0
                yield _named(frame, options)
            if not any_rows:
                raise CliError(f"{source.name} has no rows")
    return source.name, chunks()


def _read_parquet_whole(source):
    import pandas as pd

    try:
        return pd.read_parquet(io.BytesIO(source.stream.read()))
    except ImportError as exc:
        raise CliError(f"cannot read {source.name}: {exc}") from None
    except (OSError, ValueError) as exc:
        raise CliError(f"cannot read {source.name}: {exc}") from None


def _parquet_chunks(source, rows):
    try:
        import pyarrow.parquet as pq
    except ImportError as exc:
        raise CliError(f"cannot read {source.name}: {exc}") from None
    try:
        if source.path != STDIN and os.path.isfile(source.path):
            source.close()
            handle = pq.ParquetFile(source.path)
        else:
            handle = pq.ParquetFile(io.BytesIO(source.stream.read()))
    except (OSError, ValueError) as exc:
        source.close()
        raise CliError(f"cannot read {source.name}: {exc}") from None

    def chunks():
        with source:
            start = 0
            for batch in handle.iter_batches(batch_size=rows):
                frame = batch.to_pandas()
                frame.index = range(start, start + len(frame))
                start += len(frame)
                yield frame
            if start == 0:
                raise CliError(f"{source.name} has no rows")
    return chunks()


# ---------------------------------------------------------------- checks

def drop_empty_columns(frame, name):
    empty = [c for c in frame.columns if frame[c].isna().all()]
    if empty:
        note(f"{name}: dropped {len(empty)} empty column{'s' if len(empty) > 1 else ''} "
             f"({', '.join(map(str, empty))}), such as trailing separators make")
        frame = frame.drop(columns=empty)
    return frame


def is_numeric(series):
    from pandas.api import types

    return types.is_numeric_dtype(series) and not types.is_bool_dtype(series)


def mostly_numbers(series):
    """For a text column: whether most of its filled cells are numbers."""
    values = series.dropna().astype(str).str.strip()
    values = values[values != ""]
    if values.empty:
        return False
    return values.map(_looks_numeric).mean() >= 0.5


def first_text(series, name, decimal="."):
    """CliError naming the first cell of a numeric-looking column that is not
    a number."""
    import pandas as pd

    converted = pd.to_numeric(series, errors="coerce")
    bad = converted.isna() & series.notna()
    position = int(np.argmax(bad.to_numpy()))
    row, value = series.index[position], series.iloc[position]
    hint = ""
    text = str(value).strip()
    if decimal == "." and re.match(r"^[+-]?\d+,\d+$", text):
        hint = " (a decimal comma? give --decimal ','; a thousands separator? remove it)"
    return CliError(f"column '{series.name}' of {name} holds numbers but row {_row(row)} "
                    f"holds {text!r}{hint}")


def _row(index):
    # Rows counted from 1 after the header, as a spreadsheet user counts data rows.
    try:
        return int(index) + 1
    except (TypeError, ValueError):
        return index


def looks_like_index(name, series):
    """Whether a column identifies or dates rows rather than measures them:
    named so, or rising strictly by one constant step."""
    if ID_LIKE.search(str(name)):
        return "its name"
    if len(series) >= 3 and is_numeric(series):
        values = series.to_numpy(dtype=np.float64)
        if np.isfinite(values).all():
            steps = np.diff(values)
            if steps[0] > 0 and np.all(steps == steps[0]):
                return "it rises by a constant step"
    return None


def numeric_columns(frame):
    return [str(c) for c in frame.columns if is_numeric(frame[c])]


def column_matrix(frame, names, name, decimal="."):
    """The named columns of frame as a float64 matrix, refusing non-numeric
    columns and missing or infinite values."""
    missing = [n for n in names if n not in frame.columns]
    if missing:
        raise CliError(f"{name} has no column {_names(missing)}")
    if len(set(names)) != len(names):
        raise CliError(f"column names repeat in the selection: {', '.join(names)}")
    for n in names:
        if not is_numeric(frame[n]):
            if mostly_numbers(frame[n]):
                raise first_text(frame[n], name, decimal)
            raise CliError(f"non-numeric column '{n}' in {name}")
    block = frame[names]
    holes = block.isna().to_numpy()
    if holes.any():
        row, col = np.argwhere(holes)[0]
        count = int(holes[:, col].sum())
        raise CliError(f"column '{names[col]}' of {name} has {count} missing value"
                       f"{'s' if count > 1 else ''} (the first in row "
                       f"{_row(block.index[row])}); drop or fill those rows first")
    matrix = np.ascontiguousarray(block.to_numpy(dtype=np.float64))
    finite = np.isfinite(matrix)
    if not finite.all():
        row, col = np.argwhere(~finite)[0]
        raise CliError(f"column '{names[col]}' of {name} holds an infinite value in row "
                       f"{_row(block.index[row])}")
    return matrix


def _names(names):
    return ", ".join(f"'{n}'" for n in names)
