"""Wall time of one ae_train call with the real libraries, module and twin
interleaved, torch on one thread."""

import gc
import time

from .common import (BATCH_SIZE, TARGETS, WORKLOADS, emit, load_side, make_data, quiet_stdout,
                     ratio, setting, summary)
from .report import fmt, verdict

NAME = KEY = "wall"
NOTE = "wall time ..."
TIMED = True


def worker(opts):
    import torch
    torch.set_num_threads(1)
    sides = {s: load_side(s, opts.twin_as_module) for s in ("module", "twin")}
    epochs = setting("wall_epochs", opts.quick)
    repeats = setting("wall_repeats", opts.quick)
    out = {}
    for workload in opts.workloads:
        layer = WORKLOADS[workload]["layer"]
        data = make_data(workload)
        first = {}
        with quiet_stdout():
            for side, mod in sides.items():  # warm-up, and the results to compare
                torch.manual_seed(0)
                first[side] = mod.ae_train(layer, data, epochs, BATCH_SIZE)
        identical = repr(first["module"][1:]) == repr(first["twin"][1:])
        times = {"module": [], "twin": []}
        order = list(sides)
        with quiet_stdout():
            for r in range(repeats):
                for side in (order if r % 2 == 0 else order[::-1]):
                    torch.manual_seed(r)
                    gc.collect()
                    t0 = time.perf_counter()
                    sides[side].ae_train(layer, data, epochs, BATCH_SIZE)
                    times[side].append(time.perf_counter() - t0)
        out[workload] = {"epochs": epochs, "identical_results": identical,
                         "module_s": summary(times["module"]), "twin_s": summary(times["twin"])}
    emit(out)


def measure(run):
    wall = run.worker(NAME)
    for res in wall.values():
        res["ratio"] = ratio(res["module_s"]["median"], res["twin_s"]["median"])
        res["ratio_of_minima"] = ratio(res["module_s"]["min"], res["twin_s"]["min"])
    return wall


def rows(report):
    for w in report["workloads"]:
        res = report[KEY][w]
        m, t = res["module_s"], res["twin_s"]
        yield (w, f"wall ms ({res['epochs']} ep, median [min-max])",
               f"{m['median'] * 1e3:.1f} [{m['min'] * 1e3:.1f}-{m['max'] * 1e3:.1f}]",
               f"{t['median'] * 1e3:.1f} [{t['min'] * 1e3:.1f}-{t['max'] * 1e3:.1f}]",
               fmt(res["ratio"], ".3f"), "<= 1", verdict(res["ratio"], TARGETS["wall_ratio"], 0.03))
        yield (w, "  ratio of the fastest runs", "", "", fmt(res["ratio_of_minima"], ".3f"), "", "")
        if not res["identical_results"]:
            yield (w, "  results differ from the twin!", "", "", "", "", "MISS")
