"""Pieces shared by kavelin-train and kavelin-score: error reporting, reading
tables, atomic writes, the model file and the NumPy forward pass."""

import argparse
import contextlib
import json
import os
import sys
import tempfile
from dataclasses import dataclass

import numpy as np

MODEL_FORMAT = "kavelin-model"
MODEL_FORMAT_VERSION = 1

# Exit statuses: 2 for anything the user can fix (bad arguments, bad files),
# 130 for an interrupt, as shells report SIGINT.
EXIT_ERROR = 2
EXIT_INTERRUPTED = 130


class CliError(Exception):
    """A failure the user can act on; reported as one line, exit status 2."""


class Parser(argparse.ArgumentParser):
    """argparse with its usage errors turned into CliError, so they come out
    as the same single line as every other error."""

    def error(self, message):
        raise CliError(message)


def one_line(text):
    return " ".join(str(text).split())


def run_main(prog, body, argv):
    """Run body(argv) and map every failure to one line on stderr."""
    try:
        return body(argv)
    except CliError as exc:
        print(f"{prog}: error: {one_line(exc)}", file=sys.stderr)
        return EXIT_ERROR
    except KeyboardInterrupt:
        print(f"{prog}: interrupted", file=sys.stderr)
        return EXIT_INTERRUPTED
    except BrokenPipeError:
        # The reader of our stdout went away (| head); leave quietly, and keep
        # the interpreter's final flush from complaining as well.
        with contextlib.suppress(OSError, ValueError):
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, sys.stdout.fileno())
        return 1
    except Exception as exc:  # never show a traceback to the user
        print(f"{prog}: error: {type(exc).__name__}: {one_line(exc)}", file=sys.stderr)
        return EXIT_ERROR


# ---------------------------------------------------------------- tables

def read_table(path):
    """Read a CSV file, or a Parquet file when the name ends in .parquet/.pq."""
    import pandas as pd

    if not os.path.isfile(path):
        raise CliError(f"cannot read {path}: no such file")
    try:
        if path.lower().endswith((".parquet", ".pq")):
            frame = pd.read_parquet(path)
        else:
            frame = pd.read_csv(path)
    except ImportError as exc:
        raise CliError(f"cannot read {path}: {exc}") from None
    except pd.errors.EmptyDataError:
        raise CliError(f"cannot read {path}: the file is empty") from None
    except (OSError, ValueError, pd.errors.ParserError) as exc:
        raise CliError(f"cannot read {path}: {exc}") from None
    if len(frame) == 0:
        raise CliError(f"{path} has no rows")
    return frame


def _is_numeric(series):
    from pandas.api import types

    return types.is_numeric_dtype(series) and not types.is_bool_dtype(series)


def numeric_columns(frame):
    return [str(c) for c in frame.columns if _is_numeric(frame[c])]


def column_matrix(frame, names, path):
    """The named columns of frame as a float64 matrix, refusing non-numeric
    columns and missing or infinite values."""
    frame = frame.rename(columns=str)
    missing = [n for n in names if n not in frame.columns]
    if missing:
        raise CliError(f"{path} has no column {_names(missing)}")
    if len(set(names)) != len(names):
        raise CliError(f"column names repeat in the selection: {', '.join(names)}")
    bad = [n for n in names if not _is_numeric(frame[n])]
    if bad:
        raise CliError(f"non-numeric column {_names(bad)} in {path}")
    block = frame[names]
    holes = block.isna().sum()
    if holes.any():
        name = holes[holes > 0].index[0]
        raise CliError(f"column '{name}' of {path} has {int(holes[name])} missing value(s); "
                       "drop or fill those rows first")
    matrix = np.ascontiguousarray(block.to_numpy(dtype=np.float64))
    if not np.isfinite(matrix).all():
        name = names[int(np.nonzero(~np.isfinite(matrix).all(axis=0))[0][0])]
        raise CliError(f"column '{name}' of {path} holds infinite values")
    return matrix


def _names(names):
    return ", ".join(f"'{n}'" for n in names)


# ---------------------------------------------------------------- writing

@contextlib.contextmanager
def atomic_file(path, binary=False):
    """Yield a file in the target's directory; on success it is renamed over
    path, on any failure (an interrupt included) it is removed, so path is
    either the complete new file or untouched."""
    directory = os.path.dirname(os.path.abspath(path))
    try:
        fd, tmp = tempfile.mkstemp(prefix=f".{os.path.basename(path)}.", suffix=".tmp",
                                   dir=directory)
    except OSError as exc:
        raise CliError(f"cannot write {path}: {exc.strerror or exc}") from None
    try:
        # mkstemp creates the file private; give it the mode a plain open would.
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(tmp, 0o666 & ~umask)
        if binary:
            handle = os.fdopen(fd, "wb")
        else:
            handle = os.fdopen(fd, "w", encoding="utf-8", newline="")
        with handle:
            yield handle
            handle.flush()
            os.fsync(handle.fileno())
        os.replace(tmp, path)
    except BaseException as exc:
        with contextlib.suppress(OSError):
            os.unlink(tmp)
        if isinstance(exc, OSError):
            raise CliError(f"cannot write {path}: {exc.strerror or exc}") from None
        raise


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


def write_json(path, document):
    """Write document with one top-level entry (and one entry of each nested
    dictionary) per line and everything below that compact, atomically."""
    with atomic_file(path) as handle:
        handle.write("{\n")
        items = list(document.items())
        for i, (key, value) in enumerate(items):
            handle.write(f"  {json.dumps(key)}: ")
            if isinstance(value, dict) and value:
                handle.write("{\n")
                inner = list(value.items())
                for j, (k, v) in enumerate(inner):
                    sep = "," if j < len(inner) - 1 else ""
                    handle.write(f"    {json.dumps(k)}: {json.dumps(v)}{sep}\n")
                handle.write("  }")
            else:
                handle.write(json.dumps(value))
            handle.write(",\n" if i < len(items) - 1 else "\n")
        handle.write("}\n")


# ---------------------------------------------------------------- the model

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

    @property
    def width(self):
        return self.weights[0].shape[1]


def load_model(path):
    """Read a model file written by kavelin-train, or a bare result record of
    kavelin.ae_train saved as JSON (then without column names)."""
    try:
        with open(path, encoding="utf-8") as handle:
            document = json.load(handle)
    except OSError as exc:
        raise CliError(f"cannot read {path}: {exc.strerror or exc}") from None
    except ValueError:
        raise CliError(f"{path} is not a kavelin model (not a JSON file)") from None
    not_model = CliError(f"{path} is not a kavelin model")
    if not isinstance(document, dict):
        raise not_model
    if document.get("format") == MODEL_FORMAT:
        record, columns = document.get("result"), document.get("columns")
        if not (isinstance(columns, list) and columns and all(isinstance(c, str) for c in columns)):
            raise not_model
    elif {"mms", "filepath", "spe"} <= document.keys():
        record, columns = document, None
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
    return model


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


def reconstruct(model, scaled):
    """The network's reconstruction of scaled rows: the encoder's linear layers,
    one sigmoid after the last of them, then the decoder's linear layers."""
    h = scaled
    last_encoder = len(model.weights) // 2 - 1
    for i, (w, b) in enumerate(zip(model.weights, model.biases)):
        h = h @ w.T + b
        if i == last_encoder:
            h = _sigmoid(h)
    return h


@dataclass
class Residuals:
    error: np.ndarray       # observed - reconstructed, in the data's units
    normalised: np.ndarray  # the same on the scaler's 0..1 scale
    spe: np.ndarray         # per row: sum of squared normalised residuals


def residuals(model, x):
    scaled = scale(model, x)
    rebuilt = reconstruct(model, scaled)
    normalised = scaled - rebuilt
    return Residuals(error=x - unscale(model, rebuilt), normalised=normalised,
                     spe=np.sum(normalised ** 2, axis=1))
