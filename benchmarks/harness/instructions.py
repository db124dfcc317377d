"""Instructions under callgrind, counted only around the call (counting starts
off and is switched on by a client request): one call with the real libraries,
with the share spent inside the module's shared library, and the own cost per
step with the stand-ins, free of timing noise; for both, the functions where
the module spends more than the twin. Where valgrind cannot run the stack, the
section says so and the rest goes on."""

import glob
import pathlib
import shutil
import subprocess
import tempfile

from . import callgrind
from .common import (BATCH_SIZE, TARGETS, WORKLOADS, emit, load_side, make_data, quiet_stdout,
                     batches_per_epoch, ratio, setting)
from .report import fmt, verdict
from .standins import load_with_stand_ins

NAME = "callgrind"
KEY = "callgrind"
NOTE = "callgrind (module and twin in parallel, takes a while) ..."
TIMED = False

TIMEOUT = 1200  # seconds for one valgrind process
RUNS = [(kind, side) for kind in ("real", "own") for side in ("module", "twin")]


# --------------------------------------------------------------------------
# Worker (run inside valgrind)


def worker(opts):
    requests = callgrind.Callgrind()
    if not requests.on_valgrind():
        raise SystemExit("the callgrind worker must run under valgrind")
    if opts.stand_ins:
        worker_stand_ins(opts, requests)
        return
    import torch
    torch.set_num_threads(1)
    mod = load_side(opts.side, opts.twin_as_module)
    epochs = setting("callgrind_epochs", opts.quick)
    with quiet_stdout():
        for workload in opts.workloads:
            layer = WORKLOADS[workload]["layer"]
            data = make_data(workload)
            torch.manual_seed(0)
            mod.ae_train(layer, data, 1, BATCH_SIZE)  # warm-up, not counted
            torch.manual_seed(0)
            with requests.counting(f"{opts.side}:{workload}"):
                mod.ae_train(layer, data, epochs, BATCH_SIZE)
    emit({"epochs": epochs})


def worker_stand_ins(opts, requests):
    """Own cost in instructions: one call without steps, one with."""
    stand_ins, sides = load_with_stand_ins((opts.side,), opts.twin_as_module)
    train = sides[opts.side].ae_train
    epochs = setting("callgrind_own_epochs", opts.quick)
    with quiet_stdout():
        for workload in opts.workloads:
            w = WORKLOADS[workload]
            stand_ins.configure(w["layer"], w["rows"])
            train(w["layer"], stand_ins.A, epochs, BATCH_SIZE)  # warm-up
            for e in (0, epochs):
                with requests.counting(f"{opts.side}:{workload}:{e}"):
                    train(w["layer"], stand_ins.A, e, BATCH_SIZE)
    emit({"epochs": epochs})


# --------------------------------------------------------------------------
# Driver side


def start(run):
    """Start the valgrind processes, all at once: real libraries and stand-ins,
    one process per side each. Returns the function that waits for them and
    sums up their dumps."""
    valgrind = shutil.which("valgrind")
    if valgrind is None:
        return lambda: {"available": False, "reason": "valgrind is not installed"}
    if run.opts.callgrind_dir:
        scratch = None
        workdir = pathlib.Path(run.opts.callgrind_dir).resolve()
        workdir.mkdir(parents=True, exist_ok=True)
        for old in workdir.glob("callgrind-*"):
            shutil.rmtree(old)
    else:
        scratch = tempfile.TemporaryDirectory(prefix="kavelin-bench-")
        workdir = pathlib.Path(scratch.name)
    procs = {}
    for kind, side in RUNS:
        outdir = workdir / f"callgrind-{kind}-{side}"
        outdir.mkdir()
        cmd = callgrind.command(valgrind, f"{outdir}/callgrind.out") + \
            run.command(NAME) + ["--side", side]
        if kind == "own":
            cmd.append("--stand-ins")
        log = open(outdir / "log.txt", "w")
        procs[kind, side] = (subprocess.Popen(cmd, env=run.env, stdout=log,
                                              stderr=subprocess.STDOUT,
                                              stdin=subprocess.DEVNULL), outdir, log)

    def finish():
        try:
            cg = collect(procs, run.library, run.opts)
        finally:
            if scratch is not None:
                scratch.cleanup()
        if scratch is None:
            cg["dumps"] = str(workdir)
        return cg

    return finish


def collect(procs, library_path, opts):
    results = {"available": True, "real": {}, "own": {}}
    for (kind, side), (proc, outdir, log) in procs.items():
        try:
            proc.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        log.close()
        dumps = {}
        for path in glob.glob(str(outdir / "callgrind.out*")):
            label, per_object, per_function = callgrind.parse(path)
            if label:
                dumps[label] = callgrind.dump_entry(per_object, per_function, library_path)
        if proc.returncode != 0 or not dumps:
            tail = (outdir / "log.txt").read_text(errors="replace").splitlines()[-15:]
            return {"available": False,
                    "reason": f"the {kind}/{side} run under valgrind failed "
                              f"(exit {proc.returncode})",
                    "log_tail": tail}
        if kind == "real":
            for label, entry in dumps.items():
                results["real"].setdefault(label.split(":")[1], {})[side] = entry
            continue
        epochs = setting("callgrind_own_epochs", opts.quick)
        for workload in opts.workloads:
            call = dumps[f"{side}:{workload}:0"]
            full = dumps[f"{side}:{workload}:{epochs}"]
            steps = epochs * batches_per_epoch(WORKLOADS[workload]["rows"])
            entry = {"steps": steps,
                     "per_step": (full["instructions"] - call["instructions"]) / steps,
                     "call_without_steps": call["instructions"],
                     "call_without_steps_functions": call["_functions"],
                     "with_steps": full}
            if library_path is not None:
                entry["library_per_step"] = (full["library_instructions"]
                                             - call["library_instructions"]) / steps
            # The interpreter's own bytecode evaluation, the twin's counterpart of
            # the module's library.
            evaluation = [k for k in full["_functions"] if k.endswith(":_PyEval_EvalFrameDefault")]
            entry["eval_loop_per_step"] = sum(full["_functions"].get(k, 0)
                                              - call["_functions"].get(k, 0)
                                              for k in evaluation) / steps
            results["own"].setdefault(workload, {})[side] = entry
    for res in results["real"].values():
        res["ratio"] = ratio(res["module"]["instructions"], res["twin"]["instructions"])
        res["differences"] = function_differences(res["module"]["_functions"],
                                                  res["twin"]["_functions"])
    for res in results["own"].values():
        res["ratio"] = ratio(res["module"]["per_step"], res["twin"]["per_step"])
        per_step = {}
        for side in ("module", "twin"):
            full = res[side]["with_steps"]["_functions"]
            call = res[side]["call_without_steps_functions"]
            per_step[side] = {k: full.get(k, 0) - call.get(k, 0) for k in set(full) | set(call)}
        res["differences_per_step"] = function_differences(per_step["module"], per_step["twin"],
                                                           res["module"]["steps"])
        res["differences_call_without_steps"] = function_differences(
            res["module"]["call_without_steps_functions"],
            res["twin"]["call_without_steps_functions"])
    strip_private(results)
    return results


def function_differences(module, twin, scale=1.0, count=12):
    """Where the module spends more (and less) than the twin, per function."""
    keys = set(module) | set(twin)
    diffs = sorted(((module.get(k, 0) - twin.get(k, 0)) / scale, k) for k in keys)
    return {"module_more": [[k, round(v, 1)] for v, k in diffs[::-1][:count] if v > 0],
            "module_less": [[k, round(v, 1)] for v, k in diffs[:count] if v < 0]}


def strip_private(value):
    """Drop the per-function tables that only the differences need."""
    if isinstance(value, dict):
        for key in [k for k in value if k.startswith("_") or k.endswith("_functions")
                    and k != "library_top_functions"]:
            del value[key]
        for v in value.values():
            strip_private(v)


# --------------------------------------------------------------------------
# Table


def rows(report):
    cg = report[KEY]
    if not cg.get("available"):
        return
    for w in report["workloads"]:
        res = cg["real"][w]
        yield (w, f"instructions (M, {report['settings']['callgrind_epochs']} ep)",
               f"{res['module']['instructions'] / 1e6:.1f}",
               f"{res['twin']['instructions'] / 1e6:.1f}", fmt(res["ratio"], ".4f"), "<= 0.99",
               verdict(res["ratio"], TARGETS["instructions_ratio"]))
        share = res["module"].get("library_share")
        if share is not None:
            yield (w, "  share in kavelin's library", f"{share * 100:.3f}%", "", "", "<= 0.5%",
                   verdict(share, TARGETS["library_share"]))
        res = cg["own"][w]
        yield (w, "own instructions/step (stand-ins)", f"{res['module']['per_step']:.0f}",
               f"{res['twin']['per_step']:.0f}", fmt(res["ratio"], ".3f"), "<= 0.5",
               verdict(res["ratio"], TARGETS["own_cost_ratio"]))
        yield (w, "  of which kavelin's library / eval loop",
               f"{res['module'].get('library_per_step', 0):.0f} / "
               f"{res['module']['eval_loop_per_step']:.0f}",
               f"- / {res['twin']['eval_loop_per_step']:.0f}", "", "", "")
        yield (w, "own instructions/call without steps",
               str(res["module"]["call_without_steps"]), str(res["twin"]["call_without_steps"]),
               fmt(ratio(res["module"]["call_without_steps"],
                         res["twin"]["call_without_steps"]), ".3f"), "", "")


def notes(report):
    """The lines printed below the table: why callgrind did not measure, or the
    most expensive functions and the largest differences for the first workload."""
    cg = report[KEY]
    if not cg.get("available"):
        yield f"\ncallgrind: not measured: {cg.get('reason')}"
        for text in cg.get("log_tail", []):
            yield "    " + text
        return
    w = list(report["workloads"])[0]
    for kind, title in (("real", "one call"), ("own", "the call with stand-ins")):
        entry = cg[kind][w]["module"]
        entry = entry.get("with_steps", entry)
        funcs = entry.get("library_top_functions")
        if funcs:
            yield (f"\ncallgrind, {w}, {title}: "
                   "most expensive functions in kavelin's library (self Ir)")
            for fn, v in funcs[:8]:
                yield f"    {v:>10,}  {fn}"
        diffs = cg[kind][w].get("differences_per_step" if kind == "own" else "differences")
        if diffs:
            unit = "Ir per step" if kind == "own" else "Ir"
            yield (f"callgrind, {w}, {title}: where the module spends more than the twin "
                   f"({unit}, self cost per function)")
            for fn, v in diffs["module_more"][:10]:
                yield f"    {v:>+12,.1f}  {fn}"
