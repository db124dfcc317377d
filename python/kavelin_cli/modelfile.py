"""The model file: the contract between kavelin-train and kavelin-score.

One JSON document holds the result record of :func:`kavelin.ae_train` with
plain numbers, the column names and how the network was trained. This module
writes it, reads it back (also a bare result record saved as JSON), and runs
the network it describes with NumPy alone:

    model = modelfile.load("model.json")
    scaled = modelfile.scale(model, x)             # rows of model.columns
    code, rebuilt = modelfile.forward(model, scaled)

so nothing but NumPy is needed wherever a model is applied.
"""

import json
import math
import platform
from dataclasses import dataclass

import numpy as np

from . import monitor, outputs
from ._common import CliError

FORMAT = "kavelin-model"
FORMAT_VERSION = 1

# The libraries whose versions a model file records.
RECORDED_VERSIONS = ("kavelin", "torch", "numpy", "scikit-learn", "pandas")


# ---------------------------------------------------------------- writing

def plain(value):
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


def library_versions():
    from importlib import metadata

    versions = {"python": platform.python_version()}
    for dist in RECORDED_VERSIONS:
        try:
            versions[dist] = metadata.version(dist)
        except metadata.PackageNotFoundError:
            versions[dist] = None
    return versions


def document(record, columns, layer, epochs, batch_size, seed, *, restarts=None,
             warnings=None, monitoring=None):
    """The model file's content for one training run: restarts (a dictionary
    of the seeds tried and their scores), warnings (a list of lines) and
    monitoring (the monitor.Monitor fitted on the calibration rows) are
    entries of their own when given."""
    doc = {
        "format": FORMAT,
        "format_version": FORMAT_VERSION,
        "columns": list(columns),
        "layer": list(layer),
        "epochs": epochs,
        "batch_size": batch_size,
        "seed": seed,
        "versions": library_versions(),
        "result": plain(record),
    }
    if restarts is not None:
        doc["restarts"] = plain(restarts)
    if monitoring is not None:
        doc["monitoring"] = monitoring_entry(monitoring)
    if warnings is not None:
        doc["warnings"] = list(warnings)
    return doc


def monitoring_entry(mon):
    """The "monitoring" entry: the confidence, how the limits were fitted, and
    each statistic's fit (null when it was left out)."""
    q = t2 = None
    if mon.q is not None:
        q = {"limit": mon.q.limit, "empirical_limit": mon.q.empirical_limit, "mean": mon.q.mean,
             "var": mon.q.var, "g": mon.q.g, "h": mon.q.h, "rows": mon.q.rows}
    if mon.t2 is not None:
        t2 = {"limit": mon.t2.limit, "f_limit": mon.t2.f_limit, "loo_limit": mon.t2.loo_limit,
              "rank": mon.t2.rank, "rows": mon.t2.rows,
              "mean": plain(mon.t2.mean), "inverse": plain(mon.t2.inverse)}
    return {
        "confidence": mon.confidence,
        "limit_confidence": monitor.statistic_confidence(mon),
        "calibration": plain(mon.calibration),
        "q": q,
        "t2": t2,
        "residual_scale": plain(mon.residual_scale),
    }


def finite(value):
    """(value with every NaN and infinity replaced by None, so that it is
    valid JSON; the places replaced, as dotted keys without list positions,
    each once)."""
    places = []

    def walk(v, at):
        if isinstance(v, float) and not math.isfinite(v):
            if at not in places:
                places.append(at)
            return None
        if isinstance(v, dict):
            return {k: walk(x, f"{at}.{k}" if at else str(k)) for k, x in v.items()}
        if isinstance(v, (list, tuple)):
            return [walk(x, at) for x in v]
        return v

    return walk(value, ""), places


def _dumps(value):
    # A NaN or infinity here is a fault of the caller: finite() first.
    return json.dumps(value, allow_nan=False)


def write_document(handle, doc):
    """One top-level entry (and one entry of each nested dictionary) per line,
    everything below that compact; strict JSON (no NaN or Infinity)."""
    handle.write("{\n")
    items = list(doc.items())
    for i, (key, value) in enumerate(items):
        handle.write(f"  {_dumps(key)}: ")
        if isinstance(value, dict) and value:
            handle.write("{\n")
            inner = list(value.items())
            for j, (k, v) in enumerate(inner):
                sep = "," if j < len(inner) - 1 else ""
                handle.write(f"    {_dumps(k)}: {_dumps(v)}{sep}\n")
            handle.write("  }")
        else:
            handle.write(_dumps(value))
        handle.write(",\n" if i < len(items) - 1 else "\n")
    handle.write("}\n")


def save(path, doc):
    """Write a document to path (any output target that
    :func:`outputs.open_output` takes)."""
    with outputs.open_output(path) as handle:
        write_document(handle, doc)


def write(path, record, columns, layer, epochs, batch_size, seed):
    """Write the model file for one training run to path; a number that is
    not finite is written as null. Returns the document as written."""
    doc, _places = finite(document(record, columns, layer, epochs, batch_size, seed))
    save(path, doc)
    return doc


# ---------------------------------------------------------------- reading

@dataclass
class Model:
    """What scoring needs from a model file, as NumPy arrays."""
    columns: list          # None for a bare result record
    weights: list          # one (out, in) matrix per linear layer
    biases: list           # one (out,) vector per linear layer
    min_: np.ndarray       # scaled = x * scale_ + min_
    scale_: np.ndarray
    spe: float
    r2: float
    monitoring: object = None  # monitor.Monitor; None for a file written without one

    @property
    def width(self):
        return self.weights[0].shape[1]

    @property
    def code_width(self):
        return self.weights[len(self.weights) // 2 - 1].shape[0]


def load(path):
    """Read a model file written by kavelin-train, or a bare result record of
    kavelin.ae_train saved as JSON (then without column names)."""
    try:
        with open(path, encoding="utf-8") as handle:
            doc = json.load(handle)
    except OSError as exc:
        raise CliError(f"cannot read {path}: {exc.strerror or exc}") from None
    except ValueError:
        raise CliError(f"{path} is not a kavelin model (not a JSON file)") from None
    return from_document(doc, path)


def from_document(doc, path):
    """The Model of a parsed model file; path names it in messages."""
    not_model = CliError(f"{path} is not a kavelin model")
    if not isinstance(doc, dict):
        raise not_model
    if doc.get("format") == FORMAT:
        version = doc.get("format_version")
        if version != FORMAT_VERSION:
            raise CliError(f"{path} is a kavelin model of format version {version}; "
                           f"this kavelin-score reads version {FORMAT_VERSION}")
        record, columns = doc.get("result"), doc.get("columns")
        if not (isinstance(columns, list) and columns and all(isinstance(c, str) for c in columns)):
            raise not_model
    elif {"mms", "filepath", "spe"} <= doc.keys():
        record, columns = doc, None
    else:
        raise not_model
    try:
        params = record["filepath"]
        weights = [np.asarray(w, dtype=np.float64) for w in params["weights"]]
        biases = [np.asarray(b, dtype=np.float64) for b in params["bias"]]
        min_ = np.asarray(record["mms"]["min_"], dtype=np.float64)
        scale_ = np.asarray(record["mms"]["scale_"], dtype=np.float64)
        spe = float(record["spe"])
        r2 = float(record["r2"]) if record.get("r2") is not None else float("nan")
    except (TypeError, KeyError, ValueError):
        raise not_model from None
    if (not weights or len(weights) != len(biases) or len(weights) % 2
            or any(w.ndim != 2 for w in weights) or any(b.ndim != 1 for b in biases)
            or min_.ndim != 1 or scale_.ndim != 1):
        raise not_model
    model = Model(columns, weights, biases, min_, scale_, spe, r2)
    _check_widths(model, path)
    if columns is not None and doc.get("monitoring") is not None:
        model.monitoring = read_monitoring(doc["monitoring"], model, path)
    return model


def _optional(value):
    return None if value is None else float(value)


def read_monitoring(entry, model, path):
    """The monitor.Monitor of a "monitoring" entry, checked against the network."""
    bad = CliError(f"{path} has a damaged monitoring entry")
    try:
        mon = monitor.Monitor(confidence=float(entry["confidence"]),
                              calibration=dict(entry.get("calibration") or {}),
                              limit_confidence=_optional(entry.get("limit_confidence")))
        if entry.get("q") is not None:
            q = entry["q"]
            mon.q = monitor.QFit(mean=float(q["mean"]), var=float(q["var"]), g=float(q["g"]),
                                 h=float(q["h"]), limit=float(q["limit"]),
                                 empirical_limit=float(q["empirical_limit"]), rows=int(q["rows"]))
        if entry.get("t2") is not None:
            t2 = entry["t2"]
            mon.t2 = monitor.T2Fit(mean=np.asarray(t2["mean"], dtype=np.float64),
                                   inverse=np.asarray(t2["inverse"], dtype=np.float64),
                                   rank=int(t2["rank"]), limit=float(t2["limit"]),
                                   rows=int(t2["rows"]),
                                   f_limit=_optional(t2.get("f_limit")),
                                   loo_limit=_optional(t2.get("loo_limit")))
        if entry.get("residual_scale") is not None:
            mon.residual_scale = np.asarray(entry["residual_scale"], dtype=np.float64)
    except (TypeError, KeyError, ValueError, AttributeError):
        raise bad from None
    k = model.code_width
    if ((mon.t2 is not None and (mon.t2.mean.shape != (k,) or mon.t2.inverse.shape != (k, k)))
            or (mon.residual_scale is not None and mon.residual_scale.shape != (model.width,))):
        raise CliError(f"width mismatch in {path}: the monitoring entry does not fit a "
                       f"network of width {model.width} with a code of width {k}")
    return mon


def _check_widths(model, path):
    width = model.width
    previous = width
    for i, (w, b) in enumerate(zip(model.weights, model.biases)):
        if w.shape[1] != previous or b.shape[0] != w.shape[0]:
            raise CliError(f"width mismatch in {path}: linear layer {i} takes {w.shape[1]} "
                           f"inputs and has {b.shape[0]} biases for {w.shape[0]} outputs, "
                           f"after a layer of {previous} outputs")
        previous = w.shape[0]
    if previous != width:
        raise CliError(f"width mismatch in {path}: the decoder ends with {previous} "
                       f"outputs for {width} inputs")
    for name, values in (("min_", model.min_), ("scale_", model.scale_)):
        if values.shape[0] != width:
            raise CliError(f"width mismatch in {path}: the scaler's {name} has "
                           f"{values.shape[0]} entries for a network of width {width}")
    if model.columns is not None and len(model.columns) != width:
        raise CliError(f"width mismatch in {path}: {len(model.columns)} column names "
                       f"for a network of width {width}")


# ---------------------------------------------------------------- the network

def layer_widths(model):
    """The layer-width list the network was built from (input to code)."""
    half = len(model.weights) // 2
    return [model.width] + [w.shape[0] for w in model.weights[:half]]


def scale(model, x):
    return x * model.scale_ + model.min_


def unscale(model, scaled):
    return (scaled - model.min_) / model.scale_


def _sigmoid(z):
    # Split by sign so that exp never overflows.
    e = np.exp(-np.abs(z))
    return np.where(z >= 0, 1.0 / (1.0 + e), e / (1.0 + e))


def forward(model, scaled):
    """The network pair for scaled rows: (code, reconstruction). The code is
    the sigmoid output after the encoder's linear layers; the decoder's linear
    layers turn it into the reconstruction on the scaled axis."""
    half = len(model.weights) // 2
    h = scaled
    for w, b in zip(model.weights[:half], model.biases[:half]):
        h = h @ w.T + b
    code = _sigmoid(h)
    h = code
    for w, b in zip(model.weights[half:], model.biases[half:]):
        h = h @ w.T + b
    return code, h


def reconstruct(model, scaled):
    """The network's reconstruction of scaled rows."""
    return forward(model, scaled)[1]


@dataclass
class Residuals:
    error: np.ndarray       # observed - reconstructed, in the data's units
    normalised: np.ndarray  # the same on the scaler's 0..1 scale
    spe: np.ndarray         # per row: sum of squared normalised residuals
    code: np.ndarray        # the code layer's values per row


def residuals(model, x):
    scaled = scale(model, x)
    code, rebuilt = forward(model, scaled)
    normalised = scaled - rebuilt
    # observed - unscale(rebuilt), without a second pass over the data
    return Residuals(error=normalised / model.scale_, normalised=normalised,
                     spe=np.sum(normalised ** 2, axis=1), code=code)
