// The record of each callable, and argument binding for the callables of the
// general convention: one value per parameter, in parameter order, from the
// positional tuple and the keyword dictionary, or the exact TypeError and a
// traceback entry at the def line.
#pragma once

#include "runtime/state.hpp"

#include <cstddef>

namespace kv {

// Size of the binder's value arrays: the most parameters a callable may have.
constexpr Py_ssize_t max_params = 4;

// The body of a callable: the function object, the bound values (borrowed,
// valid for the call), and the source line a failure reports.
using Body = PyObject* (*)(PyObject* fn, PyObject* const* values, int& line);

struct Param {
    Field name;                    // interned
    Field default_value = nullptr; // a constant of the state; nullptr: required
};

// A parameter table with the counts derived from it.
struct Params {
    const Param* table;
    Py_ssize_t count;
    Py_ssize_t required;  // the leading parameters without a default
};

template <size_t N>
consteval Params params_of(const Param (&table)[N]) {
    static_assert(N <= max_params, "more parameters than the binder's value arrays hold (max_params)");
    Py_ssize_t required = 0;
    while (required < static_cast<Py_ssize_t>(N) && !table[required].default_value) ++required;
    for (size_t k = static_cast<size_t>(required); k < N; ++k)
        if (!table[k].default_value) throw "a required parameter after one with a default";
    return Params{table, static_cast<Py_ssize_t>(N), required};
}

// Calling conventions of the method entries: the general one, bound here, and
// exactly one positional argument, checked by the function object's call.
enum class Convention { general, single };

// Everything about one callable, kept beside its body; class creation, code
// objects and binding read it.
struct Callable {
    Name name;                   // entry name: namespace key, __name__, code name, name in messages
    Field qualname;
    const char* traceback_name;  // of its traceback entry
    int def_line;                // reported by binding failures; first line of its code object
    Field owner;                 // the class whose namespace holds it; nullptr: the module's
    bool needs_class;            // its body uses an argument-less super() (class reference set)
    Convention convention;
    Params params;
    const Field* locals;         // its code object's local names after the parameters, ended by nullptr
    Body body;
    const char* doc;             // nullptr: none
    Made State::* made;          // its code object and defaults, made at import
};

// Binds args/kw by rec and runs its body; on a failed body adds the entry at
// the line the body reported.
PyObject* bind(const Callable& rec, PyObject* fn, PyObject* args, PyObject* kw);

// Runs the body with values already bound and adds its entry on failure.
PyObject* run_body(const Callable& rec, PyObject* fn, PyObject* const* values);

// The record as written beside a body, checked: a callable of the single
// convention has exactly its one parameter, and only a method needs its class.
consteval Callable checked(Callable rec) {
    if (rec.convention == Convention::single && rec.params.count != 1) throw "single convention: one parameter";
    if (rec.needs_class && !rec.owner) throw "only a method has a class reference";
    return rec;
}

// The functions a method entry holds for a callable of either convention.
template <const Callable& rec>
PyObject* general_entry(PyObject* fn, PyObject* args, PyObject* kw) noexcept {
    return bind(rec, fn, args, kw);
}
template <const Callable& rec>
PyObject* single_entry(PyObject* fn, PyObject* arg) noexcept {
    PyObject* values[] = {arg};
    return run_body(rec, fn, values);
}

// The method entry of the callable rec, for a function object to point at.
template <const Callable& rec>
PyMethodDef method_entry() {
    if (rec.convention == Convention::single)
        return {rec.name.text, &single_entry<rec>, METH_O, rec.doc};
    return {rec.name.text,
            reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&general_entry<rec>)),
            METH_VARARGS | METH_KEYWORDS, rec.doc};
}

}  // namespace kv
