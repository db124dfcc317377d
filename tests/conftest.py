import os
import resource
import subprocess
import sys
import textwrap

import pytest

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
if TESTS_DIR not in sys.path:
    sys.path.insert(0, TESTS_DIR)

# A fault that allocates without bound (a reference released twice, a loop
# that never ends) fails its test within seconds instead of taking the
# machine: the test process, and every interpreter it starts, may map at
# most this much private writable memory (RLIMIT_DATA). Not RLIMIT_AS: torch
# and the allocator reserve gigabytes of address space per thread that they
# never touch. The test process peaks near 1.8 GiB (in test_threads), the
# interpreters it starts lower.
# KAVELIN_TEST_MEMORY_LIMIT sets another limit in MiB; 0 sets none. None is
# set under AddressSanitizer either: its shadow memory alone is terabytes.
MEMORY_LIMIT_MIB = 4096


def _under_asan():
    with open("/proc/self/maps") as maps:
        return any("libasan" in line for line in maps)


def memory_limit():
    """The data limit in bytes the suite runs under, or None."""
    mib = int(os.environ.get("KAVELIN_TEST_MEMORY_LIMIT", MEMORY_LIMIT_MIB))
    if mib <= 0 or not sys.platform.startswith("linux") or _under_asan():
        return None
    return mib << 20


_limit = memory_limit()
if _limit is not None:
    _soft, _hard = resource.getrlimit(resource.RLIMIT_DATA)
    if _hard != resource.RLIM_INFINITY:
        _limit = min(_limit, _hard)
    resource.setrlimit(resource.RLIMIT_DATA, (_limit, _hard))


def _module_dir():
    # The child interpreter must find the same build of kavelin as this one,
    # without importing it here (some children must import it first).
    import importlib.util

    found = importlib.util.find_spec("kavelin")
    return os.path.dirname(found.origin) if found and found.origin else None


@pytest.fixture
def run_py():
    """Run code (pieces dedented separately) in a fresh interpreter; fail unless it exits 0."""

    def run(*parts):
        code = "\n".join(textwrap.dedent(p) for p in parts)
        env = dict(os.environ)
        where = _module_dir()
        if where:
            env["PYTHONPATH"] = os.pathsep.join(
                p for p in (where, env.get("PYTHONPATH")) if p)
        proc = subprocess.run([sys.executable, "-c", code],
                              env=env, capture_output=True, text=True)
        assert proc.returncode == 0, (
            f"child exited {proc.returncode}\n--- stdout\n{proc.stdout}"
            f"\n--- stderr\n{proc.stderr}")
        return proc

    return run


@pytest.fixture
def namespace():
    """The module's namespace, put back afterwards with its entries in their order."""
    import kavelin

    saved = dict(vars(kavelin))
    yield vars(kavelin)
    vars(kavelin).clear()
    vars(kavelin).update(saved)
