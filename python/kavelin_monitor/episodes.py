"""Alarm episodes: alarms grouped into the stretches of samples they form.

A fault in a plant record that samples every few minutes is hundreds of
alarm rows; read one by one they hide how many events there were. An
episode starts at an alarm and takes in every later alarm that follows the
previous one by at most `gap` normal samples; more than `gap` normal samples
in a row end it. It spans its first to its last alarm.

:class:`Episodes` is the bookkeeping, fed chunk by chunk as the rows stream
by: it holds the one episode still open, the count, the first `keep`
episodes, the latest RECENT and the few with the most samples in alarm, so
its memory does not grow with the rows; each finished episode is also handed
to `sink` (the episodes file). The result is the same however the rows are cut into chunks.

Fed the scorer's diagnosis (diagnosis.Explained and the ranking of each
alarm), an episode says where: its leading variables over its length (the
leader of its first alarm, then the tags stuck in it, then the others by
their mean share of the alarm's statistic over its alarms: how much of it
correcting the variable alone removes), its leading variables at its
first alarm, and the variables that moved first (out of their band at its
first alarm, the one out longest first). Without the diagnosis it ranks by
the plain shares of Q against their calibration shares (contributors.py).
"""

from __future__ import annotations

import csv
import math
from collections import deque
from collections.abc import Callable, Hashable, Sequence
from dataclasses import dataclass, field
from typing import IO, Any

import numpy as np

from .contributors import Contributor, ranked
from .diagnosis import Explained, Mover, first_movers
from .network import Flags, Matrix
from .timestamps import shown

EPISODE_GAP = 3      # normal samples an episode bridges
KEEP_EPISODES = 500  # the episodes kept for the report (the file has them all)
RECENT = 100         # the latest episodes kept, for a record watched live
LARGEST = 3          # the episodes the summary names
LEADING = 3          # contributors named per episode
CHARTED = 10         # contributors kept per episode for its chart


@dataclass(frozen=True)
class Episode:
    number: int                    # 1 for the first episode of the run
    start: int                     # sample number of its first alarm
    end: int                       # and of its last
    start_label: Hashable | None   # their index/time column values, if any
    end_label: Hashable | None
    in_alarm: int                  # samples in alarm (the others are the gaps bridged)
    peak_q: float
    peak_t2: float                 # NaN when the model has no T²
    top: list[Contributor]         # its leading variables over its length
    # The same ranking, the first CHARTED columns (top is its head): what the
    # report's chart of the episode draws.
    leaders: list[Contributor] = field(default_factory=list)
    # With the diagnosis: the leading variables of its first alarm, the
    # variables that moved first (earliest first), and what the shares are
    # of (the alarm's statistic in words; None: shares of Q against their
    # calibration shares).
    first: list[Contributor] = field(default_factory=list)
    moved_first: list[Mover] = field(default_factory=list)
    explained: str | None = None

    @property
    def samples(self) -> int:
        return self.end - self.start + 1


class _Open:
    """The episode still open: the sums it is finished from."""

    def __init__(self, start: int, label: Hashable | None, width: int) -> None:
        self.start, self.start_label = start, label
        self.end, self.end_label = start, label
        self.in_alarm = 0
        self.peak_q = self.peak_t2 = math.nan
        self.share_sum = np.zeros(width)
        self.share_count = np.zeros(width)
        self.first: list[Contributor] = []
        self.moved: list[Mover] = []
        self.stuck: dict[int, tuple[int, Hashable | None]] = {}  # column: (since, label)

    def take(self, end: int, label: Hashable | None, in_alarm: int, peak_q: float,
             peak_t2: float, share_sum: Matrix, share_count: Matrix | None = None) -> None:
        self.end, self.end_label = end, label
        self.in_alarm += in_alarm
        self.peak_q = float(np.fmax(self.peak_q, peak_q))
        self.peak_t2 = float(np.fmax(self.peak_t2, peak_t2))
        self.share_sum += share_sum
        self.share_count += in_alarm if share_count is None else share_count


class Episodes:
    """The episodes of one run; advance() with each chunk, then finish()."""

    def __init__(self, columns: Sequence[str], gap: int = EPISODE_GAP,
                 calibration_share: Matrix | None = None, *, keep: int = KEEP_EPISODES,
                 largest: int = LARGEST, sink: Callable[[Episode], None] | None = None,
                 explained: str | None = None) -> None:
        if gap < 0:
            raise ValueError("an episode gap is a number of samples, 0 or more")
        self.columns = list(columns)
        self.gap = gap
        self.calibration_share = calibration_share
        self.explained = explained  # what the diagnosis explains, in words (None: no diagnosis)
        self.keep, self.largest_count, self.sink = keep, largest, sink
        self.count = 0
        self.kept: list[Episode] = []
        self.recent: deque[Episode] = deque(maxlen=RECENT)  # the latest, oldest first
        self._largest: list[Episode] = []
        self._open: _Open | None = None

    def advance(self, samples: Any, alarm: Flags, q: Matrix, t2: Matrix | None,
                shares: Matrix, labels: Any = None, explained: Explained | None = None,
                order: Any = None) -> None:
        """One chunk: its rows' sample numbers (rising), alarm flags, Q, T²
        (None without), shares of Q per column and index/time labels (or
        None); with the scorer's diagnosis, its Explained and the leading
        variables of each row (order, rows × LEADING indices, as
        diagnosis.Leaders ranks them), which the episodes then rank by."""
        samples = np.asarray(samples)
        where = np.flatnonzero(np.asarray(alarm, dtype=bool))
        if not len(where):
            self._past(samples)
            return
        at = samples[where]
        first = np.concatenate([[0], np.flatnonzero(np.diff(at) > self.gap + 1) + 1])
        last = np.concatenate([first[1:] - 1, [len(where) - 1]])
        peak_q = np.fmax.reduceat(np.asarray(q, dtype=np.float64)[where], first)
        peak_t2 = (np.fmax.reduceat(np.asarray(t2, dtype=np.float64)[where], first)
                   if t2 is not None else np.full(len(first), math.nan))
        counts = None
        if explained is not None:
            part = explained.fractions[where]
            there = np.isfinite(part)
            share_sum = np.add.reduceat(np.where(there, part, 0.0), first, axis=0)
            counts = np.add.reduceat(there.astype(np.float64), first, axis=0)
        else:
            share_sum = np.add.reduceat(np.asarray(shares, dtype=np.float64)[where], first,
                                        axis=0)
        chunk_start = int(samples[0])

        def label(i: int) -> Hashable | None:
            return None if labels is None else labels[where[i]]

        for g in range(len(first)):
            start = int(at[first[g]])
            if self._open is not None and start - self._open.end - 1 > self.gap:
                self._close()
            if self._open is None:
                self._open = _Open(start, label(first[g]), len(self.columns))
                if explained is not None:
                    self._opened(self._open, explained, order, int(where[first[g]]), labels,
                                 chunk_start)
            if explained is not None:
                self._stuck(self._open, explained, where[first[g]:last[g] + 1], labels,
                            chunk_start)
            self._open.take(int(at[last[g]]), label(last[g]), int(last[g] - first[g] + 1),
                            float(peak_q[g]), float(peak_t2[g]), share_sum[g],
                            None if counts is None else counts[g])
        self._past(samples)

    def _opened(self, o: _Open, explained: Explained, order: Any, i: int, labels: Any,
                chunk_start: int) -> None:
        """What an episode's first alarm (row i of the chunk) says."""
        fractions = explained.fractions[i]
        o.first = [self._contributor(int(j), fractions, explained, i, labels, chunk_start)
                   for j in np.asarray(order[i]) if j >= 0]
        moved = explained.moved[i]
        o.moved = first_movers(moved, self.columns, size=fractions, labels=[
            explained.label_of(int(s), labels, chunk_start) if s >= 0 else None
            for s in moved])

    def _contributor(self, j: int, fractions: Matrix, explained: Explained, i: int,
                     labels: Any, chunk_start: int) -> Contributor:
        since = int(explained.stuck[i, j])
        note = None
        if since >= 0:
            note = "stuck since " + run_start(since, explained.label_of(since, labels, chunk_start))
        return Contributor(self.columns[j], float(fractions[j]), None, note)

    def _stuck(self, o: _Open, explained: Explained, rows: Any, labels: Any,
               chunk_start: int) -> None:
        """The tags stuck at these alarms of the episode, with where their runs began."""
        stuck = explained.stuck[rows]
        for j in np.flatnonzero((stuck >= 0).any(axis=0)):
            since = int(stuck[:, j][stuck[:, j] >= 0].min())
            if int(j) not in o.stuck or since < o.stuck[int(j)][0]:
                o.stuck[int(j)] = (since, explained.label_of(since, labels, chunk_start))

    def _past(self, samples: Any) -> None:
        # Ended as soon as more than gap normal samples follow it, so that a
        # record followed as it grows hands each episode on without waiting
        # for the next one.
        if (self._open is not None and len(samples)
                and int(samples[-1]) - self._open.end > self.gap):
            self._close()

    def finish(self) -> None:
        """Close the last episode (call once the rows end)."""
        if self._open is not None:
            self._close()

    def _episode(self, o: _Open, number: int) -> Episode:
        if self.explained is None:
            leaders = ranked(o.share_sum / o.in_alarm, self.columns, self.calibration_share,
                             CHARTED)
            return Episode(
                number=number, start=o.start, end=o.end, start_label=o.start_label,
                end_label=o.end_label, in_alarm=o.in_alarm, peak_q=o.peak_q, peak_t2=o.peak_t2,
                top=leaders[:LEADING], leaders=leaders)
        with np.errstate(all="ignore"):
            mean = np.where(o.share_count > 0, o.share_sum / o.share_count, np.nan)
        # The first alarm's leader first (what the episode began with, stuck
        # or not), then the tags stuck in it (stuck longest first), then by
        # the mean share over its alarms.
        early = [self.columns.index(c.column) for c in o.first[:1]]
        stuck = sorted(o.stuck, key=lambda j: (o.stuck[j][0], j))
        there = np.flatnonzero(np.isfinite(mean))
        rest = there[np.lexsort((there, -mean[there]))].tolist()
        order = list(dict.fromkeys([*early, *stuck, *rest]))[:CHARTED]
        leaders = [Contributor(self.columns[j], float(mean[j]), None,
                               ("stuck since " + run_start(*o.stuck[j])) if j in o.stuck else None)
                   for j in order]
        return Episode(
            number=number, start=o.start, end=o.end, start_label=o.start_label,
            end_label=o.end_label, in_alarm=o.in_alarm, peak_q=o.peak_q, peak_t2=o.peak_t2,
            top=leaders[:LEADING], leaders=leaders, first=list(o.first),
            moved_first=list(o.moved), explained=self.explained)

    def current(self) -> Episode | None:
        """The episode still open, as it stands after the rows so far (None
        when none is): a record followed live is in it now."""
        return None if self._open is None else self._episode(self._open, self.count + 1)

    def _close(self) -> None:
        o = self._open
        assert o is not None
        self._open = None
        self.count += 1
        episode = self._episode(o, self.count)
        if len(self.kept) < self.keep:
            self.kept.append(episode)
        self.recent.append(episode)
        self._largest = sorted([*self._largest, episode], key=_size)[:self.largest_count]
        if self.sink is not None:
            self.sink(episode)

    def now(self) -> EpisodesNow:
        """The episodes as they stand, for a reader on another thread."""
        return EpisodesNow(self.count, tuple(self.recent), self.current())

    def largest(self) -> list[Episode]:
        """The finished episodes with the most samples in alarm (then the
        highest peak Q, then the earliest), largest first."""
        return list(self._largest)


@dataclass(frozen=True)
class EpisodesNow:
    """The episodes of a run as they stood after a batch (Episodes.now()),
    for a reader on another thread: how many have ended, the latest of them
    (oldest first), and the one still open."""
    count: int
    recent: tuple[Episode, ...]
    open: Episode | None

    def current(self) -> Episode | None:
        return self.open


def run_start(sample: int, label: Hashable | None) -> str:
    """Where a run began: its index/time value, else its sample number."""
    return f"sample {sample}" if label is None else shown(label)


def _size(e: Episode) -> tuple[int, float, int]:
    return (-e.in_alarm, -e.peak_q, e.start)


class EpisodeWriter:
    """The episodes as CSV rows on a text handle, one as each finishes:
    number, first and last sample (and their labels when there is an
    index/time column, named label), samples, samples in alarm, peak Q and
    T², and the leading columns over its length with their share (of the
    alarm's statistic, or of Q with its ratio to the calibration share for
    a run ranked by shares; empty without one); then the leading columns at
    its first alarm and their shares, the columns that moved first
    ("name (where)", earliest first) and the stuck tags among the leaders
    ("name (stuck since where)"), each joined by "; ". Each row is flushed
    as written, for a reader following the file."""

    def __init__(self, handle: IO[str], label: str | None = None) -> None:
        self._handle = handle
        self._csv = csv.writer(handle, lineterminator="\n")
        self._label = label is not None
        head = ["episode", "start", "end"]
        if label is not None:
            head += [f"start_{label}", f"end_{label}"]
        head += ["samples", "in_alarm", "peak_q", "peak_t2"]
        for k in range(1, LEADING + 1):
            head += [f"column_{k}", f"share_{k}", f"ratio_{k}"]
        for k in range(1, LEADING + 1):
            head += [f"first_column_{k}", f"first_share_{k}"]
        head += ["moved_first", "stuck"]
        self._csv.writerow(head)

    def __call__(self, e: Episode) -> None:
        row: list[Any] = [e.number, e.start, e.end]
        if self._label:
            row += [e.start_label, e.end_label]
        row += [e.samples, e.in_alarm, _cell(e.peak_q), _cell(e.peak_t2)]
        for k in range(LEADING):
            c = e.top[k] if k < len(e.top) else None
            row += (["", "", ""] if c is None
                    else [c.column, _cell(c.share), _cell(c.ratio)])
        for k in range(LEADING):
            c = e.first[k] if k < len(e.first) else None
            row += ["", ""] if c is None else [c.column, _cell(c.share)]
        row.append("; ".join(f"{m.column} ({run_start(m.since, m.since_label)})"
                             for m in e.moved_first))
        row.append("; ".join(f"{c.column} ({c.note})" for c in e.leaders
                             if c.note is not None))
        self._csv.writerow(row)
        self._handle.flush()


def _cell(value: float | None) -> str:
    return "" if value is None or math.isnan(value) else repr(float(value))
