/*
 * Splits one Python value into two references, or sets an exception and leaves both targets
 * untouched. Exact tuples and lists are judged by length, other values through the iterator
 * protocol, and both paths end in bind, which alone writes the targets.
 */
#include "train/unpack.hpp"

namespace kv::train {

namespace {

constexpr Py_ssize_t targets = 2;

int too_many() {
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", targets);
    return -1;
}

int need_more(Py_ssize_t got) {
    // The precision .1 prints at most one character: "value" for 1, "values" for 0.
    PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", got, got == 1 ? "" : "s");
    return -1;
}

// a and b already hold their own references, so releasing an old target cannot invalidate the new
// values.
int bind(Ref& first, Ref& second, Ref a, Ref b) {
    first = std::move(a);
    second = std::move(b);
    return 0;
}

}  // namespace

int unpack_pair(PyObject* value, Ref& first, Ref& second) {
    if (PyTuple_CheckExact(value) || PyList_CheckExact(value)) {
        Py_ssize_t n = PySequence_Fast_GET_SIZE(value);
        if (n > targets) return too_many();
        if (n < targets) return need_more(n);
        PyObject** items = PySequence_Fast_ITEMS(value);
        return bind(first, second, Ref::borrow(items[0]), Ref::borrow(items[1]));
    }

    Ref it = Ref::steal(PyObject_GetIter(value));
    if (!it) return -1;
    // PyIter_Next ends with null and no exception once StopIteration is cleared.
    Ref a = Ref::steal(PyIter_Next(it.get()));
    if (!a) return PyErr_Occurred() ? -1 : need_more(0);
    Ref b = Ref::steal(PyIter_Next(it.get()));
    if (!b) return PyErr_Occurred() ? -1 : need_more(1);
    Ref extra = Ref::steal(PyIter_Next(it.get()));
    if (extra) {
        // Released before the error is set, so a finaliser does not run with it pending.
        extra = Ref();  // dropped unread
        return too_many();
    }
    if (PyErr_Occurred()) return -1;
    return bind(first, second, std::move(a), std::move(b));
}

}  // namespace kv::train
