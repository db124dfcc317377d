"""Peak memory of one call: the growth of ru_maxrss and the tracemalloc peak,
one worker per side and workload, all at once (they measure peaks, not time)."""

import gc
import resource

from .common import (BATCH_SIZE, TARGETS, WORKLOADS, emit, load_side, make_data, quiet_stdout,
                     ratio, setting)
from .report import fmt, verdict

NAME = KEY = "memory"
NOTE = "peak memory ..."
TIMED = False


def worker(opts):
    import torch
    torch.set_num_threads(1)
    import tracemalloc
    mod = load_side(opts.side, opts.twin_as_module)
    workload = opts.workloads[0]
    layer = WORKLOADS[workload]["layer"]
    epochs = setting("memory_epochs", opts.quick)
    data = make_data(workload)
    with quiet_stdout():
        torch.manual_seed(0)
        mod.ae_train(layer, make_data(workload, rows=BATCH_SIZE), 1, BATCH_SIZE)  # warm-up
        gc.collect()
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        torch.manual_seed(0)
        mod.ae_train(layer, data, epochs, BATCH_SIZE)
        after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        gc.collect()
        tracemalloc.start()
        torch.manual_seed(0)
        mod.ae_train(layer, data, epochs, BATCH_SIZE)
        peak = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
    emit({"maxrss_growth_kib": after - before, "tracemalloc_peak_bytes": peak,
          "epochs": epochs})


def start(run):
    """Start every worker; returns the function that waits for them and sums up."""
    procs = {(side, w): run.start(NAME, ["--side", side], [w])
             for w in run.opts.workloads for side in ("module", "twin")}

    def finish():
        memory = {}
        for (side, w), proc in procs.items():
            memory.setdefault(w, {})[side] = run.result(proc)
        for res in memory.values():
            res["maxrss_ratio"] = ratio(res["module"]["maxrss_growth_kib"],
                                        res["twin"]["maxrss_growth_kib"])
            res["tracemalloc_ratio"] = ratio(res["module"]["tracemalloc_peak_bytes"],
                                             res["twin"]["tracemalloc_peak_bytes"])
        return memory

    return finish


def rows(report):
    for w in report["workloads"]:
        res = report[KEY][w]
        yield (w, "maxrss growth KiB", str(res["module"]["maxrss_growth_kib"]),
               str(res["twin"]["maxrss_growth_kib"]), fmt(res["maxrss_ratio"], ".3f"), "<= 1",
               verdict(res["maxrss_ratio"], TARGETS["memory_ratio"], 0.25))
        yield (w, "tracemalloc peak KiB", f"{res['module']['tracemalloc_peak_bytes'] / 1024:.1f}",
               f"{res['twin']['tracemalloc_peak_bytes'] / 1024:.1f}",
               fmt(res["tracemalloc_ratio"], ".3f"), "<= 1",
               verdict(res["tracemalloc_ratio"], TARGETS["memory_ratio"], 0.002))
