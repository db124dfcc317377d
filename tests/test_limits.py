"""The memory limit every test runs under (tests/conftest.py) holds in the
interpreters a test starts: allocating without bound fails at the limit."""
import pytest

from limits import memory_limit


def test_unbounded_allocation_fails_at_the_limit(run_py):
    limit = memory_limit()
    if limit is None:
        pytest.skip("no memory limit in this run")
    run_py(f'''
        import resource
        # Inherited; without it the loop below would take the machine.
        assert resource.getrlimit(resource.RLIMIT_DATA)[0] == {limit}
        chunks, chunk = [], 64 << 20
        try:
            while True:
                chunks.append(bytes(chunk))  # calloc: pages never touched
        except MemoryError:
            pass
        held = len(chunks) * chunk
        del chunks
        assert 0 < held <= {limit}, held
    ''')
