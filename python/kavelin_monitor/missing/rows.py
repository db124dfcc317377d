"""Rows with missing values, scored against a model's limits.

A row with some values missing is completed through the network (see
:mod:`.estimate`): its missing values are estimated, its Q is over the
present variables and its T² that of the completed row's code. Over fewer
variables Q is smaller, and from an estimated code T² is larger, than on a
whole row; how much, for the same variables missing, is measured on the
model's reference rows (some of its calibration rows) with those variables
masked: each statistic's upper quantile there over its quantile on the
rows whole. A row's statistics are divided by that ratio, so that they
stand against the model's own limits, raw and smoothed (the model's limit
times the ratio is the limit for those variables; measured on normal
records in benchmarks/missing_values.py, this keeps the false alarms of
rows with 1 to half their variables missing at those of whole rows, where
limits refitted on the reference rows alone alarm up to twice as often and
unchanged limits ever less the more is missing).

A row whose present variables cannot pin the code down, or scored against
a model file without reference rows, gets no statistics (NaN, never in
alarm).

:class:`Incomplete` prepares the rows for the alarm (:meth:`prepare`: the
residuals and code the alarm state takes, and which rows it takes) and
puts its columns back in place with the residuals as they are
(:meth:`splice`).
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np

from ..network import Flags, Matrix, Network
from ..monitoring import Monitor
from ..stats import MIN_Q_ROWS, box_limit, t2_values
from .estimate import Completed, Completion


def upper_quantile(values: Matrix, confidence: float) -> float | None:
    """Box's g·χ²(h) of these values at confidence, as the model's limits are
    fitted; None when they cannot give one."""
    values = np.asarray(values, dtype=np.float64)
    values = values[np.isfinite(values)]
    if len(values) < MIN_Q_ROWS:
        return None
    mean, var = float(values.mean()), float(values.var(ddof=1))
    if not (mean > 0 and var > 0):
        return None
    limit = box_limit(mean, var, confidence)[2]
    return limit if np.isfinite(limit) else None


def widened(values: Any, scored: Flags) -> Any:
    """Values of the scored rows as values of every row: NaN (False for
    flags) where a row has none."""
    values = np.asarray(values)
    out = (np.zeros(len(scored), dtype=bool) if values.dtype == bool
           else np.full(len(scored), np.nan))
    out[scored] = values
    return out


@dataclass(frozen=True)
class Prepared:
    """Rows through the network, ready for the alarm."""
    completed: Completed
    scored: Flags                  # per row: has statistics
    normalised: Matrix             # of the scored rows, for the alarm (divided by the ratio)
    code: Matrix                   # of the scored rows, for the alarm
    error: Matrix                  # observed − reconstructed in the data's units; NaN at gaps

    @property
    def whole(self) -> bool:
        """Every row complete: nothing to put back."""
        return bool(self.completed.present.all())


class Incomplete:
    """The estimation and the limits of rows with missing values for one
    model: its network, monitoring and reference rows (None: rows with
    missing values get no statistics)."""

    def __init__(self, network: Network, mon: Monitor | None,
                 reference: Matrix | None) -> None:
        self.network, self.mon = network, mon
        confidence = mon.statistic_confidence if mon is not None else 1.0
        self.scale = (mon.q_scale if mon is not None and mon.q_scale is not None
                      else np.ones(network.width))
        t2 = mon.t2 if mon is not None else None
        self.completion = Completion(
            network, mon.q_scale if mon is not None else None,
            None if t2 is None else (t2.mean, t2.inverse),
            reference if mon is not None and (mon.q is not None or t2 is not None) else None,
            self.statistics, lambda values: upper_quantile(values, confidence))

    @property
    def can_score(self) -> bool:
        """Whether rows with missing values get statistics at all."""
        return self.completion.reference is not None

    def statistics(self, normalised: Matrix, code: Matrix) -> dict[str, Matrix]:
        """Q over the present cells and T², per row."""
        out: dict[str, Matrix] = {}
        mon = self.mon
        if mon is not None and mon.q is not None:
            out["q"] = np.nansum(np.square(normalised / self.scale), axis=1)
        if mon is not None and mon.t2 is not None:
            out["t2"] = t2_values(code, mon.t2)
        return out

    def prepare(self, rows: Matrix) -> Prepared:
        """rows (the network's inputs, NaN: missing) completed, and what the
        alarm state takes of them."""
        done = self.completion.complete(rows)
        normalised = np.where(np.isnan(done.normalised) & done.estimable[:, None], 0.0,
                              done.normalised)
        code = done.code.copy()
        scored = done.estimable.copy()
        gaps = np.flatnonzero(~done.present.all(axis=1) & done.estimable)
        if len(gaps):
            patterns, which = np.unique(done.present[gaps], axis=0, return_inverse=True)
            for p, pattern in enumerate(patterns):
                at = gaps[which.reshape(-1) == p]
                ratios = self.completion.ratios(pattern) if self.can_score else None
                if ratios is None:
                    scored[at] = False
                    continue
                if "q" in ratios:
                    normalised[at] /= np.sqrt(ratios["q"])
                if "t2" in ratios and self.mon is not None and self.mon.t2 is not None:
                    centre = self.mon.t2.mean
                    code[at] = centre + (code[at] - centre) / np.sqrt(ratios["t2"])
        with np.errstate(all="ignore"):
            error = done.normalised / self.network.scale_
        return Prepared(done, scored, normalised[scored], code[scored], error)

    def splice(self, columns: Sequence[str], prepared: Prepared, data: dict[str, Any],
               spe: float) -> dict[str, Any]:
        """The alarm's columns of the scored rows (data) as columns of every
        row: the rows without statistics with NaN and False; the residuals as
        they are, NaN where a value is missing; the first column's check on
        its own residual (never out of limit where it is missing)."""
        out: dict[str, Any] = {name: widened(values, prepared.scored)
                               for name, values in data.items()}
        for i, c in enumerate(columns):
            out[f"residual_{c}"] = prepared.completed.normalised[:, i]
        if "out_of_limit" in out:
            residual0 = prepared.completed.normalised[:, 0]
            with np.errstate(invalid="ignore"):
                # A residual that is no number (a value past what the network
                # takes) is out of limit, as on any row; a missing one, or one
                # of a row without an estimate, is not.
                out["out_of_limit"] = (prepared.completed.present[:, 0]
                                       & prepared.completed.estimable
                                       & ~(np.abs(residual0) <= spe))
        return out
