"""Monitoring in time: lagged rows, EWMA of a statistic, persistence.

Every piece holds its own small state, so that a record can be fed whole, in
chunks or row by row with the same result:

- `Lagger` keeps the last `lags` rows and turns each new row into the row
  followed by its predecessors (dynamic models train on `lagged` of the
  training matrix and score through a `Lagger`); `lag_names` names the
  columns, ``name@t-k`` being the value k rows earlier.
- `Ewma` smooths a statistic, z_t = λ·x_t + (1 − λ)·z_{t−1}. It starts from
  the in-control mean of the statistic (z_0 = the calibration mean, the
  usual start of an EWMA chart: the first smoothed values are then no
  noisier than the limit allows, whereas starting at the first value would
  give the first sample the raw statistic's full spread against a limit made
  for the smoothed one). Without a mean it starts at the first value.
- `fit_ewma_limit` fits the limit of the smoothed statistic on calibration
  values that are contiguous in time. Smoothing autocorrelated values does
  not shrink their spread by λ/(2 − λ) as it does for independent ones: the
  variance of z is σ²·λ/(2 − λ)·(1 + 2·Σ_k (1 − λ)^k·ρ_k) with ρ_k the
  statistic's autocorrelation at lag k. The autocorrelation is taken from
  the calibration series (an AR(1) fit, ρ_k = φ^k, or the sample
  autocorrelation up to a lag set by the EWMA's memory); the uncertainty of
  the calibration mean (its variance σ²·τ/n, τ the integrated
  autocorrelation time) is added, since the smoothed series sits close to
  that mean. The limit is Box's g·χ²(h) with the mean and that variance.
  `calibration_shortfall` says why a calibration is too short for λ.
- `Persistence` raises the alarm when at least K of the last N flags are
  set; `persistence_rate` is the false-alarm rate that implies for a
  per-sample rate p if the flags were independent.
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Literal

import numpy as np
import numpy.typing as npt

FloatArray = npt.NDArray[np.float64]
BoolArray = npt.NDArray[np.bool_]

# A calibration for EWMA limits should span this many of the EWMA's memories
# (2 − λ)/λ and of the statistic's own correlation time.
MIN_MEMORIES = 10
# Autocorrelations estimated from fewer pairs than this are not used.
MIN_PAIRS = 20
LimitMethod = Literal["iid", "ar1", "acf"]


# ---------------------------------------------------------------- lagged rows

def _lags(lags: int) -> int:
    if isinstance(lags, bool) or not isinstance(lags, (int, np.integer)) or lags < 0:
        raise ValueError(f"the number of lags must be a whole number from 0 up, not {lags!r}")
    return int(lags)


def _matrix(chunk: npt.ArrayLike, width: int | None = None) -> FloatArray:
    m = np.asarray(chunk, dtype=np.float64)
    if m.ndim == 1:
        m = m.reshape(1, -1) if width is None or m.size == width else m.reshape(-1, 1)
    if m.ndim != 2:
        raise ValueError(f"rows must be a matrix (2 dimensions), not {m.ndim} dimensions")
    if width is not None and m.shape[1] != width:
        raise ValueError(f"rows of {m.shape[1]} columns where {width} were seen before")
    return m


def lag_names(columns: Sequence[str], lags: int) -> list[str]:
    """The columns of a lagged matrix: the columns as they are, then each of
    them one row earlier (``name@t-1``), and so on to ``name@t-<lags>``."""
    lags = _lags(lags)
    names = list(columns)
    for k in range(1, lags + 1):
        names.extend(f"{c}@t-{k}" for c in columns)
    return names


def lagged(matrix: npt.ArrayLike, lags: int) -> FloatArray:
    """The lagged matrix of a whole record: one row per row that has `lags`
    predecessors (rows `lags`.. of the record), the row first, then the row
    before it, and so on (the columns of `lag_names`)."""
    lags = _lags(lags)
    m = _matrix(matrix)
    n = m.shape[0]
    if n <= lags:
        return np.zeros((0, m.shape[1] * (lags + 1)))
    return np.hstack([m[lags - k:n - k] for k in range(lags + 1)])


class Lagger:
    """The last `lags` rows seen, to lag a record fed chunk by chunk."""

    def __init__(self, lags: int) -> None:
        self.lags = _lags(lags)
        self._held: FloatArray | None = None  # up to `lags` last rows

    @property
    def held(self) -> int:
        """Rows held from before (at most `lags`)."""
        return 0 if self._held is None else int(self._held.shape[0])

    def advance(self, chunk: npt.ArrayLike) -> tuple[FloatArray, int]:
        """Lag the next rows: (the lagged rows of those that now have `lags`
        predecessors, how many rows of the chunk have not, at the front).
        The lagged rows belong to the last rows of the chunk."""
        width = None if self._held is None else int(self._held.shape[1])
        m = _matrix(chunk, width)
        every = m if self._held is None else np.vstack([self._held, m])
        out = lagged(every, self.lags)
        warm = m.shape[0] - out.shape[0]
        self._held = every[max(0, every.shape[0] - self.lags):].copy()
        return out, warm


# ---------------------------------------------------------------- EWMA

def check_lambda(lam: float) -> float:
    """λ as a float, or ValueError unless 0 < λ ≤ 1."""
    value = float(lam)
    if not 0.0 < value <= 1.0:  # also refuses NaN
        raise ValueError(f"the EWMA weight λ must be above 0 and at most 1, not {lam!r}")
    return value


def memory(lam: float) -> float:
    """The EWMA's effective memory in rows, (2 − λ)/λ (the window of a moving
    mean with the same variance reduction)."""
    lam = check_lambda(lam)
    return (2.0 - lam) / lam


class Ewma:
    """z_t = λ·x_t + (1 − λ)·z_{t−1}, carried from chunk to chunk; z_0 is
    `start` (the statistic's calibration mean) or, without one, x_1."""

    def __init__(self, lam: float, start: float | None = None) -> None:
        self.lam = check_lambda(lam)
        self.last: float | None = None if start is None else float(start)

    def advance(self, values: npt.ArrayLike) -> FloatArray:
        x = np.asarray(values, dtype=np.float64).reshape(-1)
        out = np.empty_like(x)
        if x.size == 0:
            return out
        lam, keep = self.lam, 1.0 - self.lam
        z = float(x[0]) if self.last is None else self.last
        if lam == 1.0:
            out[:] = x
        else:
            # scipy's linear filter runs the recursion in C with z as its state.
            from scipy.signal import lfilter

            out[:], _ = lfilter([lam], [1.0, -keep], x, zi=np.array([keep * z]))
        self.last = float(out[-1])
        return out


def ewma(values: npt.ArrayLike, lam: float, start: float | None = None) -> FloatArray:
    """The EWMA of a whole series (the same as one `Ewma.advance`)."""
    return Ewma(lam, start).advance(values)


# ---------------------------------------------------------------- EWMA limits

def autocorrelation(values: npt.ArrayLike, max_lag: int) -> FloatArray:
    """The sample autocorrelation ρ_1..ρ_max_lag (biased estimator, divided
    by n, so the sequence is positive semi-definite)."""
    return pooled_autocorrelation([values], max_lag)


def pooled_autocorrelation(segments: Sequence[npt.ArrayLike], max_lag: int,
                           within: bool = False) -> FloatArray:
    """The sample autocorrelation ρ_1..ρ_max_lag of a statistic observed in
    several segments, each contiguous in time: the products of pairs within
    each segment about the mean of them all (within: about each segment's
    own mean), summed and divided by the number of values, so that no pair
    straddles two segments (one segment: `autocorrelation`)."""
    parts = [np.asarray(s, dtype=np.float64).reshape(-1) for s in segments]
    n = sum(p.size for p in parts)
    if not n:
        return np.zeros(max_lag)
    mean = sum(float(p.sum()) for p in parts) / n
    centred = [p - (p.mean() if within and p.size else mean) for p in parts]
    c0 = sum(float(c @ c) for c in centred) / n
    if not c0 > 0:
        return np.zeros(max_lag)
    return np.array([sum(float(c[k:] @ c[:c.size - k]) for c in centred if c.size > k) / n / c0
                     for k in range(1, max_lag + 1)])


def _rho(segments: Sequence[FloatArray], method: LimitMethod, lam: float,
         within: bool = False) -> FloatArray:
    """ρ_1..ρ_L for the chosen model of the statistic, L long enough that
    (1 − λ)^L is negligible or as far as the longest segment supports."""
    longest = max(s.size for s in segments)
    far = max(1, min(longest - MIN_PAIRS, int(math.ceil(5 * memory(lam)))))
    if method == "iid":
        return np.zeros(far)
    if method == "ar1":
        phi = float(np.clip(pooled_autocorrelation(segments, 1, within)[0], -0.99, 0.99))
        return np.power(phi, np.arange(1, far + 1), dtype=np.float64)
    return pooled_autocorrelation(segments, far, within)


def variance_factor(lam: float, rho: npt.ArrayLike) -> float:
    """Var(z)/Var(x) of the EWMA of a stationary series with autocorrelations
    rho (ρ_1, ρ_2, ...): λ/(2 − λ)·(1 + 2·Σ (1 − λ)^k·ρ_k), never below 0
    (estimated autocorrelations can be too negative)."""
    lam = check_lambda(lam)
    r = np.asarray(rho, dtype=np.float64).reshape(-1)
    w = (1.0 - lam) ** np.arange(1, r.size + 1)
    return max(0.0, lam / (2.0 - lam) * (1.0 + 2.0 * float(w @ r)))


def correlation_time(rho: npt.ArrayLike) -> float:
    """The integrated autocorrelation time 1 + 2·Σρ_k (at least 1), summed up
    to the first ρ_k that is not positive (beyond it sample autocorrelations
    are mostly noise): how many samples count as one for the mean."""
    r = np.asarray(rho, dtype=np.float64).reshape(-1)
    stop = np.flatnonzero(r <= 0)
    r = r[:stop[0]] if stop.size else r
    return max(1.0, 1.0 + 2.0 * float(np.sum(r)))


@dataclass(frozen=True)
class EwmaLimit:
    lam: float
    mean: float           # the calibration mean of the raw statistic (the EWMA's z_0)
    variance: float       # the variance the limit assumes for z
    limit: float          # g·χ²(h) with that mean and variance, at the confidence
    confidence: float
    method: LimitMethod
    rows: int
    correlation_time: float
    # κ: the limit allows the smoothed statistic's level to sit κ·mean away
    # from the calibration's (its variance holds (κ·mean)² besides); 0 in
    # model files written before.
    allowance: float = 0.0

    def start(self) -> Ewma:
        """A fresh EWMA of the statistic, from its calibration mean."""
        return Ewma(self.lam, self.mean)


def calibration_shortfall(rows: int, lam: float, correlation: float = 1.0) -> str | None:
    """Why `rows` contiguous calibration values are too few for EWMA limits at
    λ, or None when they are enough: they should span MIN_MEMORIES times the
    longer of the EWMA's memory (2 − λ)/λ and the statistic's correlation
    time, and give MIN_PAIRS autocorrelation pairs beyond that memory."""
    mem = memory(lam)
    span = max(mem, float(correlation))
    need = int(math.ceil(MIN_MEMORIES * span))
    if rows < need:
        what = (f"the EWMA's memory of {mem:.1f} rows (λ = {lam:g})" if mem >= correlation
                else f"the statistic's correlation time of {correlation:.1f} rows")
        return (f"{rows} calibration rows span {rows / span:.1f} times {what}; "
                f"EWMA limits need at least {MIN_MEMORIES} times, {need} rows "
                f"(or a larger λ)")
    return None


def fit_ewma_limit(values: npt.ArrayLike, lam: float, confidence: float,
                   method: LimitMethod = "acf", burn_in: int = 0) -> EwmaLimit:
    """The limit of the EWMA at λ of a statistic whose calibration values, in
    time order, are `values`; `burn_in` first values are left out (rows the
    network or the lags have not settled on). Raises ValueError when the
    values cannot give one (too few, not finite, no spread)."""
    return fit_segments_ewma_limit([values], lam, confidence, method, burn_in)


def fit_segments_ewma_limit(segments: Sequence[npt.ArrayLike], lam: float, confidence: float,
                            method: LimitMethod = "acf", burn_in: int = 0,
                            allowance: float | None = None) -> EwmaLimit:
    """The limit of the EWMA at λ of a statistic whose calibration values
    come in segments, each contiguous in time (the calibration rows of
    several records): the mean and variance are those of every value, the
    autocorrelation that of pairs within a segment (the smoothing starts
    again in each record). `burn_in` first values of each segment are left
    out. allowance: κ, a level of the smoothed statistic up to κ·mean away
    from the calibration mean allowed for (its square added to the
    variance); the variance and autocorrelation are then those within each
    segment, about its own mean, since the allowance carries the differences
    between the segments' levels. Raises ValueError when the values cannot
    give one."""
    lam = check_lambda(lam)
    if not 0.0 < confidence < 1.0:
        raise ValueError(f"the confidence must be above 0 and below 1, not {confidence!r}")
    parts = [np.asarray(s, dtype=np.float64).reshape(-1)[burn_in:] for s in segments]
    parts = [p for p in parts if p.size] or [np.zeros(0)]
    x = np.concatenate(parts)
    n = x.size
    if n < MIN_PAIRS + 2:
        raise ValueError(f"{n} calibration values are too few for an EWMA limit "
                         f"(at least {MIN_PAIRS + 2})")
    if not np.isfinite(x).all():
        raise ValueError("the calibration values are not all finite numbers")
    within = allowance is not None
    mean, var = float(x.mean()), float(x.var(ddof=1))
    if within:
        var = sum(float(np.sum(np.square(p - p.mean()))) for p in parts) / max(1, n - len(parts))
    if not (mean > 0 and var > 0):
        raise ValueError("the calibration values have no spread or a mean not above 0")
    rho = _rho(parts, method, lam, within)
    tau = 1.0 if method == "iid" else correlation_time(_rho(parts, method, 0.02, within))
    z_var = var * variance_factor(lam, rho)
    if method != "iid":
        z_var += var * tau / n  # the calibration mean is itself uncertain
    kappa = 0.0 if allowance is None else float(allowance)
    z_var += (kappa * mean) ** 2
    g, h = z_var / (2.0 * mean), 2.0 * mean * mean / z_var
    from scipy import stats  # here, not at the top: importing it takes longer than the rest

    limit = float(g * stats.chi2.ppf(confidence, h))
    return EwmaLimit(lam, mean, z_var, limit, float(confidence), method, n, tau, kappa)


# ---------------------------------------------------------------- persistence

def _k_of_n(k: int, n: int) -> tuple[int, int]:
    for name, v in (("K", k), ("N", n)):
        if isinstance(v, bool) or not isinstance(v, (int, np.integer)) or v < 1:
            raise ValueError(f"{name} of a K-of-N rule must be a whole number from 1 up, "
                             f"not {v!r}")
    if k > n:
        raise ValueError(f"K of a K-of-N rule cannot exceed N (K = {k}, N = {n})")
    return int(k), int(n)


class Persistence:
    """The alarm when at least K of the last N flags (this one included) are
    set, carried from chunk to chunk. Before N flags have been seen the
    window is the flags seen so far, so K early flags alarm as well."""

    def __init__(self, k: int, n: int) -> None:
        self.k, self.n = _k_of_n(k, n)
        self._held: BoolArray = np.zeros(0, dtype=bool)  # up to N − 1 last flags

    def advance(self, flags: npt.ArrayLike) -> BoolArray:
        f = np.asarray(flags, dtype=bool).reshape(-1)
        every = np.concatenate([self._held, f])
        counts = np.concatenate([[0], np.cumsum(every, dtype=np.int64)])
        end = np.arange(self._held.size + 1, every.size + 1)
        window = counts[end] - counts[np.maximum(0, end - self.n)]
        self._held = every[max(0, every.size - (self.n - 1)):].copy()
        return np.asarray(window >= self.k, dtype=bool)


def persistence_rate(p: float, k: int, n: int) -> float:
    """P[Bin(N, p) ≥ K]: the share of windows in alarm if each flag is set
    independently with probability p. Flags of autocorrelated statistics come
    in runs, so the real rate on normal data is higher; measure it."""
    k, n = _k_of_n(k, n)
    if not 0.0 <= p <= 1.0:
        raise ValueError(f"the per-sample rate must be from 0 to 1, not {p!r}")
    from scipy import stats

    return float(stats.binom.sf(k - 1, n, p))
