#!/usr/bin/env python
"""Time-aware settings on the classic Tennessee Eastman records, over
training seeds: false alarms on the normal record nothing was fitted on
(d00_te) and detection, kavelin as a user runs it beside dynamic PCA.

    python benchmarks/tep_grid.py                 # seeds 0-4, about 10 minutes
    python benchmarks/tep_grid.py --seeds 0,1 --hidden auto --json out.json

The records are benchmarks/tep.py's (fetched once into the cache). For each
seed, each code (--hidden, default 30,15 and auto), each lags 0-2 and each
λ 0.1-0.3: `AutoencoderMonitor(hidden=, lags=, ewma=, calibration=0.4,
persist=(2, 3))` fitted on d00 and scored by the library's Scorer, as a user
runs it (800 epochs). Beside it, dynamic PCA on the same lagged rows
(training part) with the smoothed limits as the library fitted them before
("DPCA before": raw statistics, no allowance) and with the package's own
treatment ("DPCA after": harness/intime.py). The static model (`--hidden
30,15`, defaults) per seed. Detection: the mean over the 18 faults other
than 3, 9, 15 of the share of samples 161-960 in alarm. d00_te is only
scored, never used to fit or choose anything.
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
from kavelin_monitor import AutoencoderMonitor  # noqa: E402
from kavelin_monitor.notices import KavelinWarning  # noqa: E402

KEPT = [f for f in tep.FAULTS if f not in tep.LEFT_OUT]
LAGS = (0, 1, 2)
LAMS = (0.1, 0.2, 0.3)
RECOMMENDED = ("auto", 2, 0.1)     # the README's
HIDDEN = {"30,15": (30, 15), "auto": "auto"}


def rates(alarm, data, lags):
    """False alarms on d00_te (rows after the warm-up), before the onset of
    the fault records, and the mean detection."""
    flags = {f: alarm(data[f]) for f in tep.FAULTS}
    return {"false_d00_te": float(np.mean(alarm(data["d00_te"])[lags:])),
            "false_before_onset": float(np.mean(np.concatenate(
                [flags[f][lags:tep.ONSET] for f in KEPT]))),
            "detection": float(np.mean([np.mean(flags[f][tep.ONSET:]) for f in KEPT])),
            "per_fault": {f: float(np.mean(flags[f][tep.ONSET:])) for f in tep.FAULTS}}


def after_alarm(d00, *, lags, lam, hidden, seed, epochs):
    """kavelin in time, fitted on d00 through the package, as a user runs it."""
    monitor = intime.kavelin([d00], tep.COLUMNS, lags=lags, lam=lam, hidden=hidden, seed=seed,
                             epochs=epochs, confidence=tep.CONFIDENCE)
    return intime.kavelin_alarm(monitor, tep.COLUMNS), monitor


def run(data, seeds, epochs, hiddens):
    d00 = data["d00"]
    frame = pd.DataFrame(d00, columns=tep.COLUMNS)
    out = {"static": {}, "settings": {}}
    for seed in seeds:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", KavelinWarning)
            static = AutoencoderMonitor(hidden=(30, 15), epochs=epochs, seed=seed,
                                        confidence=tep.CONFIDENCE,
                                        calibration=tep.CALIBRATION).fit(frame)
        out["static"][seed] = rates(intime.kavelin_alarm(static, tep.COLUMNS), data, 0)
    for lags in LAGS:
        for lam in LAMS:
            key = f"lags {lags}, λ {lam:g}"
            dpca = {"dpca_before": rates(intime.pca_today([d00], lags=lags, lam=lam,
                                                          confidence=tep.CONFIDENCE), data, lags),
                    "dpca_after": rates(intime.pca_alarm([d00], lags=lags, lam=lam,
                                                         confidence=tep.CONFIDENCE), data, lags)}
            for name in hiddens:
                cell = out["settings"][f"{name}: {key}"] = {"after": {}, "alarm": {}, **dpca}
                for seed in seeds:
                    alarm, monitor = after_alarm(d00, lags=lags, lam=lam, hidden=HIDDEN[name],
                                                 seed=seed, epochs=epochs)
                    cell["after"][seed] = rates(alarm, data, lags)
                    cell["alarm"][seed] = list(monitor.model_.monitoring.alarm_names())
            print(f"{key} done", file=sys.stderr, flush=True)
    return out


def pct(x):
    return f"{100 * x:.1f}"


def table(out, seeds, confidence):
    target = 1.5 * (1 - confidence) + 0.02
    lines = ["false alarms on d00_te, worst seed (each seed) / mean detection over the 18 "
             f"faults (worst seed); target {100 * target:.1f} % on every seed (2.5 % for the "
             "recommended setting), persistence 2/3", "",
             "| code: setting | alarm | false alarms | detection | DPCA before | DPCA after |",
             "|---|---|---|---:|---:|---:|"]
    for key, cell in out["settings"].items():
        a = cell["after"]
        fa = [a[s]["false_d00_te"] for s in seeds]
        mark = (" (recommended)" if key == f"{RECOMMENDED[0]}: lags {RECOMMENDED[1]}, "
                f"λ {RECOMMENDED[2]:g}" else "")
        alarm = " or ".join(sorted({" + ".join(cell["alarm"][s]) for s in seeds}))
        lines.append(
            f"| {key}{mark} | {alarm.replace('_ewma_out', '~')} | **{pct(max(fa))}** "
            f"({' '.join(pct(x) for x in fa)}) | "
            f"{pct(np.mean([a[s]['detection'] for s in seeds]))} "
            f"({pct(min(a[s]['detection'] for s in seeds))}) | "
            f"{pct(cell['dpca_before']['false_d00_te'])} / {pct(cell['dpca_before']['detection'])} | "
            f"{pct(cell['dpca_after']['false_d00_te'])} / {pct(cell['dpca_after']['detection'])} |")
    st = out["static"]
    lines.append(f"| static (library, 30,15) | | {pct(max(st[s]['false_d00_te'] for s in seeds))} "
                 f"({' '.join(pct(st[s]['false_d00_te']) for s in seeds)}) | "
                 f"{pct(np.mean([st[s]['detection'] for s in seeds]))} | | |")
    lines += ["", "q~: the smoothed Q; t2~: the smoothed T² (in the alarm only for a code with "
              "ten training rows a direction)"]
    return "\n".join(lines)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--cache")
    p.add_argument("--seeds", default="0,1,2,3,4")
    p.add_argument("--epochs", type=int, default=800)
    p.add_argument("--hidden", nargs="+", choices=list(HIDDEN), default=list(HIDDEN),
                   help="the networks to measure (default: both)")
    p.add_argument("--json")
    opts = p.parse_args(argv)
    hiddens = opts.hidden
    import torch

    torch.set_num_threads(1)
    seeds = [int(s) for s in opts.seeds.split(",")]
    started = time.perf_counter()
    data = tep.load(opts.cache)
    out = run(data, seeds, opts.epochs, hiddens)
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
