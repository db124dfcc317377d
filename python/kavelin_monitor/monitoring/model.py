"""The monitoring model: which statistics a model watches, each with which
limit (raw and smoothed), which of their flags make the alarm, and how long
a flag must persist to be an alarm.

:class:`Monitor` is the one type that says all of it; the model file reads
and writes it, the scorer advances it row by row (:mod:`.alarm`), the words
describe it and the estimator fits it (:mod:`.fitting`). The settings a user
gives it (the confidence, λ, K of N) are checked here, once, where the
library receives them.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from typing import Any

import numpy as np

from ..dynamics import EwmaLimit
from ..errors import ParameterError, setting
from ..network import Matrix
from ..stats import QFit, T2Fit
from .predicting import Predictors

# The per-sample flags, in the order of the scores' columns, with the words
# the summary uses for them.
FLAGS = (("q_out", "Q"), ("t2_out", "T²"), ("out_of_limit", "first column"),
         ("q_ewma_out", "smoothed Q"), ("t2_ewma_out", "smoothed T²"),
         ("q_level_out", "smoothed raw Q"))
# The flags a model may join into its alarm (the smoothed ones for models
# with smoothed statistics); the first column's check is never among those
# written now.
ALARM_FLAGS = tuple(name for name, _ in FLAGS)
WORDS = dict(FLAGS)
# The statistic each flag holds against its limit.
STATISTIC = {"q_out": "q", "t2_out": "t2", "out_of_limit": "residual0",
             "q_ewma_out": "q_ewma", "t2_ewma_out": "t2_ewma", "q_level_out": "q_level"}
SMOOTHED_FLAGS = ("q_ewma_out", "t2_ewma_out")
# The smoothed raw Q beside smoothed prediction errors: the level of Q.
LEVEL_FLAG = "q_level_out"
NO_PERSISTENCE = (1, 1)


# ---------------------------------------------------------------- the settings

def check_confidence(value: Any) -> float:
    """The alarm's confidence as a float, or ParameterError unless 0 < c < 1."""
    if isinstance(value, bool) or not isinstance(value, (int, float, np.floating, np.integer)):
        number = math.nan
    else:
        number = float(value)
    if not 0.0 < number < 1.0:  # also refuses NaN
        raise ParameterError(f"{setting('confidence')} needs a number above 0 and below 1, "
                             f"not {value!r}", parameter="confidence")
    return number


def smoothing_weight_valid(value: float) -> bool:
    """Whether λ can weigh an EWMA: above 0 and at most 1 (1: no smoothing)."""
    return 0.0 < value <= 1.0


def check_ewma(value: Any) -> float:
    """λ of the smoothing of Q and T² as a float, or ParameterError unless
    0 < λ ≤ 1 (1: no smoothing)."""
    if isinstance(value, bool) or not isinstance(value, (int, float, np.floating, np.integer)):
        number = math.nan
    else:
        number = float(value)
    if not smoothing_weight_valid(number):
        raise ParameterError(f"{setting('ewma')} needs a number above 0 and at most 1 "
                             f"(1: no smoothing), such as 0.2, not {value!r}", parameter="ewma")
    return number


def check_persist(value: Any) -> tuple[int, int]:
    """A K-of-N persistence rule as a pair of whole numbers with 1 ≤ K ≤ N,
    or ParameterError."""
    try:
        k, n = value
    except (TypeError, ValueError):
        k = n = None
    whole = all(isinstance(v, (int, np.integer)) and not isinstance(v, bool) for v in (k, n))
    if not whole or not 1 <= k <= n:
        shown = f"{k}/{n}" if k is not None else repr(value)
        raise ParameterError(f"{setting('persist', shown)}: K of N needs whole numbers with "
                             "1 ≤ K ≤ N, such as 2/3 (an alarm when K of the last N samples "
                             "are beyond a limit)", parameter="persist")
    return int(k), int(n)


def parse_persist(text: str) -> tuple[int, int]:
    """K/N as a pair of whole numbers, K of the last N samples."""
    k_text, slash, n_text = text.partition("/")
    try:
        k, n = int(k_text), int(n_text)
    except ValueError:
        k = n = 0
    if not slash or not 1 <= k <= n:
        raise ParameterError(f"{setting('persist', text)}: give K/N with 1 ≤ K ≤ N, such as "
                             "2/3 (an alarm when K of the last N samples are beyond a limit)",
                             parameter="persist")
    return k, n


# ---------------------------------------------------------------- the type

@dataclass(frozen=True)
class Smoothing:
    """Q and T² smoothed by an EWMA at λ, each against a limit fitted for
    the smoothed statistic (None where a statistic has none: its calibration
    values could not give one). predictors: the statistics smoothed are those
    of the one-step-ahead prediction errors (:mod:`.predicting`), not the raw
    ones (None: the raw ones, as in model files written before).
    t2_in_alarm: with predictors, whether the smoothed T² joins the smoothed
    Q in the alarm (that of a code too wide for its training rows stays
    beside it). level: with predictors, the limit of the raw Q smoothed
    (None: no such limit, as in model files written before): a step or a
    lasting offset shows in a prediction error only at its onset, after
    which the predictors follow the new level, and the smoothed raw Q
    watches that level."""
    lam: float
    q: EwmaLimit | None = None
    t2: EwmaLimit | None = None
    predictors: Predictors | None = None
    t2_in_alarm: bool = False
    level: EwmaLimit | None = None

    @property
    def smoothed(self) -> bool:
        return self.q is not None or self.t2 is not None

    def limit(self, name: str) -> EwmaLimit | None:
        """The smoothed limit of "q" or "t2" (or "level": of the raw Q)."""
        return {"q": self.q, "t2": self.t2, "level": self.level}.get(name)


@dataclass
class Monitor:
    """The monitoring model of one network.

    confidence is the alarm's; limit_confidence the one each of Q and T²
    is fitted at (None: the same as confidence, as in model files written
    before the two shared it). q and t2 are the raw statistics' fits (None:
    left out); residual_scale each column's RMS normalised residual on the
    calibration rows, q_scale what Q divides it by (None: Q of the normalised
    residuals as they are, as in model files written before). smoothing: Q
    and T² smoothed, with their own limits (None: not smoothed). alarm_flags:
    the flags joined into the alarm (None: every flag the scores hold, as in
    model files written before they were named). persist: K of the last N
    flagged rows make an alarm (1 of 1: each row alone). calibration: how
    and on which rows the limits were fitted, as the model file records it."""
    confidence: float
    q: QFit | None = None
    t2: T2Fit | None = None
    residual_scale: Matrix | None = None
    calibration: dict[str, Any] = field(default_factory=dict)
    limit_confidence: float | None = None
    alarm_flags: tuple[str, ...] | None = None
    q_scale: Matrix | None = None
    smoothing: Smoothing | None = None
    persist: tuple[int, int] = NO_PERSISTENCE

    @property
    def statistic_confidence(self) -> float:
        """The confidence each of the Q and T² limits was fitted at."""
        return self.confidence if self.limit_confidence is None else self.limit_confidence

    @property
    def smoothed(self) -> bool:
        """Whether the model holds a limit of a smoothed statistic."""
        return self.smoothing is not None and self.smoothing.smoothed

    def holds(self, flag: str) -> bool:
        """Whether the scores of this model have the flag."""
        if flag == "out_of_limit":
            return True
        if flag in ("q_out", "t2_out"):
            return (self.q if flag == "q_out" else self.t2) is not None
        if flag in SMOOTHED_FLAGS:
            name = flag.split("_", 1)[0]
            raw = self.q if name == "q" else self.t2
            return (raw is not None and self.smoothing is not None
                    and self.smoothing.limit(name) is not None)
        if flag == LEVEL_FLAG:
            return (self.q is not None and self.smoothing is not None
                    and self.smoothing.level is not None)
        return False

    def alarm_names(self) -> tuple[str, ...]:
        """The flags joined into the alarm that this model's scores hold."""
        names = ALARM_FLAGS if self.alarm_flags is None else self.alarm_flags
        return tuple(name for name in names if self.holds(name))

    def fault(self) -> str | None:
        """What makes this monitoring model inconsistent, as the end of a
        sentence whose subject is its alarm entry; None when it is sound."""
        if self.alarm_flags is None:
            return None
        for name in self.alarm_flags:
            if name not in ALARM_FLAGS:
                return f"names {name!r}, not one of the flags {', '.join(ALARM_FLAGS)}"
            if self.holds(name):
                continue
            if name == LEVEL_FLAG:
                return (f"names {name}, but the file holds no limit of the smoothed raw Q "
                        "(dynamics.level)" if self.q is not None
                        else f"names {name}, but the file holds no limit of Q")
            if name in SMOOTHED_FLAGS:
                stat = name.split("_", 1)[0]
                raw = self.q if stat == "q" else self.t2
                if raw is None:
                    return (f"names {name}, but the file holds no limit of "
                            f"{WORDS[name.replace('_ewma', '')]}")
                return (f"names {name}, but the file holds no limit of the smoothed "
                        f"{WORDS[name.replace('_ewma', '')]} (its dynamics entry)")
            return f"names {name}, but the file holds no limit of {WORDS[name]}"
        return None

    def limits_entry(self) -> dict[str, Any]:
        """The limits as numbers, for a record of them (recalibration keeps
        the old ones)."""
        out: dict[str, Any] = {
            "q": None if self.q is None else self.q.limit,
            "t2": None if self.t2 is None else self.t2.limit,
        }
        if self.smoothing is not None:
            out["q_ewma"] = None if self.smoothing.q is None else self.smoothing.q.limit
            out["t2_ewma"] = None if self.smoothing.t2 is None else self.smoothing.t2.limit
            if self.smoothing.level is not None:
                out["q_level"] = self.smoothing.level.limit
        return out


def alarm_flag_names(mon: Monitor | None) -> list[str]:
    """The flags the model joins into its alarm that its scores hold (a
    model without limits: the first column's check)."""
    return ["out_of_limit"] if mon is None else list(mon.alarm_names())


def q_spread(mon: Monitor | None) -> Matrix | None:
    """Per column: the RMS on the calibration rows of the residual Q squares
    (residual_scale over q_scale, or residual_scale itself without one);
    None without a residual scale. Its squares over their sum are each
    column's share of Q on those rows."""
    if mon is None or mon.residual_scale is None:
        return None
    scale = np.asarray(mon.residual_scale, dtype=np.float64)
    if mon.q_scale is None or len(mon.q_scale) != len(scale):
        return scale
    out: Matrix = scale / mon.q_scale
    return out
