"""Multivariate monitoring around the network's reconstruction.

Three statistics per sample, each with a limit fitted on calibration rows:

- Q, the squared prediction error over every column: the sum over the
  columns of (r_j / s_j)², r_j the normalised residual (observed −
  reconstructed on the scaler's 0..1 scale) and s_j its spread on the
  calibration rows (their RMS, the model's residual_scale), so that a column
  counts by how far it is from its usual residual, not by what the min-max
  scale made of its units (a column whose range outliers stretched has small
  normalised residuals and counted little). No s_j is taken below
  Q_SCALE_FLOOR times the median of them: a column the network reconstructs
  almost exactly would otherwise turn the least drift between runs into an
  alarm (measured on the benchmarks: lower floors raise the false alarms on
  new normal data of a time-ordered model from 2.3-2.6 % to 3.7-6.9 %). The divisors
  are the model's q_scale; a model file without them (every one written
  before) has Q on the normalised residuals as they are (s_j = 1).
  Its limit is Box's weighted chi-square approximation g·χ²(h) with
  g = var/(2·mean) and h = 2·mean²/var of the calibration rows' Q values;
  the empirical quantile is kept beside it. Since the same rows give the
  spreads, each calibration row's Q for the fit divides by the spreads of
  the other rows (leave-one-out, as a new row's would): divided by spreads
  that include itself, a row's Q is small by construction (without the floor
  their mean is the number of columns exactly), and the limit too tight for
  new data.
- Hotelling's T² on the code layer (the sigmoid outputs). When rows are
  held out, its centre and covariance are those of the TRAINING rows' codes:
  they are what the network learnt as normal operation, and the held-out
  rows are then new observations to it, as the scored rows will be. Its
  limit is the largest of the F-distribution limit for a new observation,
  k(n−1)(n+1)/(n(n−k))·F(k, n−k) with n the training rows, which holds for
  normally distributed codes; Box's g·χ²(h) of the training rows'
  leave-one-out T² (each against the others), which follows the codes as
  they are and rests on many rows; and Box's g·χ²(h) of the calibration
  rows' T² values, which follows the codes on rows the network did not
  learn (the empirical quantile is kept beside it). Measuring T² from the
  calibration rows' own mean instead makes it small on those rows by
  construction, so their limit is too tight for new data, and any drift
  between the two periods puts the training rows, normal by definition,
  into alarm.
  With no rows held out (calibration share 0) the training rows are the
  calibration rows: the centre and covariance are theirs, and the limit is
  the larger of the F limit and Box's g·χ²(h) of their leave-one-out T²
  (each row measured against the mean and covariance of the others, as a
  new observation is). Model files written before the training rows were
  the reference hold their centre, inverse and limit and score as they did.
- The first column's normalised residual against the module's own ±spe.

So that an alarm joined from m statistics, not each statistic, holds the
confidence c, each of their limits is fitted at c^(1/m) (Šidák,
`each_confidence`); the first column's limit is the module's. Which of the
statistics a model holds, which of them make its alarm and how the alarm
runs in time is the monitoring model's (:mod:`kavelin_monitor.monitoring`).

Everything here is NumPy and scipy.stats on arrays; nothing reads or writes
files. A statistic that the calibration rows cannot support is left out
(None) with a one-line warning, never given a NaN or infinite limit.
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from dataclasses import dataclass

import numpy as np

from .errors import ParameterError, setting
from .network import Matrix
from .notices import Sink

DEFAULT_CONFIDENCE = 0.99
DEFAULT_CALIBRATION = 0.2
MIN_Q_ROWS = 10
# No column's residual spread counts as less than this share of the median
# spread in Q (see the module's description).
Q_SCALE_FLOOR = 1.0
# Directions of the code's covariance whose eigenvalue is below this share of
# the largest carry no information T² could use; dividing by them would blow
# noise up into alarms. They are dropped (pseudo-inverse) with a warning.
COVARIANCE_RCOND = 1e-8


# ---------------------------------------------------------------- calibration split

@dataclass(frozen=True)
class Split:
    """Which rows train the network and which rows the limits are fitted on
    (ascending row indices). With a share of 0 and one record there is no
    held-out part and `calibration` is the training rows themselves; with
    several records the last one is held out whole (see records.py)."""
    train: np.ndarray
    calibration: np.ndarray
    share: float
    tail: bool
    seed: int | None  # the seed the random choice was drawn with; None for the tail or share 0
    records: int = 1
    # A one-record calibration in time taken from blocks spread over the
    # record instead of its last rows (records.py says when): (first, stop)
    # positions of the blocks kept, of those left out, and the first row of
    # the last rows that moved away.
    blocks: tuple[tuple[int, int], ...] = ()
    left_out: tuple[tuple[int, int], ...] = ()
    moved_from: int | None = None

    @property
    def held_out(self) -> bool:
        return self.share > 0 or self.records > 1


def check_calibration(share: object) -> float:
    """The calibration share as a float, or ParameterError unless 0 ≤ share < 1."""
    number = (float(share) if isinstance(share, (int, float, np.integer, np.floating))
              and not isinstance(share, bool) else math.nan)
    if not 0.0 <= number < 1.0:  # also refuses NaN
        shown = f"{number:g}" if not math.isnan(number) else repr(share)
        raise ParameterError(f"{setting('calibration', shown)}: the calibration share must be "
                             "at least 0 and below 1", parameter="calibration")
    return number


def split_rows(n_rows: int, share: float, *, seed: int | None = None,
               tail: bool = False) -> Split:
    """Keep round(share·n_rows) rows (at least one when share > 0) out of
    training: the last rows with tail=True, else a random choice drawn with
    seed (a fresh seed is drawn and returned in Split.seed when seed is None,
    so that the choice can be repeated from the model file)."""
    share = check_calibration(share)
    every = np.arange(n_rows)
    if share == 0:
        return Split(every, every, 0.0, False, None)
    held = max(1, int(math.floor(share * n_rows + 0.5)))
    if held >= n_rows:
        raise ParameterError(f"{setting('calibration', f'{share:g}')}: only {n_rows} "
                             f"row{'s' if n_rows != 1 else ''}: too few to hold out a "
                             f"calibration share of {share:g} and still train on some "
                             f"({setting('calibration', 0)} calibrates on the training rows)",
                             parameter="calibration")
    if tail:
        return Split(every[:n_rows - held], every[n_rows - held:], float(share), True, None)
    if seed is None:
        seed = int(np.random.SeedSequence().generate_state(1)[0])
    chosen = np.zeros(n_rows, dtype=bool)
    chosen[np.random.default_rng(seed).permutation(n_rows)[:held]] = True
    return Split(every[~chosen], every[chosen], float(share), False, seed)


# ---------------------------------------------------------------- the statistics

def q_scale_floor(residual_scale: Matrix | None) -> float | None:
    """The least residual spread Q divides by: Q_SCALE_FLOOR times the median
    of residual_scale; None when the spreads give none (no columns, a spread
    that is no finite number, or a median of 0)."""
    if residual_scale is None:
        return None
    scale = np.asarray(residual_scale, dtype=np.float64)
    if not len(scale) or not np.isfinite(scale).all():
        return None
    floor = Q_SCALE_FLOOR * float(np.median(scale))
    return floor if floor > 0 else None


def q_scale(residual_scale: Matrix | None) -> Matrix | None:
    """What Q divides each column's normalised residual by: its calibration
    spread, at least q_scale_floor; None (Q of the normalised residuals as
    they are) without a floor."""
    floor = q_scale_floor(residual_scale)
    if floor is None or residual_scale is None:
        return None
    out: Matrix = np.maximum(np.asarray(residual_scale, dtype=np.float64), floor)
    return out


def q_residuals(normalised: Matrix, scale: Matrix | None = None) -> Matrix:
    """The residuals Q squares: the normalised ones over scale (as they are
    without one)."""
    if scale is None:
        return normalised
    out: Matrix = normalised / scale
    return out


def q_values(normalised: Matrix, scale: Matrix | None = None) -> Matrix:
    """Q per row: the sum over every column of the squared normalised
    residual, each divided by its scale first when there is one."""
    out: Matrix = np.sum(np.square(q_residuals(normalised, scale)), axis=1)
    return out


def contributions(normalised: Matrix, scale: Matrix | None = None) -> Matrix:
    """Each column's part of Q per row (they add up to Q)."""
    return np.square(q_residuals(normalised, scale))


def calibration_q(normalised: Matrix, residual_scale: Matrix | None) -> Matrix:
    """The calibration rows' Q the limits are fitted on: with a floor from
    residual_scale (the RMS of these rows' normalised residuals), each row's
    squared residuals over the mean square of the other rows' (each at least
    the floor squared), as a new row is measured; without one, q_values."""
    normalised = np.asarray(normalised, dtype=np.float64)
    floor = q_scale_floor(residual_scale)
    n = len(normalised)
    if floor is None or n < 2:
        return q_values(normalised, q_scale(residual_scale))
    squares = np.square(normalised)
    others = (squares.sum(axis=0) - squares) / (n - 1)
    out: Matrix = np.sum(squares / np.maximum(others, floor * floor), axis=1)
    return out


@dataclass
class QFit:
    mean: float
    var: float
    g: float
    h: float
    limit: float             # g·χ²(h) at the confidence level
    empirical_limit: float   # the same quantile of the calibration Q values
    rows: int


@dataclass
class T2Fit:
    mean: Matrix             # (k,) code mean of the reference rows
    inverse: Matrix          # (k, k) inverse (or pseudo-inverse) of their covariance
    rank: int                # directions T² measures; k unless the covariance is singular
    limit: float             # the larger of f_limit and loo_limit (or calibration_limit)
    rows: int                # the reference rows (the n of the F limit)
    f_limit: float | None = None  # the F limit for a new observation (normal codes)
    loo_limit: float | None = None  # Box's g·χ²(h) of the leave-one-out T²; None when it has none
    # With the training rows as the reference: Box's g·χ²(h) of the held-out
    # calibration rows' T², their empirical quantile, and their number.
    calibration_limit: float | None = None
    empirical_limit: float | None = None
    calibration_rows: int | None = None


def box_limit(mean: float, var: float, confidence: float) -> tuple[float, float, float]:
    """Box's g·χ²(h) quantile for a statistic with the given mean and variance."""
    from scipy import stats

    g = var / (2.0 * mean)
    h = 2.0 * mean * mean / var
    return g, h, float(g * stats.chi2.ppf(confidence, h))


def t2_limit(k: int, n: int, confidence: float) -> float:
    """The limit of T² for a new observation, k measured directions and n
    calibration rows: k(n−1)(n+1)/(n(n−k))·F(k, n−k)."""
    from scipy import stats

    return float(k * (n - 1) * (n + 1) / (n * (n - k)) * stats.f.ppf(confidence, k, n - k))


def each_confidence(confidence: float, m: int) -> float:
    """The confidence of each of m limits whose alarms are joined, so that
    the joined alarm holds confidence: c^(1/m) (Šidák)."""
    return confidence ** (1.0 / m) if m > 1 else confidence


def fit_q(q: Matrix | Sequence[float], confidence: float, warn: Sink) -> QFit | None:
    """Q's limit from calibration Q values, or None (with a warning) when they
    cannot give one."""
    q = np.asarray(q, dtype=np.float64)
    n = len(q)
    if n < MIN_Q_ROWS:
        warn(f"only {n} calibration row{'s' if n != 1 else ''}, fewer than {MIN_Q_ROWS}: "
             "the Q limit is left out")
        return None
    if not np.isfinite(q).all():
        warn("the network's residuals on the calibration rows are not all finite numbers: "
             "the Q limit is left out")
        return None
    mean, var = float(np.mean(q)), float(np.var(q, ddof=1))
    if not (mean > 0 and var > 0 and math.isfinite(mean) and math.isfinite(var)):
        warn("the calibration rows' Q has no spread (the network reconstructs them "
             "exactly): the Q limit is left out")
        return None
    g, h, limit = box_limit(mean, var, confidence)
    if not math.isfinite(limit):
        warn("the Q limit of the calibration rows is not a finite number: it is left out")
        return None
    return QFit(mean, var, g, h, limit, float(np.quantile(q, confidence)), n)


def fit_t2(code: Matrix, confidence: float, warn: Sink,
           reference: Matrix | None = None) -> T2Fit | None:
    """T²'s mean, inverse covariance and limit, or None (with a warning) when
    the rows cannot give them. code: the calibration rows' code layer;
    reference: the training rows' code layer when rows were held out (the
    centre and covariance are then theirs, and the limit is fitted on the
    calibration rows' T² as new observations; see the module's description)."""
    code = np.asarray(code, dtype=np.float64)
    held_out = reference is not None
    base = code if reference is None else np.asarray(reference, dtype=np.float64)
    rows = "training" if held_out else "calibration"
    n, k = base.shape
    if n < k + 2:
        warn(f"only {n} {rows} row{'s' if n != 1 else ''} for a code of width {k} "
             f"(T² needs at least {k + 2}): the T² limit is left out")
        return None
    if not np.isfinite(base).all() or not np.isfinite(code).all():
        warn(f"the code layer on the {rows if not held_out else 'training or calibration'} "
             "rows is not all finite numbers: the T² limit is left out")
        return None
    mean = base.mean(axis=0)
    centred = base - mean
    cov = centred.T @ centred / (n - 1)
    values, vectors = np.linalg.eigh(cov)
    top = float(values[-1])
    if not top > 0:
        warn(f"the code layer does not vary over the {rows} rows (every sigmoid "
             "saturated or constant): the T² limit is left out")
        return None
    keep = values > top * COVARIANCE_RCOND
    rank = int(keep.sum())
    if rank < k:
        warn(f"the code layer's covariance is singular or nearly so ({k - rank} of {k} "
             f"directions do not vary): T² uses its pseudo-inverse over the other {rank}")
    inverse = (vectors[:, keep] / values[keep]) @ vectors[:, keep].T
    f_limit = t2_limit(rank, n, confidence)
    loo_limit = _box_of(leave_one_out_t2(np.sum((centred @ inverse) * centred, axis=1), n),
                        confidence)
    if held_out:
        # The held-out rows are new observations to the training rows' centre;
        # a few of them give a rough fit of their tail, so the training rows'
        # own leave-one-out fit stands beside it.
        fitted = T2Fit(mean, inverse, rank, max(f_limit, loo_limit or 0.0), n, f_limit,
                       loo_limit, calibration_rows=len(code))
        t2 = t2_values(code, fitted)
        if len(t2) >= MIN_Q_ROWS:
            fitted.calibration_limit = _box_of(t2, confidence)
        if len(t2):
            fitted.empirical_limit = float(np.quantile(t2, confidence))
        if fitted.calibration_limit is not None:
            fitted.limit = max(fitted.limit, fitted.calibration_limit)
        return fitted
    limit = f_limit if loo_limit is None else max(f_limit, loo_limit)
    return T2Fit(mean, inverse, rank, limit, n, f_limit, loo_limit)


def _box_of(values: Matrix, confidence: float) -> float | None:
    """Box's g·χ²(h) quantile of these values, or None when they cannot give
    a finite one (too few, not finite, or without spread)."""
    if len(values) < 2 or not np.isfinite(values).all():
        return None
    mean, var = float(np.mean(values)), float(np.var(values, ddof=1))
    if not (mean > 0 and var > 0 and math.isfinite(var)):
        return None
    limit = box_limit(mean, var, confidence)[2]
    return limit if math.isfinite(limit) else None


def leave_one_out_t2(t2: Matrix, n: int) -> Matrix:
    """Each calibration row's T² against the mean and covariance of the other
    n − 1 rows, from its T² against all n (t2): removing row i moves the mean
    by e/(n−1) and the covariance by a rank-one term, so with a = n/(n−1)²
    its T² becomes (n/(n−1))²·(n−2)/(n−1)·t2/(1 − a·t2). A row alone in some
    direction (1 − a·t2 ≤ 0) has no finite value: infinity."""
    t2 = np.asarray(t2, dtype=np.float64)
    a = n / (n - 1) ** 2
    rest = 1.0 - a * t2
    scale = (n / (n - 1)) ** 2 * (n - 2) / (n - 1)
    return np.divide(scale * t2, rest, out=np.full_like(t2, np.inf), where=rest > 1e-12)


def t2_values(code: Matrix, fit: T2Fit) -> Matrix:
    """Hotelling's T² per row of the code layer."""
    centred = np.asarray(code, dtype=np.float64) - fit.mean
    out: Matrix = np.sum((centred @ fit.inverse) * centred, axis=1)
    return out


# ---------------------------------------------------------------- shares of Q

def shares(normalised: Matrix, scale: Matrix | None = None) -> Matrix:
    """Each column's share of Q per row (rows of zero Q share nothing; scale:
    the model's q_scale). In a row whose Q is no finite number the columns
    that are not finite share it equally (every column, when none is a
    number)."""
    with np.errstate(all="ignore"):
        parts = contributions(normalised, scale)
        total = parts.sum(axis=1, keepdims=True)
        out: Matrix = np.divide(parts, total, out=np.zeros_like(parts), where=total > 0)
        endless = ~np.isfinite(total[:, 0])
        if endless.any():
            lost = ~np.isfinite(parts[endless])
            out[endless] = lost / lost.sum(axis=1, keepdims=True)
    return out
