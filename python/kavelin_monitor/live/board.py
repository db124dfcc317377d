"""The live state of a followed record, between the scorer and the page.

The scorer publishes each scored batch (:meth:`Board.publish`, from the
thread that scores or an observer's); any number
of pages read from the board at their own pace (:meth:`Board.view`), each
asking for the rows after the last one it has. The scorer never waits for
a page: publishing appends to bounded buffers under a lock held for a few
appends, whatever the pages do, and a page that falls behind the window is
handed the window afresh instead of a backlog. Nothing a page does reaches
the scorer: the board hands out copies.

What the board keeps is bounded: the rows of the window (`Window`, at most
CAPACITY rows), the latest episodes (RECENT) and the state now.
"""

from __future__ import annotations

import re
import threading
from collections import deque
from collections.abc import Mapping, Sequence
from dataclasses import dataclass, replace
from typing import TYPE_CHECKING, Any

import numpy as np

from ..contributors import Contributor, calibration_shares
from ..episodes import EPISODE_GAP, RECENT, Episode, Episodes, EpisodesNow
from ..errors import DataError, ParameterError, setting
from ..modelfile import ModelFile
from ..monitoring import q_spread
from ..render import words
from ..stats import shares
from ..timestamps import StampOptions, StampReader

if TYPE_CHECKING:
    import pandas as pd

# The rows a board keeps at most, whatever the window: 30,000 rows of 100
# columns are 24 MB.
CAPACITY = 30_000
DEFAULT_SECONDS = 8 * 3600.0   # the window of a record with time stamps
DEFAULT_SAMPLES = 2_000        # and of one without

_UNITS = {"s": 1.0, "min": 60.0, "h": 3600.0, "d": 86400.0}
_DURATION = re.compile(r"^\s*(\d+(?:\.\d+)?)\s*(s|min|h|d)\s*$")

# The per-row series a page draws, as floats (NaN where a row has none).
SERIES = ("x", "sample", "q", "t2", "q_ewma", "t2_ewma")


@dataclass(frozen=True)
class Window:
    """How far back the trends reach: the last `samples` rows, or the rows
    of the last `seconds` by the index column's time stamps. Neither given:
    DEFAULT_SECONDS with time stamps, DEFAULT_SAMPLES without (as also for
    a span of time on a record without stamps)."""
    samples: int | None = None
    seconds: float | None = None

    def text(self, timed: bool) -> str:
        if self.samples is not None or not timed:
            return words.plural(self.samples or DEFAULT_SAMPLES, "sample")
        seconds = self.seconds or DEFAULT_SECONDS
        return (f"{seconds / 3600:g} h" if seconds >= 3600 else f"{seconds / 60:g} min"
                if seconds >= 60 else f"{seconds:g} s")


def parse_window(text: str) -> Window:
    """'8h', '30min', '90s', '2d' (a span of time) or '5000' (samples)."""
    if text.strip().isdigit():
        samples = int(text)
        if not 2 <= samples <= CAPACITY:
            raise ParameterError(f"{setting('window', text)}: give between 2 and {CAPACITY} "
                                 "samples, or a span of time such as 8h", parameter="window")
        return Window(samples=samples)
    match = _DURATION.match(text)
    if match is None or float(match.group(1)) <= 0:
        raise ParameterError(f"{setting('window', text)}: give a span of time such as 8h, "
                             "30min or 90s, or a number of samples such as 5000",
                             parameter="window")
    return Window(seconds=float(match.group(1)) * _UNITS[match.group(2)])


@dataclass(frozen=True)
class EpisodeRow:
    """An episode as the page lists it."""
    number: int
    when: str                  # '2018-01-03 10:35 to 11:15'
    start_when: str            # '2018-01-03 10:35'
    start: str                 # its first alarm, as shown ('2018-01-03 10:35:00 (414)')
    end: str                   # its last ('' while it is open)
    duration: str
    in_alarm: int
    peak_q: float
    peak_t2: float
    leading: str               # 'tag36 28% (×20), tag69 14% (×9.9), tag39 4% (×8.3)'
    leaders: tuple[Contributor, ...]
    ongoing: bool
    explained: str | None = None  # what the leaders' shares are of (None: of Q)


@dataclass(frozen=True)
class State:
    """The plant now: its kind ("waiting", "warming up", "normal", "alarm"),
    the state line, the rows scored, the last row as shown, and whether the
    input has ended (the state is then final)."""
    kind: str
    line: str
    rows: int
    last: str
    ended: bool


@dataclass
class View:
    """What a page is handed: the rows after those it has (the whole window
    when `reset`), the state and, when they changed, the episodes."""
    seq: int                              # rows published so far
    kept: int                             # rows in the window now
    reset: bool
    rows: dict[str, Any]                  # SERIES and "alarm", one entry per row
    values: Any                           # the source columns' values, rows × columns
    state: State
    episodes: list[EpisodeRow] | None     # newest first; None: unchanged
    episodes_version: int


@dataclass
class _Block:
    start: int                 # seq of its first row
    rows: dict[str, Any]
    values: Any

    def __len__(self) -> int:
        return len(self.values)

    def tail(self, k: int) -> _Block:
        """The block without its first k rows."""
        return _Block(self.start + k, {n: v[k:] for n, v in self.rows.items()}, self.values[k:])


class Board:
    """The live state of one followed record; see the module's text."""

    def __init__(self, model: ModelFile, *, index_column: str | None = None,
                 window: Window | None = None, stamp_options: StampOptions | None = None,
                 episode_gap: int = EPISODE_GAP) -> None:
        self.model = model
        self.index_column = index_column
        self.window = window or Window()
        self._stamp_options = stamp_options or StampOptions()
        self._stamps = (StampReader(index_column, "the index column", self._stamp_options)
                        if index_column is not None else None)
        # Whether x is time (ms since 1970): known once the first row is read.
        self.timed: bool | None = None if index_column is not None else False
        self.columns: list[str] = list(model.source_columns or [])
        result = model.result
        width = len(self.columns)
        self.train_min = _per_column(result.get("train_min"), width)
        self.train_max = _per_column(result.get("train_max"), width)
        normal = calibration_shares(q_spread(model.monitoring))
        self.calibration_share = ({} if normal is None or model.columns is None else
                                  dict(zip(model.columns, map(float, normal))))
        self.episodes = Episodes(model.columns or [], episode_gap, normal)
        self._lock = threading.Lock()
        self._blocks: deque[_Block] = deque()
        self._kept = 0
        self._seq = 0
        self._finished: deque[EpisodeRow] = deque(maxlen=RECENT)
        self._finished_count = 0
        self._open: EpisodeRow | None = None
        self._version = 0
        self._state = State("waiting", "waiting for the first row", 0, "", False)
        self._normal_since: str | None = None
        self._last_end: str | None = None    # the last finished episode, as shown

    # ------------------------------------------------------------ what is drawn

    @property
    def smoothed(self) -> bool:
        mon = self.model.monitoring
        return mon is not None and mon.smoothed

    def limits(self) -> dict[str, float | None]:
        """The limit of each drawn statistic (None where it has none)."""
        mon, smoothing = self.model.monitoring, self.model.smoothing
        return {"q": mon.q.limit if mon is not None and mon.q is not None else None,
                "t2": mon.t2.limit if mon is not None and mon.t2 is not None else None,
                "q_ewma": (smoothing.q.limit if smoothing is not None and smoothing.q is not None
                           else None),
                "t2_ewma": (smoothing.t2.limit if smoothing is not None
                            and smoothing.t2 is not None else None)}

    def source_index(self, column: str) -> int | None:
        """The source column a model column (or a lag copy of one) reads."""
        name = column.rsplit("@t-", 1)[0] if "@t-" in column else column
        try:
            return self.columns.index(name)
        except ValueError:
            return None

    def leading_sources(self, leaders: Sequence[Contributor], count: int) -> list[int]:
        """The first count distinct source columns of an episode's leaders."""
        out: list[int] = []
        for c in leaders:
            i = self.source_index(c.column)
            if i is not None and i not in out:
                out.append(i)
        return out[:count]

    def window_text(self) -> str:
        return self.window.text(bool(self.timed))

    # ------------------------------------------------------------ the scorer's side

    def found_index(self, column: str | None) -> None:
        """The index column the record itself names (the one an empty first
        header cell makes), when none was given: known with its first rows,
        and taken only before any is shown."""
        if column is None or self.index_column is not None or self._seq:
            return
        self.index_column = column
        self._stamps = StampReader(column, "the index column", self._stamp_options)
        self.timed = None

    def publish(self, samples: Any, scores: Mapping[str, Any], values: Any = None,
                episodes: Episodes | EpisodesNow | None = None) -> None:
        """One scored batch: its sample numbers, its scores by column (a
        frame or a mapping of arrays: the index column, residual_<column>,
        q, t2, the smoothed statistics, alarm, warmup) and the values of the
        source columns as read (rows × columns; None: not drawn). Called on
        one thread at a time, in the order of the batches. episodes: the
        run's own as they stand after this batch (the scorer's diagnosis
        ranks them): Episodes on the scorer's thread, their now() on
        another; the page then shows them. Without them the board keeps its
        own, ranked by the shares of Q."""
        samples = np.asarray(samples, dtype=np.int64)
        n = len(samples)
        if not n:
            return
        labels = (np.asarray(scores[self.index_column]) if self.index_column is not None
                  else None)
        data: dict[str, Any] = {"x": self._x(labels, samples),
                                "sample": samples.astype(np.float64)}
        for name in ("q", "t2", "q_ewma", "t2_ewma"):
            data[name] = (_finite(np.asarray(scores[name], dtype=np.float64)) if name in scores
                          else np.full(n, np.nan))
        alarm = np.asarray(scores["alarm"], dtype=bool)
        data["alarm"] = alarm
        values = (np.full((n, len(self.columns)), np.nan) if values is None
                  else np.asarray(values, dtype=np.float64).reshape(n, len(self.columns)))
        warm = bool(np.asarray(scores["warmup"], dtype=bool)[-1]) if "warmup" in scores \
            else False
        if episodes is None:
            self._count(samples, scores, data, labels)
            episodes = self.episodes
        state, changed = self._advance(samples, labels, alarm, warm, episodes)
        with self._lock:
            self._blocks.append(_Block(self._seq, data, values))
            self._seq += n
            self._kept += n
            self._trim()
            # A batch told after the end (an observer's late one) leaves it ended.
            self._state = State(state[0], state[1], self._seq, state[2], self._state.ended)
            if changed:
                self._version += 1

    def publish_frame(self, rows: pd.DataFrame, scores: pd.DataFrame,
                      episodes: Episodes | EpisodesNow | None = None) -> None:
        """publish() of a batch as frames: the rows as read and their scores."""
        values = rows[self.columns].to_numpy(dtype=np.float64) if self.columns else None
        self.publish(np.asarray(scores.index), scores, values, episodes)

    def _count(self, samples: Any, scores: Mapping[str, Any], data: dict[str, Any],
               labels: Any) -> None:
        """The board's own episodes, advanced as the run's are (the same
        rule over the same alarms, Q and shares of Q)."""
        columns = self.model.columns or []
        if not columns or any(f"residual_{c}" not in scores for c in columns):
            return
        normalised = np.column_stack([np.asarray(scores[f"residual_{c}"], dtype=np.float64)
                                      for c in columns])
        mon = self.model.monitoring
        part = shares(normalised, None if mon is None else mon.q_scale)
        t2 = np.asarray(scores["t2"], dtype=np.float64) if "t2" in scores else None
        q = np.asarray(scores["q"], dtype=np.float64)
        self.episodes.advance(samples, data["alarm"], q, t2, part, labels)

    def finish(self) -> None:
        """The input has ended: the state shown is final."""
        with self._lock:
            s = self._state
            line = s.line if s.kind != "waiting" else "the input ended before any row"
            self._state = State(s.kind, line, s.rows, s.last, True)

    def _x(self, labels: Any, samples: Any) -> Any:
        """The trends' x of a batch: its time stamps in ms since 1970 (NaN
        where a stamp does not read), the index column's numbers, or the
        sample numbers."""
        if labels is None:
            return samples.astype(np.float64)
        assert self._stamps is not None
        try:
            stamps = self._stamps.read(labels, int(samples[0]))
        except DataError:   # one bad stamp must not stop a live record
            import pandas as pd

            stamps = pd.to_datetime(pd.Series(labels).astype(str).str.strip(),
                                    format=self._stamps.layout, errors="coerce").to_numpy()
        if self.timed is None:
            self.timed = stamps is not None
        if stamps is not None and self.timed:
            ns = _utc(stamps)
            out = ns.astype(np.int64).astype(np.float64) / 1e6
            out[np.isnat(ns)] = np.nan
            return out
        if np.asarray(labels).dtype.kind in "iuf":
            return np.asarray(labels, dtype=np.float64)
        return samples.astype(np.float64)

    def _trim(self) -> None:
        """Drop the rows before the window (and past CAPACITY); the lock is held."""
        keep = CAPACITY
        if self.window.samples is not None or not self.timed:
            keep = min(keep, self.window.samples or DEFAULT_SAMPLES)
        while self._kept > keep:
            first = self._blocks[0]
            extra = self._kept - keep
            if extra >= len(first):
                self._blocks.popleft()
                self._kept -= len(first)
            else:
                self._blocks[0] = first.tail(extra)
                self._kept -= extra
        if self.timed and self.window.samples is None:
            newest = self._blocks[-1].rows["x"][-1]
            cutoff = newest - 1000.0 * (self.window.seconds or DEFAULT_SECONDS)
            while len(self._blocks) > 1 and self._blocks[0].rows["x"][-1] < cutoff:
                self._kept -= len(self._blocks.popleft())
            x = self._blocks[0].rows["x"]
            old = int(np.argmax(~(x < cutoff))) if (x < cutoff).any() else 0
            if old:
                self._blocks[0] = self._blocks[0].tail(old)
                self._kept -= old

    def _advance(self, samples: Any, labels: Any, alarm: Any, warm: bool,
                 episodes: Episodes | EpisodesNow) -> tuple[tuple[str, str, str], bool]:
        """The state after a batch ((kind, line, last row shown)) and whether
        the episodes changed."""
        layout = self._stamps.layout if self._stamps is not None and self.timed else None
        changed = False
        new = episodes.count - self._finished_count
        if new:
            fresh = list(episodes.recent)[-min(new, len(episodes.recent)):]
            for e in fresh:
                self._finished.append(self._row(e, layout, ongoing=False))
            self._finished_count = episodes.count
            self._last_end = words.place(fresh[-1].end, fresh[-1].end_label)
            changed = True
        current = episodes.current()
        row = None if current is None else self._row(current, layout, ongoing=True)
        if row != self._open:
            self._open, changed = row, True

        def at(i: int) -> str:
            return words.place(int(samples[i]), None if labels is None else labels[i])

        last = at(len(samples) - 1)
        flags = np.asarray(alarm, dtype=bool)
        if flags.any():
            after = np.flatnonzero(flags)[-1] + 1
            self._normal_since = at(after) if after < len(samples) else None
        elif self._normal_since is None:
            self._normal_since = at(0)
        if warm and not flags[-1]:
            return ("warming up", words.warming_up_state(self.model.lags), last), changed
        if flags[-1]:
            return ("alarm", words.alarm_state(current, layout), last), changed
        return ("normal", words.normal_state(self._normal_since, self._last_end), last), changed

    def _row(self, e: Episode, layout: str | None, *, ongoing: bool) -> EpisodeRow:
        return EpisodeRow(
            number=e.number, when=words.episode_when(e, layout),
            start_when=words.episode_when(replace(e, end=e.start, end_label=e.start_label),
                                          layout),
            start=words.place(e.start, e.start_label),
            end="" if ongoing else words.place(e.end, e.end_label),
            duration=words.duration(e.start_label, e.end_label, layout) or "",
            in_alarm=e.in_alarm, peak_q=e.peak_q, peak_t2=e.peak_t2,
            leading=words.contributors(e.top), leaders=tuple(e.leaders), ongoing=ongoing,
            explained=e.explained)

    # ------------------------------------------------------------ the pages' side

    def view(self, seq: int, episodes_version: int = -1) -> View:
        """The rows after the first seq (the whole window when seq is
        negative or those rows are no longer kept), the state, and the
        episodes when their version is not episodes_version."""
        with self._lock:
            blocks = list(self._blocks)
            oldest = blocks[0].start if blocks else self._seq
            reset = seq < oldest or seq > self._seq
            state, version = self._state, self._version
            episodes = (None if version == episodes_version else
                        ([self._open] if self._open is not None else [])
                        + list(reversed(self._finished)))
            now, kept = self._seq, self._kept
        if not reset:
            blocks = [b if b.start >= seq else b.tail(seq - b.start)
                      for b in blocks if b.start + len(b) > seq]
        return View(seq=now, kept=kept, reset=reset, rows=_joined(blocks), values=_values(blocks, self),
                    state=state, episodes=episodes, episodes_version=version)

    def column_window(self, index: int) -> tuple[Any, Any, int]:
        """x and the values of source column index over the window, and the
        seq they run to."""
        with self._lock:
            blocks = list(self._blocks)
            now = self._seq
        if not blocks:
            return np.zeros(0), np.zeros(0), now
        return (np.concatenate([b.rows["x"] for b in blocks]),
                np.concatenate([b.values[:, index] for b in blocks]), now)


def _joined(blocks: list[_Block]) -> dict[str, Any]:
    names = (*SERIES, "alarm")
    if not blocks:
        return {n: np.zeros(0, dtype=bool if n == "alarm" else np.float64) for n in names}
    return {n: np.concatenate([b.rows[n] for b in blocks]) for n in names}


def _values(blocks: list[_Block], board: Board) -> Any:
    if not blocks:
        return np.zeros((0, len(board.columns)))
    return np.concatenate([b.values for b in blocks])


def _finite(values: Any) -> Any:
    """values with what is no finite number (a row past what the network
    takes) as NaN: a trend cannot draw it; the row's alarm says it."""
    out: Any = np.where(np.isfinite(values), values, np.nan)
    return out


def _per_column(values: Any, width: int) -> list[float | None]:
    """A per-column list of the result record, width long (None where it has none)."""
    given = list(values or [])[:width]
    return [None if v is None else float(v) for v in given] + [None] * (width - len(given))


__all__ = ["Board", "EpisodeRow", "State", "View", "Window", "parse_window"]


def _utc(stamps: Any) -> Any:
    """Stamps as datetime64[ns]: those with a zone (+00:00, a live
    source's) in UTC, those without as they are."""
    import pandas as pd

    series = pd.Series(stamps)
    if series.dtype.kind == "M" and getattr(series.dt, "tz", None) is not None:
        series = series.dt.tz_convert(None)
    return np.asarray(series.to_numpy(), dtype="datetime64[ns]")
