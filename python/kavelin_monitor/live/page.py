"""The live page: one Bokeh document per viewer, fed from the board.

Each document asks the board every UPDATE_MS for the rows after the last it
has and streams them into its own data sources. Bokeh waits for one update
to reach the browser before it runs the next, so a viewer that reads slowly
gets fewer, larger updates, never a growing queue, and none of it reaches
the scorer. What the viewer changes (the episode selected, zoom) changes
its own document only.
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

import numpy as np

from ..render import words
from .board import DEFAULT_SAMPLES, DEFAULT_SECONDS, Board, EpisodeRow, View

if TYPE_CHECKING:
    from bokeh.document import Document

UPDATE_MS = 200
LEADER_TRENDS = 3      # leading variables drawn against their training range
TREND_WIDTH = 700
SIDE_WIDTH = 540

ALARM_COLOUR = "#c0392b"
DATA_COLOUR = "#2c6fad"
RAW_COLOUR = "#9aa5ad"
RANGE_COLOUR = "#2e7d32"

_STATE_STYLE = {
    "alarm": ("#fbe9e7", ALARM_COLOUR), "normal": ("#eaf5ea", RANGE_COLOUR),
    "warming up": ("#f2f2f2", "#7f8c8d"), "waiting": ("#f2f2f2", "#7f8c8d")}

_TABLE_FIELDS = ("number", "when", "duration", "in_alarm", "peak", "leading")


# A page whose connection drops loads itself afresh once the server answers
# again: a new document starts from the board's window, so it has every row.
# (Bokeh's own reconnection resumes the old document, and in bokeh 3.9 loses
# the binary arrays of the document it pulls again.)
LOST = """
if (!window.kavelin_reloading) {
  window.kavelin_reloading = true;
  const note = document.createElement("div");
  note.id = "kavelin-lost";
  note.textContent = "The connection to the scorer was lost: this page loads again as soon "
    + "as the scorer answers.";
  note.style.cssText = "position:fixed;top:0;left:0;right:0;padding:10px 16px;z-index:1000;"
    + "background:#5d6d7e;color:white;font:16px sans-serif";
  document.body.appendChild(note);
  const retry = () => fetch(location.href, {cache: "no-store"}).then(
    (answer) => answer.ok ? location.reload() : setTimeout(retry, 1000),
    () => setTimeout(retry, 1000));
  setTimeout(retry, 500);
}
"""


# The span picked above the trends: the x axis follows the newest row over
# that span (in ms of time, or samples), or takes in every row held.
SPAN = """
const span = spans[this.active];
r.follow = span === null ? null : "end";
r.follow_interval = span;
r.range_padding = span === null ? 0.02 : 0;
// Drawn at once, not only at the next row (bokeh before 3.9.2 waits for one).
const xs = Array.from(source.data.x).filter((x) => Number.isFinite(x));
if (xs.length) {
  const low = Math.min(...xs), high = Math.max(...xs), pad = 0.02 * (high - low);
  r.start = span === null ? low - pad : high - span;
  r.end = span === null ? high + pad : high;
}
"""


def document(doc: Document, board: Board, title: str) -> None:
    """Fill doc with the page of board (a Bokeh application's handler)."""
    from bokeh.models import CustomJS

    page = _Page(board, title)
    doc.title = f"kavelin-score live: {title}"
    doc.config.reconnect_session = False
    doc.config.notify_connection_status = False
    doc.js_on_event("connection_lost", CustomJS(code=LOST))
    doc.add_root(page.layout)
    page.update()
    doc.add_periodic_callback(page.update, UPDATE_MS)


def _number(value: float) -> str:
    return "–" if value is None or not math.isfinite(value) else f"{value:.4g}"


class _Page:
    """The models of one viewer's page and how each update changes them."""

    def __init__(self, board: Board, title: str) -> None:
        from bokeh.layouts import column
        from bokeh.models import Div

        self.board = board
        self.title = title
        self.seq = -1
        self.version = -1
        self.redraws = 0                     # of the episode table, by hand (see _episodes)
        self.episodes: list[EpisodeRow] = []
        self.chosen: int | None = None       # the episode the viewer picked; None: the newest
        self.leaders: list[int] = []         # the source columns drawn in the leader trends
        self._setting = False                # the page itself is setting the selection
        self.heading = Div(name="heading", text=f"<b>kavelin-score live</b>: {_esc(title)}",
                           styles={"font-size": "15px"})
        self.state = Div(name="state", width=TREND_WIDTH + SIDE_WIDTH)
        self.note = Div(name="note", styles={"color": "#666", "font-size": "12px"})
        self.built = False
        self.layout = column(self.heading, self.state, self.note, name="page")

    # ------------------------------------------------------------ the models

    def _build(self) -> None:
        """The trends, the episodes and the selected episode's view, once
        the board knows what its x axis is."""
        from bokeh.layouts import column, row
        from bokeh.models import (ColumnDataSource, CustomJS, DataRange1d, LogTicker,
                                  PrintfTickFormatter, RadioButtonGroup, DataTable, Div,
                                  FactorRange, HoverTool, LabelSet, Range1d, Span,
                                  TableColumn)
        from bokeh.plotting import figure

        board = self.board
        timed = bool(board.timed)
        axis = "datetime" if timed else "linear"
        limits = board.limits()
        self.shown_q = "q_ewma" if limits["q_ewma"] is not None else "q"
        self.shown_t2 = "t2_ewma" if limits["t2_ewma"] is not None else "t2"
        self.trend = ColumnDataSource(name="trend", data=self._trend_data(_empty_rows()))
        x_range = DataRange1d(name="x_range", range_padding=0.02)
        spans = self._spans(timed)
        self.span = RadioButtonGroup(name="span", labels=[label for label, _ in spans],
                                     active=len(spans) - 1)
        self.span.js_on_change("active", CustomJS(args={"r": x_range, "source": self.trend,
                                                        "spans": [v for _, v in spans]},
                                                  code=SPAN))
        x_tip = ("time", "@x{%F %T}") if timed else ("sample", "@sample{0}")
        formatters = {"@x": "datetime"} if timed else {}
        figures: list[Any] = []
        for stat, raw, name in ((self.shown_q, "q", "Q"), (self.shown_t2, "t2", "T²")):
            limit = limits[stat]
            smoothed = stat != raw
            label = f"{'smoothed ' if smoothed else ''}{name}"
            shared = {"x_range": x_range}
            fig = figure(name=f"trend_{raw}", height=200, width=TREND_WIDTH, x_axis_type=axis,
                         y_axis_type="log", tools="xpan,xwheel_zoom,box_zoom,reset", **shared,
                         title=f"{label} against its limit "
                               + (_number(limit) if limit is not None else "(none in the model)"))
            if smoothed:
                fig.line("x", raw, source=self.trend, color=RAW_COLOUR, line_width=1,
                         legend_label=f"{name} (raw)")
            line = fig.line("x", stat, source=self.trend, color=DATA_COLOUR, line_width=1.6,
                            legend_label=label)
            fig.scatter("x", f"{stat}_alarm", source=self.trend, color=ALARM_COLOUR, size=6,
                        legend_label="in alarm")
            if limit is not None:
                fig.add_layout(Span(location=limit, dimension="width", line_color=ALARM_COLOUR,
                                    line_dash="dashed", line_width=1.5))
            fig.add_tools(HoverTool(renderers=[line], tooltips=[x_tip, (label, f"@{stat}")],
                                    formatters=formatters, mode="vline"))
            _legend_above(fig)
            # Plain numbers at 1, 2 and 5 of each decade, not bare powers of ten.
            fig.yaxis.ticker = LogTicker(mantissas=[1, 2, 5], desired_num_ticks=4)
            fig.yaxis.formatter = PrintfTickFormatter(format="%g")
            fig.toolbar.logo = None
            figures.append(fig)
        figures[-1].xaxis.axis_label = "time" if timed else "sample"
        self.trends = figures

        self.table_source = ColumnDataSource(name="episodes",
                                             data={f: [] for f in _TABLE_FIELDS})
        heads = {"number": "#", "when": "when", "duration": "duration",
                 "in_alarm": "alarms", "peak": "peak Q / T²", "leading": "leading variables"}
        widths = {"number": 26, "when": 182, "duration": 58, "in_alarm": 44, "peak": 84,
                  "leading": 146}
        self.table = DataTable(source=self.table_source, name="episode_table",
                               columns=[TableColumn(field=f, title=heads[f], width=widths[f])
                                        for f in _TABLE_FIELDS],
                               width=SIDE_WIDTH, height=400, index_position=None,
                               selectable=True, reorderable=False, sortable=False)
        self.table_source.selected.on_change("indices", self._picked)
        self.table_title = Div(name="episodes_title", text="<b>Episodes</b>, newest first",
                               width=SIDE_WIDTH)

        self.parts = ColumnDataSource(name="parts", data={"column": [], "share": [],
                                                          "tick": [], "text": []})
        self.parts_fig = figure(name="parts_fig", height=300, width=SIDE_WIDTH,
                                y_range=FactorRange(factors=[]), x_range=Range1d(0, 100),
                                tools="", toolbar_location=None,
                                title="the selected episode's leading columns")
        self.parts_fig.hbar(y="column", right="share", height=0.7, source=self.parts,
                            color=DATA_COLOUR)
        if board.calibration_share:
            self.parts_fig.scatter("tick", "column", source=self.parts, marker="dash",
                                   angle=math.pi / 2, size=16, line_width=2.5, color="black")
        self.parts_fig.add_layout(LabelSet(x="share", y="column", text="text", source=self.parts,
                                           x_offset=4, y_offset=-6, text_font_size="10px"))
        self.parts_fig.xaxis.axis_label_text_font_size = "11px"

        self.leader_sources: list[Any] = []
        self.leader_figs: list[Any] = []
        for k in range(LEADER_TRENDS):
            source = ColumnDataSource(name=f"leader{k}", data=_leader_data())
            fig = figure(name=f"leader_fig{k}", height=105, width=TREND_WIDTH,
                         x_axis_type=axis, x_range=figures[0].x_range,
                         tools="xpan,xwheel_zoom,reset", title="", visible=False)
            # The training range as a band drawn from the source, so that the
            # axis always takes it in.
            fig.varea("x", "low", "high", source=source, fill_color=RANGE_COLOUR,
                      fill_alpha=0.15)
            fig.line("x", "value", source=source, color=DATA_COLOUR, line_width=1.4)
            fig.yaxis.ticker.desired_num_ticks = 3
            fig.title.text_font_size = "11px"
            fig.toolbar.logo = None
            fig.min_border_bottom = 0
            self.leader_sources.append(source)
            self.leader_figs.append(fig)
        self.leader_note = Div(name="leader_note", width=TREND_WIDTH,
                               styles={"color": "#666", "font-size": "12px"})
        self.layout.children = [
            self.heading, self.state, self.note,
            row(column(row(Div(text="the last", styles={"padding-top": "6px"}), self.span),
                       *figures), column(self.table_title, self.table)),
            row(column(self.leader_note, *self.leader_figs), self.parts_fig)]
        self.built = True

    def _spans(self, timed: bool) -> list[tuple[str, float | None]]:
        """The spans the trends can show: a few shorter than the window, then
        the whole window (None: all the rows the page holds)."""
        window = self.board.window
        if timed and window.samples is None:
            seconds = window.seconds or DEFAULT_SECONDS
            shorter = [(text, s) for text, s in (("15 min", 900.0), ("1 h", 3600.0),
                                                 ("4 h", 14400.0)) if s < seconds]
            return [(text, 1000.0 * s) for text, s in shorter] + [
                (self.board.window_text(), None)]
        rows = window.samples or DEFAULT_SAMPLES
        return [(f"{k} samples", float(k)) for k in (100, 500) if k < rows] + [
            (self.board.window_text(), None)]

    # ------------------------------------------------------------ each update

    def update(self) -> None:
        board = self.board
        view = board.view(self.seq, self.version)
        self._state(view)
        if not self.built:
            if board.timed is None or view.seq == 0:
                self.seq = view.seq
                return
            self._build()
            view = board.view(-1, -1)
        self._rows(view)
        if view.episodes is not None:
            self._episodes(view.episodes)
            self.version = view.episodes_version
        self.seq = view.seq

    def _state(self, view: View) -> None:
        s = view.state
        background, edge = _STATE_STYLE.get(s.kind, _STATE_STYLE["waiting"])
        head = {"alarm": "IN ALARM", "normal": "NORMAL", "warming up": "WARMING UP",
                "waiting": "WAITING"}.get(s.kind, s.kind.upper())
        text = (f'<div style="font-size:20px;font-weight:bold;color:{edge}">{head}</div>'
                f'<div style="font-size:15px">{_esc(s.line)}</div>')
        self.state.text = text
        self.state.styles = {"background": background, "border-left": f"8px solid {edge}",
                             "padding": "6px 12px"}
        self.state.tags = [s.kind, s.rows]
        tail = (f"last row {s.last}; {words.plural(s.rows, 'row')} scored" if s.rows
                else "no row scored yet")
        if s.ended:
            tail += "; the input has ended: this is the final state"
        self.note.text = _esc(f"{tail}; trends over the last {self.board.window_text()}")

    def _trend_data(self, rows: dict[str, Any]) -> dict[str, Any]:
        data = {n: rows[n] for n in ("x", "sample", "q", "t2", "q_ewma", "t2_ewma")}
        alarm = rows["alarm"]
        for stat in {self.shown_q, self.shown_t2}:
            data[f"{stat}_alarm"] = np.where(alarm, rows[stat], np.nan)
        return data

    def _rows(self, view: View) -> None:
        if view.reset:
            self.trend.data = self._trend_data(view.rows)
            self._leader_data()
            return
        if not len(view.rows["x"]):
            return
        self.trend.stream(self._trend_data(view.rows), rollover=view.kept)
        board = self.board
        for source, index in zip(self.leader_sources, self.leaders):
            source.stream(_leader_data(view.rows["x"], view.values[:, index],
                                       board.train_min[index], board.train_max[index]),
                          rollover=view.kept)

    def _episodes(self, episodes: list[EpisodeRow]) -> None:
        self.episodes = episodes
        data: dict[str, list[Any]] = {f: [] for f in _TABLE_FIELDS}
        for e in episodes:
            data["number"].append(e.number)
            data["when"].append(f"{e.start_when}, ongoing" if e.ongoing else e.when)
            data["duration"].append(e.duration)
            data["in_alarm"].append(e.in_alarm)
            data["peak"].append(f"{_number(e.peak_q)} / {_number(e.peak_t2)}")
            data["leading"].append(", ".join(c.column for c in e.leaders[:3]))
        self._setting = True
        try:
            self.table_source.data = data
            # BokehJS redraws a table when its row count changes, not when
            # only its cells do; a change of the table model itself redraws it.
            self.redraws += 1
            self.table.tags = [self.redraws]
            where = self._selected_position()
            self.table_source.selected.indices = [] if where is None else [where]
        finally:
            self._setting = False
        self._show_selected()

    def _selected_position(self) -> int | None:
        if self.chosen is None:
            return 0 if self.episodes else None
        for i, e in enumerate(self.episodes):
            if e.number == self.chosen:
                return i
        return None

    def _picked(self, attr: str, old: Any, new: Any) -> None:
        """The viewer selected a row of the episode table (anything else a
        browser sends here is ignored)."""
        if self._setting:
            return
        if (isinstance(new, list) and len(new) == 1 and isinstance(new[0], int)
                and 0 <= new[0] < len(self.episodes)):
            self.chosen = self.episodes[new[0]].number
        elif not new:
            self.chosen = None
        self._show_selected()

    def _show_selected(self) -> None:
        where = self._selected_position()
        episode = None if where is None else self.episodes[where]
        board = self.board
        if episode is None:
            self.parts.data = {"column": [], "share": [], "tick": [], "text": []}
            self.parts_fig.y_range.factors = []
            self.parts_fig.title.text = "no episode yet"
            self.leader_note.text = ""
            self.leaders = []
            self._leader_data()
            return
        leaders = list(episode.leaders)
        columns = [c.column for c in leaders][::-1]        # the leader on top
        shares = [100.0 * c.share if math.isfinite(c.share) else 0.0 for c in leaders][::-1]
        # Shares of the alarm's statistic (the diagnosis) have no calibration
        # share to set a tick by.
        ticks = [math.nan if episode.explained is not None
                 else 100.0 * board.calibration_share.get(c.column, math.nan)
                 for c in leaders][::-1]
        texts = [(f"{100.0 * c.share:.0f}%" if math.isfinite(c.share) else "unavailable")
                 + (f" {words.ratio(c.ratio)}" if c.ratio is not None else "")
                 + (f" ({c.note})" if c.note is not None else "")
                 for c in leaders][::-1]
        self.parts.data = {"column": columns, "share": shares, "tick": ticks, "text": texts}
        self.parts_fig.y_range.factors = columns
        top = max([*shares, *[t for t in ticks if math.isfinite(t)], 1.0])
        self.parts_fig.x_range.end = top * 1.35 + 2
        state = "ongoing" if episode.ongoing else episode.when
        self.parts_fig.title.text = f"episode {episode.number} ({state}): its leading variables"
        self.parts_fig.xaxis.axis_label = (
            "share of Q over its alarms (%); tick, ×n: n times its calibration share"
            if episode.explained is None else
            "share of the alarm's statistic that correcting each alone removes (%)")
        picked = board.leading_sources(leaders, LEADER_TRENDS)
        if picked != self.leaders:
            self.leaders = picked
            self._leader_data()
        self.leader_note.text = _esc(
            f"episode {episode.number}'s leading variables over the window, against their "
            "training range (green)")

    def _leader_data(self) -> None:
        board = self.board
        for k, (source, fig) in enumerate(zip(self.leader_sources, self.leader_figs)):
            if k >= len(self.leaders):
                fig.visible = False
                source.data = _leader_data()
                continue
            index = self.leaders[k]
            x, values, _ = board.column_window(index)
            low, high = board.train_min[index], board.train_max[index]
            source.data = _leader_data(x, values, low, high)
            fig.title.text = (f"{board.columns[index]}: training range {_number(low)} to "
                              f"{_number(high)}" if low is not None and high is not None
                              else board.columns[index])
            fig.visible = True


def _leader_data(x: Any = (), values: Any = (), low: float | None = None,
                 high: float | None = None) -> dict[str, Any]:
    """A leading variable's trend and its training range (NaN: none), per row."""
    n = len(x)
    return {"x": np.asarray(x, dtype=np.float64), "value": np.asarray(values, dtype=np.float64),
            "low": np.full(n, np.nan if low is None else low),
            "high": np.full(n, np.nan if high is None else high)}


def _legend_above(fig: Any) -> None:
    """The figure's legend in one line above it, off the data."""
    legend = fig.legend[0]
    legend.orientation = "horizontal"
    legend.label_text_font_size = "10px"
    legend.padding = 2
    legend.margin = 0
    legend.border_line_alpha = 0
    fig.add_layout(legend, "above")


def _empty_rows() -> dict[str, Any]:
    return {n: np.zeros(0) for n in ("x", "sample", "q", "t2", "q_ewma", "t2_ewma")} | {
        "alarm": np.zeros(0, dtype=bool)}


def _esc(text: str) -> str:
    import html

    return html.escape(text, quote=True)


__all__: Sequence[str] = ["document", "UPDATE_MS"]
