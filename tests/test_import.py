"""Importing kavelin in a fresh interpreter: repeated imports, failures, warnings."""
import os
import sys

import pytest

from standins import LIBRARIES

# Prelude shared by the children: the module's own traceback entries, and the
# check that an import after a failed one yields a whole, consistent module.
ENTRIES = '''
import sys, traceback
def kavelin_entries(exc):
    return [(f.name, f.lineno) for f in traceback.extract_tb(exc.__traceback__)
            if f.filename == "kavelin.py"]

ORDER = ["__builtins__", "json", "torch", "np", "pd", "nn", "Data", "Variable",
         "r2_score", "MinMaxScaler", "AutoEncoder", "RMSELoss", "ae_train",
         "__test__"]

def check_whole(kavelin):
    ns = vars(kavelin)
    assert [k for k in ns if k in ORDER] == ORDER, list(ns)
    assert kavelin.ae_train.__globals__ is ns
    for cls in (kavelin.AutoEncoder, kavelin.RMSELoss):
        for name in ("__init__", "forward"):
            assert vars(cls)[name].__globals__ is ns, (cls, name)
    try:
        kavelin.ae_train()
    except TypeError as exc:
        tb = exc.__traceback__
        while tb.tb_next:
            tb = tb.tb_next
        assert tb.tb_frame.f_globals is ns
        assert kavelin_entries(exc) == [("kavelin.ae_train", 51)]
'''


def test_second_import_copies_the_namespace(run_py):
    run_py('''
        import sys
        import kavelin as first
        keys = list(vars(first))
        del sys.modules["kavelin"]
        import kavelin as second
        assert second is not first
        assert sys.modules["kavelin"] is second
        assert list(vars(second)) == keys
        for name in ("ae_train", "AutoEncoder", "RMSELoss", "torch", "__test__"):
            assert vars(second)[name] is vars(first)[name], name
        assert second.ae_train.__globals__ is vars(first)
    ''')


def test_missing_pandas_fails_at_line_11_and_leaves_no_module(run_py):
    run_py(ENTRIES, '''
        class NoPandas:
            raised = None
            def find_spec(self, name, path=None, target=None):
                if name == "pandas" or name.startswith("pandas."):
                    NoPandas.raised = ModuleNotFoundError(
                        f"No module named {name!r}", name=name)
                    raise NoPandas.raised
                return None

        assert "pandas" not in sys.modules
        finder = NoPandas()
        sys.meta_path.insert(0, finder)
        try:
            import kavelin
        except ImportError as exc:
            assert exc is NoPandas.raised, repr(exc)
            assert kavelin_entries(exc) == [("init kavelin", 11)], kavelin_entries(exc)
            "".join(traceback.format_exception(exc))
        else:
            raise AssertionError("import succeeded without pandas")
        assert "kavelin" not in sys.modules

        sys.meta_path.remove(finder)
        import kavelin, pandas
        assert kavelin.pd is pandas
        check_whole(kavelin)
    ''')


def test_missing_variable_fails_at_line_14(run_py):
    run_py(ENTRIES, '''
        import torch.autograd
        saved = torch.autograd.Variable
        del torch.autograd.Variable
        try:
            import kavelin
        except ImportError as exc:
            assert type(exc) is ImportError, repr(exc)
            assert str(exc) == "cannot import name Variable", str(exc)
            assert kavelin_entries(exc) == [("init kavelin", 14)], kavelin_entries(exc)
            assert traceback.extract_tb(exc.__traceback__)[-1].name == "init kavelin"
        else:
            raise AssertionError("import succeeded without torch.autograd.Variable")
        assert "kavelin" not in sys.modules

        torch.autograd.Variable = saved
        import kavelin
        assert kavelin.Variable is saved
        check_whole(kavelin)
    ''')


@pytest.mark.parametrize("name", ["super", "range", "enumerate"])
def test_missing_builtin_fails_at_line_1(run_py, name):
    # The builtin is missing only while the module initialises: the import
    # machinery around it calls super() itself (3.12 on), and the traceback
    # module uses range and enumerate (3.13), so both run with it in place.
    run_py(ENTRIES, f'''
        import builtins, importlib.machinery
        loader = importlib.machinery.ExtensionFileLoader
        real = loader.create_module

        def create_module(self, found):
            if found.name != "kavelin":
                return real(self, found)
            saved = builtins.{name}
            del builtins.{name}
            try:
                return real(self, found)
            finally:
                builtins.{name} = saved

        loader.create_module = create_module
        try:
            import kavelin
        except NameError as exc:
            caught = exc
        else:
            raise AssertionError("import succeeded without builtins.{name}")
        finally:
            loader.create_module = real
        assert str(caught) == "name '{name}' is not defined", str(caught)
        assert kavelin_entries(caught) == [("init kavelin", 1)], kavelin_entries(caught)
        assert "kavelin" not in sys.modules
        import kavelin
        check_whole(kavelin)
    ''')


def test_builtins_missing_from_the_module_table_fails_at_line_1(run_py):
    # The namespace exists by then, the interned names not yet.
    run_py(ENTRIES, LIBRARIES, '''
        saved = sys.modules.pop("builtins")
        try:
            import kavelin
        except ImportError as exc:
            failure = exc
        else:
            raise AssertionError("import succeeded without builtins in sys.modules")
        finally:
            sys.modules["builtins"] = saved
        assert str(failure) == "builtins", str(failure)
        assert kavelin_entries(failure) == [("init kavelin", 1)], kavelin_entries(failure)
        assert "kavelin" not in sys.modules
        import kavelin
        check_whole(kavelin)
    ''')


@pytest.mark.parametrize("hook_raises", [False, True])
def test_an_import_during_the_first_one_is_refused(run_py, hook_raises):
    # An import hook that runs while the module imports json takes kavelin
    # out of sys.modules and imports it again.
    run_py(ENTRIES, LIBRARIES, f'''
        class Again:
            fired, refusal = False, None

            def find_spec(self, name, path=None, target=None):
                if name == "json" and not Again.fired:
                    Again.fired = True
                    del sys.modules["kavelin"]
                    try:
                        import kavelin
                    except ImportError as exc:
                        Again.refusal = exc
                        if {hook_raises}:
                            raise
                    else:
                        raise AssertionError("the inner import succeeded")
                return None

        sys.modules.pop("json", None)
        sys.meta_path.insert(0, Again())
        try:
            import kavelin
        except ImportError as exc:
            assert {hook_raises} and exc is Again.refusal, repr(exc)
            assert kavelin_entries(exc) == [("init kavelin", 8)], kavelin_entries(exc)
            assert "kavelin" not in sys.modules
        del sys.meta_path[0]
        assert str(Again.refusal) == (
            "cannot import kavelin while it is being initialised "
            "(most likely due to a circular import)"), str(Again.refusal)
        import kavelin
        check_whole(kavelin)
        assert sys.modules["kavelin"] is kavelin
    ''')


SWEEP = '''
import os, _testcapi

def survives(k, step):
    pid = os.fork()
    if pid == 0:
        _testcapi.set_nomemory(k, k + 1)
        try:
            step()
        except MemoryError:
            pass
        _testcapi.remove_mem_hooks()
        step()
        os._exit(0)
    return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 0

# The interpreter's own faults come first: CPython 3.13.0 crashes after a
# failed allocation in dict.setdefault, which its import machinery and
# PyType_Ready use, and in its cache of single-phase extension modules when
# an import that failed there is tried again. Its own _testsinglephase fails
# the same way under this harness, without this module; the crashes move
# from run to run with the hash seed, so no list of points can stand in for
# them (scripts/singlephase-sweep.py shows it without this module).
names = [sys.intern(f"name_{i}") for i in range(40)]
def fill():
    d = {}
    for name in names:
        d.setdefault(name, 1)
if not all(survives(k, fill) for k in range(20)):
    print("interpreter fault: dict.setdefault after a failed allocation")
    sys.exit(0)

# Whether an attempt reached the module's own code: the loader's
# create_module, where it initialises, says so down a pipe, while the
# allocations fail. A child that crashes without getting there failed in the
# import machinery before the module ran (CPython 3.12.1, in its eval loop,
# near the 47th allocation); that says nothing about this module, and the
# point is counted apart.
import importlib.machinery
loader = importlib.machinery.ExtensionFileLoader
real_create_module = loader.create_module
failing, reached_fd = False, -1

def create_module(self, found):
    if failing and found.name == "kavelin":
        os.write(reached_fd, b"x")
    return real_create_module(self, found)

loader.create_module = create_module

# What a failed allocation may raise: MemoryError; the import
# machinery's own lock; "init kavelin" where the interpreter fails
# without an exception before the module exists (PyType_FromSpec on 3.11).
def acceptable(exc):
    return (type(exc) is MemoryError
            or (type(exc) is RuntimeError and str(exc) == "can't allocate lock")
            or (type(exc) is ImportError and str(exc) == "init kavelin"))

def attempt(k):
    global failing
    failing = True
    _testcapi.set_nomemory(k, k + 1)
    try:
        import kavelin
    except BaseException as exc:
        _testcapi.remove_mem_hooks()
        failing = False
        failure = exc
    else:
        _testcapi.remove_mem_hooks()
        failing = False
        check_whole(kavelin)
        return 1
    assert acceptable(failure), repr(failure)
    if "kavelin" in sys.modules:  # the host failed after the entry returned it
        check_whole(sys.modules["kavelin"])
    import kavelin
    check_whole(kavelin)
    return 0

bad, before_module, failed, succeeded_in_a_row, k = [], [], 0, 0, 0
# Past the last allocation every attempt succeeds.
while succeeded_in_a_row < 30 and k < 20000:
    reached_r, reached_fd = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(reached_r)
        try:
            code = attempt(k)
        except BaseException:
            traceback.print_exc()
            code = 2
        sys.stdout.flush(), sys.stderr.flush()
        os._exit(code)
    os.close(reached_fd)
    status = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
    reached = os.read(reached_r, 1) == b"x"
    os.close(reached_r)
    if status < 0 and not reached:
        before_module.append(k)
    elif status not in (0, 1):
        bad.append((k, status))
    failed += status == 0
    succeeded_in_a_row = succeeded_in_a_row + 1 if status == 1 else 0
    k += 1
assert not bad, f"allocation points that crashed or failed uncleanly (k, status): {bad}"
assert failed and succeeded_in_a_row == 30, (failed, k)
assert len(before_module) < failed, (before_module, failed)
if before_module:
    print(f"crashed before the module ran: {before_module}")
'''


def test_a_failed_allocation_anywhere_in_the_first_import(run_py):
    """Every allocation of a first import fails in turn (one forked child
    each): the import raises, leaves no module behind, and the next attempt
    gives a whole one."""
    if not hasattr(os, "fork"):
        pytest.skip("needs os.fork")
    pytest.importorskip("_testcapi")
    proc = run_py(ENTRIES, LIBRARIES, SWEEP)
    if proc.stdout.startswith("interpreter fault"):
        pytest.skip(f"{proc.stdout.strip()} ({sys.version.split()[0]})")


def test_import_with_warnings_as_errors(run_py):
    # Built and run on the same interpreter version: no version warning.
    run_py('''
        import warnings
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            import kavelin
        mine = [str(w.message) for w in caught if "compiletime version" in str(w.message)]
        assert not mine, mine
    ''')
    run_py('''
        import warnings
        warnings.simplefilter("error")
        import kavelin
    ''')


# ---- a failing import leaks nothing ------------------------------------------------

IMPORT_FAILURES = {
    # a library that cannot be imported: line 11
    "pandas": """
        sys.modules["pandas"] = None
        """,
    # a name the library does not have: ImportError in place of AttributeError, line 14
    "Variable": """
        import torch.autograd
        del torch.autograd.Variable
        """,
    # the class cannot be made, after its function objects are: line 20
    "class": """
        import torch.nn
        torch.nn.Module = 5
        """,
}


@pytest.mark.parametrize("failure", IMPORT_FAILURES)
def test_a_failing_import_leaks_nothing(run_py, failure):
    run_py(
        f"""
        import sys
        sys.path.insert(0, {os.path.dirname(__file__)!r})
        from leakcheck import assert_no_leak
        import json, numpy, pandas, torch, torch.nn, torch.utils.data, torch.autograd
        import sklearn.metrics, sklearn.preprocessing
        """,
        IMPORT_FAILURES[failure],
        """
        import importlib

        def attempt():
            importlib.import_module("kavelin")

        def check():
            try:
                attempt()
            except (ImportError, TypeError) as e:
                assert e.__traceback__ is not None
                e.__traceback__ = None
                raise ImportError
            finally:
                assert "kavelin" not in sys.modules

        # The import machinery's own caches (the type attribute cache among
        # them) settle slowly: a round grows by up to 90 allocator blocks now
        # and then, long after the first, however many attempts it holds.  A
        # leak is one block or more every attempt, 400 a round in every round,
        # against an allowance of 100.
        assert_no_leak(check, expect=ImportError, track=(torch, torch.nn, json, sys.modules),
                       repeat=400, warmup=300, rounds=5)
        """,
    )
