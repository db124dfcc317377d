"""The time of `import kavelin` beyond importing its libraries, each import in
a fresh interpreter."""

import importlib
import sys
import time

from .common import HERE, LIBRARIES, TARGETS, emit, summary
from .report import verdict

NAME = KEY = "import"
NOTE = "import time ..."
TIMED = True


def worker(opts):
    for name in LIBRARIES:
        importlib.import_module(name)
    if opts.side == "twin" or opts.twin_as_module:
        sys.path.insert(0, str(HERE))
        t0 = time.perf_counter()
        import twin  # noqa: F401
    else:
        t0 = time.perf_counter()
        import kavelin  # noqa: F401
    emit({"seconds": time.perf_counter() - t0})


def measure(run):
    runs = {"module": [], "twin": []}
    for _ in range(run.setting("import_runs")):
        for side in runs:
            runs[side].append(run.worker(NAME, ["--side", side])["seconds"])
    section = {side: summary([s * 1e3 for s in v]) for side, v in runs.items()}
    section["unit"] = "ms"
    return section


def rows(report):
    m, t = report[KEY]["module"], report[KEY]["twin"]
    yield ("-", "import beyond libraries ms (median)", f"{m['median']:.2f}",
           f"{t['median']:.2f}", "", "<= 2 ms", verdict(m["median"], TARGETS["import_ms"]))
