"""The memory limit the suite runs under, shared by tests/conftest.py and the
test that checks it."""

import os
import sys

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
