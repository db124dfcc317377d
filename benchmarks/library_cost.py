#!/usr/bin/env python
"""The library's own costs against their targets: one row through
decision_function beside a NumPy PCA scorer of one row, and the time to
import the estimator beside starting Python.

    OMP_NUM_THREADS=1 python benchmarks/library_cost.py
    python benchmarks/library_cost.py --source OTHER/python   # another tree's package
    python benchmarks/library_cost.py --json cost.json

Two models, as a plant's monitor has them: scikit-learn's wine data (13
columns, layer 13,6,3) and 52 correlated columns driven by 6 factors
(layer 52,26,8), trained once with the package under test and kept in the
cache folder (~/.cache/kavelin-bench or $KAVELIN_BENCH_CACHE). Each figure
is measured in a fresh process running the package at --source (default:
this checkout's), with NumPy's BLAS held to one thread (OMP_NUM_THREADS=1,
as the benchmarks run; --threads-as-is leaves it):

- one row: a 1-row NumPy array (and a 1-row frame) through
  decision_function and predict, the best of --repeat rounds of --number
  calls each, per call; beside it the PCA scorers of the same row: NumPy
  alone (standardise, project on the components holding 90 % of the
  variance, Q and T²) and scikit-learn's StandardScaler and PCA
  (transform, inverse_transform). Target: decision_function at most
  20 x the NumPy PCA scorer.
- import: `python -c pass` and `python -c "from kavelin_monitor import
  AutoencoderMonitor"`, each started --imports times in turn, the median.
  Target: at most 15 x.
"""

import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import textwrap
import time

HERE = pathlib.Path(__file__).resolve().parent
CACHE = pathlib.Path(os.environ.get("KAVELIN_BENCH_CACHE",
                                    pathlib.Path.home() / ".cache" / "kavelin-bench"))
ROW_TARGET, IMPORT_TARGET = 20.0, 15.0

MODELS = {
    "wine-13": dict(hidden=(6, 3), epochs=300),
    "factors-52": dict(hidden=(26, 8), epochs=40),
}


def data(name):
    """(training rows, rows to score) of one model's data, as frames."""
    import numpy as np
    import pandas as pd

    if name == "wine-13":
        from sklearn.datasets import load_wine

        frame = load_wine(as_frame=True).data
        return frame, frame
    rng = np.random.default_rng(52)
    factors = rng.normal(size=(4000, 6))
    loadings = rng.normal(size=(6, 52))
    values = factors @ loadings + 0.3 * rng.normal(size=(4000, 52))
    frame = pd.DataFrame(values, columns=[f"tag{i:02d}" for i in range(52)])
    return frame.iloc[:3000], frame.iloc[3000:]


def model_path(name):
    return CACHE / f"library-cost-{name}.json"


def train_models(source):
    """The cached models, trained with the package at source when absent."""
    CACHE.mkdir(parents=True, exist_ok=True)
    for name, params in MODELS.items():
        if model_path(name).exists():
            continue
        code = textwrap.dedent(f"""
            import sys, warnings
            sys.path.insert(0, {str(HERE)!r})
            from library_cost import data
            from kavelin_monitor import AutoencoderMonitor
            warnings.simplefilter("ignore")
            train, _ = data({name!r})
            AutoencoderMonitor(seed=0, **{params!r}).fit(train).save({str(model_path(name))!r})
        """)
        subprocess.run([sys.executable, "-c", code], check=True, env=_env(source, True))


def _env(source, one_thread):
    env = dict(os.environ, PYTHONPATH=str(source))
    if one_thread:
        env.update(OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1", MKL_NUM_THREADS="1")
    return env


ROW_CODE = """
import json, sys, timeit, warnings
sys.path.insert(0, {here!r})
import numpy as np
from library_cost import data
from kavelin_monitor import AutoencoderMonitor
warnings.simplefilter("ignore")
train, new = data({name!r})
monitor = AutoencoderMonitor.load({model!r})
columns = list(monitor.columns_)
x = new[columns].to_numpy()[:1].copy()
frame = new[columns].iloc[:1].copy()

# PCA on the standardised training rows, the components holding 90 %.
rows = train[columns].to_numpy()
mean, std = rows.mean(axis=0), rows.std(axis=0, ddof=1)
z = (rows - mean) / std
_, s, vt = np.linalg.svd(z, full_matrices=False)
variance = s ** 2 / (len(z) - 1)
k = int(np.searchsorted(np.cumsum(variance) / variance.sum(), 0.9) + 1)
p, lam = vt[:k].T.copy(), variance[:k].copy()

def numpy_pca(x):
    zx = (x - mean) / std
    t = zx @ p
    q = np.sum((zx - t @ p.T) ** 2, axis=1)
    t2 = np.sum(t * t / lam, axis=1)
    return q, t2

from sklearn.decomposition import PCA
from sklearn.preprocessing import StandardScaler
scaler = StandardScaler().fit(rows)
pca = PCA(n_components=k).fit(scaler.transform(rows))

def sklearn_pca(x):
    zx = scaler.transform(x)
    return np.sum((zx - pca.inverse_transform(pca.transform(zx))) ** 2, axis=1)

calls = {{
    "decision_function (array row)": lambda: monitor.decision_function(x),
    "decision_function (frame row)": lambda: monitor.decision_function(frame),
    "predict (array row)": lambda: monitor.predict(x),
    "NumPy PCA scorer": lambda: numpy_pca(x),
    "scikit-learn PCA scorer": lambda: sklearn_pca(x),
}}
out = {{}}
for label, call in calls.items():
    call()
    best = min(timeit.repeat(call, number={number}, repeat={repeat}))
    out[label] = best / {number} * 1e6
print(json.dumps(out))
"""


def one_row(source, name, number, repeat, one_thread):
    code = ROW_CODE.format(here=str(HERE), name=name, model=str(model_path(name)),
                           number=number, repeat=repeat)
    done = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True,
                          text=True, env=_env(source, one_thread))
    return json.loads(done.stdout.strip().splitlines()[-1])


def imports(source, runs, one_thread):
    codes = {"python -c pass": "pass",
             "import the estimator": "from kavelin_monitor import AutoencoderMonitor"}
    times = {label: [] for label in codes}
    env = _env(source, one_thread)
    for _ in range(runs):
        for label, code in codes.items():  # in turn, so that load on the machine hits both
            start = time.perf_counter()
            subprocess.run([sys.executable, "-c", code], check=True, env=env)
            times[label].append(time.perf_counter() - start)
    return {label: statistics.median(v) * 1e3 for label, v in times.items()}


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--source", default=str(HERE.parent / "python"),
                   help="the folder holding the kavelin_monitor package to measure")
    p.add_argument("--number", type=int, default=300, help="calls per round")
    p.add_argument("--repeat", type=int, default=15, help="rounds; the best is kept")
    p.add_argument("--imports", type=int, default=21, help="starts of each import command")
    p.add_argument("--threads-as-is", action="store_true",
                   help="leave NumPy's BLAS threads as they are")
    p.add_argument("--json", help="also write the figures here")
    opts = p.parse_args(argv)
    one_thread = not opts.threads_as_is
    train_models(HERE.parent / "python")
    report = {"source": opts.source, "one_thread": one_thread, "rows": {}}
    print(f"package: {opts.source}; BLAS threads: {'1' if one_thread else 'as they are'}")
    print(f"\n{'model':<11} {'call (one row)':<32} {'µs':>8} {'× NumPy PCA':>12}")
    for name in MODELS:
        costs = one_row(opts.source, name, opts.number, opts.repeat, one_thread)
        report["rows"][name] = costs
        base = costs["NumPy PCA scorer"]
        for label, micro in costs.items():
            print(f"{name:<11} {label:<32} {micro:8.1f} {micro / base:12.1f}")
        ratio = costs["decision_function (array row)"] / base
        print(f"{name:<11} target: decision_function ≤ {ROW_TARGET:g} × NumPy PCA: "
              f"{'met' if ratio <= ROW_TARGET else 'NOT met'} ({ratio:.1f} ×)")
    started = imports(opts.source, opts.imports, one_thread)
    report["import"] = started
    ratio = started["import the estimator"] / started["python -c pass"]
    print(f"\n{'start':<32} {'ms':>8}")
    for label, ms in started.items():
        print(f"{label:<32} {ms:8.1f}")
    print(f"target: import ≤ {IMPORT_TARGET:g} × python -c pass: "
          f"{'met' if ratio <= IMPORT_TARGET else 'NOT met'} ({ratio:.1f} ×)")
    if opts.json:
        pathlib.Path(opts.json).write_text(json.dumps(report, indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main())
