#include "module/version.hpp"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cctype>
#include <cstdio>
#include <cstring>

namespace kv {

void major_minor(const char* version, char* out, size_t size) {
    size_t n = 0;
    int dots = 0;
    for (const char* c = version; *c && n + 1 < size; ++c) {
        if (*c == '.' && ++dots == 2) break;
        if (*c != '.' && !std::isdigit(static_cast<unsigned char>(*c))) break;
        out[n++] = *c;
    }
    out[n] = '\0';
}

int check_version() {
    char built[16], running[16];
    std::snprintf(built, sizeof built, "%d.%d", PY_MAJOR_VERSION, PY_MINOR_VERSION);
    major_minor(Py_GetVersion(), running, sizeof running);
    if (std::strcmp(built, running) == 0) return 0;
    char message[200];
    std::snprintf(message, sizeof message, "compiletime version %s of module '%.100s' does not match runtime version %s",
                  built, "kavelin", running);
    return PyErr_WarnEx(PyExc_RuntimeWarning, message, 1);
}

}  // namespace kv
