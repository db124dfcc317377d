// The function type that carries ae_train and the methods of the two network
// classes: binds to instances like a host function, has the usual function
// attributes, and hands calls to the body of its method entry.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

namespace kv {

// Bits of Function::kind.
enum : uint32_t {
    kind_static_method = 1u << 0,
    kind_class_method = 1u << 1,
    kind_extension_method = 1u << 2,
};

struct Function {
    PyObject_HEAD
    PyMethodDef* entry;      // static, never released
    PyObject* self;          // the object itself; holds no reference
    PyObject* module;        // __module__
    PyObject* weakrefs;
    PyObject* dict;          // created on first use
    PyObject* name;          // created on first read
    PyObject* qualname;
    PyObject* doc;           // created on first read or write
    PyObject* globals;
    PyObject* code;
    PyObject* closure;
    PyObject* classobj;      // what an argument-less super() in the body refers to
    uint32_t kind;
    PyObject* defaults;
    PyObject* kwdefaults;
    PyObject* annotations;   // created on first read
};

extern PyTypeObject* FunctionType;  // created once, never released

int function_type_ready();

// A new function object, or null when memory runs out. Takes its own
// references to qualname, closure, module, globals and code (any may be null
// except qualname).
PyObject* function_new(PyMethodDef* entry, uint32_t kind, PyObject* qualname, PyObject* closure,
                       PyObject* module, PyObject* globals, PyObject* code);

// Each stores one new reference in the field.
void function_set_defaults(PyObject* fn, PyObject* defaults);
void function_set_class(PyObject* fn, PyObject* cls);

inline PyObject* function_class(PyObject* fn) { return reinterpret_cast<Function*>(fn)->classobj; }

}  // namespace kv
