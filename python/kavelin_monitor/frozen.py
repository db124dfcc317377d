"""Columns that do not move over the training rows.

- constant (one value in every training row, two rows or more): nothing can
  be learnt from it, and any other value in new data enters its residual
  unscaled. The automatic selection leaves such columns out, the values
  kept in the model file; ``keep_constant`` keeps them (with a warning).
  Constancy is judged over every row given for training, before the
  calibration rows are held out.
- nearly constant: not constant, but one value holds all but at most
  ``NEAR_PER_HUNDRED`` in a hundred of the training rows (a tag stuck at a
  value with rare excursions). Such a column is kept, and named in one
  warning: the training rows alone cannot tell a dead tag from a live one
  that rarely moves, and a finely quantised live reading (a reactor
  temperature spread over a dozen values around 120) must not be mistaken
  for one, which a rule on the spread or the number of values would do.
- at scoring, a column left out as constant that moves in the scored data
  is counted (:class:`Moves`), so that the summary can say so.
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any

import numpy as np

from .errors import setting
from .network import Matrix
from .notices import Sink

if TYPE_CHECKING:
    import pandas as pd

# A column is nearly constant when at most this many rows in a hundred hold
# another value than its most common one.
NEAR_PER_HUNDRED = 1


def constant_columns(matrix: Matrix, names: Sequence[str]) -> dict[str, float]:
    """The columns that hold one value in every row where they hold one
    (NaN: a missing cell), with that value (none for fewer than two such
    rows)."""
    found = {}
    for i in range(matrix.shape[1]):
        column = matrix[:, i]
        present = column[~np.isnan(column)]
        if len(present) >= 2 and np.all(present == present[0]):
            # + 0.0: a column of -0.0 is shown and kept as 0.
            found[names[i]] = float(present[0]) + 0.0
    return found


def nearly_constant(matrix: Matrix, names: Sequence[str]) -> list[str]:
    """The columns that are not constant but hold their most common value in
    all but at most NEAR_PER_HUNDRED rows in a hundred."""
    rows = matrix.shape[0]
    found = []
    for i in range(matrix.shape[1]):
        values, counts = np.unique(matrix[:, i], return_counts=True)
        if len(values) > 1 and (rows - int(counts.max())) * 100 <= NEAR_PER_HUNDRED * rows:
            found.append(names[i])
    return found


def shown(values: dict[str, float]) -> str:
    return ", ".join(f"'{name}' ({value:.6g})" for name, value in values.items())


def left_out_note(source: str, constant: dict[str, float], rows: int) -> str:
    count = len(constant)
    return (f"{source}: left out {count} column{'s' if count > 1 else ''} constant over the "
            f"{rows} training rows: {shown(constant)}; {setting('keep-constant')} keeps "
            + ("it" if count == 1 else "them"))


def warn_nearly_constant(matrix: Matrix, names: Sequence[str], warn: Sink) -> None:
    """One warning naming every nearly constant column."""
    found = nearly_constant(matrix, names)
    if not found:
        return
    count = len(found)
    warn(f"{'column' if count == 1 else f'{count} columns'} "
         f"{', '.join(repr(n) for n in found)} hold{'s' if count == 1 else ''} one value in "
         f"at least {100 - NEAR_PER_HUNDRED}% of the training rows: kept, but check that "
         f"{'it is' if count == 1 else 'they are'} live; a frozen tag that moves in new data "
         "raises alarms")


@dataclass
class Move:
    """How a column left out as constant moved in scored data."""
    value: float                  # its value in training
    samples: int = 0              # rows holding another value
    largest: float = 0.0          # the largest |change| from value


@dataclass
class Moves:
    """Fed the scored tables chunk by chunk: how often each column left out
    as constant holds another value (columns missing from the data, and
    empty or non-numeric cells, are not counted)."""
    constant: dict[str, float]
    moves: dict[str, Move] = field(default_factory=dict)

    def add(self, frame: Mapping[str, Any] | pd.DataFrame) -> None:
        """One table's columns (a frame, or columns by name)."""
        import pandas as pd

        for name, value in self.constant.items():
            if name not in frame:
                continue
            cells: Any = pd.to_numeric(frame[name], errors="coerce")
            numbers = np.asarray(cells, dtype=np.float64)
            change = np.abs(numbers[np.isfinite(numbers)] - value)
            moved = change[change > 0]
            if len(moved):
                move = self.moves.setdefault(name, Move(value))
                move.samples += len(moved)
                move.largest = max(move.largest, float(moved.max()))

    def moved(self) -> dict[str, Move]:
        """The columns that moved, in the model's order."""
        return {name: self.moves[name] for name in self.constant if name in self.moves}
