"""kavelin-score on generated files: time, CPU time and peak memory.

The script writes CSV files of 10 correlated columns into a cache folder
(kept, so later runs reuse them), trains a small model on the first rows with
kavelin-train, and runs each measurement in its own process; peak memory is
the process's maximum resident set size and CPU time its user + system time,
both from the operating system's accounting of the finished child, which a
small forking parent reaps (a child's peak starts from its parent's, so the
measuring process itself stays out of it). Where two settings are set against each other they run in turn,
A B A B ..., and the table gives the median of --repeat runs.

Measurements (--only, comma-separated; default all):

- ``chunks``: the old default (chunks of 100,000 rows, 2 chunks queued in the
  writer) against the current one (scoring.CHUNK_ROWS, ScoresWriter.AHEAD),
  CSV in, CSV out, at every --rows size: wall time and peak RSS, and the
  peak at the largest size over that at the smallest. --grid CHUNKS and
  --ahead DEPTHS (every pair of the two) or --pairs CHUNK:AHEAD,... add
  more settings to the same runs, to choose from;
- ``threads``: NumPy's BLAS pools left as they are (the command before
  --threads) against --threads 1, at --threads-rows rows, for CSV out,
  Parquet out and --summary-only: wall and CPU seconds;
- ``pictures``: peak RSS of a --plot run and of a --report run at every
  --rows size, and the same ratio largest / smallest;
- ``pieces``: the command (CSV and Parquet out, --alarms-only) beside its
  bare pieces at --threads-rows rows: reading the file in chunks alone, the
  scoring core alone on chunks already in memory, writing a scores table of
  the same size alone.

    python benchmarks/score_bench.py                            # all, ~25 min
    python benchmarks/score_bench.py --rows 300000,3000000 --only chunks
    python benchmarks/score_bench.py --only chunks --grid 5000,10000,50000 --ahead 1,3
    python benchmarks/score_bench.py --json out.json

At 10 M rows the data file takes about 1.7 GB of the cache folder and one
scores file up to 5 GB more while it is measured (removed right after).
"""

import argparse
import contextlib
import json
import os
import statistics
import subprocess
import sys
import time

COLUMNS = [f"v{i}" for i in range(10)]
OLD_CHUNK, OLD_AHEAD = 100_000, 2      # the defaults before the chunks were made smaller
ALL = ("chunks", "threads", "pictures", "pieces")
OUTPUTS = {
    "csv": ["--out", "{tmp}/scores.csv"],
    "parquet": ["--out", "{tmp}/scores.parquet"],
    "alarms-only": ["--out", "{tmp}/alarms.csv", "--alarms-only"],
    "summary-only": ["--summary-only"],
    "plot": ["--summary-only", "--plot", "{tmp}/chart.png"],
    "report": ["--summary-only", "--report", "{tmp}/report.html"],
}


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
    partial = path + ".partial"
    with pcsv.CSVWriter(partial, pa.schema([(c, pa.float64()) for c in COLUMNS])) as writer:
        for start in range(0, rows, block):
            n = min(block, rows - start)
            latent = rng.normal(size=(n, 3))
            values = 50.0 + latent @ mix + rng.normal(scale=0.05, size=(n, len(COLUMNS)))
            values[rng.random(n) < 0.001, 0] += 5.0
            writer.write_table(pa.table({c: values[:, i] for i, c in enumerate(COLUMNS)}))
    os.replace(partial, path)  # an interrupted run leaves no half file behind


def make_model(data, path):
    """A model trained by kavelin-train itself on the first rows, so that it
    holds whatever the command records (the monitoring limits included)."""
    import pandas as pd

    head = os.path.join(os.path.dirname(path), "train.csv")
    pd.read_csv(data, nrows=2000).to_csv(head, index=False)
    done = subprocess.run([sys.executable, "-m", "kavelin_monitor.cli.train", head,
                           "--hidden", "6,3", "--epochs", "100", "--seed", "0", "--quiet",
                           "--out", path],
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:
        raise SystemExit(f"training the benchmark's model failed:\n{done.stderr}")
    os.unlink(head)


def dataset(cache, rows):
    """The cached data file of rows rows (made on first use) and the model."""
    os.makedirs(cache, exist_ok=True)
    data = os.path.join(cache, f"data-{rows}.csv")
    model = os.path.join(cache, "model.json")
    if not os.path.exists(data) or not os.path.exists(model):
        # In a child: the measuring process must stay small.
        subprocess.run([sys.executable, __file__, "--worker", "setup", str(rows), data, model],
                       check=True)
    return data, model


# ---------------------------------------------------------------- workers

def piece(name, data, model, out):
    """One bare piece, run in a worker process; returns the rows it handled
    and the seconds of the piece alone (set-up excluded)."""
    from kavelin_monitor import outputs
    from kavelin_monitor.reading import ReadOptions, read_chunks
    from kavelin_monitor.scoring import CHUNK_ROWS as PIECE_CHUNK, Scorer

    options = ReadOptions(sep=",")
    start = time.perf_counter()
    if name == "read":
        _, chunks = read_chunks(data, options, PIECE_CHUNK)
        return sum(len(chunk) for chunk in chunks), time.perf_counter() - start
    scorer = Scorer.load(model)
    _, chunks = read_chunks(data, options, PIECE_CHUNK)
    first = next(chunks)
    rows = sum(len(chunk) for chunk in chunks) + len(first)
    if name == "score":
        start = time.perf_counter()
        done = 0
        while done < rows:
            scorer.score(first.iloc[: min(PIECE_CHUNK, rows - done)])
            done += min(PIECE_CHUNK, rows - done)
        return rows, time.perf_counter() - start
    scores = scorer.score(first)
    start = time.perf_counter()
    with outputs.open_output(out, binary=True) as handle:
        writer = outputs.ScoresWriter(handle, "csv")
        done = 0
        while done < rows:
            n = min(PIECE_CHUNK, rows - done)
            writer.write(scores.iloc[:n].set_axis(range(done, done + n)))
            done += n
        writer.close()
    return rows, time.perf_counter() - start


def command(ahead, blas, argv):
    """kavelin-score with argv, its writer queueing ahead chunks; blas
    'free' leaves NumPy's BLAS pools as they are, whatever --threads says
    (the command as it was before it capped them)."""
    from kavelin_monitor import outputs, scoring
    from kavelin_monitor.cli import score

    outputs.ScoresWriter.AHEAD = int(ahead)
    if blas == "free":
        scoring.blas_threads = lambda threads: contextlib.nullcontext()
    return score.main(argv)


def _worker(argv):
    kind, *rest = argv
    if kind == "setup":
        rows, data, model = rest
        generate(data, int(rows))
        if not os.path.exists(model):
            make_model(data, model)
        return 0
    if kind == "command":
        return command(rest[0], rest[1], rest[2:])
    name, data, model, out = argv
    import pandas  # noqa: F401  (imports are not part of a piece's time)
    import pyarrow.csv  # noqa: F401

    rows, seconds = piece(name, data, model, out)
    print(json.dumps({"rows": rows, "seconds": seconds}))
    return 0


# ---------------------------------------------------------------- measuring

def run(argv):
    """One measured child, started through a small forking parent that
    reports the child's own rusage, so the peak is that child's alone."""
    probe = [sys.executable, "-c", _PROBE, *argv]
    start = time.perf_counter()
    done = subprocess.run(probe, capture_output=True)
    seconds = time.perf_counter() - start
    if done.returncode != 0:
        raise SystemExit(f"{' '.join(argv)} failed:\n{done.stderr.decode()}")
    *out, last = done.stdout.decode().rstrip("\n").split("\n")
    usage = json.loads(last)
    return {"seconds": usage["wall"], "cpu": usage["cpu"], "rss": usage["rss"],
            "outer": seconds, "out": "\n".join(out)}


# The forking parent: runs the command, waits for it with wait4 and prints its
# wall time, CPU time and peak RSS as one JSON line after the command's output.
_PROBE = """
import json, os, sys, time
start = time.perf_counter()
pid = os.fork()
if pid == 0:
    try:
        os.execv(sys.argv[1], sys.argv[1:])
    finally:
        os._exit(127)
_, status, usage = os.wait4(pid, 0)
wall = time.perf_counter() - start
code = os.waitstatus_to_exitcode(status)
sys.stdout.flush()
print(json.dumps({"wall": wall, "cpu": usage.ru_utime + usage.ru_stime,
                  "rss": usage.ru_maxrss / 1024.0}))
sys.exit(code)
"""


def score_run(data, model, tmp, output, *, chunk, ahead, blas="capped", threads=1):
    extra = [a.format(tmp=tmp) for a in OUTPUTS[output]]
    argv = [sys.executable, __file__, "--worker", "command", str(ahead), blas,
            model, data, "--chunk-size", str(chunk), "--threads", str(threads), *extra]
    try:
        return run(argv)
    finally:
        for name in os.listdir(tmp):  # the scores of 10 M rows take gigabytes
            if name.startswith(("scores.", "alarms.", "chart.", "report.")):
                os.unlink(os.path.join(tmp, name))


def alternate(settings, repeat, measure):
    """measure(setting) for every setting in turn, repeat times; the median
    of each figure per setting."""
    runs = {key: [] for key in settings}
    for _ in range(repeat):
        for key in settings:
            runs[key].append(measure(key))
    return {key: {figure: statistics.median(r[figure] for r in rs)
                  for figure in ("seconds", "cpu", "rss")} | {"runs": len(rs)}
            for key, rs in runs.items()}


def note(text):
    print(f"# {time.strftime('%H:%M:%S')} {text}", file=sys.stderr, flush=True)


def measure_chunks(opts, sizes, tmp):
    from kavelin_monitor.outputs import ScoresWriter
    from kavelin_monitor.scoring import CHUNK_ROWS

    settings = [(OLD_CHUNK, OLD_AHEAD), (CHUNK_ROWS, ScoresWriter.AHEAD)]
    for chunk in opts.grid:
        for ahead in opts.ahead or [ScoresWriter.AHEAD]:
            if (chunk, ahead) not in settings:
                settings.append((chunk, ahead))
    for ahead in opts.ahead:
        if (CHUNK_ROWS, ahead) not in settings:
            settings.append((CHUNK_ROWS, ahead))
    for pair in opts.pairs:
        if pair not in settings:
            settings.append(pair)
    result = {}
    for rows in sizes:
        data, model = dataset(opts.cache, rows)
        note(f"chunks: {rows:,} rows, {len(settings)} settings x {opts.repeat}")
        figures = alternate(settings, opts.repeat, lambda s: score_run(
            data, model, tmp, "csv", chunk=s[0], ahead=s[1]))
        result[rows] = {f"{c} {a}": f for (c, a), f in figures.items()}
    return {"settings": [f"{c} {a}" for c, a in settings], "old": f"{OLD_CHUNK} {OLD_AHEAD}",
            "new": f"{CHUNK_ROWS} {ScoresWriter.AHEAD}", "by_rows": result}


def print_chunks(r):
    sizes = sorted(r["by_rows"])
    old = r["old"]
    print("\nCSV in, CSV out: chunk rows and writer queue (AHEAD); medians of "
          f"{r['by_rows'][sizes[0]][old]['runs']} alternated runs")
    print(f"{'chunk':>8} {'AHEAD':>5} " + " ".join(f"{f'{n:,} rows':>26}" for n in sizes)
          + f" {'RSS big/small':>13}")
    print(f"{'':>14} " + " ".join(f"{'wall s':>8} {'x old':>6} {'RSS MiB':>10}" for _ in sizes))
    for key in r["settings"]:
        chunk, ahead = key.split()
        cells = []
        for n in sizes:
            f, base = r["by_rows"][n][key], r["by_rows"][n][old]
            cells.append(f"{f['seconds']:>8.2f} {f['seconds'] / base['seconds']:>6.2f} "
                         f"{f['rss']:>10.0f}")
        growth = r["by_rows"][sizes[-1]][key]["rss"] / r["by_rows"][sizes[0]][key]["rss"]
        mark = " (old default)" if key == old else " (default)" if key == r["new"] else ""
        print(f"{int(chunk):>8,} {ahead:>5} " + " ".join(cells) + f" {growth:>13.2f}{mark}")


def measure_threads(opts, tmp):
    from kavelin_monitor.outputs import ScoresWriter
    from kavelin_monitor.scoring import CHUNK_ROWS

    rows = opts.threads_rows
    data, model = dataset(opts.cache, rows)
    result = {}
    for output in ("csv", "parquet", "summary-only"):
        note(f"threads: {rows:,} rows, {output} x {opts.repeat}")
        result[output] = alternate(["free", "capped"], opts.repeat, lambda blas: score_run(
            data, model, tmp, output, chunk=CHUNK_ROWS, ahead=ScoresWriter.AHEAD, blas=blas))
    return {"rows": rows, "by_output": result}


def print_threads(r):
    print(f"\nBLAS threads at {r['rows']:,} rows: left as they are (before) against "
          "--threads 1 (after); medians")
    print(f"{'output':<14} {'wall before':>11} {'wall after':>10} {'after/before':>12} "
          f"{'CPU before':>10} {'CPU after':>9} {'after/before':>12} {'CPU/wall after':>14}")
    for output, f in r["by_output"].items():
        b, a = f["free"], f["capped"]
        print(f"{output:<14} {b['seconds']:>11.2f} {a['seconds']:>10.2f} "
              f"{a['seconds'] / b['seconds']:>12.2f} {b['cpu']:>10.2f} {a['cpu']:>9.2f} "
              f"{a['cpu'] / b['cpu']:>12.2f} {a['cpu'] / a['seconds']:>14.2f}")


def measure_pictures(opts, sizes, tmp):
    from kavelin_monitor.outputs import ScoresWriter
    from kavelin_monitor.scoring import CHUNK_ROWS

    result = {}
    for rows in sizes:
        data, model = dataset(opts.cache, rows)
        note(f"pictures: {rows:,} rows x {opts.repeat}")
        result[rows] = alternate(["summary-only", "plot", "report"], opts.repeat,
                                 lambda output: score_run(data, model, tmp, output,
                                                          chunk=CHUNK_ROWS,
                                                          ahead=ScoresWriter.AHEAD))
    return result


def print_pictures(r):
    sizes = sorted(r)
    print("\nPeak RSS (MiB) with the pictures; medians")
    print(f"{'run':<14} " + " ".join(f"{f'{n:,} rows':>18}" for n in sizes)
          + f" {'RSS big/small':>13}")
    for output in ("summary-only", "plot", "report"):
        cells = [f"{r[n][output]['rss']:>8.0f} MiB {r[n][output]['seconds']:>5.1f} s"
                 for n in sizes]
        growth = r[sizes[-1]][output]["rss"] / r[sizes[0]][output]["rss"]
        print(f"{output:<14} " + " ".join(cells) + f" {growth:>13.2f}")


def measure_pieces(opts, tmp):
    from kavelin_monitor.outputs import ScoresWriter
    from kavelin_monitor.scoring import CHUNK_ROWS

    rows = opts.threads_rows
    data, model = dataset(opts.cache, rows)
    note(f"pieces: {rows:,} rows")
    result = {"rows": rows, "command": {}, "pieces": {}}
    for output in ("csv", "parquet", "alarms-only"):
        result["command"][output] = score_run(data, model, tmp, output, chunk=CHUNK_ROWS,
                                              ahead=ScoresWriter.AHEAD)
    for name in ("read", "score", "write"):
        out = os.path.join(tmp, "piece.csv")
        f = run([sys.executable, __file__, "--worker", name, data, model, out])
        if os.path.exists(out):
            os.unlink(out)
        f["seconds"] = json.loads(f["out"])["seconds"]
        result["pieces"][name] = f
    return result


def print_pieces(r):
    rows = r["rows"]
    print(f"\nThe command and its pieces at {rows:,} rows (one run each)")
    print(f"{'what':<22} {'seconds':>8} {'rows/s':>11} {'peak RSS MiB':>13}")
    for group in ("command", "pieces"):
        for label, f in r[group].items():
            what = f"csv -> {label}" if group == "command" else f"piece: {label}"
            print(f"{what:<22} {f['seconds']:>8.2f} {rows / f['seconds']:>11,.0f} "
                  f"{f['rss']:>13.0f}")
    parts = sum(f["seconds"] for f in r["pieces"].values())
    print(f"{'sum of the pieces':<22} {parts:>8.2f}   csv -> csv / sum = "
          f"{r['command']['csv']['seconds'] / parts:.2f}")


def numbers(text):
    return [int(n) for n in text.split(",") if n]


def pairs(text):
    return [tuple(int(n) for n in pair.split(":")) for pair in text.split(",") if pair]


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if argv and argv[0] == "--worker":
        return _worker(argv[1:])
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--rows", type=numbers, default=[300_000, 3_000_000, 10_000_000],
                   help="file sizes in rows for chunks and pictures (default "
                        "300000,3000000,10000000)")
    p.add_argument("--threads-rows", type=int, default=1_000_000,
                   help="file size for threads and pieces (default 1000000)")
    p.add_argument("--only", default=",".join(ALL), help=f"some of {','.join(ALL)}")
    p.add_argument("--repeat", type=int, default=3, help="alternated runs per setting")
    p.add_argument("--grid", type=numbers, default=[], help="more chunk sizes to try")
    p.add_argument("--ahead", type=numbers, default=[], help="more writer queue depths")
    p.add_argument("--pairs", type=pairs, default=[],
                   help="more settings as CHUNK:AHEAD,CHUNK:AHEAD")
    p.add_argument("--cache", default=os.path.join("/tmp", "kavelin-score-bench"),
                   help="folder of the generated data, kept between runs")
    p.add_argument("--json", metavar="PATH", help="also write the figures as JSON")
    args = p.parse_args(argv)
    chosen = args.only.split(",")
    tmp = os.path.join(args.cache, "out")
    os.makedirs(tmp, exist_ok=True)
    sizes = sorted(args.rows)
    results = {}
    if "chunks" in chosen:
        results["chunks"] = measure_chunks(args, sizes, tmp)
        print_chunks(results["chunks"])
    if "threads" in chosen:
        results["threads"] = measure_threads(args, tmp)
        print_threads(results["threads"])
    if "pictures" in chosen:
        results["pictures"] = measure_pictures(args, sizes, tmp)
        print_pictures(results["pictures"])
    if "pieces" in chosen:
        results["pieces"] = measure_pieces(args, tmp)
        print_pieces(results["pieces"])
    if args.json:
        with open(args.json, "w", encoding="utf-8") as handle:
            json.dump(results, handle, indent=1, default=str)
    return 0


if __name__ == "__main__":
    sys.exit(main())
