"""Which columns of a table are process variables, and those columns as a
matrix of numbers, refused where a cell is not one.

Nothing here reads files: the table is a pandas frame already read.
"""

from __future__ import annotations

import re
from collections.abc import Hashable, Sequence
from typing import TYPE_CHECKING

import numpy as np

from .errors import DataError, ParameterError, setting
from .hints import did_you_mean, quoted
from .notices import Sink, log_note
from .reading import looks_numeric

if TYPE_CHECKING:
    import pandas as pd

    from .network import Matrix

# Names that say a column identifies or dates a row rather than measures it.
ID_LIKE = re.compile(r"(?i)^(?:id|idx|index|no|nr|number|row|sample|step|"
                     r"t|time|timestamp|datetime|date|seconds?|secs?)$"
                     r"|[_ .-](?:id|idx|index|no|nr|time|timestamp|date)$")


def is_numeric(series: pd.Series) -> bool:
    from pandas.api import types

    return bool(types.is_numeric_dtype(series) and not types.is_bool_dtype(series))


def mostly_numbers(series: pd.Series) -> bool:
    """For a text column: whether most of its filled cells are numbers."""
    values = series.dropna().astype(str).str.strip()
    values = values[values != ""]
    if values.empty:
        return False
    return bool(values.map(looks_numeric).mean() >= 0.5)


def first_text(series: pd.Series, name: str, decimal: str = ".") -> DataError:
    """The error naming the first cell of a numeric-looking column that is
    not a number."""
    import pandas as pd

    converted = pd.to_numeric(series, errors="coerce")
    bad = converted.isna() & series.notna()
    position = int(np.argmax(bad.to_numpy()))
    row, value = series.index[position], series.iloc[position]
    hint = ""
    text = str(value).strip()
    if decimal == "." and re.match(r"^[+-]?\d+,\d+$", text):
        hint = (f" (a decimal comma? give {setting('decimal', repr(','))}; a thousands "
                "separator? remove it)")
    return DataError(f"column '{series.name}' of {name} holds numbers but row {row_number(row)} "
                     f"holds {text!r}{hint}")


def row_number(index: Hashable) -> Hashable:
    """A row as a message names it: counted from 1 after the header, as a
    spreadsheet user counts data rows (labels that are no numbers as they are)."""
    try:
        return int(index) + 1  # type: ignore[call-overload, no-any-return]
    except (TypeError, ValueError):
        return index


def looks_like_index(name: object, series: pd.Series) -> str | None:
    """Why a column identifies or dates rows rather than measures them (named
    so, or rising strictly by one constant step), or None."""
    if ID_LIKE.search(str(name)):
        return "its name"
    if len(series) >= 3 and is_numeric(series):
        values = series.to_numpy(dtype=np.float64)
        if np.isfinite(values).all():
            with np.errstate(over="ignore", invalid="ignore"):
                steps = np.diff(values)
            if steps[0] > 0 and np.all(steps == steps[0]):
                return "it rises by a constant step"
    return None


def numeric_columns(frame: pd.DataFrame) -> list[str]:
    return [str(c) for c in frame.columns if is_numeric(frame[c])]


def select_columns(frame: pd.DataFrame, named: Sequence[str] | None, index_column: str | None,
                   source: str, decimal: str = ".", *, exclude: Sequence[str] = (),
                   note: Sink = log_note) -> tuple[list[str], str]:
    """The process variables: those named, or else every numeric column but
    the index column, those excluded and those that look like one. Returns
    (names, how)."""
    if index_column is not None:
        if index_column not in frame.columns:
            raise DataError(f"{source} has no index column '{index_column}'"
                            f"{did_you_mean(index_column, frame.columns)}")
        if named is not None and index_column in named:
            raise ParameterError(f"{setting('index-column', repr(index_column))} cannot also "
                                 f"be a process variable in {setting('columns')}",
                                 parameter="columns")
    unknown = [n for n in exclude if n not in frame.columns]
    if unknown:
        raise DataError(f"{source} has no column {quoted(unknown, frame.columns)} to leave out "
                        f"with {setting('exclude')}")
    if named is not None:
        missing = [n for n in named if n not in frame.columns]
        if missing:
            raise DataError(f"{source} has no column {quoted(missing, frame.columns)}")
        both = [n for n in named if n in exclude]
        if both:
            raise ParameterError(f"{_names(both)} both named in {setting('columns')} and left "
                                 f"out with {setting('exclude')}", parameter="exclude")
        return list(named), "the named"
    candidates = [c for c in frame.columns if c != index_column and c not in exclude]
    for c in candidates:
        if not is_numeric(frame[c]) and mostly_numbers(frame[c]):
            raise first_text(frame[c], source, decimal)
    numeric = [c for c in candidates if is_numeric(frame[c])]
    left_out = [(c, why) for c in numeric if (why := looks_like_index(c, frame[c])) is not None]
    if left_out:
        note(f"{source}: not taken as process variable{'s' if len(left_out) > 1 else ''}: "
             + ", ".join(f"'{c}' ({why})" for c, why in left_out)
             + f"; name the columns to use with {setting('columns')} to include "
             + ("it" if len(left_out) == 1 else "them"))
    columns = [str(c) for c in numeric if c not in dict(left_out)]
    if not columns:
        raise DataError(f"{source} has no numeric columns")
    return columns, "the numeric"


def column_matrix(frame: pd.DataFrame, names: Sequence[str], name: str,
                  decimal: str = ".") -> Matrix:
    """The named columns of frame as a float64 matrix, refusing non-numeric
    columns and missing or infinite values."""
    missing = [n for n in names if n not in frame.columns]
    if missing:
        raise DataError(f"{name} has no column {quoted(missing, frame.columns)}")
    if len(set(names)) != len(names):
        raise DataError(f"column names repeat in the selection: {', '.join(names)}")
    for n in names:
        if not is_numeric(frame[n]):
            if mostly_numbers(frame[n]):
                raise first_text(frame[n], name, decimal)
            raise DataError(f"non-numeric column '{n}' in {name}")
    block = frame[list(names)]
    holes = block.isna().to_numpy()
    if holes.any():
        row, col = np.argwhere(holes)[0]
        count = int(holes[:, col].sum())
        raise DataError(f"column '{names[col]}' of {name} has {count} missing value"
                        f"{'s' if count > 1 else ''} (the first in row "
                        f"{row_number(block.index[row])}); drop or fill those rows first")
    matrix: Matrix = np.ascontiguousarray(block.to_numpy(dtype=np.float64))
    finite = np.isfinite(matrix)
    if not finite.all():
        row, col = np.argwhere(~finite)[0]
        raise DataError(f"column '{names[col]}' of {name} holds an infinite value in row "
                        f"{row_number(block.index[row])}")
    return matrix


def _names(names: Sequence[str]) -> str:
    return ", ".join(f"'{n}'" for n in names)
