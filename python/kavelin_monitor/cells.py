"""What one cell of a process variable holds: the one judgement every way
of reading rows as text goes through (a whole file, a file that grows, a
pipe).

    judge = Judge(na_values=("Bad",))
    judge.read("12.5")        # (12.5, None)
    judge.read("")            # (nan, ''): an empty cell is a missing value
    judge.read("Bad")         # (nan, 'Bad'): a text named as missing
    judge.read("nan")         # raises Refused: not a finite number

:meth:`Judge.read` decides: a number of the grammar below that is finite,
or a missing value (an empty cell, one of the texts named as missing, or a
number named as one, such as -9999), or neither (Refused). The readers
also take two shortcuts for speed, a row at a time (:meth:`Judge.values`)
and a whole block of lines at a time (a columnar parser, see :mod:`rows`,
checked by :meth:`Judge.usable`); each only ever *accepts*, and only what
read() gives the same value: a finite number of the grammar that is not
named as missing. Whatever a shortcut does not accept goes back to read()
cell by cell, so a change in read() needs no change in them, as long as
the grammar's numbers keep their values. (Tables already in memory are
judged by columns.Cells, to the same rules.)
"""

from __future__ import annotations

import math
import re
from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import TYPE_CHECKING

import numpy as np

from .errors import setting

if TYPE_CHECKING:
    from .network import Flags, Matrix

# A number as a cell may write it: a sign, digits with one decimal mark
# (either side may be empty, not both), an exponent; ASCII digits only (float()
# would take other scripts' too). Blanks around it are no part of the cell.
_GRAMMAR = r"[+-]?(?:[0-9]+(?:{d}[0-9]*)?|{d}[0-9]+)(?:[eE][+-]?[0-9]+)?"
_CELL: dict[str, re.Pattern[str]] = {}
_ROW: dict[str, re.Pattern[str]] = {}
# What joins a row's cells for the row shortcut: never inside a cell of a
# line of text.
_JOIN = "\x00"


class Refused(ValueError):
    """A cell that holds no value to score; why, as a phrase that follows
    the column's name ("holds 'x', not a number"); written whether it is a
    text (one that could be named as missing) rather than a number too large."""

    def __init__(self, why: str, text: str, written: bool = True) -> None:
        super().__init__(why)
        self.why, self.text, self.written = why, text, written


def _patterns(decimal: str) -> tuple[re.Pattern[str], re.Pattern[str]]:
    if decimal not in _CELL:
        one = _GRAMMAR.format(d=re.escape(decimal))
        blank = r"[ \t]*"
        _CELL[decimal] = re.compile(one)
        _ROW[decimal] = re.compile(f"{blank}{one}{blank}(?:{_JOIN}{blank}{one}{blank})*")
    return _CELL[decimal], _ROW[decimal]


def number(text: str, decimal: str = ".") -> float:
    """The number a cell writes in the grammar; Refused when it holds none
    (empty, text, or a number that is not finite)."""
    cell = text.strip()
    if not cell:
        raise Refused("is empty", text)
    pattern, _ = _patterns(decimal)
    if not pattern.fullmatch(cell):
        try:  # what Python would read as a number that is none ('nan', 'inf')
            finite = math.isfinite(float(cell))
        except ValueError:
            finite = True
        raise Refused(f"holds {shown(cell)}, not a "
                      + ("number" + hint(cell, decimal) if finite else "finite number"), text)
    value = float(cell.replace(decimal, ".") if decimal != "." else cell)
    if not math.isfinite(value):
        raise Refused(f"holds {shown(cell)}, not a finite number", text, written=False)
    return value


# The most of a cell's text a message quotes.
SHOWN = 40


def shown(text: str) -> str:
    """A cell's text as a message quotes it: whole up to SHOWN characters."""
    if len(text) <= SHOWN:
        return repr(text)
    return f"{text[:SHOWN - 10]!r}… ({len(text):,} characters)"


def numbers(cells: Sequence[str], decimal: str = ".") -> list[float] | None:
    """The values of a row's cells when every one is a finite number of the
    grammar (then the same as number() of each), else None: the cells go to
    number() one by one."""
    _, row = _patterns(decimal)
    joined = _JOIN.join(cells)
    if not row.fullmatch(joined):
        return None
    if decimal != ".":
        joined = joined.replace(decimal, ".")
    values = list(map(float, joined.split(_JOIN)))
    if not all(map(math.isfinite, values)):
        return None
    return values


def usable(values: Matrix) -> Flags:
    """Which values a columnar parser made of the grammar's numbers are
    numbers as they are (finite ones)."""
    flags: Flags = np.isfinite(values)
    return flags


@dataclass(frozen=True)
class Judge:
    """How the cells of process variables read: with decimal as the decimal
    mark, and na_values the texts that stand for a missing value (a text
    that reads as a number, such as '-9999', makes that number one)."""
    decimal: str = "."
    na_values: tuple[str, ...] = ()
    sentinels: dict[float, str] = field(init=False, repr=False, compare=False)
    _texts: frozenset[str] = field(init=False, repr=False, compare=False)

    def __post_init__(self) -> None:
        found: dict[float, str] = {}
        for text in self.na_values:
            try:
                found.setdefault(number(text, self.decimal), text)
            except Refused:
                pass
        object.__setattr__(self, "sentinels", found)
        object.__setattr__(self, "_texts", frozenset(t.strip() for t in self.na_values))

    def read(self, text: str) -> tuple[float, str | None]:
        """(the cell's value, NaN for a missing one; the text it stands for
        when missing: '' for an empty cell, else the one of na_values, None
        when the cell holds a number). Refused for text not named and for
        numbers that are not finite."""
        cell = text.strip()
        if not cell:
            return math.nan, ""
        if cell in self._texts:
            return math.nan, cell
        value = number(cell, self.decimal)
        named = self.sentinels.get(value) if self.sentinels else None
        if named is not None:
            return math.nan, named
        return value, None

    def values(self, cells: Sequence[str]) -> list[float] | None:
        """The row shortcut: the values of cells when every one is a finite
        number of the grammar not named as missing (then as read() gives
        them), else None."""
        found = numbers(cells, self.decimal)
        if found is None or (self.sentinels and any(v in self.sentinels for v in found)):
            return None
        return found

    def usable(self, values: Matrix) -> Flags:
        """The block shortcut's check: which values a columnar parser made of
        the grammar's numbers are read() as they are (finite, not named)."""
        flags = usable(values)
        if self.sentinels:
            flags &= ~np.isin(values, list(self.sentinels))
        return flags


def hint(text: str, decimal: str) -> str:
    """Advice for a cell that looks like a number written another way."""
    if decimal == "." and re.fullmatch(r"[+-]?\d+,\d+", text):
        return (f" (a decimal comma? give {setting('decimal', repr(','))}; a thousands "
                "separator? remove it)")
    return ""
