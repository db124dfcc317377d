"""Time-aware monitoring measured on normal records nothing was fitted on:
today's library ("before") beside the treatment proposed for it ("after"),
and dynamic PCA given each treatment, for the benchmarks tep_grid.py,
tep_plant.py and plant_event.py.

Both treatments start from the same fitted network (or PCA) and the same
records; a record is one run in time order, so lags, predictors and EWMAs
start afresh in each. Until the package has the "after" method, `after`
prototypes it in NumPy on what a fitted model gives
(`model.network.residuals(rows)`: normalised residuals and codes); to
measure the package's own implementation instead, replace `after` (one
function) by a call of the library.

The "after" treatment, per statistic S (Q and T²):

1. Decorrelated statistics. On the training rows (the rows the network
   learnt from, never the calibration rows) fit one-step-ahead predictors:
   per column j of the scaled residual u = r / s (s the calibration RMS per
   column, at least the median of them, as Q divides today),
   u_t,j = a_j + Σ_k φ_jk u_t−k,j (least squares, k = 1..P); on the code
   whitened by the training codes' covariance, w = (c − μ)·W with
   W = V Λ^−½, a ridge VAR(P) w_t = b + Σ_k B_k w_t−k (ridge ρ·n on the
   lag coefficients, not the intercept). The prediction errors e_u, e_w
   replace u and c: Q_e = Σ_j (e_u,j / σ_j)², σ_j the RMS of e_u,j on the
   training rows (at least their median); T²_e = e_wᵀ Σ_e⁻¹ e_w, Σ_e the
   covariance of the training rows' e_w. A record's first P rows have no
   prediction and are never in alarm.
2. Smoothed statistic: z_t = λ·S_t + (1 − λ)·z_t−1, z_0 the calibration
   mean m of S.
3. Its limit: Box's g·χ²(h) with the mean m and the variance
   v = v_w·f(λ, ρ) + v_w·τ/n + (κ·m)², where v_w and ρ are the calibration
   values' variance and autocorrelations (within each record, pooled over
   records), f(λ, ρ) = λ/(2 − λ)·(1 + 2 Σ (1 − λ)^k ρ_k) as today, τ the
   integrated correlation time and n the calibration rows, and κ the
   allowance for a level that moves from run to run:
   * with one record, κ = KAPPA_ONE (0.08: the smoothed statistic of a new
     run may sit 8 % above the calibration's level without alarming);
   * with R ≥ 3 records, κ = the relative spread of the R records' mean
     calibration S, sd(m_r)/m, times its upper 90 % bound factor
     √((R − 1)/χ²_0.10(R − 1)); with 2 records the larger of that spread
     and KAPPA_ONE.
4. The alarm: z_Q > limit_Q or z_T² > limit_T², each limit at √confidence,
   then K of N persistence.
"""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np
from scipy import stats as sps
from scipy.signal import lfilter

from kavelin_monitor import dynamics

KAPPA_ONE = 0.08
ORDER = 2           # P, the predictors' order
RIDGE = 1e-2        # ρ of the code's VAR
UPPER = 0.10        # κ's bound from several records: the upper (1 − UPPER) bound


def ewma(x, lam, start):
    x = np.asarray(x, dtype=np.float64)
    if lam >= 1.0 or not x.size:
        return x
    out, _ = lfilter([lam], [1.0, -(1.0 - lam)], x, zi=np.array([(1.0 - lam) * start]))
    return out


def persist(flags, k, n):
    return dynamics.Persistence(k, n).advance(flags)


def box(values, confidence):
    m, v = float(np.mean(values)), float(np.var(values, ddof=1))
    return v / (2 * m) * sps.chi2.ppf(confidence, 2 * m * m / v)


def _lagmat(x, p):
    return np.hstack([x[p - k:len(x) - k] for k in range(1, p + 1)])


class Raw:
    """Q and T² of a model's residuals and codes as the library computes them
    (Q over the calibration spread floored at its median; T² against the
    training codes' centre and covariance). train, calibration: lists of
    (residuals, codes) per record."""

    def __init__(self, train, calibration):
        r_cal = np.concatenate([r for r, _ in calibration])
        c_tr = np.concatenate([c for _, c in train])
        s = np.sqrt(np.mean(np.square(r_cal), axis=0))
        self.s = np.maximum(s, np.median(s))
        self.mu = c_tr.mean(axis=0)
        w, v = np.linalg.eigh(np.cov(c_tr.T))
        keep = w > w[-1] * 1e-10
        self.inv = (v[:, keep] / w[keep]) @ v[:, keep].T
        self.skip = 0

    def stats(self, r, c):
        d = c - self.mu
        return np.sum(np.square(r / self.s), axis=1), np.sum((d @ self.inv) * d, axis=1)


class Decorrelated(Raw):
    """Q and T² of the one-step-ahead prediction errors (module docstring,
    step 1), predictors fitted on the training rows of each record."""

    def __init__(self, train, calibration, order=ORDER, ridge=RIDGE):
        super().__init__(train, calibration)
        p = self.skip = order
        c_all = np.concatenate([c for _, c in train])
        w, v = np.linalg.eigh(np.cov(c_all.T))
        keep = w > w[-1] * 1e-10
        self.whiten = v[:, keep] / np.sqrt(w[keep])
        us = [r / self.s for r, _ in train]
        ws = [(c - self.mu) @ self.whiten for _, c in train]
        y = np.concatenate([u[p:] for u in us])
        self.ar = np.empty((y.shape[1], p + 1))
        for j in range(y.shape[1]):
            x = np.concatenate([_lagmat(u[:, [j]], p) for u in us])
            x1 = np.hstack([np.ones((len(x), 1)), x])
            self.ar[j] = np.linalg.lstsq(x1, y[:, j], rcond=None)[0]
        xw = np.concatenate([np.hstack([np.ones((len(w_) - p, 1)), _lagmat(w_, p)]) for w_ in ws])
        yw = np.concatenate([w_[p:] for w_ in ws])
        pen = ridge * len(xw) * np.diag(np.r_[0.0, np.ones(xw.shape[1] - 1)])
        self.var = np.linalg.solve(xw.T @ xw + pen, xw.T @ yw)
        eu = np.concatenate([self._eu(u) for u in us])
        self.sigma = np.sqrt(np.mean(np.square(eu), axis=0))
        self.sigma = np.maximum(self.sigma, np.median(self.sigma))
        self.e_inv = np.linalg.pinv(np.cov((yw - xw @ self.var).T))

    def _eu(self, u):
        p = self.skip
        pred = self.ar[:, 0] + sum(self.ar[:, k] * u[p - k:len(u) - k] for k in range(1, p + 1))
        return u[p:] - pred

    def stats(self, r, c):
        p = self.skip
        eu = self._eu(r / self.s) / self.sigma
        w = (c - self.mu) @ self.whiten
        ew = w[p:] - np.hstack([np.ones((len(w) - p, 1)), _lagmat(w, p)]) @ self.var
        return np.sum(np.square(eu), axis=1), np.sum((ew @ self.e_inv) * ew, axis=1)


def level_allowance(means, kappa_one=KAPPA_ONE):
    """κ of the module docstring from the records' mean calibration values."""
    r = len(means)
    if r == 1:
        return kappa_one
    spread = float(np.std(means, ddof=1) / np.mean(means))
    if r == 2:
        return max(spread, kappa_one)
    return spread * math.sqrt((r - 1) / sps.chi2.ppf(UPPER, r - 1))


@dataclass
class Limit:
    mean: float
    limit: float
    kappa: float


def fit_limit(values, lam, confidence, kappa=None):
    """The smoothed limit of one statistic from its calibration values, a
    list of series (one per record); kappa None: level_allowance."""
    xs = [np.asarray(x, dtype=np.float64) for x in values]
    every = np.concatenate(xs)
    mean = float(every.mean())
    if kappa is None:
        kappa = level_allowance([float(x.mean()) for x in xs])
    far = int(math.ceil(5 * dynamics.memory(lam)))
    cov = np.zeros(far + 1)
    for x in xs:
        d = x - x.mean()
        cov += np.array([d[k:] @ d[:len(d) - k] / len(d) for k in range(far + 1)]) * len(d)
    cov /= len(every)
    rho = cov[1:] / cov[0]
    tau = dynamics.correlation_time(rho)
    z_var = (cov[0] * dynamics.variance_factor(lam, rho) + cov[0] * tau / len(every)
             + (kappa * mean) ** 2)
    g, h = z_var / (2 * mean), 2 * mean * mean / z_var
    return Limit(mean, float(g * sps.chi2.ppf(confidence, h)), float(kappa))


class After:
    """The proposed alarm. train, calibration: per fitting record the
    (residuals, codes) of its training rows and of its calibration rows."""

    def __init__(self, train, calibration, lam, k, n, confidence, decorrelate=True,
                 kappa=None):
        self.stat = (Decorrelated if decorrelate else Raw)(train, calibration)
        each = math.sqrt(confidence)
        cal = [self.stat.stats(r, c) for r, c in calibration]
        self.lam, self.k, self.n = lam, k, n
        self.limits = [fit_limit([s[i] for s in cal], lam, each, kappa) for i in range(2)]

    def alarm(self, residuals, codes):
        """The alarm of one record (its rows in time order)."""
        qt = self.stat.stats(residuals, codes)
        flags = np.zeros(len(qt[0]), dtype=bool)
        for s, lim in zip(qt, self.limits):
            flags |= ewma(s, self.lam, lim.mean) > lim.limit
        return np.r_[np.zeros(self.stat.skip, dtype=bool), persist(flags, self.k, self.n)]


class TodayLimits(After):
    """Today's smoothed limits (the library's fit_ewma_limit on the
    calibration rows) on Raw statistics: what dynamic PCA gets as "before"."""

    def __init__(self, train, calibration, lam, k, n, confidence):
        self.stat = Raw(train, calibration)
        each = math.sqrt(confidence)
        cal = [self.stat.stats(r, c) for r, c in calibration]
        self.lam, self.k, self.n = lam, k, n
        self.limits = []
        for i in range(2):
            f = dynamics.fit_ewma_limit(np.concatenate([s[i] for s in cal]), lam, each, "acf")
            self.limits.append(Limit(f.mean, f.limit, 0.0))


class PcaSeries:
    """Standardised PCA (components for 90 % of the variance) fitted on the
    training rows: its residuals and scores play the network's residuals and
    codes."""

    def __init__(self, train_rows, share=0.9):
        from sklearn.decomposition import PCA
        from sklearn.preprocessing import StandardScaler

        self.scaler = StandardScaler().fit(train_rows)
        self.pca = PCA(n_components=share, svd_solver="full").fit(
            self.scaler.transform(train_rows))

    def __call__(self, rows):
        z = self.scaler.transform(rows)
        scores = self.pca.transform(z)
        return z - self.pca.inverse_transform(scores), scores


def network_series(model):
    def series(rows):
        res = model.network.residuals(np.asarray(rows, dtype=np.float64))
        return res.normalised, res.code
    return series


def after(series, records, lags, ntrain, lam, k, n, confidence, decorrelate=True):
    """The proposed alarm fitted on `records` (each a matrix of one normal run,
    not lagged): rows lagged within each record, the first `ntrain` lagged
    rows of each the training part, the rest its calibration part. series:
    lagged rows -> (residuals, codes). Returns a function record -> alarm per
    row (its first `lags` rows, without predecessors, never in alarm)."""
    parts = [series(dynamics.lagged(x, lags)) for x in records]
    train = [(r[:ntrain], c[:ntrain]) for r, c in parts]
    cal = [(r[ntrain:], c[ntrain:]) for r, c in parts]
    detector = After(train, cal, lam, k, n, confidence, decorrelate)

    def alarm(record):
        r, c = series(dynamics.lagged(record, lags))
        return np.r_[np.zeros(lags, dtype=bool), detector.alarm(r, c)]
    alarm.detector = detector
    return alarm


def today_limits(series, records, lags, ntrain, lam, k, n, confidence):
    """Today's smoothed limits fitted on the calibration rows of `records`
    (for dynamic PCA, which the library does not fit)."""
    parts = [series(dynamics.lagged(x, lags)) for x in records]
    detector = TodayLimits([(r[:ntrain], c[:ntrain]) for r, c in parts],
                           [(r[ntrain:], c[ntrain:]) for r, c in parts], lam, k, n, confidence)

    def alarm(record):
        r, c = series(dynamics.lagged(record, lags))
        return np.r_[np.zeros(lags, dtype=bool), detector.alarm(r, c)]
    return alarm
