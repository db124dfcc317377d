#include "runtime/binder.hpp"

#include "runtime/ref.hpp"
#include "runtime/traceback.hpp"

namespace kv {

namespace {

// The bound values, in parameter order. Those taken from the keyword
// dictionary are held by the call: a key's own comparison, run by a lookup,
// can change the dictionary and drop a value bound before it.
struct Slots {
    PyObject* values[max_params];
    Ref held[max_params];

    void keyword(Py_ssize_t j, PyObject* v) {
        values[j] = v;
        held[j] = Ref::borrow(v);
    }
};

// "ae_train() takes at least 2 positional arguments (1 given)"
void count_error(const Callable& rec, Py_ssize_t given) {
    const bool exact = rec.params.required == rec.params.count;
    const char* word = exact ? "exactly" : given < rec.params.required ? "at least" : "at most";
    Py_ssize_t expected = exact || given >= rec.params.required ? rec.params.count : rec.params.required;
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", rec.name.text, word,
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
int match_keywords(const Callable& rec, PyObject* kw, Slots& slots, Py_ssize_t npos) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kw, &pos, &key, &value)) {
        Py_ssize_t j = npos;
        // Identity first: the caller's keywords are interned like ours.
        for (; j < rec.params.count; ++j)
            if (S.*rec.params.table[j].name == key) break;
        if (j == rec.params.count) {
            if (!PyUnicode_Check(key)) {
                PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", rec.name.text);
                return -1;
            }
            for (j = npos; j < rec.params.count; ++j) {
                int same = same_text(S.*rec.params.table[j].name, key);
                if (same < 0) return -1;
                if (same) break;
            }
        }
        if (j < rec.params.count) {
            slots.keyword(j, value);
            continue;
        }
        for (j = 0; j < npos; ++j) {
            PyObject* name = S.*rec.params.table[j].name;
            int same = name == key ? 1 : same_text(name, key);
            if (same < 0) return -1;
            if (same) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", rec.name.text, key);
                return -1;
            }
        }
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", rec.name.text, key);
        return -1;
    }
    return 0;
}

// 0 when every slot is filled, -1 with the exception set.
int bind_values(const Callable& rec, PyObject* args, PyObject* kw, Slots& slots) {
    PyObject** values = slots.values;
    const Py_ssize_t npos = PyTuple_GET_SIZE(args);
    if (npos > rec.params.count || (!kw && npos < rec.params.required)) {
        count_error(rec, npos);
        return -1;
    }
    for (Py_ssize_t j = rec.params.required; j < rec.params.count; ++j) values[j] = S.*rec.params.table[j].default_value;
    for (Py_ssize_t j = 0; j < npos; ++j) values[j] = PyTuple_GET_ITEM(args, j);
    if (!kw) return 0;

    Py_ssize_t left = PyDict_GET_SIZE(kw);
    for (Py_ssize_t j = npos; j < rec.params.required; ++j) {
        PyObject* v = PyDict_GetItemWithError(kw, S.*rec.params.table[j].name);
        if (!v) {
            if (!PyErr_Occurred()) count_error(rec, j);
            return -1;
        }
        slots.keyword(j, v);
        --left;
    }
    for (Py_ssize_t j = npos > rec.params.required ? npos : rec.params.required; left > 0 && j < rec.params.count; ++j) {
        PyObject* v = PyDict_GetItemWithError(kw, S.*rec.params.table[j].name);
        if (v) {
            slots.keyword(j, v);
            --left;
        } else if (PyErr_Occurred()) {
            return -1;
        }
    }
    return left > 0 ? match_keywords(rec, kw, slots, npos) : 0;
}

}  // namespace

PyObject* run_body(const Callable& rec, PyObject* fn, PyObject* const* values) {
    int line = 0;
    // The body's own references are released when it returns, before the entry is added.
    PyObject* result = rec.body(fn, values, line);
    if (!result) add_traceback(rec.traceback_name, line);
    return result;
}

PyObject* bind(const Callable& rec, PyObject* fn, PyObject* args, PyObject* kw) {
    Slots slots;
    if (bind_values(rec, args, kw, slots) < 0) {
        add_traceback(rec.traceback_name, rec.def_line);
        return nullptr;
    }
    return run_body(rec, fn, slots.values);
}

}  // namespace kv
