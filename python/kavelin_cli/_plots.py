"""The two pictures: the training report and the control chart.

Figures are drawn with matplotlib's object interface and the Agg canvas, so
no pyplot state and no display are involved."""

import numpy as np

from . import outputs
from ._common import CliError

LIMIT_COLOUR = "#c0392b"
DATA_COLOUR = "#2c6fad"


def _figure(width, height):
    try:
        from matplotlib.figure import Figure
    except ImportError as exc:
        raise CliError(f"--plot needs matplotlib (pip install 'kavelin[cli]'): {exc}") from None
    return Figure(figsize=(width, height), dpi=100)


def _save(fig, path):
    fig.tight_layout()
    with outputs.open_output(path, binary=True) as handle:
        fig.savefig(handle, format="png")


def _smooth(values, window):
    if window < 2 or len(values) < 2 * window:
        return None
    kernel = np.ones(window) / window
    return np.convolve(values, kernel, mode="valid"), window


def training_report(path, *, title, epochs, losses, residual0, spe, column0, r2):
    """Left: the printed loss by epoch; right: the distribution of the first
    column's normalised residual with the SPE limit at +-spe."""
    fig = _figure(11, 4.2)
    from matplotlib.ticker import MaxNLocator

    fig.suptitle(title, fontsize=11)
    ax_loss, ax_hist = fig.subplots(1, 2)

    epochs = np.asarray(epochs)
    losses = np.asarray(losses, dtype=float)
    if len(losses):
        ax_loss.plot(epochs, losses, color=DATA_COLOUR, alpha=0.35, linewidth=0.8,
                     label="mini-batch loss")
        smooth = _smooth(losses, max(2, len(losses) // 40))
        if smooth is not None:
            values, window = smooth
            ax_loss.plot(epochs[window - 1:], values, color=DATA_COLOUR, linewidth=1.8,
                         label=f"running mean of {window}")
        if np.all(np.isfinite(losses)) and np.all(losses > 0):
            from matplotlib.ticker import FormatStrFormatter, LogLocator

            ax_loss.set_yscale("log")
            ax_loss.yaxis.set_major_formatter(FormatStrFormatter("%g"))
            ax_loss.yaxis.set_minor_locator(LogLocator(subs=(2.0, 5.0)))
            ax_loss.yaxis.set_minor_formatter(FormatStrFormatter("%g"))
        ax_loss.legend(loc="upper right", fontsize=8)
    else:
        ax_loss.text(0.5, 0.5, "no progress lines", ha="center", va="center",
                     transform=ax_loss.transAxes)
    ax_loss.set_xlabel("epoch")
    ax_loss.set_ylabel("MSE loss (normalised scale)")
    ax_loss.set_title("training loss, first mini-batch of each epoch", fontsize=10)
    ax_loss.grid(True, alpha=0.3)

    residual0 = np.asarray(residual0, dtype=float)
    outside = int(np.sum(np.abs(residual0) > spe))
    span = max(float(np.max(np.abs(residual0))) if len(residual0) else 0.0, spe) * 1.15
    bins = np.linspace(-span, span, 41) if span > 0 else 10
    counts, _, _ = ax_hist.hist(residual0, bins=bins, color=DATA_COLOUR, alpha=0.8,
                                edgecolor="white")
    ax_hist.set_ylim(0, max(float(np.max(counts)), 1.0) * 1.18)  # room for the legend
    for sign in (-1, 1):
        ax_hist.axvline(sign * spe, color=LIMIT_COLOUR, linestyle="--", linewidth=1.5,
                        label=f"SPE limit ±{spe:.4g}: {outside} of {len(residual0)} outside"
                        if sign > 0 else None)
    ax_hist.axvline(0, color="grey", linewidth=0.8)
    ax_hist.legend(loc="best", fontsize=8)
    ax_hist.yaxis.set_major_locator(MaxNLocator(integer=True))
    ax_hist.set_xlabel(f"normalised residual of '{column0}' (observed − reconstructed)")
    ax_hist.set_ylabel("samples")
    ax_hist.set_title(f"training residuals of the first column (R² = {r2:.4f})", fontsize=10)
    ax_hist.grid(True, axis="y", alpha=0.3)
    _save(fig, path)


def control_chart(path, *, title, residual0, spe, column0, x=None, x_label=None):
    """The first column's normalised residual per sample against +-spe, with
    the samples beyond the limit in red; x (the row number by default) is
    the horizontal axis, named x_label."""
    fig = _figure(11, 4.2)
    ax = fig.subplots()
    residual0 = np.asarray(residual0, dtype=float)
    index = _axis(x, len(residual0))
    out = np.abs(residual0) > spe
    ax.plot(index, residual0, color=DATA_COLOUR, linewidth=0.8, alpha=0.6)
    ax.scatter(index[~out], residual0[~out], s=10, color=DATA_COLOUR, zorder=3,
               label="within limit")
    ax.scatter(index[out], residual0[out], s=28, color=LIMIT_COLOUR, zorder=4,
               label=f"outside limit ({int(out.sum())})")
    for sign in (-1, 1):
        ax.axhline(sign * spe, color=LIMIT_COLOUR, linestyle="--", linewidth=1.3)
    ax.axhline(0, color="grey", linewidth=0.8)
    ax.text(1.002, spe, f"+{spe:.3g}", transform=ax.get_yaxis_transform(), va="center",
            fontsize=8, color=LIMIT_COLOUR)
    ax.text(1.002, -spe, f"−{spe:.3g}", transform=ax.get_yaxis_transform(), va="center",
            fontsize=8, color=LIMIT_COLOUR)
    ax.set_xlabel(x_label if x_label else "sample (row of the scored file)")
    ax.set_ylabel(f"normalised residual of '{column0}'")
    ax.set_title(title, fontsize=11)
    ax.legend(loc="upper right", fontsize=8)
    ax.grid(True, alpha=0.3)
    _save(fig, path)


def _axis(x, n):
    """Numbers and times plot as they are; other labels (text identifiers)
    as times when they all read as such, else by row."""
    if x is None:
        return np.arange(n)
    x = np.asarray(x)
    if x.dtype.kind in "iufM":
        return x
    import pandas as pd

    import warnings

    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return pd.to_datetime(pd.Series(x), errors="raise").to_numpy()
    except (ValueError, TypeError, OverflowError):
        return np.arange(n)
