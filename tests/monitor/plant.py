"""Small process tables the monitoring tests share."""

import json

import numpy as np
import pandas as pd

COLUMNS = ["temp", "pressure", "flow", "level"]


def make_frame(rows=80, seed=7):
    """Four correlated process variables on very different scales, and a
    text column that the automatic selection must leave out."""
    rng = np.random.default_rng(seed)
    a, b = rng.normal(size=(2, rows))
    noise = rng.normal(scale=0.1, size=(4, rows))
    return pd.DataFrame({
        "batch": [f"B{i % 5}" for i in range(rows)],
        "temp": 300.0 + 5.0 * (a + noise[0]),
        "pressure": 1.0e5 + 2.0e3 * (a - b + noise[1]),
        "flow": 2.0 + 0.3 * (b + noise[2]),
        "level": 0.5 + 0.1 * (a + b + noise[3]),
    })


def leave_one_out_q(residual):
    """The calibration rows' Q the Q limit is fitted on, the long way: each
    row's normalised residuals divided by the RMS of the other rows' (at
    least the median RMS of all of them)."""
    residual = np.asarray(residual, dtype=float)
    floor = np.median(np.sqrt(np.mean(residual ** 2, axis=0)))
    out = []
    for i in range(len(residual)):
        others = np.delete(residual, i, axis=0)
        spread = np.maximum(np.sqrt(np.mean(others ** 2, axis=0)), floor)
        out.append(np.sum((residual[i] / spread) ** 2))
    return np.array(out)


def strict_json(text):
    """A model file's JSON, refusing NaN and Infinity as a strict reader does."""
    def refuse(token):
        raise AssertionError(f"{token} in a model file")
    return json.loads(text, parse_constant=refuse)


def record(rows=240, seed=0):
    """Three slowly varying, correlated variables (an AR(1) driver)."""
    rng = np.random.default_rng(seed)
    driver = np.zeros(rows)
    for i in range(1, rows):
        driver[i] = 0.8 * driver[i - 1] + rng.normal()
    noise = rng.normal(scale=0.2, size=(3, rows))
    return pd.DataFrame({"a": driver + noise[0], "b": 2 * driver + noise[1],
                         "c": -driver + noise[2]})


def historian_frame(rows=240, seed=3):
    """A historian export's shape: five-minute stamps in an unnamed first
    column (as pandas writes an index), four correlated tags, status texts
    in two of them ('b': 'Bad'; 'c': 'Inp OutRange' and 'Scan Timeout') and
    empty cells in a third ('d'). Returns (frame to write with index=True,
    the clean values)."""
    rng = np.random.default_rng(seed)
    a, b = rng.normal(size=(2, rows))
    noise = rng.normal(scale=0.05, size=(4, rows))
    clean = pd.DataFrame({"a": a + noise[0], "b": a + b + noise[1], "c": b + noise[2],
                          "d": a - b + noise[3]},
                         index=pd.date_range("2018-01-01", periods=rows, freq="5min"))
    frame = clean.astype(object)
    frame.iloc[[3, 40, 41, 90], 1] = "Bad"
    frame.iloc[[7, 8, 9], 2] = "Inp OutRange"
    frame.iloc[150, 2] = "Scan Timeout"
    frame.iloc[[12, 200, 201], 3] = np.nan
    return frame, clean
