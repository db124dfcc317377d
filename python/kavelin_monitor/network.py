"""The trained network applied with NumPy alone: the scaler, the encoder
down to the sigmoid code layer and the linear decoder back.

    net = Network(weights, biases, min_, scale_)
    res = net.residuals(x)           # rows in the data's units
    res.normalised, res.code         # what the statistics are computed from

Nothing here imports torch, reads a file or writes text.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

Matrix = npt.NDArray[np.float64]
Flags = npt.NDArray[np.bool_]


def _sigmoid(z: Matrix) -> Matrix:
    # Split by sign so that exp never overflows.
    e = np.exp(-np.abs(z))
    out: Matrix = np.where(z >= 0, 1.0 / (1.0 + e), e / (1.0 + e))
    return out


@dataclass(frozen=True)
class Residuals:
    error: Matrix        # observed - reconstructed, in the data's units
    normalised: Matrix   # the same on the scaler's 0..1 scale
    code: Matrix         # the code layer's values per row

    @property
    def spe(self) -> Matrix:
        """Per row: the sum of squared normalised residuals."""
        out: Matrix = np.sum(self.normalised ** 2, axis=1)
        return out


@dataclass(frozen=True, eq=False)
class Network:
    """The scaler (scaled = x * scale_ + min_) and the linear layers (one
    (out, in) matrix and one (out,) bias each) of an encoder and its
    decoder; the code is the sigmoid of the encoder's last layer."""
    weights: tuple[Matrix, ...]
    biases: tuple[Matrix, ...]
    min_: Matrix
    scale_: Matrix

    def shape_fault(self) -> str | None:
        """What makes the layers not fit together, or None."""
        if not self.weights or len(self.weights) != len(self.biases) or len(self.weights) % 2:
            return (f"{len(self.weights)} weight matrices and {len(self.biases)} bias vectors "
                    "(an encoder and a decoder of equal depth need an even number of each)")
        if any(w.ndim != 2 for w in self.weights) or any(b.ndim != 1 for b in self.biases):
            return "a weight that is not a matrix or a bias that is not a vector"
        width = self.width
        previous = width
        for i, (w, b) in enumerate(zip(self.weights, self.biases)):
            if w.shape[1] != previous or b.shape[0] != w.shape[0]:
                return (f"linear layer {i} takes {w.shape[1]} inputs and has {b.shape[0]} "
                        f"biases for {w.shape[0]} outputs, after a layer of {previous} outputs")
            previous = w.shape[0]
        if previous != width:
            return f"the decoder ends with {previous} outputs for {width} inputs"
        for name, values in (("min_", self.min_), ("scale_", self.scale_)):
            if values.ndim != 1 or values.shape[0] != width:
                return (f"the scaler's {name} has {values.size} entries for a network of "
                        f"width {width}")
        return None

    @property
    def width(self) -> int:
        return int(self.weights[0].shape[1])

    @property
    def code_width(self) -> int:
        return int(self.weights[len(self.weights) // 2 - 1].shape[0])

    @property
    def layer(self) -> list[int]:
        """The layer-width list the network was built from (input to code)."""
        half = len(self.weights) // 2
        return [self.width] + [int(w.shape[0]) for w in self.weights[:half]]

    def scale(self, x: Matrix) -> Matrix:
        out: Matrix = x * self.scale_ + self.min_
        return out

    def unscale(self, scaled: Matrix) -> Matrix:
        out: Matrix = (scaled - self.min_) / self.scale_
        return out

    def forward(self, scaled: Matrix) -> tuple[Matrix, Matrix]:
        """(code, reconstruction) of scaled rows: the code is the sigmoid
        output after the encoder's linear layers; the decoder's linear layers
        turn it into the reconstruction on the scaled axis."""
        half = len(self.weights) // 2
        h = scaled
        for w, b in zip(self.weights[:half], self.biases[:half]):
            h = h @ w.T + b
        code = _sigmoid(h)
        h = code
        for w, b in zip(self.weights[half:], self.biases[half:]):
            h = h @ w.T + b
        return code, h

    def reconstruct(self, scaled: Matrix) -> Matrix:
        return self.forward(scaled)[1]

    def residuals(self, x: Matrix) -> Residuals:
        # A value past what the network can take gives inf or NaN here, which
        # the monitoring marks as beyond every limit; NumPy's warnings about
        # it would name its own files to the user.
        with np.errstate(all="ignore"):
            scaled = self.scale(x)
            code, rebuilt = self.forward(scaled)
            normalised = scaled - rebuilt
            # observed - unscale(rebuilt), without a second pass over the data
            return Residuals(error=normalised / self.scale_, normalised=normalised, code=code)

    @classmethod
    def from_record(cls, record: dict[str, Any]) -> Network:
        """The network of a result record of kavelin.ae_train (plain numbers
        or arrays); raises KeyError, TypeError or ValueError when it is not one."""
        params = record["filepath"]
        return cls(weights=tuple(np.asarray(w, dtype=np.float64) for w in params["weights"]),
                   biases=tuple(np.asarray(b, dtype=np.float64) for b in params["bias"]),
                   min_=np.asarray(record["mms"]["min_"], dtype=np.float64),
                   scale_=np.asarray(record["mms"]["scale_"], dtype=np.float64))
