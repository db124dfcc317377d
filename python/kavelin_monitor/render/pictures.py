"""The pictures: the training report, the control chart and the
contribution chart.

Figures are drawn with matplotlib's object interface and the Agg canvas, so
no pyplot state and no display are involved."""

from __future__ import annotations

import math

import os
import textwrap
from collections.abc import Callable, Sequence
from typing import Any

import numpy as np

from .. import outputs
from ..contributors import calibration_shares, least_share, ranked, ratios
from ..episodes import Episode
from ..errors import DependencyError
from ..modelfile import ModelFile
from ..monitoring import q_spread
from ..network import Matrix
from ..scoring import Tally, Trace

Target = str | os.PathLike[str] | None

LIMIT_COLOUR = "#c0392b"
DATA_COLOUR = "#2c6fad"


def _figure(width: float, height: float) -> Any:
    try:
        from matplotlib.figure import Figure
    except ImportError as exc:
        raise DependencyError(f"drawing needs matplotlib (pip install matplotlib): "
                              f"{exc}") from None
    return Figure(figsize=(width, height), dpi=100)


def _save(fig: Any, path: Target) -> bytes | None:
    """Write fig as a PNG to path; with path None, return the PNG's bytes."""
    fig.tight_layout()
    if path is None:
        import io

        buffer = io.BytesIO()
        fig.savefig(buffer, format="png")
        return buffer.getvalue()
    with outputs.open_output(path, binary=True) as handle:
        fig.savefig(handle, format="png")
    return None


def _smooth(values: Matrix, window: int) -> tuple[Matrix, int] | None:
    if window < 2 or len(values) < 2 * window:
        return None
    kernel = np.ones(window) / window
    return np.convolve(values, kernel, mode="valid"), window


def training_report(path: Target, *, title: str, epochs: Sequence[int],
                    losses: Sequence[float], residual0: Matrix, spe: float, column0: str,
                    r2: float) -> bytes | None:
    """Left: the printed loss by epoch; right: the distribution of the first
    column's normalised residual with the SPE limit at +-spe."""
    fig = _figure(11, 4.2)
    from matplotlib.ticker import MaxNLocator

    fig.suptitle(title, fontsize=11)
    ax_loss, ax_hist = fig.subplots(1, 2)

    x_epochs = np.asarray(epochs)
    y_losses = np.asarray(losses, dtype=float)
    if len(y_losses):
        ax_loss.plot(x_epochs, y_losses, color=DATA_COLOUR, alpha=0.35, linewidth=0.8,
                     label="mini-batch loss")
        smooth = _smooth(y_losses, max(2, len(y_losses) // 40))
        if smooth is not None:
            values, window = smooth
            ax_loss.plot(x_epochs[window - 1:], values, color=DATA_COLOUR, linewidth=1.8,
                         label=f"running mean of {window}")
        if np.all(np.isfinite(y_losses)) and np.all(y_losses > 0):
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
    return _save(fig, path)


NORMAL_COLOUR = "#7f8c8d"


def _legend_outside(ax: Any) -> None:
    # Right of the axes: a legend there never covers a sample.
    ax.legend(loc="upper left", bbox_to_anchor=(1.005, 1.0), fontsize=8, borderaxespad=0.0)


def _trace(ax: Any, trace: Trace, axis: Callable[[Any, int], Any]) -> None:
    """A statistic over the samples, the alarms in red: every sample, or past
    the scorer's detail limit a min-max envelope over bins and per bin the
    alarm farthest from 0."""
    if trace.detailed:
        values, alarm, x = trace.values()
        index = axis(x, len(values))
        ax.plot(index, values, color=DATA_COLOUR, linewidth=0.7, alpha=0.6)
        ax.scatter(index[~alarm], values[~alarm], s=8, color=DATA_COLOUR, zorder=3,
                   label="sample")
        ax.scatter(index[alarm], values[alarm], s=22, color=LIMIT_COLOUR, zorder=4,
                   label=f"alarm ({int(alarm.sum())})")
        return
    index = axis(trace.x_first, len(trace.low))
    ax.fill_between(index, trace.low, trace.high, color=DATA_COLOUR, alpha=0.35, linewidth=0,
                    step="post", label=f"range per {trace.width} samples")
    hit = np.isfinite(trace.alarm_top)
    if hit.any():
        top, bottom = trace.alarm_top, trace.alarm_bottom
        pick = np.where(np.abs(bottom) > np.abs(top), bottom, top)
        ax.scatter(index[hit], pick[hit], s=12, color=LIMIT_COLOUR, zorder=4,
                   label=f"alarm ({trace.alarm_count}; farthest per bin)")


def _statistic_panel(ax: Any, trace: Trace, axis: Callable[[Any, int], Any], limit: float | None,
                     name: str, confidence: float, fitted_on: str) -> None:
    values = trace.values()[0] if trace.detailed else np.concatenate([trace.low, trace.high])
    if limit is None and not np.isfinite(values).any():
        ax.text(0.5, 0.5, f"the model holds no {name} limit", ha="center", va="center",
                transform=ax.transAxes, color=NORMAL_COLOUR)
        ax.set_yticks([])
        ax.set_ylabel(name)
        return
    _trace(ax, trace, axis)
    if limit is not None:
        ax.axhline(limit, color=LIMIT_COLOUR, linestyle="--", linewidth=1.3,
                   label=f"limit {limit:.4g} ({100 * confidence:.4g}%, {fitted_on})")
    else:  # said in the legend, beside the panel, not over the samples
        ax.plot([], [], " ", label="no limit in the model")
    finite = values[np.isfinite(values)]
    if len(finite) and finite.min() > 0:
        ax.set_yscale("log")
        _plain_log_ticks(ax)
    ax.set_ylabel(name)
    ax.grid(True, alpha=0.3)
    _legend_outside(ax)


def _plain_log_ticks(ax: Any) -> None:
    """A log y axis labelled in plain numbers (6, 20, 0.5, not 6×10⁰): every
    minor tick labelled within a decade, those at 2 and 5 within three, none
    beyond (the decades are labelled then)."""
    from matplotlib.ticker import FormatStrFormatter, LogLocator, NullFormatter

    low, high = ax.get_ylim()
    decades = np.log10(high / low) if low > 0 and high > low else 0.0
    ax.yaxis.set_major_formatter(FormatStrFormatter("%g"))
    if decades <= 1:
        ax.yaxis.set_minor_locator(LogLocator(subs=tuple(float(k) for k in range(2, 10))))
        ax.yaxis.set_minor_formatter(FormatStrFormatter("%g"))
    elif decades <= 3:
        ax.yaxis.set_minor_locator(LogLocator(subs=(2.0, 5.0)))
        ax.yaxis.set_minor_formatter(FormatStrFormatter("%g"))
    else:
        ax.yaxis.set_minor_formatter(NullFormatter())


def control_chart(path: Target, *, model: ModelFile, tally: Tally, column0: str, title: str,
                  x_label: str | None = None) -> bytes | None:
    """Three aligned panels over the samples: Q with its limit, T² with its
    limit, and the first column's normalised residual with ±spe; alarms of any
    kind in red on every panel."""
    fig = _figure(11, 8.4)
    ax_q, ax_t2, ax_r = fig.subplots(3, 1, sharex=True)
    mon = model.monitoring
    axis = _axis if x_label else _samples
    fitted_on = (mon.calibration.get("fitted_on", "calibration rows")
                 if mon is not None else "")
    confidence = mon.statistic_confidence if mon is not None else 0.0
    _statistic_panel(ax_q, tally.trace("q"), axis,
                     mon.q.limit if mon is not None and mon.q is not None else None,
                     "Q (all columns)", confidence, fitted_on)
    _statistic_panel(ax_t2, tally.trace("t2"), axis,
                     mon.t2.limit if mon is not None and mon.t2 is not None else None,
                     "T² (code layer)", confidence, fitted_on)

    _trace(ax_r, tally.trace("residual0"), axis)
    spe = model.spe
    ax_r.axhline(spe, color=LIMIT_COLOUR, linestyle="--", linewidth=1.3,
                 label=f"±SPE {spe:.4g}")
    ax_r.axhline(-spe, color=LIMIT_COLOUR, linestyle="--", linewidth=1.3)
    ax_r.axhline(0, color="grey", linewidth=0.8)
    ax_r.set_ylabel(f"residual of\n'{column0}'")
    ax_r.set_xlabel(x_label if x_label else "sample (row of the scored file, from 0)")
    ax_r.grid(True, alpha=0.3)
    _legend_outside(ax_r)
    n, alarms = tally.rows, tally.counts["alarm"]
    fig.suptitle(f"kavelin-score: {title}: {alarms} of {n} samples in alarm", fontsize=11)
    return _save(fig, path)


def _normal_shares(model: ModelFile) -> Matrix | None:
    return calibration_shares(q_spread(model.monitoring))


BARS = 20  # the leading columns drawn; the others share one bar


def contribution_chart(path: Target, *, model: ModelFile, tally: Tally, column0: str,
                       title: str, x_label: str | None = None) -> bytes | None:
    """Each column's share of Q, as horizontal bars: the mean share over the
    alarms, or one sample's with --sample; a tick marks each column's share on
    the calibration rows, so a bar far beyond its tick is a column that moved.
    The columns farthest beyond their ticks come first; past BARS of them the
    rest are summed in one bar."""
    from .words import ratio

    columns = tally.columns
    if tally.sample is not None:
        values, row = tally.sample_share, tally.sample_row
        assert row is not None, "the sample is found before the chart is drawn"
        what = (f"sample {row.sample}" + (f" ({row.label})" if row.label is not None else "")
                + f": Q {row.q:.4g}, "
                + (f"alarm ({', '.join(row.kinds)})" if row.alarm else "no alarm"))
    else:
        values = tally.alarm_shares()
        what = f"mean over the {tally.counts['alarm']} alarms of {tally.rows} samples"
    normal = _normal_shares(model)
    if values is None:
        order = list(range(len(columns)))
    else:
        place = {c: i for i, c in enumerate(columns)}
        order = [place[c.column] for c in ranked(values, columns, normal, None)]
    shown, rest = order[:BARS], order[BARS:]
    names = [columns[i] for i in shown] + ([f"the {len(rest)} others"] if rest else [])

    def bars(per_column: Matrix) -> Matrix:
        out: Matrix = np.append(per_column[shown], per_column[rest].sum()) if rest \
            else per_column[shown]
        return out

    ticks = None if normal is None else bars(normal)
    fig = _figure(11, max(3.6, 1.6 + 0.32 * len(names)))
    ax = fig.subplots()
    where = np.arange(len(names))
    if values is None:
        ax.text(0.5, 0.5, "no sample in alarm: nothing to attribute", ha="center",
                va="center", transform=ax.transAxes, color=NORMAL_COLOUR)
        drawn = np.zeros(len(names))
    else:
        drawn = bars(np.asarray(values))
        ax.barh(where, 100 * drawn, color=DATA_COLOUR, height=0.7, label="share of Q")
    if tally.sample is not None or tally.counts["alarm"]:
        rel = None if normal is None or ticks is None else ratios(drawn, ticks,
                                                                  least_share(normal))
        for i, v in enumerate(drawn):
            # Right of the bar and of its tick, so the figure never sits on either.
            x = 100 * max(v, ticks[i] if ticks is not None else 0.0) + 0.8
            text = f"{100 * v:.1f}%" + ("" if rel is None else f" ({ratio(float(rel[i]))})")
            ax.text(x, i, text, va="center", fontsize=8)
    if ticks is not None:
        ax.scatter(100 * ticks, where, marker="|", s=260, linewidths=2.2, color="black",
                   zorder=4, label="share on the calibration rows")
    ax.set_yticks(where, labels=names)
    ax.invert_yaxis()  # the leading column on top
    top = max(float(np.max(drawn)) if len(drawn) else 0.0,
              float(np.max(ticks)) if ticks is not None else 0.0)
    ax.set_xlim(0, min(100.0, 100 * top * 1.25 + 8))
    divided = (" / its calibration spread" if model.monitoring is not None
               and model.monitoring.q_scale is not None else "")
    ax.set_xlabel(f"share of Q (%): each column's (normalised residual{divided})² over their sum"
                  + ("; (×n): n times its share on the calibration rows" if ticks is not None
                     else ""))
    ax.set_title(f"kavelin-score: {title}: contributions to Q, {what}", fontsize=10)
    ax.grid(True, axis="x", alpha=0.3)
    if ax.get_legend_handles_labels()[0]:
        _legend_outside(ax)
    return _save(fig, path)


def _samples(x: Any, n: int) -> Any:
    return np.asarray(x)


def _axis(x: Any, n: int) -> Any:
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


def episode_contributions(path: Target, *, model: ModelFile, episodes: Sequence[Episode],
                          columns: Sequence[str], title: str,
                          layout: str | None = None) -> bytes | None:
    """One panel per episode, side by side: its leading columns' shares of Q
    (as the episode ranks them, Episode.leaders), each with its share on the
    calibration rows as a tick, the leader on top; layout reads the episodes'
    time stamps (words.stamp_layout)."""
    from .words import episode_when, ratio

    # Episodes ranked by the diagnosis carry shares of the alarm's statistic,
    # which have no calibration share to set a tick by.
    explained = next((e.explained for e in episodes if e.explained is not None), None)
    normal = None if explained is not None else _normal_shares(model)
    place = {c: i for i, c in enumerate(columns)}
    rows = max((len(e.leaders) for e in episodes), default=1)
    fig = _figure(11, 1.3 + 0.3 * rows)
    axes = fig.subplots(1, max(1, len(episodes)), squeeze=False)[0]
    for ax, e in zip(axes, episodes):
        leaders = e.leaders
        where = np.arange(len(leaders))
        values = np.nan_to_num(np.array([100 * c.share for c in leaders]), nan=0.0)
        ax.barh(where, values, color=DATA_COLOUR, height=0.7)
        ticks = (None if normal is None
                 else np.array([100 * normal[place[c.column]] for c in leaders]))
        if ticks is not None:
            ax.scatter(ticks, where, marker="|", s=200, linewidths=2.0, color="black",
                       zorder=4)
        right = max(float(values.max()) if len(values) else 0.0,
                    float(ticks.max()) if ticks is not None and len(ticks) else 0.0)
        for i, c in enumerate(leaders):
            x = max(values[i], ticks[i] if ticks is not None else 0.0) + 0.02 * right + 0.3
            text = (f"{values[i]:.0f}%" if math.isfinite(c.share) else "unavailable") + (
                f" {ratio(c.ratio)}" if c.ratio is not None else "") + (
                f" ({c.note})" if c.note is not None else "")
            ax.text(x, i, text, va="center", fontsize=8)
        ax.set_yticks(where, labels=[c.column for c in leaders])
        ax.set_ylim(rows - 0.5, -0.5)  # the leader on top, panels of fewer bars aligned
        ax.set_xlim(0, right * 1.45 + 2)
        ax.set_title(f"episode {e.number}: {episode_when(e, layout)}", fontsize=9)
        ax.set_xlabel("share of Q (%)" if explained is None
                      else "share of the alarm's statistic (%)", fontsize=8)
        ax.tick_params(labelsize=8)
        ax.grid(True, axis="x", alpha=0.3)
    if explained is not None:
        head = (f"{title}: each episode's leading variables, by the share of the alarm's "
                "statistic that correcting each alone removes")
    else:
        head = (f"{title}: the leading columns of each episode, by their share of Q over "
                "its alarms" + (" against the calibration share (tick)" if normal is not None
                                else ""))
    # Wrapped: a title wider than the figure is cut at both ends.
    fig.suptitle(textwrap.fill(head, 125), fontsize=10)
    return _save(fig, path)
