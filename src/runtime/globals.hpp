// Module-level names as the bodies see them: looked up at every use in the
// module's namespace dictionary, then in the builtins module.
#pragma once

#include "runtime/state.hpp"
#include "runtime/ref.hpp"

namespace kv {

// Attribute of the builtins module; NameError "name '...' is not defined" when absent.
Ref builtin(PyObject* name);

// Namespace dictionary first (with the name's cached hash), then builtins.
inline Ref global(PyObject* name) {
    PyObject* v = PyDict_GetItemWithError(S.globals, name);
    if (v) return Ref::borrow(v);
    if (PyErr_Occurred()) return Ref();
    return builtin(name);
}

// global(name).attr, the usual first step of a library call.
Ref global_attr(PyObject* name, PyObject* attr);

}  // namespace kv
