# Type information for the extension module kavelin (written by hand; the
# module is C++). Every parameter can be given by position or by keyword.
from collections.abc import Sequence
from typing import Any, TypedDict

import numpy as np
import numpy.typing as npt
import torch
from sklearn.preprocessing import MinMaxScaler
from torch import nn

class _Model(TypedDict):
    # One entry per linear layer, encoder first: weights[i][out][in], bias[i][out].
    weights: list[list[list[float]]]
    bias: list[list[float]]

class _Scaler(TypedDict):
    data_max_: list[float]
    data_min_: list[float]
    data_range_: list[float]
    min_: list[float]
    scale_: list[float]

class _Result(TypedDict):
    train_max: list[float]
    train_min: list[float]
    train_ave: list[float]
    pre_max: list[float]
    pre_min: list[float]
    pre_ave: list[float]
    pre_s: list[float]
    pre_s_ave: float
    mms: _Scaler
    filepath: _Model
    spe: np.floating[Any]
    r2: float

class AutoEncoder(nn.Module):
    """Encoder of linear layers down to the code width and one sigmoid, and a
    linear decoder that mirrors it."""

    def __init__(self, layers: Sequence[int]) -> None:
        """Build the layers from the widths, input width first, code width last."""

    def forward(self, x: torch.Tensor) -> tuple[torch.Tensor, torch.Tensor]:
        """Return (code, reconstruction) of a batch."""

class RMSELoss(nn.Module):
    """Root-mean-square error of the first column."""

    def __init__(self) -> None:
        """Create the unreduced mean-squared-error loss it is built on."""

    def forward(self, y_true: torch.Tensor, y_pred: torch.Tensor) -> np.floating[Any]:
        """Return sqrt(mean over the rows of (y_true - y_pred)**2) of column 0 as a NumPy scalar."""

__test__: dict[str, Any]

def ae_train(
    layer: Sequence[int],
    train_data: npt.ArrayLike,
    epochs: int = 800,
    batch_size: int = 64,
) -> tuple[MinMaxScaler, _Model, np.floating[Any], float, _Result]:
    """Train an autoencoder on min-max normalised data.

    Return (scaler, model, spe, r2, result): the fitted MinMaxScaler, the
    exported weights and biases, the SPE limit (three times the RMS
    reconstruction error of the first column), the R2 score of the
    reconstruction and the result record with the column statistics.
    """
