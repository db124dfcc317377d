#include "runtime/traceback.hpp"

#include "runtime/compat.hpp"
#include "runtime/ref.hpp"
#include "runtime/state.hpp"

#include <frameobject.h>

#include <cassert>
#include <cstring>

namespace kv {

namespace {

// One code object per (line, name), made by the first failure there and kept
// for the process: sorted by line, then name, searched by bisection.
struct Slot {
    int line;
    const char* name;  // the caller's static string, kept, never copied
    PyObject* code;
};

Slot* slots = nullptr;
Py_ssize_t count = 0;
Py_ssize_t capacity = 0;
constexpr Py_ssize_t grow_by = 64;

int compare(const Slot& s, int line, const char* name) {
    if (s.line != line) return s.line < line ? -1 : 1;
    return std::strcmp(s.name, name);
}

// Index of the slot for (line, name), or where it belongs.
Py_ssize_t lower_bound(int line, const char* name) {
    Py_ssize_t lo = 0, hi = count;
    while (lo < hi) {
        Py_ssize_t mid = lo + (hi - lo) / 2;
        if (compare(slots[mid], line, name) < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// Stores code at index at; 0 when the table cannot grow (the caller keeps its reference).
bool insert(Py_ssize_t at, int line, const char* name, PyObject* code) {
    if (count == capacity) {
        // PyMem_Realloc itself: PyMem_Resize would store its null result in
        // slots, losing the table while count still says it is full.
        void* grown = PyMem_Realloc(slots, static_cast<size_t>(capacity + grow_by) * sizeof(Slot));
        if (!grown) return false;
        slots = static_cast<Slot*>(grown);
        capacity += grow_by;
    }
    std::memmove(slots + at + 1, slots + at, static_cast<size_t>(count - at) * sizeof(Slot));
    slots[at] = Slot{line, name, Py_NewRef(code)};
    ++count;
    return true;
}

// The cached code object for (line, name), or null; at: where it belongs.
PyObject* find(int line, const char* name, Py_ssize_t& at) {
    at = lower_bound(line, name);
    return at < count && compare(slots[at], line, name) == 0 ? slots[at].code : nullptr;
}

// The code object for (line, name): cached, or made and cached now.
Ref code_for(const char* name, int line) {
    Py_ssize_t at;
    if (PyObject* cached = find(line, name, at)) return Ref::borrow(cached);
    const char* file = PyUnicode_AsUTF8(S.filename);
    if (!file) return Ref();
    // Its line table maps every instruction to its first line, so every tool
    // of the host reports the line for a frame that runs it.
    Ref code = Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(file, name, line)));
    if (!code) return code;
    // Making it may have run Python code (an allocation hook, the collector's
    // finalisers) that failed in the module and filled the table: search again.
    if (PyObject* cached = find(line, name, at)) return Ref::borrow(cached);
    insert(at, line, name, code.get());
    return code;
}

}  // namespace

void add_traceback(const char* name, int line) {
    assert(PyErr_Occurred());
    assert(S.filename);
    // The failing operation's exception is set aside while the entry is built.
    compat::SavedError error;
    error.fetch();
    Ref code = code_for(name, line);
    Ref frame;
    if (code)
        frame = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_New(
            PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.get()), S.globals, nullptr)));
    if (!frame) {
        // Keep the failing operation's exception, not the one raised while building the entry.
        if (!error.empty()) error.restore();
        return;
    }
    error.restore();
    PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
}

}  // namespace kv
