"""Scoring new data against a model, one table or one chunk at a time.

The scorer holds nothing but the model's NumPy arrays, so it can be used on
the chunks of a file as kavelin-score does, or on the partitions of a
distributed table::

    from kavelin_monitor import Scorer

    scorer = Scorer.load("model.json", index_column="time")
    scores = scorer.score(frame)            # a pandas DataFrame of one row per row of frame

    # Dask: the same function on every partition
    scores = ddf.map_partitions(scorer.score, meta=scorer.meta(ddf.dtypes["time"]))

The scores frame has the index of `frame` (named "sample"), then the index
column if one was given, `error_<column>` per model column (observed -
reconstructed, in the data's units), `residual_<column>` per model column
(the same on the scaler's 0..1 scale), `q` (the sum of their squares) and
`q_out` (beyond the model's Q limit), `t2` (Hotelling's T² of the code layer)
and `t2_out` (beyond its limit), `out_of_limit` (the first column's residual
beyond +-SPE), for a model with smoothed statistics `q_ewma`, `q_ewma_out`,
`t2_ewma` and `t2_ewma_out`, and `alarm`: the flags the model joins into its
alarm (Q or T², or their smoothed forms; for model files written before
those were named, any flag), held to the persistence rule. A model file
without Q or T² limits gives no `q_out`, `t2` or `t2_out`. A model that
records its training's runs of unchanged values ends with `stuck`: the
columns held at one value for longer than the training ever held them and
chance repeats explain (names joined by "; ", empty where none is).

:class:`Tally` keeps what a run reports (counts, the alarms, the traces the
charts draw) in memory that does not grow with the number of rows.
"""

from __future__ import annotations

import contextlib
import functools
import os
from collections import Counter
from collections.abc import Callable, Hashable, Iterator, Sequence
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any

import numpy as np

from . import columns as columns_
from . import diagnosis, dynamics, missing
from .contributors import Contributor, calibration_shares, ranked
from .episodes import EPISODE_GAP, Episode, Episodes, run_start
from .errors import DataError, ModelFileError, ParameterError, setting
from .frozen import Moves
from .missing import Spans
from .modelfile import ModelFile
from .monitoring import FLAGS, AlarmState, Monitor, alarm_flag_names, check_persist, q_spread
from .network import Flags, Matrix
from .notices import Sink, python_warning
from .cells import shown
from .reading import ReadOptions, Source, na_texts
from .rows import (BadLine, Rows, Wanted, csv_rows, lacks_columns, no_index_column,
                   off_main_thread, parquet_rows)
from .stats import shares
from .timestamps import StampOptions, StampReader
from .windows import Window

if TYPE_CHECKING:
    import pandas as pd

    from .outputs import ScoresWriter

INDEX_NAME = "sample"
CHUNK_ROWS = 20_000


_CONTROLLER: list[Any] = []  # the pools found once: looking them up costs a few ms
_HELD: list[int] = []        # the limits of the blocks open, innermost last


@contextlib.contextmanager
def blas_threads(threads: int | None) -> Iterator[None]:
    """NumPy's BLAS pools held to threads within the block (None: as they are)."""
    # Within a block that holds them so already (a run around its batches),
    # nothing to do: setting the pools costs tens of µs, a row's scoring a few.
    if threads is None or (_HELD and _HELD[-1] == threads):
        yield
        return
    if not _CONTROLLER:
        try:
            from threadpoolctl import ThreadpoolController
        except ImportError:  # without it the pools keep their own size
            yield
            return
        _CONTROLLER.append(ThreadpoolController())
    with _CONTROLLER[0].limit(limits=threads, user_api="blas"):
        _HELD.append(threads)
        try:
            yield
        finally:
            _HELD.pop()


@dataclass
class Scorer:
    """Scores tables against model. threads caps NumPy's BLAS threads while
    scoring (default 1: a scorer runs beside other work; None leaves them).
    persist (K, N): an alarm only when at least K of the last N samples are
    beyond a limit (default None: the model's rule, 1 of 1 for a model
    trained without one: every sample on its own)."""
    model: ModelFile
    index_column: str | None = None
    source: str = "the data"          # names the data in messages
    decimal: str = "."
    threads: int | None = 1
    persist: tuple[int, int] | None = None
    # Texts read as missing besides those the model was trained with.
    na_values: tuple[str, ...] = ()
    # Samples a variable may be missing for before that is a finding about
    # its sensor (None: the model's hold limit, or missing.DEFAULT_HOLD_LIMIT).
    hold_limit: int | None = None
    _columns: list[str] | None = field(default=None, repr=False)
    # How many cells each text of missing_texts stood in, over what was scored.
    texts_seen: Counter[str] = field(default_factory=Counter, repr=False)
    # The missing cells of the last table judged (rows × source columns).
    last_gaps: Flags | None = field(default=None, repr=False)
    _incomplete: missing.Incomplete | None = field(default=None, repr=False)

    def __post_init__(self) -> None:
        self.na_values = na_texts(self.na_values)
        if self.persist is not None:
            self.persist = check_persist(self.persist)

    @classmethod
    def load(cls, path: str | os.PathLike[str], index_column: str | None = None,
             threads: int | None = 1, persist: tuple[int, int] | None = None) -> Scorer:
        return cls(ModelFile.load(path), index_column=index_column, threads=threads,
                   persist=persist)

    @property
    def persistence(self) -> tuple[int, int]:
        """The K-of-N rule the alarm keeps: the one given, else the model's."""
        if self.persist is not None:
            return self.persist
        mon = self.model.monitoring
        return mon.persist if mon is not None else (1, 1)

    @property
    def in_time(self) -> bool:
        """Whether a row's scores depend on the rows before it."""
        return self.model.in_time or self.persistence != (1, 1)

    def stream(self, explain: bool | str = False) -> ScoreStream:
        """A scorer of consecutive tables of one record: lagged rows, smoothed
        statistics and persistence carry from one to the next. explain: also
        say where (ScoreStream.explained, after each table): True, or what
        the contributions are of (diagnoser_for's `through`)."""
        return ScoreStream(self, explain)

    @property
    def incomplete(self) -> missing.Incomplete:
        """The estimation and limits of rows with missing values, made once."""
        if self._incomplete is None:
            self._incomplete = missing.Incomplete(self.model.network, self.model.monitoring,
                                                  self.model.missing_reference)
        return self._incomplete

    def estimate(self, frame: pd.DataFrame) -> pd.DataFrame:
        """The model's columns of frame with each missing value estimated
        through the model (see missing.estimate); a value stays missing in a
        row whose present values are too few to estimate it, and in the
        first rows of a model of rows in time (frame is one record)."""
        import pandas as pd

        names = self.select(frame)
        matrix = self.values(frame, names)
        rows, warm = dynamics.Lagger(self.model.lags).advance(matrix)
        done = self.incomplete.completion.complete(rows)
        with np.errstate(all="ignore"):
            values = self.model.network.unscale(done.scaled)[:, :len(names)]
        values = np.where(done.estimable[:, None], values, np.nan)
        out = matrix.copy()
        out[warm:] = np.where(np.isnan(matrix[warm:]), values, matrix[warm:])
        return pd.DataFrame(out, columns=list(names), index=frame.index.copy())

    @property
    def gap_limit(self) -> int:
        """The samples a variable may be missing for before it is a finding."""
        if self.hold_limit is not None:
            return self.hold_limit
        held = self.model.hold_limit
        return held if held is not None else missing.DEFAULT_HOLD_LIMIT

    def values(self, frame: pd.DataFrame, names: Sequence[str]) -> Matrix:
        """The named columns of frame as numbers, NaN where a cell is missing;
        counts the texts read as missing."""
        matrix, seen = columns_.column_cells(frame, names, self.source, self.decimal,
                                             self.missing_texts)
        self.texts_seen.update(seen)
        self.last_gaps = np.isnan(matrix)
        return matrix

    @property
    def missing_texts(self) -> tuple[str, ...]:
        """The texts read as missing: the model's, then those given."""
        return tuple(dict.fromkeys(self.model.na_values + self.na_values))

    @property
    def first_column(self) -> str | None:
        return self.columns[0] if self.columns else None

    @property
    def columns(self) -> list[str] | None:
        """The model's columns; for a bare result record those found in the
        first table scored."""
        return self.model.columns if self.model.columns is not None else self._columns

    def select(self, frame: pd.DataFrame) -> list[str]:
        """The model's columns of frame (by name; for a bare record, the
        numeric columns other than the index column, by position)."""
        if self.index_column is not None and self.index_column not in frame.columns:
            raise no_index_column(self.source, self.index_column, list(frame.columns))
        source = self.model.source_columns
        if source is not None:
            absent = [c for c in source if c not in frame.columns]
            if absent:
                raise lacks_columns(self.source, absent,
                                    [c for c in frame.columns if c not in source])
            return source
        if self._columns is None:
            found = [c for c in columns_.numeric_columns(frame) if c != self.index_column]
            if len(found) != self.model.width:
                raise DataError(f"width mismatch: the model takes {self.model.width} columns, "
                                f"{self.source} has {len(found)} numeric columns")
            self._columns = found
        return self._columns

    def score(self, frame: pd.DataFrame) -> pd.DataFrame:
        """The scores of every row of frame, as a pandas DataFrame. For a
        model of rows in time, frame is a whole record: its first rows warm
        up (see ScoreStream)."""
        return self.stream().advance(frame)

    def decide(self, frame: pd.DataFrame) -> tuple[pd.DataFrame, Matrix]:
        """The scores of frame (a whole record, as score takes it) and each
        row's decision value: above monitoring.THRESHOLD (1) exactly where
        the row is in alarm (see monitoring.alarm); NaN for a row warming up."""
        return self.stream().decide(frame)

    def meta(self, index_dtype: Any = None) -> pd.DataFrame:
        """An empty scores frame with the columns and types of score(), as
        distributed engines ask for (index_dtype: the index column's type)."""
        import pandas as pd

        if self.columns is None:
            raise ModelFileError("a bare result record knows its columns only after a first "
                                 "table")
        empty = pd.DataFrame(
            ({self.index_column: pd.Series(dtype=index_dtype or object)}
             if self.index_column is not None else {})
            | {c: pd.Series(dtype=np.float64) for c in self.model.source_columns or self.columns})
        return self.stream().advance(empty)


class ScoreStream:
    """The state a scorer carries from one row of a record to the next: the
    last rows (lags) and the alarm's state (the smoothed Q and T², the last
    flags of a persistence rule: a monitoring.AlarmState). advance() scores
    the next rows; fed a record whole, in chunks or row by row it gives the
    same scores, and restart() begins a new record.

    The first `lags` rows of a record have no predecessors: they warm up
    (`warmup` True, no statistics, never an alarm). A model with smoothed
    statistics writes `q_ewma` and `t2_ewma` with their flags `q_ewma_out`
    and `t2_ewma_out` beside the raw ones, and its alarm is the smoothed
    flags'; persistence then keeps an alarm only where K of the last N
    samples raised one."""

    def __init__(self, scorer: Scorer, explain: bool | str = False) -> None:
        self.scorer = scorer
        model = scorer.model
        self.lagger = dynamics.Lagger(model.lags)
        self.alarm = AlarmState(model.monitoring, model.spe, scorer.persistence)
        self.warming = 0
        # The stuck tags (the scores' last column) and, when explaining, where
        # each alarm points: per-record state too.
        self.stuck = stuck_tags_for(model)
        self.diagnoser = (None if not explain else diagnoser_for(model) if explain is True
                          else diagnoser_for(model, str(explain)))
        self.explained: diagnosis.Explained | None = None
        self._error_names: list[str] | None = None   # the scores' names of the errors

    def restart(self) -> None:
        """A new record begins: no lag, smoothing or persistence carries over."""
        self.lagger = dynamics.Lagger(self.scorer.model.lags)
        self.alarm.restart()
        if self.stuck is not None:
            self.stuck.finish()
        if self.diagnoser is not None:
            self.diagnoser.restart()

    def finish(self) -> None:
        """The record ends: the stuck runs still open are findings too."""
        if self.stuck is not None:
            self.stuck.finish()

    def advance(self, frame: pd.DataFrame) -> pd.DataFrame:
        return self.decide(frame)[0]

    def decide(self, frame: pd.DataFrame) -> tuple[pd.DataFrame, Matrix]:
        """The scores of the next rows and their decision values (see
        Scorer.decide)."""
        import pandas as pd

        scorer = self.scorer
        names = scorer.select(frame)
        matrix = scorer.values(frame, names)
        labels = (frame[scorer.index_column].to_numpy() if scorer.index_column is not None
                  else None)
        data: dict[str, Any] = {}
        if scorer.index_column is not None:
            data[scorer.index_column] = labels
        values, decision = self.decide_values(matrix, names, labels)
        data.update(values)
        if STUCK in data:
            data[STUCK] = _texts(data[STUCK])
        scores = pd.DataFrame(data, index=frame.index.copy())
        scores.index.name = INDEX_NAME
        return scores, decision

    def decide_values(self, matrix: Matrix, names: Sequence[str] | None = None,
                      labels: Any = None) -> tuple[dict[str, Any], Matrix]:
        """The scores of the next rows as arrays, without a frame (the columns
        of advance() but the index column), and their decision values:
        matrix holds the model's source columns in its order (names: those
        of a model file that names none), NaN where a value is missing;
        labels the rows' index cells, if any."""
        scorer, model = self.scorer, self.scorer.model
        rows, warm = self.lagger.advance(matrix)
        self.warming += warm
        columns = model.columns or list(names or ())
        # A row with missing values is completed through the network, and its
        # statistics set against the limits for the variables it has; only
        # rows that get statistics enter the smoothing and persistence.
        prepared = scorer.incomplete.prepare(rows) if np.isnan(rows).any() else None
        with blas_threads(scorer.threads):
            if prepared is None:
                res = model.network.residuals(rows)
                error = res.error
                stats, decision = self.alarm.advance(columns, res.normalised, res.code)
            else:
                error = prepared.error
                stats, decision = self.alarm.advance(columns, prepared.normalised,
                                                     prepared.code)
                stats = scorer.incomplete.splice(columns, prepared, stats, model.spe)
                decision = missing.widened(decision, prepared.scored)
            held = None if self.stuck is None else self.stuck.open_starts()
            first = 0 if self.stuck is None else self.stuck.rows
            stuck = None if self.stuck is None else self.stuck.advance(matrix, labels)
            if self.diagnoser is not None:
                # Rows with missing values have no contributions (they are
                # said unavailable); their residuals are NaN.
                residuals = (res.normalised if prepared is None
                             else model.network.residuals(rows).normalised)
                codes = (res.code if prepared is None
                         else model.network.residuals(rows).code)
                self.explained = self.diagnoser.advance(
                    matrix, rows, residuals, _padded(stats["alarm"], warm), labels,
                    None if self.stuck is None or stuck is None
                    else self.stuck.leading(stuck, first), held, codes)
        data: dict[str, Any] = {}
        if model.lags:
            data["warmup"] = np.arange(len(matrix)) < warm
        data["missing"] = np.isnan(matrix).sum(axis=1)
        if self._error_names is None or len(self._error_names) != len(columns):
            self._error_names = [f"error_{c}" for c in columns]
        for i, name in enumerate(self._error_names):
            data[name] = _padded(error[:, i], warm)
        for name, values in stats.items():
            data[name] = _padded(values, warm)
        if stuck is not None:
            source = model.source_columns or list(names or ())
            # Texts as an object array here; as pandas' string type in a frame.
            data[STUCK] = _named(stuck >= 0, source)
        return data, _padded(decision, warm)


def _named(flags: Flags, names: Sequence[str]) -> Any:
    """Per row, the names of its flagged columns joined by "; " (NaN, an
    empty cell, for none: as a written file reads back)."""
    out = np.full(len(flags), np.nan, dtype=object)
    for i in np.flatnonzero(flags.any(axis=1)):
        out[i] = "; ".join(names[int(j)] for j in np.flatnonzero(flags[i]))
    return out


# The scores' column of the tags stuck in a row (names joined by "; ").
STUCK = "stuck"


def _texts(values: Any) -> Any:
    """A column of texts whose missing cells are NaN, as a written file of
    either format reads back (pandas' string type where it has one of NaN)."""
    import pandas as pd

    try:
        return pd.array(values, dtype=pd.StringDtype(na_value=np.nan))
    except TypeError:  # pandas before 2.1
        return values


def stuck_tags_for(model: ModelFile) -> diagnosis.StuckTags | None:
    """The stuck-tag watch of a model's source columns (None for a model
    file without the training's runs: it watches none)."""
    runs = model.unchanged_runs
    if runs is None:
        return None
    low, high = _training_range(model, len(runs.longest))
    return diagnosis.StuckTags(diagnosis.stuck_limits(runs), low, high)


def _training_range(model: ModelFile, p: int) -> tuple[Matrix | None, Matrix | None]:
    """The training range of the first p network columns (the source
    columns), or (None, None) for a result record without one."""
    low, high = model.result.get("train_min"), model.result.get("train_max")
    try:
        lo = np.asarray(low, dtype=np.float64).reshape(-1)[:p]
        hi = np.asarray(high, dtype=np.float64).reshape(-1)[:p]
    except (TypeError, ValueError):
        return None, None
    if lo.shape != (p,) or hi.shape != (p,) or not (np.isfinite(lo).all()
                                                   and np.isfinite(hi).all()):
        return None, None
    return lo, hi


def alarm_index(mon: Monitor | None) -> tuple[diagnosis.Index, float | None, str]:
    """What explains the alarm of a monitoring model: the index of its alarm
    statistics each over its limit, the λ of their smoothing (None: raw),
    and its name in words."""
    if mon is None or (mon.q is None and mon.t2 is None):
        return diagnosis.Index(1.0, 0.0), None, "Q"
    names = mon.alarm_names()
    smooth = mon.smoothing
    if smooth is not None and any(n.endswith("_ewma_out") for n in names):
        q = smooth.q.limit if smooth.q is not None and "q_ewma_out" in names else None
        t2 = smooth.t2.limit if smooth.t2 is not None and "t2_ewma_out" in names else None
        lam: float | None = smooth.lam
        prefix = "smoothed "
    else:
        q = mon.q.limit if mon.q is not None and "q_out" in names else None
        t2 = mon.t2.limit if mon.t2 is not None and "t2_out" in names else None
        lam, prefix = None, ""
    if q is None and t2 is None:  # an alarm of the first column's check alone
        return diagnosis.Index(1.0, 0.0), None, "Q"
    words = [f"{prefix}{w} over its limit" for w, v in (("Q", q), ("T²", t2)) if v is not None]
    return diagnosis.Index.combined(q, t2), lam, " plus ".join(words)


def raw_index(mon: Monitor | None) -> tuple[diagnosis.Index, float | None, str]:
    """The alarm explained through the network's own Q and T²: those of them
    the alarm watches (raw or smoothed), each over its raw limit, smoothed at
    the model's λ for a smoothed alarm; and its name in words."""
    index, lam, words = alarm_index(mon)
    if lam is None or mon is None:
        return index, lam, words
    names = mon.alarm_names()
    q = mon.q.limit if mon.q is not None and "q_ewma_out" in names else None
    t2 = mon.t2.limit if mon.t2 is not None and "t2_ewma_out" in names else None
    if q is None and t2 is None:
        return index, lam, words
    said = [f"{w} over its limit" for w, v in (("Q", q), ("T²", t2)) if v is not None]
    return diagnosis.Index.combined(q, t2), lam, " plus ".join(said) + ", smoothed"


def diagnoser_for(model: ModelFile, through: str = "network") -> diagnosis.Diagnoser:
    """The diagnosis of a record by this model: contributions to its alarm's
    statistics through its network (a lagged model's copies of a column as one
    variable), first movers against its training range and Q's spreads.

    through: "network", the network's own Q and T² (smoothed for a smoothed
    alarm; for one of prediction errors, the statistics they are the errors
    of), or "alarm", the alarm's statistics as they are (for one of
    prediction errors, the errors' Q and T²). The benchmark chose the first
    (benchmarks/diagnosis.py: a prediction error is largest where a fault
    changes fastest, not where it sits)."""
    mon = model.monitoring
    if through not in ("network", "alarm"):
        raise ValueError(f"through is 'network' or 'alarm', not {through!r}")
    index, lam, _ = raw_index(mon) if through == "network" else alarm_index(mon)
    t2 = None if mon is None else mon.t2
    groups = diagnosis.lag_groups(model.width, model.lags)
    predictors = (mon.smoothing.predictors if through == "alarm" and lam is not None
                  and mon is not None and mon.smoothing is not None else None)
    if predictors is not None:
        rec = diagnosis.prediction_reconstruction(model.network, predictors, groups)
    else:
        rec = diagnosis.Reconstruction(model.network, None if mon is None else mon.q_scale,
                                       None if t2 is None else t2.mean,
                                       None if t2 is None else t2.inverse, groups)
    p = len(rec.groups)
    scale = None if mon is None or mon.q_scale is None else mon.q_scale[:p]
    low, high = _training_range(model, p)
    return diagnosis.Diagnoser(rec, index, lam=lam, low=low, high=high, band_scale=scale,
                               predictors=predictors)


def _padded(values: Any, warm: int) -> Any:
    """values after `warm` rows without any: NaN for numbers, False for flags."""
    if not warm:
        return values
    if values.dtype == bool:
        return np.concatenate([np.zeros(warm, dtype=bool), values])
    return np.concatenate([np.full(warm, np.nan), values])


# ---------------------------------------------------------------- what a run reports

@dataclass(frozen=True)
class AlarmRow:
    sample: int
    label: Hashable | None     # the value of the index/time column, or None
    q: float
    t2: float                  # NaN when the model has no T²
    residual0: float
    # The words of the alarm's own flags raised here; "held" where none is and
    # persistence keeps the alarm on.
    kinds: list[str]
    top: list[Contributor]     # the leading columns, against their calibration shares
    beyond_spe: bool = False   # the first column's own check, in the alarm or beside it
    alarm: bool = True         # False only for the --sample row when it is not in alarm


# Past this many samples a trace is kept as per-bin extremes: a line through
# a million points is a solid band, and the rows need not stay in memory.
DETAIL_LIMIT = 4000
ENVELOPE_BINS = 1500


class Trace:
    """One statistic over the samples, for a chart: every value up to
    DETAIL_LIMIT samples; past that, per bin of `width` consecutive samples
    (a power of two) the least and largest value and the alarm farthest from
    0 each way. Neighbouring bins are merged in pairs whenever there would be
    more than twice ENVELOPE_BINS, so the memory stays bounded however many
    rows stream by."""

    def __init__(self) -> None:
        self.n = 0
        self.alarm_count = 0
        self._values: list[Matrix] = []
        self._alarms: list[Flags] = []
        self._x: list[Any] = []
        self.width = 0                      # 0 while every value is kept
        # Closed bins, and the bin still filling: [count, low, high, top, bottom, x].
        self.low = np.zeros(0)
        self.high = np.zeros(0)
        self.alarm_top = np.zeros(0)        # -inf where a bin has no alarm
        self.alarm_bottom = np.zeros(0)     # +inf where a bin has no alarm
        self.x_first: Any = np.zeros(0)     # the x of each bin's first sample
        self._open: list[Any] | None = None

    def add(self, values: Matrix, alarm: Flags, x: Any) -> None:
        self.alarm_count += int(np.count_nonzero(alarm))
        self.n += len(values)
        if self.width:
            self._bin(values, alarm, np.asarray(x))
            return
        self._values.append(values)
        self._alarms.append(alarm)
        self._x.append(np.asarray(x))
        if self.n > DETAIL_LIMIT:
            values, alarm, x = self.values()
            self._values, self._alarms, self._x = [], [], []
            self.width = 1
            while -(-len(values) // self.width) > 2 * ENVELOPE_BINS:
                self.width *= 2
            self._bin(values, alarm, x)

    @staticmethod
    def _summary(values: Matrix, alarm: Flags, x: Any) -> list[Any]:
        return [len(values), values.min(), values.max(),
                np.where(alarm, values, -np.inf).max(), np.where(alarm, values, np.inf).min(),
                x[0]]

    @staticmethod
    def _joined(a: list[Any], b: list[Any]) -> list[Any]:
        return [a[0] + b[0], min(a[1], b[1]), max(a[2], b[2]), max(a[3], b[3]),
                min(a[4], b[4]), a[5]]

    def _close(self, bins: list[list[Any]]) -> None:
        if not bins:
            return
        self.low = np.concatenate([self.low, [b[1] for b in bins]])
        self.high = np.concatenate([self.high, [b[2] for b in bins]])
        self.alarm_top = np.concatenate([self.alarm_top, [b[3] for b in bins]])
        self.alarm_bottom = np.concatenate([self.alarm_bottom, [b[4] for b in bins]])
        self.x_first = np.concatenate([self.x_first, np.asarray([b[5] for b in bins])])

    def _bin(self, values: Matrix, alarm: Flags, x: Any) -> None:
        w, i = self.width, 0
        if self._open is not None:
            i = min(w - self._open[0], len(values))
            if i:
                self._open = self._joined(self._open, self._summary(values[:i], alarm[:i], x[:i]))
            if self._open[0] == w:
                self._close([self._open])
                self._open = None
        full = i + (len(values) - i) // w * w
        if full > i:
            v = values[i:full].reshape(-1, w)
            a = alarm[i:full].reshape(-1, w)
            self.low = np.concatenate([self.low, v.min(axis=1)])
            self.high = np.concatenate([self.high, v.max(axis=1)])
            self.alarm_top = np.concatenate([self.alarm_top, np.where(a, v, -np.inf).max(axis=1)])
            self.alarm_bottom = np.concatenate([self.alarm_bottom,
                                                np.where(a, v, np.inf).min(axis=1)])
            self.x_first = np.concatenate([self.x_first, x[i:full:w]])
        if full < len(values):
            self._open = self._summary(values[full:], alarm[full:], x[full:])
        while len(self.low) > 2 * ENVELOPE_BINS:
            self._merge()

    def _merge(self) -> None:
        """Bins of twice the width: pairs of closed bins joined; an odd last
        bin joins the one still filling, which follows it."""
        if len(self.low) % 2:
            last = [self.width, self.low[-1], self.high[-1], self.alarm_top[-1],
                    self.alarm_bottom[-1], self.x_first[-1]]
            self._open = last if self._open is None else self._joined(last, self._open)
            self.low, self.high = self.low[:-1], self.high[:-1]
            self.alarm_top, self.alarm_bottom = self.alarm_top[:-1], self.alarm_bottom[:-1]
            self.x_first = self.x_first[:-1]
        self.low = self.low.reshape(-1, 2).min(axis=1)
        self.high = self.high.reshape(-1, 2).max(axis=1)
        self.alarm_top = self.alarm_top.reshape(-1, 2).max(axis=1)
        self.alarm_bottom = self.alarm_bottom.reshape(-1, 2).min(axis=1)
        self.x_first = self.x_first[::2]
        self.width *= 2

    def finish(self) -> None:
        """Close the last, partial bin (call once the rows end)."""
        if self._open is not None:
            self._close([self._open])
            self._open = None

    @property
    def detailed(self) -> bool:
        return self.width == 0

    def values(self) -> tuple[Matrix, Flags, Any]:
        """Every value, its alarm flag and x (only while detailed)."""
        if not self._values:
            return np.zeros(0), np.zeros(0, dtype=bool), np.zeros(0)
        return (np.concatenate(self._values), np.concatenate(self._alarms),
                np.concatenate(self._x))


class Tally:
    """What a scoring run reports, fed chunk by chunk: the count of each flag,
    the mean share of Q of each column over the alarms, the alarm rows (up to
    keep_rows of them), the alarm episodes (alarms at most episode_gap normal
    samples apart; each finished one also goes to episode_sink), the largest
    first-column residual and, for the charts (series=True), a bounded Trace
    of each statistic; `moves` counts the columns left out as constant
    (constant) that move, fed the scored tables by :func:`score_file`.
    calibration_share (each column's share of Q on the calibration rows)
    ranks the contributors; without it they go by raw share. q_scale: the
    model's divisors of the residuals in Q (Monitor.q_scale), so that the
    shares are of the model's Q. alarm_flags: the flags the model joins into
    its alarm (default: all of FLAGS), which name the kind of an alarm row.
    first_label and last_label are the index/time column's first and last
    values (None without one)."""

    TRACED = ("q", "t2", "residual0")

    def __init__(self, columns: Sequence[str], *, series: bool = False,
                 sample: int | None = None, keep_rows: int = 500,
                 constant: dict[str, float] | None = None,
                 calibration_share: Matrix | None = None, episode_gap: int = EPISODE_GAP,
                 episode_sink: Callable[[Episode], None] | None = None,
                 q_scale: Matrix | None = None,
                 alarm_flags: Sequence[str] | None = None,
                 explained: str | None = None,
                 variables: Sequence[str] | None = None) -> None:
        self.columns = list(columns)
        self._residuals: list[str] | None = None    # the scores' names of their residuals
        # With the scorer's diagnosis (add(..., explained=)): what it explains,
        # in words, the variables it ranks (a lagged model's source columns;
        # default the columns) and the ranking of each alarm by its episode.
        self.explained = explained
        self.variables = list(columns if variables is None else variables)
        self.leaders = diagnosis.Leaders(len(self.variables), gap=episode_gap)
        self.stuck: diagnosis.StuckTags | None = None  # the stream's, once the rows end
        self.alarm_flags = (list(alarm_flags) if alarm_flags is not None
                            else [name for name, _ in FLAGS])
        self.first_label: Hashable | None = None
        self.last_label: Hashable | None = None
        self.spe_in_alarm = 0  # samples in alarm whose first column is beyond ±SPE
        self.q_scale = q_scale
        self.calibration_share = calibration_share
        self.episodes = Episodes(self.variables if explained else self.columns, episode_gap,
                                 calibration_share, sink=episode_sink, explained=explained)
        self.rows = 0
        self.counts = {name: 0 for name, _ in FLAGS}
        self.counts["alarm"] = 0
        self.present: set[str] = set()
        self.alarm_share_sum = np.zeros(len(columns))
        self.sample = sample
        self.sample_share: Matrix | None = None
        self.sample_row: AlarmRow | None = None
        self.keep_rows = keep_rows
        self.alarm_rows: list[AlarmRow] = []
        self.largest_residual0 = 0.0
        self.warmup = 0   # rows of a model in time that had no predecessors to score with
        # Rows with missing values: scored with them estimated, and those whose
        # present values were too few to estimate the rest (no statistics).
        self.incomplete = 0
        self.unscored = 0
        self.first_unscored: tuple[int, Any] | None = None   # (sample, label)
        self.spans: Spans | None = None   # variables missing for longer than the hold limit
        self.traces = {name: Trace() for name in self.TRACED} if series else None
        self.moves = Moves(dict(constant or {}))
        self.stamps: StampReader | None = None  # the index column's stamps, when it has them
        self.index_column: str | None = None    # the column the rows are labelled by

    def add(self, scores: Any, labels: Any = None, x: Any = None,
            explained: diagnosis.Explained | None = None) -> None:
        """One chunk of scores (a frame or dictionary with the columns of
        score_columns); labels: the index/time column's values of its rows,
        if there is one; x: the charts' x of its rows (default: labels);
        explained: the scorer's diagnosis of them (ScoreStream.explained),
        which then ranks the alarms and the episodes."""
        if self._residuals is None or len(self._residuals) != len(self.columns):
            self._residuals = [f"residual_{c}" for c in self.columns]
        data = {name: np.asarray(scores[name]) for name in
                ("q", "t2", "alarm", *self.counts) if name in scores}
        residuals = [np.asarray(scores[name], dtype=np.float64) for name in self._residuals]
        # One copy for all columns (column_stack costs a call per column).
        normalised = (np.concatenate(residuals).reshape(len(residuals), -1).T if residuals
                      else np.zeros((len(np.asarray(scores["q"])), 0)))
        # A residual that is no number in a row whose Q is not infinite is a
        # missing value's: it has no part of Q (the row's Q is over the
        # variables present). Past what the network takes, Q is infinite.
        gaps = np.isnan(normalised) & ~np.isinf(np.asarray(scores["q"], dtype=np.float64))[:, None]
        if gaps.any():
            normalised = np.where(gaps, 0.0, normalised)
        labels = None if labels is None else np.asarray(labels)
        n = len(normalised)
        if labels is not None and n:
            if self.rows == 0:
                self.first_label = labels[0]
            self.last_label = labels[-1]
        start, self.rows = self.rows, self.rows + n
        if "warmup" in scores:
            self.warmup += int(np.count_nonzero(np.asarray(scores["warmup"])))
        if "missing" in scores:
            some = np.asarray(scores["missing"]) > 0
            bare = some & np.isnan(np.asarray(scores["q"], dtype=np.float64))
            if "warmup" in scores:
                bare &= ~np.asarray(scores["warmup"], dtype=bool)
            self.incomplete += int(np.count_nonzero(some & ~bare))
            self.unscored += int(np.count_nonzero(bare))
            if bare.any() and self.first_unscored is None:
                i = int(np.argmax(bare))
                self.first_unscored = (start + i, None if labels is None else labels[i])
        for name in self.counts:
            if name in data:
                self.present.add(name)
                self.counts[name] += int(np.count_nonzero(data[name]))
        alarm = data["alarm"].astype(bool)
        if "out_of_limit" in data:
            self.spe_in_alarm += int(np.count_nonzero(alarm & data["out_of_limit"]))
        part = shares(normalised, self.q_scale)
        self.alarm_share_sum += part[alarm].sum(axis=0)
        t2 = data.get("t2")
        order = (None if explained is None else self.leaders.advance(
            explained.values, explained.fractions, alarm, explained.stuck))

        def top(i: int) -> list[Contributor]:
            if explained is None or order is None:
                return ranked(part[i], self.columns, self.calibration_share)
            out = []
            for j in order[i]:
                if j < 0:
                    continue
                since = int(explained.stuck[i, j])
                note = None if since < 0 else "stuck since " + run_start(
                    since, explained.label_of(since, labels, start))
                out.append(Contributor(self.variables[j], float(explained.fractions[i, j]),
                                       None, note))
            return out

        def row(i: int) -> AlarmRow:
            kinds = [word for name, word in FLAGS
                     if name in self.alarm_flags and name in data and data[name][i]]
            if not np.isfinite(data["q"][i]):
                kinds.append("no finite Q")
            if alarm[i] and not kinds:
                kinds.append("held")
            return AlarmRow(
                sample=start + int(i), label=None if labels is None else labels[i],
                q=float(data["q"][i]), t2=float(t2[i]) if t2 is not None else float("nan"),
                residual0=float(normalised[i, 0]), kinds=kinds, top=top(i),
                beyond_spe=bool("out_of_limit" in data and data["out_of_limit"][i]),
                alarm=bool(alarm[i]))

        if self.sample is not None and start <= self.sample < self.rows:
            self.sample_share = part[self.sample - start]
            self.sample_row = row(self.sample - start)
        # A residual that is no number (a row past what the network takes) is
        # beyond any other; warm-up rows have none at all.
        scored = (~np.asarray(scores["warmup"], dtype=bool) if "warmup" in scores
                  else np.ones(n, dtype=bool))
        if scored.any():
            r0 = normalised[scored, 0]
            self.largest_residual0 = max(self.largest_residual0,
                                         float(np.max(np.where(np.isnan(r0), np.inf,
                                                               np.abs(r0)))))
        for i in np.flatnonzero(alarm)[:max(0, self.keep_rows - len(self.alarm_rows))]:
            self.alarm_rows.append(row(int(i)))
        self.episodes.advance(np.arange(start, self.rows), alarm, data["q"], t2, part, labels,
                              explained, order)
        if self.traces is not None:
            if x is None:
                x = labels if labels is not None else np.arange(start, self.rows)
            self.traces["q"].add(data["q"].astype(np.float64), alarm, x)
            self.traces["t2"].add(t2.astype(np.float64) if t2 is not None
                                  else np.full(n, np.nan), alarm, x)
            self.traces["residual0"].add(normalised[:, 0].copy(), alarm, x)

    def finish(self, stuck: diagnosis.StuckTags | None = None) -> None:
        """The rows end; stuck: the stream's stuck-tag watch (its findings
        are the run's)."""
        self.episodes.finish()
        if self.spans is not None:
            self.spans.finish()
        self.stuck = stuck
        if self.traces is not None:
            for trace in self.traces.values():
                trace.finish()

    def trace(self, name: str) -> Trace:
        assert self.traces is not None, "a Tally made without series keeps no traces"
        return self.traces[name]

    def alarm_shares(self) -> Matrix | None:
        """The mean share of Q of each column over the alarms (None without alarms)."""
        n = self.counts["alarm"]
        return self.alarm_share_sum / n if n else None

    def leading(self, count: int | None = 3) -> list[Contributor]:
        """The columns that lead Q in the alarms, by their mean share against
        the calibration share (none without alarms)."""
        mean = self.alarm_shares()
        return [] if mean is None else ranked(mean, self.columns, self.calibration_share, count)


def tally_for(scorer: Scorer, *, series: bool = False, sample: int | None = None,
              episode_gap: int = EPISODE_GAP,
              episode_sink: Callable[[Episode], None] | None = None,
              explain: bool = True) -> Tally:
    """The Tally of scorer's scores: its columns (once a bare record knows
    them), ranked by the diagnosis of a ScoreStream made with explain=True
    (explain=False: against its model's calibration shares)."""
    mon = scorer.model.monitoring
    tally = Tally(scorer.columns or [], series=series, sample=sample,
                  variables=scorer.model.source_columns or scorer.columns or [],
                  calibration_share=calibration_shares(q_spread(mon)),
                  episode_gap=episode_gap, episode_sink=episode_sink,
                  constant=scorer.model.left_out_constant,
                  q_scale=None if mon is None else mon.q_scale,
                  alarm_flags=alarm_flag_names(mon),
                  explained=raw_index(mon)[2] if explain else None)
    tally.spans = Spans(scorer.model.source_columns or scorer.columns or [], scorer.gap_limit)
    return tally


# ---------------------------------------------------------------- a run

@dataclass(frozen=True)
class Scored:
    """The scores of consecutive rows of a record: their sample numbers and
    the columns of the scores (the index column first, when there is one),
    as arrays; x the charts' x of each row (its time stamp, when the index
    column holds them); extra the other numeric columns the rows held (for
    the notes), and values the rows' values of the model's source columns
    as read (NaN where one is missing), neither of them written."""
    samples: Any
    columns: dict[str, Any]
    x: Any = None
    extra: dict[str, Any] = field(default_factory=dict)
    values: Any = None
    explained: diagnosis.Explained | None = None   # where the rows' alarms point

    def __len__(self) -> int:
        return len(self.samples)

    def only(self, keep: Any) -> Scored:
        """The rows where keep is true."""
        # The diagnosis is of the rows as scored: a part of them has none.
        return Scored(self.samples[keep], {k: v[keep] for k, v in self.columns.items()},
                      None if self.x is None else self.x[keep],
                      {k: v[keep] for k, v in self.extra.items()},
                      None if self.values is None else self.values[keep])

    def alarms(self) -> Scored:
        return self.only(np.asarray(self.columns["alarm"], dtype=bool))

    def frame(self) -> pd.DataFrame:
        """The scores as score() gives them: a frame indexed by sample."""
        import pandas as pd

        columns = dict(self.columns)
        if STUCK in columns:
            columns[STUCK] = _texts(columns[STUCK])
        return pd.DataFrame(columns, index=pd.Index(self.samples, name=INDEX_NAME))


# Lines one after another that are each warned of when skipped; past them a
# burst (bytes that are no table) is counted in one line.
WARNED = 10


class ScoringRun:
    """One run of a scorer over the rows of a record as a source gives
    them (a file read whole, one that grows, a live source): the state
    carried from row to row, the sample numbers, the index column's stamps
    and the Tally of what the run reports. Every way of scoring rows goes
    through it:

        run = ScoringRun(scorer, "plant.csv")
        for rows in source:                 # Rows, see the rows module
            scored = run.score(rows)        # None when no row was left
            if scored is not None:
                ...                         # write it
                run.count(scored)           # then count it
        tally = run.finish()

    A line that holds no row is refused (DataError) unless skip_bad, when
    it is warned of and skipped; so is a stamp of the index column that
    does not read as the first one did. Counting after writing keeps the
    summary to what was written."""

    def __init__(self, scorer: Scorer, name: str, *, series: bool = False,
                 sample: int | None = None, episode_gap: int = EPISODE_GAP,
                 episodes: Callable[[str | None], Callable[[Episode], None]] | None = None,
                 stamps: StampOptions | None = None, skip_bad: bool = False,
                 note: Sink = python_warning, warn: Sink = python_warning,
                 window: Window | None = None) -> None:
        self.scorer, self.name = scorer, name
        # Only the rows whose index column lies in the window are scored.
        self.window = window if window is not None and window.given else None
        self._span: list[Any] = []       # the least and largest index value seen
        scorer.source = name
        model = scorer.model
        self.wanted = Wanted(model.source_columns, scorer.index_column,
                             extra=list(model.left_out_constant or {}),
                             width=model.width if model.source_columns is None else None,
                             na_values=scorer.missing_texts)
        # What a record carries from batch to batch: its lags, smoothing and
        # persistence, its stuck tags and what its alarms point at.
        self.stream = scorer.stream(explain=True)
        self.series, self.sample, self.episode_gap = series, sample, episode_gap
        self.episodes = episodes
        self.stamp_options = stamps or StampOptions()
        self.skip_bad, self.note, self.warn = skip_bad, note, warn
        self.rows = 0             # the sample number of the next row
        self.skipped = 0          # lines skipped (skip_bad)
        self.index: str | None = None
        self.stamps: StampReader | None = None
        self._tally: Tally | None = None
        # A burst of bad lines one after another, which may go on in the
        # next batch: its length so far, the lines of it not named, its last.
        self._burst = 0
        self._unnamed = 0
        self._burst_last: BadLine | None = None
        self._burst_unit = "line"

    @property
    def tally(self) -> Tally:
        """What the run reports so far (made with the first rows: a model
        file without column names knows them then)."""
        if self._tally is None:
            scorer = self.scorer
            sink = self.episodes(self.index) if self.episodes is not None else None
            self._tally = tally_for(scorer, series=self.series, sample=self.sample,
                                    episode_gap=self.episode_gap, episode_sink=sink)
            self._tally.stamps = self.stamps
            self._tally.index_column = self.index
        return self._tally

    def score(self, rows: Rows) -> Scored | None:
        """The scores of rows, or None when none is left to score."""
        for text in rows.notes:
            self.note(text)
        self._refuse_all(rows.bad, rows)
        if rows.restart and self.rows:
            self.stream.restart()
            if self.scorer.in_time:
                self.note("the rows after the gap begin anew: no lag, smoothing or persistence "
                          "reaches across it")
        if self.index is None and rows.index is not None:
            self.index = rows.index
            self.stamps = StampReader(rows.index, self.name, self.stamp_options)
        x = None
        if len(rows) and self.stamps is not None:
            x, wrong = self.stamps.parse(rows.labels)
            if x is not None and wrong.any():
                how = self.stamps.how()
                self._refuse_all([BadLine(int(rows.lines[i]), f"index column '{rows.index}' "
                                          f"holds {shown(str(rows.labels[i]))}, not a time "
                                          f"stamp {how}", rows.index, str(rows.labels[i]))
                                  for i in np.flatnonzero(wrong)], rows)
                rows, x = rows.only(~wrong), x[~wrong]
        if self.window is not None and len(rows):
            rows, x = self._in_window(rows, x)
        if len(rows) and self.stamps is not None and x is not None:
            self.stamps.take(x, self.rows)
        if not len(rows):
            return None
        if self.scorer._columns is None and self.scorer.model.columns is None:
            self.scorer._columns = list(rows.columns)
        samples = np.arange(self.rows, self.rows + len(rows), dtype=np.int64)
        self.rows += len(rows)
        self.scorer.texts_seen.update(rows.missing_texts)
        columns: dict[str, Any] = {}
        if rows.index is not None:
            columns[rows.index] = rows.labels
        columns.update(self.stream.decide_values(rows.values, rows.columns, rows.labels)[0])
        return Scored(samples, columns, x, rows.extra, rows.values, self.stream.explained)

    def _in_window(self, rows: Rows, x: Any) -> tuple[Rows, Any]:
        """The rows that lie in the window, and their stamps."""
        assert self.window is not None
        if rows.index is None:
            raise ParameterError(f"{setting('start')} and {setting('end')} choose rows by the "
                                 f"index column's stamps: name it with "
                                 f"{setting('index-column')}", parameter="index_column")
        values = x if x is not None else np.asarray(rows.labels)
        keep = self.window.rows(values, rows.index)
        present = values[~np.isnat(values)] if values.dtype.kind == "M" else (
            values[~np.isnan(values.astype(np.float64))] if values.dtype.kind in "iuf"
            else values)
        if len(present):
            low, high = present.min(), present.max()
            self._span = ([low, high] if not self._span
                          else [min(self._span[0], low), max(self._span[1], high)])
        if keep.all():
            return rows, x
        return rows.only(keep), (None if x is None else x[keep])

    def window_refusal(self) -> DataError | None:
        """The error of a window that kept no row, or None."""
        if self.window is None or self.window.kept:
            return None
        span = (self._span[0], self._span[1]) if self._span else None
        return self.window.refusal(self.name, self.index or "index", span)

    def count(self, scored: Scored) -> None:
        """Take scored rows into the tally (once they are written)."""
        tally = self.tally
        labels = scored.columns.get(self.index) if self.index is not None else None
        tally.add(scored.columns, labels, scored.x, scored.explained)
        if scored.extra:
            tally.moves.add(scored.extra)
        if tally.spans is not None and scored.values is not None:
            tally.spans.add(np.isnan(scored.values), labels)

    def finish(self) -> Tally:
        """The run's Tally, complete (call once the rows end)."""
        self._burst_ended()
        tally = self.tally
        self.stream.finish()
        tally.finish(self.stream.stuck)
        if self.stamps is not None:
            self.stamps.finish(self.warn)
        return tally

    def _refuse_all(self, bad: Sequence[BadLine], rows: Rows) -> None:
        """Refuse lines that hold no row: the first stops a run that does
        not skip them. Skipped, each is warned of, but of a burst of them
        one after another (bytes that are no table) only the first WARNED."""
        if not bad:
            # Rows after a burst end it; nothing for now (the reader waits
            # for more) does not, since a burst cut by a read goes on.
            if len(rows):
                self._burst_ended()
            return
        if not self.skip_bad:
            raise self._refusal(bad, rows)
        self.skipped += len(bad)
        # The burst goes on across batches: what is said of it does not
        # depend on where the reads cut the lines.
        for line in bad:
            previous = self._burst_last
            if previous is None or line.line != previous.line + 1:
                self._burst_ended()
            self._burst += 1
            if self._burst <= WARNED:
                self.warn(f"{line.text(self.name, rows.unit)}: skipped")
            else:
                self._unnamed += 1
            self._burst_last, self._burst_unit = line, rows.unit

    def _refusal(self, bad: Sequence[BadLine], rows: Rows) -> DataError:
        """What stops a run that does not skip bad lines: text where numbers
        belong named as a table's columns are (every such column of the
        batch in one line, with its texts and the setting that reads them as
        missing), else the first bad line."""
        written = [b for b in bad if b.written and b.column is not None]
        if not written:
            return DataError(bad[0].text(self.name, rows.unit))
        found = columns_.Cells()
        for b in written:
            assert b.column is not None and b.cell is not None
            found.texts.setdefault(b.column, Counter())[b.cell] += 1
            # A row as the table's rows are numbered from 1 after its header.
            found.first_row.setdefault(b.column, b.line - rows.header_line - 1)
        refusal = found.refusal(self.name, self.scorer.decimal)
        assert refusal is not None
        return refusal

    def _burst_ended(self) -> None:
        """Say how many lines of the burst were not named, and start anew."""
        count, last, unit = self._unnamed, self._burst_last, self._burst_unit
        if count and last is not None:
            self.warn(f"{self.name}: {count} more {unit}{'s' if count > 1 else ''} up to "
                      f"{unit} {last.line} hold no row to score: skipped")
        self._burst, self._unnamed, self._burst_last = 0, 0, None


# ---------------------------------------------------------------- a whole file

def score_file(scorer: Scorer, data: str | os.PathLike[str], options: ReadOptions | None,
               chunk_rows: int = CHUNK_ROWS, writer: ScoresWriter | None = None, *,
               alarms_only: bool = False, series: bool = False, sample: int | None = None,
               warn: Sink = python_warning, note: Sink = python_warning,
               episode_gap: int = EPISODE_GAP,
               episodes: Callable[[str | None], Callable[[Episode], None]] | None = None,
               window: Window | None = None) -> tuple[str, Tally]:
    """Score the table at data chunk by chunk through a ScoringRun; scores
    go to writer when given, each finished alarm episode to the sink that
    episodes makes for the run's index column; window: only the rows whose
    index column lies in it. Returns the data's name and the run's Tally
    (with the traces for the charts when series is true)."""
    options = options or ReadOptions()
    scorer.na_values = options.na_values
    scorer.decimal = options.decimal
    with Source(data) as source:
        run = ScoringRun(scorer, source.name, series=series, sample=sample,
                         episode_gap=episode_gap, episodes=episodes,
                         stamps=StampOptions(options.date_format, options.dayfirst),
                         note=note, warn=warn, window=window)
        scorer.decimal = options.decimal
        if source.parquet:
            batches = parquet_rows(source, run.wanted, chunk_rows)
        else:
            batches = csv_rows(source.stream.read, source.name, options, run.wanted,
                               chunk_rows, note=note, warn=warn)
        try:
            for rows in batches:
                scored = run.score(rows)
                if scored is None:
                    if rows.stop is not None:
                        raise rows.stop
                    continue
                if writer is not None:
                    writer.write((scored.alarms() if alarms_only else scored).frame())
                run.count(scored)
                if rows.stop is not None:
                    raise rows.stop
        except BaseException:
            if writer is not None:
                writer.abandon()
            raise
    if run.rows == 0:
        raise run.window_refusal() or DataError(f"{source.name} has no rows")
    if writer is not None:
        writer.close()
    return source.name, run.finish()


# ---------------------------------------------------------------- score lines

def csv_number(value: float) -> str:
    """A number as the scores' CSV writer (pyarrow's) writes it: the
    shortest text that reads back as the same float, in positional notation
    for exponents from -6 to 9 and scientific outside (1e+10, 1e-7), no
    trailing '.0'; empty for NaN."""
    size = abs(value)
    if 1e-4 <= size < 1e10 or value == 0:
        # repr's own notation is positional here, and its digits the shortest.
        text = repr(value)
        return text[:-2] if text.endswith(".0") else text
    if value != value:
        return ""
    if size == np.inf:
        return "inf" if value > 0 else "-inf"
    text = repr(value)
    sign = "-" if text.startswith("-") else ""
    mantissa, _, exp = text.lstrip("-").partition("e")
    whole, _, part = mantissa.partition(".")
    digits = (whole + part).lstrip("0")
    point = len(whole) + int(exp or 0) - (len(whole + part) - len(digits))
    digits = digits.rstrip("0") or "0"
    exponent = point - 1
    if -6 <= exponent < 10:
        if point <= 0:
            return f"{sign}0.{'0' * -point}{digits}"
        if point >= len(digits):
            return f"{sign}{digits}{'0' * (point - len(digits))}"
        return f"{sign}{digits[:point]}.{digits[point:]}"
    rest = f".{digits[1:]}" if len(digits) > 1 else ""
    return f"{sign}{digits[0]}{rest}e{'+' if exponent >= 0 else '-'}{abs(exponent)}"


@functools.lru_cache(maxsize=64)
def _kinds(kinds: tuple[str, ...]) -> list[tuple[str, list[int]]]:
    """The columns of each kind of cell (numbers, flags, whole numbers,
    text), by their dtypes' kinds: the same for every batch of a run."""
    groups: dict[str, list[int]] = {"f": [], "b": [], "i": [], "O": []}
    for j, kind in enumerate(kinds):
        groups[kind if kind in "fb" else "i" if kind in "iu" else "O"].append(j)
    return [(kind, at) for kind, at in groups.items() if at]


def _numbers_text(values: Any) -> list[str]:
    """csv_number of each of values, most of them (the positional ones) by
    repr alone."""
    size = np.abs(values)
    if (((size >= 1e-4) & (size < 1e10)) | (values == 0)).all():
        return [t[:-2] if t.endswith(".0") else t for t in map(repr, values.tolist())]
    return list(map(csv_number, values.tolist()))


def _text_cell(value: Any) -> str:
    if value is None or (isinstance(value, float) and value != value):
        return ""
    # As pyarrow's writer does: every text quoted.
    return '"' + str(value).replace('"', '""') + '"'


# Rows from which the columnar writer is the quicker way to make the lines.
COLUMNAR_ROWS = 16


def score_lines(scored: Scored, header: bool = False) -> bytes:
    """The CSV lines of scored rows as the scores writer writes them (the
    header first when asked): the same text whether made here a row at a
    time or by pyarrow for many rows."""
    names = [INDEX_NAME, *scored.columns]
    out: list[bytes] = []
    if header:
        import csv
        import io

        line = io.StringIO()
        csv.writer(line, lineterminator="\n").writerow(names)
        out.append(line.getvalue().encode("utf-8"))
    if len(scored) >= COLUMNAR_ROWS:
        try:
            import pyarrow as pa
            import pyarrow.csv as pcsv
        except ImportError:
            pass
        else:
            arrays = [pa.array(scored.samples)] + [
                pa.array(np.asarray(v), from_pandas=True) for v in scored.columns.values()]
            table = pa.Table.from_arrays(arrays, names=names)

            def text() -> bytes:
                sink = pa.BufferOutputStream()
                pcsv.write_csv(table, sink, write_options=pcsv.WriteOptions(
                    include_header=False, quoting_style="needed"))
                return bytes(sink.getvalue().to_pybytes())

            out.append(off_main_thread(text))
            return b"".join(out)
    columns = [np.asarray(scored.samples), *map(np.asarray, scored.columns.values())]
    # The numbers of every column of one kind made text in one pass: a few
    # rows of many columns cost the columns' count in calls otherwise.
    n = len(scored)
    cells: list[list[str]] = [[] for _ in columns]
    for kind, at in _kinds(tuple(c.dtype.kind for c in columns)):
        values = np.concatenate([columns[j] for j in at])
        if kind == "f":
            texts = _numbers_text(values)
        elif kind == "b":
            texts = ["true" if v else "false" for v in values.tolist()]
        elif kind == "i":
            texts = list(map(str, values.tolist()))
        else:
            texts = [_text_cell(v) for v in values.tolist()]
        # Column after column: column k's rows are texts[k·n:(k+1)·n].
        for k, j in enumerate(at):
            cells[j] = texts[k * n:(k + 1) * n]
    out.append(("".join(",".join(row) + "\n" for row in zip(*cells))).encode("utf-8"))
    return b"".join(out)


__all__ = ["AlarmRow", "Episode", "Monitor", "Scored", "Scorer", "ScoringRun", "Tally", "Trace",
           "score_file"]
