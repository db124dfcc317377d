"""The model file: one JSON document that holds what a training run learnt,
and :class:`ModelFile`, the same thing in memory.

    model = ModelFile.load("model.json")          # checked entry by entry
    model.network.residuals(x)                    # rows of model.columns
    model.save("copy.json")

``ModelFile.from_document`` and ``ModelFile.to_document`` are inverses: a
document read and written again is the same document. A bare result record
of :func:`kavelin.ae_train` saved as JSON is read too (format version 0:
no column names, no monitoring limits).

Reading checks the whole model before anything uses it: every number
finite and of the right type, the shapes consistent, the limits finite and
positive, the scales non-zero, the format version an integer this reader
knows. The first bad entry is named with the file.
"""

from __future__ import annotations

import json
import math
import os
import platform
import stat
from collections.abc import Iterator
from dataclasses import dataclass, field
from typing import IO, Any

import numpy as np

from . import outputs
from .diagnosis.stuck import Runs
from .dynamics import EwmaLimit, lag_names
from .errors import ModelFileError, reading_file
from .monitoring.model import (ALARM_FLAGS, NO_PERSISTENCE, Monitor, Smoothing,
                               smoothing_weight_valid)
from .monitoring.predicting import Predictors
from .network import Matrix, Network
from .stats import QFit, T2Fit

FORMAT = "kavelin-model"
# The newest version this reader knows; a file is written at the lowest
# version that holds it, so that older readers keep reading what they can:
# 1: a static model; 2: a model of rows in time (lags or smoothed statistics);
# 3: a model whose Q divides the residuals by their spread (monitoring.q_scale:
# a reader before it would score Q without it against a limit made with it);
# 4: a model whose alarm keeps a persistence rule (monitoring.persist: a
# reader before it would alarm on every flagged row). From version 4 on,
# monitoring.q_scale is always written, null for a Q of undivided residuals.
FORMAT_VERSION = 6
STATIC_VERSION = 1
DYNAMICS_VERSION = 2
SCALED_Q_VERSION = 3
PERSIST_VERSION = 4
# 5: smoothed statistics of one-step-ahead prediction errors (dynamics.predictors)
# with a level allowance in their limits: a reader before it would smooth the
# raw statistics against limits fitted for the decorrelated ones.
PREDICTED_VERSION = 5
# 6: the smoothed raw Q in the alarm beside them (dynamics.level, the flag
# q_level_out): a reader before it would not know the flag.
LEVEL_VERSION = 6

# The libraries whose versions a model file records.
RECORDED_VERSIONS = ("kavelin", "torch", "numpy", "scikit-learn", "pandas")

# Entries of the document that ModelFile holds in fields of its own; any
# other entry is kept as it stands and written back.
_KNOWN = ("format", "format_version", "columns", "layer", "epochs", "batch_size", "seed",
          "versions", "result", "restarts", "monitoring", "warnings", "dynamics",
          "left_out", "missing", "unchanged_runs")


def _ewma_entry(fit: EwmaLimit | None) -> dict[str, Any] | None:
    if fit is None:
        return None
    entry = {"limit": fit.limit, "mean": fit.mean, "variance": fit.variance,
             "confidence": fit.confidence, "method": fit.method, "rows": fit.rows,
             "correlation_time": fit.correlation_time}
    # Written only when there is one, so that older files read and write back
    # as they were.
    if fit.allowance:
        entry["allowance"] = fit.allowance
    return entry


# What the model file says of smoothed statistics of prediction errors.
PREDICTED_NOTE = ("the smoothed statistics are Q and T² of one-step-ahead prediction errors "
                  "(per residual column an AR({order}), a ridge VAR({order}) of the whitened "
                  "code, fitted on the training rows); each smoothed limit allows a level "
                  "{allowance} away from the calibration mean ({how}); the alarm is the "
                  "smoothed Q")
# Added to it for a file whose alarm holds the smoothed raw Q (files written
# before keep their note as it was).
LEVEL_NOTE = ("{t2}, and the smoothed raw Q, which watches the level a step leaves (a "
              "prediction error shows it only at its onset), its limit allowing a level {share} "
              "away")


def allowance_words(fit: EwmaLimit, records: int) -> tuple[str, str]:
    """(the allowance as a share, where it comes from) for the model file's
    note and the summary."""
    if records < 2:
        return (f"of {100 * fit.allowance:.3g} %",
                "one normal record: several normal records allow tighter smoothed limits, "
                "fitted to the plant's own variation between runs")
    return (f"of {100 * fit.allowance:.3g} %",
            f"from the spread of the {records} normal records' levels")


def predictors_entry(pred: Predictors) -> dict[str, Any]:
    return {"order": pred.order, "scale": plain(pred.scale), "ar": plain(pred.ar),
            "sigma": plain(pred.sigma), "centre": plain(pred.centre),
            "whiten": plain(pred.whiten), "var": plain(pred.var),
            "error_inverse": plain(pred.error_inverse)}


def dynamics_entry(lags: int, smoothing: Smoothing | None,
                   records: int = 1) -> dict[str, Any]:
    """The "dynamics" entry: the lags, λ (1: not smoothed) and the limits of
    the smoothed statistics (with their predictors and a note of what they
    are, for smoothed statistics of prediction errors; records: the normal
    records the limits were fitted across)."""
    entry: dict[str, Any] = {
        "lags": lags, "ewma": 1.0 if smoothing is None else smoothing.lam,
        "q": _ewma_entry(None if smoothing is None else smoothing.q),
        "t2": _ewma_entry(None if smoothing is None else smoothing.t2)}
    if smoothing is not None and smoothing.predictors is not None:
        entry["predictors"] = predictors_entry(smoothing.predictors)
        if smoothing.level is not None:
            entry["level"] = _ewma_entry(smoothing.level)
        fit = smoothing.q or smoothing.t2
        if fit is not None:
            share, how = allowance_words(fit, records)
            entry["note"] = PREDICTED_NOTE.format(order=smoothing.predictors.order,
                                                  allowance=share, how=how)
            if smoothing.level is not None:
                entry["note"] += LEVEL_NOTE.format(
                    t2=" and T²" if smoothing.t2_in_alarm else "",
                    share=allowance_words(smoothing.level, records)[0])
    return entry


def plain(value: Any) -> Any:
    """NumPy scalars and arrays as plain Python numbers and lists."""
    if isinstance(value, dict):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, np.ndarray):
        return value.tolist()
    if isinstance(value, np.generic):
        return value.item()
    return value


def library_versions() -> dict[str, str | None]:
    from importlib import metadata

    versions: dict[str, str | None] = {"python": platform.python_version()}
    for dist in RECORDED_VERSIONS:
        try:
            versions[dist] = metadata.version(dist)
        except metadata.PackageNotFoundError:
            versions[dist] = None
    return versions


def non_finite_places(value: Any) -> list[str]:
    """Where value holds a NaN or infinity, as dotted keys without list
    positions, each once."""
    places: list[str] = []

    def walk(v: Any, at: str) -> None:
        if isinstance(v, float) and not math.isfinite(v):
            if at not in places:
                places.append(at)
        elif isinstance(v, dict):
            for k, x in v.items():
                walk(x, f"{at}.{k}" if at else str(k))
        elif isinstance(v, (list, tuple)):
            for x in v:
                walk(x, at)

    walk(value, "")
    return places


def first_non_finite(value: Any) -> str | None:
    """The first place in document order where value holds a NaN or infinity
    (a float, or a whole number past a float's range), as a dotted key with
    list positions; None if there is none. Walks without recursion, so a
    deeply nested value cannot exhaust the stack, and names only the place
    it finds: the walk holds one position per level, never one per element,
    and a list of plain numbers is checked a block at a time by NumPy."""
    if _not_finite(value):
        return ""
    if not isinstance(value, (dict, list, tuple)):
        return None
    keys: list[tuple[bool, Any]] = []  # (is a list position, key) of each level entered
    pending: list[Iterator[tuple[Any, Any]]] = [_entries(value)]
    while pending:
        for key, v in pending[-1]:
            if _not_finite(v):
                return _place(keys + [(isinstance(pending[-1], enumerate), key)])
            if isinstance(v, (dict, list, tuple)) and v and not _finite_numbers(v):
                keys.append((isinstance(pending[-1], enumerate), key))
                pending.append(_entries(v))
                break
        else:
            pending.pop()
            if pending:
                keys.pop()
    return None


def _not_finite(v: Any) -> bool:
    if isinstance(v, float):
        return not math.isfinite(v)
    return isinstance(v, int) and not isinstance(v, bool) and abs(v) > _LARGEST


def _entries(v: dict[Any, Any] | list[Any] | tuple[Any, ...]) -> Iterator[tuple[Any, Any]]:
    return iter(v.items()) if isinstance(v, dict) else enumerate(v)


def _place(keys: list[tuple[bool, Any]]) -> str:
    at = ""
    for position, key in keys:
        at = f"{at}[{key}]" if position else (f"{at}.{key}" if at else str(key))
    return at


_BLOCK = 1 << 16  # numbers converted at a time when a list is checked whole


def _finite_numbers(v: Any) -> bool:
    """Whether v is a list of plain finite numbers, found without a Python
    step per number (False means: look at each element)."""
    if not isinstance(v, list) or isinstance(v[0], (list, tuple, dict)):
        return False
    with np.errstate(all="ignore"):
        for start in range(0, len(v), _BLOCK):
            try:
                block = np.array(v[start:start + _BLOCK], dtype=np.float64)
            except (TypeError, ValueError, OverflowError):
                return False
            if block.ndim != 1 or not np.isfinite(block).all():
                return False
    return True


_LARGEST = int(np.finfo(np.float64).max)


def finite(value: Any) -> Any:
    """value with every NaN and infinity replaced by None, so that it is valid JSON."""
    if isinstance(value, float) and not math.isfinite(value):
        return None
    if isinstance(value, dict):
        return {k: finite(x) for k, x in value.items()}
    if isinstance(value, (list, tuple)):
        return [finite(x) for x in value]
    return value


# ---------------------------------------------------------------- the monitoring entry

def monitoring_entry(mon: Monitor, version: int = SCALED_Q_VERSION) -> dict[str, Any]:
    """The "monitoring" entry of a file of the format version: the
    confidence, how the limits were fitted, each statistic's fit (null when
    it was left out), the alarm's flags and persistence rule. The smoothed
    limits go to the "dynamics" entry."""
    q = t2 = None
    if mon.q is not None:
        q = {"limit": mon.q.limit, "empirical_limit": mon.q.empirical_limit, "mean": mon.q.mean,
             "var": mon.q.var, "g": mon.q.g, "h": mon.q.h, "rows": mon.q.rows}
    if mon.t2 is not None:
        t2 = {"limit": mon.t2.limit, "f_limit": mon.t2.f_limit, "loo_limit": mon.t2.loo_limit,
              "rank": mon.t2.rank, "rows": mon.t2.rows,
              "mean": plain(mon.t2.mean), "inverse": plain(mon.t2.inverse)}
        # Written only by fits centred on the training rows, so that older
        # files read and write back as they were.
        for key in ("calibration_limit", "empirical_limit", "calibration_rows"):
            if getattr(mon.t2, key) is not None:
                t2[key] = getattr(mon.t2, key)
    entry = {
        "confidence": mon.confidence,
        "limit_confidence": mon.statistic_confidence,
        "calibration": plain(mon.calibration),
        "q": q,
        "t2": t2,
        "residual_scale": plain(mon.residual_scale),
    }
    if mon.alarm_flags is not None:
        entry["alarm"] = list(mon.alarm_flags)
    # Before version 4 written only when Q divides the residuals by it, so
    # that older files read and write back as they were.
    if mon.q_scale is not None or version >= PERSIST_VERSION:
        entry["q_scale"] = plain(mon.q_scale)
    if mon.persist != NO_PERSISTENCE:
        entry["persist"] = list(mon.persist)
    return entry


# ---------------------------------------------------------------- checking entries

class _Checker:
    """Reads typed values out of a parsed document; the first entry that is
    not what it must be raises ModelFileError naming the file and the entry."""

    def __init__(self, path: str) -> None:
        self.path = path

    def fail(self, where: str, what: str) -> ModelFileError:
        return ModelFileError(f"{self.path} is a damaged kavelin model: {where} {what}")

    def number(self, value: Any, where: str, *, positive: bool = False,
               nonzero: bool = False, optional: bool = False) -> float | None:
        if value is None and optional:
            return None
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            raise self.fail(where, f"is {_shown(value)}, not a number")
        try:
            number = float(value)
        except OverflowError:  # a whole number past a float's range
            number = math.inf
        if not math.isfinite(number):
            raise self.fail(where, f"is {_shown(value)}, not a finite number")
        if positive and not number > 0:
            raise self.fail(where, f"is {number:g}, not above 0")
        if nonzero and number == 0:
            raise self.fail(where, "is 0")
        return number

    def required(self, value: Any, where: str, **rules: bool) -> float:
        number = self.number(value, where, **rules)
        assert number is not None
        return number

    def whole(self, value: Any, where: str, least: int = 0) -> int:
        if isinstance(value, bool) or not isinstance(value, int) or value < least:
            raise self.fail(where, f"is {_shown(value)}, not a whole number of at least {least}")
        return value

    def array(self, value: Any, where: str, ndim: int, *, nonzero: bool = False,
              optional: bool = False) -> Matrix | None:
        """A vector (ndim 1) or matrix (ndim 2) of finite numbers."""
        if value is None and optional:
            return None
        rows = value if ndim == 2 else [value]
        if (not isinstance(value, list) or not all(isinstance(r, list) for r in rows)
                or not all(rows) or not value):
            raise self.fail(where, f"is {_shown(value)}, not a "
                                   f"{'matrix' if ndim == 2 else 'list'} of numbers")
        for i, row in enumerate(rows):
            if _plain_numbers(row, nonzero):
                continue
            for j, v in enumerate(row):  # the first bad one, by its place
                at = f"{where}[{i}][{j}]" if ndim == 2 else f"{where}[{j}]"
                self.number(v, at, nonzero=nonzero)
        if ndim == 2 and len({len(r) for r in rows}) > 1:
            raise self.fail(where, "has rows of different lengths")
        out: Matrix = np.asarray(value, dtype=np.float64).reshape((len(value), -1) if ndim == 2
                                                                  else (len(value),))
        return out

    def vector(self, value: Any, where: str, **rules: bool) -> Matrix:
        out = self.array(value, where, 1, **rules)
        assert out is not None
        return out


def _plain_numbers(row: list[Any], nonzero: bool) -> bool:
    """Whether every element of row is a finite int or float (none 0 if
    nonzero), found without a Python step per element."""
    if not _NUMBER_TYPES.issuperset(map(type, row)) or not _finite_numbers(row):
        return False
    return not nonzero or all(row)


_NUMBER_TYPES = frozenset((int, float))


def _shown(value: Any) -> str:
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (dict, list)):
        if not value:
            return "an empty object" if isinstance(value, dict) else "an empty list"
        return "an object" if isinstance(value, dict) else "a list"
    text = json.dumps(value) if isinstance(value, str) else repr(value)
    return text if len(text) <= 40 else text[:37] + "..."


# ---------------------------------------------------------------- the type

@dataclass(eq=False)
class ModelFile:
    """Everything a model file holds. `result` is the module's result record
    as plain numbers, as written; `network` is built from it once."""
    result: dict[str, Any]
    columns: list[str] | None = None            # None for a bare result record
    layer: list[int] | None = None
    epochs: int | None = None
    batch_size: int | None = None
    seed: int | None = None
    restarts: dict[str, Any] | None = None
    monitoring: Monitor | None = None
    warnings: list[str] | None = None           # None: a file without the entry
    # Columns of the training data the model does not take, by why:
    # {"constant": {name: value}}. None: a file without the entry.
    left_out: dict[str, Any] | None = None
    versions: dict[str, str | None] = field(default_factory=dict)
    format_version: int | None = None           # 0: a bare result record; None: the
                                                # lowest that holds the model
    # How the training treated missing cells: the policy, the texts read as
    # missing, the counts (see missing.Gaps.entry). None: a file without it.
    missing: dict[str, Any] | None = None
    # Per source column, the training rows' runs of one value (for telling a
    # stuck tag); None: a file without the entry, whose tags are not watched.
    unchanged_runs: Runs | None = None
    # Each row joined by the values of the `lags` rows before it (the
    # network's columns are the source columns, then each lag of them).
    lags: int = 0
    # A model of rows in time, with a "dynamics" entry, even without lags or
    # smoothing (one whose smoothing was left out for too short a
    # calibration); a model with lags or smoothing is in time either way.
    time_ordered: bool = False
    extra: dict[str, Any] = field(default_factory=dict)  # entries of newer minor writers
    network: Network = field(init=False, repr=False)
    path: str = field(default="the model", compare=False)  # names it in messages

    def __post_init__(self) -> None:
        self.network = _network(self.result, _Checker(self.path))

    @property
    def spe(self) -> float:
        return float(self.result["spe"])

    @property
    def r2(self) -> float:
        r2 = self.result.get("r2")
        return float("nan") if r2 is None else float(r2)

    @property
    def width(self) -> int:
        return self.network.width

    @property
    def code_width(self) -> int:
        return self.network.code_width

    @property
    def left_out_constant(self) -> dict[str, float]:
        """The columns the training left out as constant, with their values."""
        entry = (self.left_out or {}).get("constant") or {}
        return {str(name): float(value) for name, value in entry.items()}

    @property
    def na_values(self) -> tuple[str, ...]:
        """The texts the training read as missing."""
        return tuple((self.missing or {}).get("na_values") or ())

    @property
    def missing_reference(self) -> Matrix | None:
        """The reference rows for rows with missing values (some of the
        calibration rows, in the data's units), or None."""
        rows = (self.missing or {}).get("reference")
        if rows is None:
            return None
        return self.network.unscale(np.asarray(rows, dtype=np.float64))

    @property
    def hold_limit(self) -> int | None:
        """The training's hold limit (None: a file without one)."""
        value = (self.missing or {}).get("hold_limit")
        return None if value is None else int(value)

    def layer_widths(self) -> list[int]:
        return self.layer if self.layer is not None else self.network.layer

    @property
    def smoothing(self) -> Smoothing | None:
        return None if self.monitoring is None else self.monitoring.smoothing

    @property
    def record_count(self) -> int:
        """The normal records the limits were fitted across (1 without a
        list of them)."""
        mon = self.monitoring
        records = None if mon is None else mon.calibration.get("records")
        return len(records) if isinstance(records, list) and records else 1

    @property
    def in_time(self) -> bool:
        """Whether a row's scores depend on the rows before it by the model
        (its lags or smoothing; the file has a "dynamics" entry)."""
        return self.time_ordered or self.lags > 0 or self.smoothing is not None

    @property
    def source_columns(self) -> list[str] | None:
        """The columns read from the data: the model's columns without their lags."""
        if self.columns is None:
            return None
        return self.columns[:len(self.columns) // (self.lags + 1)]

    def lowest_version(self) -> int:
        """The lowest format version that holds this model."""
        mon = self.monitoring
        if mon is not None and mon.smoothing is not None and mon.smoothing.level is not None:
            return LEVEL_VERSION
        if mon is not None and mon.smoothing is not None and mon.smoothing.predictors is not None:
            return PREDICTED_VERSION
        if mon is not None and mon.persist != NO_PERSISTENCE:
            return PERSIST_VERSION
        if mon is not None and mon.q_scale is not None:
            return SCALED_Q_VERSION
        return DYNAMICS_VERSION if self.in_time else STATIC_VERSION

    # ------------------------------------------------------------ documents

    def to_document(self) -> dict[str, Any]:
        """The JSON document, entries in the order a model file has them."""
        if self.format_version == 0:
            return dict(self.result)
        version = max(self.format_version or 0, self.lowest_version())
        doc: dict[str, Any] = {
            "format": FORMAT,
            "format_version": version,
            "columns": list(self.columns or []),
            "layer": list(self.layer_widths()),
            "epochs": self.epochs,
            "batch_size": self.batch_size,
            "seed": self.seed,
            "versions": dict(self.versions),
            "result": self.result,
        }
        if self.restarts is not None:
            doc["restarts"] = self.restarts
        if self.monitoring is not None:
            doc["monitoring"] = monitoring_entry(self.monitoring, version)
        if self.in_time:
            doc["dynamics"] = dynamics_entry(self.lags, self.smoothing, self.record_count)
        if self.warnings is not None:
            doc["warnings"] = list(self.warnings)
        if self.left_out is not None:
            doc["left_out"] = plain(self.left_out)
        if self.missing is not None:
            doc["missing"] = plain(self.missing)
        if self.unchanged_runs is not None:
            doc["unchanged_runs"] = runs_entry(self.unchanged_runs, self.source_columns or [])
        doc.update(self.extra)
        return doc

    @classmethod
    def from_document(cls, doc: Any, path: str = "the model") -> ModelFile:
        """The model of a parsed model file, checked; path names it in messages."""
        check = _Checker(path)
        if not isinstance(doc, dict):
            raise ModelFileError(f"{path} is not a kavelin model")
        bad = first_non_finite(doc)
        if bad is not None:
            # A strict writer never writes one; any entry holding it is damaged.
            raise check.fail(bad, "is not a finite number")
        if doc.get("format") == FORMAT:
            version = doc.get("format_version")
            if isinstance(version, bool) or not isinstance(version, int) or version < 1:
                raise check.fail("format_version", f"is {_shown(version)}, not a format "
                                                    "version (a whole number from 1)")
            if version > FORMAT_VERSION:
                raise ModelFileError(f"{path} was written by a newer kavelin (model format "
                                     f"version {version}); this one reads versions up to "
                                     f"{FORMAT_VERSION}")
            columns = doc.get("columns")
            if not (isinstance(columns, list) and columns
                    and all(isinstance(c, str) for c in columns)):
                raise check.fail("columns", "is not a list of column names")
            repeated = sorted({c for c in columns if columns.count(c) > 1})
            if repeated:
                raise check.fail("columns", "repeats " + ", ".join(repr(c) for c in repeated))
            result = doc.get("result")
            if not isinstance(result, dict):
                raise check.fail("result", "is missing")
            model = cls(result=result, columns=list(columns),
                        layer=_layer(doc.get("layer"), check),
                        epochs=_optional_whole(doc.get("epochs"), "epochs", check),
                        batch_size=_optional_whole(doc.get("batch_size"), "batch_size", check),
                        seed=_optional_whole(doc.get("seed"), "seed", check),
                        restarts=_optional_object(doc.get("restarts"), "restarts", check),
                        warnings=_texts(doc.get("warnings"), check),
                        left_out=_left_out(doc.get("left_out"), check),
                        missing=_missing(doc.get("missing"), check),
                        versions=_versions(doc.get("versions"), check),
                        format_version=version,
                        extra={k: v for k, v in doc.items() if k not in _KNOWN},
                        path=path)
            if len(columns) != model.width:
                raise ModelFileError(f"width mismatch in {path}: {len(columns)} column names "
                                     f"for a network of width {model.width}")
            if model.layer is not None and model.layer != model.network.layer:
                raise ModelFileError(f"width mismatch in {path}: layer is "
                                     f"{','.join(map(str, model.layer))} for a network of layer "
                                     f"{','.join(map(str, model.network.layer))}")
            if doc.get("monitoring") is not None:
                model.monitoring = _read_monitoring(doc["monitoring"], model, check)
            if doc.get("dynamics") is not None:
                _read_dynamics(doc["dynamics"], model, check)
            _check_together(model, check)
            if doc.get("unchanged_runs") is not None:
                model.unchanged_runs = _read_runs(doc["unchanged_runs"], model, check)
            if model.missing is not None and model.missing.get("reference") is not None:
                rows = check.array(model.missing["reference"], "missing.reference", 2)
                assert rows is not None
                if rows.shape[1] != model.width:
                    raise check.fail("missing.reference", f"has rows of {rows.shape[1]} values "
                                                          f"for a network of width {model.width}")
            return model
        if {"mms", "filepath", "spe"} <= doc.keys():
            return cls(result=doc, format_version=0, path=path)
        raise ModelFileError(f"{path} is not a kavelin model")

    # ------------------------------------------------------------ files

    @classmethod
    def load(cls, path: str | os.PathLike[str], *, max_bytes: int | None = None) -> ModelFile:
        """Read and check a model file written by kavelin-train or
        :meth:`save`, or a bare result record of kavelin.ae_train. A file
        of more than max_bytes (default MAX_BYTES) is refused unread."""
        path = os.fspath(path)
        return cls.from_document(parse(read_text(path, max_bytes), path), path)

    def save(self, path: str | os.PathLike[str]) -> None:
        """Write the model file to path (any target :func:`outputs.open_output` takes)."""
        with outputs.open_output(path) as handle:
            write_document(handle, self.to_document())


# ---------------------------------------------------------------- reading

# The most bytes a model file may have; larger ones are refused before they
# are read. The largest model kavelin trains with sense, 500 columns with 5
# lags (3,000 inputs) through a first layer of 1,500 units, has about 9
# million weights at about 22 bytes each as written: 200 MB. Parsed, a file
# takes about 2 to 5 times its size in memory (5 for a list of bare zeros).
MAX_BYTES = 256 * 1024 * 1024


def read_text(path: str, max_bytes: int | None = None) -> str:
    """The text of the model file at path, refused in one line naming it
    when it cannot be read, is not UTF-8 or holds more than max_bytes
    (default MAX_BYTES); a file whose size is known is refused before
    anything is read."""
    limit = MAX_BYTES if max_bytes is None else max_bytes
    try:
        with reading_file(path), open(path, "rb") as handle:
            st = os.fstat(handle.fileno())
            if stat.S_ISREG(st.st_mode) and st.st_size > limit:
                raise ModelFileError(f"{path} is too large for a kavelin model "
                                     f"({st.st_size:,} bytes; at most {limit:,} are read)")
            data = handle.read(limit + 1)
    except MemoryError:
        raise ModelFileError(f"{path} is too large to read into memory") from None
    if len(data) > limit:  # a pipe or device, whose size was not known
        raise ModelFileError(f"{path} is too large for a kavelin model (more than {limit:,} "
                             "bytes)")
    try:
        # Decoded here, so that the bytes are gone before the text is parsed.
        return data.decode("utf-8")
    except UnicodeDecodeError:
        raise ModelFileError(f"{path} is not a kavelin model (not a JSON file)") from None
    except MemoryError:
        raise ModelFileError(f"{path} is too large to read into memory") from None


class _RepeatedKey(ValueError):
    def __init__(self, key: str) -> None:
        super().__init__(key)
        self.key = key


def _object(pairs: list[tuple[str, Any]]) -> dict[str, Any]:
    # JSON lets a key repeat, the last one winning: in a model file that is
    # a damage (a second "columns" would rename the inputs), never a choice.
    out = dict(pairs)
    if len(out) != len(pairs):
        seen: set[str] = set()
        for key, _ in pairs:
            if key in seen:
                raise _RepeatedKey(key)
            seen.add(key)
    return out


def parse(text: str, path: str) -> Any:
    """The JSON document in text, a key repeated within an object refused,
    as are text that is not JSON and nesting too deep to read."""
    try:
        return json.loads(text, object_pairs_hook=_object)
    except _RepeatedKey as exc:
        raise ModelFileError(f"{path} is a damaged kavelin model: the key {json.dumps(exc.key)} "
                             "appears twice in one object") from None
    except ValueError:  # json.JSONDecodeError
        raise ModelFileError(f"{path} is not a kavelin model (not a JSON file)") from None
    except RecursionError:
        raise ModelFileError(f"{path} is not a kavelin model (JSON nested too deeply "
                             "to read)") from None
    except MemoryError:
        raise ModelFileError(f"{path} is too large to read into memory") from None


def _network(result: Any, check: _Checker) -> Network:
    if not isinstance(result, dict):
        raise check.fail("result", "is not an object")
    for key in ("mms", "filepath"):
        if not isinstance(result.get(key), dict):
            raise check.fail(f"result.{key}", "is missing")
    params, mms = result["filepath"], result["mms"]
    weights, biases = params.get("weights"), params.get("bias")
    if not isinstance(weights, list) or not isinstance(biases, list):
        raise check.fail("result.filepath", "has no list of weights and biases")
    network = Network(
        weights=tuple(_required(check.array(w, f"result.filepath.weights[{i}]", 2))
                      for i, w in enumerate(weights)),
        biases=tuple(check.vector(b, f"result.filepath.bias[{i}]") for i, b in enumerate(biases)),
        min_=check.vector(mms.get("min_"), "result.mms.min_"),
        scale_=check.vector(mms.get("scale_"), "result.mms.scale_", nonzero=True))
    fault = network.shape_fault()
    if fault is not None:
        raise ModelFileError(f"width mismatch in {check.path}: {fault}")
    check.required(result.get("spe"), "result.spe", positive=True)
    check.number(result.get("r2"), "result.r2", optional=True)
    return network


def _required(value: Matrix | None) -> Matrix:
    assert value is not None
    return value


def _layer(value: Any, check: _Checker) -> list[int] | None:
    if value is None:
        return None
    if not isinstance(value, list) or not value:
        raise check.fail("layer", f"is {_shown(value)}, not a list of widths")
    return [check.whole(v, f"layer[{i}]", 1) for i, v in enumerate(value)]


def _left_out(value: Any, check: _Checker) -> dict[str, Any] | None:
    """The "left_out" entry, its constant columns checked; other kinds of
    left-out columns kept as they stand."""
    if value is None:
        return None
    if not isinstance(value, dict):
        raise check.fail("left_out", f"is {_shown(value)}, not an object")
    constant = value.get("constant")
    if constant is not None:
        if not isinstance(constant, dict):
            raise check.fail("left_out.constant", f"is {_shown(constant)}, not an object")
        for name, number in constant.items():
            check.required(number, f"left_out.constant.{name}")
    return dict(value)


def _missing(value: Any, check: _Checker) -> dict[str, Any] | None:
    """The "missing" entry: its policy, hold limit, texts and counts checked;
    entries of newer writers kept as they stand."""
    if value is None:
        return None
    if not isinstance(value, dict):
        raise check.fail("missing", f"is {_shown(value)}, not an object")
    policy = value.get("policy")
    if policy not in ("drop", "hold"):
        raise check.fail("missing.policy", f"is {_shown(policy)}, not \"drop\" or \"hold\"")
    check.whole(value.get("hold_limit"), "missing.hold_limit")
    texts = value.get("na_values", [])
    if not isinstance(texts, list) or not all(isinstance(t, str) and t for t in texts):
        raise check.fail("missing.na_values", f"is {_shown(texts)}, not a list of texts")
    for key in ("rows", "dropped_rows"):
        if key in value:
            check.whole(value[key], f"missing.{key}")
    for key in ("missing_cells", "held_cells"):
        counts = value.get(key, {})
        if not isinstance(counts, dict):
            raise check.fail(f"missing.{key}", f"is {_shown(counts)}, not an object")
        for name, count in counts.items():
            check.whole(count, f"missing.{key}.{name}")
    return dict(value)


def _optional_whole(value: Any, where: str, check: _Checker) -> int | None:
    return None if value is None else check.whole(value, where)


def _optional_object(value: Any, where: str, check: _Checker) -> dict[str, Any] | None:
    if value is not None and not isinstance(value, dict):
        raise check.fail(where, f"is {_shown(value)}, not an object")
    return value


def _texts(value: Any, check: _Checker) -> list[str] | None:
    """The "warnings" entry: a list of lines, or None for a file without it."""
    if value is None:
        return None
    if not isinstance(value, list):
        raise check.fail("warnings", f"is {_shown(value)}, not a list of lines")
    for i, text in enumerate(value):
        if not isinstance(text, str):
            raise check.fail(f"warnings[{i}]", f"is {_shown(text)}, not a line of text")
    return list(value)


def _versions(value: Any, check: _Checker) -> dict[str, str | None]:
    """The "versions" entry: library name to version (null: not installed)."""
    if value is None:
        return {}
    if not isinstance(value, dict):
        raise check.fail("versions", f"is {_shown(value)}, not an object")
    for name, version in value.items():
        if version is not None and not isinstance(version, str):
            raise check.fail(f"versions.{name}", f"is {_shown(version)}, not a version")
    return dict(value)


def _read_monitoring(entry: Any, model: ModelFile, check: _Checker) -> Monitor:
    """The Monitor of a "monitoring" entry, checked against the network."""
    if not isinstance(entry, dict):
        raise check.fail("monitoring", "is not an object")
    at = "monitoring."
    confidence = check.required(entry.get("confidence"), at + "confidence", positive=True)
    if not confidence < 1:
        raise check.fail(at + "confidence", f"is {confidence:g}, not below 1")
    limit_confidence = check.number(entry.get("limit_confidence"), at + "limit_confidence",
                                    positive=True, optional=True)
    if limit_confidence is not None and not limit_confidence < 1:
        raise check.fail(at + "limit_confidence", f"is {limit_confidence:g}, not below 1")
    calibration = entry.get("calibration") or {}
    if not isinstance(calibration, dict):
        raise check.fail(at + "calibration", "is not an object")
    mon = Monitor(confidence=confidence, calibration=dict(calibration),
                  limit_confidence=limit_confidence)
    q = entry.get("q")
    if q is not None:
        if not isinstance(q, dict):
            raise check.fail(at + "q", "is not an object")
        a = at + "q."
        mon.q = QFit(mean=check.required(q.get("mean"), a + "mean", positive=True),
                     var=check.required(q.get("var"), a + "var", positive=True),
                     g=check.required(q.get("g"), a + "g", positive=True),
                     h=check.required(q.get("h"), a + "h", positive=True),
                     limit=check.required(q.get("limit"), a + "limit", positive=True),
                     empirical_limit=check.required(q.get("empirical_limit"),
                                                    a + "empirical_limit"),
                     rows=check.whole(q.get("rows"), a + "rows", 1))
    t2 = entry.get("t2")
    k = model.code_width
    if t2 is not None:
        if not isinstance(t2, dict):
            raise check.fail(at + "t2", "is not an object")
        a = at + "t2."
        mean = check.vector(t2.get("mean"), a + "mean")
        inverse = _required(check.array(t2.get("inverse"), a + "inverse", 2))
        for name, got, want in (("mean", mean.shape, (k,)), ("inverse", inverse.shape, (k, k))):
            if got != want:
                raise ModelFileError(f"width mismatch in {check.path}: {a}{name} is "
                                     f"{_size(got)} for a code of width {k}")
        rank = check.whole(t2.get("rank"), a + "rank", 1)
        if rank > k:
            raise check.fail(a + "rank", f"is {rank}, more than the code's width {k}")
        mon.t2 = T2Fit(mean=mean, inverse=inverse, rank=rank,
                       limit=check.required(t2.get("limit"), a + "limit", positive=True),
                       rows=check.whole(t2.get("rows"), a + "rows", 1),
                       f_limit=check.number(t2.get("f_limit"), a + "f_limit", optional=True),
                       loo_limit=check.number(t2.get("loo_limit"), a + "loo_limit",
                                              optional=True),
                       calibration_limit=check.number(t2.get("calibration_limit"),
                                                      a + "calibration_limit", optional=True),
                       empirical_limit=check.number(t2.get("empirical_limit"),
                                                    a + "empirical_limit", optional=True),
                       calibration_rows=(None if t2.get("calibration_rows") is None else
                                         check.whole(t2.get("calibration_rows"),
                                                     a + "calibration_rows", 1)))
    scale = check.array(entry.get("residual_scale"), at + "residual_scale", 1, optional=True)
    if scale is not None and scale.shape != (model.width,):
        raise ModelFileError(f"width mismatch in {check.path}: {at}residual_scale is "
                             f"{_size(scale.shape)} for a network of width {model.width}")
    mon.residual_scale = scale
    q_scale = check.array(entry.get("q_scale"), at + "q_scale", 1, optional=True)
    version = model.format_version or 0
    if version == SCALED_Q_VERSION and q_scale is None:
        raise check.fail(at + "q_scale", f"is missing in a file of format version {version}, "
                                         "whose Q divides the residuals by it")
    if version >= PERSIST_VERSION and "q_scale" not in entry:
        raise check.fail(at + "q_scale", f"is missing in a file of format version {version} "
                                         "(null for a Q of undivided residuals)")
    if q_scale is not None:
        if version < SCALED_Q_VERSION:
            raise check.fail(at + "q_scale", f"is in a file of format version "
                                             f"{model.format_version}, which has none")
        if q_scale.shape != (model.width,):
            raise ModelFileError(f"width mismatch in {check.path}: {at}q_scale is "
                                 f"{_size(q_scale.shape)} for a network of width {model.width}")
        for j, value in enumerate(q_scale):
            if not value > 0:
                raise check.fail(f"{at}q_scale[{j}]", f"is {value:g}, not above 0")
    mon.q_scale = q_scale
    flags = entry.get("alarm")
    if flags is not None:
        if (not isinstance(flags, list) or not flags
                or not all(isinstance(f, str) and f in ALARM_FLAGS for f in flags)):
            raise check.fail(at + "alarm", f"is {_shown(flags)}, not a list of the flags "
                                           f"{', '.join(ALARM_FLAGS)}")
        mon.alarm_flags = tuple(flags)
    persist = entry.get("persist")
    if persist is not None:
        if version < PERSIST_VERSION:
            raise check.fail(at + "persist", f"is in a file of format version {version}, "
                                             "which has none")
        if (not isinstance(persist, list) or len(persist) != 2
                or any(isinstance(v, bool) or not isinstance(v, int) for v in persist)
                or not 1 <= persist[0] <= persist[1]):
            raise check.fail(at + "persist", f"is {_shown(persist)}, not [K, N] with "
                                             "1 ≤ K ≤ N")
        mon.persist = (persist[0], persist[1])
    return mon


def _read_ewma(entry: Any, where: str, lam: float, check: _Checker) -> EwmaLimit | None:
    if entry is None:
        return None
    if not isinstance(entry, dict):
        raise check.fail(where, "is not an object")
    method = entry.get("method")
    if method not in ("acf", "ar1", "iid"):
        raise check.fail(where + ".method", f"is {_shown(method)}, not acf, ar1 or iid")
    confidence = check.required(entry.get("confidence"), where + ".confidence", positive=True)
    if not confidence < 1:
        raise check.fail(where + ".confidence", f"is {confidence:g}, not below 1")
    return EwmaLimit(lam=lam,
                     mean=check.required(entry.get("mean"), where + ".mean", positive=True),
                     variance=check.required(entry.get("variance"), where + ".variance",
                                             positive=True),
                     limit=check.required(entry.get("limit"), where + ".limit", positive=True),
                     confidence=confidence, method=method,
                     rows=check.whole(entry.get("rows"), where + ".rows", 1),
                     correlation_time=check.required(entry.get("correlation_time"),
                                                     where + ".correlation_time",
                                                     positive=True),
                     allowance=_allowance(entry.get("allowance"), where + ".allowance", check))


def _allowance(value: Any, where: str, check: _Checker) -> float:
    number = check.number(value, where, optional=True)
    if number is None:
        return 0.0
    if number < 0:
        raise check.fail(where, f"is {number:g}, not at least 0")
    return number


def _read_dynamics(entry: Any, model: ModelFile, check: _Checker) -> None:
    """The "dynamics" entry into model: its lags, checked against the
    columns, and the smoothing into its monitoring model."""
    if (model.format_version or 0) < DYNAMICS_VERSION:
        raise check.fail("dynamics", f"is in a file of format version {model.format_version}, "
                                     f"which has none")
    if not isinstance(entry, dict):
        raise check.fail("dynamics", "is not an object")
    lags = check.whole(entry.get("lags"), "dynamics.lags")
    lam = check.required(entry.get("ewma"), "dynamics.ewma", positive=True)
    if not smoothing_weight_valid(lam):
        raise check.fail("dynamics.ewma", f"is {lam:g}, not at most 1")
    width = model.width
    if width % (lags + 1):
        raise ModelFileError(f"width mismatch in {check.path}: a network of width {width} "
                             f"cannot hold {lags} lags of its columns")
    columns = model.columns or []
    expected = lag_names(columns[:width // (lags + 1)], lags)
    for i, (got, want) in enumerate(zip(columns, expected)):
        if got != want:
            raise check.fail("dynamics.lags", f"is {lags}, but column {i} is {got!r} where "
                                              f"{lags} lag{'s' if lags != 1 else ''} of the "
                                              f"first {width // (lags + 1)} columns put "
                                              f"{want!r}")
    model.lags, model.time_ordered = lags, True
    version = model.format_version or 0
    for name in ("q", "t2"):
        sub = entry.get(name)
        if isinstance(sub, dict) and "allowance" in sub and version < PREDICTED_VERSION:
            raise check.fail(f"dynamics.{name}.allowance", f"is in a file of format version "
                                                           f"{version}, which has none")
    q = _read_ewma(entry.get("q"), "dynamics.q", lam, check)
    t2 = _read_ewma(entry.get("t2"), "dynamics.t2", lam, check)
    if entry.get("predictors") is not None and version < PREDICTED_VERSION:
        raise check.fail("dynamics.predictors", f"is in a file of format version {version}, "
                                                "which has none")
    if entry.get("level") is not None:
        if version < LEVEL_VERSION:
            raise check.fail("dynamics.level", f"is in a file of format version {version}, "
                                               "which has none")
        if entry.get("predictors") is None:
            raise check.fail("dynamics.level", "is the limit of the smoothed raw Q beside "
                                               "smoothed prediction errors, but "
                                               "dynamics.predictors is null")
    level = _read_ewma(entry.get("level"), "dynamics.level", lam, check)
    mon = model.monitoring
    if lam == 1.0:
        for name, fit in (("q", q), ("t2", t2)):
            if fit is not None:
                raise check.fail(f"dynamics.{name}", "is the limit of a smoothed statistic, but "
                                                     "dynamics.ewma is 1 (no smoothing)")
        if entry.get("predictors") is not None:
            raise check.fail("dynamics.predictors", "are those of smoothed statistics, but "
                                                    "dynamics.ewma is 1 (no smoothing)")
        return
    if mon is None:
        raise check.fail("dynamics.ewma", f"is {lam:g}, but the file holds no monitoring "
                                          "limits to smooth")
    for name, fit, raw in (("q", q, mon.q), ("t2", t2, mon.t2)):
        if fit is not None and raw is None:
            raise check.fail(f"dynamics.{name}", f"is the limit of the smoothed {name.upper()}, "
                                                 f"but monitoring.{name} is null")
    predictors = None
    if entry.get("predictors") is not None:
        predictors = _read_predictors(entry["predictors"], model, check)
        if t2 is not None and not predictors.has_t2:
            raise check.fail("dynamics.predictors.whiten", "is null, but dynamics.t2 is the "
                                                           "limit of the smoothed T² of "
                                                           "prediction errors")
    if level is not None and mon.q is None:
        raise check.fail("dynamics.level", "is the limit of the smoothed raw Q, but "
                                           "monitoring.q is null")
    mon.smoothing = Smoothing(lam, q, t2, predictors, t2_in_alarm=predictors is not None and (
        mon.alarm_flags is not None and "t2_ewma_out" in mon.alarm_flags), level=level)


def _read_predictors(entry: Any, model: ModelFile, check: _Checker) -> Predictors:
    """The predictors of a "dynamics.predictors" entry, checked against the
    network's width and code."""
    at = "dynamics.predictors"
    if not isinstance(entry, dict):
        raise check.fail(at, "is not an object")
    order = check.whole(entry.get("order"), at + ".order", 1)
    m, k = model.width, model.code_width

    def sized(name: str, ndim: int, shape: tuple[int, ...], *, positive: bool = False,
              optional: bool = False) -> Matrix | None:
        value = check.array(entry.get(name), f"{at}.{name}", ndim, optional=optional)
        if value is None:
            return None
        if value.shape != shape:
            raise ModelFileError(f"width mismatch in {check.path}: {at}.{name} is "
                                 f"{_size(value.shape)} where {_size(shape)} belong to a "
                                 f"network of width {m} and code {k} at order {order}")
        if positive:
            for j, v in enumerate(value.reshape(-1)):
                if not v > 0:
                    raise check.fail(f"{at}.{name}[{j}]", f"is {v:g}, not above 0")
        return value

    scale = _required(sized("scale", 1, (m,), positive=True))
    ar = _required(sized("ar", 2, (m, order + 1)))
    sigma = _required(sized("sigma", 1, (m,), positive=True))
    whiten = check.array(entry.get("whiten"), at + ".whiten", 2, optional=True)
    if whiten is None:
        for name in ("centre", "var", "error_inverse"):
            if entry.get(name) is not None:
                raise check.fail(f"{at}.{name}", "is given, but whiten is null")
        return Predictors(order, scale, ar, sigma)
    d = whiten.shape[1]
    if whiten.shape[0] != k or d > k:
        raise ModelFileError(f"width mismatch in {check.path}: {at}.whiten is "
                             f"{_size(whiten.shape)} for a code of width {k}")
    centre = sized("centre", 1, (k,))
    var = sized("var", 2, (1 + order * d, d))
    inverse = sized("error_inverse", 2, (d, d))
    return Predictors(order, scale, ar, sigma, centre, whiten, var, inverse)


def _check_together(model: ModelFile, check: _Checker) -> None:
    """The entries that must agree with each other: the alarm's flags with
    the statistics the file holds, lag columns with a dynamics entry."""
    # Source columns that are themselves lags of the first of them: a file
    # whose dynamics entry was lost or says too few lags.
    found = lag_pattern(model.source_columns or [])
    if found is not None:
        where, what = (("dynamics.lags", f"is {model.lags}") if model.time_ordered
                       else ("dynamics", "is missing"))
        raise check.fail(where, f"{what}, but the columns hold {found[0]} lag"
                                f"{'s' if found[0] != 1 else ''} of the first {found[1]} "
                                f"({(model.source_columns or [])[found[1]]!r} …)")
    mon = model.monitoring
    if mon is not None:
        fault = mon.fault()
        if fault is not None:
            raise check.fail("monitoring.alarm", fault)


def lag_pattern(columns: list[str]) -> tuple[int, int] | None:
    """(lags, width) when columns are the first width of them followed by
    each of those lagged (`name@t-1`, ...), as a lagged model's are; None
    for columns that are not."""
    for lags in range(1, len(columns)):
        width = len(columns) // (lags + 1)
        if len(columns) % (lags + 1) == 0 and columns == lag_names(columns[:width], lags):
            return lags, width
    return None


def runs_entry(runs: Runs, columns: list[str]) -> dict[str, Any]:
    """The "unchanged_runs" entry: per source column, the training rows'
    longest run of one value, the steps that kept the value and the steps."""
    return {"longest": dict(zip(columns, runs.longest.tolist())),
            "kept": dict(zip(columns, runs.kept.tolist())),
            "steps": dict(zip(columns, runs.steps.tolist()))}


def _read_runs(entry: Any, model: ModelFile, check: _Checker) -> Runs:
    """The Runs of an "unchanged_runs" entry, one whole number per source
    column in each of its tables."""
    if not isinstance(entry, dict):
        raise check.fail("unchanged_runs", f"is {_shown(entry)}, not an object")
    columns = model.source_columns or []
    tables = []
    for key in ("longest", "kept", "steps"):
        at = f"unchanged_runs.{key}"
        table = entry.get(key)
        if not isinstance(table, dict):
            raise check.fail(at, f"is {_shown(table)}, not an object")
        missing = [c for c in columns if c not in table]
        if missing:
            raise check.fail(at, f"lacks column '{missing[0]}'")
        tables.append(np.array([check.whole(table[c], f"{at}.{c}") for c in columns],
                               dtype=np.int64))
    runs = Runs(*tables)
    for j, c in enumerate(columns):
        if runs.kept[j] > runs.steps[j] or runs.longest[j] > runs.steps[j] + 1:
            raise check.fail(f"unchanged_runs.{c}", f"holds a run of {runs.longest[j]} and "
                                                    f"{runs.kept[j]} kept steps in "
                                                    f"{runs.steps[j]} steps")
    return runs


def _size(shape: tuple[int, ...]) -> str:
    if len(shape) == 1:
        return f"{shape[0]} number{'s' if shape[0] != 1 else ''}"
    return "a matrix of " + " by ".join(map(str, shape))


# ---------------------------------------------------------------- writing

def _dumps(value: Any) -> str:
    # A NaN or infinity here is a fault of the caller: finite() first.
    return json.dumps(value, allow_nan=False)


def document_lines(doc: dict[str, Any]) -> Iterator[str]:
    """One top-level entry (and one entry of each nested dictionary) per line,
    everything below that compact; strict JSON (no NaN or Infinity)."""
    yield "{\n"
    items = list(doc.items())
    for i, (key, value) in enumerate(items):
        line = f"  {_dumps(key)}: "
        if isinstance(value, dict) and value:
            inner = list(value.items())
            line += "{\n" + "".join(
                f"    {_dumps(k)}: {_dumps(v)}{',' if j < len(inner) - 1 else ''}\n"
                for j, (k, v) in enumerate(inner)) + "  }"
        else:
            line += _dumps(value)
        yield line + (",\n" if i < len(items) - 1 else "\n")
    yield "}\n"


def write_document(handle: IO[str], doc: dict[str, Any]) -> None:
    # Made whole before the first byte is written: a value that cannot be
    # written fails before the target is touched.
    handle.write("".join(document_lines(doc)))
