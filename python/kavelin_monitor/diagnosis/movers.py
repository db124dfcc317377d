"""What moved first: the variables that left their normal band before an
alarm, in time order.

An operator who looks for the root of a fault asks which variable went
first: downstream effects can grow many times larger than their cause (a
cooling water temperature that a loop answers, then a whole section
following), so the largest contribution at the alarm is not always the
cause, while the first to move often is. A variable is out of its band at a
sample when its value is beyond its training range by more than
VALUE_MARGIN of its span, or its residual, over the spread Q divides it by,
is beyond RESIDUAL_BAND (:func:`out_of_band`; a missing value is not out).
An excursion starts at its first sample out of the band and lasts while no
more than `gap` samples in a row are back inside it; :class:`Movers` follows
the excursions as rows stream by (a few numbers per variable) and says per
sample where each variable's current excursion began. At an episode's first alarm, the first
movers are the variables in an excursion then, earliest first.
"""

from __future__ import annotations

from collections.abc import Hashable, Sequence
from typing import Any, NamedTuple

import numpy as np
import numpy.typing as npt

from ..network import Flags

Whole = npt.NDArray[np.int64]

# Beyond the training range by this share of the span: out of the band.
VALUE_MARGIN = 0.1
# A residual over its spread beyond this: out of the band.
RESIDUAL_BAND = 4.0
# Samples back inside the band that an excursion bridges.
EXCURSION_GAP = 3
# First movers named per episode.
MOVERS = 3


def out_of_band(values: npt.ArrayLike, residuals: npt.ArrayLike, low: npt.ArrayLike,
                high: npt.ArrayLike, *, margin: float = VALUE_MARGIN,
                band: float = RESIDUAL_BAND) -> Flags:
    """Per sample and variable: out of its band (values in the data's
    units, their training range low..high, residuals over their spread). A
    value or residual that is infinite is out; one that is missing (NaN) is
    not: a gap says nothing of where the variable went."""
    v = np.asarray(values, dtype=np.float64)
    r = np.asarray(residuals, dtype=np.float64)
    lo, hi = np.asarray(low, dtype=np.float64), np.asarray(high, dtype=np.float64)
    slack = margin * (hi - lo)
    with np.errstate(invalid="ignore"):
        beyond = (v < lo - slack) | (v > hi + slack) | (np.abs(r) > band)
    out: Flags = beyond
    return out


class Mover(NamedTuple):
    column: str
    since: int                   # the sample its excursion began
    since_label: Hashable | None  # its index/time value, if any


class Movers:
    """The excursions of `width` variables out of their band, fed chunk by
    chunk; advance() says per sample where each variable's current
    excursion began (-1: none), and labels() the index/time values of those
    samples."""

    def __init__(self, width: int, gap: int = EXCURSION_GAP) -> None:
        if gap < 0:
            raise ValueError("an excursion gap is a number of samples, 0 or more")
        self.gap = gap
        self.rows = 0
        self._chunk_start = 0
        self._since = np.full(width, -1, dtype=np.int64)
        self._last = np.full(width, -1, dtype=np.int64)
        self._label: list[Hashable | None] = [None] * width   # of each open excursion's start
        self._carried: list[Hashable | None] = [None] * width  # the same before the chunk
        self._chunk_labels: Any = None

    def advance(self, out: npt.ArrayLike, labels: Any = None) -> Whole:
        flags = np.asarray(out, dtype=bool)
        n, width = flags.shape
        first = self.rows
        self._chunk_start, self.rows = first, first + n
        self._carried = list(self._label)
        self._chunk_labels = labels
        since = np.full((n, width), -1, dtype=np.int64)
        at = first + np.arange(n)
        for j in range(width):
            since[:, j] = self._column(j, flags[:, j], at)
            s = int(since[-1, j]) if n else int(self._since[j])
            self._label[j] = (None if s < 0 else self._carried[j] if s < first
                              else None if labels is None else labels[s - first])
        return since

    def _column(self, j: int, out: Flags, at: Whole) -> Whole:
        hits = at[out]
        start = int(self._since[j])
        if start >= 0:
            hits = np.concatenate([[self._last[j]], hits])
        if not len(hits):
            return np.full(len(at), -1, dtype=np.int64)
        # An excursion opens at a hit more than gap samples after the one before.
        opens = np.concatenate([[True], np.diff(hits) > self.gap + 1])
        begun = np.where(opens, hits, -1)
        if start >= 0:
            begun[0] = start
        begun = np.maximum.accumulate(begun)
        # At each sample: its last hit at or before it, if within the gap.
        k = np.searchsorted(hits, at, side="right") - 1
        latest = hits[np.maximum(k, 0)]
        since: Whole = np.where((k >= 0) & (at - latest <= self.gap),
                                begun[np.maximum(k, 0)], -1)
        self._last[j] = int(hits[-1])
        # Open while the gap since the last hit may still be bridged.
        self._since[j] = int(begun[-1]) if int(at[-1]) - int(hits[-1]) <= self.gap else -1
        return since

    def open(self) -> list[int]:
        """Per variable, where its open excursion began (-1: none)."""
        return [int(s) for s in self._since]

    def label(self, j: int) -> Hashable | None:
        """The index/time value of where variable j's open excursion began."""
        return self._label[j]

    def labels(self, since: npt.ArrayLike) -> list[Hashable | None]:
        """The index/time values of the samples in since (one row of what
        the last advance() returned)."""
        out: list[Hashable | None] = []
        for j, s in enumerate(np.asarray(since, dtype=np.int64)):
            if s < 0:
                out.append(None)
            elif s < self._chunk_start:
                out.append(self._carried[j])
            else:
                out.append(None if self._chunk_labels is None
                           else self._chunk_labels[int(s) - self._chunk_start])
        return out


def first_movers(since: npt.ArrayLike, columns: Sequence[str], size: npt.ArrayLike | None = None,
                 labels: Sequence[Hashable | None] | None = None,
                 count: int | None = MOVERS) -> list[Mover]:
    """The variables in an excursion at one sample (since: where each
    began, -1 for none), earliest first; ties by the larger size (e.g. the
    contribution at that sample), then in the order of the columns."""
    s = np.asarray(since, dtype=np.int64)
    there = np.flatnonzero(s >= 0)
    tie = np.zeros(len(s)) if size is None else -np.nan_to_num(
        np.asarray(size, dtype=np.float64), nan=0.0)
    order = there[np.lexsort((there, tie[there], s[there]))][:count]
    return [Mover(columns[i], int(s[i]), None if labels is None else labels[i]) for i in order]
