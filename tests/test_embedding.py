"""The module in a program that embeds the interpreter: one interpreter per
process. After Py_FinalizeEx and a second Py_Initialize the import is refused
with ImportError; the first interpreter's objects are not touched."""
import os
import shutil
import subprocess
import sysconfig
import textwrap

import pytest

from standins import LIBRARIES

# argv[1] runs in the first interpreter, argv[2] twice in the second.
PROGRAM = r"""
#include <Python.h>

int main(int argc, char** argv) {
    if (argc != 3) return 1;
    Py_Initialize();
    if (PyRun_SimpleString(argv[1]) != 0) return 2;
    if (Py_FinalizeEx() < 0) return 3;
    Py_Initialize();
    if (PyRun_SimpleString(argv[2]) != 0) return 4;
    if (PyRun_SimpleString(argv[2]) != 0) return 5;
    if (Py_FinalizeEx() < 0) return 6;
    return 0;
}
"""

FIRST = LIBRARIES + textwrap.dedent("""
    import kavelin
    assert kavelin.ae_train.__name__ == "ae_train"
    print("first:", kavelin.ae_train.__qualname__)
""")

SECOND = LIBRARIES + textwrap.dedent("""
    try:
        import kavelin
    except ImportError as exc:
        print("second:", type(exc).__name__, exc)
        assert "kavelin" not in sys.modules
    else:
        print("second: imported", kavelin)
""")


def _build(tmp_path):
    cc = shutil.which((sysconfig.get_config_var("CC") or "cc").split()[0])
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
    env = dict(os.environ)
    # The embedded interpreter finds the standard library by itself and the
    # module here; the libraries are stand-ins.
    env["PYTHONPATH"] = os.path.dirname(importlib.util.find_spec("kavelin").origin)
    proc = subprocess.run([str(program), FIRST, SECOND], env=env, capture_output=True, text=True,
                          cwd=tmp_path)
    assert proc.returncode == 0, (proc.returncode, proc.stdout, proc.stderr)
    refusal = ("second: ImportError kavelin can be initialised by one interpreter per process, "
               "and an earlier one did")
    assert proc.stdout.splitlines() == ["first: ae_train", refusal, refusal], proc.stdout
