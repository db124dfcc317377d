"""The alarm, advanced row by row.

:class:`AlarmState` turns the network's normalised residuals and code
layer of consecutive rows of a record into the monitoring columns of the
scores (the statistics, their flags and the alarm), carrying what one row
leaves to the next: the smoothed Q and T² and the last flags of a
persistence rule. Fed a record whole, in chunks or row by row it gives the
same columns; :meth:`AlarmState.restart` starts a new record, so that no
smoothing or persistence crosses from one record into the next.

For a model whose smoothed statistics are those of the one-step-ahead
prediction errors (:mod:`.predicting`), the columns hold them too
(q_innovation, t2_innovation: none on a record's first rows, which have no
prediction), and the EWMA runs over them; the raw Q smoothed too, q_level
against its own limit (q_level_out), watches the level that a step leaves.

Besides the columns it gives each row's decision value: the largest ratio
of an alarm statistic to its limit (the first column's |residual| to ±SPE
where that check is in the alarm), and under a K-of-N rule the K-th largest
of those ratios over the last N rows. A row is in alarm exactly when its
decision value is above 1: where rounding would put a ratio on the wrong
side of 1, it is moved to the side its flag is on.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import numpy as np

from ..dynamics import Ewma, Persistence
from ..network import Flags, Matrix
from ..stats import q_values, t2_values
from .model import FLAGS, NO_PERSISTENCE, Monitor
from .predicting import PredictorState

THRESHOLD = 1.0
_ABOVE = float(np.nextafter(THRESHOLD, np.inf))


def beyond_any_limit(values: Matrix) -> Matrix:
    """values with each NaN (a row the network lost every number of) made
    inf, as an infinite value is: beyond any limit."""
    out: Matrix = np.where(np.isnan(values), np.inf, values)
    return out


def raw_columns(columns: Sequence[str], normalised: Matrix, code: Matrix, spe: float,
                mon: Monitor | None) -> dict[str, Any]:
    """residual_<col>, q, q_out, t2, t2_out and out_of_limit of rows with
    these normalised residuals and code layer; q_out and t2 / t2_out are
    left out when the model holds no such limit.

    A value past what the network can take (such as 1e308 in a column whose
    training range is below 1) gives residuals or a code that are no finite
    numbers. Such a row is no normal row: its q (and t2) is inf, beyond any
    limit, so that q_out and t2_out are set; a first-column residual that is
    no number is out of limit."""
    with np.errstate(all="ignore"):
        data: dict[str, Any] = {
            f"residual_{c}": normalised[:, i] for i, c in enumerate(columns)}
        q = beyond_any_limit(q_values(normalised, None if mon is None else mon.q_scale))
        data["q"] = q
        out_of_limit: Flags = ~(np.abs(normalised[:, 0]) <= spe)
        if mon is not None and mon.q is not None:
            data["q_out"] = q > mon.q.limit
        if mon is not None and mon.t2 is not None:
            t2 = beyond_any_limit(t2_values(code, mon.t2))
            data["t2"], data["t2_out"] = t2, t2 > mon.t2.limit
    data["out_of_limit"] = out_of_limit
    return data


def smoothed_innovations(state: Ewma, values: Any) -> Matrix:
    """The EWMA of decorrelated values: a row without a prediction (NaN)
    has no smoothed value and leaves the state as it is; one that is no
    finite number otherwise (inf) is smoothed as inf, as in `smoothed`."""
    values = np.asarray(values, dtype=np.float64)
    out = np.full(len(values), np.nan)
    finite = np.isfinite(values)
    if finite.any():
        out[finite] = state.advance(values[finite])
    out[np.isinf(values)] = np.inf
    return out


def smoothed(state: Ewma, values: Any) -> Matrix:
    """The EWMA of values; a value that is no finite number (a row past what
    the network takes) is smoothed as inf, beyond any limit, and left out of
    the state, so that one such row does not hold every later one in alarm."""
    values = np.asarray(values, dtype=np.float64)
    finite = np.isfinite(values)
    if finite.all():
        return state.advance(values)
    out = np.full(len(values), np.inf)
    if finite.any():
        out[finite] = state.advance(values[finite])
    return out


class KthLargest:
    """The K-th largest of the last N values (this one included), carried
    from chunk to chunk; before K values have been seen, -inf."""

    def __init__(self, k: int, n: int) -> None:
        self.k, self.n = k, n
        self._held = np.zeros(0)

    def advance(self, values: Matrix) -> Matrix:
        x = np.asarray(values, dtype=np.float64).reshape(-1)
        if self.n == 1 or not x.size:
            return x.copy()
        every = np.concatenate([np.full(self.n - 1 - len(self._held), -np.inf), self._held, x])
        windows = np.lib.stride_tricks.sliding_window_view(every, self.n)
        out: Matrix = np.partition(windows, self.n - self.k, axis=1)[:, self.n - self.k]
        self._held = every[len(every) - (self.n - 1):].copy()
        return out


class AlarmState:
    """What the alarm of one record carries from row to row (see the
    module's description). persist overrides the model's K-of-N rule."""

    def __init__(self, mon: Monitor | None, spe: float,
                 persist: tuple[int, int] | None = None) -> None:
        self.mon, self.spe = mon, spe
        self.persist = (persist if persist is not None
                        else mon.persist if mon is not None else NO_PERSISTENCE)
        self.restart()

    def restart(self) -> None:
        """A new record begins: nothing carries over from the rows before."""
        mon = self.mon
        smoothing = mon.smoothing if mon is not None else None
        self._ewma = {}
        if mon is not None and smoothing is not None:
            for name, raw in (("q", mon.q), ("t2", mon.t2)):
                fit = smoothing.limit(name)
                if raw is not None and fit is not None:
                    self._ewma[name] = (fit.start(), fit.limit)
        self._level = None
        if mon is not None and smoothing is not None and mon.q is not None \
                and smoothing.level is not None:
            self._level = (smoothing.level.start(), smoothing.level.limit)
        predictors = None if smoothing is None else smoothing.predictors
        self._predicted = None if predictors is None else PredictorState(predictors)
        self._persistence = Persistence(*self.persist)
        self._decision = KthLargest(*self.persist)

    @property
    def names(self) -> tuple[str, ...]:
        """The flags joined into the alarm (every flag of FLAGS for a model
        without limits or written before they were named)."""
        if self.mon is None:
            return tuple(name for name, _ in FLAGS if name == "out_of_limit")
        return self.mon.alarm_names()

    def advance(self, columns: Sequence[str], normalised: Matrix, code: Matrix,
                starts: Sequence[int] = ()) -> tuple[dict[str, Any], Matrix]:
        """The monitoring columns of the next rows (residual_<col>, q, q_out,
        t2, t2_out, out_of_limit, the smoothed statistics and their flags for
        a smoothed model, then alarm) and their decision values. starts: the
        positions within these rows where a new record begins."""
        cuts = sorted({int(s) for s in starts if 0 <= int(s) < len(normalised)} | {0})
        if len(cuts) > 1:
            parts = [self._advance(columns, normalised[a:b], code[a:b], a > 0 or 0 in starts)
                     for a, b in zip(cuts, [*cuts[1:], len(normalised)])]
            data = {name: np.concatenate([p[0][name] for p in parts]) for name in parts[0][0]}
            return data, np.concatenate([p[1] for p in parts])
        return self._advance(columns, normalised, code, 0 in starts)

    def _advance(self, columns: Sequence[str], normalised: Matrix, code: Matrix,
                 restart: bool) -> tuple[dict[str, Any], Matrix]:
        if restart:
            self.restart()
        data = raw_columns(columns, normalised, code, self.spe, self.mon)
        if self._predicted is not None:
            q, t2 = self._predicted.advance(normalised, code)
            data["q_innovation"] = q
            if t2 is not None and "t2" in data:
                data["t2_innovation"] = t2
        for name, (state, limit) in self._ewma.items():
            if self._predicted is not None:
                smooth = smoothed_innovations(state, data[f"{name}_innovation"])
            else:
                smooth = smoothed(state, data[name])
            with np.errstate(invalid="ignore"):
                data[f"{name}_ewma"], data[f"{name}_ewma_out"] = smooth, smooth > limit
        if self._level is not None:
            state, limit = self._level
            smooth = smoothed(state, data["q"])
            data["q_level"], data["q_level_out"] = smooth, smooth > limit
        n = len(normalised)
        flags: Flags = np.zeros(n, dtype=bool)
        ratio = np.zeros(n)
        with np.errstate(all="ignore"):
            for name in self.names:
                flags = flags | data[name]
                ratio = np.fmax(ratio, self._ratio(name, data, columns))
            # A row the network lost every number of is in alarm whatever the
            # flags of the model are.
            for name in ("q", "t2"):
                if name in data:
                    endless = np.isinf(data[name])
                    flags = flags | endless
                    ratio = np.where(endless, np.inf, ratio)
        ratio = np.where(flags, np.fmax(ratio, _ABOVE), np.fmin(ratio, THRESHOLD))
        data["alarm"] = self._persistence.advance(flags)
        return data, self._decision.advance(ratio)

    def _ratio(self, flag: str, data: dict[str, Any], columns: Sequence[str]) -> Matrix:
        """The statistic of flag over its limit."""
        mon = self.mon
        if flag == "out_of_limit":
            residual = np.abs(np.asarray(data[f"residual_{columns[0]}"], dtype=np.float64))
            out: Matrix = np.where(np.isnan(residual), np.inf, residual / self.spe)
            return out
        stat = flag[:-len("_out")]
        if stat.endswith("_ewma"):
            limit = self._ewma[stat[:-len("_ewma")]][1]
        elif stat == "q_level":
            assert self._level is not None
            limit = self._level[1]
        else:
            assert mon is not None
            fit = mon.q if stat == "q" else mon.t2
            assert fit is not None
            limit = fit.limit
        ratio: Matrix = np.asarray(data[stat], dtype=np.float64) / limit
        return ratio


def score_columns(columns: Sequence[str], normalised: Matrix, code: Matrix, spe: float,
                  mon: Monitor | None) -> dict[str, Any]:
    """The monitoring columns of rows that stand alone (no smoothing, no
    persistence carried in): those of a fresh AlarmState."""
    return AlarmState(mon, spe, NO_PERSISTENCE).advance(columns, normalised, code)[0]
