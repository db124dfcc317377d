#include "module/constants.hpp"

#include "runtime/state.hpp"

namespace kv {

namespace {

// Replaces a field on a repeated import attempt; the interned objects are the
// same ones anyway, so nothing in use is released.
int put(PyObject*& field, PyObject* value) {
    if (!value) return -1;
    Py_XSETREF(field, value);
    return 0;
}

int interned(PyObject*& field, const char* text) {
    if (put(field, PyUnicode_InternFromString(text)) < 0) return -1;
    // Hashed now, so that no call ever hashes a name.
    return PyObject_Hash(field) == -1 ? -1 : 0;
}

}  // namespace

int create_constants() {
#define KV_NAME(id, text) \
    if (interned(S.id, text) < 0) return -1;
    KV_NAMES(KV_NAME)
#undef KV_NAME
#define KV_TEXT(id, text) \
    if (put(S.id, PyUnicode_FromString(text)) < 0) return -1;
    KV_TEXTS(KV_TEXT)
#undef KV_TEXT
#define KV_INT(id, value) \
    if (put(S.id, PyLong_FromLong(value)) < 0) return -1;
    KV_INTS(KV_INT)
#undef KV_INT
    return 0;
}

}  // namespace kv
