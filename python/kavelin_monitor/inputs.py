"""What the estimator takes as X: a pandas frame, or anything NumPy makes a
2-D array of numbers (an array, a list of rows, a frame of any column
labels), as scikit-learn's estimators take it.

A frame whose column labels are all text is known by its column names: the
model's columns are picked from it by name, in any order, beside columns it
does not use. Anything else (an array, a list, a frame whose labels are
numbers, as ``pd.DataFrame(array)`` makes them) is known by position: its
columns are the model's, in order. Refused, in one line naming what is
wrong: sparse matrices, complex numbers, ragged lists, arrays that are not
2-D, repeated column names, no columns, and by position a number of
columns other than the model's.

Nothing here reads files or fits anything.
"""

from __future__ import annotations

import functools
from collections import Counter
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

import numpy as np

from .errors import DataError
from .hints import did_you_mean, quoted

if TYPE_CHECKING:
    import numpy.typing as npt
    import pandas as pd

    from .network import Matrix

DATA = "the data"  # how messages name a table given in memory
# Array kinds taken as numbers as they are: floats, integers, unsigned.
_NUMBER_KINDS = "fiu"


def names_by_position(width: int) -> list[str]:
    """The names of an array's columns: c0, c1, ..."""
    return [f"c{i}" for i in range(width)]


def _refuse_sparse(X: Any, source: str) -> None:
    kind = type(X)
    if kind.__module__.startswith("scipy.sparse") or hasattr(X, "tocsr") and hasattr(X, "nnz"):
        raise DataError(f"{source} is a sparse matrix ({kind.__name__}): the monitor takes "
                        "dense rows; give X.toarray() if it fits in memory")


def _reshape(ndim: int, source: str) -> DataError:
    one = ("; Reshape your data: X.reshape(1, -1) for a single sample, X.reshape(-1, 1) "
           "for a single column") if ndim == 1 else ""
    return DataError(f"{source} is an array of {ndim} dimension{'s' if ndim != 1 else ''}, "
                     f"not a table or a 2-D array{one}")


def _ragged(X: Any, source: str) -> DataError:
    lengths: list[int | None] = []
    for row in X:
        try:
            lengths.append(len(row))
        except TypeError:
            lengths.append(None)
    first = next((i for i, n in enumerate(lengths) if n != lengths[0]), None)
    if first is None:
        return DataError(f"{source} is a ragged list: its rows are not all lists of numbers "
                         "of one length")
    shown = ["no list" if n is None else f"{n} value{'s' if n != 1 else ''}"
             for n in (lengths[first], lengths[0])]
    return DataError(f"{source} is a ragged list: row {first + 1} holds {shown[0]} where row 1 "
                     f"holds {shown[1]}")


def as_array(X: Any, source: str = DATA) -> npt.NDArray[Any]:
    """X (not a frame) as a 2-D NumPy array, refused when NumPy makes no
    table of it."""
    _refuse_sparse(X, source)
    try:
        array = np.asarray(X)
    except ValueError:  # rows of different lengths
        raise _ragged(X, source) from None
    if array.ndim != 2:
        raise _reshape(array.ndim, source)
    if array.dtype.kind == "c":
        raise DataError(f"Complex data not supported: {source} holds complex numbers")
    if array.shape[1] == 0:
        raise _no_columns(array.shape, source)
    return array


def _no_columns(shape: tuple[int, ...], source: str) -> DataError:
    return DataError(f"{source} has 0 feature(s) (shape={tuple(shape)}) while a minimum of 1 is "
                     "required: no column to monitor")


def table(X: Any, source: str = DATA) -> tuple[pd.DataFrame, bool]:
    """X as a frame whose column labels are text, and whether its columns
    are known by position only (an array, a list, a frame whose labels are
    not all text: an array's columns are named c0, c1, ..., a frame's by
    their labels as text)."""
    import pandas as pd

    if isinstance(X, pd.Series):
        raise _reshape(1, source)
    if not isinstance(X, pd.DataFrame):
        array = as_array(X, source)
        return pd.DataFrame(array, columns=names_by_position(array.shape[1])), True
    labels = list(X.columns)
    names = [str(c) for c in labels]
    twice = [n for n, count in Counter(names).items() if count > 1]
    if twice:
        raise DataError(f"{source} has more than one column named "
                        + ", ".join(f"'{n}'" for n in twice)
                        + ": name each column once, so that it is clear which one is meant")
    if not labels:
        raise _no_columns(X.shape, source)
    complex_ = [n for n, kind in zip(names, X.dtypes) if getattr(kind, "kind", "") == "c"]
    if complex_:
        raise DataError(f"Complex data not supported: column '{complex_[0]}' of {source} "
                        "holds complex numbers")
    positional = not all(isinstance(c, str) for c in labels)
    if positional:
        X = X.set_axis(names, axis=1)
    return X, positional


def wrong_width(width: int, columns: Sequence[str], estimator: str) -> DataError:
    """The refusal of rows of width columns given by position to a model of
    columns (in scikit-learn's words, and then the columns it takes)."""
    shown = ", ".join(f"'{c}'" for c in columns[:6]) + (", ..." if len(columns) > 6 else "")
    return DataError(f"X has {width} features, but {estimator} is expecting {len(columns)} "
                     f"features as input: the model's columns {shown}, in this order")


def model_frame(X: Any, columns: Sequence[str], *, by_position: bool, estimator: str,
                source: str = DATA, index_column: str | None = None) -> pd.DataFrame:
    """X as a frame that holds the model's columns by name: a frame that
    names them all as it is; otherwise (by_position: the model's names say
    nothing of a frame's, or X is known by position) its columns, but the
    index column, taken as the model's in order."""
    frame, positional = table(X, source)
    if not positional and all(c in frame.columns for c in columns):
        return frame
    if positional or by_position:
        given = [c for c in frame.columns if c != index_column]
        if len(given) != len(columns):
            raise wrong_width(len(given), columns, estimator)
        return frame.rename(columns=dict(zip(given, columns)))
    missing = [c for c in columns if c not in frame.columns]
    others = [c for c in frame.columns if c not in columns]
    if len(missing) == 1:
        raise DataError(f"{source} lacks column '{missing[0]}' of the model"
                        f"{did_you_mean(missing[0], others)}")
    raise DataError(f"{source} lacks columns {quoted(missing, others)} of the model")


@functools.lru_cache(maxsize=32)
def _index(columns: tuple[str, ...]) -> pd.Index:
    import pandas as pd

    return pd.Index(columns)


def numbers(X: Any, columns: Sequence[str], *, estimator: str) -> Matrix | None:
    """X's rows as a float64 matrix of the model's columns, made without
    pandas where it can be: a 2-D array of numbers by position, a frame of
    number columns by name. None when X needs the general path (a frame or
    list holding anything but numbers, a frame whose labels are not text),
    which gives the same matrix or the refusal naming the cell."""
    import pandas as pd

    if isinstance(X, pd.DataFrame):
        labels = X.columns
        if labels.has_duplicates:
            return None
        if not labels.equals(_index(tuple(columns))):
            where = labels.get_indexer(columns)
            if (where < 0).any():
                return None  # by position or refused: the general path says which
            X = X.iloc[:, where]
        # One array of a number type only when every column is of one (an
        # object, text, bool or time column makes it another).
        values = X.to_numpy()
        if values.dtype.kind not in _NUMBER_KINDS:
            return None
        out: Matrix = np.ascontiguousarray(values, dtype=np.float64)
        return out
    if isinstance(X, np.ndarray):
        array = X
    elif isinstance(X, (list, tuple)):
        try:
            array = np.asarray(X)
        except ValueError:
            return None
    else:
        return None
    if array.ndim != 2 or array.dtype.kind not in _NUMBER_KINDS:
        return None
    if array.shape[1] != len(columns):
        raise wrong_width(array.shape[1], columns, estimator)
    rows: Matrix = np.ascontiguousarray(array, dtype=np.float64)
    return rows

