"""What kavelin-train warns about: a model that trained but cannot be trusted.

Every finding is one line of text handed to a :class:`Warnings` sink, which
passes it on (the commands print it) and keeps it for the model file. The thresholds:

- rows: fewer training rows than ``ROWS_PER_UNIT`` times the widest layer
  (the input width for the usual narrowing layers; 130 rows for 13,6,3);
- constant columns (with two rows or more), all in one line: nothing can be
  learnt from them;
- R² below 0 (worse than each column's mean), or below ``LOW_R2``;
- an SPE limit above ``HIGH_LIMIT`` on the first column's 0..1 scale;
- a loss still falling at the end: the mean loss of the last tenth of the
  epochs lies more than ``FALL_SHARE`` below that of the tenth before it,
  and (with two or more epochs per tenth) the fall exceeds ``FALL_NOISE``
  standard errors of that difference, so batch-to-batch noise alone does
  not raise it.

Warnings the libraries raise while training are caught and restated here,
once each, without their source location (:func:`restating`).
"""

from __future__ import annotations

import contextlib
import math
import os
import warnings
from collections.abc import Iterator, Sequence
from typing import Any, TextIO

import numpy as np

from .errors import Style, one_line, render, setting
from .network import Matrix
from .notices import KavelinWarning, Sink, python_warning

ROWS_PER_UNIT = 10
LOW_R2 = 0.5
HIGH_LIMIT = 0.5
FALL_SHARE = 0.02
FALL_NOISE = 2.0


class Warnings:
    """The run's warnings: each text passed on once to echo and kept, in
    order, in `texts`, spelt in style (settings as Python keywords or as the
    commands' options)."""

    def __init__(self, echo: Sink = python_warning, style: Style = "python") -> None:
        self._echo, self._style = echo, style
        self.texts: list[str] = []

    def __call__(self, text: str) -> None:
        text = one_line(render(text, self._style))
        if text in self.texts:
            return
        self.texts.append(text)
        self._echo(text)

    def __bool__(self) -> bool:
        return bool(self.texts)


def printing(prog: str, stream: TextIO | None = None) -> Sink:
    """A sink that prints each warning as the commands do."""
    import sys

    def echo(text: str) -> None:
        print(f"{prog}: warning: {text}", file=stream or sys.stderr, flush=True)
    return echo


# ---------------------------------------------------------------- the data

def minimum_rows(layer: Sequence[int]) -> int:
    return ROWS_PER_UNIT * max(layer)


def check_data(matrix: Matrix, columns: Sequence[str], layer: Sequence[int], warn: Sink) -> None:
    """Findings about the training rows, known before training starts."""
    rows = matrix.shape[0]
    need = minimum_rows(layer)
    if rows < need:
        warn(f"only {rows} training row{'s' if rows != 1 else ''} for layer "
             f"{','.join(map(str, layer))}: a model worth using needs at least {need} "
             f"({ROWS_PER_UNIT} per unit of the widest layer)")
    if rows < 2:
        return
    constant = [i for i in range(matrix.shape[1]) if np.ptp(matrix[:, i]) == 0]
    if len(constant) == 1:
        i = constant[0]
        warn(f"column '{columns[i]}' is constant ({matrix[0, i]:.6g}) in the training data: "
             "nothing can be learnt from it, and any other value in new data enters its "
             "residual unscaled")
    elif constant:
        shown = ", ".join(f"'{columns[i]}' ({matrix[0, i]:.6g})" for i in constant)
        warn(f"{len(constant)} columns are constant in the training data: {shown}; nothing "
             "can be learnt from them, and any other value in new data enters their "
             "residual unscaled")


# ---------------------------------------------------------------- the result

def falling_share(losses: Sequence[float]) -> float | None:
    """The share by which the loss still falls at the end of training (see
    the module's description), or None when it does not fall by more than
    FALL_SHARE beyond its noise."""
    n = len(losses)
    tenth = max(1, n // 10)
    if n < 2 * tenth:
        return None
    last = np.asarray(losses[-tenth:], dtype=np.float64)
    before = np.asarray(losses[-2 * tenth:-tenth], dtype=np.float64)
    level = before.mean()
    if not (np.isfinite(level) and level > 0 and np.isfinite(last).all()):
        return None
    share = 1.0 - last.mean() / level
    if tenth >= 2:
        noise = math.sqrt((last.var(ddof=1) + before.var(ddof=1)) / tenth) / level
    else:
        noise = 0.0
    if share > FALL_SHARE and share > FALL_NOISE * noise:
        return float(share)
    return None


def check_result(result: dict[str, Any], columns: Sequence[str], losses: Sequence[float],
                 warn: Sink) -> None:
    """Findings about a trained model: result is the plain result record."""
    r2, spe = result.get("r2"), result.get("spe")
    if isinstance(r2, (int, float)) and math.isfinite(r2):
        if r2 < 0:
            warn(f"R² is {r2:.3g}, below 0: the reconstruction is worse than each column's "
                 f"mean; train longer ({setting('epochs')}) or use fewer columns")
        elif r2 < LOW_R2:
            warn(f"R² is {r2:.3g}, below {LOW_R2}: the reconstruction keeps less than half "
                 "of the data's variation")
    if isinstance(spe, (int, float)) and math.isfinite(spe) and spe > HIGH_LIMIT:
        warn(f"the SPE limit {spe:.3g} of '{columns[0]}' is above {HIGH_LIMIT} on its 0-1 "
             "scale: only a residual of more than half its training range would alarm")
    share = falling_share(losses)
    if share is not None:
        warn(f"the loss was still falling at the last epoch ({share:.1%} over the last tenth "
             f"of the epochs): more {setting('epochs')} should give a better model")


# ---------------------------------------------------------------- library warnings

# Library warnings by category name and the start of their message: the
# tool's own words for them, or None for a notice the user cannot act on.
RESTATED = [
    ("UserWarning", "size_average and reduce args",
     None),  # the module builds its loss with the legacy keywords by design
    ("UndefinedMetricWarning", "R^2 score is not well-defined",
     "R² cannot be computed from fewer than two rows"),
]

LIBRARY_NAMES = {"sklearn": "scikit-learn", "torch": "torch", "numpy": "NumPy",
                 "pandas": "pandas", "scipy": "SciPy"}


def _library(filename: str | None) -> str:
    parts = os.path.normpath(filename or "").split(os.sep)
    for marker in ("site-packages", "dist-packages"):
        if marker in parts[:-1]:
            top = parts[parts.index(marker) + 1]
            return LIBRARY_NAMES.get(top, top)
    return "a library"


def restate(message: Warning | str, category: type[Warning], filename: str) -> str | None:
    """The one line kavelin-train prints for a library warning, or None."""
    text = one_line(message)
    if issubclass(category, KavelinWarning):
        return text
    for name, start, words in RESTATED:
        if category.__name__ == name and text.startswith(start):
            return words
    return f"{_library(filename)} warned: {text}"


@contextlib.contextmanager
def restating(warn: Sink) -> Iterator[None]:
    """Within the block every warning goes to warn in the tool's own words,
    once, with no source location."""
    def show(message: Warning | str, category: type[Warning], filename: str, lineno: int,
             file: TextIO | None = None, line: str | None = None) -> None:
        text = restate(message, category, filename)
        if text is not None:
            warn(text)

    with warnings.catch_warnings():
        warnings.simplefilter("always")
        warnings.showwarning = show
        yield
