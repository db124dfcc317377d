"""Normal records as the network and the limits take them.

A training (or a recalibration) may be given several normal records, each a
separate run of the plant. Their rows become the network's rows here: the
missing-value policy applied to each record on its own, each run of
consecutive kept rows lagged on its own (:func:`missing.lagged_runs`), so
that no lagged row joins two records or bridges a gap. Every network row
keeps its record, its run and the row of its record it stands for.

:func:`split_records` chooses which rows train the network and which the
limits are fitted on. With one record that is the calibration share of it
(:func:`stats.split_rows`). With two or more, the limits are fitted across
records, so that the variation between runs is in them: the last record is
held out of training whole (its rows are new to the network, as a new run's
are), and each other record gives its calibration share besides.
:func:`segments` cuts a set of rows into the stretches that are contiguous
in time within one run, which the smoothing and the persistence of the
alarm run over from their start.

Arrays in, arrays out; nothing here reads files.
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

from . import missing as missing_
from .errors import DataError, setting
from .hints import quoted
from .network import Matrix
from .stats import Split, split_rows

Index = npt.NDArray[np.intp]

# A one record's calibration rows in time that moved away (see spread_split):
# this many blocks spread over the record, of at least MIN_BLOCK rows each.
BLOCKS = 8
MIN_BLOCK = 100


def record_names(source: str | Sequence[str], count: int) -> list[str]:
    """The names of count records: those given, or numbered after source."""
    if not isinstance(source, str):
        names = [str(s) for s in source]
        if len(names) != count:
            raise ValueError(f"{len(names)} names for {count} records")
        return names
    if count == 1:
        return [source]
    return [f"record {i + 1} of {source}" for i in range(count)]


def same_columns(columns: Sequence[Sequence[Any]], names: Sequence[str]) -> None:
    """Refuse records whose columns are not those of the first, naming the
    columns that differ."""
    first = [str(c) for c in columns[0]]
    for cols, name in zip(columns[1:], names[1:]):
        these = [str(c) for c in cols]
        lacks = [c for c in first if c not in these]
        extra = [c for c in these if c not in first]
        if lacks or extra:
            parts = ([f"lacks column{'s' if len(lacks) > 1 else ''} {quoted(lacks, [])}"]
                     if lacks else []) + \
                    ([f"has column{'s' if len(extra) > 1 else ''} {quoted(extra, [])} besides"]
                     if extra else [])
            raise DataError(f"{name} has not the columns of {names[0]}: it "
                            + " and ".join(parts) + "; every record needs the same columns")


@dataclass(frozen=True)
class Records:
    """The network's rows of one or more records, and where each came from."""
    names: list[str]              # the records, in order
    given: list[int]              # rows given of each record
    rows: Matrix                  # the network's rows (lagged), record after record
    record: Index                 # per row: its record (0, 1, ...)
    run: Index                    # per row: its run of consecutive rows, unique over records
    origin: Index                 # per row: the row of its record it stands for (from 0)

    def __len__(self) -> int:
        return len(self.rows)

    @property
    def count(self) -> int:
        return len(self.names)

    def of(self, r: int) -> Index:
        """The rows of record r."""
        out: Index = np.flatnonzero(self.record == r)
        return out


def network_rows(matrices: Sequence[Matrix], names: Sequence[str], columns: Sequence[str],
                 lags: int, policy: missing_.Policy = missing_.DEFAULT_POLICY,
                 hold_limit: int = missing_.DEFAULT_HOLD_LIMIT
                 ) -> tuple[Records, missing_.Gaps]:
    """The network's rows of each record (its values in the model's source
    columns), the missing-value policy applied to each, and the policy's
    record of them all. A record that leaves no row (every row missing a
    value, or no more rows than lags) is refused naming it."""
    parts, gaps_of = [], []
    run_base = 0
    for r, (matrix, name) in enumerate(zip(matrices, names)):
        gaps = missing_.apply(matrix, columns, policy, hold_limit)
        gaps_of.append(gaps)
        kept = np.flatnonzero(gaps.kept).astype(np.float64)
        rows, runs = missing_.lagged_runs(gaps.filled, gaps.runs, lags)
        origin, _ = missing_.lagged_runs(kept[:, None], gaps.runs, lags)
        if not len(rows):
            if not gaps.kept.any():
                worst = max(gaps.missing, key=lambda n: gaps.missing[n])
                raise DataError(
                    f"every row of {name} has a missing value (the most in '{worst}', "
                    f"{gaps.missing[worst]} of {gaps.rows} rows): nothing to train on"
                    + (f"; {setting('missing', 'hold')} carries the last value forward"
                       if policy == "drop" else ""))
            raise DataError(f"{name} has no row with {lags} row{'s' if lags != 1 else ''} "
                            f"before it in its own record ({gaps.rows} rows"
                            + (f", {gaps.dropped} of them missing values" if gaps.dropped
                               else "")
                            + f"): with {setting('lags', lags)} a record needs at least "
                              f"{lags + 1} consecutive rows")
        parts.append((rows, np.full(len(rows), r, dtype=np.intp), runs + run_base,
                      origin[:, 0].astype(np.intp)))
        run_base += int(gaps.runs.max()) + 1 if len(gaps.runs) else 0
    records = Records(list(names), [len(m) for m in matrices],
                      np.ascontiguousarray(np.vstack([p[0] for p in parts])),
                      np.concatenate([p[1] for p in parts]),
                      np.concatenate([p[2] for p in parts]).astype(np.intp),
                      np.concatenate([p[3] for p in parts]))
    return records, joined_gaps(gaps_of)


def joined_gaps(parts: Sequence[missing_.Gaps]) -> missing_.Gaps:
    """The policy's record of several records as one: their rows one after
    the other, their counts added."""
    if len(parts) == 1:
        return parts[0]
    first = parts[0]
    runs, base = [], 0
    for g in parts:
        runs.append(g.runs + base)
        base += int(g.runs.max()) + 1 if len(g.runs) else 0
    return missing_.Gaps(
        policy=first.policy, hold_limit=first.hold_limit,
        kept=np.concatenate([g.kept for g in parts]),
        filled=np.vstack([g.filled for g in parts]),
        runs=np.concatenate(runs).astype(np.intp),
        missing={n: sum(g.missing[n] for g in parts) for n in first.missing},
        held={n: sum(g.held[n] for g in parts) for n in first.held})


def split_records(records: Records, share: float, *, seed: int | None, tail: bool,
                  spread: bool = False) -> Split:
    """Which rows train the network and which the limits are fitted on (see
    the module's description): indices into records.rows, ascending.
    spread: a one record's last rows that moved away from the rows before
    them give way to blocks spread over the record (:func:`spread_split`)."""
    if records.count == 1:
        split = split_rows(len(records), share, seed=seed, tail=tail)
        return spread_split(records, split) if spread and tail and share > 0 else split
    split_rows(2, share, seed=seed, tail=tail)   # the share's own check
    train: list[Index] = []
    calibration: list[Index] = []
    drawn = None
    for r in range(records.count):
        rows = records.of(r)
        if r == records.count - 1:
            calibration.append(rows)
        elif share == 0:
            train.append(rows)
        else:
            part = split_rows(len(rows), share, seed=seed, tail=tail)
            drawn = part.seed
            train.append(rows[part.train])
            calibration.append(rows[part.calibration])
    return Split(np.concatenate(train), np.concatenate(calibration), float(share), tail, drawn,
                 records=records.count)


def spread_split(records: Records, split: Split) -> Split:
    """The split of one record in time whose calibration rows, its last
    rows, leave the range of the rows before them by more than RANGE_FAR of
    it in some column (a plant that moved): BLOCKS blocks of the same rows in
    all, spread evenly over the record (at least MIN_BLOCK rows each), each
    a stretch in time the lags, predictions and smoothing start again in,
    and the network trained on the rows between them. A block that leaves
    the range of those rows by as far is left out of both: rows the plant
    holds once are no normal operation to fit limits on. Without such a
    move, or when no block is left, the split as it was (the training's
    warnings then say what the last rows hold)."""
    from .monitoring.calibrating import RANGE_FAR

    rows = records.rows
    train, tail = np.asarray(split.train), np.asarray(split.calibration)
    moved = np.flatnonzero(_beyond(rows[train], rows[tail], RANGE_FAR))
    if not len(moved):
        return split
    first = int(tail[moved[0]])
    n, held = len(rows), len(tail)
    count = max(1, min(BLOCKS, held // MIN_BLOCK))
    size = held // count
    starts = [min(n - size, max(0, int(round((i + 0.5) * n / count)) - size // 2))
              for i in range(count)]
    inside = np.zeros(n, dtype=bool)
    for a in starts:
        inside[a:a + size] = True
    between = np.flatnonzero(~inside)
    kept: list[tuple[int, int]] = []
    left: list[tuple[int, int]] = []
    for a in starts:
        block = rows[a:a + size]
        (left if _beyond(rows[between], block, RANGE_FAR).any() else kept).append((a, a + size))
    if not kept:
        return split
    calibration = np.concatenate([np.arange(a, b) for a, b in kept])
    return Split(between, calibration, split.share, True, None, blocks=tuple(kept),
                 left_out=tuple(left), moved_from=first)


def _beyond(reference: Matrix, rows: Matrix, margin: float) -> npt.NDArray[np.bool_]:
    """Per row of rows: whether it lies beyond the range of reference by
    more than margin of that range in some column (a column constant in
    reference: any other value)."""
    lo, hi = np.nanmin(reference, axis=0), np.nanmax(reference, axis=0)
    reach = margin * (hi - lo)
    with np.errstate(invalid="ignore"):
        out: npt.NDArray[np.bool_] = ((rows < lo - reach) | (rows > hi + reach)).any(axis=1)
    return out


def segments(records: Records, index: Index, in_time: bool) -> list[tuple[int, int, str]]:
    """The stretches of the rows index (ascending) that are contiguous in
    time within one run, as (start, stop, record name) positions in index;
    for a model of rows that stand alone (not in_time), one per record."""
    if not len(index):
        return []
    record, run = records.record[index], records.run[index]
    cut = record[1:] != record[:-1]
    if in_time:
        cut = cut | (run[1:] != run[:-1]) | (np.diff(index) != 1)
    bounds = np.concatenate([[0], np.flatnonzero(cut) + 1, [len(index)]])
    return [(int(a), int(b), records.names[int(record[a])])
            for a, b in zip(bounds[:-1], bounds[1:])]


def entry(records: Records, split: Split) -> list[dict[str, Any]]:
    """The model file's list of the records and the rows used from each:
    rows given, rows trained on and calibrated on, and the first row (of the
    record, from 0) of a calibration that is its last rows (None for a
    random choice)."""
    train = np.zeros(len(records), dtype=bool)
    train[split.train] = True
    calibration = np.zeros(len(records), dtype=bool)
    calibration[split.calibration] = True
    out = []
    for r, name in enumerate(records.names):
        rows = records.of(r)
        cal = rows[calibration[rows]]
        last = len(cal) > 0 and bool(np.array_equal(cal, rows[len(rows) - len(cal):]))
        out.append({"name": name, "rows": records.given[r],
                    "training_rows": int(np.count_nonzero(train[rows])),
                    "calibration_rows": int(len(cal)),
                    "calibration_from": int(records.origin[cal[0]]) if last else None})
    return out
