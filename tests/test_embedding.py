"""The module in a program that embeds the interpreter: one interpreter per
process. After Py_FinalizeEx and a second Py_Initialize the import is refused
with ImportError; the first interpreter's objects are not touched."""
import os
import shutil
import site
import subprocess
import sys
import sysconfig

import pytest

PROGRAM = r"""
#include <Python.h>

static const char first[] =
    "import kavelin\n"
    "assert kavelin.ae_train.__name__ == 'ae_train'\n"
    "print('first:', kavelin.ae_train.__qualname__)\n";

static const char second[] =
    "try:\n"
    "    import kavelin\n"
    "except ImportError as exc:\n"
    "    print('second:', type(exc).__name__, exc)\n"
    "    assert 'kavelin' not in __import__('sys').modules\n"
    "else:\n"
    "    print('second: imported', kavelin)\n";

int main(void) {
    Py_Initialize();
    if (PyRun_SimpleString(first) != 0) return 2;
    if (Py_FinalizeEx() < 0) return 3;
    Py_Initialize();
    if (PyRun_SimpleString(second) != 0) return 4;
    if (PyRun_SimpleString(second) != 0) return 5;
    if (Py_FinalizeEx() < 0) return 6;
    return 0;
}
"""


def _build(tmp_path):
    cc = shutil.which(sysconfig.get_config_var("CC").split()[0] or "cc")
    if not cc:
        pytest.skip("no C compiler")
    if not sysconfig.get_config_var("Py_ENABLE_SHARED"):
        pytest.skip("the interpreter has no shared library to embed")
    source = tmp_path / "embed.c"
    source.write_text(PROGRAM)
    program = tmp_path / "embed"
    libdir = sysconfig.get_config_var("LIBDIR")
    subprocess.run([cc, str(source), "-o", str(program), f"-I{sysconfig.get_paths()['include']}",
                    f"-L{libdir}", f"-Wl,-rpath,{libdir}",
                    f"-lpython{sysconfig.get_config_var('LDVERSION')}"],
                   check=True, capture_output=True, text=True)
    return program


def test_a_second_interpreter_is_refused(tmp_path):
    program = _build(tmp_path)
    import importlib.util
    where = os.path.dirname(importlib.util.find_spec("kavelin").origin)
    env = dict(os.environ)
    # The embedded interpreter finds the standard library by itself, the
    # module and the libraries from here.
    env["PYTHONPATH"] = os.pathsep.join([where, *site.getsitepackages(), *sys.path[1:]])
    proc = subprocess.run([str(program)], env=env, capture_output=True, text=True, cwd=tmp_path)
    assert proc.returncode == 0, (proc.returncode, proc.stdout, proc.stderr)
    refusal = ("second: ImportError kavelin can be initialised by one interpreter per process, "
               "and an earlier one did")
    assert proc.stdout.splitlines() == ["first: ae_train", refusal, refusal], proc.stdout
