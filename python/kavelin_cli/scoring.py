"""Scoring new data against a model file, one table at a time.

The scorer holds nothing but the model's NumPy arrays, so it can be used on
chunks of a file as kavelin-score does, or on the partitions of a
distributed table::

    from kavelin_cli.scoring import Scorer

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
beyond +-SPE) and `alarm` (any of the three). A model file without Q or T²
limits gives no `q_out`, `t2` or `t2_out`.
"""

from dataclasses import dataclass, field

import numpy as np

from . import modelfile, monitor, tables
from ._common import CliError

INDEX_NAME = "sample"


@dataclass
class Scorer:
    model: modelfile.Model
    index_column: str = None
    source: str = "the data"          # names the data in messages
    decimal: str = "."
    _columns: list = field(default=None, repr=False)

    @classmethod
    def load(cls, path, index_column=None):
        return cls(modelfile.load(path), index_column=index_column)

    @property
    def first_column(self):
        return self.columns[0] if self.columns else None

    @property
    def columns(self):
        """The model's columns; for a bare result record those found in the
        first table scored."""
        return self.model.columns if self.model.columns is not None else self._columns

    def select(self, frame):
        """The model's columns of frame (by name; for a bare record, the
        numeric columns other than the index column, by position)."""
        if self.index_column is not None and self.index_column not in frame.columns:
            raise CliError(f"{self.source} has no index column '{self.index_column}'")
        if self.model.columns is not None:
            missing = [c for c in self.model.columns if c not in frame.columns]
            if missing:
                raise CliError(f"{self.source} lacks column{'s' if len(missing) > 1 else ''} "
                               f"{', '.join(repr(c) for c in missing)} of the model")
            return self.model.columns
        if self._columns is None:
            found = [c for c in tables.numeric_columns(frame) if c != self.index_column]
            if len(found) != self.model.width:
                raise CliError(f"width mismatch: the model takes {self.model.width} columns, "
                               f"{self.source} has {len(found)} numeric columns")
            self._columns = found
        return self._columns

    def score(self, frame):
        """The scores of every row of frame, as a pandas DataFrame."""
        import pandas as pd

        columns = self.select(frame)
        matrix = tables.column_matrix(frame, columns, self.source, self.decimal)
        res = modelfile.residuals(self.model, matrix)
        data = {}
        if self.index_column is not None:
            data[self.index_column] = frame[self.index_column].to_numpy()
        for i, c in enumerate(columns):
            data[f"error_{c}"] = res.error[:, i]
        data.update(monitor.score_columns(columns, res.normalised, res.code, self.model.spe,
                                          self.model.monitoring))
        scores = pd.DataFrame(data, index=frame.index.copy())
        scores.index.name = INDEX_NAME
        return scores

    def meta(self, index_dtype=None):
        """An empty scores frame with the columns and types of score(), as
        distributed engines ask for (index_dtype: the index column's type)."""
        import pandas as pd

        if self.columns is None:
            raise CliError("a bare result record knows its columns only after a first table")
        data = {}
        if self.index_column is not None:
            data[self.index_column] = pd.Series(dtype=index_dtype or object)
        for c in self.columns:
            data[f"error_{c}"] = pd.Series(dtype=np.float64)
        empty = np.zeros((0, len(self.columns)))
        code = np.zeros((0, self.model.code_width))
        for name, values in monitor.score_columns(self.columns, empty, code, self.model.spe,
                                                  self.model.monitoring).items():
            data[name] = pd.Series(values)
        frame = pd.DataFrame(data, index=pd.RangeIndex(0, name=INDEX_NAME))
        return frame
