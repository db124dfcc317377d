"""The monitoring model of a network, in one place.

- :mod:`.model`: :class:`Monitor`, which statistics a model watches with
  which limits (raw and smoothed, :class:`Smoothing`), which flags make the
  alarm and the K-of-N rule it keeps; the checks of the settings a user gives
  it (confidence, λ, K of N).
- :mod:`.fitting`: :func:`fit_limits`, the one fit of a Monitor from the
  network's residuals and code on calibration :class:`Segment` s, each
  contiguous in time within one record.
- :mod:`.alarm`: :class:`AlarmState`, the alarm advanced chunk by chunk or
  row by row (the same either way), its columns and decision values;
  :func:`score_columns` for rows that stand alone.
- :mod:`.calibrating`: what the calibration rows say about the limits, and
  the self-check of the alarm the model raises.

The statistics themselves, on arrays, are :mod:`kavelin_monitor.stats`
and :mod:`kavelin_monitor.dynamics`.
"""

from .alarm import THRESHOLD, AlarmState, score_columns
from .calibrating import SelfCheck
from .fitting import Segment, fit_limits
from .model import (ALARM_FLAGS, FLAGS, NO_PERSISTENCE, Monitor, Smoothing, alarm_flag_names,
                    check_confidence, check_ewma, check_persist, parse_persist, q_spread)

__all__ = ["ALARM_FLAGS", "AlarmState", "FLAGS", "Monitor", "NO_PERSISTENCE", "Segment",
           "alarm_flag_names",
           "SelfCheck", "Smoothing", "THRESHOLD", "check_confidence", "check_ewma",
           "check_persist", "fit_limits", "parse_persist", "q_spread", "score_columns"]
