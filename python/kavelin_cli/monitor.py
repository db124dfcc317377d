"""Multivariate monitoring around the network's reconstruction.

Three statistics per sample, each with a limit fitted on calibration rows:

- Q, the squared prediction error over every column: the sum of the squared
  normalised residuals (observed − reconstructed on the scaler's 0..1 scale).
  Its limit is Box's weighted chi-square approximation g·χ²(h) with
  g = var/(2·mean) and h = 2·mean²/var of the calibration Q values; the
  empirical quantile is kept beside it.
- Hotelling's T² on the code layer (the sigmoid outputs), with the code's
  mean and covariance from the calibration rows and the F-distribution limit
  for a new observation, k(n−1)(n+1)/(n(n−k))·F(k, n−k).
- The first column's normalised residual against the module's own ±spe.

Everything here is NumPy and scipy.stats on arrays; nothing reads or writes
files. A statistic that the calibration rows cannot support is left out
(None) with a one-line warning, never given a NaN or infinite limit.
"""

import math
from dataclasses import dataclass, field

import numpy as np

DEFAULT_CONFIDENCE = 0.99
DEFAULT_CALIBRATION = 0.2
MIN_Q_ROWS = 10
# Directions of the code's covariance whose eigenvalue is below this share of
# the largest carry no information T² could use; dividing by them would blow
# noise up into alarms. They are dropped (pseudo-inverse) with a warning.
COVARIANCE_RCOND = 1e-8


# ---------------------------------------------------------------- calibration split

@dataclass(frozen=True)
class Split:
    """Which rows train the network and which rows the limits are fitted on
    (ascending row indices). With a share of 0 there is no held-out part and
    `calibration` is the training rows themselves."""
    train: np.ndarray
    calibration: np.ndarray
    share: float
    tail: bool
    seed: object  # the seed the random choice was drawn with; None for the tail or share 0

    @property
    def held_out(self):
        return self.share > 0


def split_rows(n_rows, share, *, seed=None, tail=False):
    """Keep round(share·n_rows) rows (at least one when share > 0) out of
    training: the last rows with tail=True, else a random choice drawn with
    seed (a fresh seed is drawn and returned in Split.seed when seed is None,
    so that the choice can be repeated from the model file)."""
    if not (0.0 <= share < 1.0) or math.isnan(share):
        raise ValueError(f"the calibration share must be at least 0 and below 1, not {share}")
    every = np.arange(n_rows)
    if share == 0:
        return Split(every, every, 0.0, False, None)
    held = max(1, int(math.floor(share * n_rows + 0.5)))
    if held >= n_rows:
        raise ValueError(f"{n_rows} rows are too few to hold out a calibration share of "
                         f"{share:g} and still train on some")
    if tail:
        return Split(every[:n_rows - held], every[n_rows - held:], float(share), True, None)
    if seed is None:
        seed = int(np.random.SeedSequence().generate_state(1)[0])
    chosen = np.zeros(n_rows, dtype=bool)
    chosen[np.random.default_rng(seed).permutation(n_rows)[:held]] = True
    return Split(every[~chosen], every[chosen], float(share), False, seed)


# ---------------------------------------------------------------- the statistics

def q_values(normalised):
    """Q per row: the sum over every column of the squared normalised residual."""
    return np.sum(np.square(normalised), axis=1)


def contributions(normalised):
    """Each column's part of Q per row (they add up to Q)."""
    return np.square(normalised)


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
    mean: np.ndarray         # (k,) code mean of the calibration rows
    inverse: np.ndarray      # (k, k) inverse (or pseudo-inverse) of their covariance
    rank: int                # directions T² measures; k unless the covariance is singular
    limit: float
    rows: int


def box_limit(mean, var, confidence):
    """Box's g·χ²(h) quantile for a statistic with the given mean and variance."""
    from scipy import stats

    g = var / (2.0 * mean)
    h = 2.0 * mean * mean / var
    return g, h, float(g * stats.chi2.ppf(confidence, h))


def t2_limit(k, n, confidence):
    """The limit of T² for a new observation, k measured directions and n
    calibration rows: k(n−1)(n+1)/(n(n−k))·F(k, n−k)."""
    from scipy import stats

    return float(k * (n - 1) * (n + 1) / (n * (n - k)) * stats.f.ppf(confidence, k, n - k))


def fit_q(q, confidence, warn):
    """Q's limit from calibration Q values, or None (with a warning) when they
    cannot give one."""
    q = np.asarray(q, dtype=np.float64)
    n = len(q)
    if n < MIN_Q_ROWS:
        warn(f"only {n} calibration row{'s' if n != 1 else ''}, fewer than {MIN_Q_ROWS}: "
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


def fit_t2(code, confidence, warn):
    """T²'s mean, inverse covariance and limit from the calibration rows' code
    layer, or None (with a warning) when they cannot give them."""
    code = np.asarray(code, dtype=np.float64)
    n, k = code.shape
    if n < k + 2:
        warn(f"only {n} calibration row{'s' if n != 1 else ''} for a code of width {k} "
             f"(T² needs at least {k + 2}): the T² limit is left out")
        return None
    mean = code.mean(axis=0)
    centred = code - mean
    cov = centred.T @ centred / (n - 1)
    values, vectors = np.linalg.eigh(cov)
    top = float(values[-1])
    if not top > 0:
        warn("the code layer does not vary over the calibration rows (every sigmoid "
             "saturated or constant): the T² limit is left out")
        return None
    keep = values > top * COVARIANCE_RCOND
    rank = int(keep.sum())
    if rank < k:
        warn(f"the code layer's covariance is singular or nearly so ({k - rank} of {k} "
             f"directions do not vary): T² uses its pseudo-inverse over the other {rank}")
    inverse = (vectors[:, keep] / values[keep]) @ vectors[:, keep].T
    limit = t2_limit(rank, n, confidence)
    return T2Fit(mean, inverse, rank, limit, n)


def t2_values(code, fit):
    """Hotelling's T² per row of the code layer."""
    centred = np.asarray(code, dtype=np.float64) - fit.mean
    return np.einsum("ij,jk,ik->i", centred, fit.inverse, centred)


# ---------------------------------------------------------------- the fitted monitor

@dataclass
class Monitor:
    """The limits a model holds beside the module's own spe."""
    confidence: float
    q: QFit = None
    t2: T2Fit = None
    residual_scale: np.ndarray = None   # per column: RMS normalised residual of the calibration rows
    calibration: dict = field(default_factory=dict)


def fit(normalised, code, confidence, warn, calibration=None):
    """Fit Q, T² and the per-column residual scale on calibration rows
    (normalised residuals and code layer of the same rows)."""
    normalised = np.asarray(normalised, dtype=np.float64)
    scale = np.sqrt(np.mean(np.square(normalised), axis=0)) if len(normalised) else None
    return Monitor(confidence=float(confidence),
                   q=fit_q(q_values(normalised), confidence, warn),
                   t2=fit_t2(code, confidence, warn),
                   residual_scale=scale, calibration=dict(calibration or {}))


def top_columns(shares, columns, count=3):
    """The count columns with the largest share, largest first, as
    (name, share) pairs; shares is one row of per-column values."""
    order = np.argsort(-np.asarray(shares), kind="stable")[:count]
    return [(columns[i], float(shares[i])) for i in order]
