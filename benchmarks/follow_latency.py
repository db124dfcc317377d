#!/usr/bin/env python
"""Latency of kavelin-score --follow: from a row's arrival on standard input
to its score line on standard output.

    python benchmarks/follow_latency.py                 # 100 rows at 10 a second
    python benchmarks/follow_latency.py --rows 300 --rate 20

A small model is trained on scikit-learn's wine data; the scorer then reads a
pipe to which the rows are written one at a time at the given rate, and each
row's latency is the time from its write to the moment its score line can be
read. The median, the 95th percentile and the largest are printed (target:
the 95th percentile at most 50 ms at 10 rows a second).
"""

import argparse
import json
import os
import select
import subprocess
import sys
import tempfile
import time

import numpy as np


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--rows", type=int, default=100)
    p.add_argument("--rate", type=float, default=10.0, help="rows a second")
    p.add_argument("--json", help="also write the figures here")
    opts = p.parse_args(argv)
    from sklearn.datasets import load_wine

    frame = load_wine(as_frame=True).data
    with tempfile.TemporaryDirectory() as folder:
        data, model = os.path.join(folder, "wine.csv"), os.path.join(folder, "model.json")
        frame.to_csv(data, index=False)
        subprocess.run([sys.executable, "-m", "kavelin_monitor", "train", data, "--hidden", "6,3",
                        "--epochs", "50", "--seed", "0", "--quiet", "--out", model],
                       check=True, capture_output=True)
        child = subprocess.Popen([sys.executable, "-m", "kavelin_monitor", "score", model, "-",
                                  "--follow"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, bufsize=0)
        rows = [",".join(repr(float(v)) for v in frame.iloc[i % len(frame)]) + "\n"
                for i in range(opts.rows)]
        child.stdin.write((",".join(frame.columns) + "\n").encode())
        latencies = []
        pending = b""
        header_seen = False
        period = 1.0 / opts.rate
        start = time.perf_counter()
        for i, row in enumerate(rows):
            time.sleep(max(0.0, start + i * period - time.perf_counter()))
            sent = time.perf_counter()
            child.stdin.write(row.encode())
            while True:
                ready, _, _ = select.select([child.stdout], [], [], 30.0)
                if not ready:
                    raise SystemExit(f"row {i}: no score line within 30 s")
                pending += os.read(child.stdout.fileno(), 1 << 16)
                lines = pending.split(b"\n")
                complete = [line for line in lines[:-1] if line]
                if not header_seen and complete:
                    header_seen = True
                    complete = complete[1:]
                    pending = b"\n".join(lines[1:])
                    lines = pending.split(b"\n")
                if complete:
                    pending = lines[-1]
                    latencies.append(time.perf_counter() - sent)
                    break
        child.stdin.close()
        child.wait(30)
    ms = np.asarray(latencies) * 1000.0
    figures = {"rows": opts.rows, "rate": opts.rate, "median_ms": float(np.median(ms)),
               "p95_ms": float(np.percentile(ms, 95)), "max_ms": float(ms.max())}
    print(f"kavelin-score --follow, {opts.rows} rows at {opts.rate:g} a second: latency "
          f"median {figures['median_ms']:.1f} ms, 95th percentile {figures['p95_ms']:.1f} ms, "
          f"largest {figures['max_ms']:.1f} ms (target: 95th percentile at most 50 ms)")
    if opts.json:
        with open(opts.json, "w", encoding="utf-8") as fh:
            json.dump(figures, fh, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
