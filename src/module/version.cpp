/*
 * Compares the major.minor version of the Python headers used for the build with that of the
 * running interpreter and warns when they differ; patch releases do not count.
 */
#include "module/version.hpp"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdio>
#include <cstring>

namespace kv {

int check_version() {
    char built[16], running[16];
    std::snprintf(built, sizeof built, "%d.%d", PY_MAJOR_VERSION, PY_MINOR_VERSION);
    major_minor(Py_GetVersion(), running, sizeof running);
    if (std::strcmp(built, running) == 0) return 0;
    char message[200];
    std::snprintf(message, sizeof message, "compiletime version %s of module '%.100s' does not match runtime version %s",
                  built, "kavelin", running);
    // Returns 0 if the warning is merely shown or ignored, so the import goes on; a warning filter
    // that raises gives -1 and stops it.
    return PyErr_WarnEx(PyExc_RuntimeWarning, message, 1);
}

}  // namespace kv
