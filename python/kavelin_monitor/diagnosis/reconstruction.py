"""Reconstruction-based contributions through the network.

The contribution of a variable to a statistic at a sample is how far the
statistic falls when that variable alone is reconstructed: its value is
moved along its own direction to where the statistic is least, every other
variable held, and the contribution is the statistic before less the
statistic after. Unlike a column's share of the residuals, which smears one
fault over every column the reconstruction spreads it to, this answers
"which variable, corrected alone, brings the statistic back". A variable of
a lagged model is all its lag copies: they are corrected together.

What is explained is an index a·Q + b·T² of the network's statistics
(:class:`Index`): Q alone (1, 0), T² alone (0, 1), or the alarm's combined
index Q/Q_limit + T²/T²_limit. Both statistics are sums of squares of one
vector R(s) of the scaled row s: Q of the residuals over the model's q_scale
(w·(s − g(s)), g the reconstruction) and T² of Lᵀ(c(s) − μ), c the sigmoid
code and L·Lᵀ T²'s inverse covariance. The network is a scaler, linear
encoder layers, a sigmoid and linear decoder layers, so with E, e the
encoder's layers composed and D the decoder's, R's Jacobian at s is

    K = [ a½·w·(I − D·diag(c(1 − c))·E) ;  b½·Lᵀ·diag(c(1 − c))·E ].

Correcting the variables Ξ (one column of the identity per lag copy) by f
moves R to about R − K·Ξ·f, so the statistic falls by at most
Rᵀ·KΞ·(ΞᵀKᵀKΞ)⁺·ΞᵀKᵀ·R: the closed form (:meth:`Reconstruction.linear`),
for a single column (k_jᵀR)²/‖k_j‖², the classic RBC with the network's
linearisation in place of PCA's projection. :meth:`Reconstruction.exact`
minimises the statistic along the same directions (Gauss–Newton steps with
step halving from f = 0, whose first step is the closed form) and takes the
fall at the minimum: the check of the closed form, and the answer where the
sigmoid bends far from the sample.

A contribution that cannot be given is said per sample and variable
(:data:`UNAVAILABLE`), never made up: a variable the model reconstructs as
it moves (its direction does not reach Q's residuals and, for T², does not
reach the code: the statistic cannot see it corrected), a minimisation that
did not converge, a row whose statistic is no finite number.

Everything here is NumPy on arrays: no files, no text but the reasons.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
import numpy.typing as npt

from ..network import Flags, Matrix, Network

Codes = npt.NDArray[np.int8]
# Per row, what Q's and T²'s vectors are offset by (either None for none).
Offsets = tuple[Matrix | None, Matrix | None]

# Per sample and variable: why a contribution is unavailable (0: it is there).
AVAILABLE = 0
ABSORBED = 1        # the statistic cannot see the variable corrected
NOT_CONVERGED = 2   # the minimisation did not settle
NOT_A_NUMBER = 3    # the row's statistic is no finite number
UNAVAILABLE = {
    ABSORBED: "contribution unavailable: the model follows this variable as it moves, so "
              "correcting it alone does not change the statistic",
    NOT_CONVERGED: "contribution unavailable: its reconstruction did not converge",
    NOT_A_NUMBER: "contribution unavailable: the sample holds a value that is missing or past "
                  "what the network takes",
}

# A variable whose correction moves the index by less than this share of what
# it would if the network did not follow it (and, for T², if no sigmoid were
# saturated) is one the statistic cannot see corrected.
ABSORBED_BELOW = 1e-8
# Directions of a group of lag copies whose curvature is below this share of
# the group's largest are left out of its correction (pseudo-inverse).
GROUP_RCOND = 1e-10
# How far above that bound a determinant must be for the plain solve (room
# for the determinant's own rounding).
SOLVE_MARGIN = 1e3
# The minimisation stops once a step would lower the index by less than this
# share of its value at the sample, and gives up after MAX_STEPS steps.
SETTLED = 1e-12
MAX_STEPS = 100
HALVINGS = 40
# Rows handled at once, and (row, variable) points a minimisation steps at
# once: bound the memory of the per-variable forms and Jacobians.
CHUNK = 64
POINTS = 1 << 22


@dataclass(frozen=True)
class Index:
    """The statistic explained: q·Q + t2·T² (weights 0 or more, not both 0)."""
    q: float = 1.0
    t2: float = 0.0

    @classmethod
    def combined(cls, q_limit: float | None, t2_limit: float | None) -> Index:
        """Q/q_limit + T²/t2_limit, of the statistics that have a limit."""
        return cls(0.0 if q_limit is None else 1.0 / q_limit,
                   0.0 if t2_limit is None else 1.0 / t2_limit)


@dataclass(frozen=True)
class Contributions:
    """Per sample (row) and variable (column): the fall of the index when
    the variable alone is reconstructed (NaN where unavailable), why it is
    unavailable (`status`, one of the codes above; AVAILABLE where it is
    there), and per sample the index itself."""
    values: Matrix
    status: Codes
    index: Matrix

    @property
    def available(self) -> Flags:
        out: Flags = self.status == AVAILABLE
        return out

    def fractions(self) -> Matrix:
        """The contributions as shares of the index at their sample: the part
        of the statistic that correcting the variable alone removes (0..1)."""
        with np.errstate(all="ignore"):
            out: Matrix = np.where(self.index[:, None] > 0,
                                   self.values / self.index[:, None], np.nan)
        return out


def _solved(grad: Matrix, curv: Matrix) -> tuple[Matrix, Matrix, Matrix]:
    """Per point (M, g gradient; M, g, g curvature): δ = H⁺g, the fall gᵀH⁺g
    and H's trace; directions of H below GROUP_RCOND of its largest are left
    out."""
    size = curv.shape[-1]
    if size == 1:
        h = curv[:, 0, 0]
        step = np.divide(grad[:, 0], h, out=np.zeros_like(h), where=h > 0)
        return step[:, None], step * grad[:, 0], h
    trace = np.trace(curv, axis1=-2, axis2=-1)
    step = np.zeros_like(grad)
    # H is a Gram matrix. Where its determinant is well above GROUP_RCOND ·
    # trace^size, its least eigenvalue is above GROUP_RCOND of its largest
    # (λmin/λmax ≥ det/trace^size), so no direction is left out and H⁺g is
    # a plain solve, many times cheaper than the eigendecomposition.
    full = _determinant(curv) > SOLVE_MARGIN * GROUP_RCOND * trace ** size if size <= 3 \
        else np.zeros(len(curv), dtype=bool)
    if full.any():
        step[full] = np.linalg.solve(curv[full], grad[full][:, :, None])[:, :, 0]
    rest = ~full
    if rest.any():
        values, vectors = np.linalg.eigh(curv[rest])
        keep = values > np.maximum(values[:, -1:], 0.0) * GROUP_RCOND
        along = np.matmul(np.swapaxes(vectors, 1, 2), grad[rest][:, :, None])[:, :, 0]
        scaled = np.divide(along, values, out=np.zeros_like(along), where=keep)
        step[rest] = np.matmul(vectors, scaled[:, :, None])[:, :, 0]
    return step, np.sum(step * grad, axis=-1), trace


def _determinant(m: Matrix) -> Matrix:
    """The determinants of a stack of 2 × 2 or 3 × 3 matrices, in closed form."""
    if m.shape[-1] == 2:
        out: Matrix = m[:, 0, 0] * m[:, 1, 1] - m[:, 0, 1] * m[:, 1, 0]
        return out
    out = (m[:, 0, 0] * (m[:, 1, 1] * m[:, 2, 2] - m[:, 1, 2] * m[:, 2, 1])
           - m[:, 0, 1] * (m[:, 1, 0] * m[:, 2, 2] - m[:, 1, 2] * m[:, 2, 0])
           + m[:, 0, 2] * (m[:, 1, 0] * m[:, 2, 1] - m[:, 1, 1] * m[:, 2, 0]))
    return out


def lag_groups(width: int, lags: int) -> npt.NDArray[np.intp]:
    """The network columns of each source variable of a model with `lags`
    lags (columns: the sources, then each lag of them): row i holds i,
    i + p, …, i + lags·p for p = width / (lags + 1) sources."""
    sources = width // (lags + 1)
    if sources * (lags + 1) != width:
        raise ValueError(f"{width} network columns cannot hold {lags} lags of equal width")
    out: npt.NDArray[np.intp] = (np.arange(sources)[:, None]
                                 + sources * np.arange(lags + 1)[None, :])
    return out


class Reconstruction:
    """The contributions of the variables `groups` (rows of network column
    indices, one row per variable; default: each column alone) to an index
    of the network's Q and T². q_scale: what Q divides each column's
    normalised residual by (None: nothing); t2_mean, t2_inverse: T²'s centre
    and inverse covariance on the code (None: no T², the index's T² weight
    must then be 0), or t2_root in place of the inverse: the (k × r) map L
    whose T² is ‖(c − μ)·L‖².

    The statistics may be of one-step-ahead prediction errors
    (monitoring.predicting): their vector is the one above plus a fixed
    offset per row (the prediction from the rows before, which correcting
    this row does not move), given to linear, exact and values as
    `offsets`, (Q's (N × n), T²'s (N × r)), either None for none."""

    def __init__(self, network: Network, q_scale: Matrix | None = None,
                 t2_mean: Matrix | None = None, t2_inverse: Matrix | None = None,
                 groups: npt.ArrayLike | None = None, *,
                 t2_root: Matrix | None = None) -> None:
        half = len(network.weights) // 2
        n = network.width
        self.network = network
        # The linear layers on each side of the code folded into one map,
        # starting from the first layer (not an identity of the input's
        # width, which a model of many columns cannot afford).
        enc_w, enc_b = network.weights[0], network.biases[0]
        for w, b in zip(network.weights[1:half], network.biases[1:half]):
            enc_w, enc_b = w @ enc_w, w @ enc_b + b
        dec_w, dec_b = network.weights[half], network.biases[half]
        for w, b in zip(network.weights[half + 1:], network.biases[half + 1:]):
            dec_w, dec_b = w @ dec_w, w @ dec_b + b
        self.encoder, self.encoder_bias = enc_w, enc_b      # (k, n), (k,)
        self.decoder, self.decoder_bias = dec_w, dec_b      # (n, k), (n,)
        self.weight = (np.ones(n) if q_scale is None
                       else 1.0 / np.asarray(q_scale, dtype=np.float64))
        self.t2_mean = None if t2_mean is None else np.asarray(t2_mean, dtype=np.float64)
        self.t2_root: Matrix | None = (None if t2_root is None
                                       else np.asarray(t2_root, dtype=np.float64))
        if t2_inverse is not None and t2_root is None:
            values, vectors = np.linalg.eigh(np.asarray(t2_inverse, dtype=np.float64))
            keep = values > max(float(values.max(initial=0.0)), 0.0) * 1e-12
            self.t2_root = vectors[:, keep] * np.sqrt(values[keep])   # (k, rank)
        g = (np.arange(n)[:, None] if groups is None
             else np.asarray(groups, dtype=np.intp).reshape(len(np.asarray(groups)), -1))
        if g.size and (g.min() < 0 or g.max() >= n):
            raise ValueError(f"a variable's columns must lie in 0..{n - 1}")
        self.groups = g

    # ------------------------------------------------------------ the index

    def _weights(self, index: Index) -> tuple[float, float]:
        if index.q < 0 or index.t2 < 0 or not index.q + index.t2 > 0:
            raise ValueError("an index needs weights of 0 or more, not both 0")
        if index.t2 > 0 and self.t2_root is None:
            raise ValueError("an index with T² needs T²'s centre and inverse covariance")
        return float(np.sqrt(index.q)), float(np.sqrt(index.t2))

    def _forward(self, scaled: Matrix) -> tuple[Matrix, Matrix]:
        """(code, residual) of scaled points (…, n)."""
        h = scaled @ self.encoder.T + self.encoder_bias
        e = np.exp(-np.abs(h))
        code = np.where(h >= 0, 1.0 / (1.0 + e), e / (1.0 + e))
        rebuilt = code @ self.decoder.T + self.decoder_bias
        return code, scaled - rebuilt

    def _bases(self, code: Matrix, residual: Matrix, aq: float, at: float,
               off: Offsets | None) -> tuple[Matrix | None, Matrix | None]:
        """Q's and T²'s parts of R before their weights (None where the index
        has no such part)."""
        bq = bt = None
        if aq:
            bq = residual * self.weight
            if off is not None and off[0] is not None:
                bq = bq + off[0]
        if at:
            assert self.t2_root is not None and self.t2_mean is not None
            bt = (code - self.t2_mean) @ self.t2_root
            if off is not None and off[1] is not None:
                bt = bt + off[1]
        return bq, bt

    def _vector(self, code: Matrix, residual: Matrix, aq: float, at: float,
                off: Offsets | None = None) -> Matrix:
        """R of points: the vector whose squares sum to the index."""
        bq, bt = self._bases(code, residual, aq, at, off)
        parts = ([] if bq is None else [aq * bq]) + ([] if bt is None else [at * bt])
        return np.concatenate(parts, axis=-1)

    def values(self, x: Matrix, index: Index, offsets: Offsets | None = None) -> Matrix:
        """The index per row of x (rows in the data's units)."""
        aq, at = self._weights(index)
        with np.errstate(all="ignore"):
            code, residual = self._forward(self.network.scale(np.asarray(x, dtype=np.float64)))
            out: Matrix = np.sum(np.square(self._vector(code, residual, aq, at, offsets)),
                                 axis=-1)
        return out

    def _jacobian(self, code: Matrix, variable: npt.NDArray[np.intp], aq: float,
                  at: float) -> Matrix:
        """∂R/∂f of points (M, k codes), each along the columns of its
        variable (M,): (M, p, g)."""
        groups = self.groups[variable]                           # (M, g)
        slope = code * (1.0 - code)                              # (M, k)
        # E's columns of each point's variable, as the code feels them.
        reach = slope[:, :, None] * np.transpose(self.encoder[:, groups], (1, 0, 2))
        parts = []
        if aq:
            own = np.zeros((len(groups), self.network.width, groups.shape[1]))
            own[np.arange(len(groups))[:, None], groups, np.arange(groups.shape[1])[None]] = 1.0
            parts.append(aq * self.weight[:, None] * (own - np.matmul(self.decoder, reach)))
        if at:
            assert self.t2_root is not None
            parts.append(at * np.matmul(self.t2_root.T, reach))
        return np.concatenate(parts, axis=1)

    def _normal_equations(self, code: Matrix, bq: Matrix | None, bt: Matrix | None, aq: float,
                          at: float) -> tuple[Matrix, Matrix]:
        """KᵀR per row and column (N, n), and the blocks of KᵀK on each
        variable's columns (N, V, g, g), without K itself: with B = S·E (S
        the sigmoid's slopes) and A = W·D, K = [a½(W − A·B); b½·Lᵀ·B], so every
        entry of KᵀK is a form in the code's k dimensions, and the cost per
        row is k²·n rather than n²."""
        enc, w = self.encoder, self.weight                       # (k, n), (n,)
        slope = code * (1.0 - code)                              # (N, k)
        A = w[:, None] * self.decoder                            # (n, k)
        quad = np.zeros((enc.shape[0], enc.shape[0]))
        z = np.zeros_like(slope)
        grad = np.zeros((len(code), self.network.width))
        if aq and bq is not None:
            quad += aq * aq * (A.T @ A)
            z -= aq * aq * (bq @ A)
            grad += aq * aq * w * bq
        if at and bt is not None:
            assert self.t2_root is not None
            quad += at * at * (self.t2_root @ self.t2_root.T)
            z += at * at * (bt @ self.t2_root.T)
        grad += (slope * z) @ enc
        # B's columns weighed by the quadratic form: (N, k, n).
        formed = np.matmul(slope[:, :, None] * quad[None] * slope[:, None, :], enc)
        g = self.groups
        curv = np.empty((len(code), len(g), g.shape[1], g.shape[1]))
        for a in range(g.shape[1]):
            for b in range(a, g.shape[1]):
                ca, cb = g[:, a], g[:, b]
                # (A·B)[ca, cb] and (A·B)[cb, ca], per row.
                ab = slope @ (A[ca] * enc[:, cb].T).T
                ba = slope @ (A[cb] * enc[:, ca].T).T
                same = (ca == cb).astype(np.float64)
                value = np.sum(enc[:, ca][None] * formed[:, :, cb], axis=1)
                if aq:
                    value = value + aq * aq * (w[ca] * w[cb] * same - w[ca] * ab - w[cb] * ba)
                curv[:, :, a, b] = curv[:, :, b, a] = value
        return grad, curv

    def _reference(self, aq: float, at: float) -> Matrix:
        """Per variable: ‖KΞ‖² if the reconstruction did not follow the
        variable and no sigmoid were saturated (slope ¼), against which an
        absorbed variable is told."""
        ref = np.zeros(len(self.groups))
        if aq:
            ref += aq * aq * np.sum(np.square(self.weight[self.groups]), axis=1)
        if at:
            assert self.t2_root is not None
            columns = np.transpose(self.encoder[:, self.groups], (1, 0, 2))   # (V, k, g)
            ref += at * at * np.sum(np.square(
                np.einsum("mr,vmg->vrg", self.t2_root, columns / 4.0)), axis=(1, 2))
        return ref

    @staticmethod
    def _step(jac: Matrix, vec: Matrix) -> tuple[Matrix, Matrix, Matrix]:
        """Per point (M, p, g Jacobian; M, p vector): the least-squares
        correction δ of R − KΞ·δ, the fall of the linear model it gives
        (gᵀH⁺g) and H's trace."""
        flipped = np.swapaxes(jac, 1, 2)
        return _solved(np.matmul(flipped, vec[:, :, None])[:, :, 0], np.matmul(flipped, jac))

    def linear(self, x: Matrix, index: Index, offsets: Offsets | None = None) -> Contributions:
        """The closed form: the fall of the index under the network's
        linearisation at each row of x (rows in the data's units)."""
        return self._contributions(x, index, exact=False, offsets=offsets)

    def exact(self, x: Matrix, index: Index, offsets: Offsets | None = None, *,
              max_steps: int = MAX_STEPS) -> Contributions:
        """The fall of the index at its minimum along each variable's
        directions (a variable whose minimisation takes more than max_steps
        steps is NOT_CONVERGED)."""
        return self._contributions(x, index, exact=True, max_steps=max_steps, offsets=offsets)

    def _contributions(self, x: Matrix, index: Index, *, exact: bool,
                       max_steps: int = MAX_STEPS,
                       offsets: Offsets | None = None) -> Contributions:
        aq, at = self._weights(index)
        x = np.asarray(x, dtype=np.float64)
        rows, variables = len(x), len(self.groups)
        values = np.full((rows, variables), np.nan)
        status = np.full((rows, variables), AVAILABLE, dtype=np.int8)
        totals = np.empty(rows)
        reference = self._reference(aq, at)
        with np.errstate(all="ignore"):
            scaled = self.network.scale(x)
            for start in range(0, rows, CHUNK):
                part = slice(start, start + CHUNK)
                off = None if offsets is None else (
                    None if offsets[0] is None else np.asarray(offsets[0])[part],
                    None if offsets[1] is None else np.asarray(offsets[1])[part])
                v, s, t = self._chunk(scaled[part], aq, at, reference, exact, max_steps, off)
                values[part], status[part], totals[part] = v, s, t
        return Contributions(values, status, totals)

    def _chunk(self, scaled: Matrix, aq: float, at: float, reference: Matrix, exact: bool,
               max_steps: int, off: Offsets | None = None) -> tuple[Matrix, Codes, Matrix]:
        rows, variables = len(scaled), len(self.groups)
        code, residual = self._forward(scaled)
        bq, bt = self._bases(code, residual, aq, at, off)
        vec = self._vector(code, residual, aq, at, off)
        total = np.sum(np.square(vec), axis=-1)
        finite = np.isfinite(total)
        status = np.full((rows, variables), AVAILABLE, dtype=np.int8)
        status[~finite] = NOT_A_NUMBER
        grad, curv = self._normal_equations(code, bq, bt, aq, at)
        g = self.groups
        _, fall, trace = _solved(grad[:, g].reshape(rows * variables, -1),
                                 curv.reshape(rows * variables, g.shape[1], g.shape[1]))
        fall, trace = fall.reshape(rows, variables), trace.reshape(rows, variables)
        status[finite[:, None] & ~(trace > ABSORBED_BELOW * reference[None, :])] = ABSORBED
        if exact:
            least = self._minimise(scaled, total, status, aq, at, max_steps, off)
            fall = total[:, None] - least
        values = np.where(status == AVAILABLE, np.maximum(fall, 0.0), np.nan)
        return values, status, total

    def _index_of(self, points: Matrix, aq: float, at: float,
                  off: Offsets | None = None) -> Matrix:
        code, residual = self._forward(points)
        out: Matrix = np.sum(np.square(self._vector(code, residual, aq, at, off)), axis=-1)
        return out

    def _minimise(self, scaled: Matrix, total: Matrix, status: Codes, aq: float, at: float,
                  max_steps: int, off: Offsets | None = None) -> Matrix:
        """The least index along each variable's directions, per row and
        variable, from Gauss–Newton steps with step halving; status becomes
        NOT_CONVERGED where the steps did not settle."""
        rows, variables = status.shape
        shift = np.zeros((rows, variables, self.groups.shape[1]))
        least = np.repeat(total[:, None], variables, axis=1)
        tolerance = SETTLED * np.maximum(total, np.finfo(np.float64).tiny)
        going = status == AVAILABLE
        # Points (row, variable) stepped at once: bounds the memory of a wide model.
        batch = max(1, POINTS // (self.network.width + self._width(aq, at) * shift.shape[2]))
        for _ in range(max_steps):
            pending = np.argwhere(going)
            if not len(pending):
                break
            for part in range(0, len(pending), batch):
                row, var = pending[part:part + batch].T
                self._descend(scaled, row, var, shift, least, going, tolerance, aq, at, off)
        status[going] = NOT_CONVERGED
        return least

    def _width(self, aq: float, at: float) -> int:
        """The length of R: the columns for Q, the directions of T²."""
        return ((self.network.width if aq else 0)
                + (0 if not at or self.t2_root is None else self.t2_root.shape[1]))

    def _descend(self, scaled: Matrix, row: npt.NDArray[np.intp], var: npt.NDArray[np.intp],
                 shift: Matrix, least: Matrix, going: Flags, tolerance: Matrix, aq: float,
                 at: float, off: Offsets | None = None) -> None:
        """One Gauss–Newton step, with step halving, of these points."""

        def rows_of(at_rows: npt.NDArray[np.intp]) -> Offsets | None:
            if off is None:
                return None
            return (None if off[0] is None else off[0][at_rows],
                    None if off[1] is None else off[1][at_rows])

        points = self._shifted(scaled, row, var, shift[row, var])
        code, residual = self._forward(points)
        step, fall, _ = self._step(self._jacobian(code, var, aq, at),
                                   self._vector(code, residual, aq, at, rows_of(row)))
        settled = ~(fall > tolerance[row])
        # Step halving: the longest of 1, ½, ¼, … that does not raise the index.
        length = np.ones(len(row))
        found = np.zeros(len(row), dtype=bool)
        value = least[row, var].copy()
        for _ in range(HALVINGS):
            todo = np.flatnonzero(~found & ~settled)
            if not len(todo):
                break
            trial = self._index_of(self._shifted(
                scaled, row[todo], var[todo],
                shift[row[todo], var[todo]] + length[todo, None] * step[todo]), aq, at,
                rows_of(row[todo]))
            ok = trial <= least[row[todo], var[todo]]
            found[todo[ok]] = True
            value[todo[ok]] = trial[ok]
            length[todo[~ok]] *= 0.5
        shift[row[found], var[found]] += length[found, None] * step[found]
        least[row[found], var[found]] = value[found]
        # A descent step that no length makes lower: at the minimum to rounding.
        done = settled | ~found
        going[row[done], var[done]] = False

    def _shifted(self, scaled: Matrix, row: npt.NDArray[np.intp], var: npt.NDArray[np.intp],
                 shift: Matrix) -> Matrix:
        """The rows `row` of scaled with their variable's columns less shift."""
        points = scaled[row].copy()
        points[np.arange(len(row))[:, None], self.groups[var]] -= shift
        return points
