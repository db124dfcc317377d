"""Pieces shared by kavelin-train and kavelin-score: error reporting and
reading tables."""

import argparse
import contextlib
import os
import sys

import numpy as np

# Exit statuses: 2 for anything the user can fix (bad arguments, bad files),
# 3 for a model refused under --strict for its warnings, 130 for an
# interrupt, as shells report SIGINT.
EXIT_ERROR = 2
EXIT_WARNINGS = 3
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
