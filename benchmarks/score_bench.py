"""kavelin-score on generated files: rows per second and peak memory.

For each size (1 M and 10 M rows of 10 columns by default) the script writes a
CSV file into a temporary folder, trains a small model on its first rows, and
runs in separate processes

- the command: CSV in, CSV out; CSV in, Parquet out; CSV in, --alarms-only;
- its bare pieces: reading the file in chunks alone, the scoring core (NumPy
  forward pass and the scores frame) alone on chunks already in memory, and
  writing a scores table of the same size alone,

so that the command's time can be set against the sum of its parts. Peak
memory is each process's maximum resident set size (the measuring process
stays small, since a child's figure starts from its parent's).

    python benchmarks/score_bench.py                 # 1 M and 10 M rows
    python benchmarks/score_bench.py --rows 200000   # a quick look
    python benchmarks/score_bench.py --json out.json

Each output is removed once measured and the data at the end (give --keep DIR
to generate the data there and keep it); at 10 M rows the folder needs about
1.7 GB for the data and 5 GB for one scores file at a time.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

COLUMNS = [f"v{i}" for i in range(10)]
CHUNK = 100_000
COMMAND_RUNS = [
    ("csv -> csv", ["--out", "{tmp}/scores.csv"]),
    ("csv -> parquet", ["--out", "{tmp}/scores.parquet"]),
    ("csv -> csv --alarms-only", ["--out", "{tmp}/alarms.csv", "--alarms-only"]),
]
PIECES = ["read", "score", "write"]


# ---------------------------------------------------------------- data

def generate(path, rows, seed=0):
    """rows of 10 correlated variables, written with pyarrow's CSV writer in
    blocks, with a few disturbed rows so that alarms exist."""
    import numpy as np
    import pyarrow as pa
    import pyarrow.csv as pcsv

    rng = np.random.default_rng(seed)
    mix = rng.normal(size=(3, len(COLUMNS)))
    block = 500_000
    with pcsv.CSVWriter(str(path), pa.schema([(c, pa.float64()) for c in COLUMNS])) as writer:
        for start in range(0, rows, block):
            n = min(block, rows - start)
            latent = rng.normal(size=(n, 3))
            values = 50.0 + latent @ mix + rng.normal(scale=0.05, size=(n, len(COLUMNS)))
            values[rng.random(n) < 0.001, 0] += 5.0
            writer.write_table(pa.table({c: values[:, i] for i, c in enumerate(COLUMNS)}))


def make_model(data, path):
    """A model trained by kavelin-train itself on the first rows, so that it
    holds whatever the command records (the monitoring limits included)."""
    import pandas as pd

    head = os.path.join(os.path.dirname(path), "train.csv")
    pd.read_csv(data, nrows=2000).to_csv(head, index=False)
    done = subprocess.run([sys.executable, "-m", "kavelin_cli.train", head, "--hidden", "6,3",
                           "--epochs", "100", "--seed", "0", "--quiet", "--out", path],
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:
        raise SystemExit(f"training the benchmark's model failed:\n{done.stderr}")
    os.unlink(head)


# ---------------------------------------------------------------- pieces

def piece(name, data, model, out):
    """One bare piece, run in a worker process; returns the rows it handled."""
    from kavelin_cli import outputs, score, tables
    from kavelin_cli.scoring import Scorer

    options = tables.ReadOptions(sep=",")
    if name == "read":
        _, chunks = tables.read_chunks(data, options, CHUNK)
        return sum(len(chunk) for chunk in chunks)
    scorer = Scorer.load(model)
    _, chunks = tables.read_chunks(data, options, CHUNK)
    first = next(chunks)
    rows = sum(len(chunk) for chunk in chunks) + len(first)
    if name == "score":
        start = time.perf_counter()
        done = 0
        while done < rows:
            scorer.score(first.iloc[: min(CHUNK, rows - done)])
            done += min(CHUNK, rows - done)
        return rows, time.perf_counter() - start
    scores = scorer.score(first)
    start = time.perf_counter()
    with outputs.open_output(out, binary=True) as handle:
        writer = score.ScoresWriter(handle, "csv")
        done = 0
        while done < rows:
            n = min(CHUNK, rows - done)
            writer.write(scores.iloc[:n].set_axis(range(done, done + n)))
            done += n
        writer.close()
    return rows, time.perf_counter() - start


def _worker(argv):
    if argv[0] == "setup":  # kept out of the measuring process, whose peak its children inherit
        rows, data, model = argv[1:]
        generate(data, int(rows))
        make_model(data, model)
        return
    name, data, model, out = argv
    import pandas  # noqa: F401  (imports are not part of a piece's time)
    import pyarrow.csv  # noqa: F401

    start = time.perf_counter()
    result = piece(name, data, model, out)
    if isinstance(result, tuple):  # time of the piece alone, set-up excluded
        rows, seconds = result
    else:
        rows, seconds = result, time.perf_counter() - start
    print(json.dumps({"rows": rows, "seconds": seconds}))


# ---------------------------------------------------------------- measuring

def peak_rss_mib(argv):
    start = time.perf_counter()
    process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out = process.stdout.read()
    err = process.stderr.read()
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    seconds = time.perf_counter() - start
    if process.returncode != 0:
        raise SystemExit(f"{' '.join(argv)} failed:\n{err.decode()}")
    return seconds, usage.ru_maxrss / 1024.0, out.decode()


def measure(rows, tmp):
    data, model = os.path.join(tmp, "data.csv"), os.path.join(tmp, "model.json")
    subprocess.run([sys.executable, __file__, "--worker", "setup", str(rows), data, model],
                   check=True)
    size = os.path.getsize(data) / 2**20
    result = {"rows": rows, "file_mib": round(size, 1), "command": {}, "pieces": {}}
    score_cmd = [sys.executable, "-m", "kavelin_cli.score", model, data]
    for label, extra in COMMAND_RUNS:
        argv = [a.format(tmp=tmp) for a in extra]
        seconds, rss, _ = peak_rss_mib(score_cmd + argv)
        os.unlink(argv[1])  # the scores of 10 M rows take gigabytes
        result["command"][label] = {"seconds": seconds, "rows_per_s": rows / seconds,
                                    "peak_rss_mib": rss}
    for name in PIECES:
        piece_out = os.path.join(tmp, "piece.csv")
        _, rss, out = peak_rss_mib([sys.executable, __file__, "--worker", name, data, model,
                                    piece_out])
        if os.path.exists(piece_out):
            os.unlink(piece_out)
        seconds = json.loads(out)["seconds"]
        result["pieces"][name] = {"seconds": seconds, "rows_per_s": rows / seconds,
                                  "peak_rss_mib": rss}
    parts = sum(p["seconds"] for p in result["pieces"].values())
    result["sum_of_parts_s"] = parts
    result["csv_to_csv_over_parts"] = result["command"]["csv -> csv"]["seconds"] / parts
    return result


def print_table(results):
    print(f"{'rows':>11} {'what':<26} {'seconds':>8} {'rows/s':>11} {'peak RSS MiB':>13}")
    for r in results:
        for group in ("command", "pieces"):
            for label, m in r[group].items():
                what = label if group == "command" else f"piece: {label}"
                print(f"{r['rows']:>11,} {what:<26} {m['seconds']:>8.2f} "
                      f"{m['rows_per_s']:>11,.0f} {m['peak_rss_mib']:>13.0f}")
        print(f"{r['rows']:>11,} {'sum of the pieces':<26} {r['sum_of_parts_s']:>8.2f}   "
              f"csv -> csv / sum = {r['csv_to_csv_over_parts']:.2f}  "
              f"(file {r['file_mib']:.0f} MiB)")
    if len(results) >= 2:
        small, big = results[0], results[-1]
        ratio = (big["command"]["csv -> csv"]["peak_rss_mib"]
                 / small["command"]["csv -> csv"]["peak_rss_mib"])
        print(f"peak RSS of csv -> csv at {big['rows']:,} rows / at {small['rows']:,} rows: "
              f"{ratio:.2f}")


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if argv and argv[0] == "--worker":
        return _worker(argv[1:])
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--rows", default="1000000,10000000",
                   help="comma-separated file sizes in rows (default 1000000,10000000)")
    p.add_argument("--json", metavar="PATH", help="also write the figures as JSON")
    p.add_argument("--keep", metavar="DIR", help="generate the files in DIR and keep them")
    args = p.parse_args(argv)
    sizes = [int(n) for n in args.rows.split(",")]
    tmp = args.keep or tempfile.mkdtemp(prefix="score-bench-")
    os.makedirs(tmp, exist_ok=True)
    try:
        results = []
        for rows in sizes:
            folder = os.path.join(tmp, str(rows))
            os.makedirs(folder, exist_ok=True)
            results.append(measure(rows, folder))
            if not args.keep:
                shutil.rmtree(folder, ignore_errors=True)
    finally:
        if not args.keep:
            shutil.rmtree(tmp, ignore_errors=True)
    print_table(results)
    if args.json:
        with open(args.json, "w", encoding="utf-8") as handle:
            json.dump(results, handle, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
