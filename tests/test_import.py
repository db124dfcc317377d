"""Importing kavelin in a fresh interpreter: repeated imports, failures, warnings."""

# Prelude shared by the children: the module's own traceback entries.
ENTRIES = '''
import sys, traceback
def kavelin_entries(exc):
    return [(f.name, f.lineno) for f in traceback.extract_tb(exc.__traceback__)
            if f.filename == "kavelin.py"]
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
        assert callable(kavelin.ae_train)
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
    ''')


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
