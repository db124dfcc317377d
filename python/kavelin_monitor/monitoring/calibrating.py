"""What the calibration rows say about the limits fitted on them.

Limits fitted on held-out rows describe new data only as far as those rows
are like the rows the network learnt. Four findings, each one line for the
warnings sink:

- calibration rows beyond a column's training range: the scaler maps them
  outside 0..1, where the network never was, and their residuals (and so Q
  and its limit) can grow without bound. A column is named when a row lies
  beyond its training range by more than ``RANGE_MARGIN`` of that range (a
  normal variable's held-out rows almost never pass its training extremes
  by that much: a quarter of a range of six standard deviations is one and
  a half beyond them); the line names up to ``RANGE_SHOWN`` columns, the
  farthest first, with the rows outside and how far in training ranges.
  Beyond ``RANGE_FAR`` training ranges the line says that the model may
  never alarm, and what to do.
- one column holding more than ``Q_SHARE`` of the held-out calibration
  rows' squared normalised residuals, and more than ``Q_SHARE_GROWTH``
  times its share of the training rows': that column behaves on the
  calibration rows as it did not on the rows the network learnt. Q divides
  each column by its spread on the calibration rows, so Q then measures that
  column against a spread inflated by whatever moved it and watches it
  little (for a model whose Q does not divide them, Q and its limit follow
  that column and watch little else). The shares are of the residuals, not
  of the divided ones: divided by their own calibration spread, the columns
  share those rows' Q about evenly by construction. (A column the network
  reconstructs poorly everywhere may hold most of them on both; that is the
  model's, not the calibration's.)
- a limit more than ``REACH_FACTOR`` times what the training rows' own
  statistic reaches (its quantile at the limit's confidence): fitted on rows
  unlike those the network learnt (a plant that moved between the two
  periods), such a limit may never be passed; the line names the limit and
  what to do.
- the self-check: the share of the training rows and of the calibration rows
  in the alarm the model raises (the statistics its alarm is made of, raw or
  smoothed, and its persistence rule, each segment of rows contiguous in time
  run as scoring runs a record). Normal rows should
  alarm at about 1 − confidence; a share is *far* from it when its count
  lies outside the binomial ``SELF_CHECK_LEVEL`` interval for that many rows
  (not chance) *and* the share is above ``SELF_CHECK_FACTOR`` times 1 −
  confidence or below a ``SELF_CHECK_FACTOR``-th of it (matters). The first
  alone would flag a trifling difference on a long record, the second alone
  a handful of rows on a short one.

Arrays in, text out; nothing here reads or writes files.
"""

from __future__ import annotations

from collections.abc import Callable, Sequence
from dataclasses import asdict, dataclass
from typing import Any

import numpy as np

from ..network import Matrix
from ..notices import Sink
from ..stats import contributions
from .alarm import AlarmState
from .fitting import RECALIBRATED, Segment
from .model import Monitor

RANGE_MARGIN = 0.25
RANGE_FAR = 1.0
RANGE_SHOWN = 3
REACH_FACTOR = 10.0
Q_SHARE = 0.5
Q_SHARE_GROWTH = 2.0
SELF_CHECK_LEVEL = 0.999
SELF_CHECK_FACTOR = 3.0


def _percent(share: float) -> str:
    return f"{100.0 * share:.1f} %"


# ---------------------------------------------------------------- leaving the training range

@dataclass(frozen=True)
class Excursion:
    """A column whose calibration rows leave its training range."""
    column: str
    rows: int             # calibration rows outside the training range
    farthest: float       # how far the farthest lies, in training ranges (inf: constant column)
    side: str             # "above" or "below"


def excursions(train: Matrix, calibration: Matrix, columns: Sequence[str]) -> list[Excursion]:
    """The columns whose calibration rows pass the training range by more
    than RANGE_MARGIN of it, the farthest first (a column constant in the
    training rows counts when its calibration rows take any other value)."""
    train = np.asarray(train, dtype=np.float64)
    calibration = np.asarray(calibration, dtype=np.float64)
    if not len(train) or not len(calibration):
        return []
    lo, hi = np.nanmin(train, axis=0), np.nanmax(train, axis=0)
    width = hi - lo
    found = []
    with np.errstate(invalid="ignore", divide="ignore"):
        below, above = lo - calibration, calibration - hi
        for i, name in enumerate(columns):
            outside = int(np.count_nonzero((below[:, i] > 0) | (above[:, i] > 0)))
            if not outside:
                continue
            down, up = float(np.nanmax(below[:, i])), float(np.nanmax(above[:, i]))
            far, side = (down, "below") if down >= up else (up, "above")
            units = far / width[i] if width[i] > 0 else float("inf")
            if units > RANGE_MARGIN:
                found.append(Excursion(str(name), outside, units, side))
    found.sort(key=lambda e: -e.farthest)
    return found


def first_beyond(train: Matrix, calibration: Matrix, margin: float = RANGE_MARGIN) -> int | None:
    """The first calibration row beyond the training range by more than
    margin of it in some column (a column constant in the training rows: any
    other value), or None."""
    train = np.asarray(train, dtype=np.float64)
    calibration = np.asarray(calibration, dtype=np.float64)
    if not len(train) or not len(calibration):
        return None
    lo, hi = np.nanmin(train, axis=0), np.nanmax(train, axis=0)
    reach = margin * (hi - lo)
    with np.errstate(invalid="ignore"):
        beyond = ((calibration < lo - reach) | (calibration > hi + reach)).any(axis=1)
    found = np.flatnonzero(beyond)
    return int(found[0]) if len(found) else None


def range_warning(found: Sequence[Excursion], rows: int, since: str | None = None,
                  tail: bool = False) -> str | None:
    """The one line naming the columns of excursions, or None; since: the
    first of the calibration rows beyond, as messages name rows; tail: the
    calibration rows are a record's last rows (from since on, they hold what
    moved)."""
    if not found:
        return None

    def one(e: Excursion) -> str:
        how = ("constant in the training rows" if e.farthest == float("inf")
               else f"up to {e.farthest:.3g} × its training range {e.side} it")
        return f"'{e.column}' ({e.rows} of {rows} rows, {how})"

    shown = ", ".join(one(e) for e in found[:RANGE_SHOWN])
    more = f" and {len(found) - RANGE_SHOWN} more" if len(found) > RANGE_SHOWN else ""
    count = len(found)
    rows_named = "the calibration rows" + (f" from {since} on" if since and tail else "")
    first = f" (the first at {since})" if since and not tail else ""
    head = (f"{rows_named} leave the training range of {count} column"
            f"{'s' if count != 1 else ''}{first}: {shown}{more}; the network never saw such "
            "values, ")
    if found[0].farthest > RANGE_FAR:
        return head + ("so the limits fitted on these rows may be too wide for the model ever "
                       "to alarm (did the plant move?): " + REMEDY)
    return head + ("so the limits fitted on these rows may not describe normal operation (train "
                   "on rows that span them, or leave such columns out)")


def spread_warning(found: Sequence[Excursion], since: str, blocks: Sequence[tuple[str, str]],
                   size: int, left: Sequence[tuple[str, str]]) -> str:
    """The line saying that a record's last rows moved away from the rows
    before them (found: the columns they leave the range of by more than
    RANGE_FAR of it, the farthest first; since: the first such row) and that
    the limits are fitted on blocks spread over the record instead (each
    block and each block left out as its first and last row)."""
    e = found[0]
    how = ("constant in the rows before them" if e.farthest == float("inf")
           else f"up to {e.farthest:.3g} × its range there {e.side} it")
    more = (f" and {len(found) - 1} more column{'s' if len(found) > 2 else ''}"
            if len(found) > 1 else "")
    count = len(blocks) + len(left)
    kept = f"{len(blocks)} of {count}" if left else f"{count}"
    text = (f"the calibration rows from {since} on, the last of the record, leave the range "
            f"of the rows before them: '{e.column}' ({how}){more} (did the plant move?); the "
            f"limits are fitted on {kept} block{'s' if count != 1 else ''} of {size} rows "
            "spread over the record instead, each a stretch in time of its own, and the "
            "network trained on the rows between them")
    if left:
        text += ("; left out of both, as they leave the range of the rows between the blocks "
                 "as far: " + ", ".join(f"{a} to {b}" for a, b in left))
    return text


REMEDY = ("calibrate on another period, train on several normal records, or recalibrate the "
          "model on a normal period")


# ---------------------------------------------------------------- limits past the training rows

def reach_warnings(mon: Monitor, training: Sequence[Segment], spe: float,
                   columns: Sequence[str]) -> list[str]:
    """A line for each raw limit more than REACH_FACTOR times the quantile,
    at the limit's confidence, of the training rows' own statistic."""
    if not training or not sum(len(s) for s in training):
        return []
    out = []
    state = AlarmState(mon, spe)
    parts = [state.advance(columns, s.normalised, s.code, starts=(0,))[0] for s in training]
    for name, word, fit in (("q", "Q", mon.q), ("t2", "T²", mon.t2)):
        if fit is None:
            continue
        values = np.concatenate([p[name] for p in parts])
        values = values[np.isfinite(values)]
        if not len(values):
            continue
        reach = float(np.quantile(values, mon.statistic_confidence))
        if reach > 0 and fit.limit > REACH_FACTOR * reach:
            out.append(f"the {word} limit {fit.limit:.4g} is {fit.limit / reach:.3g} × what the "
                       f"training rows' {word} reaches ({reach:.4g} at "
                       f"{mon.statistic_confidence:.4g}): the calibration rows are unlike the "
                       "rows the network learnt (did the plant move?) and the model may never "
                       f"alarm: {REMEDY}")
    return out


# ---------------------------------------------------------------- one column's Q

def q_share(normalised: Matrix) -> Matrix:
    """Each column's share of the rows' squared normalised residuals taken
    together (of their Q, for a model whose Q does not divide them)."""
    parts = contributions(np.asarray(normalised, dtype=np.float64)).sum(axis=0)
    total = float(parts.sum())
    out: Matrix = parts / total if total > 0 and np.isfinite(total) else np.zeros_like(parts)
    return out


def q_share_warning(calibration: Matrix, training: Matrix, columns: Sequence[str],
                    scaled: bool = False) -> str | None:
    """The line for one column holding more than Q_SHARE of the calibration
    rows' squared normalised residuals and more than Q_SHARE_GROWTH times
    its share of the training rows' (each argument: those rows' normalised
    residuals), or None. scaled: the model's Q divides each column by its
    calibration spread; such a column then counts little in Q, rather than
    filling it."""
    if not len(columns) or not len(calibration) or not len(training):
        return None
    share = q_share(calibration)
    i = int(np.argmax(share))
    before = float(q_share(training)[i])
    if not (share[i] > Q_SHARE and share[i] > Q_SHARE_GROWTH * before):
        return None
    if scaled:
        return (f"'{columns[i]}' holds {_percent(float(share[i]))} of the calibration rows' "
                f"squared residuals ({_percent(before)} of the training rows'): Q measures "
                "that column against the spread it has on those rows and watches it little")
    return (f"'{columns[i]}' holds {_percent(float(share[i]))} of the calibration rows' Q "
            f"({_percent(before)} of the training rows'): Q and its limit follow that one "
            "column and watch little else")


# ---------------------------------------------------------------- the self-check

@dataclass(frozen=True)
class SelfCheck:
    """The rows in the alarm the model raises on the training rows and on
    the calibration rows, against the 1 − confidence expected of normal
    rows. held_out False: the calibration rows are the training rows."""
    expected: float
    training_rows: int
    training_alarms: int
    calibration_rows: int
    calibration_alarms: int
    held_out: bool = True
    # Without held-out rows: what the rows the limits were fitted on are (the
    # training rows, or a later period's for a recalibration), and for a
    # recalibration how many of them were in alarm under the limits it replaced.
    fitted_rows: str = "training rows"
    previous_alarms: int | None = None
    # The smoothed limits allow for a level that moves from run to run: on the
    # rows of the runs they were fitted on, fewer alarms than expected are
    # their design, not a fault.
    allowance: bool = False

    @property
    def training_share(self) -> float:
        return self.training_alarms / self.training_rows if self.training_rows else 0.0

    @property
    def calibration_share(self) -> float:
        return (self.calibration_alarms / self.calibration_rows
                if self.calibration_rows else 0.0)

    def entry(self) -> dict[str, Any]:
        """The model file's record of it (under monitoring.calibration)."""
        out = asdict(self)
        del out["expected"]
        # Written only when they say something, so that older entries read and
        # write back as they were.
        if out["fitted_rows"] == "training rows":
            del out["fitted_rows"]
        if out["previous_alarms"] is None:
            del out["previous_alarms"]
        if not out["allowance"]:
            del out["allowance"]
        return out

    @classmethod
    def from_entry(cls, entry: Any, confidence: float) -> SelfCheck | None:
        """The self-check a model file records, or None (older files, or an
        entry that does not read as one)."""
        if not isinstance(entry, dict):
            return None
        names = ("training_rows", "training_alarms", "calibration_rows", "calibration_alarms")
        values = [entry.get(n) for n in names]
        counts = [v for v in values if isinstance(v, int) and not isinstance(v, bool) and v >= 0]
        if len(counts) != len(names):
            return None
        fitted = entry.get("fitted_rows")
        previous = entry.get("previous_alarms")
        return cls(1.0 - confidence, counts[0], counts[1], counts[2], counts[3],
                   held_out=bool(entry.get("held_out", True)),
                   fitted_rows=fitted if isinstance(fitted, str) else "training rows",
                   previous_alarms=(previous if isinstance(previous, int)
                                    and not isinstance(previous, bool) and previous >= 0
                                    else None),
                   allowance=entry.get("allowance") is True)

    def line(self) -> str:
        if not self.held_out:
            before = ("" if self.previous_alarms is None or not self.training_rows else
                      f"; under the limits it replaced: "
                      f"{_percent(self.previous_alarms / self.training_rows)}")
            return (f"self-check: on the {self.fitted_rows}, which the limits were fitted on: "
                    f"{_percent(self.training_share)} in alarm{before} "
                    f"(normal rows: about {_percent(self.expected)})")
        return (f"self-check: on the training rows: {_percent(self.training_share)} in alarm; "
                f"on the calibration rows: {_percent(self.calibration_share)} "
                f"(normal rows: about {_percent(self.expected)})")

    def warnings(self) -> list[str]:
        out = []
        pairs = [(self.fitted_rows, self.training_alarms, self.training_rows)]
        if self.held_out:
            pairs.append(("calibration rows", self.calibration_alarms, self.calibration_rows))
        for name, alarms, rows in pairs:
            if self.allowance and alarms / rows <= self.expected:
                continue
            if far(alarms, rows, self.expected):
                out.append(f"{_percent(alarms / rows)} of the {rows} {name} are in alarm, far "
                           f"from the {_percent(self.expected)} expected of normal rows: the "
                           f"limits do not describe them"
                           + (" (did the process move between the training and the "
                              "calibration rows?)" if self.held_out else ""))
        return out


def far(alarms: int, rows: int, expected: float) -> bool:
    """Whether alarms of rows is far from the share expected (see the
    module's description)."""
    if rows <= 0 or not 0.0 < expected < 1.0:
        return False
    from scipy import stats

    tail = (1.0 - SELF_CHECK_LEVEL) / 2.0
    low = float(stats.binom.ppf(tail, rows, expected))
    high = float(stats.binom.ppf(1.0 - tail, rows, expected))
    share = alarms / rows
    chance = alarms < low or alarms > high
    return chance and (share > SELF_CHECK_FACTOR * expected
                       or share < expected / SELF_CHECK_FACTOR)


def self_check(mon: Monitor, spe: float, columns: Sequence[str],
               training: Sequence[Segment], calibration: Sequence[Segment] | None
               ) -> SelfCheck:
    """The self-check of mon: the alarm it raises, each segment of rows run
    from its start as scoring runs a record; calibration None when the
    limits were fitted on the training rows."""
    def alarms(segments: Sequence[Segment]) -> tuple[int, int]:
        state = AlarmState(mon, spe)
        flags = [state.advance(columns, s.normalised, s.code, starts=(0,))[0]["alarm"]
                 for s in segments]
        return sum(len(f) for f in flags), sum(int(np.count_nonzero(f)) for f in flags)

    n_train, k_train = alarms(training)
    n_cal, k_cal = alarms(calibration) if calibration is not None else (n_train, k_train)
    smoothing = mon.smoothing
    allowed = smoothing is not None and any(
        fit is not None and fit.allowance > 0 for fit in (smoothing.q, smoothing.t2))
    return SelfCheck(1.0 - mon.confidence, n_train, k_train, n_cal, k_cal,
                     held_out=calibration is not None, allowance=allowed)


def check(mon: Monitor, spe: float, columns: Sequence[str], train_rows: Matrix,
          calibration_rows: Matrix, training: Sequence[Segment],
          calibration: Sequence[Segment] | None, warn: Sink,
          label: Callable[[int], str] | None = None, tail: bool = False) -> SelfCheck:
    """Every finding above, said to warn: train_rows and calibration_rows
    are the rows the network takes (for the range), training and
    calibration the segments of their residuals and codes (calibration None
    when the limits were fitted on the training rows); label names the
    calibration row at a position (a time stamp), tail says that those rows
    are a record's last rows. Returns the self-check,
    which is also recorded in mon.calibration["self_check"]."""
    if calibration is not None:
        first = first_beyond(train_rows, calibration_rows) if label is not None else None
        text = range_warning(excursions(train_rows, calibration_rows, columns),
                             len(calibration_rows),
                             None if first is None or label is None else label(first),
                             tail=tail)
        if text:
            warn(text)
        text = q_share_warning(_joined(calibration), _joined(training), columns,
                               scaled=mon.q_scale is not None)
        if text:
            warn(text)
        for text in reach_warnings(mon, training, spe, columns):
            warn(text)
    result = self_check(mon, spe, columns, training, calibration)
    for text in result.warnings():
        warn(text)
    mon.calibration["self_check"] = result.entry()
    return result


def check_refit(mon: Monitor, previous: Monitor, spe: float, columns: Sequence[str],
                rows: Matrix, training_range: Matrix | None, segments: Sequence[Segment],
                warn: Sink) -> SelfCheck:
    """The findings of a recalibration, said to warn: rows (the network's
    rows of the later period) beyond the training range (training_range: its
    least and largest value per column, two rows), limits that rose past
    REACH_FACTOR times those they replace, and the self-check on the rows,
    with the share the replaced limits put in alarm. The self-check is also
    recorded in mon.calibration["self_check"]."""
    if training_range is not None:
        text = range_warning(excursions(training_range, rows, columns), len(rows))
        if text:
            warn(text)
    old, new = previous.limits_entry(), mon.limits_entry()
    for name, word in (("q", "Q"), ("t2", "T²"), ("q_ewma", "smoothed Q"),
                       ("t2_ewma", "smoothed T²")):
        before, after = old.get(name), new.get(name)
        if before and after and after > REACH_FACTOR * before:
            warn(f"the {word} limit rose from {before:.4g} to {after:.4g} "
                 f"({after / before:.3g} ×): the later period is unlike what the model was "
                 "calibrated on, and the model may never alarm on it; train a new model on "
                 "normal records of that period")
    result = self_check(mon, spe, columns, segments, None)
    earlier = self_check(previous, spe, columns, segments, None)
    result = SelfCheck(result.expected, result.training_rows, result.training_alarms,
                       result.calibration_rows, result.calibration_alarms, held_out=False,
                       fitted_rows=RECALIBRATED, previous_alarms=earlier.training_alarms,
                       allowance=result.allowance)
    for text in result.warnings():
        warn(text)
    mon.calibration["self_check"] = result.entry()
    return result


def _joined(segments: Sequence[Segment]) -> Matrix:
    if not segments:
        return np.zeros((0, 0))
    out: Matrix = np.concatenate([np.asarray(s.normalised, dtype=np.float64) for s in segments])
    return out
