#include "runtime/traceback.hpp"

#include "runtime/compat.hpp"
#include "runtime/ref.hpp"
#include "runtime/state.hpp"

#include <frameobject.h>

#include <cstring>

namespace kv {

namespace {

// One code object per (line, name), made by the first failure there and kept
// for the process: sorted by line, then name, searched by bisection.
struct Slot {
    int line;
    const char* name;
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

// The code object for (line, name): cached, or made and cached now.
Ref code_for(const char* name, int line) {
    Py_ssize_t at = lower_bound(line, name);
    if (at < count && compare(slots[at], line, name) == 0) return Ref::borrow(slots[at].code);
    const char* file = PyUnicode_AsUTF8(S.filename);
    if (!file) return Ref();
    // Its line table maps every instruction to its first line, so every tool
    // of the host reports the line for a frame that runs it.
    Ref code = Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(file, name, line)));
    if (code) insert(at, line, name, code.get());
    return code;
}

}  // namespace

void add_traceback(const char* name, int line) {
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
