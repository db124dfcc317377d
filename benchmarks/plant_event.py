#!/usr/bin/env python
"""The real plant record's event under time-aware settings: first alarm,
share of the event in alarm, alarm episodes outside it; today's library
beside the proposed treatment, with one normal period and with two.

    python benchmarks/plant_event.py            # about a minute
    python benchmarks/plant_event.py --seeds 0,1,2,3,4 --json out.json

The record and split are benchmarks/plant.py's (training 2017-12-24 12:00 to
2018-01-02 00:00; scored the two days after; the event 2018-01-02
06:00-09:00). The setting: --hidden 30,15 --lags L --ewma λ --calibration
0.4, --persist 2/3.

* before: the library as a user runs it, one file;
* moved calibration: the check the treatment comes with (prototype): the
  tag whose calibration rows (the last 40 %) lie furthest beyond the range
  the training rows span, and from when, in one line;
* after, one period: the proposed treatment (harness/intime.py) on the same
  network, fitted on the one training period;
* after, two periods: the training period taken as two normal records, cut
  where the calibration check says the plant moved; the network trained on
  the first 60 % of each, the limits fitted across the last 40 % of both.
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
from harness import intime  # noqa: E402
from kavelin_monitor import AutoencoderMonitor, Scorer, dynamics  # noqa: E402
from kavelin_monitor import stats as monitor  # noqa: E402
from kavelin_monitor.notices import KavelinWarning  # noqa: E402

CONFIDENCE = 0.99
BY = pd.Timestamp("2018-01-02 06:30")
MOVED = 0.25       # beyond the training range by more than this share of it


def moved_calibration(train, cal):
    """(tag, first time stamp, share of calibration rows beyond the training
    range widened by MOVED of it on each side) of the tag that left it most,
    or None."""
    lo, hi = train.min(), train.max()
    span = (hi - lo).where(hi > lo, 1.0)
    beyond = (cal > hi + MOVED * span) | (cal < lo - MOVED * span)
    share = beyond.mean()
    if not share.max() > 0.1:
        return None
    tag = share.idxmax()
    return tag, beyond[tag].idxmax(), float(share[tag])


def summary(alarm, index):
    event = (index >= plant.EVENT[0]) & (index <= plant.EVENT[1])
    on = index[alarm & event]
    outside = alarm & ~event
    episodes = int(np.sum(outside[1:] & ~outside[:-1]) + (outside[0] if len(outside) else 0))
    return {"first": str(on[0]) if len(on) else None, "by_0630": bool(len(on) and on[0] <= BY),
            "event_share": float(np.mean(alarm[event])), "episodes_outside": episodes,
            "outside_share": float(np.mean(outside[~event]))}


def fit(frame, seed, epochs, **settings):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", KavelinWarning)
        return AutoencoderMonitor(hidden=(30, 15), epochs=epochs, seed=seed,
                                  confidence=CONFIDENCE, **settings).fit(frame)


def after_alarm(model, periods, lags, ntrain, lam):
    """The proposed treatment: the one function to replace by the package's."""
    return intime.after(intime.network_series(model), periods, lags, ntrain, lam, 2, 3,
                        CONFIDENCE)


def run(seed, epochs, lags, lam, cache):
    train, scored = plant.load(cache)
    columns = list(train.columns)
    x, y = train.to_numpy(float), scored.to_numpy(float)
    est = fit(train, seed, epochs, lags=lags, ewma=lam, calibration=0.4)
    before = Scorer(est.model_, persist=(2, 3)).score(scored)["alarm"].to_numpy(bool)
    ntrain = len(monitor.split_rows(len(x) - lags, 0.4, tail=True).train)
    moved = moved_calibration(train.iloc[:ntrain], train.iloc[ntrain:])
    one = after_alarm(est.model_, [x], lags, ntrain, lam)(y)
    out = {"before": summary(before, scored.index), "after_one": summary(one, scored.index),
           "warnings": est.warnings_, "moved": None}
    if moved is not None:
        tag, when, share = moved
        out["moved"] = (f"the calibration rows from {when} leave the training range of {tag} "
                        f"({100 * share:.0f} % of them beyond it by more than "
                        f"{100 * MOVED:.0f} % of that range): fit on another calibration "
                        "period, give the periods as separate normal records, or recalibrate")
        cut = train.index.get_loc(when)
        periods = [x[:cut], x[cut:]]
        share = 0.6
        n2 = [int(round(share * (len(p) - lags))) for p in periods]
        rows = np.concatenate([dynamics.lagged(p, lags)[:n] for p, n in zip(periods, n2)])
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", KavelinWarning)
            net = AutoencoderMonitor(hidden=(30, 15), epochs=epochs, seed=seed,
                                     confidence=CONFIDENCE, calibration=0.0).fit(
                pd.DataFrame(rows, columns=dynamics.lag_names(columns, lags))).model_
        names = dynamics.lag_names(columns, lags)
        # The library leaves out the columns constant over these rows.
        used = [names.index(c) for c in net.columns]
        network = intime.network_series(net)

        def series(rows):
            return network(np.asarray(rows)[:, used])
        parts = [series(dynamics.lagged(p, lags)) for p in periods]
        det = intime.After([(r[:n], c[:n]) for (r, c), n in zip(parts, n2)],
                           [(r[n:], c[n:]) for (r, c), n in zip(parts, n2)],
                           lam, 2, 3, CONFIDENCE)
        r, c = series(dynamics.lagged(y, lags))
        two = np.r_[np.zeros(lags, dtype=bool), det.alarm(r, c)]
        out["after_two"] = summary(two, scored.index)
    return out


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--cache")
    p.add_argument("--seeds", default="0")
    p.add_argument("--epochs", type=int, default=800)
    p.add_argument("--lags", type=int, default=1)
    p.add_argument("--lam", type=float, default=0.2)
    p.add_argument("--json")
    opts = p.parse_args(argv)
    import torch

    torch.set_num_threads(1)
    results = {}
    print(f"real plant record, --lags {opts.lags} --ewma {opts.lam:g} --calibration 0.4, "
          "--persist 2/3; the event 2018-01-02 06:00-09:00")
    print()
    print("| seed | treatment | first alarm in the event | by 06:30 | event in alarm "
          "| episodes outside | outside in alarm |")
    print("|---:|---|---|---|---:|---:|---:|")
    for seed in (int(s) for s in opts.seeds.split(",")):
        r = results[seed] = run(seed, opts.epochs, opts.lags, opts.lam, opts.cache)
        for name in ("before", "after_one", "after_two"):
            if name in r:
                s = r[name]
                print(f"| {seed} | {name} | {s['first'] or 'none'} | {'yes' if s['by_0630'] else 'no'} "
                      f"| {100 * s['event_share']:.1f} % | {s['episodes_outside']} "
                      f"| {100 * s['outside_share']:.1f} % |")
    print()
    for seed, r in results.items():
        print(f"seed {seed}: moved calibration check: {r['moved'] or 'nothing moved'}")
        print(f"seed {seed}: the library's warnings: {len(r['warnings'])}")
    if opts.json:
        with open(opts.json, "w", encoding="utf-8") as fh:
            json.dump(results, fh, indent=1, default=str)
    return 0


if __name__ == "__main__":
    sys.exit(main())
