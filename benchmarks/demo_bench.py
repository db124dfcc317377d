"""kavelin-train --demo against a bare script making the same ae_train call.

    python benchmarks/demo_bench.py              # 5 pairs, ~1 min
    python benchmarks/demo_bench.py --pairs 9
    python benchmarks/demo_bench.py --direct     # the bare script alone, once

The bare script loads scikit-learn's wine data, keeps the rows the demo
trains on (its calibration split with the demo's seed), and calls
kavelin.ae_train with the demo's layer, epochs, batch size and seed on one
thread, its progress lines thrown away. The demo does the same call and,
around it, the checks, the monitoring limits, the model file and the
training picture. The two run in turn, A B A B ..., each as a whole process
(the demo in a temporary folder, where it writes its files), and the table
gives each one's wall seconds and the ratio pair by pair, as medians.
"""

import argparse
import contextlib
import io
import os
import statistics
import subprocess
import sys
import tempfile
import time

from kavelin_monitor import stats
from kavelin_monitor.cli import train as train_cli


def direct():
    import kavelin
    import numpy as np
    import torch
    from sklearn.datasets import load_wine

    matrix = load_wine(as_frame=True).data.to_numpy(dtype=np.float64)
    split = stats.split_rows(len(matrix), stats.DEFAULT_CALIBRATION, seed=train_cli.DEMO_SEED)
    torch.set_num_threads(1)
    torch.manual_seed(train_cli.DEMO_SEED)
    with contextlib.redirect_stdout(io.StringIO()):
        kavelin.ae_train(list(train_cli.DEMO_LAYER), matrix[split.train],
                         train_cli.DEFAULT_EPOCHS, 64)


def timed(argv, cwd):
    start = time.perf_counter()
    subprocess.run(argv, cwd=cwd, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--direct", action="store_true", help="run the bare script once")
    p.add_argument("--pairs", type=int, default=5)
    args = p.parse_args(argv)
    if args.direct:
        direct()
        return 0
    demo = [sys.executable, "-m", "kavelin_monitor.cli.train", "--demo"]
    bare = [sys.executable, os.path.abspath(__file__), "--direct"]
    with tempfile.TemporaryDirectory(prefix="demo-bench-") as folder:
        timed(demo, folder)  # warm-up: the file cache, the pyc files
        timed(bare, folder)
        runs = []
        for _ in range(args.pairs):
            runs.append((timed(demo, folder), timed(bare, folder)))
    print(f"kavelin-train --demo against the bare ae_train call; medians of {args.pairs} pairs")
    print(f"demo {statistics.median(a for a, _ in runs):.2f} s, bare "
          f"{statistics.median(b for _, b in runs):.2f} s, demo/bare "
          f"{statistics.median(a / b for a, b in runs):.3f} "
          f"(min {min(a / b for a, b in runs):.3f}, max {max(a / b for a, b in runs):.3f})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
