#!/usr/bin/env python
"""What kavelin-score --follow costs: a backlog's throughput, and the CPU a
live record takes at a steady rate, with a static and a time-ordered model.

    python benchmarks/follow_cost.py                    # about two minutes
    python benchmarks/follow_cost.py --rows 100000 --seconds 10 --json out.json

A normal record of 52 correlated process variables and a time stamp column
(as a plant historian exports it; a few per cent of its rows in alarm) is
generated once into the cache folder
($KAVELIN_BENCH_CACHE, default ~/.cache/kavelin-bench); two models are
trained on its first rows with few epochs (their quality does not matter
here): a static one and a time-ordered one (--lags 2 --ewma 0.2). Then, for
each model, in processes of their own:

- batch: ``kavelin-score MODEL FILE --index-column time --out SCORES.csv``,
  the rate as for the backlog below;
- backlog: ``kavelin-score MODEL - --follow --index-column time --out
  SCORES.csv`` with the whole file on standard input (a monitor restarted
  and catching up); the rate is the rows over the wall time less that of the
  same command on a file of ten rows (the start-up: imports, the model);
- live: the same command on a pipe fed --rate rows a second for --seconds
  seconds; the child's CPU time (user + system, from /proc) over that time
  as a share of one core, and per row.

Targets: a backlog at least 50,000 rows/s with the static model and 25,000
with the time-ordered one; at 100 rows/s the time-ordered model within 15 %
of one core, a row's own work well under a millisecond.
"""

import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
import time

import numpy as np

WIDTH = 52
CACHE = os.environ.get("KAVELIN_BENCH_CACHE", os.path.expanduser("~/.cache/kavelin-bench"))
COMMAND = [sys.executable, "-m", "kavelin_monitor"]


def record(path, rows, seed=0):
    """rows of WIDTH variables driven by a few slow latent signals, and a
    time column a minute apart, written with pyarrow's CSV writer."""
    import pandas as pd

    if os.path.exists(path):
        return
    rng = np.random.default_rng(seed)
    # Slow latent drivers that return to their mean (AR(1)): a normal run,
    # whose rows the models trained on its start hold mostly in limits.
    shocks = rng.normal(size=(rows, 4))
    latent = np.zeros((rows, 4))
    for i in range(1, rows):
        latent[i] = 0.95 * latent[i - 1] + shocks[i]
    mix = rng.normal(size=(4, WIDTH))
    values = 50.0 + latent @ mix + rng.normal(scale=0.1, size=(rows, WIDTH))
    frame = pd.DataFrame(values, columns=[f"x{i + 1}" for i in range(WIDTH)])
    frame.insert(0, "time", pd.date_range("2026-01-01", periods=rows, freq="min")
                 .strftime("%Y-%m-%d %H:%M:%S"))
    partial = path + ".partial"
    frame.to_csv(partial, index=False, float_format="%.6g")
    os.replace(partial, path)


def train(data, out, *extra):
    if os.path.exists(out):
        return
    subprocess.run(COMMAND + ["train", data, "--index-column", "time", "--hidden", "20,8",
                              "--epochs", "20", "--batch-size", "256", "--seed", "0", "--quiet",
                              "--out", out + ".partial.json", *extra],
                   check=True, capture_output=True)
    os.replace(out + ".partial.json", out)


def head(source, target, lines):
    with open(source, "rb") as src, open(target, "wb") as dst:
        for _ in range(lines):
            dst.write(src.readline())


def timed(argv, stdin=None, said=None):
    start = time.perf_counter()
    with open(stdin, "rb") if stdin else open(os.devnull, "rb") as feed:
        done = subprocess.run(argv, stdin=feed, capture_output=True)
    if done.returncode:
        raise SystemExit(f"{' '.join(argv)}: exit {done.returncode}\n{done.stderr.decode()}")
    if said is not None:
        said.append(done.stderr.decode())
    return time.perf_counter() - start


def alarm_share(summary):
    """The share of rows in alarm that a summary gives ('alarms 123 (1.2%)')."""
    match = re.search(r"alarms \d+ \(([\d.]+)%\)", summary)
    return float(match.group(1)) / 100 if match else None


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as fh:
        fields = fh.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def live(model, data, rate, seconds, out):
    """The child's CPU share of one core while fed rate rows a second."""
    with open(data, "rb") as fh:
        header = fh.readline()
        rows = [fh.readline() for _ in range(int(rate * seconds) + int(rate * 2) + 1)]
    child = subprocess.Popen(COMMAND + ["score", model, "-", "--follow", "--index-column",
                                        "time", "--out", out],
                             stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, bufsize=0)
    child.stdin.write(header)
    period = 1.0 / rate
    warm = int(rate * 2)          # two seconds to settle (imports, the first rows)
    start = time.perf_counter()
    for i, row in enumerate(rows):
        time.sleep(max(0.0, start + i * period - time.perf_counter()))
        if i == warm:
            cpu0, wall0 = cpu_seconds(child.pid), time.perf_counter()
        child.stdin.write(row)
    time.sleep(period)
    cpu1, wall1 = cpu_seconds(child.pid), time.perf_counter()
    child.stdin.close()
    child.wait(60)
    counted = len(rows) - warm
    return (cpu1 - cpu0) / (wall1 - wall0), (cpu1 - cpu0) / counted


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--rows", type=int, default=200_000, help="rows of the backlog")
    p.add_argument("--rate", type=float, action="append",
                   help="rows a second of the live runs (repeatable; default 10 and 100)")
    p.add_argument("--seconds", type=float, default=20.0, help="length of each live run")
    p.add_argument("--repeat", type=int, default=3, help="timed runs of each (median)")
    p.add_argument("--json", help="also write the figures here")
    opts = p.parse_args(argv)
    rates = opts.rate or [10.0, 100.0]
    os.makedirs(CACHE, exist_ok=True)
    data = os.path.join(CACHE, f"follow-normal-{WIDTH}-{opts.rows}.csv")
    record(data, opts.rows)
    with tempfile.TemporaryDirectory() as folder:
        # Trained by the package measured, which may not read a newer one's files.
        models = {"static": os.path.join(folder, "static.json"),
                  "time-ordered": os.path.join(folder, "time.json")}
        training = os.path.join(folder, "train.csv")
        head(data, training, 5001)
        train(training, models["static"])
        train(training, models["time-ordered"], "--lags", "2", "--ewma", "0.2",
              "--calibration", "0.4")
        small = os.path.join(folder, "small.csv")
        head(data, small, 11)
        out = os.path.join(folder, "scores.csv")
        figures = {"rows": opts.rows, "width": WIDTH}
        for kind, model in models.items():
            batch = [COMMAND + ["score", model, data, "--index-column", "time", "--out", out]]
            follow = COMMAND + ["score", model, "-", "--follow", "--index-column", "time",
                                "--out", out]
            start_up = np.median([timed(follow, small) for _ in range(opts.repeat)])
            batch_start_up = np.median([timed(batch[0][:5] + [small] + batch[0][6:])
                                        for _ in range(opts.repeat)])
            said = []
            batch_s = np.median([timed(batch[0], said=said) for _ in range(opts.repeat)])
            backlog_s = np.median([timed(follow, data) for _ in range(opts.repeat)])
            one = {"alarm_share": alarm_share(said[-1]),
                   "batch_s": batch_s, "batch_start_up_s": batch_start_up,
                   "batch_rows_per_s": opts.rows / max(batch_s - batch_start_up, 1e-9),
                   "start_up_s": start_up, "backlog_s": backlog_s,
                   "backlog_rows_per_s": opts.rows / max(backlog_s - start_up, 1e-9)}
            for rate in rates:
                share, per_row = live(model, data, rate, opts.seconds, out)
                one[f"cpu_share_at_{rate:g}"] = share
                one[f"cpu_ms_per_row_at_{rate:g}"] = per_row * 1000.0
            figures[kind] = one
            share = one["alarm_share"]
            print(f"{kind} ({'?' if share is None else f'{share:.1%}'} of the rows in alarm): "
                  f"batch {one['batch_rows_per_s']:,.0f} rows/s; --follow backlog "
                  f"{one['backlog_rows_per_s']:,.0f} rows/s ({backlog_s:.2f} s, start-up "
                  f"{start_up:.2f} s); "
                  + "; ".join(f"at {rate:g} rows/s {one[f'cpu_share_at_{rate:g}']:.1%} of a core, "
                              f"{one[f'cpu_ms_per_row_at_{rate:g}']:.2f} ms CPU a row"
                              for rate in rates), flush=True)
    if opts.json:
        with open(opts.json, "w", encoding="utf-8") as fh:
            json.dump(figures, fh, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
