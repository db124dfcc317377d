#include "runtime/binder.hpp"

#include "runtime/traceback.hpp"

namespace kv {

namespace {

// "ae_train() takes at least 2 positional arguments (1 given)"
void count_error(const Signature& sig, Py_ssize_t given) {
    const bool exact = sig.required == sig.nparams;
    const char* word = exact ? "exactly" : given < sig.required ? "at least" : "at most";
    Py_ssize_t expected = exact || given >= sig.required ? sig.nparams : sig.required;
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", sig.name, word,
                 expected, expected == 1 ? "" : "s", given);
}

// 1 when a and b hold the same text, 0 when not, -1 on error. Lengths first.
int same_text(PyObject* a, PyObject* b) {
    if (PyUnicode_GET_LENGTH(a) != PyUnicode_GET_LENGTH(b)) return 0;
    int c = PyUnicode_Compare(a, b);
    if (c == -1 && PyErr_Occurred()) return -1;
    return c == 0;
}

// Stores every keyword value in its parameter's slot, or raises TypeError.
// Names at positions below npos were given by position.
int match_keywords(const Signature& sig, PyObject* kw, PyObject** values, Py_ssize_t npos) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kw, &pos, &key, &value)) {
        Py_ssize_t j = npos;
        // Identity first: the caller's keywords are interned like ours.
        for (; j < sig.nparams; ++j)
            if (S.*sig.params[j] == key) break;
        if (j == sig.nparams) {
            if (!PyUnicode_Check(key)) {
                PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", sig.name);
                return -1;
            }
            for (j = npos; j < sig.nparams; ++j) {
                int same = same_text(S.*sig.params[j], key);
                if (same < 0) return -1;
                if (same) break;
            }
        }
        if (j < sig.nparams) {
            values[j] = value;
            continue;
        }
        for (j = 0; j < npos; ++j) {
            PyObject* name = S.*sig.params[j];
            int same = name == key ? 1 : same_text(name, key);
            if (same < 0) return -1;
            if (same) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", sig.name, key);
                return -1;
            }
        }
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.name, key);
        return -1;
    }
    return 0;
}

// 0 when every slot is filled, -1 with the exception set.
int bind_values(const Signature& sig, PyObject* args, PyObject* kw, PyObject** values) {
    const Py_ssize_t npos = PyTuple_GET_SIZE(args);
    if (npos > sig.nparams || (!kw && npos < sig.required)) {
        count_error(sig, npos);
        return -1;
    }
    for (Py_ssize_t j = sig.required; j < sig.nparams; ++j) values[j] = S.*sig.defaults[j - sig.required];
    for (Py_ssize_t j = 0; j < npos; ++j) values[j] = PyTuple_GET_ITEM(args, j);
    if (!kw) return 0;

    Py_ssize_t left = PyDict_GET_SIZE(kw);
    for (Py_ssize_t j = npos; j < sig.required; ++j) {
        PyObject* v = PyDict_GetItemWithError(kw, S.*sig.params[j]);
        if (!v) {
            if (!PyErr_Occurred()) count_error(sig, j);
            return -1;
        }
        values[j] = v;
        --left;
    }
    for (Py_ssize_t j = npos > sig.required ? npos : sig.required; left > 0 && j < sig.nparams; ++j) {
        PyObject* v = PyDict_GetItemWithError(kw, S.*sig.params[j]);
        if (v) {
            values[j] = v;
            --left;
        } else if (PyErr_Occurred()) {
            return -1;
        }
    }
    return left > 0 ? match_keywords(sig, kw, values, npos) : 0;
}

}  // namespace

PyObject* run_body(const char* traceback_name, Body body, PyObject* fn, PyObject* const* values) {
    int line = 0;
    // The body's own references are released when it returns, before the entry is added.
    PyObject* result = body(fn, values, line);
    if (!result) add_traceback(traceback_name, line);
    return result;
}

PyObject* bind(const Signature& sig, PyObject* fn, PyObject* args, PyObject* kw) {
    PyObject* values[max_params];
    if (bind_values(sig, args, kw, values) < 0) {
        add_traceback(sig.traceback_name, sig.def_line);
        return nullptr;
    }
    return run_body(sig.traceback_name, sig.body, fn, values);
}

}  // namespace kv
