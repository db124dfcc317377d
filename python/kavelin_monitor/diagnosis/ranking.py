"""Contributions in time and in order: the EWMA that explains a smoothed
alarm, and the leading variables of a row of contributions.

A smoothed statistic is the EWMA of the raw one, z_t = λ·x_t + (1 − λ)·z_{t−1};
the contributions that explain it are the same EWMA of each variable's
contributions (:class:`Smoother`), over the rows whose weight (1 − λ)^k is
at least WINDOW_WEIGHT of the newest's (older rows would change it by less
than that share), so that it can be taken at a few rows of a long record
from the rows just before them alone. A contribution that is unavailable at
a sample (NaN) is left out of its variable's average rather than taken as a
number: the smoothed value is the weighted mean of the samples that have
one, and is itself unavailable where the samples without one carry at least
half of the weight. The average starts with the record, so the first
samples are not pulled towards a made-up start.
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from typing import NamedTuple

import numpy as np
import numpy.typing as npt

from ..network import Flags, Matrix

WINDOW_WEIGHT = 1e-4
# Rows of a window gathered at once: bounds the memory of a dense alarm.
GATHER = 512


def window(lam: float) -> int:
    """The rows the EWMA at λ takes: the newest and those before it whose
    weight is at least WINDOW_WEIGHT of its."""
    if not 0.0 < lam <= 1.0:
        raise ValueError(f"the EWMA weight λ must be above 0 and at most 1, not {lam!r}")
    if lam == 1.0:
        return 1
    return int(math.floor(math.log(WINDOW_WEIGHT) / math.log(1.0 - lam))) + 1


class Smoother:
    """The EWMA at λ of rows of contributions (rows × variables), carried
    from chunk to chunk: the last rows of its window are held."""

    def __init__(self, lam: float, width: int) -> None:
        self.lam = float(lam)
        self.size = window(lam)
        self.weights = (1.0 - self.lam) ** np.arange(self.size)[::-1]   # oldest first
        self._held = np.zeros((0, width))

    def restart(self) -> None:
        """A new record begins: no row before it counts."""
        self._held = self._held[:0]

    def advance(self, values: npt.ArrayLike, wanted: npt.ArrayLike | None = None) -> Matrix:
        """The smoothed rows of the next values (rows × variables); with
        wanted (a flag per row), only those rows are smoothed (NaN at the
        others): the rows in their windows must then hold their values,
        the others may hold anything."""
        v = np.asarray(values, dtype=np.float64)
        n, width = v.shape
        every = np.concatenate([self._held, v])
        first = len(self._held)
        rows = np.arange(n) if wanted is None else np.flatnonzero(np.asarray(wanted, bool))
        out = np.full((n, width), np.nan)
        out[rows] = self.at(every, rows + first)
        self._held = every[max(0, len(every) - (self.size - 1)):].copy()
        return out

    def at(self, every: Matrix, positions: npt.ArrayLike) -> Matrix:
        """The smoothed values at these positions of every (the rows of a
        record from its start, or from at least a window before the first
        position): (positions × variables)."""
        rows = np.asarray(positions, dtype=np.intp)
        out = np.full((len(rows), every.shape[1]), np.nan)
        for part in range(0, len(rows), GATHER):
            at = rows[part:part + GATHER]
            # Each position's window, oldest first; rows before `every` are absent.
            offsets = at[:, None] - (self.size - 1) + np.arange(self.size)[None, :]
            inside = offsets >= 0
            gathered = every[np.maximum(offsets, 0)]                    # (m, W, V)
            weight = np.where(inside, self.weights[None, :], 0.0)[:, :, None]
            there = np.isfinite(gathered)
            total = np.sum(np.where(there, gathered, 0.0) * weight, axis=1)
            present = np.sum(there * weight, axis=1)
            absent = np.sum(~there * weight, axis=1)
            with np.errstate(all="ignore"):
                out[part:part + len(at)] = np.where(present > absent, total / present, np.nan)
        return out


def smoothed(values: npt.ArrayLike, lam: float) -> Matrix:
    """The EWMA at λ of a whole record's contributions (one Smoother.advance)."""
    v = np.asarray(values, dtype=np.float64)
    return Smoother(lam, v.shape[1]).advance(v)


def windows_of(flags: Flags, size: int, held: int = 0) -> Flags:
    """The rows that lie in the window (size rows ending at it) of a flagged
    row, for rows `held` before these flags and the flags themselves: (held +
    len(flags),), the held rows first."""
    f = np.concatenate([np.zeros(held, dtype=bool), np.asarray(flags, dtype=bool)])
    # A row is in a window when a flagged row lies at most size - 1 rows after it.
    after = np.concatenate([np.cumsum(f[::-1])[::-1], [0]])
    reach = np.minimum(np.arange(len(f)) + size, len(f))
    out: Flags = (after[:len(f)] - after[reach]) > 0
    return out


class Leader(NamedTuple):
    column: str
    value: float     # the contribution
    share: float     # of the statistic explained (0..1), NaN when it is not positive


def leading(values: npt.ArrayLike, columns: Sequence[str], statistic: float,
            count: int | None = 3) -> list[Leader]:
    """The count variables with the largest contribution in one row (all
    with None), largest first, ties in the order of the columns; an
    unavailable contribution (NaN) is not ranked."""
    v = np.asarray(values, dtype=np.float64)
    there = np.flatnonzero(np.isfinite(v))
    order = there[np.lexsort((there, -v[there]))][:count]
    share = (lambda x: x / statistic) if statistic > 0 else (lambda x: float("nan"))
    return [Leader(columns[i], float(v[i]), float(share(v[i]))) for i in order]


# Early leaders kept first over the rest of their episode, and the alarmed
# samples they are chosen over (see Leaders).
KEEP_EARLY = 1
EARLY_SAMPLES = 1
EPISODE_GAP = 3
# Above any contribution: where the kept and the stuck variables rank.
_MOVED, _KEPT, _STUCK = 1e220, 1e250, 1e280


class Leaders:
    """The leading variables of each alarmed sample, fed chunk by chunk.

    Within an episode (alarms at most `gap` normal samples apart), the
    variables come in this order:

    1. the tags stuck at the sample (stuck_since: the runs long enough to
       lead, StuckTags.leading; the one stuck longest first), unless at
       least half of the variables (more than one) are stuck at once: then
       the record froze (a historian repeating its last row), which says
       nothing about any one of them;
    2. the episode's early leaders: the `keep` variables with the largest
       mean share of the statistic over the episode's first `early` alarmed
       samples, kept first for the rest of the episode: downstream effects
       can grow many times larger than their cause as a fault spreads, and
       the first alarms show the cause before they do;
    3. the episode's first `movers` first movers (the variables out of
       their band at its first alarm, the one out longest first: see
       movers.py), kept likewise;
    4. the others by their contribution at the sample.

    Unavailable contributions (NaN) are not ranked unless the variable is
    stuck or kept."""

    def __init__(self, width: int, *, count: int = 3, keep: int = KEEP_EARLY,
                 early: int = EARLY_SAMPLES, movers: int = 0, gap: int = EPISODE_GAP) -> None:
        if keep < 0 or early < 1 or gap < 0 or count < 1 or movers < 0:
            raise ValueError("leaders need count ≥ 1, keep ≥ 0, early ≥ 1, movers ≥ 0 "
                             "and gap ≥ 0")
        self.width, self.count, self.keep, self.early, self.gap = width, count, keep, early, gap
        self.movers = movers
        self._moved: list[int] = []
        self.rows = 0
        self._last = -(10 ** 18)          # the last alarmed sample
        self._early_sum = np.zeros(width)
        self._early_seen = 0
        self._kept: list[int] = []

    def advance(self, values: npt.ArrayLike, fractions: npt.ArrayLike, alarm: npt.ArrayLike,
                stuck_since: npt.ArrayLike | None = None,
                moved_since: npt.ArrayLike | None = None) -> npt.NDArray[np.int64]:
        """Per row of a chunk: the indices of its leading variables (count of
        them, -1 past those there are; every entry -1 on a row not in
        alarm). values: the contributions ranked; fractions: the same as
        shares of the statistic (for the early leaders); stuck_since: per
        row and variable the first sample of a stuck run, -1 where none;
        moved_since: the same of an excursion out of the band (Movers)."""
        v = np.asarray(values, dtype=np.float64)
        share = np.asarray(fractions, dtype=np.float64)
        on = np.asarray(alarm, dtype=bool)
        n = len(v)
        first, self.rows = self.rows, self.rows + n
        out = np.full((n, self.count), -1, dtype=np.int64)
        stuck = (None if stuck_since is None
                 else np.asarray(stuck_since, dtype=np.int64).reshape(n, self.width))
        moved = (None if moved_since is None
                 else np.asarray(moved_since, dtype=np.int64).reshape(n, self.width))
        for i in np.flatnonzero(on):
            t = first + int(i)
            if t - self._last - 1 > self.gap:
                self._early_sum[:] = 0.0
                self._early_seen = 0
                self._kept = []
                self._moved = []
                if moved is not None and self.movers:
                    out_now = np.flatnonzero(moved[i] >= 0)
                    size = np.nan_to_num(v[i, out_now], nan=0.0)
                    self._moved = [int(j) for j in out_now[np.lexsort(
                        (out_now, -size, moved[i, out_now]))][:self.movers]]
            self._last = t
            score = v[i].copy()
            if self._early_seen < self.early:
                self._early_sum += np.nan_to_num(share[i], nan=0.0)
                self._early_seen += 1
                mean = self._early_sum / self._early_seen
                self._kept = [int(j) for j in np.argsort(-mean, kind="stable")[:self.keep]
                              if mean[j] > 0]
            for rank, j in enumerate(self._moved):
                score[j] = _MOVED * (len(self._moved) - rank)
            for rank, j in enumerate(self._kept):
                score[j] = _KEPT * (len(self._kept) - rank)
            if stuck is not None:
                on_stuck = np.flatnonzero(stuck[i] >= 0)
                if len(on_stuck) > 1 and 2 * len(on_stuck) >= self.width:
                    on_stuck = on_stuck[:0]
                # The longest stuck first; among equals, the larger contribution.
                size = np.nan_to_num(v[i, on_stuck], nan=0.0)
                ordered = on_stuck[np.lexsort((on_stuck, -size, stuck[i, on_stuck]))]
                score[ordered] = _STUCK * (len(ordered) + 1 - np.arange(len(ordered)))
            there = np.flatnonzero(np.isfinite(score))
            order = there[np.lexsort((there, -score[there]))][:self.count]
            out[i, :len(order)] = order
        return out
