#!/usr/bin/env python
"""The interpreter's own fault that keeps the allocation sweep of the first
import off CPython 3.13.0, shown without kavelin:

    PYENV_VERSION=3.13.0 python3.13 scripts/singlephase-sweep.py _testsinglephase

Each allocation of a first import of a single-phase extension module (here
the interpreter's own test module) fails in turn, in a forked child each; the
import is then tried again without faults. On 3.13.0 a handful of points
crash (SIGSEGV: exit status -11), in the interpreter's cache of single-phase
modules and its dict.setdefault; on 3.11 and 3.12 none does. The points move
from run to run with the hash seed.
"""
import os, sys, _testcapi
name = sys.argv[1]
def attempt(k):
    _testcapi.set_nomemory(k, k + 1)
    try:
        __import__(name)
    except BaseException:
        _testcapi.remove_mem_hooks()
        sys.modules.pop(name, None)
        __import__(name)
        return 0
    _testcapi.remove_mem_hooks()
    return 1
bad, ok_in_a_row, k = [], 0, 0
while ok_in_a_row < 30 and k < 5000:
    pid = os.fork()
    if pid == 0:
        try:
            code = attempt(k)
        except BaseException as e:
            code = 2
        os._exit(code)
    st = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
    if st not in (0, 1):
        bad.append((k, st))
    ok_in_a_row = ok_in_a_row + 1 if st == 1 else 0
    k += 1
print(sys.version.split()[0], name, "points", k, "bad", bad)
