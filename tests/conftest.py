import os
import resource
import subprocess
import sys
import textwrap

import pytest

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
if TESTS_DIR not in sys.path:
    sys.path.insert(0, TESTS_DIR)

from limits import memory_limit  # noqa: E402  (after the path above)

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
