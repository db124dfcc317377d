"""Which columns of a table are process variables, and those columns as a
matrix of numbers, refused where a cell is not one.

Nothing here reads files: the table is a pandas frame already read.
"""

from __future__ import annotations

import re
import shlex
from collections import Counter
from collections.abc import Hashable, Sequence
from dataclasses import dataclass, field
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


# What pandas infers of a column of Python objects that are all numbers.
_NUMBER_OBJECTS = frozenset(("floating", "integer", "mixed-integer-float", "decimal"))


def is_numeric(series: pd.Series) -> bool:
    """A column of numbers: of a number type (not bool, not complex), or of
    Python objects that are all numbers (as a frame built from lists of
    floats and None holds them); text is not, even when it reads as one."""
    from pandas.api import types

    if types.is_object_dtype(series):
        return types.infer_dtype(series, skipna=True) in _NUMBER_OBJECTS
    return bool(types.is_numeric_dtype(series) and not types.is_bool_dtype(series)
                and not types.is_complex_dtype(series))


def mostly_numbers(series: pd.Series, na_values: Sequence[str] = ()) -> bool:
    """For a text column: whether most of its filled cells are numbers (cells
    holding one of na_values left aside); a column whose every filled cell
    is one of na_values counts as numbers that are all missing."""
    values = series.dropna().astype(str).str.strip()
    values = values[values != ""]
    named = values.isin(list(na_values))
    if values.empty or named.all():
        return bool(named.any())
    return bool(values[~named].map(looks_numeric).mean() >= 0.5)


@dataclass
class Cells:
    """Columns judged cell by cell: the values (NaN where a cell is empty or
    holds one of the texts named as missing), how many cells each of those
    texts stood in, and the cells that are text where numbers belong."""
    values: dict[str, Matrix] = field(default_factory=dict)
    read_as_missing: Counter[str] = field(default_factory=Counter)
    texts: dict[str, Counter[str]] = field(default_factory=dict)   # column -> text -> cells
    first_row: dict[str, Hashable] = field(default_factory=dict)   # column -> first such row

    def judge(self, series: pd.Series, name: str, na_values: Sequence[str],
              decimal: str) -> None:
        import pandas as pd

        named = set(na_values)
        sentinels = [float(t) for t in named if looks_numeric(t) and "," not in t]
        if is_numeric(series):
            values = series.to_numpy(dtype=np.float64, na_value=np.nan)
            if sentinels:
                hit = np.isin(values, sentinels)
                if hit.any():
                    for t in named:
                        if looks_numeric(t) and "," not in t:
                            self.read_as_missing[t] += int(np.count_nonzero(values == float(t)))
                    values = np.where(hit, np.nan, values)
            self.values[name] = values
            return
        filled = series.notna().to_numpy()
        text = series.astype(str).str.strip()
        blank = filled & (text == "").to_numpy()
        hit = filled & text.isin(list(named)).to_numpy()
        for t, count in text[hit].value_counts().items():
            self.read_as_missing[str(t)] += int(count)
        number_text = text if decimal == "." else text.str.replace(decimal, ".", regex=False)
        candidate = filled & ~blank & ~hit
        converted = pd.to_numeric(number_text.where(candidate), errors="coerce")
        values = converted.to_numpy(dtype=np.float64, na_value=np.nan)
        if sentinels:
            values = np.where(np.isin(values, sentinels), np.nan, values)
        bad = candidate & np.isnan(values)
        if bad.any():
            self.texts[name] = Counter(str(t) for t in text[bad])
            self.first_row[name] = series.index[int(np.argmax(bad))]
        self.values[name] = values

    def refusal(self, source: str, decimal: str) -> DataError | None:
        """One error naming every column that holds text, with the count and
        the texts, and the setting that reads them as missing; None when no
        cell is text."""
        if not self.texts:
            return None
        comma = re.compile(r"^[+-]?\d+,\d+$")
        parts, named = [], Counter[str]()
        for column, texts in self.texts.items():
            total = sum(texts.values())
            commas = Counter({t: n for t, n in texts.items()
                              if decimal == "." and comma.match(t)})
            words = texts - commas
            named.update(words)
            shown = [f"{t!r}" + (f" {n}" if len(texts) > 1 else "")
                     for t, n in words.most_common(TEXTS_SHOWN)]
            more = len(words) - TEXTS_SHOWN
            if more > 0:
                shown.append(f"{more} more")
            if len(commas) == 1 and len(texts) == 1:
                shown.append(repr(next(iter(commas))))
            elif commas:
                count = sum(commas.values())
                shown.append(f"{count} number{'s' if count != 1 else ''} with a comma such as "
                             f"{commas.most_common(1)[0][0]!r}")
            parts.append(f"{total} cell{'s' if total != 1 else ''}: " + ", ".join(shown)
                         + f", first in row {row_number(self.first_row[column])}")
        hint = ""
        if sum(sum(texts.values()) for texts in self.texts.values()) > sum(named.values()):
            hint = (f"; a decimal comma? give {setting('decimal', repr(','))}; a thousands "
                    "separator? remove it")
        columns = list(self.texts)
        if len(columns) == 1:
            message = f"column '{columns[0]}' of {source} holds numbers and text ({parts[0]})"
        else:
            message = (f"{source} holds text in {len(columns)} columns of numbers: "
                       + ", ".join(f"'{c}' ({p})" for c, p in zip(columns, parts)))
        message += hint
        if named:
            suggested = sorted(named)
            if len(suggested) <= TEXTS_SUGGESTED:
                option = setting("na-values", shlex.quote(",".join(suggested)), suggested)
                message += (f"; give {option}"
                            f" to read {'it' if sum(named.values()) == 1 else 'them'} as missing")
            else:
                message += (f"; {len(suggested)} texts in all: name those that stand for no value "
                            f"with {setting('na-values')} to read them as missing")
        return DataError(message)


# A refusal names this many texts of a column, and suggests naming at most
# this many in all (past that the column is likely text, not status cells).
TEXTS_SHOWN = 3
TEXTS_SUGGESTED = 20


def judge_cells(frame: pd.DataFrame, names: Sequence[str], source: str, decimal: str = ".",
                na_values: Sequence[str] = ()) -> Cells:
    """The named columns of frame cell by cell; raises one DataError naming
    every column that holds text where numbers belong."""
    cells = Cells()
    for n in names:
        cells.judge(frame[n], n, na_values, decimal)
    refusal = cells.refusal(source, decimal)
    if refusal is not None:
        raise refusal
    return cells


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
                   note: Sink = log_note, na_values: Sequence[str] = ()) -> tuple[list[str], str]:
    """The process variables: those named, or else every numeric column but
    the index column, those excluded and those that look like one (a column
    of numbers with cells of na_values among them is numeric). Returns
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
    texts = [c for c in candidates
             if not is_numeric(frame[c]) and mostly_numbers(frame[c], na_values)]
    judged = judge_cells(frame, texts, source, decimal, na_values).values
    numeric = [c for c in candidates if is_numeric(frame[c]) or c in judged]

    def series(c: Hashable) -> pd.Series:
        import pandas as pd

        return pd.Series(judged[str(c)]) if c in judged else frame[c]

    left_out = [(c, why) for c in numeric
                if (why := looks_like_index(c, series(c))) is not None]
    if left_out:
        note(f"{source}: not taken as process variable{'s' if len(left_out) > 1 else ''}: "
             + ", ".join(f"'{c}' ({why})" for c, why in left_out)
             + f"; name the columns to use with {setting('columns')} to include "
             + ("it" if len(left_out) == 1 else "them"))
    columns = [str(c) for c in numeric if c not in dict(left_out)]
    if not columns:
        raise DataError(f"{source} has no numeric columns")
    return columns, "the numeric"


def column_cells(frame: pd.DataFrame, names: Sequence[str], name: str, decimal: str = ".",
                 na_values: Sequence[str] = ()) -> tuple[Matrix, Counter[str]]:
    """The named columns of frame as a float64 matrix with NaN where a cell
    is empty or holds one of na_values, and how many cells each of those
    texts stood in; refuses non-numeric columns, text cells (every column
    that holds them in one error) and infinite values."""
    absent = [n for n in names if n not in frame.columns]
    if absent:
        raise DataError(f"{name} has no column {quoted(absent, frame.columns)}")
    if len(set(names)) != len(names):
        raise DataError(f"column names repeat in the selection: {', '.join(names)}")
    for n in names:
        if not is_numeric(frame[n]) and not mostly_numbers(frame[n], na_values):
            raise DataError(f"non-numeric column '{n}' in {name}")
    cells = judge_cells(frame, names, name, decimal, na_values)
    matrix: Matrix = (np.column_stack([cells.values[n] for n in names]) if len(names)
                      else np.zeros((len(frame), 0)))
    matrix = np.ascontiguousarray(matrix, dtype=np.float64)
    infinite = np.isinf(matrix)
    if infinite.any():
        row, col = np.argwhere(infinite)[0]
        raise DataError(f"column '{names[col]}' of {name} holds an infinite value in row "
                        f"{row_number(frame.index[row])}")
    return matrix, cells.read_as_missing


def column_matrix(frame: pd.DataFrame, names: Sequence[str], name: str,
                  decimal: str = ".", na_values: Sequence[str] = ()) -> Matrix:
    """The named columns of frame as a float64 matrix, refusing non-numeric
    columns and missing or infinite values."""
    matrix, _ = column_cells(frame, names, name, decimal, na_values)
    holes = np.isnan(matrix)
    if holes.any():
        row, col = np.argwhere(holes)[0]
        count = int(holes[:, col].sum())
        raise DataError(f"column '{names[col]}' of {name} has {count} missing value"
                        f"{'s' if count > 1 else ''} (the first in row "
                        f"{row_number(frame.index[row])}); drop or fill those rows first")
    return matrix


def _names(names: Sequence[str]) -> str:
    return ", ".join(f"'{n}'" for n in names)
