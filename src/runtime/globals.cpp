/*
 * Holds the fallback to builtins for names missing from the module's namespace, and the
 * name-then-attribute lookup built on it.
 */
#include "runtime/globals.hpp"

#include "runtime/call.hpp"

namespace kv {

Ref builtin(PyObject* name) {
    Ref v = getattr(S.builtins_module, name);
    // Only a missing attribute becomes a NameError.
    if (!v && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    }
    return v;
}

Ref global_attr(PyObject* name, PyObject* attr) {
    Ref g = global(name);
    return g ? getattr(g.get(), attr) : Ref();
}

}  // namespace kv
