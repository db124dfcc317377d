"""What every measurement shares: the workloads and settings, the two sides
under test, and the protocol between the driver and its worker processes."""

import contextlib
import importlib.util
import json
import os
import pathlib
import statistics
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent.parent  # benchmarks/
ROOT = HERE.parent
TWIN_PATH = HERE / "twin.py"
ENTRY = HERE / "bench.py"  # the command; a worker is this script started again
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


def batches_per_epoch(rows):
    """Mini-batches in one epoch over `rows` rows: the training steps per epoch."""
    return -(-rows // BATCH_SIZE)


def ratio(a, b):
    return a / b if b else None


def summary(samples):
    samples = sorted(samples)
    q = statistics.quantiles(samples, n=4) if len(samples) > 1 else [samples[0]] * 3
    return {"median": statistics.median(samples), "min": samples[0], "max": samples[-1],
            "q1": q[0], "q3": q[2], "n": len(samples)}


# --------------------------------------------------------------------------
# The two sides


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


# --------------------------------------------------------------------------
# Worker processes: the worker writes one marked JSON line on its stdout


def emit(result):
    """In a worker: hand `result` to the driver."""
    sys.__stdout__.write(RESULT_MARK + json.dumps(result) + "\n")
    sys.__stdout__.flush()


class Run:
    """One run of the driver: its options, the environment of its workers and
    the shared library under test (None for --twin-as-module)."""

    def __init__(self, opts, env, library):
        self.opts = opts
        self.env = env
        self.library = library

    def setting(self, name):
        return setting(name, self.opts.quick)

    def command(self, name, workloads=None):
        """The command line of worker `name`."""
        cmd = [sys.executable, str(ENTRY), "--worker", name,
               "--workloads", ",".join(workloads or self.opts.workloads)]
        if self.opts.quick:
            cmd.append("--quick")
        if self.opts.twin_as_module:
            cmd.append("--twin-as-module")
        return cmd

    def start(self, name, extra=(), workloads=None):
        return subprocess.Popen(self.command(name, workloads) + list(extra), env=self.env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                stdin=subprocess.DEVNULL, text=True)

    @staticmethod
    def result(proc):
        out, err = proc.communicate()
        for line in out.splitlines():
            if line.startswith(RESULT_MARK):
                return json.loads(line[len(RESULT_MARK):])
        raise RuntimeError(f"worker {proc.args[proc.args.index('--worker') + 1]} failed "
                           f"(exit {proc.returncode}):\n{err[-3000:]}")

    def worker(self, name, extra=(), workloads=None):
        """Run worker `name` to its end and return its result."""
        return self.result(self.start(name, extra, workloads))
