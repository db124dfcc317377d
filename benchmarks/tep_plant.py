#!/usr/bin/env python
"""Time-aware settings on a simulated Tennessee Eastman plant with several
normal runs: false alarms on every normal run nothing was fitted on, next to
detection and delay, kavelin as a user runs it with five normal runs and
with one, beside dynamic PCA.

    python benchmarks/tep_plant.py                    # seeds 0-4, about 45 minutes
    python benchmarks/tep_plant.py --seeds 0 --json out.json

The runs come from harness/tepsim.py (simulated once into the cache): five
normal runs to fit on (seeds 1001-1005), eight normal runs only scored
(2001-2008), one run per disturbance 1-28 (seed 3000 + its number, onset at
row 160). x46 and x50, constant under the simulator's controller, are left
out. For each training seed, each lags 0-2 and λ 0.1-0.3 with --hidden
30,15, and with --hidden auto at lags 0-2 and λ 0.1 and at lags 2 and λ
0.2-0.3 (800 epochs, --calibration 0.4, persistence 2 of 3):

* five runs: `AutoencoderMonitor(...).fit([run1, ..., run5])`, the
  library's several records (each lagged and smoothed on its own; the last
  held out of training whole, the others' last 40 % with it for the
  limits, fitted across the records);
* one run: the same on run 1001 alone, to show what several runs add;
* DPCA before / after: PCA on the same training rows, with the smoothed
  limits as the library fitted them before (raw statistics, no allowance)
  and with the package's own treatment (harness/intime.py), five runs.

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

for _name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_name, "1")

import numpy as np  # noqa: E402

from harness import intime, tepsim  # noqa: E402

CONFIDENCE = 0.99
UNDETECTABLE = (5, 15, 21)
LAGS = (0, 1, 2)
LAMS = (0.1, 0.2, 0.3)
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


SETTINGS = [("30,15", lags, lam) for lags in LAGS for lam in LAMS] + \
    [("auto", lags, 0.1) for lags in LAGS] + [("auto", 2, lam) for lam in LAMS[1:]]
HIDDEN = {"30,15": (30, 15), "auto": "auto"}
RECOMMENDED = ("auto", 2, 0.1)


def after_alarm(records, columns, *, lags, lam, hidden, seed, epochs):
    """kavelin in time fitted on the records through the package, as a user
    runs it."""
    monitor = intime.kavelin(records, columns, lags=lags, lam=lam, hidden=hidden, seed=seed,
                             epochs=epochs, confidence=CONFIDENCE)
    return intime.kavelin_alarm(monitor, columns), monitor


def run(seeds, epochs, cache, settings):
    fit, test, dist, columns = records(cache)
    out = {}
    for name, lags, lam in settings:
        key = f"{name}: lags {lags}, λ {lam:g}"
        cell = out[key] = {"after": {}, "after_one": {}, "alarm": {}}
        cell["dpca_before"] = rates(intime.pca_today(fit, lags=lags, lam=lam,
                                                     confidence=CONFIDENCE), test, dist, lags)
        cell["dpca_after"] = rates(intime.pca_alarm(fit, lags=lags, lam=lam,
                                                    confidence=CONFIDENCE), test, dist, lags)
        for s in seeds:
            alarm, monitor = after_alarm(fit, columns, lags=lags, lam=lam, hidden=HIDDEN[name],
                                         seed=s, epochs=epochs)
            cell["after"][s] = rates(alarm, test, dist, lags)
            cell["alarm"][s] = list(monitor.model_.monitoring.alarm_names())
            if name == "30,15" or (name, lags, lam) == RECOMMENDED:
                alarm, _ = after_alarm(fit[:1], columns, lags=lags, lam=lam,
                                       hidden=HIDDEN[name], seed=s, epochs=epochs)
                cell["after_one"][s] = rates(alarm, test, dist, lags)
        print(f"{key} done", file=sys.stderr, flush=True)
    return out


def pct(x):
    return f"{100 * x:.1f}"


def table(out, seeds):
    lines = ["worst false alarms over the 8 unseen normal runs, worst seed (each seed) / mean "
             "detection over the 25 detectable disturbances / mean delay in rows; target "
             "3.5 % (2.5 % for the recommended setting), persistence 2/3", "",
             "| code: setting | alarm | five runs | one run | DPCA before | DPCA after |",
             "|---|---|---|---|---|---|"]

    def cell(c):
        if not c:
            return ""
        fa = [c[s]["false_worst"] for s in seeds]
        return (f"**{pct(max(fa))}** ({' '.join(pct(x) for x in fa)}) / "
                f"{pct(np.mean([c[s]['detection'] for s in seeds]))} / "
                f"{np.mean([c[s]['delay'] for s in seeds]):.0f}")

    def one(c):
        return f"{pct(c['false_worst'])} / {pct(c['detection'])} / {c['delay']:.0f}"

    for key, c in out.items():
        mark = (" (recommended)" if key == f"{RECOMMENDED[0]}: lags {RECOMMENDED[1]}, "
                f"λ {RECOMMENDED[2]:g}" else "")
        alarm = " or ".join(sorted({" + ".join(c["alarm"][s]) for s in seeds}))
        lines.append(f"| {key}{mark} | {alarm.replace('_ewma_out', '~')} | {cell(c['after'])} | "
                     f"{cell(c['after_one'])} | {one(c['dpca_before'])} | "
                     f"{one(c['dpca_after'])} |")
    lines += ["", "detection per disturbance, mean over seeds (five runs; DPCA after):", ""]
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
    p.add_argument("--only", choices=["recommended"], help="the recommended setting alone")
    p.add_argument("--json")
    opts = p.parse_args(argv)
    import torch

    torch.set_num_threads(1)
    seeds = [int(s) for s in opts.seeds.split(",")]
    started = time.perf_counter()
    out = run(seeds, opts.epochs, opts.cache,
              [RECOMMENDED] if opts.only == "recommended" else SETTINGS)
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
