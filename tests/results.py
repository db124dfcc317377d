"""The five results of a finished ae_train call."""
import math

import numpy as np

RECORD_KEYS = ["train_max", "train_min", "train_ave", "pre_max", "pre_min", "pre_ave", "pre_s", "pre_s_ave",
               "mms", "filepath", "spe", "r2"]


def assert_complete(result, layer, data):
    """The five results of a finished call, made from this call's own data."""
    mms, model, spe, r2, record = result
    assert list(record) == RECORD_KEYS
    assert record["filepath"] is model and record["spe"] is spe and record["r2"] is r2
    widths = [*layer, *layer[-2::-1]]
    assert [np.shape(w) for w in model["weights"]] == [(b, a) for a, b in zip(widths, widths[1:])]
    assert record["train_max"] == np.max(data, axis=0).tolist()
    assert record["mms"]["data_min_"] == np.min(data, axis=0).tolist()
    assert math.isfinite(spe) and math.isfinite(r2)
