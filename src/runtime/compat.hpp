// What differs between the interpreter versions the module builds for, in one
// place: the rest of the code calls these names and never tests PY_VERSION_HEX.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>
#endif

#include <utility>

namespace kv::compat {

// Member rows: the type codes and flags are part of Python.h from 3.12 on,
// under new names; the old names of structmember.h are deprecated there.
#if PY_VERSION_HEX >= 0x030C0000
inline constexpr int member_ssize_t = Py_T_PYSSIZET;
inline constexpr int member_readonly = Py_READONLY;
#else
inline constexpr int member_ssize_t = T_PYSSIZET;
inline constexpr int member_readonly = READONLY;
#endif

// Code objects: the constructor is an unstable API from 3.12 on, with the
// same parameters.
#if PY_VERSION_HEX >= 0x030C0000
inline constexpr auto code_new = PyUnstable_Code_New;
#else
inline constexpr auto code_new = PyCode_New;
#endif

// The pending exception, set aside while other calls run and put back by
// restore(). Owns what it holds until then, so an early return drops it.
class SavedError {
public:
    SavedError() noexcept = default;
    SavedError(const SavedError&) = delete;
    SavedError& operator=(const SavedError&) = delete;
    ~SavedError() { drop(); }

    // Takes the pending exception (if any) and leaves none pending.
    void fetch() noexcept {
        drop();
#if PY_VERSION_HEX >= 0x030C0000
        exc_ = PyErr_GetRaisedException();
#else
        PyErr_Fetch(&type_, &exc_, &tb_);
#endif
    }
    // Makes the saved exception pending again, replacing any other; with
    // nothing saved, leaves none pending.
    void restore() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
        PyErr_SetRaisedException(std::exchange(exc_, nullptr));
#else
        PyErr_Restore(std::exchange(type_, nullptr), std::exchange(exc_, nullptr), std::exchange(tb_, nullptr));
#endif
    }
    bool empty() const noexcept {
#if PY_VERSION_HEX >= 0x030C0000
        return exc_ == nullptr;
#else
        return type_ == nullptr;
#endif
    }

private:
    void drop() noexcept {
        Py_CLEAR(exc_);
#if PY_VERSION_HEX < 0x030C0000
        Py_CLEAR(type_);
        Py_CLEAR(tb_);
#endif
    }
#if PY_VERSION_HEX < 0x030C0000
    PyObject* type_ = nullptr;
    PyObject* tb_ = nullptr;
#endif
    PyObject* exc_ = nullptr;  // the exception object, or on 3.11 its value
};

}  // namespace kv::compat
