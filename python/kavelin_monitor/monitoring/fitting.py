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

Nothing here touches the network: refitting a model's limits on a newer
normal period (recalibration) is the same call on that period's rows.
"""

from __future__ import annotations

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
from .model import NO_PERSISTENCE, Monitor, Smoothing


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
               how: dict[str, Any] | None = None) -> Monitor:
    """The monitoring model fitted on the calibration segments (see the
    module's description). reference: the training rows' code layer when
    the calibration rows were held out of training; ewma: λ of the smoothing
    (1: none); persist: the K-of-N rule the model's alarm keeps; how: the
    record of how the calibration rows were chosen, kept in
    Monitor.calibration."""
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
        ends = np.cumsum([len(s) for s in segments])[:-1]
        series = {"q": np.split(q, ends)}
        if mon.t2 is not None:
            series["t2"] = [beyond_any_limit(t2_values(s.code, mon.t2)) for s in segments]
        mon.smoothing = fit_smoothing(mon, series, ewma, warn)
        if mon.smoothing is not None and mon.smoothing.smoothed:
            mon.alarm_flags = tuple(f"{name}_ewma_out" for name in ("q", "t2")
                                    if mon.smoothing.limit(name) is not None)
    return mon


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
    new = fit_limits(calibration, mon.confidence, warn, ewma=lam, persist=mon.persist,
                     how=record)
    new.calibration["previous"] = {**mon.calibration, "limits": mon.limits_entry()}
    return new
