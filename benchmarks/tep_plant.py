#!/usr/bin/env python
"""Time-aware settings on a simulated Tennessee Eastman plant with several
normal runs: false alarms on every normal run nothing was fitted on, next to
detection and delay, today's library beside the proposed treatment, and
dynamic PCA with each.

    python benchmarks/tep_plant.py                    # seeds 0-4
    python benchmarks/tep_plant.py --seeds 0 --json out.json

The runs come from harness/tepsim.py (simulated once into the cache): five
normal runs to fit on (seeds 1001-1005), eight normal runs only scored
(2001-2008), one run per disturbance 1-28 (seed 3000 + its number, onset at
row 160). x46 and x50, constant under the simulator's controller, are left
out. For each training seed, lags 0-2 and λ 0.1-0.3 (--hidden 30,15, 800
epochs, persistence 2 of 3):

* before: the five runs joined into one file, as today's kavelin-train takes
  them (`lags=, ewma=, calibration=0.4`: lags cross from one run into the
  next, the limits are fitted on the last 40 % of the rows);
* after (5 runs): the network trained on the first 60 % of each run (lagged
  within the run), the proposed treatment (harness/intime.py) fitted across
  the last 40 % of each;
* after (1 run): the same on run 1001 alone, to show what several runs add;
* DPCA before / after: PCA on the same rows with today's smoothed limits and
  with the proposed treatment (five runs).

Detectable: every disturbance but 5, 15 and 21, which no detector measured
here (PCA, DPCA, kavelin; raw, smoothed, decorrelated) flags on more than 5 %
of its rows at false alarms that hold (at most 2.5 % on every unseen normal
run): the controller absorbs them. Detection is the mean over the detectable
disturbances of the share of rows 160-959 in alarm (IDV 6 shuts the plant
down after 307 rows: its rows until then); the delay the rows from the onset
to the first of three consecutive alarms (never: the rows after the onset).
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

from harness import intime, tepsim  # noqa: E402
from kavelin_monitor import AutoencoderMonitor, Scorer, dynamics  # noqa: E402
from kavelin_monitor.notices import KavelinWarning  # noqa: E402

CONFIDENCE = 0.99
UNDETECTABLE = (5, 15, 21)
LAGS = (0, 1, 2)
LAMS = (0.1, 0.2, 0.3)
TRAIN_SHARE = 0.6
ONSET = tepsim.ONSET
FIT_SEEDS = tepsim.TRAIN_SEEDS[:5]


def records(cache):
    runs = [tepsim.Run(s) for s in FIT_SEEDS + tepsim.TEST_SEEDS]
    runs += [tepsim.Run(tepsim.DISTURBANCE_SEED + d, d) for d in tepsim.DISTURBANCES]
    tepsim.make(runs, cache)
    keep = [i for i, c in enumerate(tepsim.COLUMNS) if c not in tepsim.CONSTANT]
    fit = [tepsim.normal(s, cache)[:, keep] for s in FIT_SEEDS]
    test = {s: tepsim.normal(s, cache)[:, keep] for s in tepsim.TEST_SEEDS}
    dist = {d: tepsim.disturbed(d, cache=cache)[:, keep] for d in tepsim.DISTURBANCES}
    return fit, test, dist, [tepsim.COLUMNS[i] for i in keep]


def first_run(alarm, run=3):
    after = alarm[ONSET:].astype(np.int64)
    hits = np.flatnonzero(np.convolve(after, np.ones(run, dtype=np.int64), "valid") == run)
    return int(hits[0]) if hits.size else len(after)


def rates(alarm, test, dist, lags):
    normal = {s: float(np.mean(alarm(x)[lags:])) for s, x in test.items()}
    flags = {d: alarm(x) for d, x in dist.items()}
    det = {d: float(np.mean(a[ONSET:])) for d, a in flags.items()}
    kept = [d for d in dist if d not in UNDETECTABLE]
    return {"false_worst": max(normal.values()), "false_each": normal,
            "false_before_onset": float(np.mean(np.concatenate(
                [a[lags:ONSET] for a in flags.values()]))),
            "detection": float(np.mean([det[d] for d in kept])), "per_disturbance": det,
            "delay": float(np.mean([first_run(flags[d]) for d in kept]))}


def quiet_fit(frame, **settings):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", KavelinWarning)
        return AutoencoderMonitor(hidden=(30, 15), confidence=CONFIDENCE, **settings).fit(frame)


def library_alarm(model, columns):
    def alarm(record):
        frame = pd.DataFrame(record, columns=columns)
        return Scorer(model, persist=(2, 3)).score(frame)["alarm"].to_numpy(dtype=bool)
    return alarm


def network_on_records(fit, columns, lags, ntrain, seed, epochs):
    """A network trained on the first ntrain lagged rows of each record, no
    lag crossing a record's boundary: today's estimator on the lagged
    columns with no rows held out (the limits are the treatment's)."""
    rows = np.concatenate([dynamics.lagged(x, lags)[:ntrain] for x in fit])
    frame = pd.DataFrame(rows, columns=dynamics.lag_names(columns, lags))
    return quiet_fit(frame, seed=seed, epochs=epochs, calibration=0.0).model_


def after_alarm(model, fit, lags, ntrain, lam):
    """The proposed treatment on a network fitted on the records' training
    parts: the one function to replace by the package's own."""
    return intime.after(intime.network_series(model), fit, lags, ntrain, lam, 2, 3,
                        CONFIDENCE)


def run(seeds, epochs, cache):
    fit, test, dist, columns = records(cache)
    joined = pd.DataFrame(np.concatenate(fit), columns=columns)
    out = {}
    for lags in LAGS:
        ntrain = int(round(TRAIN_SHARE * (len(fit[0]) - lags)))
        pca = intime.PcaSeries(np.concatenate([dynamics.lagged(x, lags)[:ntrain] for x in fit]))
        nets = {s: network_on_records(fit, columns, lags, ntrain, s, epochs) for s in seeds}
        ones = {s: network_on_records(fit[:1], columns, lags, ntrain, s, epochs) for s in seeds}
        for lam in LAMS:
            key = f"lags {lags}, λ {lam:g}"
            cell = out[key] = {"before": {}, "after": {}, "after_one": {}}
            cell["dpca_before"] = rates(intime.today_limits(pca, fit, lags, ntrain, lam, 2, 3,
                                                            CONFIDENCE), test, dist, lags)
            cell["dpca_after"] = rates(intime.after(pca, fit, lags, ntrain, lam, 2, 3,
                                                    CONFIDENCE), test, dist, lags)
            for s in seeds:
                est = quiet_fit(joined, seed=s, epochs=epochs, lags=lags, ewma=lam,
                                calibration=0.4)
                cell["before"][s] = rates(library_alarm(est.model_, columns), test, dist, lags)
                cell["after"][s] = rates(after_alarm(nets[s], fit, lags, ntrain, lam),
                                         test, dist, lags)
                cell["after_one"][s] = rates(after_alarm(ones[s], fit[:1], lags, ntrain, lam),
                                             test, dist, lags)
            print(f"{key} done", file=sys.stderr, flush=True)
    return out


def pct(x):
    return f"{100 * x:.1f}"


def table(out, seeds):
    lines = ["worst false alarms over the 8 unseen normal runs, worst seed (each seed) / mean "
             "detection over the 25 detectable disturbances / mean delay in rows; target "
             "3.5 % (2.5 % for the recommended setting), persistence 2/3", "",
             "| setting | before (5 runs joined) | after (5 runs) | after (1 run) "
             "| DPCA before | DPCA after |", "|---|---|---|---|---|---|"]

    def cell(c):
        fa = [c[s]["false_worst"] for s in seeds]
        return (f"**{pct(max(fa))}** ({' '.join(pct(x) for x in fa)}) / "
                f"{pct(np.mean([c[s]['detection'] for s in seeds]))} / "
                f"{np.mean([c[s]['delay'] for s in seeds]):.0f}")

    def one(c):
        return f"{pct(c['false_worst'])} / {pct(c['detection'])} / {c['delay']:.0f}"

    for key, c in out.items():
        lines.append(f"| {key} | {cell(c['before'])} | {cell(c['after'])} | "
                     f"{cell(c['after_one'])} | {one(c['dpca_before'])} | "
                     f"{one(c['dpca_after'])} |")
    lines += ["", "detection per disturbance, mean over seeds (after, 5 runs; DPCA after):", ""]
    for key, c in out.items():
        per = [f"{d}: {pct(np.mean([c['after'][s]['per_disturbance'][d] for s in seeds]))}"
               f"/{pct(c['dpca_after']['per_disturbance'][d])}" for d in tepsim.DISTURBANCES]
        lines.append(f"- {key}: " + ", ".join(per))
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
    out = run(seeds, opts.epochs, opts.cache)
    print(f"Simulated Tennessee Eastman plant (tep-studio {tepsim.VERSION}), seeds "
          f"{opts.seeds}, {opts.epochs} epochs; {time.perf_counter() - started:.0f} s")
    print()
    print(table(out, seeds))
    if opts.json:
        with open(opts.json, "w", encoding="utf-8") as fh:
            json.dump(out, fh, indent=1, default=str)
    return 0


if __name__ == "__main__":
    sys.exit(main())
