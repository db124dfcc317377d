"""The figures of one run: their header, the table on the terminal and the
JSON file. Each measurement module supplies its own rows."""

import datetime
import json
import os
import pathlib
import platform

from .common import SETTINGS, TARGETS, WORKLOADS, setting
from .source import git_commit

HEADER = ("workload", "measure", "kavelin", "twin", "ratio", "target", "")


def header(opts, library):
    """What the figures were measured on, before any figure."""
    return {
        "commit": git_commit(),
        "date": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
        "quick": opts.quick,
        "module": "twin (harness check)" if opts.twin_as_module else library,
        "python": platform.python_version(),
        "machine": platform.machine(),
        "cpus": os.cpu_count(),
        "workloads": {k: WORKLOADS[k] for k in opts.workloads},
        "targets": TARGETS,
        "settings": {k: setting(k, opts.quick) for k in SETTINGS},
    }


def fmt(v, pattern):
    return "-" if v is None else format(v, pattern)


def verdict(value, limit, noise=0.0):
    # "~ok": above the target by less than what the harness measures between
    # two identical copies of the twin (--twin-as-module).
    if value is None:
        return ""
    return "ok" if value <= limit else "~ok" if value <= limit * (1 + noise) else "MISS"


def print_table(report, measurements):
    """One line per figure, grouped by workload (figures of no single workload,
    marked "-", last), then each measurement's notes."""
    present = [m for m in measurements if m.KEY in report]
    order = {w: i for i, w in enumerate(report["workloads"])}
    rows = sorted((r for m in present for r in m.rows(report)),
                  key=lambda r: order.get(r[0], len(order)))
    widths = [max(len(str(r[i])) for r in rows + [HEADER]) for i in range(len(HEADER))]
    line = "  ".join("{:<%d}" % w for w in widths)
    print()
    print(f"kavelin {report['commit'] or ''}  ({'quick' if report['quick'] else 'full'} run, "
          f"module: {report['module']})")
    print(line.format(*HEADER))
    print(line.format(*("-" * w for w in widths)))
    for r in rows:
        print(line.format(*r))
    for m in present:
        notes = getattr(m, "notes", None)  # lines below the table, if it has any
        for text in notes(report) if notes else ():
            print(text)


def write(report, path):
    path = pathlib.Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(report, indent=2) + "\n")
    print(f"\nfigures written to {path}")
