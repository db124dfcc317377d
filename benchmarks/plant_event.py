#!/usr/bin/env python
"""The real plant record's event under the recommended time-aware setting:
first alarm, share of the event in alarm, alarm episodes outside it, the
warnings the training gives; one normal period, and the same period given
as several normal records.

    python benchmarks/plant_event.py            # seeds 0-4, a few minutes
    python benchmarks/plant_event.py --seeds 0 --lags 1 --lam 0.2 --json out.json

The record and split are benchmarks/plant.py's (training 2017-12-24 12:00 to
2018-01-02 00:00; scored the two days after; the event 2018-01-02
06:00-09:00). The setting: --hidden auto --lags 2 --ewma 0.1 --calibration
0.4 --persist 2/3 (--hidden, --lags, --lam to change it), through the
package as a user runs it:

* one period: `AutoencoderMonitor(...).fit(training period)`: its limits on
  the last 40 % of the rows;
* records of a day: the training period cut into records of --hours (24)
  each, fitted as several normal records (the last held out of training
  whole, the others' last 40 % with it for the limits, fitted across them);
  what a second normal period (or more) gives.
"""

import argparse
import json
import os
import sys
import warnings

for _name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_name, "1")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

import plant  # noqa: E402
from kavelin_monitor import AutoencoderMonitor, Scorer  # noqa: E402
from kavelin_monitor.notices import KavelinWarning  # noqa: E402

CONFIDENCE = 0.99
BY = pd.Timestamp("2018-01-02 06:30")


def summary(alarm, index):
    event = (index >= plant.EVENT[0]) & (index <= plant.EVENT[1])
    on = index[alarm & event]
    outside = alarm & ~event
    episodes = int(np.sum(outside[1:] & ~outside[:-1]) + (outside[0] if len(outside) else 0))
    before = index < plant.EVENT[0]
    return {"first": str(on[0]) if len(on) else None, "by_0630": bool(len(on) and on[0] <= BY),
            "event_share": float(np.mean(alarm[event])), "episodes_outside": episodes,
            "outside_share": float(np.mean(outside[~event])),
            "before_share": float(np.mean(alarm[before]))}


def fit(frames, seed, epochs, hidden, lags, lam):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", KavelinWarning)
        return AutoencoderMonitor(hidden=hidden, epochs=epochs, seed=seed, confidence=CONFIDENCE,
                                  lags=lags, ewma=lam, calibration=0.4, persist=(2, 3)).fit(
            frames if len(frames) > 1 else frames[0])


def after_alarm(monitor, scored):
    """The alarm of the scored days, through the package's Scorer."""
    return Scorer(monitor.model_).score(scored)["alarm"].to_numpy(bool)


def days(train, hours):
    """The training period as records of `hours` each (a last one of less
    than half that joined to the one before)."""
    step = pd.Timedelta(hours=hours)
    edges = list(pd.date_range(train.index[0], train.index[-1], freq=step))
    if train.index[-1] - edges[-1] < step / 2 and len(edges) > 1:
        edges.pop()
    bounds = edges[1:] + [train.index[-1] + pd.Timedelta(minutes=1)]
    return [train[(train.index >= a) & (train.index < b)] for a, b in zip(edges, bounds)]


def run(seed, epochs, hidden, lags, lam, hours, cache):
    train, scored = plant.load(cache)
    out = {}
    for name, frames in (("one period", [train]), (f"records of {hours} h", days(train, hours))):
        monitor = fit(frames, seed, epochs, hidden, lags, lam)
        mon = monitor.model_.monitoring
        out[name] = {**summary(after_alarm(monitor, scored), scored.index),
                     "records": len(frames), "warnings": monitor.warnings_,
                     "alarm": list(mon.alarm_names()),
                     "limits": {k: v for k, v in mon.limits_entry().items()},
                     "allowance": (None if mon.smoothing is None or mon.smoothing.q is None
                                   else mon.smoothing.q.allowance)}
    return out


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--cache")
    p.add_argument("--seeds", default="0,1,2,3,4")
    p.add_argument("--epochs", type=int, default=800)
    p.add_argument("--hidden", default="auto")
    p.add_argument("--lags", type=int, default=2)
    p.add_argument("--lam", type=float, default=0.1)
    p.add_argument("--hours", type=int, default=24)
    p.add_argument("--json")
    opts = p.parse_args(argv)
    import torch

    torch.set_num_threads(1)
    hidden = "auto" if opts.hidden == "auto" else tuple(int(w) for w in opts.hidden.split(","))
    results = {}
    print(f"real plant record, --hidden {opts.hidden} --lags {opts.lags} --ewma {opts.lam:g} "
          "--calibration 0.4 --persist 2/3; the event 2018-01-02 06:00-09:00")
    print()
    print("| seed | fitted on | first alarm in the event | by 06:30 | event in alarm "
          "| before it | episodes outside | outside in alarm | warnings |")
    print("|---:|---|---|---|---:|---:|---:|---:|---:|")
    for seed in (int(s) for s in opts.seeds.split(",")):
        r = results[seed] = run(seed, opts.epochs, hidden, opts.lags, opts.lam, opts.hours,
                                opts.cache)
        for name, v in r.items():
            print(f"| {seed} | {name} ({v['records']}) | {v['first'] or 'none'} | "
                  f"{'yes' if v['by_0630'] else 'no'} | {100 * v['event_share']:.1f} % | "
                  f"{100 * v['before_share']:.1f} % | {v['episodes_outside']} | "
                  f"{100 * v['outside_share']:.1f} % | {len(v['warnings'])} |")
    print()
    for seed, r in results.items():
        for name, v in r.items():
            print(f"seed {seed}, {name}: alarm {' or '.join(v['alarm'])}, smoothed limits "
                  f"Q {v['limits'].get('q_ewma')}, T² {v['limits'].get('t2_ewma')}, allowance "
                  f"{v['allowance']}")
            for text in v["warnings"]:
                print(f"  warning: {text}")
    if opts.json:
        with open(opts.json, "w", encoding="utf-8") as fh:
            json.dump(results, fh, indent=1, default=str)
    return 0


if __name__ == "__main__":
    sys.exit(main())
