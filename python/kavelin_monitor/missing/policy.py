"""What a training does with the missing cells of its rows.

- ``drop`` (the default): a row with any missing cell is not trained on.
- ``hold``: a missing cell takes the last value its column had, for at
  most ``hold_limit`` rows after it (a historian's "last good value"); a
  cell further from a value, or before the column's first one, leaves its
  row out as ``drop`` does.

A row left out is a gap in time, not a row less: the rows on either side
of it are not neighbours. A model of rows in time joins each row with its
predecessors (lags); :func:`lagged_runs` lags each run of consecutive kept
rows on its own, so that no lagged row bridges a gap, and the first
``lags`` rows of every run are spent on the lags as the record's first
rows are.

A column missing on more than ``MOSTLY_MISSING`` of the rows says little
about normal operation and would cost most rows under ``drop``: it is left
out of the model (:func:`mostly_missing`), as a constant column is.

Arrays in, arrays out; nothing here reads files or writes text.
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass
from typing import Literal

import numpy as np
import numpy.typing as npt

from ..dynamics import lagged
from ..network import Matrix, Network

Policy = Literal["drop", "hold"]
POLICIES: tuple[Policy, ...] = ("drop", "hold")
DEFAULT_POLICY: Policy = "drop"
DEFAULT_HOLD_LIMIT = 3
# A column missing on more than this share of the training rows is left out.
MOSTLY_MISSING = 0.5

Index = npt.NDArray[np.intp]


def mostly_missing(matrix: Matrix, names: Sequence[str]) -> dict[str, float]:
    """The columns missing on more than MOSTLY_MISSING of the rows, with the
    share of rows they are missing on."""
    if not len(matrix):
        return {}
    share = np.isnan(matrix).mean(axis=0)
    return {names[int(i)]: float(share[i]) for i in np.flatnonzero(share > MOSTLY_MISSING)}


@dataclass(frozen=True)
class Gaps:
    """What the policy made of the rows of a table: which rows are kept,
    their values with every cell a number, and the counts the summary and
    the model file give."""
    policy: Policy
    hold_limit: int
    kept: npt.NDArray[np.bool_]     # per row given: trained on
    filled: Matrix                  # the kept rows, held cells filled in
    runs: Index                     # per kept row: its run of consecutive kept rows (0, 1, ...)
    missing: dict[str, int]         # per column: cells missing before the policy
    held: dict[str, int]            # per column: cells filled in by hold

    @property
    def rows(self) -> int:
        return int(len(self.kept))

    @property
    def dropped(self) -> int:
        return int(self.rows - np.count_nonzero(self.kept))

    @property
    def any(self) -> bool:
        return any(self.missing.values())

    def entry(self) -> dict[str, object]:
        """The model file's record of it (without the reading's texts)."""
        return {"policy": self.policy, "hold_limit": self.hold_limit, "rows": self.rows,
                "dropped_rows": self.dropped,
                "missing_cells": {n: c for n, c in self.missing.items() if c},
                "held_cells": {n: c for n, c in self.held.items() if c}}


def held_cells(matrix: Matrix, hold_limit: int) -> tuple[Matrix, npt.NDArray[np.bool_]]:
    """matrix with each missing cell given its column's last value when that
    lies at most hold_limit rows before it, and where that was done."""
    n = len(matrix)
    present = ~np.isnan(matrix)
    rows = np.arange(n)[:, None]
    last = np.maximum.accumulate(np.where(present, rows, -1), axis=0)
    held = ~present & (last >= 0) & (rows - last <= hold_limit)
    out = matrix.copy()
    if held.any():
        r, c = np.nonzero(held)
        out[r, c] = matrix[last[r, c], c]
    return out, held


def apply(matrix: Matrix, names: Sequence[str], policy: Policy = DEFAULT_POLICY,
          hold_limit: int = DEFAULT_HOLD_LIMIT) -> Gaps:
    """The rows of matrix (NaN for a missing cell) that a training takes
    under policy."""
    holes = np.isnan(matrix)
    missing = {n: int(c) for n, c in zip(names, holes.sum(axis=0))}
    filled, held = (held_cells(matrix, hold_limit) if policy == "hold"
                    else (matrix, np.zeros_like(holes)))
    kept: npt.NDArray[np.bool_] = np.asarray(~np.isnan(filled).any(axis=1), dtype=bool)
    starts = kept & ~np.concatenate([[False], kept[:-1]])
    runs = (np.cumsum(starts) - 1)[kept]
    return Gaps(policy=policy, hold_limit=int(hold_limit), kept=kept,
                filled=np.ascontiguousarray(filled[kept]), runs=runs.astype(np.intp),
                missing=missing,
                held={n: int(c) for n, c in zip(names, (held & kept[:, None]).sum(axis=0))})


def lagged_runs(rows: Matrix, runs: Index, lags: int) -> tuple[Matrix, Index]:
    """The lagged rows (see dynamics.lagged) of each run of consecutive rows
    on its own, in order, and the run of each; a run of `lags` rows or fewer
    gives none."""
    if not lags:
        return rows, runs
    if not len(rows) or runs[-1] == runs[0]:
        out = lagged(rows, lags)
        return out, np.full(len(out), runs[0] if len(runs) else 0, dtype=np.intp)
    bounds = np.flatnonzero(np.diff(runs)) + 1
    parts, ids = [], []
    for start, stop in zip(np.concatenate([[0], bounds]), np.concatenate([bounds, [len(rows)]])):
        part = lagged(rows[start:stop], lags)
        parts.append(part)
        ids.append(np.full(len(part), runs[start], dtype=np.intp))
    return np.ascontiguousarray(np.vstack(parts)), np.concatenate(ids)


# The reference rows a model file keeps for scoring rows with missing values:
# at most this many, and at most REFERENCE_VALUES values in all.
REFERENCE_ROWS = 1000
REFERENCE_VALUES = 200_000
# Decimals of their scaled values (0 to 1 over the training range): far below
# any residual the statistics are made of.
REFERENCE_DECIMALS = 7


def reference_rows(network: Network, rows: Matrix) -> list[list[float]]:
    """The model file's reference rows: calibration rows on the scaled axis,
    evenly spaced when there are more than the file keeps."""
    width = max(1, rows.shape[1])
    keep = min(len(rows), REFERENCE_ROWS, max(100, REFERENCE_VALUES // width))
    chosen = np.unique(np.linspace(0, len(rows) - 1, keep).round().astype(np.intp))
    scaled = np.round(network.scale(rows[chosen]), REFERENCE_DECIMALS)
    out: list[list[float]] = scaled.tolist()
    return out
