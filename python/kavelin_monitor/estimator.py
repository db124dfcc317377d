"""The monitor a user fits, scores and saves: an autoencoder trained by
:func:`kavelin.ae_train` and the limits of its Q and T² statistics, in the
manner of scikit-learn's estimators (parameters stored by ``__init__``,
``fit`` returning self, what was learnt in attributes ending in ``_``).

    monitor = AutoencoderMonitor(hidden=(6, 3), seed=0).fit(frame)
    scores = monitor.score_table(new_frame)     # one row per sample
    monitor.score(new_frame, None)              # one number: scikit-learn's score
    monitor.predict(new_frame)                  # 1 where a sample is in alarm
    monitor.save("model.json")
    monitor = AutoencoderMonitor.load("model.json")

A fit runs in three steps, which the command ``kavelin-train`` calls one
by one so that it can say what it does before each: :func:`select` (which
columns are process variables), :meth:`AutoencoderMonitor.plan` (layer,
seed, calibration split) and :meth:`AutoencoderMonitor.fit_plan`.
"""

from __future__ import annotations

import copy
import os
import warnings
from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, TextIO, overload

import numpy as np
import numpy.typing as npt

from . import checks, columns as columns_, dynamics, frozen, inputs, stats
from . import missing as missing_
from . import records as records_
from .errors import DataError, KavelinError, ModelFileError, ParameterError, TrainingError, setting
from .hints import quoted
from .modelfile import (ModelFile, finite, lag_pattern, library_versions, non_finite_places,
                        plain)
from .monitoring import (NO_PERSISTENCE, THRESHOLD, AlarmState, Segment, SelfCheck,
                         check_confidence, check_ewma, check_persist, fit_limits)
from .monitoring import calibrating
from .monitoring.fitting import refit
from .network import Matrix
from .notices import Sink, log_note, progress_line, python_warning
from .protocol import Parameters
from .reading import na_texts
from .timestamps import shown
from .windows import Window, select_rows

if TYPE_CHECKING:
    import pandas as pd

    from . import training

    from .scoring import Scorer

DEFAULT_HIDDEN = (6, 3)
# hidden="auto": the code as wide as the principal components that hold this
# share of the standardised training rows' variance.
AUTO_VARIANCE = 0.95
DEFAULT_EPOCHS = 800
DEFAULT_BATCH_SIZE = 64
DATA = inputs.DATA  # how messages name a table given in memory


class StrictRefusal(KavelinError):
    """A fit under strict=True that gave warnings: nothing was kept."""

    def __init__(self, warnings: Sequence[str]) -> None:
        count = len(warnings)
        super().__init__(f"{count} warning{'s' if count != 1 else ''} under "
                         f"{setting('strict')}; no model kept")
        self.warnings = list(warnings)


# ---------------------------------------------------------------- the steps

@dataclass(frozen=True)
class Selection:
    """The process variables of one or more records and their values (the
    records' rows one after the other)."""
    matrix: Matrix
    columns: list[str]
    how: str                     # "the named" or "the numeric"
    skipped: list[str]           # the table's other columns but those left out as constant
    source: str                  # names the table (or the records) in messages
    constant: dict[str, float] = field(default_factory=dict)  # left out, with their values
    # Left out as missing on most rows, with the share of rows they miss.
    mostly_missing: dict[str, float] = field(default_factory=dict)
    na_values: tuple[str, ...] = ()  # the texts read as missing
    by_position: bool = False    # an array's columns, or a frame's whose labels are not text
    # Each record's name and rows given (one record: the table's).
    records: tuple[tuple[str, int], ...] = ()
    # Each record's row labels as messages name its rows (the index column's
    # values, or a frame's time stamps), or None: rows counted from 1.
    labels: tuple[Any, ...] = ()

    @property
    def record_names(self) -> list[str]:
        return [name for name, _ in self.records] or [self.source]

    def record_matrices(self) -> list[Matrix]:
        """The matrix of each record."""
        if not self.records:
            return [self.matrix]
        ends = np.cumsum([rows for _, rows in self.records])[:-1]
        return list(np.split(self.matrix, ends))


def several_records(X: Any) -> bool:
    """Whether X is several records: a list or tuple of tables (pandas frames
    or 2-D arrays), not one table given as a list of rows."""
    import pandas as pd

    return (isinstance(X, (list, tuple)) and len(X) > 0
            and all(isinstance(x, pd.DataFrame) or (isinstance(x, np.ndarray) and x.ndim == 2)
                    for x in X))


def select(X: Any, columns: Sequence[str] | None = None, index_column: str | None = None, *,
           exclude: Sequence[str] = (), keep_constant: bool = False,
           source: str | Sequence[str] = DATA, decimal: str = ".", note: Sink = log_note,
           na_values: Sequence[str] = ()) -> Selection:
    """The columns to train on: those named, or every numeric column but the
    index column, those excluded, those that look like an index and (unless
    keep_constant) those constant over the rows of X. X is a pandas frame or
    anything NumPy makes a 2-D array of (whose columns are called c0, c1,
    ...); the columns of an array, or of a frame whose labels are not all
    text, are known by position only, and are all used but those excluded:
    none is left out as constant, as an index or as missing on most rows.
    Named columns are kept even when constant (the training warns about
    them). Empty cells and cells holding one of na_values are missing (NaN
    in the matrix); a column missing on most rows is left out (named ones
    too). X may also be a list of such tables, each a record (a separate run
    of the plant) with the same columns; source then names each record (a
    text: the records are numbered after it)."""
    count = len(X) if several_records(X) else 1
    names_of = records_.record_names(source, count)
    tables = ([as_table(x, name) for x, name in zip(X, names_of)] if several_records(X)
              else [as_table(X, names_of[0])])
    records_.same_columns([t[0].columns for t in tables], names_of)
    frame, positional = tables[0]
    frames = [t[0] for t in tables]
    source = (names_of[0] if count == 1
              else f"the {count} records ({', '.join(names_of)})")
    if positional and columns is None:
        columns = [c for c in frame.columns if c != index_column and c not in exclude]
    na_values = na_texts(na_values)
    names, how = columns_.select_columns(frame, columns, index_column, names_of[0], decimal,
                                         exclude=exclude, note=note, na_values=na_values)
    if positional:
        how = "the numeric"
    cells = [columns_.column_cells(f, names, name, decimal, na_values)
             for f, name in zip(frames, names_of)]
    for (part, _), name in zip(cells, names_of):
        if not part.shape[0]:
            raise DataError(f"{name} has no rows: nothing to train on")
    matrix = cells[0][0] if count == 1 else np.ascontiguousarray(np.vstack([m for m, _ in cells]))
    seen = cells[0][1]
    for _, more in cells[1:]:
        seen = seen + more
    unseen = [t for t in na_values if not seen[t]]
    if unseen:
        note(f"{source}: {setting('na-values')} names {_texts(unseen)}, which no cell of the "
             f"columns used holds")
    # An array's columns are its positions: none is left out.
    sparse = {} if positional else missing_.mostly_missing(matrix, names)
    if sparse:
        if len(sparse) == len(names):
            raise DataError(f"every column of {source} is missing on most of its "
                            f"{matrix.shape[0]} rows ({_shares(sparse)}): nothing to learn")
        note(f"{source}: left out {len(sparse)} column{'s' if len(sparse) > 1 else ''} missing "
             f"on more than {missing_.MOSTLY_MISSING:.0%} of the {matrix.shape[0]} rows: "
             f"{_shares(sparse)}")
        kept = [i for i, n in enumerate(names) if n not in sparse]
        matrix = np.ascontiguousarray(matrix[:, kept])
        names = [names[i] for i in kept]
    constant = {} if columns is not None or keep_constant else frozen.constant_columns(matrix,
                                                                                      names)
    if constant:
        if len(constant) == len(names):
            raise DataError(f"every column of {source} is constant over its {matrix.shape[0]} "
                            f"rows ({frozen.shown(constant)}): nothing to learn; give "
                            f"{setting('keep-constant')} to train on them all the same")
        note(frozen.left_out_note(source, constant, matrix.shape[0]))
        kept = [i for i, n in enumerate(names) if n not in constant]
        matrix = np.ascontiguousarray(matrix[:, kept])
        names = [names[i] for i in kept]
    skipped = [str(c) for c in frame.columns if str(c) not in names and str(c) not in constant
               and str(c) not in sparse]
    return Selection(matrix, names, how, skipped, source, constant, sparse, na_values,
                     by_position=positional,
                     records=tuple((name, len(f)) for name, f in zip(names_of, frames)),
                     labels=tuple(_row_labels(f, index_column) for f in frames))


def _row_labels(frame: pd.DataFrame, index_column: str | None) -> Any:
    """A record's row labels as messages name its rows: its index column's
    values, or the time stamps of a frame's index; None without either."""
    import pandas as pd

    if index_column is not None and index_column in frame.columns:
        return frame[index_column].to_numpy()
    if isinstance(frame.index, pd.DatetimeIndex):
        return frame.index.to_numpy()
    return None


def _texts(texts: Sequence[str]) -> str:
    return ", ".join(repr(t) for t in texts)


def _shares(shares: dict[str, float]) -> str:
    return ", ".join(f"'{n}' ({share:.0%})" for n, share in shares.items())


def as_frame(X: Any, source: str = DATA) -> pd.DataFrame:
    """X as a frame whose column labels are text (see :mod:`inputs`)."""
    return as_table(X, source)[0]


def as_table(X: Any, source: str = DATA) -> tuple[pd.DataFrame, bool]:
    """X as a frame whose column labels are text, and whether its columns
    are known by position only (see :mod:`inputs`)."""
    return inputs.table(X, source)


@dataclass(frozen=True)
class Plan:
    """What a fit will do before it trains: the layer, the seed, the rows
    (with lags: each row joined by its predecessors, named `name@t-k`), and
    which of them train the network and which the limits are fitted on."""
    selection: Selection
    layer: list[int]
    seed: int
    seed_drawn: bool
    split: stats.Split
    rows: Matrix
    columns: list[str]
    lags: int = 0
    gaps: missing_.Gaps | None = None   # what the missing-value policy made of the rows
    # Where each of the rows came from: its record, its run of rows contiguous
    # in time (rows the policy dropped end a run, as a record's end does) and
    # its row in the record. None: one record, one run.
    records: records_.Records | None = None
    in_time: bool = False               # whether the limits' rows are stretches in time

    @property
    def runs(self) -> npt.NDArray[np.intp] | None:
        """Per row of rows: its run of rows contiguous in time."""
        return None if self.records is None else self.records.run

    def segments(self, index: Any) -> list[tuple[int, int, str]]:
        """The stretches of the rows index (ascending) that are contiguous in
        time within one run of one record, for a model in time (one per
        record for one that is not), as (start, stop, record) positions in
        index."""
        if self.records is None:
            return [(0, len(index), self.selection.source)] if len(index) else []
        return records_.segments(self.records, np.asarray(index), self.in_time)

    def calibration_runs(self) -> list[npt.NDArray[np.intp]]:
        """The calibration rows (positions in rows) cut where a run ends, in
        order: the parts that are contiguous in time."""
        rows = np.asarray(self.split.calibration)
        if self.records is None or not len(rows):
            return [rows]
        return [rows[a:b] for a, b, _ in records_.segments(self.records, rows, True)]

    def label(self, position: int) -> str:
        """The row that the network's row at position stands for, as
        messages name it: its label (a time stamp), or its row of its record
        counted from 1 (with the record's name when there are several)."""
        records = self.records
        if records is None:
            return f"row {position + 1}"
        r, row = int(records.record[position]), int(records.origin[position])
        labels = self.selection.labels
        if r < len(labels) and labels[r] is not None and row < len(labels[r]):
            return shown(labels[r][row])
        return f"row {row + 1}" + (f" of {records.names[r]}" if records.count > 1 else "")

    @property
    def train_rows(self) -> Matrix:
        rows: Matrix = self.rows[self.split.train]
        return rows

    @property
    def calibration_rows(self) -> Matrix:
        rows: Matrix = self.rows[self.split.calibration]
        return rows

    @property
    def scored_on(self) -> str:
        """What the restarts are compared on."""
        if self.split.held_out:
            return f"calibration data ({len(self.split.calibration)} rows)"
        return f"training data ({len(self.split.train)} rows)"


# ---------------------------------------------------------------- the estimator

_NO_Y = object()  # score(X) called without y

# scikit-learn's estimator checks the monitor does not meet, and why; the
# suite runs the others (parametrize_with_checks takes this as its
# expected_failed_checks: scikit-learn 1.6 moved the list out of the tags).
SKLEARN_CHECKS_NOT_MET = {
    "check_dtype_object": "an object column of numbers is taken as numbers, as the check "
                          "wants; a cell that is no number (the check's dict) is refused "
                          "with a DataError, a ValueError naming its column, not with "
                          "NumPy's TypeError",
    "check_fit2d_1sample": "one row is refused by the calibration split, naming the setting "
                           "that trains on it all the same ('calibration=0.2: only 1 row: too "
                           "few to hold out ... (calibration=0 calibrates on the training "
                           "rows)'); the check looks for the words '1 sample'",
    "check_estimators_nan_inf": "NaN is a missing value: fit drops or holds its rows, as "
                                "the parameter missing says, and scoring estimates it "
                                "through the model; the check wants both to refuse it. "
                                "Infinity is refused by both, naming the column and row",
}


class AutoencoderMonitor(Parameters):
    """An autoencoder monitor of process data.

    hidden: the encoder's widths after the input, down to the code layer;
    "auto": a code as wide as the principal components that hold 95 % of
    the standardised training rows' variance, after a layer halfway between
    the input and the code.
    epochs, batch_size: the training's passes over the data and rows per
    mini-batch. seed: torch's seed (None: one is drawn and kept in seed_).
    restarts: train that many times and keep the lowest reconstruction error
    on the calibration rows. confidence: the alarm's; Q and T² limits are
    each fitted at its square root. calibration: the share of the rows held
    out of training to fit the limits on (0: the training rows);
    calibration_tail: hold out the last rows, for time-ordered data.
    threads: torch's threads. strict: refuse, with StrictRefusal, a model
    that gave any warning. lags: join each row by the values of that many
    rows before it (rows in time order). ewma: λ of an exponentially
    weighted moving average of Q and T² (1: none), whose limits allow for
    the statistics' autocorrelation; the alarm is then the smoothed
    statistics'. persist: (K, N), an alarm only where K of the last N rows
    are beyond a limit, kept in the model (a scorer may override it). Lags,
    smoothing or persistence hold out the last rows for calibration, since
    the limits need rows contiguous in time.

    After fit: model_ (the ModelFile), columns_ (the process variables),
    n_features_in_ (their number), feature_names_in_ (their names, when X
    named its columns: a frame whose labels are text), warnings_, seed_,
    restarts_ (None for one run), training_ (the loss curve of the kept
    run), self_check_ (the rows in the model's alarm on the training and the
    calibration rows: a monitoring.SelfCheck, or None when the model has no
    limits).

    decision_function gives each row's largest ratio of an alarm statistic
    to its limit (under persistence, the K-th largest over the last N
    rows), threshold_ is 1, and predict is 1 exactly where that ratio is
    above it: where the alarm column of the scores is true.

    X is a frame or anything NumPy makes a 2-D array of numbers
    (:mod:`kavelin_monitor.inputs`): a frame with text labels is taken by
    its column names, anything else by position (the columns_ in order).

    It is scikit-learn's estimator by protocol (get_params, set_params,
    tags; clone, Pipeline and the searches take it) but not a subclass of
    sklearn.base.BaseEstimator, so that importing it imports no
    scikit-learn (:mod:`kavelin_monitor.protocol`)."""

    def __init__(self, hidden: Sequence[int] | str = DEFAULT_HIDDEN, *,
                 epochs: int = DEFAULT_EPOCHS,
                 batch_size: int = DEFAULT_BATCH_SIZE, seed: int | None = None,
                 restarts: int = 1, confidence: float = stats.DEFAULT_CONFIDENCE,
                 calibration: float = stats.DEFAULT_CALIBRATION, calibration_tail: bool = False,
                 threads: int = 1, strict: bool = False, lags: int = 0,
                 ewma: float = 1.0, na_values: Sequence[str] = (),
                 missing: missing_.Policy = missing_.DEFAULT_POLICY,
                 hold_limit: int = missing_.DEFAULT_HOLD_LIMIT,
                 persist: tuple[int, int] = NO_PERSISTENCE) -> None:
        self.hidden = hidden
        self.epochs = epochs
        self.batch_size = batch_size
        self.seed = seed
        self.restarts = restarts
        self.confidence = confidence
        self.calibration = calibration
        self.calibration_tail = calibration_tail
        self.threads = threads
        self.strict = strict
        self.lags = lags
        self.ewma = ewma
        self.na_values = na_values
        self.missing = missing
        self.hold_limit = hold_limit
        self.persist = persist

    # ------------------------------------------------------------ fitting

    def fit(self, X: Any, y: object = None, *, columns: Sequence[str] | None = None,
            index_column: str | None = None, exclude: Sequence[str] = (),
            keep_constant: bool = False, progress: bool = False, start: Any = None,
            end: Any = None) -> AutoencoderMonitor:
        """Train on the rows of X and fit the limits; y is ignored. X is a
        frame or 2-D array, or a list of them: several normal records of the
        plant, each a separate run with the same columns (no lag or smoothing
        crosses from one into the next, and the limits are fitted across
        them: see records.py). columns, index_column, exclude, keep_constant:
        which columns, as :func:`select` takes them. progress: show the
        estimate and a progress bar on standard error, as kavelin-train does.
        start, end: train only on the rows whose index column (or, without
        one, a frame's index of time stamps) lies from start to end, both
        included."""
        self._check_params()
        window = Window(start, end)
        if window.given:
            if several_records(X):
                names = records_.record_names(DATA, len(X))
                X = [select_rows(as_frame(x, name), window, index_column, name)
                     for x, name in zip(X, names)]
            else:
                X = select_rows(as_frame(X), window, index_column, DATA)
        selection = select(X, columns, index_column, exclude=exclude,
                           keep_constant=keep_constant, na_values=self.na_values)
        self.fit_plan(self.plan(selection), progress=progress)
        record_window(self.model_, window, index_column)
        return self

    def check_params(self) -> None:
        """Refuse, with ParameterError naming the parameter, a setting
        outside what it can take (fit does this first)."""
        self._check_params()

    def _check_params(self) -> None:
        hidden = [] if isinstance(self.hidden, str) else list(self.hidden)
        if self.hidden != "auto" and (not hidden or not all(
                isinstance(w, (int, np.integer)) and w >= 1 for w in hidden)):
            raise ParameterError(f"{setting('hidden')} needs one or more positive widths such "
                                 f"as 6,3, not {self.hidden!r}", parameter="hidden")
        for name, value, least in (("epochs", self.epochs, 1), ("batch-size", self.batch_size, 1),
                                   ("restarts", self.restarts, 1), ("threads", self.threads, 1),
                                   ("lags", self.lags, 0), ("hold-limit", self.hold_limit, 0)):
            if not isinstance(value, (int, np.integer)) or value < least:
                raise ParameterError(f"{setting(name)} needs a whole number of at least {least}, "
                                     f"not {value!r}", parameter=name.replace("-", "_"))
        if self.seed is not None and not (isinstance(self.seed, (int, np.integer))
                                          and 0 <= self.seed < 2 ** 64):
            raise ParameterError(f"{setting('seed')} needs a whole number from 0 to 2**64-1, "
                                 f"not {self.seed!r}", parameter="seed")
        check_confidence(self.confidence)
        stats.check_calibration(self.calibration)
        if self.missing not in missing_.POLICIES:
            raise ParameterError(f"{setting('missing')} needs one of "
                                 f"{', '.join(repr(p) for p in missing_.POLICIES)}, not "
                                 f"{self.missing!r}", parameter="missing")
        na_texts(self.na_values)
        check_ewma(self.ewma)
        check_persist(self.persist)

    @property
    def in_time(self) -> bool:
        """Whether the model watches rows in time (lags, smoothing or
        persistence), which needs calibration rows contiguous in time."""
        return (self.lags > 0 or self.ewma < 1.0
                or tuple(self.persist) != NO_PERSISTENCE)

    def plan(self, selection: Selection) -> Plan:
        """The layer, seed and calibration split a fit of selection will use."""
        self._check_params()
        lags = int(self.lags)
        records, gaps = records_.network_rows(selection.record_matrices(),
                                              selection.record_names, selection.columns, lags,
                                              self.missing, int(self.hold_limit))
        rows = records.rows
        names = dynamics.lag_names(selection.columns, lags) if lags else list(selection.columns)
        hidden = (auto_hidden(rows) if isinstance(self.hidden, str)
                  else [int(w) for w in self.hidden])
        layer = [len(names)] + hidden
        drawn = self.seed is None
        from . import training  # here: the rest of the estimator needs none of it

        seed = training.draw_seed() if self.seed is None else int(self.seed)
        split = records_.split_records(records, self.calibration, seed=seed,
                                       tail=self.calibration_tail or self.in_time,
                                       spread=self.in_time)
        _check_spans(rows[split.train], names)
        _check_names(selection)
        # Fewer rows than units is a fit with more unknowns than data; short of
        # that, too few rows per unit is the usual warning.
        if lags and len(split.train) < max(layer):
            raise ParameterError(
                f"{setting('lags', lags)} leaves {len(split.train)} training rows of "
                f"{selection.matrix.shape[0]}; layer {','.join(map(str, layer))} needs at least "
                f"{max(layer)} (one per unit of its widest layer): fewer lags or a narrower "
                "layer", parameter="lags")
        return Plan(selection, layer, seed, drawn, split, rows, names, lags, gaps, records,
                    self.in_time)

    def fit_plan(self, plan: Plan, *, warn: checks.Warnings | None = None,
                 progress: bool = False, verbose: bool = False,
                 echo: TextIO | None = None, say: Sink = progress_line) -> AutoencoderMonitor:
        """Train as planned and fit the limits. warn collects the warnings
        (default: each a Python warning once the fit ends); echo receives
        what the training prints besides its progress lines; say, with
        progress, the estimate and the plain progress lines (default:
        printed on standard error)."""
        deferred: list[str] = []
        if warn is None:
            warn = checks.Warnings(deferred.append)
        try:
            model, run = self._fit_plan(plan, warn, progress, verbose, echo, say)
        finally:
            for text in deferred:
                python_warning(text)
        self.model_ = model
        self.training_ = run
        self.columns_ = list(plan.selection.columns)
        self.n_features_in_ = len(self.columns_)
        if plan.selection.by_position:
            # As scikit-learn has it: columns known by position have no names.
            self.__dict__.pop("feature_names_in_", None)
        else:
            self.feature_names_in_ = np.asarray(self.columns_, dtype=object)
        self.warnings_ = list(warn.texts)
        self.seed_ = plan.seed
        self.restarts_ = model.restarts
        self.self_check_ = _self_check(model)
        return self

    def _fit_plan(self, plan: Plan, warn: checks.Warnings, progress: bool, verbose: bool,
                  echo: TextIO | None, say: Sink) -> tuple[ModelFile, training.Training]:
        from . import training

        names = plan.columns
        with checks.restating(warn):
            checks.check_data(plan.train_rows, names, plan.layer, warn)
            frozen.warn_nearly_constant(plan.gaps.filled if plan.gaps is not None
                                        else plan.selection.matrix, plan.selection.columns, warn)
            if self.strict and warn:
                raise StrictRefusal(warn.texts)
            run = training.train_restarts(
                plan.layer, plan.train_rows, self.epochs, self.batch_size,
                training.restart_seeds(plan.seed, self.restarts), plan.calibration_rows,
                verbose=verbose, threads=self.threads, echo=echo, quiet=not progress, warn=warn,
                say=say)
            record = plain(run.record)
            checks.check_result(record, names, run.losses, warn)
            model = _model(record, plan, self, run, warn)
            _record_missing(model, plan)
        if self.strict and warn:
            raise StrictRefusal(warn.texts)
        return model, run

    # ------------------------------------------------------------ recalibrating

    def recalibrate(self, X: Any, *, source: str | Sequence[str] = DATA, decimal: str = ".",
                    na_values: Sequence[str] = (), index_column: str | None = None,
                    start: Any = None, end: Any = None,
                    warn: checks.Warnings | None = None) -> AutoencoderMonitor:
        """Refit the limits on X, a later normal period of the plant (a table,
        or a list of records), without retraining the network: the model's
        columns read by name, its missing-value policy, lags, confidence,
        smoothing weight and persistence rule kept; every row of X
        calibrates. The model file then records the new period (its records
        and rows) and, under monitoring.calibration["previous"], the
        calibration and limits it replaces. The same checks as a fit are
        said (rows beyond the training range, a self-check, and limits that
        rose far past those they replace); under strict=True any of them
        refuses with StrictRefusal and the model is left as it was. na_values:
        texts read as missing besides the model's; start, end: only the rows
        whose index column lies from start to end."""
        model = self._fitted()
        mon = model.monitoring
        if mon is None or model.columns is None:
            raise ModelFileError(f"{model.path} holds no limits to refit (a file written before "
                                 "kavelin-train fitted them): train a new model")
        names = records_.record_names(source, len(X) if several_records(X) else 1)
        frames = ([as_frame(x, name) for x, name in zip(X, names)] if several_records(X)
                  else [as_frame(X, names[0])])
        window = Window(start, end)
        if window.given:
            frames = [select_rows(f, window, index_column, name) for f, name in zip(frames, names)]
        wanted = list(model.source_columns or [])
        texts = na_texts(tuple(model.na_values) + na_texts(self.na_values) + na_texts(na_values))
        matrices = []
        for frame, name in zip(frames, names):
            absent = [c for c in wanted if c not in frame.columns]
            if absent:
                raise DataError(f"{name} lacks column{'s' if len(absent) > 1 else ''} "
                                f"{quoted(absent, frame.columns)} of the model")
            matrices.append(columns_.column_cells(frame, wanted, name, decimal, texts)[0])
        policy = (model.missing or {}).get("policy", missing_.DEFAULT_POLICY)
        hold = model.hold_limit if model.hold_limit is not None else missing_.DEFAULT_HOLD_LIMIT
        records, _ = records_.network_rows(matrices, names, wanted, model.lags, policy, hold)
        every = np.arange(len(records))
        split = stats.Split(every[:0], every, 0.0, False, None)
        res = model.network.residuals(records.rows)
        segments = [Segment(res.normalised[a:b], res.code[a:b], name)
                    for a, b, name in records_.segments(records, every, model.in_time)]
        deferred: list[str] = []
        said = checks.Warnings(deferred.append) if warn is None else warn
        try:
            with checks.restating(said):
                new = refit(mon, segments, said,
                            how={"rows": len(records), "records": records_.entry(records, split)})
                calibrating.check_refit(new, mon, model.spe, model.columns, records.rows,
                                        _training_range(model), segments, said)
            if self.strict and said:
                raise StrictRefusal(said.texts)
        finally:
            for text in deferred:
                python_warning(text)
        refitted = copy.copy(model)
        refitted.monitoring = new
        if model.missing is not None:
            # Rows with missing values are measured against the period the
            # limits now describe.
            refitted.missing = dict(model.missing, reference=missing_.reference_rows(
                model.network, records.rows))
        refitted.warnings = list(model.warnings or []) + [
            f"recalibration: {text}" for text in said.texts]
        refitted.path = TRAINED
        self.model_ = refitted
        self.warnings_ = list(refitted.warnings)
        self.self_check_ = _self_check(refitted)
        return self

    # ------------------------------------------------------------ using

    def _fitted(self) -> ModelFile:
        model: ModelFile | None = getattr(self, "model_", None)
        if model is None:
            from sklearn.exceptions import NotFittedError

            raise NotFittedError("this AutoencoderMonitor is not fitted yet: call fit or load")
        return model

    def scorer(self, index_column: str | None = None, threads: int | None = 1) -> Scorer:
        """A scorer of new tables against the fitted model (NumPy only)."""
        from .scoring import Scorer

        return Scorer(self._fitted(), index_column=index_column, threads=threads)

    def _by_position(self) -> bool:
        """Whether a frame's columns are taken by position when it lacks the
        model's names: the model was fitted on an array (columns c0, c1,
        ...) or on a frame whose labels were not text."""
        return (getattr(self, "feature_names_in_", None) is None
                or self.columns_ == inputs.names_by_position(len(self.columns_)))

    def _frame(self, X: Any, index_column: str | None = None) -> pd.DataFrame:
        self._fitted()
        return inputs.model_frame(X, self.columns_, by_position=self._by_position(),
                                  estimator=type(self).__name__, index_column=index_column)

    def _window(self, X: Any, index_column: str | None, start: Any, end: Any) -> Any:
        window = Window(start, end)
        return select_rows(as_frame(X), window, index_column, DATA) if window.given else X

    def score_table(self, X: Any, *, index_column: str | None = None, start: Any = None,
                    end: Any = None) -> pd.DataFrame:
        """The per-sample scores of X, as kavelin-score writes them (for a
        model of rows in time X is one record, in time order). X is a frame
        holding the model's columns by name, or rows of them by position
        (see :mod:`kavelin_monitor.inputs`); start, end: only the rows whose
        index column lies from start to end, as fit."""
        X = self._window(X, index_column, start, end)
        return self.scorer(index_column).score(self._frame(X, index_column))

    @overload
    def score(self, X: Any, *, index_column: str | None = None, start: Any = None,
              end: Any = None) -> pd.DataFrame: ...

    @overload
    def score(self, X: Any, y: object, *, index_column: str | None = None, start: Any = None,
              end: Any = None) -> float: ...

    def score(self, X: Any, y: object = _NO_Y, *, index_column: str | None = None,
              start: Any = None, end: Any = None) -> pd.DataFrame | float:
        """How well the model reconstructs the rows of X, as scikit-learn's
        score(X, y) has it: one number, larger for a better model (y is
        ignored): the negative mean over the rows of the squared
        reconstruction error on the scaler's 0-1 scale, the sum over the
        columns of the squared normalised residuals (the restarts are chosen
        by the same error). It is not the mean of score_samples: Q and T²
        are measured against each model's own calibration spread and limits,
        so they do not compare two models.

        score(X) without y returns the per-sample table of score_table(X),
        as it did before, with a FutureWarning: it will return the number in
        the next release."""
        if y is _NO_Y:
            warnings.warn("AutoencoderMonitor.score(X) returns the per-sample table for one "
                          "more release; call score_table(X) for it. score(X, y=None) is "
                          "scikit-learn's score, one number, which score(X) gives from the "
                          "next release", FutureWarning, stacklevel=2)
            return self.score_table(X, index_column=index_column, start=start, end=end)
        model = self._fitted()
        matrix = self._matrix(self._window(X, index_column, start, end), index_column)
        rows = dynamics.lagged(matrix, model.lags) if model.lags else matrix
        if not len(rows):
            raise DataError(f"{DATA} has {len(matrix)} rows: none to score"
                            + (f" after the {model.lags} that warm up the lags"
                               if model.lags else ""))
        normalised = model.network.residuals(rows).normalised
        return -float(np.mean(np.sum(normalised ** 2, axis=1)))

    def _matrix(self, X: Any, index_column: str | None = None) -> Matrix:
        """X's rows as the model's columns, every number finite."""
        matrix = inputs.numbers(X, self.columns_, estimator=type(self).__name__)
        if matrix is not None and np.isfinite(matrix).all():
            return matrix
        frame = self._frame(X, index_column)
        return columns_.column_matrix(frame, self.columns_, DATA)

    def _decide(self, X: Any) -> tuple[npt.NDArray[np.bool_], npt.NDArray[np.float64]]:
        """The alarm and the decision value of each row of X, a record as
        Scorer.decide takes it. Rows of numbers (an array, a frame of number
        columns) go through the network and the alarm as a matrix, no frame
        built; anything else, or a number that is no finite one, goes
        through the scorer, which names what is wrong."""
        model = self._fitted()
        matrix = inputs.numbers(X, self.columns_, estimator=type(self).__name__)
        if matrix is None or not np.isfinite(matrix).all():
            scores, decision = self.scorer().decide(self._frame(X))
            return scores["alarm"].to_numpy(dtype=bool), np.asarray(decision, dtype=np.float64)
        rows, warm = dynamics.Lagger(model.lags).advance(matrix)
        res = model.network.residuals(rows)
        data, decision = AlarmState(model.monitoring, model.spe).advance(
            model.columns or self.columns_, res.normalised, res.code)
        alarm = np.asarray(data["alarm"], dtype=bool)
        if warm:  # the first rows of a record with lags warm up: no statistics, no alarm
            alarm = np.concatenate([np.zeros(warm, dtype=bool), alarm])
            decision = np.concatenate([np.full(warm, np.nan), decision])
        return alarm, np.asarray(decision, dtype=np.float64)

    def decision_function(self, X: Any) -> npt.NDArray[np.float64]:
        """Per sample, how far it is into alarm (larger: more abnormal): the
        largest ratio of a statistic the alarm is made of (Q or T², or their
        smoothed forms) to its limit, under a persistence rule the K-th
        largest of those over the last N samples; above threshold_ (1)
        exactly where the sample is in alarm. NaN for a sample warming up
        (a model with lags: the first rows of a record)."""
        return self._decide(X)[1]

    def score_samples(self, X: Any) -> npt.NDArray[np.float64]:
        """The negative of decision_function (larger: more normal), as
        scikit-learn's outlier detectors have it."""
        return -self.decision_function(X)

    def predict(self, X: Any) -> npt.NDArray[np.int64]:
        """1 for a sample in alarm, 0 for one that is not: the alarm column
        of the scores."""
        out: npt.NDArray[np.int64] = self._decide(X)[0].astype(np.int64)
        return out

    @property
    def threshold_(self) -> float:
        """The value of decision_function above which a sample is in alarm: 1
        (each statistic against its own limit)."""
        self._fitted()
        return THRESHOLD

    # ------------------------------------------------------------ files

    def save(self, path: str | os.PathLike[str]) -> None:
        """Write the model file (the one kavelin-train writes)."""
        self._fitted().save(path)

    @classmethod
    def load(cls, path: str | os.PathLike[str]) -> AutoencoderMonitor:
        """A fitted monitor from a model file, its parameters as trained."""
        return cls.from_model(ModelFile.load(path))

    @classmethod
    def from_model(cls, model: ModelFile) -> AutoencoderMonitor:
        if model.columns is None:
            raise ModelFileError(f"{model.path} is a bare result record without column names; "
                                 "score it with Scorer instead")
        mon = model.monitoring
        cal = mon.calibration if mon is not None else {}
        while isinstance(cal.get("previous"), dict):   # the training's, before recalibrations
            cal = cal["previous"]
        smoothing = model.smoothing
        est = cls(hidden=tuple(model.layer_widths()[1:]),
                  lags=model.lags,
                  ewma=smoothing.lam if smoothing is not None else 1.0,
                  persist=mon.persist if mon is not None else NO_PERSISTENCE,
                  epochs=model.epochs if model.epochs is not None else DEFAULT_EPOCHS,
                  batch_size=(model.batch_size if model.batch_size is not None
                              else DEFAULT_BATCH_SIZE),
                  seed=model.seed,
                  restarts=int((model.restarts or {}).get("count", 1)),
                  confidence=mon.confidence if mon is not None else stats.DEFAULT_CONFIDENCE,
                  calibration=float(cal.get("share", stats.DEFAULT_CALIBRATION) or 0.0),
                  calibration_tail=bool(cal.get("tail", False)),
                  na_values=model.na_values,
                  missing=(model.missing or {}).get("policy", missing_.DEFAULT_POLICY),
                  hold_limit=(model.hold_limit if model.hold_limit is not None
                              else missing_.DEFAULT_HOLD_LIMIT))
        est.model_ = model
        est.columns_ = list(model.source_columns or [])
        est.n_features_in_ = len(est.columns_)
        est.feature_names_in_ = np.asarray(est.columns_, dtype=object)
        est.warnings_ = list(model.warnings or [])
        est.seed_ = model.seed  # type: ignore[assignment]
        est.restarts_ = model.restarts
        est.self_check_ = _self_check(model)
        return est

    def __sklearn_is_fitted__(self) -> bool:
        return getattr(self, "model_", None) is not None

    def __sklearn_tags__(self) -> Any:
        tags = super().__sklearn_tags__()
        # A drawn seed trains another network each time.
        tags.non_deterministic = self.seed is None
        return tags


def _training_range(model: ModelFile) -> Matrix | None:
    """The least and largest training value of each of the network's columns
    (two rows), as the module's result record keeps them; None without."""
    low, high = model.result.get("train_min"), model.result.get("train_max")
    if not isinstance(low, list) or not isinstance(high, list) or None in low + high:
        return None
    out: Matrix = np.asarray([low, high], dtype=np.float64)
    return out if out.shape == (2, model.width) else None


def _self_check(model: ModelFile) -> SelfCheck | None:
    mon = model.monitoring
    if mon is None:
        return None
    return SelfCheck.from_entry(mon.calibration.get("self_check"), mon.confidence)


TRAINED = "the trained model"


def _model(record: dict[str, Any], plan: Plan, est: AutoencoderMonitor,
           run: training.Training, warn: checks.Warnings) -> ModelFile:
    """The model file of a training run: its limits fitted on the
    calibration rows, its numbers finite. A network or SPE limit that is not
    finite stops here: such a model could never score."""
    restarts = run.restarts_entry(plan.scored_on) if est.restarts > 1 else None
    places = ([f"result.{p}" for p in non_finite_places(record)]
              + [f"restarts.{p}" for p in non_finite_places(restarts)])
    try:
        model = ModelFile(result=finite(record), columns=list(plan.columns),
                          layer=list(plan.layer), epochs=est.epochs, batch_size=est.batch_size,
                          seed=plan.seed,
                          restarts=None if restarts is None else finite(plain(restarts)),
                          left_out=({"constant": dict(plan.selection.constant)}
                                    if plan.selection.constant else None),
                          unchanged_runs=_runs_of(plan.selection),
                          versions=library_versions(), path=TRAINED)
    except ModelFileError as exc:
        detail = exc.message.split(": ", 1)[-1].replace("is null, not a number",
                                                        "is not a finite number")
        raise TrainingError(f"the training gave a model that cannot score ({detail}); "
                            "nothing written") from None
    if places:
        warn(f"not a finite number, written as null in the model file: {', '.join(places)}")
    split = plan.split
    res = model.network.residuals(plan.calibration_rows)
    trained = model.network.residuals(plan.train_rows) if split.held_out else res
    how: dict[str, Any] = {
        "fitted_on": "held-out rows" if split.held_out else "training rows",
        "rows": int(plan.calibration_rows.shape[0]), "share": split.share,
        "tail": split.tail, "seed": split.seed}
    if plan.records is not None:
        how["records"] = records_.entry(plan.records, split)
    if split.blocks:
        _spread(plan, how, warn)
    # A record's end, or rows the missing-value policy dropped, end a stretch
    # of rows in time: no smoothing or persistence of the statistics bridges it.
    calibration = [Segment(res.normalised[a:b], res.code[a:b], name)
                   for a, b, name in plan.segments(split.calibration)]
    training_rows = [Segment(trained.normalised[a:b], trained.code[a:b], name)
                     for a, b, name in plan.segments(split.train if split.held_out
                                                     else split.calibration)]
    # The predictors of smoothed statistics learn on the training rows, never
    # on the rows their limits are fitted on.
    mon = fit_limits(calibration, est.confidence, warn,
                     reference=trained.code if split.held_out else None,
                     ewma=float(est.ewma), persist=check_persist(est.persist), how=how,
                     training=training_rows if split.held_out else ())
    model.monitoring = mon
    model.lags, model.time_ordered = plan.lags, est.in_time
    calibrating.check(mon, model.spe, plan.columns, plan.train_rows, plan.calibration_rows,
                      training_rows, calibration if split.held_out else None, warn,
                      label=lambda i: plan.label(int(split.calibration[i])),
                      tail=split.tail and not split.blocks and split.records == 1)
    model.warnings = list(warn.texts)
    return model


def _spread(plan: Plan, how: dict[str, Any], warn: Sink) -> None:
    """Say that the record's last rows moved away and the limits are fitted
    on blocks spread over it instead, and record the blocks in how."""
    split, rows = plan.split, plan.rows
    tail = stats.split_rows(len(rows), split.share, tail=True)
    found = [e for e in calibrating.excursions(rows[tail.train], rows[tail.calibration],
                                               plan.columns)
             if e.farthest > calibrating.RANGE_FAR]
    blocks = [(plan.label(a), plan.label(b - 1)) for a, b in split.blocks]
    left = [(plan.label(a), plan.label(b - 1)) for a, b in split.left_out]
    assert split.moved_from is not None
    since = plan.label(split.moved_from)
    if found:
        warn(calibrating.spread_warning(found, since, blocks,
                                        split.blocks[0][1] - split.blocks[0][0], left))
    how["blocks"] = [{"first": a, "last": b} for a, b in blocks]
    if left:
        how["left_out"] = [{"first": a, "last": b} for a, b in left]
    how["moved_from"] = since


def record_window(model: ModelFile, window: Window, column: str | None) -> None:
    """The model file's record of the time window it was trained on."""
    if window.given:
        model.extra["window"] = {
            "column": column, "start": None if window.start is None else str(window.start),
            "end": None if window.end is None else str(window.end), "rows": window.kept,
            "of": window.seen, "first": shown(window.first), "last": shown(window.last)}


def _record_missing(model: ModelFile, plan: Plan) -> None:
    """The model file's record of the missing cells: the policy and its
    counts, the texts read as missing, the columns left out for them."""
    sel = plan.selection
    if sel.mostly_missing:
        model.left_out = dict(model.left_out or {}, missing=dict(sel.mostly_missing))
    if plan.gaps is not None:
        model.missing = dict(plan.gaps.entry(), na_values=list(sel.na_values),
                             reference=missing_.reference_rows(model.network,
                                                               plan.calibration_rows))


def _runs_of(selection: Selection) -> Any:
    """The training's runs of one value per column, each record's on its own
    (a missing cell ends a run; a held one is not counted as kept)."""
    from .diagnosis import runs_of  # at fit only: importing the estimator stays light

    sizes = [rows for _, rows in selection.records]
    if sum(sizes) != len(selection.matrix):
        sizes = []
    return runs_of(selection.matrix, records=sizes or None)


def auto_hidden(rows: Matrix) -> list[int]:
    """The hidden widths for hidden="auto": the code as wide as the principal
    components of the standardised rows that hold AUTO_VARIANCE of their
    variance, and before it a layer halfway between the input and the code."""
    width = rows.shape[1]
    spread = rows.std(axis=0, ddof=1) if len(rows) > 1 else np.ones(width)
    z = (rows - rows.mean(axis=0)) / np.where(spread > 0, spread, 1.0)
    values = np.linalg.svd(z, compute_uv=False) ** 2 if len(rows) > 1 else np.ones(1)
    share = np.cumsum(values) / values.sum() if values.sum() > 0 else np.ones(1)
    code = int(min(width, np.searchsorted(share, AUTO_VARIANCE) + 1))
    middle = (width + code) // 2
    return [middle, code] if middle > code else [code]


def _check_names(selection: Selection) -> None:
    """Refuse columns named as the lags of the others are (`name@t-1`): the
    model file would read them as a lagged model's."""
    found = lag_pattern(list(selection.columns))
    if found is not None:
        raise DataError(f"the columns of {selection.source} are named as lags of the first "
                        f"{found[1]} ({selection.columns[found[1]]!r} …), as a model's with "
                        f"{setting('lags', found[0])} are: rename them")


def _check_spans(rows: Matrix, names: Sequence[str]) -> None:
    """Refuse, before any training, a column whose training values span more
    than a float holds: the scaler divides by the span, and past a float's
    range its scale is 0, a model that could never score."""
    if not len(rows):
        return
    low, high = rows.min(axis=0), rows.max(axis=0)
    with np.errstate(over="ignore"):
        spans = high - low
    for name, lo, hi, span in zip(names, low, high, spans):
        if not np.isfinite(span):
            raise DataError(f"column '{name}' spans more than a float can hold ({lo:.6g} to "
                            f"{hi:.6g}): no model of it could score; nothing trained")
