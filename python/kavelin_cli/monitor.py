"""Multivariate monitoring around the network's reconstruction.

Three statistics per sample, each with a limit fitted on calibration rows:

- Q, the squared prediction error over every column: the sum of the squared
  normalised residuals (observed − reconstructed on the scaler's 0..1 scale).
  Its limit is Box's weighted chi-square approximation g·χ²(h) with
  g = var/(2·mean) and h = 2·mean²/var of the calibration Q values; the
  empirical quantile is kept beside it.
- Hotelling's T² on the code layer (the sigmoid outputs), with the code's
  mean and covariance from the calibration rows. Its limit is the larger of
  the F-distribution limit for a new observation,
  k(n−1)(n+1)/(n(n−k))·F(k, n−k), which holds for normally distributed codes,
  and Box's g·χ²(h) of the calibration rows' leave-one-out T² (each row
  measured against the mean and covariance of the others, as a new
  observation is), which follows the codes as they are.
- The first column's normalised residual against the module's own ±spe.

The alarm is any of the three. So that the alarm, not each statistic, holds
the confidence c, the Q and T² limits are each fitted at c^(1/m) for the m of
them the model holds (Šidák); the first column's limit is the module's.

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
        raise ValueError(f"only {n_rows} row{'s' if n_rows != 1 else ''}: too few to hold out "
                         f"a calibration share of {share:g} and still train on some "
                         "(--calibration 0 calibrates on the training rows)")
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
    limit: float             # the larger of f_limit and loo_limit
    rows: int
    f_limit: float = None    # the F limit for a new observation (normal codes)
    loo_limit: float = None  # Box's g·χ²(h) of the leave-one-out T²; None when it has none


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


def each_confidence(confidence, m):
    """The confidence of each of m limits whose alarms are joined, so that
    the joined alarm holds confidence: c^(1/m) (Šidák)."""
    return confidence ** (1.0 / m) if m > 1 else confidence


def fit_q(q, confidence, warn):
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


def fit_t2(code, confidence, warn):
    """T²'s mean, inverse covariance and limit from the calibration rows' code
    layer, or None (with a warning) when they cannot give them."""
    code = np.asarray(code, dtype=np.float64)
    n, k = code.shape
    if n < k + 2:
        warn(f"only {n} calibration row{'s' if n != 1 else ''} for a code of width {k} "
             f"(T² needs at least {k + 2}): the T² limit is left out")
        return None
    if not np.isfinite(code).all():
        warn("the code layer on the calibration rows is not all finite numbers: the T² "
             "limit is left out")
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
    f_limit = t2_limit(rank, n, confidence)
    loo_limit = None
    loo = leave_one_out_t2(np.sum((centred @ inverse) * centred, axis=1), n)
    if np.isfinite(loo).all():
        loo_mean, loo_var = float(np.mean(loo)), float(np.var(loo, ddof=1))
        if loo_mean > 0 and loo_var > 0 and math.isfinite(loo_var):
            loo_limit = box_limit(loo_mean, loo_var, confidence)[2]
            loo_limit = loo_limit if math.isfinite(loo_limit) else None
    limit = f_limit if loo_limit is None else max(f_limit, loo_limit)
    return T2Fit(mean, inverse, rank, limit, n, f_limit, loo_limit)


def leave_one_out_t2(t2, n):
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


def t2_values(code, fit):
    """Hotelling's T² per row of the code layer."""
    centred = np.asarray(code, dtype=np.float64) - fit.mean
    return np.sum((centred @ fit.inverse) * centred, axis=1)


# ---------------------------------------------------------------- the fitted monitor

@dataclass
class Monitor:
    """The limits a model holds beside the module's own spe. confidence is
    the alarm's; limit_confidence the one each of Q and T² is fitted at
    (each_confidence of it; None: the same as confidence, as in model files
    written before the two shared it)."""
    confidence: float
    q: QFit = None
    t2: T2Fit = None
    residual_scale: np.ndarray = None   # per column: RMS normalised residual of the calibration rows
    calibration: dict = field(default_factory=dict)
    limit_confidence: float = None


def fit(normalised, code, confidence, warn, calibration=None):
    """Fit Q, T² and the per-column residual scale on calibration rows
    (normalised residuals and code layer of the same rows)."""
    normalised = np.asarray(normalised, dtype=np.float64)
    scale = np.sqrt(np.mean(np.square(normalised), axis=0)) if len(normalised) else None
    q, each = q_values(normalised), each_confidence(confidence, 2)
    qfit, t2fit = fit_q(q, each, warn), fit_t2(code, each, warn)
    # With one of the two left out, the other alone holds the confidence (its
    # warnings, if any, were said on the first fit).
    if qfit is None and t2fit is not None:
        t2fit = fit_t2(code, confidence, lambda text: None)
    elif t2fit is None and qfit is not None:
        qfit = fit_q(q, confidence, lambda text: None)
    return Monitor(confidence=float(confidence), q=qfit, t2=t2fit,
                   residual_scale=scale, calibration=dict(calibration or {}),
                   limit_confidence=each_confidence(
                       confidence, (qfit is not None) + (t2fit is not None)))


def statistic_confidence(mon):
    """The confidence each of the model's Q and T² limits was fitted at."""
    return mon.confidence if mon.limit_confidence is None else mon.limit_confidence


def top_columns(shares, columns, count=3):
    """The count columns with the largest share, largest first, as
    (name, share) pairs; shares is one row of per-column values."""
    order = np.argsort(-np.asarray(shares), kind="stable")[:count]
    return [(columns[i], float(shares[i])) for i in order]


# ---------------------------------------------------------------- scoring

# The per-sample flags, in the order of the scores' columns, with the words
# the summary uses for them.
FLAGS = (("q_out", "Q"), ("t2_out", "T²"), ("out_of_limit", "first column"))


def score_columns(columns, normalised, code, spe, mon):
    """The monitoring columns of the scores for rows with these normalised
    residuals and code layer: residual_<col>, q, q_out, t2, t2_out,
    out_of_limit and alarm. q_out and t2 / t2_out are left out when the model
    holds no such limit; alarm is any flag that is there."""
    data = {f"residual_{c}": normalised[:, i] for i, c in enumerate(columns)}
    q = q_values(normalised)
    data["q"] = q
    alarm = np.abs(normalised[:, 0]) > spe
    if mon is not None and mon.q is not None:
        data["q_out"] = q > mon.q.limit
        alarm = alarm | data["q_out"]
    if mon is not None and mon.t2 is not None:
        data["t2"] = t2_values(code, mon.t2)
        data["t2_out"] = data["t2"] > mon.t2.limit
        alarm = alarm | data["t2_out"]
    data["out_of_limit"] = np.abs(normalised[:, 0]) > spe
    data["alarm"] = alarm
    return data


def shares(normalised):
    """Each column's share of Q per row (rows of zero Q share nothing)."""
    parts = contributions(normalised)
    total = parts.sum(axis=1, keepdims=True)
    return np.divide(parts, total, out=np.zeros_like(parts), where=total > 0)


@dataclass
class AlarmRow:
    sample: int
    label: object          # the value of the index/time column, or None
    q: float
    t2: float              # NaN when the model has no T²
    residual0: float
    kinds: list            # the names of the flags raised
    top: list              # (column, share of Q) of the largest contributors


class Tally:
    """What a scoring run reports, fed chunk by chunk: the count of each flag,
    the mean share of Q of each column over the alarms, the alarm rows (up to
    keep_rows of them) and, for the charts, the three statistics per sample."""

    def __init__(self, columns, *, series=False, sample=None, keep_rows=500):
        self.columns = list(columns)
        self.rows = 0
        self.counts = {name: 0 for name, _ in FLAGS}
        self.counts["alarm"] = 0
        self.present = set()
        self.alarm_share_sum = np.zeros(len(columns))
        self.sample, self.sample_share, self.sample_row = sample, None, None
        self.keep_rows, self.alarm_rows = keep_rows, []
        self.largest_residual0 = 0.0
        self._series = ({"q": [], "t2": [], "residual0": [], "alarm": [], "x": []}
                        if series else None)

    def add(self, scores, labels=None):
        """One chunk of scores (a frame or dictionary with the columns of
        score_columns); labels: the index/time column's values of its rows,
        if there is one."""
        data = {name: np.asarray(scores[name]) for name in
                ("q", "t2", "alarm", *self.counts) if name in scores}
        normalised = np.column_stack([np.asarray(scores[f"residual_{c}"], dtype=np.float64)
                                      for c in self.columns])
        labels = None if labels is None else np.asarray(labels)
        n = len(normalised)
        start, self.rows = self.rows, self.rows + n
        for name in self.counts:
            if name in data:
                self.present.add(name)
                self.counts[name] += int(np.count_nonzero(data[name]))
        alarm = data["alarm"].astype(bool)
        part = shares(normalised)
        self.alarm_share_sum += part[alarm].sum(axis=0)
        t2 = data.get("t2")

        def row(i):
            return AlarmRow(
                sample=start + int(i), label=None if labels is None else labels[i],
                q=float(data["q"][i]), t2=float(t2[i]) if t2 is not None else float("nan"),
                residual0=float(normalised[i, 0]),
                kinds=[word for name, word in FLAGS if name in data and data[name][i]],
                top=top_columns(part[i], self.columns))

        if self.sample is not None and start <= self.sample < self.rows:
            self.sample_share = part[self.sample - start]
            self.sample_row = row(self.sample - start)
        if n:
            self.largest_residual0 = max(self.largest_residual0,
                                         float(np.max(np.abs(normalised[:, 0]))))
        for i in np.flatnonzero(alarm)[:max(0, self.keep_rows - len(self.alarm_rows))]:
            self.alarm_rows.append(row(i))
        if self._series is not None:
            self._series["q"].append(data["q"].astype(np.float64))
            self._series["t2"].append(t2.astype(np.float64) if t2 is not None
                                      else np.full(n, np.nan))
            self._series["residual0"].append(normalised[:, 0].copy())
            self._series["alarm"].append(alarm.copy())
            self._series["x"].append(labels if labels is not None
                                     else np.arange(start, self.rows))

    def series(self, name):
        parts = self._series[name]
        return np.concatenate(parts) if parts else np.zeros(0)

    def alarm_shares(self):
        """The mean share of Q of each column over the alarms (None without alarms)."""
        n = self.counts["alarm"]
        return self.alarm_share_sum / n if n else None

    def line(self, spe, mon, column0):
        """The summary: count and share of each kind of alarm, and the columns
        that contribute most to Q in the alarms."""
        n = self.rows

        def count(name):
            k = self.counts[name]
            return f"{k} ({100.0 * k / n:.1f}%)" if n else "0"

        kinds = []
        if "q_out" in self.present:
            kinds.append(f"Q beyond its limit {mon.q.limit:.4g}: {count('q_out')}")
        if "t2_out" in self.present:
            kinds.append(f"T² beyond its limit {mon.t2.limit:.4g}: {count('t2_out')}")
        kinds.append(f"'{column0}' beyond the SPE limit ±{spe:.4g}: {count('out_of_limit')} "
                     f"(largest |residual| {self.largest_residual0:.4g})")
        text = f"alarms {count('alarm')}; " + ", ".join(kinds)
        mean = self.alarm_shares()
        if mean is not None:
            top = ", ".join(f"{c} {100.0 * s:.0f}%"
                            for c, s in top_columns(mean, self.columns))
            text += f"; largest shares of Q in the alarms: {top}"
        return text
