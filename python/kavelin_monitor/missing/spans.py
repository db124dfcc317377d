"""Variables missing for longer than a plant's gaps usually last: a sensor
that has stopped reporting, found as rows stream by.

A scored row with some values missing is still scored (its missing values
estimated); a variable missing for more than ``limit`` consecutive samples
is a finding about the sensor, with the samples it spans. :class:`Spans` is
fed the missing cells of consecutive rows chunk by chunk, the same however
the rows are cut.
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np

from ..network import Flags

# Findings kept in full; past this only their count grows.
KEPT = 1000


@dataclass(frozen=True)
class Span:
    """A variable missing on the samples first to last (counted from 0 over
    the rows scored), with their labels (index column) when there are any."""
    column: str
    first: int
    last: int
    first_label: Any = None
    last_label: Any = None
    ended: bool = True         # False: still missing when the rows ended

    @property
    def samples(self) -> int:
        return self.last - self.first + 1


class Spans:
    """The runs of missing values of each column longer than limit samples."""

    def __init__(self, columns: Sequence[str], limit: int) -> None:
        self.columns = list(columns)
        self.limit = int(limit)
        self.rows = 0
        width = len(self.columns)
        self._start = np.full(width, -1, dtype=np.int64)   # first sample of an open run
        self._start_label: list[Any] = [None] * width
        self._last_label: Any = None
        self.found: list[Span] = []
        self.count = 0                                     # findings, kept or not

    def add(self, missing: Flags, labels: Any = None) -> None:
        """The missing cells (rows × columns, in the order of columns) of the
        next rows, and their labels."""
        missing = np.asarray(missing, dtype=bool)
        n = len(missing)
        if not n:
            return
        base = self.rows
        labels = None if labels is None else np.asarray(labels)
        # Only a column missing here, or with a run carried in, has runs to
        # follow: most rows of most records have none.
        for j in np.flatnonzero(missing.any(axis=0) | (self._start >= 0)).tolist():
            column = missing[:, j]
            if self._start[j] >= 0 and not column[0]:
                # The run carried in ended with the last row before these.
                self._close(j, int(self._start[j]), base - 1, self._start_label[j],
                            self._last_label)
                self._start[j] = -1
            edges = np.diff(np.concatenate([[False], column, [False]]).astype(np.int8))
            starts, stops = np.flatnonzero(edges == 1), np.flatnonzero(edges == -1)
            for a, b in zip(starts, stops):
                carried = a == 0 and self._start[j] >= 0
                first = int(self._start[j]) if carried else base + int(a)
                first_label = (self._start_label[j] if carried
                               else None if labels is None else labels[a])
                if b == n:          # still missing after these rows: the run stays open
                    self._start[j] = first
                    self._start_label[j] = first_label
                    continue
                self._close(j, first, base + int(b) - 1, first_label,
                            None if labels is None else labels[b - 1])
                self._start[j] = -1
        self.rows += n
        self._last_label = None if labels is None else labels[-1]

    def _close(self, j: int, first: int, last: int, first_label: Any, last_label: Any,
               ended: bool = True) -> None:
        if last - first + 1 <= self.limit:
            return
        self.count += 1
        if len(self.found) < KEPT:
            self.found.append(Span(self.columns[j], first, last, first_label, last_label,
                                   ended))

    def finish(self) -> None:
        """Close the runs still open when the rows end."""
        for j in np.flatnonzero(self._start >= 0):
            self._close(int(j), int(self._start[j]), self.rows - 1, self._start_label[j],
                        self._last_label, ended=False)
            self._start[j] = -1
