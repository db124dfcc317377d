#!/usr/bin/env python
"""Time-aware settings on the classic Tennessee Eastman records, over
training seeds: false alarms on the normal record nothing was fitted on
(d00_te) and detection, today's library beside the proposed treatment.

    python benchmarks/tep_grid.py                 # seeds 0-4, about 5 minutes
    python benchmarks/tep_grid.py --seeds 0,1 --json out.json

The records are benchmarks/tep.py's (fetched once into the cache). For each
seed, each lags 0-2 and each λ 0.1-0.3 (the network: --hidden 30,15
--calibration 0.4, 800 epochs; persistence 2 of 3 at scoring):

* before: `AutoencoderMonitor(lags=, ewma=, calibration=0.4)` fitted on d00
  and scored by the library's Scorer, as a user runs it;
* after: the same fitted network, its residuals and codes through the
  proposed treatment (harness/intime.py: decorrelated statistics, smoothed,
  limits with a level allowance), fitted on d00 alone;
* DPCA before / after: PCA on the same lagged rows (training part), today's
  smoothed limits and the proposed treatment.

Also the static model (`--hidden 30,15`, defaults) per seed. Detection: the
mean over the 18 faults other than 3, 9, 15 of the share of samples 161-960
in alarm. d00_te is only scored, never used to fit or choose anything.
"""

import argparse
import json
import os
import sys
import time
import warnings

for _name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_name, "1")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

import tep  # noqa: E402
from harness import intime  # noqa: E402
from kavelin_monitor import AutoencoderMonitor, Scorer, dynamics  # noqa: E402
from kavelin_monitor import stats as monitor  # noqa: E402
from kavelin_monitor.notices import KavelinWarning  # noqa: E402

KEPT = [f for f in tep.FAULTS if f not in tep.LEFT_OUT]
LAGS = (0, 1, 2)
LAMS = (0.1, 0.2, 0.3)
RECOMMENDED = (1, 0.2)     # the README's today
PROPOSED = (1, 0.1)


def rates(alarm, data, lags):
    """False alarms on d00_te (rows after the warm-up), before the onset of
    the fault records, and the mean detection."""
    return {"false_d00_te": float(np.mean(alarm(data["d00_te"])[lags:])),
            "false_before_onset": float(np.mean(np.concatenate(
                [alarm(data[f])[lags:tep.ONSET] for f in KEPT]))),
            "detection": float(np.mean([np.mean(alarm(data[f])[tep.ONSET:]) for f in KEPT])),
            "per_fault": {f: float(np.mean(alarm(data[f])[tep.ONSET:])) for f in tep.FAULTS}}


def library_alarm(model, k=2, n=3):
    def alarm(record):
        frame = pd.DataFrame(record, columns=tep.COLUMNS)
        return Scorer(model, persist=(k, n)).score(frame)["alarm"].to_numpy(dtype=bool)
    return alarm


def fit(frame, seed, epochs, **settings):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", KavelinWarning)
        return AutoencoderMonitor(hidden=(30, 15), epochs=epochs, seed=seed,
                                  confidence=tep.CONFIDENCE, **settings).fit(frame)


def run(data, seeds, epochs, confidence):
    d00 = data["d00"]
    frame = pd.DataFrame(d00, columns=tep.COLUMNS)
    out = {"static": {}, "settings": {}}
    for seed in seeds:
        static = fit(frame, seed, epochs, calibration=tep.CALIBRATION)
        out["static"][seed] = rates(library_alarm(static.model_, 1, 1), data, 0)
    for lags in LAGS:
        ntrain = len(monitor.split_rows(len(d00) - lags, 0.4, tail=True).train)
        pca = intime.PcaSeries(dynamics.lagged(d00, lags)[:ntrain])
        for lam in LAMS:
            key = f"lags {lags}, λ {lam:g}"
            cell = out["settings"][key] = {"before": {}, "after": {}}
            cell["dpca_before"] = rates(intime.today_limits(
                pca, [d00], lags, ntrain, lam, 2, 3, confidence), data, lags)
            cell["dpca_after"] = rates(intime.after(
                pca, [d00], lags, ntrain, lam, 2, 3, confidence), data, lags)
            for seed in seeds:
                est = fit(frame, seed, epochs, lags=lags, ewma=lam, calibration=0.4)
                cell["before"][seed] = rates(library_alarm(est.model_), data, lags)
                cell["after"][seed] = rates(after_alarm(est.model_, d00, lags, ntrain, lam,
                                                        confidence), data, lags)
            print(f"{key} done", file=sys.stderr, flush=True)
    return out


def after_alarm(model, d00, lags, ntrain, lam, confidence):
    """The proposed treatment on a fitted model: the one function to replace
    by the package's own once it has the method."""
    return intime.after(intime.network_series(model), [d00], lags, ntrain, lam, 2, 3,
                        confidence)


def pct(x):
    return f"{100 * x:.1f}"


def table(out, seeds, confidence):
    target = 1.5 * (1 - confidence) + 0.02
    lines = ["false alarms on d00_te, worst seed (each seed) / mean detection over the 18 "
             f"faults (worst seed); target {100 * target:.1f} % on every seed, persistence 2/3",
             "",
             "| setting | before: false alarms | detection | after: false alarms | detection "
             "| DPCA before | DPCA after |", "|---|---|---:|---|---:|---:|---:|"]
    for key, cell in out["settings"].items():
        b, a = cell["before"], cell["after"]
        fb = [b[s]["false_d00_te"] for s in seeds]
        fa = [a[s]["false_d00_te"] for s in seeds]
        mark = " (README today)" if key == f"lags {RECOMMENDED[0]}, λ {RECOMMENDED[1]:g}" else (
            " (proposed)" if key == f"lags {PROPOSED[0]}, λ {PROPOSED[1]:g}" else "")
        lines.append(
            f"| {key}{mark} | **{pct(max(fb))}** ({' '.join(pct(x) for x in fb)}) | "
            f"{pct(np.mean([b[s]['detection'] for s in seeds]))} "
            f"({pct(min(b[s]['detection'] for s in seeds))}) | "
            f"**{pct(max(fa))}** ({' '.join(pct(x) for x in fa)}) | "
            f"{pct(np.mean([a[s]['detection'] for s in seeds]))} "
            f"({pct(min(a[s]['detection'] for s in seeds))}) | "
            f"{pct(cell['dpca_before']['false_d00_te'])} / {pct(cell['dpca_before']['detection'])} | "
            f"{pct(cell['dpca_after']['false_d00_te'])} / {pct(cell['dpca_after']['detection'])} |")
    st = out["static"]
    lines.append(f"| static (library) | {pct(max(st[s]['false_d00_te'] for s in seeds))} "
                 f"({' '.join(pct(st[s]['false_d00_te']) for s in seeds)}) | "
                 f"{pct(np.mean([st[s]['detection'] for s in seeds]))} | | | | |")
    return "\n".join(lines)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--cache")
    p.add_argument("--seeds", default="0,1,2,3,4")
    p.add_argument("--epochs", type=int, default=800)
    p.add_argument("--json")
    opts = p.parse_args(argv)
    import torch

    torch.set_num_threads(1)
    seeds = [int(s) for s in opts.seeds.split(",")]
    started = time.perf_counter()
    data = tep.load(opts.cache)
    out = run(data, seeds, opts.epochs, tep.CONFIDENCE)
    print(f"Tennessee Eastman classic records, trained on d00, seeds {opts.seeds}, "
          f"{opts.epochs} epochs; {time.perf_counter() - started:.0f} s")
    print()
    print(table(out, seeds, tep.CONFIDENCE))
    if opts.json:
        with open(opts.json, "w", encoding="utf-8") as fh:
            json.dump(out, fh, indent=1, default=str)
    return 0


if __name__ == "__main__":
    sys.exit(main())
