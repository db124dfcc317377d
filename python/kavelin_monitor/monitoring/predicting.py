"""Decorrelated statistics: Q and T² of one-step-ahead prediction errors.

The residuals and the code of consecutive rows of a plant are autocorrelated:
a residual that is high now is high a few rows later too. Smoothed, such a
statistic wanders in slow excursions, and a limit fitted on a few hundred
calibration rows of one run does not see how far; on a new run of the plant
the smoothed Q and T² then cross it on normal rows. The prediction errors of
a model of how the series moves from row to row are close to white in time,
so their smoothed statistics stay near their level.

Fitted on the training rows (never the calibration rows: a predictor fitted
on the rows its limits are fitted on overfits them), per stretch of rows
contiguous in time, nothing carried from one stretch into the next:

- each column j of the scaled residual u = r / s (s: the divisors the
  predictors were fitted with, Q's own at that time) follows an AR(P) with
  an intercept, u_t,j = a_j + Σ_k φ_jk·u_t−k,j (least squares, k = 1..P);
- the code c, whitened by the training codes' covariance (w = (c − μ)·W,
  W = V·Λ^−½ over the directions that vary), follows a VAR(P) with an
  intercept, w_t = b + Σ_k B_k·w_t−k, ridge-penalised: ρ·n on the lag
  coefficients, none on the intercept, ρ = RIDGE_PER_COEFFICIENT·P·d² for
  the P·d² coefficients of a code of d directions (measured on the
  simulated plant: a code of 98 needs ρ near 1, whose VAR otherwise follows
  the training rows' noise, 5 % of new normal rows in alarm at ρ = 0.01 and
  0.8 % at 1; a code of 15 near 0.01, which ρ = 1 leaves too autocorrelated,
  4.2 % at 1 and 2.4 % at 0.01);
- the prediction errors e_u = u − û, e_w = w − ŵ give
  Q_e = Σ_j (e_u,j / σ_j)², σ_j the RMS of e_u,j on the training rows (at
  least their median, as Q's divisors are at least theirs), and
  T²_e = e_wᵀ·Σ_e⁻¹·e_w, Σ_e the covariance of the training rows' e_w.

A record's first P rows have no prediction: no decorrelated statistic, never
in alarm. :class:`PredictorState` carries the last P rows of a record from
chunk to chunk, so that a record fed whole, in chunks or row by row gives
the same values; a row that is no finite number (or whose residuals are too large to
square) gives an infinite statistic and the P rows after it, whose
prediction it would enter, none.

Arrays in, arrays out.
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass

import numpy as np

from ..network import Flags, Matrix

ORDER = 2
RIDGE_PER_COEFFICIENT = 5e-5
# Directions of the training codes' covariance below this share of the
# largest are left out of the whitening (they do not vary).
WHITEN_RCOND = 1e-10
# Fewer training rows with P predecessors than this give no predictors.
MIN_ROWS = 20


@dataclass(frozen=True)
class Predictors:
    """The one-step-ahead predictors of a model (see the module's
    description). whiten, var and error_inverse are None for a model
    without T²."""
    order: int
    scale: Matrix                  # (m,) s: u = r / s
    ar: Matrix                     # (m, order + 1): a_j, then φ_j1..φ_jP
    sigma: Matrix                  # (m,) the RMS prediction error of u_j, floored
    centre: Matrix | None = None   # (k,) μ of the training codes
    whiten: Matrix | None = None   # (k, d) W
    var: Matrix | None = None      # (1 + order·d, d): b, then B_1..B_P stacked
    error_inverse: Matrix | None = None  # (d, d) Σ_e⁻¹

    @property
    def has_t2(self) -> bool:
        return (self.whiten is not None and self.var is not None
                and self.error_inverse is not None and self.centre is not None)

    def errors(self, normalised: Matrix, code: Matrix) -> tuple[Matrix, Matrix | None]:
        """The prediction errors of rows order.. of one stretch (e_u / σ and
        e_w), from its rows in time order."""
        u = np.asarray(normalised, dtype=np.float64) / self.scale
        eu = (u[self.order:] - _predicted_ar(self.ar, u)) / self.sigma
        if not self.has_t2:
            return eu, None
        assert self.whiten is not None and self.var is not None and self.centre is not None
        w = (np.asarray(code, dtype=np.float64) - self.centre) @ self.whiten
        return eu, w[self.order:] - _design(w, self.order) @ self.var

    def statistics(self, normalised: Matrix, code: Matrix) -> tuple[Matrix, Matrix | None]:
        """Q_e and T²_e of rows order.. of one stretch."""
        eu, ew = self.errors(normalised, code)
        q = np.sum(np.square(eu), axis=1)
        if ew is None:
            return q, None
        assert self.error_inverse is not None
        return q, np.sum((ew @ self.error_inverse) * ew, axis=1)


def _lagged(x: Matrix, p: int) -> list[Matrix]:
    """x_t−1 .. x_t−p for the rows t = p.. of x."""
    return [x[p - k:len(x) - k] for k in range(1, p + 1)]


def _predicted_ar(ar: Matrix, u: Matrix) -> Matrix:
    p = ar.shape[1] - 1
    out: Matrix = ar[:, 0] + sum((ar[:, k] * past for k, past in
                                  enumerate(_lagged(u, p), start=1)), np.zeros(1))
    return out


def _design(w: Matrix, p: int) -> Matrix:
    """The VAR's regressors of rows p.. of w: 1, w_t−1, .., w_t−p."""
    n = max(0, len(w) - p)
    return np.hstack([np.ones((n, 1)), *_lagged(w, p)]) if n else np.zeros((0, 1 + p * w.shape[1]))


def fit_predictors(stretches: Sequence[tuple[Matrix, Matrix]], scale: Matrix,
                   with_t2: bool = True, order: int = ORDER,
                   ridge: float | None = None) -> Predictors | None:
    """The predictors of the training rows, given as stretches contiguous in
    time of (normalised residuals, code layer); scale: the divisors of the
    residuals; ridge: ρ of the code's VAR (None: RIDGE_PER_COEFFICIENT·P·d²).
    None when the stretches hold fewer than MIN_ROWS rows with `order`
    predecessors, or the residuals' predictions leave no error to divide by
    (the network reconstructs them exactly)."""
    parts = [(np.asarray(r, dtype=np.float64), np.asarray(c, dtype=np.float64))
             for r, c in stretches if len(r) > order]
    if sum(len(r) - order for r, _ in parts) < MIN_ROWS:
        return None
    if not all(np.isfinite(r).all() and np.isfinite(c).all() for r, c in parts):
        return None
    scale = np.asarray(scale, dtype=np.float64)
    us = [r / scale for r, _ in parts]
    m = us[0].shape[1]
    ar = np.zeros((m, order + 1))
    target = np.concatenate([u[order:] for u in us])
    past = [np.concatenate([u[order - k:len(u) - k] for u in us]) for k in range(1, order + 1)]
    ones = np.ones((len(target), 1))
    for j in range(m):
        x = np.hstack([ones] + [p[:, [j]] for p in past])
        ar[j] = np.linalg.lstsq(x, target[:, j], rcond=None)[0]
    eu = np.concatenate([u[order:] - _predicted_ar(ar, u) for u in us])
    sigma = np.sqrt(np.mean(np.square(eu), axis=0))
    floor = float(np.median(sigma))
    if not floor > 0:
        return None
    sigma = np.maximum(sigma, floor)
    if not with_t2:
        return Predictors(order, scale, ar, sigma)
    codes = np.concatenate([c for _, c in parts])
    centre = codes.mean(axis=0)
    values, vectors = np.linalg.eigh(np.cov(codes.T).reshape(codes.shape[1], codes.shape[1]))
    top = float(values[-1])
    if not top > 0:
        return Predictors(order, scale, ar, sigma)
    keep = values > top * WHITEN_RCOND
    whiten = vectors[:, keep] / np.sqrt(values[keep])
    ws = [(c - centre) @ whiten for _, c in parts]
    x = np.concatenate([_design(w, order) for w in ws])
    y = np.concatenate([w[order:] for w in ws])
    rho = RIDGE_PER_COEFFICIENT * order * whiten.shape[1] ** 2 if ridge is None else ridge
    penalty = rho * len(x) * np.diag(np.r_[0.0, np.ones(x.shape[1] - 1)])
    var = np.linalg.solve(x.T @ x + penalty, x.T @ y)
    ew = y - x @ var
    cov = np.atleast_2d(np.cov(ew.T))
    return Predictors(order, scale, ar, sigma, centre, whiten, var, np.linalg.pinv(cov))


class PredictorState:
    """The last `order` rows of a record, to predict the next rows of it fed
    chunk by chunk (see the module's description)."""

    def __init__(self, predictors: Predictors) -> None:
        self.predictors = predictors
        self.restart()

    def restart(self) -> None:
        """A new record begins: its first rows have no prediction."""
        self._r: Matrix | None = None
        self._c: Matrix | None = None

    def advance(self, normalised: Matrix, code: Matrix) -> tuple[Matrix, Matrix | None]:
        """Q_e and T²_e of the next rows: NaN where a row has fewer than
        `order` finite predecessors in its record, inf where the row itself
        is no finite number."""
        pred = self.predictors
        p = pred.order
        r = np.asarray(normalised, dtype=np.float64)
        c = np.asarray(code, dtype=np.float64)
        n = len(r)
        every_r = r if self._r is None else np.vstack([self._r, r])
        every_c = c if self._c is None else np.vstack([self._c, c])
        held = len(every_r) - n
        self._r, self._c = every_r[len(every_r) - min(p, len(every_r)):].copy(), \
            every_c[len(every_c) - min(p, len(every_c)):].copy()
        q = np.full(n, np.nan)
        t2 = np.full(n, np.nan) if pred.has_t2 else None
        first = max(0, p - held)         # the first of these rows with p predecessors
        if first < n:
            with np.errstate(all="ignore"):
                qs, ts = pred.statistics(every_r, every_c)
            q[first:] = qs[len(qs) - (n - first):]
            if t2 is not None and ts is not None:
                t2[first:] = ts[len(ts) - (n - first):]
        with np.errstate(all="ignore"):
            # A residual too large to square (a value far past the training
            # range) counts as none.
            size = np.sum(np.square(every_r / pred.scale), axis=1)
        bad: Flags = np.asarray(~(np.isfinite(size) & np.isfinite(every_c).all(axis=1)),
                                dtype=np.bool_)
        if bad.any():
            # A row that is no number is beyond any limit; the rows it would
            # predict have no prediction.
            own = bad[held:]
            behind: Flags = np.zeros(len(bad), dtype=np.bool_)
            for k in range(1, p + 1):
                behind[k:] = behind[k:] | bad[:len(bad) - k]
            shadow = behind[held:] & ~own
            for values in (q, t2):
                if values is not None:
                    values[shadow] = np.nan
                    values[own] = np.inf
        return q, t2
