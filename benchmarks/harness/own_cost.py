"""Own cost per training step: the same call with every library replaced by
the stand-ins (the same objects for both sides), so what remains is the
module's own work, or the interpreter's for the twin."""

import statistics
import time

from .common import BATCH_SIZE, TARGETS, WORKLOADS, emit, quiet_stdout, ratio, setting
from .report import fmt, verdict
from .standins import load_with_stand_ins

NAME = "own"
KEY = "own_cost"
NOTE = "own cost with stand-in libraries ..."
TIMED = True


def worker(opts):
    stand_ins, sides = load_with_stand_ins(("module", "twin"), opts.twin_as_module)
    epochs = setting("own_epochs", opts.quick)
    repeats = setting("own_repeats", opts.quick)
    out = {}
    order = list(sides)
    for workload in opts.workloads:
        w = WORKLOADS[workload]
        stand_ins.configure(w["layer"], w["rows"])
        steps = epochs * len(stand_ins.batches)
        times = {(side, e): [] for side in sides for e in (0, epochs)}
        with quiet_stdout():
            for side in sides.values():  # warm-up
                side.ae_train(w["layer"], stand_ins.A, epochs, BATCH_SIZE)
            for r in range(repeats):
                for e in (0, epochs):
                    for side in (order if r % 2 == 0 else order[::-1]):
                        train = sides[side].ae_train
                        t0 = time.perf_counter_ns()
                        train(w["layer"], stand_ins.A, e, BATCH_SIZE)
                        times[side, e].append(time.perf_counter_ns() - t0)
        res = {"epochs": epochs, "steps": steps}
        for side in sides:
            call = statistics.median(times[side, 0])
            full = statistics.median(times[side, epochs])
            res[side] = {
                "per_step_ns": (full - call) / steps,
                "call_without_steps_ns": call,
                "per_step_spread_ns": [(min(times[side, epochs]) - call) / steps,
                                       (max(times[side, epochs]) - call) / steps],
            }
        out[workload] = res
    emit(out)


def measure(run):
    own = run.worker(NAME)
    for res in own.values():
        res["ratio"] = ratio(res["module"]["per_step_ns"], res["twin"]["per_step_ns"])
    return own


def rows(report):
    for w in report["workloads"]:
        res = report[KEY][w]
        yield (w, "own ns/step (stand-ins)", f"{res['module']['per_step_ns']:.0f}",
               f"{res['twin']['per_step_ns']:.0f}", fmt(res["ratio"], ".3f"), "<= 0.5",
               verdict(res["ratio"], TARGETS["own_cost_ratio"]))
        yield (w, "own us/call without steps",
               f"{res['module']['call_without_steps_ns'] / 1e3:.1f}",
               f"{res['twin']['call_without_steps_ns'] / 1e3:.1f}",
               fmt(ratio(res["module"]["call_without_steps_ns"],
                         res["twin"]["call_without_steps_ns"]), ".3f"), "", "")
