// Argument binding for the callables of the general convention: one value per
// parameter, in parameter order, from the positional tuple and the keyword
// dictionary, or the exact TypeError and a traceback entry at the def line.
#pragma once

#include "module/state.hpp"

namespace kv {

constexpr Py_ssize_t max_params = 4;

// The body of a callable: the function object, the bound values (borrowed,
// valid for the call), and the source line a failure reports.
using Body = PyObject* (*)(PyObject* fn, PyObject* const* values, int& line);

struct Signature {
    const char* name;            // in messages
    const char* traceback_name;  // of its traceback entry
    int def_line;
    const Field* params;         // interned parameter names, ended by nullptr
    Py_ssize_t nparams;
    Py_ssize_t required;
    const Field* defaults;       // values of the optional parameters, in order
    Body body;
};

// Binds args/kw by sig and runs its body; on a failed body adds the entry at
// the line the body reported.
PyObject* bind(const Signature& sig, PyObject* fn, PyObject* args, PyObject* kw);

// The entry a method table holds for a callable described by sig.
template <const Signature& sig>
PyObject* entry(PyObject* fn, PyObject* args, PyObject* kw) noexcept {
    return bind(sig, fn, args, kw);
}

#define KV_ENTRY(sig) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&::kv::entry<sig>))

// Runs a body of the single-argument convention and adds its entry on failure.
PyObject* run_body(const char* traceback_name, Body body, PyObject* fn, PyObject* const* values);

}  // namespace kv
