"""Stuck and frozen tags: a variable that stops moving.

A valve held, a sensor frozen, a historian repeating its last value: the
variable holds one value while it moved in training, so no residual sees
anything wrong (the network reconstructs a held value as it would any
other). Such a variable is its own finding, named with its span.

A run is a stretch of consecutive samples holding one value (its length is
its number of samples; a value that is no number ends a run and starts
none). The training records per column its longest run, how many of its
steps kept the value, and how many steps it had (:class:`Runs`,
:func:`runs_of`). At scoring a column is stuck once its current run is
longer than both

- the longest run of its training rows, and
- the run that chance repeats reach: a column whose steps keep the value
  with the training's share p (with one kept and one changed step added, so
  that a column that always moved in training still has a p above 0) starts
  a run of L samples or more at a rate of (1 − p)·p^(L−1) per sample; the
  limit is the least L at which that rate is below STUCK_RATE.

The second part is what keeps held readings apart from frozen ones: an
analyser read every sixth sample holds each reading six samples by design,
and two equal readings in a row make twelve, which a short training record
may never have shown. On the classic Tennessee Eastman files (500 training
rows, values written to three decimals) a limit of the longest run alone
names 16 of the 52 columns on the normal test record; with the chance part
none, while the valve held in fault 21 is named three samples after the
onset.

:class:`StuckTags` follows the runs as rows stream by, with a few numbers
per column, and hands each finding on as its run ends (or when the rows
end): :class:`Stuck`, with the value held and whether it is at an end of
the column's training range (`at_limit`: a valve driven to a limit and held
there, rather than a tag that froze mid-range).

NumPy on arrays; no files.
"""

from __future__ import annotations

import math
from collections.abc import Callable, Hashable, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

from ..network import Flags, Matrix

Whole = npt.NDArray[np.int64]

# The rate per sample and column at which a run as long as the limit starts
# by chance (see the module's description).
STUCK_RATE = 1e-6
# A stuck tag leads the ranking of an alarm once its run is this many times
# as long as its limit, unless the run before it was a finding too: a tag
# whose readings now come in steps (a historian's compression changed) holds
# each a little longer than its limit, over and over, and says nothing about
# where an alarm comes from.
LEAD_FACTOR = 2
# A held value within this share of its column's training span from an end
# of the span (or beyond it) is held at a limit.
AT_LIMIT = 0.01
KEEP_FINDINGS = 500


@dataclass(frozen=True, eq=False)
class Runs:
    """Per column of a training record: its longest run, the steps that kept
    the value, and the steps (pairs of consecutive rows)."""
    longest: Whole
    kept: Whole
    steps: Whole


def runs_of(matrix: npt.ArrayLike, records: Sequence[int] | None = None) -> Runs:
    """The runs of each column of matrix (rows in time order); records: the
    row counts of the separate records it joins (runs never cross from one
    into the next; default one record)."""
    m = np.asarray(matrix, dtype=np.float64)
    n, width = m.shape if m.ndim == 2 else (0, 0)
    sizes = [n] if records is None else list(records)
    if sum(sizes) != n:
        raise ValueError(f"records of {sum(sizes)} rows in all for a matrix of {n} rows")
    longest = np.zeros(width, dtype=np.int64)
    kept = np.zeros(width, dtype=np.int64)
    steps = np.zeros(width, dtype=np.int64)
    start = 0
    for size in sizes:
        part = m[start:start + size]
        start += size
        if not size:
            continue
        same = part[1:] == part[:-1]
        kept += same.sum(axis=0)
        steps += size - 1
        for j in range(width):
            longest[j] = max(longest[j], _longest(part[:, j]))
    return Runs(longest, kept, steps)


def _longest(values: Matrix) -> int:
    finite = np.isfinite(values)
    if not finite.any():
        return 0
    breaks = np.flatnonzero(~((values[1:] == values[:-1]) & finite[1:]))
    edges = np.concatenate([[-1], breaks, [len(values) - 1]])
    lengths = np.diff(edges)
    # A run that starts at a value that is no number is no run.
    starts = edges[:-1] + 1
    return int(np.max(np.where(finite[starts], lengths, 0)))


def chance_run(kept: int, steps: int, rate: float = STUCK_RATE) -> int:
    """The least run length L that chance repeats at the column's training
    share of kept steps start at a rate below `rate` per sample."""
    p = (kept + 1) / (steps + 2)
    # (1 − p)·p^(L−1) < rate
    need = math.log(rate / (1.0 - p)) / math.log(p)
    return max(1, int(math.floor(need)) + 2)


def stuck_limits(runs: Runs, rate: float = STUCK_RATE) -> Whole:
    """Per column: the longest run that is not yet stuck (the larger of the
    training's longest run and chance_run)."""
    out: Whole = np.array([max(int(lo), chance_run(int(k), int(s), rate) - 1)
                           for lo, k, s in zip(runs.longest, runs.kept, runs.steps)],
                          dtype=np.int64)
    return out


@dataclass(frozen=True)
class Stuck:
    """A column that held one value for longer than its limit."""
    column: int                    # its index among the columns watched
    start: int                     # sample number of the run's first sample
    end: int                       # and of its last
    start_label: Hashable | None   # their index/time column values, if any
    end_label: Hashable | None
    value: float                   # the value held
    at_limit: bool | None          # at an end of its training range (None: no range known)
    flagged: int                   # the first sample the run was beyond its limit

    @property
    def samples(self) -> int:
        return self.end - self.start + 1


class StuckTags:
    """The runs of each column as rows stream by. limits: per column the
    longest run that is not stuck (stuck_limits; a negative limit: the column
    is not watched); low, high: each column's training range (to tell a
    value held at a limit). advance() returns per row and column whether the
    column is stuck there; each finished finding goes to sink and, the first
    `keep` of them, to `found`."""

    def __init__(self, limits: npt.ArrayLike, low: npt.ArrayLike | None = None,
                 high: npt.ArrayLike | None = None, *, keep: int = KEEP_FINDINGS,
                 sink: Callable[[Stuck], None] | None = None) -> None:
        self.limits = np.asarray(limits, dtype=np.int64)
        width = len(self.limits)
        self.low = None if low is None else np.asarray(low, dtype=np.float64)
        self.high = None if high is None else np.asarray(high, dtype=np.float64)
        self.keep, self.sink = keep, sink
        self.count = 0
        self.found: list[Stuck] = []
        self.rows = 0
        self._value = np.full(width, np.nan)
        self._length = np.zeros(width, dtype=np.int64)
        self._start = np.zeros(width, dtype=np.int64)
        self._start_label: list[Hashable | None] = [None] * width
        self._end_label: list[Hashable | None] = [None] * width
        self._stepped = np.zeros(width, dtype=bool)
        # Per row of the last advance: in a run right after a run that was a
        # finding too (a tag whose readings come in steps).
        self.stepped = np.zeros((0, width), dtype=bool)

    @property
    def width(self) -> int:
        return len(self.limits)

    def advance(self, rows: npt.ArrayLike, labels: Any = None) -> Whole:
        """One chunk of rows (rows × columns, in time order) and their
        index/time labels (or None): per row and column, the first sample of
        the run the column is stuck in there, -1 where it is not stuck."""
        m = np.asarray(rows, dtype=np.float64).reshape(-1, self.width)
        n = len(m)
        first = self.rows
        if n == 1:
            return self._one(m[0], first, _label(labels, 0))
        self.rows += n
        since = np.full((n, self.width), -1, dtype=np.int64)
        self.stepped = np.zeros((n, self.width), dtype=bool)
        for j in range(self.width):
            since[:, j] = self._column(j, m[:, j], first, labels)
        return since

    def _one(self, values: Matrix, at: int, label: Hashable | None) -> Whole:
        """advance() of one row, every column at once (as a live record brings
        its rows): what _column does for a chunk of one row."""
        self.rows += 1
        finite = np.isfinite(values)
        opens = ~((values == self._value) & finite)
        # The runs a new value ends are findings when they were long; the run
        # it begins steps on from one (the carried run's stepping holds).
        ended = opens & (self.limits >= 0) & (self._length > self.limits)
        self._stepped = np.where(opens, ended & np.isfinite(self._value), self._stepped)
        self.stepped = self._stepped[None, :].copy()
        for j in np.flatnonzero(ended).tolist():
            self._finish(j, at - 1, self._end_label[j])
        self._length = np.where(opens, finite.astype(np.int64), self._length + 1)
        self._start = np.where(opens, at, self._start)
        self._value = np.where(opens, values, self._value)
        for j in np.flatnonzero(opens).tolist():
            self._start_label[j] = label
        self._end_label = [label] * self.width
        stuck = (self._length > self.limits) & (self.limits >= 0)
        since: Whole = np.where(stuck, self._start, -1)[None, :]
        return since

    def _column(self, j: int, values: Matrix, first: int, labels: Any) -> Whole:
        n = len(values)
        if not n:
            return np.zeros(0, dtype=np.int64)
        finite = np.isfinite(values)
        before = np.concatenate([[self._value[j]], values[:-1]])
        # A row that does not hold the value before it starts a run; one
        # that is no number starts a run of no samples.
        opens = ~((values == before) & finite)
        starts = np.flatnonzero(opens)
        at = np.arange(n)
        last = np.maximum.accumulate(np.where(opens, at, -1))
        length = np.where(last >= 0, at - last + 1, self._length[j] + at + 1)
        length = np.where((last < 0) | finite[np.maximum(last, 0)], length, 0)
        limit = int(self.limits[j])
        carried_start = int(self._start[j])
        began = np.where(last >= 0, first + last, carried_start)
        since: Whole = np.where((length > limit) & (limit >= 0), began, -1)
        # Each run's stepping: whether the run just before it was a finding
        # too (the carried run's is held from before).
        stepped = np.full(n, bool(self._stepped[j]))
        if len(starts):
            ends = np.concatenate([starts[1:], [n]])
            before_len = np.concatenate(
                [[int(self._length[j]) + int(starts[0])], np.diff(starts)]).astype(np.int64)
            before_finite = np.concatenate([[bool(np.isfinite(self._value[j]))],
                                            finite[starts[:-1]]])
            run_stepped = (limit >= 0) & (before_len > limit) & before_finite
            # Each run's flag over its rows (a run a row, for a tag that moves).
            stepped[starts[0]:] = np.repeat(run_stepped, ends - starts)
            self._stepped[j] = bool(run_stepped[-1])
        self.stepped[:, j] = stepped
        if not len(starts):
            self._length[j] += n
            self._end_label[j] = _label(labels, n - 1)
            return since
        # The run carried in ends the row before the first start.
        if starts[0] > 0:
            self._length[j] += starts[0]
            self._end_label[j] = _label(labels, int(starts[0]) - 1)
        self._finish(j, first + int(starts[0]) - 1, self._end_label[j])
        # Runs that start and end inside the chunk: only the long ones matter.
        lengths = np.diff(starts) * finite[starts[:-1]]
        for k in (np.flatnonzero(lengths > limit) if limit >= 0 else []):
            s, e = int(starts[k]), int(starts[k + 1]) - 1
            self._start[j], self._start_label[j] = first + s, _label(labels, s)
            self._value[j], self._length[j] = values[s], int(lengths[k])
            self._finish(j, first + e, _label(labels, e))
        s = int(starts[-1])
        self._start[j], self._start_label[j] = first + s, _label(labels, s)
        self._value[j] = values[s]
        self._length[j] = n - s if finite[s] else 0
        self._end_label[j] = _label(labels, n - 1)
        return since

    def _finish(self, j: int, end: int, label: Hashable | None) -> None:
        """Close column j's run, which ends at sample end: a finding when it
        was longer than its limit."""
        length, limit = int(self._length[j]), int(self.limits[j])
        if limit < 0 or length <= limit:
            return
        value = float(self._value[j])
        at_limit = None
        if self.low is not None and self.high is not None:
            at_limit = bool(self.at_limit(np.full((1, self.width), value))[0, j])
        start = int(self._start[j])
        finding = Stuck(j, start, end, self._start_label[j], label, value, at_limit,
                        start + limit)
        self.count += 1
        if len(self.found) < self.keep:
            self.found.append(finding)
        if self.sink is not None:
            self.sink(finding)

    def finish(self) -> None:
        """Close every run still open (call once the rows end, or where a
        new record begins)."""
        for j in range(self.width):
            if self._length[j]:
                self._finish(j, self.rows - 1, self._end_label[j])
        # The next row, if any, starts a run of its own (a new record).
        self._length[:] = 0
        self._value[:] = np.nan
        self._stepped[:] = False

    def at_limit(self, rows: npt.ArrayLike) -> Flags:
        """Per row and column: a value at an end of the column's training
        range (within AT_LIMIT of its span) or beyond it; False throughout
        without a range."""
        m = np.asarray(rows, dtype=np.float64).reshape(-1, self.width)
        if self.low is None or self.high is None:
            return np.zeros(m.shape, dtype=bool)
        margin = AT_LIMIT * (self.high - self.low)
        with np.errstate(invalid="ignore"):
            out: Flags = (m <= self.low + margin) | (m >= self.high - margin)
        return out

    def leading(self, since: npt.ArrayLike, first: int) -> Whole:
        """Of since (the last advance's rows, the first of them sample
        `first`), the runs a stuck tag leads an alarm's ranking with: more
        than LEAD_FACTOR times its limit long, and not right after another
        run that was a finding (readings that come in steps), on a row where
        fewer than half of the tags, or only one, are stuck (else the record
        froze); -1 elsewhere."""
        s = np.asarray(since, dtype=np.int64)
        sample = first + np.arange(len(s))[:, None]
        long = (s >= 0) & (sample - s + 1 > LEAD_FACTOR * np.maximum(self.limits, 0)[None, :])
        # Half of the tags stuck at once (more than one): the record froze,
        # no tag leads.
        count = np.count_nonzero(s >= 0, axis=1)
        froze = (count > 1) & (2 * count >= self.width)
        out: Whole = np.where(long & ~self.stepped[:len(s)] & ~froze[:, None], s, -1)
        return out

    def open_starts(self) -> dict[int, Hashable | None]:
        """The first sample of each run still open, with its index/time
        value (read before the next advance: those the next rows continue)."""
        return {int(self._start[j]): self._start_label[j] for j in range(self.width)
                if self._length[j]}

    def open_findings(self) -> list[int]:
        """The columns stuck now (their run still open and past its limit)."""
        return [j for j in range(self.width)
                if self.limits[j] >= 0 and self._length[j] > self.limits[j]]


def _label(labels: Any, i: int) -> Hashable | None:
    return None if labels is None else labels[i]
