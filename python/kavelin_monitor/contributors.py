"""Which columns lead an alarm, as the words and the charts show them.

The scorer ranks by reconstruction-based contributions (the diagnosis
subpackage): a :class:`Contributor`'s share is then the part of the alarm's
statistic that correcting the variable alone removes, with no ratio, and a
note where the variable leads for another reason (a tag stuck since a time,
the episode's early leader). The plain shares stay available, as below.

Each column's share of Q judged against its share on the calibration rows:

A column's raw share of Q says little on its own: a column that always
carries a fifth of Q is no news at 20 %, one that normally carries 5 % is at
15 %. The ranking is therefore by the ratio of the share to the column's
calibration share (residual_scale² / Σ residual_scale², the black tick of
the contribution chart): 1 is as on the calibration rows, 3 is three times
its usual part. Within one row this orders the columns as the squared
residual over its calibration scale, (residual / scale)², would; unlike that
it also ranks a mean of shares (the alarms, an episode) directly, and it
reads as the chart does, bar against tick. A model without residual scales
ranks by the raw share.

A ratio over a share near 0 is noise made large: a column that was
constant on the calibration rows carries almost none of Q there, and its
first wobble in new data reads as ×1000 while it holds 0.3 % of Q. So no
calibration share counts as less than FLOOR of an even share (1/columns)
in the ratio; the ratio shown is the one ranked by.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import NamedTuple

import numpy as np

from .network import Matrix

FLOOR = 0.1  # of an even share, the least calibration share a ratio is taken over


class Contributor(NamedTuple):
    column: str
    share: float           # of Q, or of the statistic explained: 0..1 (NaN: none known)
    ratio: float | None    # share over the calibration share; None without one
    note: str | None = None  # why it leads besides its share ("stuck since 08:00")


def calibration_shares(scale: Matrix | None) -> Matrix | None:
    """Each column's share of Q on the calibration rows, from the model's
    per-column residual scale (None without a usable one)."""
    if scale is None:
        return None
    scale = np.asarray(scale, dtype=np.float64)
    if not len(scale) or not np.all(np.isfinite(scale)) or not np.any(scale > 0):
        return None
    squares = scale ** 2
    out: Matrix = squares / squares.sum()
    return out


def least_share(normal: Matrix) -> float:
    """The calibration share no ratio is taken below, for these columns."""
    return FLOOR / len(normal)


def ratios(shares: Matrix, normal: Matrix, least: float) -> Matrix:
    """shares over the calibration shares normal, each taken as at least
    least (see least_share)."""
    out: Matrix = np.asarray(shares, dtype=np.float64) / np.maximum(normal, least)
    return out


def ranked(shares: Matrix, columns: Sequence[str], normal: Matrix | None,
           count: int | None = 3) -> list[Contributor]:
    """The count leading columns (all with None), first the one farthest
    above its calibration share; ties, and every column when normal is None,
    by raw share, then in the order of the columns."""
    shares = np.asarray(shares, dtype=np.float64)
    if normal is None:
        order = np.argsort(-shares, kind="stable")
        return [Contributor(columns[i], float(shares[i]), None) for i in order[:count]]
    rel = ratios(shares, normal, least_share(normal))
    order = np.lexsort((np.arange(len(shares)), -shares, -rel))
    return [Contributor(columns[i], float(shares[i]), float(rel[i])) for i in order[:count]]
