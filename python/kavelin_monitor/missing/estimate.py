"""Rows with missing values through the network: the code that best
explains the present variables, and from it the missing ones.

The network is a min-max scaler, linear encoder layers, a sigmoid code and
linear decoder layers, so the reconstruction of a code c is affine,
u_hat = A·c + a on the scaled axis, and every code the network can make
lies in the box [0, 1]^k. For a row whose variables S are present, the
code that best explains them is their most likely code under the model:

    c_S = argmin over c in [0, 1]^k of
          sum over j in S of w_j·(u_j − A_j·c − a_j)²  +  (c − m)ᵀ·P·(c − m),

the first term Q over the present variables (w_j = 1/s_j², s_j the divisor
Q gives column j: its residual spread on the calibration rows), the second
T² of the code (m and P its centre and inverse covariance: the normal
spread of the code). Without the second term a wide code fits the noise of
the present variables, and its estimates of the missing ones are worse than
their mean. Both terms are quadratic in c, so c_S is a convex quadratic over
a box, solved exactly by an active-set method; rows that share a pattern
of present variables are solved together. The missing variables are
A_M·c_S + a_M; the completed row then goes through the network as any whole
row does, and its Q (over the present variables) and T² are those of the
model's encoder. A complete row is a whole row, as it always was.

The code is determined only when the present variables pin it down: more
of them than the code has directions, and A_S of the full model's rank. A
row short of that has no estimate (:attr:`Completed.estimable` False).

How large Q and T² are on normal rows with the same variables missing is
measured on reference rows (the model's calibration rows) with those
variables masked: :meth:`Completion.ratios` gives, per pattern of missing
variables, the ratio of each statistic's upper quantile with the pattern to
that without it, by which the model's limits are scaled (the benchmark
`benchmarks/missing_values.py` compares this with the alternatives).

Arrays in, arrays out; nothing here reads files or writes text.
"""

from __future__ import annotations

from collections import OrderedDict
from collections.abc import Callable
from dataclasses import dataclass

import numpy as np
import numpy.typing as npt

from ..network import Flags, Matrix, Network

# Eigenvalues of a pattern's normal matrix below this share of the full
# model's largest leave the code undetermined.
RANK_RCOND = 1e-9
# Active-set steps per row, at the most (each adds or frees one bound, so a
# code of k directions needs about k; this stops a cycle on rounding).
MAX_STEPS = 200
# Patterns whose reference ratios are kept.
CACHED_PATTERNS = 512


def decoder_affine(network: Network) -> tuple[Matrix, Matrix]:
    """(A, a) with the decoder's output for a code c equal to A·c + a (A of
    shape (width, code width))."""
    half = len(network.weights) // 2
    k = network.code_width
    a = np.zeros(k)
    A = np.eye(k)
    for w, b in zip(network.weights[half:], network.biases[half:]):
        a = w @ a + b
        A = w @ A
    return np.ascontiguousarray(A), a


def box_least_squares(G: Matrix, b: Matrix, start: Matrix | None = None) -> Matrix:
    """Per row of b, the c in [0, 1]^k minimising ½·cᵀGc − bᵀc (G positive
    definite, shared by the rows): a primal active-set method from the
    clipped unconstrained solution (or start), rows with the same working
    set solved together."""
    n, k = b.shape
    c = np.linalg.solve(G, b.T).T if start is None else start.copy()
    c = np.clip(c, 0.0, 1.0)
    # Working set per row and variable: 0 free, 1 held at 0, 2 held at 1.
    held = np.where(c <= 0.0, 1, np.where(c >= 1.0, 2, 0)).astype(np.int8)
    todo = np.ones(n, dtype=bool)
    for _ in range(MAX_STEPS):
        if not todo.any():
            break
        rows = np.flatnonzero(todo)
        patterns, which = np.unique(held[rows], axis=0, return_inverse=True)
        for p, pattern in enumerate(patterns):
            group = rows[which.reshape(-1) == p]
            free = pattern == 0
            fixed_at = np.where(pattern == 2, 1.0, 0.0)
            target = np.broadcast_to(fixed_at, (len(group), k)).copy()
            if free.any():
                rhs = b[group][:, free] - fixed_at[~free] @ G[~free][:, free]
                target[:, free] = np.linalg.solve(G[np.ix_(free, free)], rhs.T).T
            step = target - c[group]
            # The longest step toward the target that stays in the box.
            with np.errstate(divide="ignore", invalid="ignore"):
                room = np.where(step < 0, -c[group] / step,
                                np.where(step > 0, (1.0 - c[group]) / step, np.inf))
            room = np.where(free, room, np.inf)
            alpha = np.minimum(1.0, room.min(axis=1))
            c[group] = np.clip(c[group] + alpha[:, None] * step, 0.0, 1.0)
            blocked = alpha < 1.0
            if blocked.any():
                stop = np.argmin(room[blocked], axis=1)
                at = group[blocked]
                held[at, stop] = np.where(step[blocked, stop] < 0, 1, 2)
                c[at, stop] = np.where(step[blocked, stop] < 0, 0.0, 1.0)
            reached = group[~blocked]
            if len(reached):
                c[reached] = target[~blocked]
                grad = c[reached] @ G - b[reached]
                # A bound that pulls the wrong way is let go, the worst first.
                wrong = np.where(held[reached] == 1, grad, np.where(held[reached] == 2, -grad,
                                                                     0.0))
                worst = np.argmin(wrong, axis=1)
                release = wrong[np.arange(len(reached)), worst] < -1e-12 * (
                    1.0 + np.abs(b[reached]).max(axis=1))
                held[reached[release], worst[release]] = 0
                todo[reached[~release]] = False
    return c


@dataclass(frozen=True)
class Completed:
    """Rows through the network with their missing values estimated."""
    scaled: Matrix        # the rows on the scaled axis, missing cells estimated
    code: Matrix          # the encoder's code of each completed row
    normalised: Matrix    # scaled − reconstructed; NaN at missing cells
    present: Flags        # per cell: given
    estimable: Flags      # per row: complete, or its code pinned down by the present cells

    @property
    def missing(self) -> npt.NDArray[np.intp]:
        """Per row: its missing cells."""
        out: npt.NDArray[np.intp] = (~self.present).sum(axis=1)
        return out


Statistics = Callable[[Matrix, Matrix], dict[str, Matrix]]
Quantile = Callable[[Matrix], "float | None"]


class Completion:
    """The network of a model, the divisors of its Q and the centre and
    inverse covariance of its code (T²'s), to complete rows with missing
    values (:meth:`complete`); with reference rows (normal rows, in the
    data's units), the statistics of completed rows and the function that
    fits a statistic's upper quantile, also the ratio of each statistic's
    quantile on the reference rows missing a pattern of variables to that on
    the same rows whole (:meth:`ratios`).

    The code that best explains the present cells is their most likely code
    given the model: it minimises Q over the present cells plus T² of the
    code (the code's normal spread as its prior, without which a wide code
    fits the noise of the present cells and its estimates of the missing
    ones are worse than their mean; see benchmarks/missing_values.py). The
    completed row then goes through the network as a whole row does, so
    that its statistics are those of the model's encoder; a complete row is
    a whole row."""

    def __init__(self, network: Network, q_scale: Matrix | None = None,
                 prior: tuple[Matrix, Matrix] | None = None,
                 reference: Matrix | None = None, statistics: Statistics | None = None,
                 quantile: Quantile | None = None) -> None:
        self.network = network
        self.A, self.a = decoder_affine(network)
        width = network.width
        scale = np.ones(width) if q_scale is None else np.asarray(q_scale, dtype=np.float64)
        self.weight = 1.0 / np.square(scale)
        full = self.A.T @ (self.weight[:, None] * self.A)
        values = np.linalg.eigvalsh(full)
        self._floor = RANK_RCOND * max(float(values[-1]), 0.0)
        self.rank = int(np.count_nonzero(values > self._floor))
        k = network.code_width
        self.prior_mean: Matrix = (np.full(k, 0.5) if prior is None
                                   else np.asarray(prior[0], dtype=np.float64))
        self.prior_inverse: Matrix = (np.zeros((k, k)) if prior is None
                                      else np.asarray(prior[1], dtype=np.float64))
        self.reference = reference
        self.statistics = statistics
        self.quantile = quantile
        self._ratios: OrderedDict[bytes, dict[str, float] | None] = OrderedDict()
        self._whole: dict[str, float] | None = None

    def estimable(self, present: Flags) -> bool:
        """Whether the cells present pin the code down: more of them than the
        code has directions, and of the full model's rank."""
        count = int(np.count_nonzero(present))
        if count <= self.rank:
            return False
        A = self.A[present]
        G = A.T @ (self.weight[present][:, None] * A)
        return int(np.count_nonzero(np.linalg.eigvalsh(G) > self._floor)) >= self.rank

    def best_codes(self, scaled: Matrix, present: Flags) -> Matrix:
        """The most likely codes of rows (on the scaled axis) whose cells
        `present` are given (the same for every row)."""
        A, w = self.A[present], self.weight[present]
        G = A.T @ (w[:, None] * A) + self.prior_inverse
        b = ((scaled[:, present] - self.a[present]) * w) @ A + self.prior_inverse @ self.prior_mean
        return box_least_squares(G, b)

    def complete(self, x: Matrix) -> Completed:
        """Rows in the data's units (NaN: missing) through the network."""
        net = self.network
        with np.errstate(all="ignore"):
            scaled = net.scale(x)
            present = ~np.isnan(x)
            filled = scaled.copy()
            estimable = np.ones(len(x), dtype=bool)
            gaps = np.flatnonzero(~present.all(axis=1))
            if len(gaps):
                patterns, which = np.unique(present[gaps], axis=0, return_inverse=True)
                for p, pattern in enumerate(patterns):
                    rows = gaps[which.reshape(-1) == p]
                    if not self.estimable(pattern):
                        estimable[rows] = False
                        continue
                    code = self.best_codes(scaled[rows], pattern)
                    filled[np.ix_(rows, ~pattern)] = (code @ self.A[~pattern].T
                                                      + self.a[~pattern])
            code, rebuilt = net.forward(np.where(estimable[:, None], filled, 0.0))
            code[~estimable] = np.nan
            normalised = np.where(present & estimable[:, None], filled - rebuilt, np.nan)
        return Completed(filled, code, normalised, present, estimable)

    # ------------------------------------------------------------ reference ratios

    def ratios(self, present: Flags) -> dict[str, float] | None:
        """Per statistic, its upper quantile on the reference rows with the
        cells not present masked over the same on the rows whole; None
        without reference rows or when a quantile cannot be fitted."""
        if self.reference is None or self.statistics is None or self.quantile is None:
            return None
        key = np.packbits(present).tobytes()
        if key in self._ratios:
            self._ratios.move_to_end(key)
            return self._ratios[key]
        if self._whole is None:
            self._whole = self._quantiles(self.reference)
        masked = np.where(present, self.reference, np.nan)
        ratios: dict[str, float] | None = None
        if self._whole is not None and self.estimable(present):
            with_gaps = self._quantiles(masked)
            if with_gaps is not None:
                ratios = {name: with_gaps[name] / self._whole[name]
                          for name in self._whole if name in with_gaps}
        self._ratios[key] = ratios
        if len(self._ratios) > CACHED_PATTERNS:
            self._ratios.popitem(last=False)
        return ratios

    def _quantiles(self, rows: Matrix) -> dict[str, float] | None:
        assert self.statistics is not None and self.quantile is not None
        done = self.complete(rows)
        values = self.statistics(done.normalised, done.code)
        out = {}
        for name, v in values.items():
            q = self.quantile(v)
            if q is None or not q > 0:
                return None
            out[name] = q
        return out
