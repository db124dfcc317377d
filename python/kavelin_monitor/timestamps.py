"""The index column's time stamps: read one way for the whole file.

pandas guesses a date's layout from each call's first value, so chunks of
one file could be read in different ways, and a day-first stamp such as
``04.01.2018 00:00`` reads as the 1st of April. Here the layout is fixed
once, from the date format given (``date_format``, in strftime's codes),
or guessed from the first stamp with ``dayfirst`` saying which of day and
month comes first, and every later stamp is read with it; a stamp that does
not read so stops the run with its row.

A column that is not time stamps (numbers, or text whose first value reads
as no date, with neither setting given) is left as it is.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any

import numpy as np

from .errors import DataError, setting
from .notices import Sink, python_warning


# Stamps read one by one rather than through pandas, at the most (the cost
# of pandas' call is that of hundreds of stamps).
FEW = 8


@dataclass(frozen=True)
class StampOptions:
    date_format: str | None = None
    dayfirst: bool = False

    @property
    def given(self) -> bool:
        return self.date_format is not None or self.dayfirst


def shown(value: Any) -> str:
    """A stamp or label as a reader wants it: a time as pandas prints it
    ('2018-01-01 03:55:00'), anything else as its text."""
    if isinstance(value, np.datetime64):
        import pandas as pd

        return "NaT" if np.isnat(value) else str(pd.Timestamp(value))
    return str(value)


@dataclass
class StampReader:
    """Reads the stamps of one column chunk by chunk, the same way; keeps
    the first and last stamp and the first row whose stamp is not later
    than the one before."""
    column: str
    source: str
    options: StampOptions = field(default_factory=StampOptions)
    layout: str | None = None           # the format every text stamp is read with
    stamps: bool | None = None          # None until the first chunk says
    first: Any = None
    last: Any = None
    backwards: int = 0                  # stamps not later than the one before
    first_backwards: tuple[int, str, str] | None = None  # (row, stamp, the one before)
    zone: tuple[str, int, str] | None = None  # the stamps' zone, its first row and stamp

    def read(self, values: Any, start: int = 0) -> Any:
        """The stamps of values (rows start, start + 1, ...) as datetime64,
        or None when the column holds no time stamps."""
        out, bad = self.parse(values, start)
        if out is None:
            return None
        if bad.any():
            i = int(np.flatnonzero(bad)[0])
            raise DataError(f"row {start + i} of {self.source} holds '{values[i]}' in "
                            f"column '{self.column}', not a time stamp {self.how()}")
        self.take(out, start)
        return out

    def parse(self, values: Any, start: int = 0) -> tuple[Any, Any]:
        """(the stamps of values as datetime64, or None when the column holds
        no time stamps; which values read as none), without taking them into
        the first, last and backwards stamps (see take). Stamps in another
        zone than the first are refused (DataError)."""
        import pandas as pd

        if self.stamps and len(values) <= FEW:
            few = self._few(values)
            if few is not None:
                return few, np.zeros(len(few), dtype=bool)
        series = pd.Series(np.asarray(values))
        if self.stamps is None:
            self.stamps = self._decide(series)
        if not self.stamps:
            return None, np.zeros(len(series), dtype=bool)
        if series.dtype.kind == "M":
            parsed = pd.to_datetime(series)
            bad = np.zeros(len(series), dtype=bool)
        else:
            text = series.astype(str).str.strip()
            try:
                parsed = pd.to_datetime(text, format=self.layout, errors="coerce")
            except ValueError:  # stamps of more than one offset from UTC
                raise self._mixed_zones(text, start) from None
            bad = (parsed.isna() & series.notna()).to_numpy()
        present = parsed.dropna()
        if len(present):
            zone = str(getattr(parsed.dt, "tz", None))
            if self.zone is None:
                self.zone = (zone, start + int(np.argmax(parsed.notna().to_numpy())),
                             str(present.iloc[0]))
            elif zone != self.zone[0]:
                # Each chunk reads in one zone or not at all: its first stamp is the first
                # of another zone.
                i = int(np.argmax(parsed.notna().to_numpy()))
                raise self._zones(start + i, str(present.iloc[0]), *self.zone[1:])
        return parsed.to_numpy(), bad

    def _few(self, values: Any) -> Any:
        """A few text stamps (a row or two as a live record brings them) read
        without pandas, as datetime64; None unless every one is written
        exactly as the layout writes it (pandas reads those the same way),
        in a layout without a zone, after the first stamps have been read."""
        layout = self.layout
        if (layout is None or self.zone is None or self.zone[0] != "None" or self.first is None
                or "%z" in layout or "%Z" in layout):
            return None
        import datetime

        # In the resolution pandas gave the stamps before (its own choice).
        unit = np.datetime_data(np.asarray(self.first).dtype)[0]
        out = np.empty(len(values), dtype=f"datetime64[{unit}]")
        for i, value in enumerate(values):
            if not isinstance(value, str):
                return None
            text = value.strip()
            try:
                stamp = datetime.datetime.strptime(text, layout)
            except ValueError:
                return None
            if stamp.strftime(layout) != text:
                return None
            out[i] = np.datetime64(stamp).astype(out.dtype)
        return out

    def how(self) -> str:
        """How a stamp is read, as a message says it."""
        return (f"of the form {setting('date-format', repr(self.layout))}"
                if self.options.date_format else f"read as {self.layout!r}, as the "
                f"first stamp was; give {setting('date-format')}")

    def _mixed_zones(self, text: Any, start: int) -> DataError:
        """The refusal of stamps of more than one offset from UTC, naming the
        first row whose offset is not the first stamp's."""
        import datetime

        import pandas as pd

        def offset(stamp: str) -> Any:
            try:
                return datetime.datetime.strptime(stamp, self.layout or "").utcoffset()
            except ValueError:
                return pd.Timestamp(stamp).utcoffset()

        # The first stamp of the column sets the zone; the first row of another is named.
        first = ((self.zone[1], self.zone[2], pd.Timestamp(self.zone[2]).utcoffset())
                 if self.zone is not None else (start, str(text.iloc[0]), offset(text.iloc[0])))
        row, stamp = next(((start + i, t) for i, t in enumerate(text)
                           if offset(t) != first[2]), (start, str(text.iloc[0])))
        return self._zones(row, stamp, first[0], first[1])

    def _zones(self, row: int, stamp: str, first_row: int, first: str) -> DataError:
        return DataError(f"column '{self.column}' of {self.source} mixes time zones: row {row} "
                         f"holds '{stamp}', row {first_row} '{first}'; give every stamp in one "
                         "zone (such as UTC)")

    def _decide(self, series: Any) -> bool:
        from pandas.tseries.api import guess_datetime_format

        if series.dtype.kind == "M":
            return True
        if series.dtype.kind in "iufb":
            if self.options.given:
                raise DataError(f"column '{self.column}' of {self.source} holds numbers, not "
                                f"time stamps: leave out {setting('date-format')} and "
                                f"{setting('dayfirst')}")
            return False
        present = series.dropna()
        if not len(present):
            return False
        first = str(present.iloc[0]).strip()
        layout = self.options.date_format or guess_datetime_format(
            first, dayfirst=self.options.dayfirst)
        if layout is None:
            if self.options.given:
                raise DataError(f"row {int(present.index[0])} of {self.source} holds '{first}' "
                                f"in column '{self.column}', which reads as no time stamp; "
                                f"give {setting('date-format')}")
            return False
        self.layout = layout
        return True

    def take(self, stamps: Any, start: int) -> None:
        """Keep the first and last of stamps (rows start, start + 1, ...)
        and whether they go on increasing."""
        if not len(stamps):
            return
        joined = stamps if self.last is None else np.concatenate([[self.last], stamps])
        with np.errstate(invalid="ignore"):
            back = np.flatnonzero(joined[1:] <= joined[:-1])
        self.backwards += len(back)
        if len(back) and self.first_backwards is None:
            i = int(back[0])
            row = start + i - (0 if self.last is not None else -1)
            self.first_backwards = (row, shown(joined[i + 1]), shown(joined[i]))
        if self.first is None:
            self.first = stamps[0]
        self.last = stamps[-1]

    def line(self) -> str | None:
        """The summary's line on the stamps, or None for a column without."""
        if not self.stamps or self.first is None:
            return None
        return f"time stamps in '{self.column}': {shown(self.first)} to {shown(self.last)}"

    def finish(self, warn: Sink = python_warning) -> None:
        """Say whether the stamps ever failed to increase."""
        if self.first_backwards is not None:
            row, stamp, before = self.first_backwards
            warn(f"the time stamps in '{self.column}' of {self.source} do not always increase: "
                 f"row {row} holds {stamp}, not later than {before} before it "
                 f"({self.backwards} such row{'s' if self.backwards != 1 else ''}); the "
                 "chart draws the rows in file order")
