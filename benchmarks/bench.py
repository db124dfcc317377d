#!/usr/bin/env python
"""kavelin next to its plain-Python twin (benchmarks/twin.py).

    python benchmarks/bench.py            # full run, a few minutes
    python benchmarks/bench.py --quick    # fewer epochs and repeats

Measured on three workloads, side by side, with torch limited to one thread:

* wall time of one `ae_train` call, module and twin interleaved;
* the own cost per training step: the same call with every library replaced by
  trivial stand-ins (the same objects for both sides), so what remains is the
  module's own work, or the interpreter's for the twin, on top of the small
  cost of the stand-ins themselves, which both sides pay alike;
* instructions under callgrind, counted only around the call (instrumentation
  starts off and is switched on by a client request): one call with the real
  libraries, with the share spent inside the module's shared library, and the
  own cost per step with the stand-ins again, free of timing noise; for both,
  the functions where the module spends more than the twin. Where valgrind
  cannot run the stack, the table says so and the rest goes on;
* the time of `import kavelin` beyond importing its libraries;
* peak memory of one call (ru_maxrss growth and tracemalloc peak).

Every measurement runs in its own interpreter (this script started again with
--worker), so the figures do not depend on what ran before. The table is
printed and the figures are written as JSON (--json, default
benchmarks/results.json).

kavelin is taken from --module-dir if given, else from wherever `import
kavelin` finds it, else it is built with CMake into build/bench.
--twin-as-module runs a second copy of the twin in the module's place, which
checks the harness itself (every ratio should come out near 1).

This file is the command; each measurement is a module of benchmarks/harness/
(its worker, its summary and its rows of the table), beside the stand-ins,
callgrind's client requests and dump reader, and the reporting.
"""

import argparse
import os
import time

from harness import MEASUREMENTS, report as reporting, source
from harness.common import HERE, WORKLOADS, Run

BY_NAME = {m.NAME: m for m in MEASUREMENTS}


def drive(opts):
    parts = set(opts.only.split(",")) if opts.only else set(BY_NAME)
    chosen = [m for m in MEASUREMENTS if m.NAME in parts]
    directory, library = source.locate_module(opts)
    env = dict(os.environ)
    if directory is not None:
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(directory),
                                                          env.get("PYTHONPATH")]))
    env.setdefault("OMP_NUM_THREADS", "1")
    env["PYTHONHASHSEED"] = "0"
    run = Run(opts, env, library)
    report = reporting.header(opts, library)
    t_start = time.perf_counter()

    def note(text):
        print(f"[{time.perf_counter() - t_start:6.1f}s] {text}", flush=True)

    # Timed measurements first, one at a time, on a quiet machine.
    for m in chosen:
        if m.TIMED:
            note(m.NOTE)
            report[m.KEY] = m.measure(run)
    # Then valgrind and the memory runs, side by side: they measure counts and
    # peaks, not time. The last started is summed up first.
    pending = []
    for m in chosen:
        if not m.TIMED:
            note(m.NOTE)
            pending.append((m, m.start(run)))
    for m, finish in reversed(pending):
        report[m.KEY] = finish()
    note("done")
    report["seconds"] = time.perf_counter() - t_start
    return report


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="fewer epochs and repeats")
    parser.add_argument("--json", default=str(HERE / "results.json"),
                        help="where to write the figures (default: %(default)s)")
    parser.add_argument("--module-dir", help="directory that holds the built kavelin library")
    parser.add_argument("--twin-as-module", action="store_true",
                        help="run a second copy of the twin in the module's place")
    parser.add_argument("--callgrind-dir",
                        help="keep the callgrind dumps here (for callgrind_annotate)")
    parser.add_argument("--only", help="comma-separated subset of: " + ",".join(BY_NAME))
    parser.add_argument("--workloads", default=",".join(WORKLOADS),
                        help="comma-separated subset of: " + ",".join(WORKLOADS))
    parser.add_argument("--worker", choices=BY_NAME, help=argparse.SUPPRESS)
    parser.add_argument("--side", choices=("module", "twin"), help=argparse.SUPPRESS)
    parser.add_argument("--stand-ins", action="store_true", help=argparse.SUPPRESS)
    opts = parser.parse_args(argv)
    opts.workloads = [w for w in opts.workloads.split(",") if w]
    unknown = set(opts.workloads) - set(WORKLOADS)
    if unknown:
        parser.error(f"unknown workloads: {', '.join(sorted(unknown))}")
    if opts.worker:
        BY_NAME[opts.worker].worker(opts)
        return
    report = drive(opts)
    reporting.print_table(report, MEASUREMENTS)
    reporting.write(report, opts.json)


if __name__ == "__main__":
    main()
