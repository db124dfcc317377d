// The few object-protocol operations the bodies are written in. Each returns
// an owned Ref that is empty when the operation failed (exception set), so a
// library call reads like the Python it stands for.
#pragma once

#include "runtime/ref.hpp"

namespace kv {

inline Ref getattr(PyObject* o, PyObject* name) { return Ref::steal(PyObject_GetAttr(o, name)); }

// f(a, ...) with positional arguments only.
template <typename... A>
Ref call(PyObject* f, A... a) {
    // One free slot in front lets a bound method put its self there without copying.
    PyObject* args[] = {nullptr, a...};
    return Ref::steal(PyObject_Vectorcall(f, args + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}
// Positional arguments from a tuple, keywords from a dictionary (either may be null).
inline Ref call_kw(PyObject* f, PyObject* args, PyObject* kw) {
    return Ref::steal(PyObject_Call(f, args, kw));
}

// f(a, ...) with a keyword dictionary (may be null), without a positional tuple.
template <typename... A>
Ref call_dict(PyObject* f, PyObject* kw, A... a) {
    PyObject* args[] = {nullptr, a...};
    return Ref::steal(PyObject_VectorcallDict(f, args + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, kw));
}

// obj.name() and obj.name(a, ...): the method is looked up as obj.name would
// find it, and called without making a bound method first.
template <typename... A>
Ref call_method(PyObject* o, PyObject* name, A... a) {
    PyObject* args[] = {nullptr, o, a...};
    return Ref::steal(
        PyObject_VectorcallMethod(name, args + 1, (1 + sizeof...(A)) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

inline Ref getitem(PyObject* o, PyObject* key) { return Ref::steal(PyObject_GetItem(o, key)); }

// A new dictionary from (key, value) pairs, inserted in the given order.
template <typename... Pairs>
Ref dict_of(Pairs... kv) {
    Ref d = Ref::steal(PyDict_New());
    if (!d) return d;
    PyObject* items[] = {kv...};
    for (size_t i = 0; i + 1 < sizeof...(Pairs); i += 2)
        if (PyDict_SetItem(d.get(), items[i], items[i + 1]) < 0) return Ref();
    return d;
}

}  // namespace kv
