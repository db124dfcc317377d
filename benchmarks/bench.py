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
"""

import argparse
import contextlib
import ctypes
import datetime
import gc
import glob
import importlib.util
import itertools
import json
import mmap
import os
import pathlib
import platform
import re
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
TWIN_PATH = HERE / "twin.py"
RESULT_MARK = "@@result "

WORKLOADS = {
    "small": {"rows": 2000, "cols": 8, "layer": [8, 4, 2]},
    "wide": {"rows": 5000, "cols": 50, "layer": [50, 20, 5]},
    "deep": {"rows": 2000, "cols": 16, "layer": [16, 12, 8, 4, 2]},
}
BATCH_SIZE = 64

# Epochs and repeats per measurement: (full run, --quick).
SETTINGS = {
    "wall_epochs": (5, 2),
    "wall_repeats": (15, 3),
    "own_epochs": (40, 10),
    "own_repeats": (61, 9),
    "callgrind_epochs": (2, 1),
    "callgrind_own_epochs": (10, 4),
    "import_runs": (9, 3),
    "memory_epochs": (2, 1),
}

# The libraries that kavelin imports, in its order; `import kavelin` is timed
# after these.
LIBRARIES = ("json", "torch", "numpy", "pandas", "torch.nn", "torch.utils.data",
             "torch.autograd", "sklearn.metrics", "sklearn.preprocessing")

# Module globals replaced by stand-ins for the own-cost measurement.
STAND_IN_GLOBALS = ("torch", "np", "nn", "Data", "Variable", "r2_score", "MinMaxScaler")

TARGETS = {
    "own_cost_ratio": 0.5,
    "wall_ratio": 1.0,
    "instructions_ratio": 0.99,
    "library_share": 0.005,
    "import_ms": 2.0,
    "memory_ratio": 1.0,
}


def setting(name, quick):
    return SETTINGS[name][1 if quick else 0]


# --------------------------------------------------------------------------
# Loading the two sides


def load_twin(name="kavelin_twin"):
    found = importlib.util.spec_from_file_location(name, TWIN_PATH)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def load_side(side, twin_as_module):
    """The module under test ('module') or the twin ('twin')."""
    if side == "twin":
        return load_twin()
    if twin_as_module:
        return load_twin("twin_as_module")
    import kavelin
    return kavelin


def make_data(workload, rows=None):
    import numpy as np
    w = WORKLOADS[workload]
    rng = np.random.default_rng(2020)
    data = rng.normal(size=(w["rows"], w["cols"])) * rng.uniform(0.5, 20, w["cols"])
    data += rng.uniform(-50, 50, w["cols"])
    return data if rows is None else data[:rows]


@contextlib.contextmanager
def quiet_stdout():
    """Progress lines go to /dev/null (through a real file, as in use)."""
    with open(os.devnull, "w") as sink, contextlib.redirect_stdout(sink):
        yield


def emit(result):
    sys.__stdout__.write(RESULT_MARK + json.dumps(result) + "\n")
    sys.__stdout__.flush()


def summary(samples):
    samples = sorted(samples)
    q = statistics.quantiles(samples, n=4) if len(samples) > 1 else [samples[0]] * 3
    return {"median": statistics.median(samples), "min": samples[0], "max": samples[-1],
            "q1": q[0], "q3": q[2], "n": len(samples)}


# --------------------------------------------------------------------------
# Worker: wall time with the real libraries


def worker_wall(opts):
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


# --------------------------------------------------------------------------
# Worker: own cost with stand-in libraries


def const(value):
    """A callable of no arguments, implemented in C, that returns `value`."""
    return itertools.repeat(value).__next__


# A C-level method that returns its object itself: `__enter__` of mmap, a plain
# method descriptor (METH_NOARGS). As a class attribute of an mmap subclass it
# behaves like torch's tensor methods: it lives on the type, so a caller that
# fetches the attribute first gets a new bound method, and the interpreter's
# method call does not.
_returns_self = mmap.mmap.__enter__


def _c_object(cls):
    """An instance of a stand-in class derived from mmap (one anonymous byte)."""
    return cls(-1, 1)


class StandIns:
    """Trivial stand-ins for every library object that ae_train touches.

    One object `T` serves as every tensor and every array. The operations of a
    training step (Variable, float, the two stacks, the loss, zero_grad,
    backward, step) are C-level, so the stand-ins add as little as possible on
    top of the code under test; the methods among them are methods of the type,
    as with the real libraries. What runs once per call may be plain Python. The
    same instance serves both sides.
    """

    def __init__(self):
        class FakeTensor(mmap.mmap):
            float = numpy = backward = _returns_self
            data = property(_returns_self)

            # Used once per call or once per progress line: indexing, %.4f,
            # the arithmetic of the routine, tolist().
            def __getitem__(self, index):
                return self

            def __float__(self):
                return 0.25

            def __mul__(self, other):
                return self

            __rmul__ = __sub__ = __rsub__ = __mul__

            def tolist(self):
                return [0.25]

        class FakeOptimizer(mmap.mmap):
            zero_grad = step = _returns_self

        T = _c_object(FakeTensor)
        optimizer = _c_object(FakeOptimizer)
        to_tensor = {T: T}.__getitem__  # one argument in, T out, in C

        class FakeModule:
            """Base class of AutoEncoder and RMSELoss in place of torch.nn.Module:
            calling an instance calls its forward directly (no hooks, no
            registration, no frame of the stand-in's own)."""
            def __init_subclass__(cls):
                cls.__call__ = cls.__dict__["forward"]

            eval = staticmethod(const(None))
            parameters = staticmethod(const([T] * 4))

        class FakeScaler:
            data_max_ = data_min_ = data_range_ = min_ = scale_ = T

            def fit_transform(self, data):
                return T

            def inverse_transform(self, data):
                return T

        def column_statistic(a, axis=None):
            return T

        self.A = self.T = T
        self.Module = FakeModule
        self.batches = [[T, T]]
        self.torch = ns(from_numpy=to_tensor,
                        optim=ns(Adam=lambda params: optimizer),
                        mean=lambda tensor, dim=None, keepdim=False: tensor,
                        sqrt=to_tensor)
        self.np = ns(max=column_statistic, min=column_statistic, average=column_statistic,
                     std=column_statistic, mean=column_statistic, array=lambda values: T)
        # {}.get(decoded, b_y) returns b_y: a two-argument loss in C.
        self.nn = ns(Module=FakeModule, Linear=lambda n_in, n_out: None, Sigmoid=const(None),
                     Sequential=lambda *layers: to_tensor, MSELoss=lambda **kw: {}.get)
        self.Data = ns(TensorDataset=lambda *tensors: None,
                       DataLoader=lambda dataset, batch_size, shuffle: self.batches)
        self.Variable = to_tensor
        self.r2_score = lambda y_true, y_pred: 0.5
        self.MinMaxScaler = FakeScaler

    def configure(self, layer, rows):
        """Shape the loop like the real one: the batches of one epoch, and two
        parameters per linear layer."""
        self.batches[:] = [[self.T, self.T]] * -(-rows // BATCH_SIZE)
        self.Module.parameters = staticmethod(const([self.T] * (4 * (len(layer) - 1))))


def ns(**attrs):
    import types
    return types.SimpleNamespace(**attrs)


def load_with_stand_ins(side_names, twin_as_module):
    """Import the sides with the stand-ins in place of every library."""
    for name in LIBRARIES:
        importlib.import_module(name)
    import torch.nn
    stand_ins = StandIns()
    # The classes take their base from nn.Module when they are created, so the
    # stand-in base must be in place while the sides are imported.
    real_module = torch.nn.Module
    torch.nn.Module = stand_ins.Module
    try:
        sides = {s: load_side(s, twin_as_module) for s in side_names}
    finally:
        torch.nn.Module = real_module
    for mod in sides.values():
        assert issubclass(mod.AutoEncoder, stand_ins.Module), mod
        for name in STAND_IN_GLOBALS:
            setattr(mod, name, getattr(stand_ins, name))
    return stand_ins, sides


def worker_own(opts):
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


# --------------------------------------------------------------------------
# Worker: instructions under callgrind (run inside valgrind)


class Callgrind:
    """Callgrind's client requests, issued from Python.

    A client request is a fixed instruction sequence that valgrind recognises
    and the processor treats as a no-op. The eleven instructions below are that
    sequence for amd64 wrapped into a function `long request(long *args)`:
    rax = args, rdx = 0 (the result outside valgrind), the four rotations of rdi
    that add up to 128 bits (rdi is unchanged), `xchg rbx, rbx`, return rdx.
    """
    CODE = bytes.fromhex("4889f8" "31d2" "48c1c703" "48c1c70d" "48c1c73d" "48c1c733"
                         "4887db" "4889d0" "c3")
    BASE = (ord("C") << 24) | (ord("T") << 16)
    DUMP_STATS_AT, ZERO_STATS, START, STOP = BASE + 3, BASE + 1, BASE + 4, BASE + 5
    RUNNING_ON_VALGRIND = 0x1001

    def __init__(self):
        if platform.machine() not in ("x86_64", "AMD64"):
            raise RuntimeError("client requests are written for x86_64 only")
        self._page = mmap.mmap(-1, mmap.PAGESIZE,
                               prot=mmap.PROT_READ | mmap.PROT_WRITE | mmap.PROT_EXEC)
        self._page.write(self.CODE)
        address = ctypes.addressof(ctypes.c_char.from_buffer(self._page))
        self._request = ctypes.CFUNCTYPE(ctypes.c_long, ctypes.POINTER(ctypes.c_long))(address)

    def __call__(self, code, arg=0):
        args = (ctypes.c_long * 6)(code, arg, 0, 0, 0, 0)
        return self._request(args)

    def on_valgrind(self):
        return self(self.RUNNING_ON_VALGRIND) != 0

    @contextlib.contextmanager
    def counting(self, label):
        text = ctypes.create_string_buffer(label.encode())
        self(self.START)
        self(self.ZERO_STATS)
        try:
            yield
        finally:
            self(self.DUMP_STATS_AT, ctypes.addressof(text))
            self(self.STOP)


def worker_callgrind(opts):
    requests = Callgrind()
    if not requests.on_valgrind():
        raise SystemExit("the callgrind worker must run under valgrind")
    if opts.stand_ins:
        callgrind_stand_ins(opts, requests)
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


def callgrind_stand_ins(opts, requests):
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


def parse_callgrind(path):
    """Self cost (Ir) per object file and per (object, function) of one dump."""
    names = {"ob": {}, "fl": {}, "fn": {}}
    kind_of = {"ob": "ob", "cob": "ob", "fl": "fl", "fi": "fl", "fe": "fl", "cfi": "fl",
               "cfl": "fl", "fn": "fn", "cfn": "fn"}
    label = None
    per_object, per_function = {}, {}
    ob = fn = None
    skip_next_cost = False
    name_re = re.compile(r"\((\d+)\)(?: (.*))?")
    with open(path, errors="replace") as f:
        for line in f:
            if not line or line[0] in "\n#":
                continue
            c = line[0]
            if c.isdigit() or c in "+-*":
                if skip_next_cost:  # inclusive cost of a call: not self cost
                    skip_next_cost = False
                    continue
                parts = line.split()
                cost = int(parts[1]) if len(parts) > 1 else 0
                per_object[ob] = per_object.get(ob, 0) + cost
                per_function[ob, fn] = per_function.get((ob, fn), 0) + cost
                continue
            key, _, value = line.rstrip("\n").partition("=")
            if key == "calls":
                skip_next_cost = True
                continue
            if key in kind_of:
                m = name_re.match(value)
                table = names[kind_of[key]]
                if m:
                    if m.group(2) is not None:
                        table[m.group(1)] = m.group(2)
                    value = table.get(m.group(1), value)
                if key == "ob":
                    ob = value
                elif key == "fn":
                    fn = value
                continue
            if line.startswith("desc: Trigger: Client Request: "):
                label = line.split("Client Request: ", 1)[1].strip()
    return label, per_object, per_function


CALLGRIND_TIMEOUT = 1200  # seconds for one valgrind process
CALLGRIND_RUNS = [(kind, side) for kind in ("real", "own") for side in ("module", "twin")]


def run_callgrind(opts, env, workdir):
    """Start the valgrind processes, all at once: real libraries and stand-ins,
    one process per side each. Returns them with their output directories."""
    valgrind = shutil.which("valgrind")
    if valgrind is None:
        return None, "valgrind is not installed"
    procs = {}
    for kind, side in CALLGRIND_RUNS:
        outdir = pathlib.Path(workdir) / f"callgrind-{kind}-{side}"
        outdir.mkdir()
        cmd = [valgrind, "--tool=callgrind", "--instr-atstart=no",
               f"--callgrind-out-file={outdir}/callgrind.out",
               sys.executable, str(pathlib.Path(__file__).resolve())] + \
            worker_args(opts, "callgrind") + ["--side", side]
        if kind == "own":
            cmd.append("--stand-ins")
        log = open(outdir / "log.txt", "w")
        procs[kind, side] = (subprocess.Popen(cmd, env=env, stdout=log, stderr=subprocess.STDOUT,
                                              stdin=subprocess.DEVNULL), outdir, log)
    return procs, None


def callgrind_entry(per_object, per_function, library_path):
    total = sum(per_object.values())
    entry = {"instructions": total}
    if library_path is not None:
        own = sum(v for k, v in per_object.items() if k and os.path.realpath(k) == library_path)
        entry["library_instructions"] = own
        entry["library_share"] = own / total if total else None
        funcs = {}
        for (ob, fn), v in per_function.items():
            if ob and os.path.realpath(ob) == library_path:
                fn = re.sub(r"'\d+$", "", fn or "?")  # recursion levels together
                funcs[fn] = funcs.get(fn, 0) + v
        entry["library_top_functions"] = sorted(([fn, v] for fn, v in funcs.items()),
                                                key=lambda fv: -fv[1])[:12]
    top = sorted(per_object.items(), key=lambda kv: -kv[1])[:8]
    entry["top_objects"] = [[os.path.basename(k or "?"), v] for k, v in top]
    functions = {}
    for (ob, fn), v in per_function.items():
        key = os.path.basename(ob or "?") + ":" + re.sub(r"'\d+$", "", fn or "?")
        functions[key] = functions.get(key, 0) + v
    entry["_functions"] = functions  # for the differences; not written out
    return entry


def function_differences(module, twin, scale=1.0, count=12):
    """Where the module spends more (and less) than the twin, per function."""
    keys = set(module) | set(twin)
    diffs = sorted(((module.get(k, 0) - twin.get(k, 0)) / scale, k) for k in keys)
    return {"module_more": [[k, round(v, 1)] for v, k in diffs[::-1][:count] if v > 0],
            "module_less": [[k, round(v, 1)] for v, k in diffs[:count] if v < 0]}


def collect_callgrind(procs, library_path, opts):
    results = {"available": True, "real": {}, "own": {}}
    for (kind, side), (proc, outdir, log) in procs.items():
        try:
            proc.wait(timeout=CALLGRIND_TIMEOUT)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        log.close()
        dumps = {}
        for path in glob.glob(str(outdir / "callgrind.out*")):
            label, per_object, per_function = parse_callgrind(path)
            if label:
                dumps[label] = callgrind_entry(per_object, per_function, library_path)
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
            steps = epochs * -(-WORKLOADS[workload]["rows"] // BATCH_SIZE)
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
    for w, res in results["real"].items():
        res["ratio"] = ratio(res["module"]["instructions"], res["twin"]["instructions"])
        res["differences"] = function_differences(res["module"]["_functions"],
                                                  res["twin"]["_functions"])
    for w, res in results["own"].items():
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


def strip_private(value):
    if isinstance(value, dict):
        for key in [k for k in value if k.startswith("_") or k.endswith("_functions")
                    and k != "library_top_functions"]:
            del value[key]
        for v in value.values():
            strip_private(v)


# --------------------------------------------------------------------------
# Worker: import time beyond the libraries


def worker_import(opts):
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


# --------------------------------------------------------------------------
# Worker: peak memory of one call


def worker_memory(opts):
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


WORKERS = {"wall": worker_wall, "own": worker_own, "callgrind": worker_callgrind,
           "import": worker_import, "memory": worker_memory}


# --------------------------------------------------------------------------
# Driver


def worker_args(opts, name, workloads=None):
    args = ["--worker", name, "--workloads", ",".join(workloads or opts.workloads)]
    if opts.quick:
        args.append("--quick")
    if opts.twin_as_module:
        args.append("--twin-as-module")
    return args


def start_worker(opts, env, name, extra=(), workloads=None):
    cmd = [sys.executable, str(pathlib.Path(__file__).resolve())] + \
        worker_args(opts, name, workloads) + list(extra)
    return subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            stdin=subprocess.DEVNULL, text=True)


def finish_worker(proc):
    out, err = proc.communicate()
    for line in out.splitlines():
        if line.startswith(RESULT_MARK):
            return json.loads(line[len(RESULT_MARK):])
    raise RuntimeError(f"worker {proc.args[proc.args.index('--worker') + 1]} failed "
                       f"(exit {proc.returncode}):\n{err[-3000:]}")


def run_worker(opts, env, name, extra=(), workloads=None):
    return finish_worker(start_worker(opts, env, name, extra, workloads))


def locate_module(opts):
    """Directory to put on PYTHONPATH for the workers, and the shared library."""
    if opts.twin_as_module:
        return None, None
    if opts.module_dir:
        directory = pathlib.Path(opts.module_dir).resolve()
    else:
        found = importlib.util.find_spec("kavelin")
        if found is not None and found.origin:
            directory = pathlib.Path(found.origin).resolve().parent
        else:
            directory = build_module()
    libraries = sorted(directory.glob("kavelin*.so")) + sorted(directory.glob("kavelin*.pyd"))
    if not libraries:
        raise SystemExit(f"no kavelin shared library in {directory}")
    return directory, os.path.realpath(libraries[0])


def build_module():
    build = ROOT / "build" / "bench"
    print(f"building kavelin into {build} ...", flush=True)
    configure = ["cmake", "-S", str(ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                 f"-DPython_EXECUTABLE={sys.executable}"]
    if shutil.which("ninja"):
        configure += ["-G", "Ninja"]
    subprocess.run(configure, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(build)], check=True, stdout=subprocess.DEVNULL)
    return build


def git_commit():
    try:
        commit = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "HEAD"], check=True,
                                capture_output=True, text=True).stdout.strip()
        dirty = subprocess.run(["git", "-C", str(ROOT), "status", "--porcelain",
                                "--untracked-files=no"],
                               capture_output=True, text=True).stdout.strip()
        return commit + ("+dirty" if dirty else "")
    except (OSError, subprocess.CalledProcessError):
        return None


def ratio(a, b):
    return a / b if b else None


def drive(opts):
    parts = set(opts.only.split(",")) if opts.only else set(WORKERS)
    directory, library = locate_module(opts)
    env = dict(os.environ)
    if directory is not None:
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(directory),
                                                          env.get("PYTHONPATH")]))
    env.setdefault("OMP_NUM_THREADS", "1")
    env["PYTHONHASHSEED"] = "0"
    report = {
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
    t_start = time.perf_counter()

    def note(text):
        print(f"[{time.perf_counter() - t_start:6.1f}s] {text}", flush=True)

    # Timed measurements first, one at a time, on a quiet machine.
    if "wall" in parts:
        note("wall time ...")
        wall = run_worker(opts, env, "wall")
        for w, res in wall.items():
            res["ratio"] = ratio(res["module_s"]["median"], res["twin_s"]["median"])
            res["ratio_of_minima"] = ratio(res["module_s"]["min"], res["twin_s"]["min"])
        report["wall"] = wall
    if "own" in parts:
        note("own cost with stand-in libraries ...")
        own = run_worker(opts, env, "own")
        for w, res in own.items():
            res["ratio"] = ratio(res["module"]["per_step_ns"], res["twin"]["per_step_ns"])
        report["own_cost"] = own
    if "import" in parts:
        note("import time ...")
        runs = {"module": [], "twin": []}
        for _ in range(setting("import_runs", opts.quick)):
            for side in runs:
                runs[side].append(run_worker(opts, env, "import", ["--side", side])["seconds"])
        report["import"] = {side: summary([s * 1e3 for s in v]) for side, v in runs.items()}
        report["import"]["unit"] = "ms"

    # Then valgrind and the memory runs, side by side: they measure counts and
    # peaks, not time.
    with tempfile.TemporaryDirectory(prefix="kavelin-bench-") as workdir:
        if opts.callgrind_dir:
            workdir = pathlib.Path(opts.callgrind_dir).resolve()
            workdir.mkdir(parents=True, exist_ok=True)
            for old in workdir.glob("callgrind-*"):
                shutil.rmtree(old)
        procs = None
        if "callgrind" in parts:
            note("callgrind (module and twin in parallel, takes a while) ...")
            procs, reason = run_callgrind(opts, env, workdir)
            if procs is None:
                report["callgrind"] = {"available": False, "reason": reason}
        if "memory" in parts:
            note("peak memory ...")
            memory_procs = {(side, w): start_worker(opts, env, "memory", ["--side", side], [w])
                            for w in opts.workloads for side in ("module", "twin")}
            memory = {}
            for (side, w), proc in memory_procs.items():
                memory.setdefault(w, {})[side] = finish_worker(proc)
            for w, res in memory.items():
                res["maxrss_ratio"] = ratio(res["module"]["maxrss_growth_kib"],
                                            res["twin"]["maxrss_growth_kib"])
                res["tracemalloc_ratio"] = ratio(res["module"]["tracemalloc_peak_bytes"],
                                                 res["twin"]["tracemalloc_peak_bytes"])
            report["memory"] = memory
        if procs is not None:
            cg = collect_callgrind(procs, library, opts)
            if opts.callgrind_dir:
                cg["dumps"] = str(workdir)
            report["callgrind"] = cg
    note("done")
    report["seconds"] = time.perf_counter() - t_start
    return report


def print_table(report):
    rows = []

    def row(workload, metric, module, twin, r, target, ok):
        rows.append((workload, metric, module, twin, r, target, ok))

    def fmt(v, pattern):
        return "-" if v is None else format(v, pattern)

    def verdict(value, limit, noise=0.0):
        # "~ok": above the target by less than what the harness measures between
        # two identical copies of the twin (--twin-as-module).
        if value is None:
            return ""
        return "ok" if value <= limit else "~ok" if value <= limit * (1 + noise) else "MISS"

    for w in report["workloads"]:
        if "wall" in report:
            res = report["wall"][w]
            m, t = res["module_s"], res["twin_s"]
            row(w, f"wall ms ({res['epochs']} ep, median [min-max])",
                f"{m['median'] * 1e3:.1f} [{m['min'] * 1e3:.1f}-{m['max'] * 1e3:.1f}]",
                f"{t['median'] * 1e3:.1f} [{t['min'] * 1e3:.1f}-{t['max'] * 1e3:.1f}]",
                fmt(res["ratio"], ".3f"), "<= 1", verdict(res["ratio"], TARGETS["wall_ratio"], 0.03))
            row(w, "  ratio of the fastest runs", "", "", fmt(res["ratio_of_minima"], ".3f"), "",
                "")
            if not res["identical_results"]:
                row(w, "  results differ from the twin!", "", "", "", "", "MISS")
        if "own_cost" in report:
            res = report["own_cost"][w]
            row(w, "own ns/step (stand-ins)", f"{res['module']['per_step_ns']:.0f}",
                f"{res['twin']['per_step_ns']:.0f}", fmt(res["ratio"], ".3f"), "<= 0.5",
                verdict(res["ratio"], TARGETS["own_cost_ratio"]))
            row(w, "own us/call without steps",
                f"{res['module']['call_without_steps_ns'] / 1e3:.1f}",
                f"{res['twin']['call_without_steps_ns'] / 1e3:.1f}",
                fmt(ratio(res["module"]["call_without_steps_ns"],
                          res["twin"]["call_without_steps_ns"]), ".3f"), "", "")
        cg = report.get("callgrind", {})
        if cg.get("available"):
            res = cg["real"][w]
            row(w, f"instructions (M, {report['settings']['callgrind_epochs']} ep)",
                f"{res['module']['instructions'] / 1e6:.1f}",
                f"{res['twin']['instructions'] / 1e6:.1f}", fmt(res["ratio"], ".4f"), "<= 0.99",
                verdict(res["ratio"], TARGETS["instructions_ratio"]))
            share = res["module"].get("library_share")
            if share is not None:
                row(w, "  share in kavelin's library", f"{share * 100:.3f}%", "", "", "<= 0.5%",
                    verdict(share, TARGETS["library_share"]))
            res = cg["own"][w]
            row(w, "own instructions/step (stand-ins)", f"{res['module']['per_step']:.0f}",
                f"{res['twin']['per_step']:.0f}", fmt(res["ratio"], ".3f"), "<= 0.5",
                verdict(res["ratio"], TARGETS["own_cost_ratio"]))
            row(w, "  of which kavelin's library / eval loop",
                f"{res['module'].get('library_per_step', 0):.0f} / "
                f"{res['module']['eval_loop_per_step']:.0f}",
                f"- / {res['twin']['eval_loop_per_step']:.0f}", "", "", "")
            row(w, "own instructions/call without steps",
                str(res["module"]["call_without_steps"]), str(res["twin"]["call_without_steps"]),
                fmt(ratio(res["module"]["call_without_steps"],
                          res["twin"]["call_without_steps"]), ".3f"), "", "")
        if "memory" in report:
            res = report["memory"][w]
            row(w, "maxrss growth KiB", str(res["module"]["maxrss_growth_kib"]),
                str(res["twin"]["maxrss_growth_kib"]), fmt(res["maxrss_ratio"], ".3f"), "<= 1",
                verdict(res["maxrss_ratio"], TARGETS["memory_ratio"], 0.25))
            row(w, "tracemalloc peak KiB", f"{res['module']['tracemalloc_peak_bytes'] / 1024:.1f}",
                f"{res['twin']['tracemalloc_peak_bytes'] / 1024:.1f}",
                fmt(res["tracemalloc_ratio"], ".3f"), "<= 1",
                verdict(res["tracemalloc_ratio"], TARGETS["memory_ratio"], 0.002))
    if "import" in report:
        m, t = report["import"]["module"], report["import"]["twin"]
        row("-", "import beyond libraries ms (median)", f"{m['median']:.2f}",
            f"{t['median']:.2f}", "", "<= 2 ms", verdict(m["median"], TARGETS["import_ms"]))

    header = ("workload", "measure", "kavelin", "twin", "ratio", "target", "")
    widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(len(header))]
    line = "  ".join("{:<%d}" % w for w in widths)
    print()
    print(f"kavelin {report['commit'] or ''}  ({'quick' if report['quick'] else 'full'} run, "
          f"module: {report['module']})")
    print(line.format(*header))
    print(line.format(*("-" * w for w in widths)))
    for r in rows:
        print(line.format(*r))
    cg = report.get("callgrind")
    if cg is not None and not cg.get("available"):
        print(f"\ncallgrind: not measured: {cg.get('reason')}")
        for text in cg.get("log_tail", []):
            print("    " + text)
    elif cg is not None:
        for kind, title in (("real", "one call"), ("own", "the call with stand-ins")):
            for w in list(report["workloads"])[:1]:
                entry = cg[kind][w]["module"]
                entry = entry.get("with_steps", entry)
                funcs = entry.get("library_top_functions")
                if funcs:
                    print(f"\ncallgrind, {w}, {title}: "
                          "most expensive functions in kavelin's library (self Ir)")
                    for fn, v in funcs[:8]:
                        print(f"    {v:>10,}  {fn}")
            w = list(report["workloads"])[0]
            diffs = cg[kind][w].get("differences_per_step" if kind == "own" else "differences")
            if diffs:
                unit = "Ir per step" if kind == "own" else "Ir"
                print(f"callgrind, {w}, {title}: where the module spends more than the twin "
                      f"({unit}, self cost per function)")
                for fn, v in diffs["module_more"][:10]:
                    print(f"    {v:>+12,.1f}  {fn}")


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
    parser.add_argument("--only", help="comma-separated subset of: " + ",".join(WORKERS))
    parser.add_argument("--workloads", default=",".join(WORKLOADS),
                        help="comma-separated subset of: " + ",".join(WORKLOADS))
    parser.add_argument("--worker", choices=WORKERS, help=argparse.SUPPRESS)
    parser.add_argument("--side", choices=("module", "twin"), help=argparse.SUPPRESS)
    parser.add_argument("--stand-ins", action="store_true", help=argparse.SUPPRESS)
    opts = parser.parse_args(argv)
    opts.workloads = [w for w in opts.workloads.split(",") if w]
    unknown = set(opts.workloads) - set(WORKLOADS)
    if unknown:
        parser.error(f"unknown workloads: {', '.join(sorted(unknown))}")
    if opts.worker:
        WORKERS[opts.worker](opts)
        return
    report = drive(opts)
    print_table(report)
    path = pathlib.Path(opts.json)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(report, indent=2) + "\n")
    print(f"\nfigures written to {path}")


if __name__ == "__main__":
    main()
