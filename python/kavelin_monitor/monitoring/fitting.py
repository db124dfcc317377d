"""Fitting the monitoring model: :func:`fit_limits`, once, from the
network's residuals and code layer on calibration rows.

The calibration rows come in segments (:class:`Segment`), each contiguous
in time within one record; a model of rows in time may be calibrated on
segments of several records, and its smoothed statistics are fitted so that
no smoothing crosses from one segment into the next. The raw limits are
fitted on the rows of every segment together (see :mod:`kavelin_monitor.stats`
for each statistic and its limit):

- the per-column residual scale and Q's divisors, Q's limit on the
  calibration rows' leave-one-out Q;
- T²'s centre, inverse covariance and limit: centred on the training rows'
  codes (`reference`) when the calibration rows were held out of training,
  else on the calibration rows themselves;
- the confidence shared between the statistics of the alarm (Šidák);
- with smoothing (λ < 1), the limits of the EWMA of Q and T², which allow
  for each statistic's autocorrelation within the segments; too few
  calibration rows for λ leave the raw statistics the alarm's, with a warning.
  Given the training rows' segments (a model whose calibration rows were
  held out), the statistics smoothed are those of the one-step-ahead
  prediction errors (:mod:`.predicting`, fitted on the training rows), and
  each smoothed limit allows a level that moves from run to run: its
  variance holds (κ·m)² besides, m the calibration mean and κ the
  allowance. With one record κ is KAPPA_ONE; with R ≥ 2 records it is the
  relative spread of the records' mean calibration values, sd(m_r)/m, times
  its upper (1 − ALLOWANCE_BOUND) bound factor √((R − 1)/χ²_ALLOWANCE_BOUND(R − 1))
  (with two records at least KAPPA_ONE: one spread says little); the
  variance and autocorrelation are those within each segment. The smoothed
  T² joins the alarm only when the training rows number at least
  T2_ROWS_PER_DIRECTION per direction of the code: fitted on fewer, the
  code's covariance is too rough for T² to hold its level on a new run
  (measured: a code of 77 sigmoids on 300 training rows put 6.6 % of a new
  normal run in alarm, Q alone 2.0 %). Otherwise it is scored and flagged
  beside the alarm. A step or a lasting offset shows in a prediction error
  only at its onset (the predictors then follow the new level), so the raw
  Q, smoothed against a limit fitted the same way on the raw limit's values
  (κ of one record KAPPA_LEVEL_ONE), joins the alarm too: the level of Q.
  The alarm's smoothed statistics each hold their share of its confidence.

Nothing here touches the network: refitting a model's limits on a newer
normal period (recalibration) is the same call on that period's rows.
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np

from ..dynamics import EwmaLimit, calibration_shortfall, fit_segments_ewma_limit
from ..errors import setting
from ..network import Matrix
from ..notices import Sink, quiet
from ..stats import calibration_q, each_confidence, fit_q, fit_t2, q_scale, t2_values
from .alarm import beyond_any_limit
from .model import LEVEL_FLAG, NO_PERSISTENCE, Monitor, Smoothing
from .predicting import Predictors, fit_predictors

# κ with one normal record: its smoothed statistic's level may sit this share
# of the calibration mean away from it on a new run without an alarm;
# KAPPA_ONE for the prediction errors, KAPPA_LEVEL_ONE for the raw Q, whose
# level carries the slow excursions the predictions take out. Chosen on the
# simulated plant's normal runs that the benchmarks fit on (never on a run
# they score): fitted on each of its six runs in turn and counted on the
# other five, the least of 0.05, 0.10, ... for the prediction errors, then
# for the raw Q, at which every setting the benchmarks measure holds its
# false-alarm target (3.5 %, 2.5 % for the recommended one); 0.15 left the
# recommended setting at 5.6 %, 0.25 for the raw Q a wide code without lags
# at 5.2 %.
KAPPA_ONE = 0.20
KAPPA_LEVEL_ONE = 0.30
# κ from several records is the upper (1 − ALLOWANCE_BOUND) bound of their spread.
ALLOWANCE_BOUND = 0.10
T2_ROWS_PER_DIRECTION = 10


@dataclass(frozen=True)
class Segment:
    """Rows of one record that are contiguous in time (or rows that stand
    alone: a random choice of a record's rows, for a model without
    smoothing), as the network sees them: their normalised residuals and
    code layer. record names the record the rows come from."""
    normalised: Matrix
    code: Matrix
    record: str = "the data"

    def __len__(self) -> int:
        return len(self.normalised)


def fit_limits(calibration: Sequence[Segment], confidence: float, warn: Sink, *,
               reference: Matrix | None = None, ewma: float = 1.0,
               persist: tuple[int, int] = NO_PERSISTENCE,
               how: dict[str, Any] | None = None, training: Sequence[Segment] = (),
               predictors: Predictors | None = None,
               t2_in_alarm: bool | None = None, level: bool = True) -> Monitor:
    """The monitoring model fitted on the calibration segments (see the
    module's description). reference: the training rows' code layer when
    the calibration rows were held out of training; ewma: λ of the smoothing
    (1: none); persist: the K-of-N rule the model's alarm keeps; how: the
    record of how the calibration rows were chosen, kept in
    Monitor.calibration. training: the training rows' segments, to fit the
    predictors of the smoothed statistics on; predictors: those of a model
    whose limits are fitted again (recalibration), used as they are, and
    t2_in_alarm whether its smoothed T² joined the alarm; level: whether the
    smoothed raw Q joins the alarm of smoothed prediction errors (False for
    a model written before it did, fitted again)."""
    segments = [s for s in calibration if len(s)] or list(calibration[:1])
    normalised = np.concatenate([np.asarray(s.normalised, dtype=np.float64) for s in segments])
    code = np.concatenate([np.asarray(s.code, dtype=np.float64) for s in segments])
    scale = np.sqrt(np.mean(np.square(normalised), axis=0)) if len(normalised) else None
    q, each = calibration_q(normalised, scale), each_confidence(confidence, 2)
    qfit, t2fit = fit_q(q, each, warn), fit_t2(code, each, warn, reference)
    record = dict(how or {})
    if reference is not None:
        record["t2_reference"] = "training rows"
    # With one of the two left out, the other alone holds the confidence (its
    # warnings, if any, were said on the first fit).
    if qfit is None and t2fit is not None:
        t2fit = fit_t2(code, confidence, quiet, reference)
    elif t2fit is None and qfit is not None:
        qfit = fit_q(q, confidence, quiet)
    mon = Monitor(confidence=float(confidence), q=qfit, t2=t2fit, residual_scale=scale,
                  calibration=record,
                  limit_confidence=each_confidence(confidence, (qfit is not None)
                                                   + (t2fit is not None)),
                  q_scale=q_scale(scale), persist=persist)
    flags = [name for name, fit in (("q_out", mon.q), ("t2_out", mon.t2)) if fit is not None]
    mon.alarm_flags = tuple(flags) if flags else ("out_of_limit",)
    if ewma < 1.0:
        if predictors is None and training:
            predictors = fit_predictors([(t.normalised, t.code) for t in training],
                                        np.ones(normalised.shape[1]) if mon.q_scale is None
                                        else mon.q_scale, with_t2=mon.t2 is not None)
            if predictors is None:
                warn(f"the {sum(len(t) for t in training)} training rows are too few to fit "
                     "the one-step-ahead predictors of the smoothed statistics: Q and T² are "
                     "smoothed as they are, against limits that may not hold on a new run")
        if predictors is not None:
            joined = mon.t2 is not None and (
                sum(len(t) for t in training) >= T2_ROWS_PER_DIRECTION * mon.t2.rank
                if t2_in_alarm is None else t2_in_alarm)
            ends = np.cumsum([len(s) for s in segments])[:-1]
            mon.smoothing = fit_predicted_smoothing(
                mon, segments, predictors, ewma, warn, joined,
                level=np.split(q, ends) if level and mon.q is not None else None)
        else:
            ends = np.cumsum([len(s) for s in segments])[:-1]
            series = {"q": np.split(q, ends)}
            if mon.t2 is not None:
                series["t2"] = [beyond_any_limit(t2_values(s.code, mon.t2)) for s in segments]
            mon.smoothing = fit_smoothing(mon, series, ewma, warn)
        if mon.smoothing is not None and mon.smoothing.smoothed:
            names = [name for name in ("q", "t2") if mon.smoothing.limit(name) is not None]
            if mon.smoothing.predictors is not None and not mon.smoothing.t2_in_alarm:
                names = names[:1]
            flags = [f"{name}_ewma_out" for name in names]
            if mon.smoothing.level is not None:
                flags.append(LEVEL_FLAG)
            mon.alarm_flags = tuple(flags)
    return mon


def level_allowance(means: Sequence[float], one: float = KAPPA_ONE) -> float:
    """κ of the module's description from the records' mean calibration
    values of a statistic (one per record); one: κ of one record."""
    r = len(means)
    if r < 2:
        return one
    values = np.asarray(means, dtype=np.float64)
    spread = float(np.std(values, ddof=1) / np.mean(values))
    if r == 2:
        return max(spread, one)
    from scipy import stats

    return spread * math.sqrt((r - 1) / float(stats.chi2.ppf(ALLOWANCE_BOUND, r - 1)))


def innovations(predictors: Predictors, segments: Sequence[Segment]
                ) -> dict[str, list[Matrix]]:
    """The decorrelated Q and T² of each segment's rows that have a
    prediction (its first `order` rows have none), per segment."""
    out: dict[str, list[Matrix]] = {"q": []}
    if predictors.has_t2:
        out["t2"] = []
    for s in segments:
        q, t2 = predictors.statistics(s.normalised, s.code)
        out["q"].append(beyond_any_limit(q))
        if t2 is not None:
            out["t2"].append(beyond_any_limit(t2))
    return out


def fit_predicted_smoothing(mon: Monitor, segments: Sequence[Segment],
                            predictors: Predictors, lam: float, warn: Sink,
                            joined: bool, level: Sequence[Matrix] | None = None
                            ) -> Smoothing | None:
    """The limits of the decorrelated Q and T² smoothed at λ with the level
    allowance of the records the segments come from (see the module's
    description), and with level (the raw Q the raw limit was fitted on,
    per segment) the limit of the smoothed raw Q, each at its share of the
    alarm's confidence: the smoothed Q, the smoothed T² when it joins the
    alarm (joined) and the smoothed raw Q share it; None, with a warning,
    when the calibration is too short for λ."""
    series = innovations(predictors, segments)
    if level is not None:
        series["level"] = list(level)
    records = list(dict.fromkeys(s.record for s in segments))
    each = each_confidence(mon.confidence, 1 + joined + (level is not None))
    fits: dict[str, EwmaLimit] = {}
    for name, fitted in (("q", mon.q), ("t2", mon.t2), ("level", mon.q)):
        if fitted is None or name not in series:
            continue
        parts = [v for v in series[name] if len(v)]
        means = [float(np.mean(np.concatenate([v for v, s in zip(series[name], segments)
                                               if s.record == r and len(v)] or [np.ones(0)])))
                 for r in records]
        means = [m for m in means if math.isfinite(m)]
        try:
            one = KAPPA_LEVEL_ONE if name == "level" else KAPPA_ONE
            fits[name] = fit_segments_ewma_limit(parts, lam, each, "acf",
                                                 allowance=level_allowance(means, one))
        except ValueError as exc:
            what = "raw Q" if name == "level" else name.upper()
            warn(f"no limit for the smoothed {what}: {exc}; "
                 + ("it is left out of the alarm" if name == "level" else "its raw limit is used"))
    if fits:
        rows = sum(len(s) for s in segments)
        short = calibration_shortfall(rows, lam, max(f.correlation_time for f in fits.values()))
        if short is not None:
            warn(f"smoothing {setting('ewma', f'{lam:g}')} left out: {short}; the raw "
                 "statistics and their limits are used")
            return None
    if "q" not in fits and "t2" not in fits:
        return Smoothing(lam, None, None, predictors)
    return Smoothing(lam, fits.get("q"), fits.get("t2"), predictors,
                     t2_in_alarm=joined and "t2" in fits, level=fits.get("level"))


def fit_smoothing(mon: Monitor, series: dict[str, list[Matrix]], lam: float,
                  warn: Sink) -> Smoothing | None:
    """The limits of Q and T² smoothed at λ, from each statistic's
    calibration values per segment (series["q"]: the leave-one-out Q the raw
    limit was fitted on; series["t2"]); None, with a warning, when the
    calibration is too short for λ."""
    fits: dict[str, EwmaLimit] = {}
    for name, fitted in (("q", mon.q), ("t2", mon.t2)):
        if fitted is None or name not in series:
            continue
        try:
            fits[name] = fit_segments_ewma_limit(series[name], lam, mon.statistic_confidence,
                                                 "acf")
        except ValueError as exc:
            warn(f"no limit for the smoothed {name.upper()}: {exc}; its raw limit is used")
    if fits:
        rows = sum(len(s) for s in next(iter(series.values())))
        short = calibration_shortfall(rows, lam, max(f.correlation_time for f in fits.values()))
        if short is not None:
            warn(f"smoothing {setting('ewma', f'{lam:g}')} left out: {short}; the raw "
                 "statistics and their limits are used")
            return None
    return Smoothing(lam, fits.get("q"), fits.get("t2"))


RECALIBRATED = "rows of a later normal period"


def refit(mon: Monitor, calibration: Sequence[Segment], warn: Sink,
          how: dict[str, Any] | None = None) -> Monitor:
    """mon's limits fitted again on calibration segments of a later normal
    period, as the network is: the same confidence, smoothing weight λ and
    persistence rule; T² centred on the new rows, as for limits fitted on the
    rows themselves. The new model's calibration records how its rows were
    chosen (how) and, under "previous", the calibration and the limits it
    replaces (which hold their own previous ones in turn)."""
    lam = mon.smoothing.lam if mon.smoothing is not None else 1.0
    record = {"fitted_on": RECALIBRATED, **(how or {})}
    # The predictors belong to the network and its training rows: kept.
    new = fit_limits(calibration, mon.confidence, warn, ewma=lam, persist=mon.persist,
                     how=record,
                     predictors=None if mon.smoothing is None else mon.smoothing.predictors,
                     t2_in_alarm=None if mon.smoothing is None else mon.smoothing.t2_in_alarm,
                     level=mon.smoothing is not None and mon.smoothing.level is not None)
    new.calibration["previous"] = {**mon.calibration, "limits": mon.limits_entry()}
    return new
