"""A time window: the rows whose index column lies from a start to an end,
both included, chosen before anything is fitted or scored.

    window = Window("2018-01-02", "2018-01-03 12:00")
    keep = window.rows(stamps)          # stamps as timestamps.StampReader reads them

The ends are time stamps when the index column holds time stamps (a date
alone is its midnight), numbers when it holds numbers; either end may be
left open. A window counts the rows it kept and saw, so that a run can say
which rows it used.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any

import numpy as np

from .errors import DataError, ParameterError, setting
from .network import Flags
from .timestamps import StampOptions, StampReader, shown

if TYPE_CHECKING:
    import pandas as pd


def _number(value: Any) -> float | None:
    if isinstance(value, bool):
        return None
    if isinstance(value, (int, float, np.integer, np.floating)):
        return float(value)
    try:
        return float(str(value).strip())
    except ValueError:
        return None


def _stamp(value: Any, name: str) -> np.datetime64:
    import pandas as pd

    if isinstance(value, (int, float, np.integer, np.floating)) and not isinstance(value, bool):
        raise ParameterError(f"{setting(name, repr(value))} is a number; the index column "
                             "holds time stamps", parameter=name)
    try:
        stamp = pd.Timestamp(value.strip() if isinstance(value, str) else value)
    except (ValueError, TypeError):
        raise ParameterError(f"{setting(name, repr(str(value)))} is no time stamp (write it as "
                             "2018-01-02 or 2018-01-02 13:45)", parameter=name) from None
    if stamp is pd.NaT:
        raise ParameterError(f"{setting(name, repr(str(value)))} is no time stamp",
                             parameter=name)
    if stamp.tzinfo is not None:
        stamp = stamp.tz_convert(None)
    return np.datetime64(stamp.to_datetime64())


@dataclass
class Window:
    """The rows from start to end (both included; None: open). Counts, as
    rows() is fed a record chunk by chunk, the rows seen and kept, and the
    first and last row kept."""
    start: Any = None
    end: Any = None
    seen: int = field(default=0, init=False)
    kept: int = field(default=0, init=False)
    first: Any = field(default=None, init=False)   # the first kept row's stamp
    last: Any = field(default=None, init=False)

    def __post_init__(self) -> None:
        for name, value in (("start", self.start), ("end", self.end)):
            if isinstance(value, str) and not value.strip():
                raise ParameterError(f"{setting(name)} needs a time stamp or a number, not an "
                                     "empty text", parameter=name)
        if self.start is None or self.end is None:
            return
        low, high = _number(self.start), _number(self.end)
        if low is None or high is None:
            low_t, high_t = _stamp(self.start, "start"), _stamp(self.end, "end")
            after = bool(low_t > high_t)
        else:
            after = low > high
        if after:
            raise ParameterError(f"{setting('start', repr(str(self.start)))} is after "
                                 f"{setting('end', repr(str(self.end)))}: the window holds no "
                                 "time", parameter="start")

    @property
    def given(self) -> bool:
        return self.start is not None or self.end is not None

    def rows(self, values: Any, column: str) -> Flags:
        """Which of these rows lie in the window: values are the index
        column's stamps (datetime64) or its numbers."""
        values = np.asarray(values)
        self.seen += len(values)
        low: Any
        high: Any
        if values.dtype.kind == "M":
            low = None if self.start is None else _stamp(self.start, "start")
            high = None if self.end is None else _stamp(self.end, "end")
        elif values.dtype.kind in "iuf":
            low, high = (None if v is None else self._bound(v, name, column)
                         for name, v in (("start", self.start), ("end", self.end)))
        else:
            raise DataError(f"index column '{column}' holds neither time stamps nor numbers: "
                            f"no window of it can be chosen with {setting('start')} or "
                            f"{setting('end')}")
        keep: Flags = np.ones(len(values), dtype=bool)
        with np.errstate(invalid="ignore"):
            if low is not None:
                keep &= values >= low
            if high is not None:
                keep &= values <= high
        kept = np.flatnonzero(keep)
        if len(kept):
            if self.first is None:
                self.first = values[kept[0]]
            self.last = values[kept[-1]]
        self.kept += len(kept)
        return keep

    @staticmethod
    def _bound(value: Any, name: str, column: str) -> float:
        number = _number(value)
        if number is None or math.isnan(number):
            raise ParameterError(f"{setting(name, repr(str(value)))} is no number; the index "
                                 f"column '{column}' holds numbers", parameter=name)
        return number

    def ends(self) -> str:
        """The window as given: 'from A to B', 'from A on', 'up to B'."""
        if self.start is not None and self.end is not None:
            return f"from {self.start} to {self.end}"
        if self.start is not None:
            return f"from {self.start} on"
        return f"up to {self.end}"

    def refusal(self, source: str, column: str, span: tuple[Any, Any] | None) -> DataError:
        """The error for a window that kept no row of source."""
        runs = ("" if span is None or span[0] is None
                else f" (its stamps run from {shown(span[0])} to {shown(span[1])})")
        return DataError(f"no row of {source} lies in the window {self.ends()} of "
                         f"'{column}'{runs}")

    def line(self, column: str) -> str:
        """The summary's line on the window used."""
        if not self.kept:
            return f"window {self.ends()} of '{column}': no rows"
        return (f"window {self.ends()} of '{column}': {self.kept} of {self.seen} rows, "
                f"{shown(self.first)} to {shown(self.last)}")


def select_rows(frame: pd.DataFrame, window: Window, index_column: str | None, source: str,
                options: StampOptions | None = None) -> pd.DataFrame:
    """The rows of frame in window, by its index column's stamps (or its
    numbers); a frame with time stamps as its index is windowed by them when
    no index column is named. Refuses a window without an index to go by,
    and one that keeps no row."""
    if not window.given:
        return frame
    if index_column is None:
        if frame.index.dtype.kind != "M":
            raise ParameterError(f"{setting('start')} and {setting('end')} choose rows by the "
                                 f"index column's stamps: name it with "
                                 f"{setting('index-column')}", parameter="index_column")
        values, column = frame.index.to_numpy(), str(frame.index.name or "index")
    else:
        if index_column not in frame.columns:
            raise DataError(f"{source} has no index column '{index_column}'")
        reader = StampReader(index_column, source, options or StampOptions())
        stamps = reader.read(frame[index_column].to_numpy())
        values = stamps if stamps is not None else frame[index_column].to_numpy()
        column = index_column
    keep = window.rows(values, column)
    if not keep.any():
        present = values[~_missing(values)] if len(values) else values
        span = (present.min(), present.max()) if len(present) else None
        raise window.refusal(source, column, span)
    return frame[keep]


def _missing(values: Any) -> Flags:
    if values.dtype.kind == "M":
        out: Flags = np.isnat(values)
        return out
    if values.dtype.kind in "iuf":
        nan: Flags = np.isnan(values.astype(np.float64))
        return nan
    none: Flags = np.zeros(len(values), dtype=bool)
    return none
