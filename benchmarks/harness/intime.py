"""Time-aware monitoring measured on normal records nothing was fitted on,
for the benchmarks tep_grid.py, tep_plant.py and plant_event.py: kavelin
as a user runs it, and dynamic PCA given the same treatment through the
package's own monitoring model.

A record is one run in time order, so lags, predictors and EWMAs start
afresh in each. The split of rows is the library's: with one record its
last `share` of rows fit the limits, the rest train; with several, every
record but the last gives its last `share` to the limits and the rest to
training, and the last record is held out of training whole.

* `kavelin_alarm`: `AutoencoderMonitor(...).fit(records)` and its Scorer
  (the model's persistence): the alarm of each row of a record.
* `pca_alarm`: standardised PCA (components for 90 % of the variance)
  fitted on the training rows; its residuals and scores play the network's
  residuals and code in `kavelin_monitor.monitoring.fit_limits` (the same
  decorrelating predictors, smoothed limits and allowance) and its
  `AlarmState`.
* `pca_today`: the same PCA with the smoothed limits as the library fitted
  them before the treatment (`dynamics.fit_ewma_limit` of the raw
  statistics on the calibration rows): dynamic PCA "before".
"""

from __future__ import annotations

import math
import warnings

import numpy as np
import pandas as pd

from kavelin_monitor import AutoencoderMonitor, Scorer, dynamics, stats
from kavelin_monitor.monitoring import AlarmState, Segment, fit_limits
from kavelin_monitor.notices import KavelinWarning


def split(lengths, share=0.4):
    """Per record: (training rows, calibration rows) as index arrays into
    its lagged rows, as the library splits records in time."""
    out = []
    for i, n in enumerate(lengths):
        if len(lengths) > 1 and i == len(lengths) - 1:
            out.append((np.arange(0), np.arange(n)))
        else:
            part = stats.split_rows(n, share, tail=True)
            out.append((part.train, part.calibration))
    return out


def kavelin(records, columns, *, lags, lam, hidden, seed, epochs, confidence, persist=(2, 3)):
    """The fitted AutoencoderMonitor on the records (frames of the columns)."""
    frames = [pd.DataFrame(x, columns=columns) for x in records]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", KavelinWarning)
        return AutoencoderMonitor(hidden=hidden, epochs=epochs, seed=seed,
                                  confidence=confidence, lags=lags, ewma=lam,
                                  calibration=0.4, persist=persist).fit(
            frames if len(frames) > 1 else frames[0])


def kavelin_alarm(monitor, columns):
    scorer = Scorer(monitor.model_)

    def alarm(record):
        frame = pd.DataFrame(record, columns=columns)
        return scorer.score(frame)["alarm"].to_numpy(dtype=bool)
    return alarm


class PcaSeries:
    """Standardised PCA (components for 90 % of the variance) fitted on the
    training rows: its residuals and scores play the network's residuals and
    code."""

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


def _pca_parts(records, lags, share):
    lagged = [dynamics.lagged(x, lags) for x in records]
    parts = split([len(x) for x in lagged], share)
    series = PcaSeries(np.concatenate([x[tr] for x, (tr, _) in zip(lagged, parts)]))
    values = [series(x) for x in lagged]
    training = [Segment(r[tr], c[tr], f"record {i}") for i, ((r, c), (tr, _))
                in enumerate(zip(values, parts)) if len(tr)]
    calibration = [Segment(r[cal], c[cal], f"record {i}") for i, ((r, c), (_, cal))
                   in enumerate(zip(values, parts))]
    return series, training, calibration


def _alarm_of(mon, series, lags):
    def alarm(record):
        r, c = series(dynamics.lagged(record, lags))
        data, _ = AlarmState(mon, math.inf).advance([f"c{i}" for i in range(r.shape[1])], r, c)
        return np.r_[np.zeros(lags, dtype=bool), data["alarm"]]
    return alarm


def pca_alarm(records, *, lags, lam, confidence, persist=(2, 3), share=0.4):
    """Dynamic PCA with kavelin's treatment (the package's fit_limits)."""
    series, training, calibration = _pca_parts(records, lags, share)
    mon = fit_limits(calibration, confidence, lambda text: None,
                     reference=np.concatenate([t.code for t in training]), ewma=lam,
                     persist=persist, training=training)
    return _alarm_of(mon, series, lags)


def pca_today(records, *, lags, lam, confidence, persist=(2, 3), share=0.4):
    """Dynamic PCA with the smoothed limits of the raw statistics, as the
    library fitted them before (no predictors, no allowance)."""
    series, training, calibration = _pca_parts(records, lags, share)
    mon = fit_limits(calibration, confidence, lambda text: None,
                     reference=np.concatenate([t.code for t in training]), ewma=lam,
                     persist=persist)
    return _alarm_of(mon, series, lags)
