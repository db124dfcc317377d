"""One epoch of kavelin.ae_train on a long table, with and without the cyclic
garbage collector paused (training.collector_paused) around the call.

    python benchmarks/train_bench.py                      # 1 M rows, ~4 min
    python benchmarks/train_bench.py --rows 200000 --repeat 1
    python benchmarks/train_bench.py --batch-sizes 64,4096 --json out.json

The table is 13 correlated columns (layer 13,6,3), torch on one thread, as
kavelin-train runs it. Each call runs in a fresh interpreter (the data made
and torch imported before the clock starts), the two ways in turn, A B A B
..., and the table gives the median of --repeat calls per batch size, the
seconds spent in collections (timed with gc.callbacks) and whether the two
ways returned bit-identical results (the scaler, weights, limits and result
record, compared as the exact bytes of their values).
"""

import argparse
import contextlib
import gc
import hashlib
import io
import json
import os
import statistics
import subprocess
import sys
import time

LAYER = [13, 6, 3]
WAYS = ("plain", "paused")


def table(rows, seed=0):
    import numpy as np

    rng = np.random.default_rng(seed)
    latent = rng.normal(size=(rows, 3))
    mix = rng.normal(size=(3, LAYER[0]))
    return 20.0 + latent @ mix + rng.normal(scale=0.1, size=(rows, LAYER[0]))


def digest(result):
    """The exact bytes of everything ae_train returned, hashed."""
    import numpy as np

    scaler, model, spe, r2, record = result
    h = hashlib.sha256()

    def feed(value):
        if isinstance(value, dict):
            for key in sorted(value):
                h.update(str(key).encode())
                feed(value[key])
        elif isinstance(value, (list, tuple)):
            for item in value:
                feed(item)
        else:
            h.update(np.asarray(value, dtype=np.float64).tobytes())

    feed([scaler.data_min_, scaler.data_max_, scaler.scale_, scaler.min_])
    feed(model)
    feed([spe, r2])
    feed(record)
    return h.hexdigest()


def worker(way, rows, batch_size, seed):
    import kavelin
    import torch

    from kavelin_monitor.training import collector_paused

    torch.set_num_threads(1)
    matrix = table(rows)
    spent = {"gc": 0.0, "collections": 0}
    started = [0.0]

    def timing(phase, info):
        if phase == "start":
            started[0] = time.perf_counter()
        else:
            spent["gc"] += time.perf_counter() - started[0]
            spent["collections"] += 1

    gc.collect()
    torch.manual_seed(seed)
    pause = collector_paused() if way == "paused" else contextlib.nullcontext()
    gc.callbacks.append(timing)
    start = time.perf_counter()
    with contextlib.redirect_stdout(io.StringIO()), pause:
        result = kavelin.ae_train(list(LAYER), matrix, 1, batch_size)
    seconds = time.perf_counter() - start
    gc.callbacks.remove(timing)
    print(json.dumps({"seconds": seconds, "gc": spent["gc"],
                      "collections": spent["collections"], "digest": digest(result)}))


def one(way, rows, batch_size, seed):
    env = dict(os.environ, OMP_NUM_THREADS="1", PYTHONHASHSEED="0")
    done = subprocess.run([sys.executable, __file__, "--worker", way, str(rows),
                           str(batch_size), str(seed)],
                          capture_output=True, text=True, env=env)
    if done.returncode != 0:
        raise SystemExit(f"the {way} call at batch size {batch_size} failed:\n{done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if argv and argv[0] == "--worker":
        way, rows, batch_size, seed = argv[1:]
        return worker(way, int(rows), int(batch_size), int(seed))
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--rows", type=int, default=1_000_000)
    p.add_argument("--batch-sizes", default="64,1024,4096")
    p.add_argument("--repeat", type=int, default=3, help="calls of each way per batch size")
    p.add_argument("--seed", type=int, default=0)
    p.add_argument("--json", metavar="PATH", help="also write the figures as JSON")
    args = p.parse_args(argv)
    sizes = [int(n) for n in args.batch_sizes.split(",")]
    results = {}
    for batch_size in sizes:
        runs = {way: [] for way in WAYS}
        for i in range(args.repeat):
            for way in (WAYS if i % 2 == 0 else WAYS[::-1]):
                runs[way].append(one(way, args.rows, batch_size, args.seed))
                print(f"# {time.strftime('%H:%M:%S')} batch {batch_size} {way}: "
                      f"{runs[way][-1]['seconds']:.2f} s", file=sys.stderr, flush=True)
        results[batch_size] = runs
    print(f"One epoch of ae_train, {args.rows:,} rows x {LAYER[0]} columns, layer "
          f"{','.join(map(str, LAYER))}, one thread; medians of {args.repeat} calls each")
    print(f"{'batch':>6} {'plain s':>8} {'GC s':>6} {'GC %':>5} {'paused s':>9} {'GC s':>6} "
          f"{'paused/plain':>12} {'identical':>9}")
    for batch_size, runs in results.items():
        plain = statistics.median(r["seconds"] for r in runs["plain"])
        paused = statistics.median(r["seconds"] for r in runs["paused"])
        gc_plain = statistics.median(r["gc"] for r in runs["plain"])
        gc_paused = statistics.median(r["gc"] for r in runs["paused"])
        same = len({r["digest"] for way in WAYS for r in runs[way]}) == 1
        print(f"{batch_size:>6} {plain:>8.2f} {gc_plain:>6.2f} {100 * gc_plain / plain:>5.0f} "
              f"{paused:>9.2f} {gc_paused:>6.2f} {paused / plain:>12.2f} "
              f"{'yes' if same else 'NO':>9}")
    if args.json:
        with open(args.json, "w", encoding="utf-8") as handle:
            json.dump(results, handle, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
