"""Where, as rows stream by: the diagnosis of one record, advanced chunk by
chunk or row by row with the same result.

:class:`Diagnoser` holds what one row of a record leaves to the next: the
first movers' excursions and the window of rows a smoothed alarm's
contributions are averaged over. Each chunk gives an :class:`Explained`:
per row the contributions to the alarm's statistic and their shares of it,
and where each variable's excursion out of its band began (the stuck runs
come from a stuck.StuckTags beside it, which the scores need on their own).
The ranking of the alarms by episode (ranking.Leaders) is the run's, which
knows its episodes.

What is explained is an index of the statistics the alarm watches, each
over its limit (reconstruction.Index.combined), the smoothed contributions
for a smoothed alarm; for an alarm of one-step-ahead prediction errors the
caller chooses the network's own statistics or the errors' (given the
predictors, each row's vector is then offset by its prediction). The
contributions are the closed form (the minimisation named the same
variables on the benchmarks at 60 to 130 times the cost), computed only
where they are used: at the alarms, and for a smoothed alarm on the rows of
the windows that end at them.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Protocol

import numpy as np
import numpy.typing as npt

from ..network import Flags, Matrix
from .movers import EXCURSION_GAP, Movers, out_of_band
from .ranking import Smoother, windows_of
from .reconstruction import AVAILABLE, Codes, Index, Offsets, Reconstruction

Whole = npt.NDArray[np.int64]


@dataclass(frozen=True)
class Explained:
    """One chunk's diagnosis, per row (n) and source variable (p): `values`
    the contributions (smoothed for a smoothed alarm) and `fractions` the
    same as shares of the statistic, NaN where not computed (rows out of
    alarm) or unavailable; `status` why a computed contribution is
    unavailable (reconstruction's codes; AVAILABLE where none was
    computed); `index` the statistic explained (smoothed for a smoothed
    alarm, at its alarms; NaN on rows without one) and `statistic` the same
    unsmoothed on every row; `moved` the sample where an excursion out of
    the band began (-1: none) and `stuck` the same of a stuck run long
    enough to lead (as given); `labels_before` the index/time values of
    those samples that lie before the chunk."""
    values: Matrix
    fractions: Matrix
    status: Codes
    index: Matrix
    moved: Whole
    stuck: Whole
    labels_before: dict[int, Any]
    statistic: Matrix

    def label_of(self, sample: int, labels: Any, start: int) -> Any:
        """The index/time value of an excursion's or a stuck run's first
        sample, for a chunk of rows that starts at sample `start` with these
        labels (None: none)."""
        if sample >= start:
            return None if labels is None else labels[sample - start]
        return self.labels_before.get(sample)


class Predicting(Protocol):
    """One-step-ahead predictors of a record's residuals and code, as
    monitoring.predicting has them: the errors of rows order.. of a stretch
    (the residuals' over their spread, e_u; the whitened code's, e_w, None
    without T²), the residuals' divisors and spreads, the code's centre and
    whitening."""
    @property
    def order(self) -> int: ...

    @property
    def scale(self) -> Matrix: ...

    @property
    def sigma(self) -> Matrix: ...

    @property
    def centre(self) -> Matrix | None: ...

    @property
    def whiten(self) -> Matrix | None: ...

    @property
    def error_inverse(self) -> Matrix | None: ...

    def errors(self, normalised: Matrix, code: Matrix) -> tuple[Matrix, Matrix | None]: ...


def _root(inverse: Matrix) -> Matrix:
    """L with L·Lᵀ = inverse, over its directions above 1e-12 of the largest."""
    values, vectors = np.linalg.eigh(np.asarray(inverse, dtype=np.float64))
    keep = values > max(float(values.max(initial=0.0)), 0.0) * 1e-12
    out: Matrix = vectors[:, keep] * np.sqrt(values[keep])
    return out


def prediction_reconstruction(network: Any, predictors: Predicting,
                              groups: npt.ArrayLike | None = None) -> Reconstruction:
    """The reconstruction of statistics of prediction errors: Q of the
    residuals over their divisors and the errors' spreads, T² of the whitened
    code through the errors' inverse covariance (none without one)."""
    root = None
    if (predictors.whiten is not None and predictors.error_inverse is not None
            and predictors.centre is not None):
        root = predictors.whiten @ _root(predictors.error_inverse)
    return Reconstruction(network, np.asarray(predictors.scale) * np.asarray(predictors.sigma),
                          predictors.centre if root is not None else None, None, groups,
                          t2_root=root)


class Diagnoser:
    """The diagnosis of a record through `reconstruction` (its groups are
    the source variables). index: the alarm's statistic; lam: λ of a
    smoothed alarm (None: raw). low, high: the training range of the source
    variables (None: unknown, the band is then the residuals' alone);
    band_scale: what their residuals are divided by for the band (the
    model's q_scale of them). predictors: the alarm's statistics are those
    of these one-step-ahead prediction errors (reconstruction is then built
    on their spreads and whitening, see prediction_reconstruction): each
    row's prediction from the rows before is the offset of its vector."""

    def __init__(self, reconstruction: Reconstruction, index: Index, *,
                 lam: float | None = None, low: npt.ArrayLike | None = None,
                 high: npt.ArrayLike | None = None,
                 band_scale: npt.ArrayLike | None = None,
                 excursion_gap: int = EXCURSION_GAP,
                 predictors: Predicting | None = None) -> None:
        self.reconstruction, self.index = reconstruction, index
        self.predictors = predictors
        self._error_root = (None if predictors is None or predictors.error_inverse is None
                            else _root(predictors.error_inverse))
        self.width = len(reconstruction.groups)
        unknown = low is None or high is None
        self.low = np.full(self.width, -np.inf) if unknown else np.asarray(low, np.float64)
        self.high = np.full(self.width, np.inf) if unknown else np.asarray(high, np.float64)
        self.band_scale = (np.ones(self.width) if band_scale is None
                           else np.asarray(band_scale, dtype=np.float64))
        self.lam = lam
        self.excursion_gap = excursion_gap
        self.rows = 0
        self.restart()

    def restart(self) -> None:
        """A new record begins: nothing carries over from the rows before."""
        self.movers = Movers(self.width, self.excursion_gap)
        w = self.width
        self._smooth = None if self.lam is None else Smoother(self.lam, w)
        # The network rows of the window held from before, with their
        # contributions where computed (NaN elsewhere).
        self._rows: Matrix | None = None
        self._values = np.zeros((0, w))
        self._computed = np.zeros(0, dtype=bool)
        self._status = np.zeros((0, w), dtype=np.int8)
        self._index = np.zeros(0)
        self._offsets: Offsets | None = None
        # The last rows of the record (residuals, code) the predictions need.
        self._past: tuple[Matrix, Matrix] | None = None
        self._statistic = np.zeros(0)

    def advance(self, source: npt.ArrayLike, rows: npt.ArrayLike, residuals: npt.ArrayLike,
                alarm: npt.ArrayLike, labels: Any = None,
                stuck: npt.ArrayLike | None = None,
                stuck_labels: dict[int, Any] | None = None,
                code: npt.ArrayLike | None = None) -> Explained:
        """The next rows of the record: source (n × p, the values read, a
        missing value NaN), rows (the network's rows of the last m of them:
        the first n − m warm up), their normalised residuals (m × width),
        the alarm (n flags), the rows' index/time labels (or None), where a
        stuck run began (n × p, StuckTags.advance; None: none), the labels
        of the stuck runs open before these rows (StuckTags.open_starts)
        and, with predictors, the rows' code layer (m × k)."""
        with np.errstate(all="ignore"):
            return self._advance(source, rows, residuals, alarm, labels, stuck, stuck_labels,
                                 code)

    def _advance(self, source: npt.ArrayLike, rows: npt.ArrayLike, residuals: npt.ArrayLike,
                 alarm: npt.ArrayLike, labels: Any, stuck: npt.ArrayLike | None,
                 stuck_labels: dict[int, Any] | None, code: npt.ArrayLike | None) -> Explained:
        src = np.asarray(source, dtype=np.float64).reshape(-1, self.width)
        net = np.asarray(rows, dtype=np.float64)
        res = np.asarray(residuals, dtype=np.float64)
        on = np.asarray(alarm, dtype=bool)
        n, m = len(src), len(net)
        warm = n - m
        first, self.rows = self.rows, self.rows + n
        carried = {int(s): self.movers.label(j) for j, s in enumerate(self.movers.open())}
        band = np.zeros((n, self.width))
        band[warm:] = res[:, :self.width] / self.band_scale
        moved = self.movers.advance(out_of_band(src, band, self.low, self.high), labels)
        offsets = (None if self.predictors is None
                   else self._predicted(res, np.asarray(code, dtype=np.float64)))
        values, status, index = self._contributions(net, on[warm:], offsets)
        raw = self._statistic
        pad = ((warm, 0), (0, 0))
        values = np.pad(values, pad, constant_values=np.nan)
        status = np.pad(status, pad)
        index = np.pad(index, (warm, 0), constant_values=np.nan)
        fractions = np.where(index[:, None] > 0, values / index[:, None], np.nan)
        stuck_since = (np.full((n, self.width), -1, dtype=np.int64) if stuck is None
                       else np.asarray(stuck, dtype=np.int64))
        before = {s: label for s, label in {**carried, **(stuck_labels or {})}.items()
                  if 0 <= s < first}
        return Explained(values, fractions, status, index, moved, stuck_since, before,
                         np.pad(raw, (warm, 0), constant_values=np.nan))

    def _predicted(self, residuals: Matrix, code: Matrix) -> Offsets:
        """The offsets of these rows' vectors: their prediction errors less
        what the reconstruction's vector holds of the rows themselves (NaN
        for a row without a prediction: a record's first rows)."""
        pred, rec = self.predictors, self.reconstruction
        assert pred is not None
        p, n = pred.order, len(residuals)
        if self._past is None:
            every_r, every_c = residuals, code
        else:
            every_r = np.concatenate([self._past[0], residuals])
            every_c = np.concatenate([self._past[1], code])
        held = len(every_r) - n
        keep = max(0, len(every_r) - p)
        self._past = (every_r[keep:].copy(), every_c[keep:].copy())
        q_off = np.full((n, residuals.shape[1]), np.nan)
        t_off = None
        root = rec.t2_root
        if root is not None:
            t_off = np.full((n, root.shape[1]), np.nan)
        first = max(0, p - held)           # the first of these rows with p predecessors
        if first < n:
            eu, ew = pred.errors(every_r, every_c)
            at = slice(len(eu) - (n - first), len(eu))
            q_off[first:] = eu[at] - residuals[first:] * rec.weight
            if t_off is not None and ew is not None and pred.whiten is not None:
                assert pred.centre is not None
                # ew·L_e less (c − μ)·W·L_e: the prediction, whitened, with its sign.
                assert self._error_root is not None
                t_off[first:] = ((ew[at] - (code[first:] - pred.centre) @ pred.whiten)
                                 @ self._error_root)
        return q_off, t_off

    def _contributions(self, rows: Matrix, alarm: Flags,
                       offsets: Offsets | None = None) -> tuple[Matrix, Codes, Matrix]:
        """(values, status, index) of the network rows: the contributions
        where an alarm uses them (smoothed over their window for a smoothed
        alarm), NaN elsewhere."""
        rec, w = self.reconstruction, self.width
        n = len(rows)
        index = rec.values(rows, self.index, offsets) if n else np.zeros(0)
        self._statistic = index
        if self._smooth is None:
            values = np.full((n, w), np.nan)
            status = np.zeros((n, w), dtype=np.int8)
            if alarm.any():
                found = rec.linear(rows[alarm], self.index, _picked(offsets, alarm))
                values[alarm], status[alarm] = found.values, found.status
            return values, status, index
        held = len(self._computed)
        # The rows in the window of an alarm, the held ones first.
        need = windows_of(alarm, self._smooth.size, held)
        every = rows if self._rows is None else np.concatenate([self._rows, rows])
        every_off = _joined(self._offsets, offsets)
        values = np.concatenate([self._values, np.full((n, w), np.nan)])
        status = np.concatenate([self._status, np.zeros((n, w), dtype=np.int8)])
        computed = np.concatenate([self._computed, np.zeros(n, dtype=bool)])
        indices = np.concatenate([self._index, index])
        todo = need & ~computed
        if todo.any():
            found = rec.linear(every[todo], self.index, _picked(every_off, todo))
            values[todo], status[todo] = found.values, found.status
            computed |= todo
        # Smoothed over the rows held and these, whose contributions are all
        # there now wherever a window of an alarm reaches.
        at = held + np.flatnonzero(alarm)
        smooth = np.full((n, w), np.nan)
        smooth[at - held] = self._smooth.at(values, at)
        smooth_index = np.full(n, np.nan)
        smooth_index[at - held] = self._smooth.at(indices[:, None], at)[:, 0]
        # A smoothed contribution is unavailable where the raw ones of its
        # window that are weigh at least half (the Smoother's NaN); it says
        # the reason of the latest of them.
        out_status = np.zeros((n, w), dtype=np.int8)
        size = self._smooth.size
        for i in np.flatnonzero(alarm):
            end = held + int(i) + 1
            window = status[max(0, end - size):end]
            lost = np.isnan(smooth[i])
            if lost.any():
                latest = np.where(window != AVAILABLE, np.arange(len(window))[:, None], -1)
                pick = latest.max(axis=0)
                out_status[i, lost] = np.where(
                    pick[lost] >= 0, window[np.maximum(pick[lost], 0), np.flatnonzero(lost)],
                    AVAILABLE)
        keep = max(0, len(every) - (size - 1))
        self._rows, self._values = every[keep:].copy(), values[keep:].copy()
        self._computed, self._status = computed[keep:].copy(), status[keep:].copy()
        self._index = indices[keep:].copy()
        self._offsets = _picked(every_off, slice(keep, None))
        return smooth, out_status, smooth_index


def _picked(offsets: Offsets | None, rows: Any) -> Offsets | None:
    if offsets is None:
        return None
    return (None if offsets[0] is None else offsets[0][rows],
            None if offsets[1] is None else offsets[1][rows])


def _joined(before: Offsets | None, now: Offsets | None) -> Offsets | None:
    """The offsets of the rows held and of these, one after the other."""
    if now is None:
        return None
    if before is None:
        return now
    return tuple(None if a is None or b is None else np.concatenate([a, b])
                 for a, b in zip(before, now))  # type: ignore[return-value]
