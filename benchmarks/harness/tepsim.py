"""Tennessee Eastman runs made with a simulator from the package index
(`tep-studio`, pinned in benchmarks/requirements.txt; it compiles a C
extension at install, so it needs a C compiler), kept in a cache folder and
reused: never written into the repository.

    from harness import tepsim
    X = tepsim.normal(1)              # (960, 52): 48 h of normal operation
    Y = tepsim.disturbed(4, 1)        # (960, 52): disturbance 4 from row 160
    tepsim.make([tepsim.Run(...), ...], jobs=2)   # many at once

    python benchmarks/harness/tepsim.py --plan benchmark   # the benchmark's runs
    python benchmarks/harness/tepsim.py --seed 7 --disturbance 4

What a run is:

* the simulator's closed loop (the decentralised PI control shipped with it,
  its default integration step of 0.0005 h), started from the base steady
  state with a measurement-noise and disturbance seed of the run's own;
* WARMUP_HOURS (30 h) thrown away first: the closed loop drifts for about
  25 h after its start before it settles into normal operation (block means
  of 5 h up to 24 standard deviations from the settled level at the start,
  about 1 after 30 h, the plant's own slow variation);
* then one sample every 3 minutes (0.05 h, the classic sampling), 52
  variables in the classic order: x1-x41 the 41 published measurements
  (XMEAS 1-41; the analysers' sample-and-hold is the simulator's own) and
  x42-x52 the first 11 manipulated variables as applied (XMV 1-11; the
  agitator, XMV 12, is left out as in the classic records). Under this
  controller XMV 5 (compressor recycle valve) and XMV 9 (stripper steam
  valve) stay constant: x46 and x50 are constant columns;
* a disturbance run switches one of the simulator's 28 disturbances
  (IDV 1-28, at full amplitude) on at row ONSET (160: after 8 h of normal
  operation, as in the classic test records) and keeps it on;
* HOURS (48 h, 960 rows) per run unless said otherwise. A run that the
  plant's own safety system shuts down ends at its last sample before the
  shutdown (`Run.rows` then is shorter; `made(...)` says so).

The seed: run seed s gives the simulator's generator the odd 31-bit number
that numpy's SeedSequence(s) draws, so that nearby seeds are not nearby
states of its linear congruential generator.

Each run is one `.npz` file in <cache>/tep-studio-0.2.0/, named by its
settings (seed, disturbance, onset, rows, warm-up) and written under a
temporary name first, so that a run stopped half way leaves nothing that
looks finished.
"""

from __future__ import annotations

import argparse
import dataclasses
import os
import pathlib
import sys
import time
from concurrent.futures import ProcessPoolExecutor

import numpy as np

SIMULATOR = "tep-studio"
VERSION = "0.2.0"
SAMPLE_HOURS = 0.05     # 3 minutes
STEP_HOURS = 0.0005     # the simulator's control interval and integration step
WARMUP_HOURS = 30.0
HOURS = 48.0
ONSET = 160             # 0-based row where a disturbance starts
DISTURBANCES = range(1, 29)
COLUMNS = [f"x{i + 1}" for i in range(52)]
CONSTANT = ("x46", "x50")   # XMV 5 and XMV 9 under the shipped controller

# Seeds of the benchmark's runs: five normal runs to fit on, eight normal runs
# only ever scored, and the disturbance runs. Kept apart by thousands so that
# a plan that grows never reuses a seed.
TRAIN_SEEDS = (1001, 1002, 1003, 1004, 1005, 1006)
TEST_SEEDS = (2001, 2002, 2003, 2004, 2005, 2006, 2007, 2008)
DISTURBANCE_SEED = 3000     # + the disturbance's number


@dataclasses.dataclass(frozen=True)
class Run:
    seed: int
    disturbance: int | None = None     # IDV number, None: normal operation
    onset: int = ONSET                 # rows of normal operation before it
    hours: float = HOURS
    warmup: float = WARMUP_HOURS

    @property
    def rows(self) -> int:
        return int(round(self.hours / SAMPLE_HOURS))

    def key(self) -> str:
        what = "normal" if self.disturbance is None else f"idv{self.disturbance:02d}-on{self.onset}"
        return f"{what}-seed{self.seed}-{self.rows}rows-warm{self.warmup:g}h"


def cache_folder(given: str | None = None) -> pathlib.Path:
    root = given or os.environ.get("KAVELIN_BENCH_CACHE") or "~/.cache/kavelin-bench"
    return pathlib.Path(os.path.expanduser(root)) / f"{SIMULATOR}-{VERSION}"


def generator_seed(seed: int) -> float:
    """The simulator's seed for run seed `seed`: odd, below 2**31."""
    drawn = int(np.random.SeedSequence(seed).generate_state(1, dtype=np.uint32)[0])
    return float((drawn >> 1) | 1)


def simulate(run: Run) -> tuple[np.ndarray, bool]:
    """(rows, 52) samples of one run and whether the plant shut down."""
    try:
        from tep_studio import ClosedLoopSimulation
    except ImportError as exc:  # a benchmark dependency, not the package's
        raise SystemExit(f"the simulated plant needs {SIMULATOR}=={VERSION} "
                         "(pip install -r benchmarks/requirements.txt)") from exc
    per_sample = int(round(SAMPLE_HOURS / STEP_HOURS))
    skip = int(round(run.warmup / SAMPLE_HOURS))
    start = run.warmup + run.onset * SAMPLE_HOURS
    off, on = np.zeros(28), np.zeros(28)
    if run.disturbance is not None:
        on[run.disturbance - 1] = 1.0

    def schedule(hours: float) -> np.ndarray:
        # The sample of row ONSET is the first taken with the disturbance on.
        return on if hours >= start - SAMPLE_HOURS + STEP_HOURS / 2 else off

    sim = ClosedLoopSimulation(control_interval=STEP_HOURS,
                               horizon=run.warmup + run.hours + STEP_HOURS / 2)
    # record_every keeps steps 0, per_sample, ...: the samples at 0.0005 h +
    # k·0.05 h, one every 3 minutes.
    result = sim.run(seed=generator_seed(run.seed), disturbance_schedule=schedule,
                     record_every=per_sample)
    kept = [r for r in result.results if not r.shutdown_status["terminated"]][skip:]
    rows = np.array([np.r_[r.measurements, r.implemented_action[:11]] for r in kept],
                    dtype=np.float64).reshape(-1, 52)
    return rows[:run.rows], bool(result.terminated)


def path(run: Run, cache: str | None = None) -> pathlib.Path:
    return cache_folder(cache) / f"{run.key()}.npz"


def load(run: Run, cache: str | None = None) -> np.ndarray:
    """The samples of a run: from the cache, or simulated and cached first."""
    where = path(run, cache)
    if not where.exists():
        made(run, cache)
    with np.load(where) as stored:
        return stored["rows"]


def made(run: Run, cache: str | None = None) -> str:
    """Simulate a run into the cache unless it is there; a line saying what was done."""
    where = path(run, cache)
    if where.exists():
        return f"{run.key()}: cached"
    where.parent.mkdir(parents=True, exist_ok=True)
    started = time.perf_counter()
    rows, shut = simulate(run)
    partial = where.with_name(f".{where.name}.{os.getpid()}.tmp")
    with open(partial, "wb") as fh:
        np.savez(fh, rows=rows, shutdown=shut, seed=run.seed,
                 disturbance=-1 if run.disturbance is None else run.disturbance,
                 onset=run.onset, warmup=run.warmup, simulator=f"{SIMULATOR}=={VERSION}")
    os.replace(partial, where)
    note = f", SHUT DOWN after {len(rows)} rows" if shut else ""
    return f"{run.key()}: simulated in {time.perf_counter() - started:.0f} s{note}"


def make(runs, cache: str | None = None, jobs: int = 2) -> None:
    """Every run of `runs` in the cache, `jobs` simulations at a time."""
    missing = [r for r in runs if not path(r, cache).exists()]
    if not missing:
        return
    print(f"simulating {len(missing)} Tennessee Eastman runs into {cache_folder(cache)}",
          file=sys.stderr, flush=True)
    if jobs <= 1:
        for r in missing:
            print("  " + made(r, cache), file=sys.stderr, flush=True)
        return
    with ProcessPoolExecutor(max_workers=jobs) as pool:
        for line in pool.map(made, missing, [cache] * len(missing)):
            print("  " + line, file=sys.stderr, flush=True)


def normal(seed: int, cache: str | None = None, **settings) -> np.ndarray:
    return load(Run(seed, **settings), cache)


def disturbed(disturbance: int, seed: int | None = None, cache: str | None = None,
              **settings) -> np.ndarray:
    if seed is None:
        seed = DISTURBANCE_SEED + disturbance
    return load(Run(seed, disturbance, **settings), cache)


def benchmark_plan() -> list[Run]:
    """The runs the benchmarks use."""
    return ([Run(s) for s in TRAIN_SEEDS] + [Run(s) for s in TEST_SEEDS]
            + [Run(DISTURBANCE_SEED + d, d) for d in DISTURBANCES])


def names() -> list[str]:
    """What each column is, from the simulator's own lists (needs it installed)."""
    import tep_studio

    meas = [f"{m[0]} ({m[1]})" for m in tep_studio.list_measurements()]
    mvs = [f"{m[0]} ({m[1]})" for m in tep_studio.list_manipulated_variables()][:11]
    return meas + mvs


def main(argv=None) -> int:
    p = argparse.ArgumentParser(description="Make Tennessee Eastman runs into the cache.")
    p.add_argument("--cache", help="default $KAVELIN_BENCH_CACHE or ~/.cache/kavelin-bench")
    p.add_argument("--plan", choices=("benchmark",), help="every run the benchmarks use")
    p.add_argument("--seed", type=int)
    p.add_argument("--disturbance", type=int, choices=DISTURBANCES)
    p.add_argument("--jobs", type=int, default=2)
    opts = p.parse_args(argv)
    runs = benchmark_plan() if opts.plan else []
    if opts.seed is not None:
        runs.append(Run(opts.seed, opts.disturbance))
    if not runs:
        p.error("give --plan or --seed")
    make(runs, opts.cache, opts.jobs)
    for r in runs:
        print(path(r, opts.cache))
    return 0


if __name__ == "__main__":
    sys.exit(main())
