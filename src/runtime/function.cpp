#include "runtime/function.hpp"

#include <structmember.h>

#include "runtime/ref.hpp"

#include <cstddef>

namespace kv {

namespace {

Function* as_fn(PyObject* o) { return reinterpret_cast<Function*>(o); }

// ---- call and binding to instances --------------------------------------

PyObject* fn_call(PyObject* o, PyObject* args, PyObject* kw) noexcept {
    Function* f = as_fn(o);
    PyMethodDef* e = f->entry;
    switch (e->ml_flags & (METH_VARARGS | METH_KEYWORDS | METH_NOARGS | METH_O)) {
    case METH_VARARGS | METH_KEYWORDS:
        return reinterpret_cast<PyCFunctionWithKeywords>(reinterpret_cast<void (*)(void)>(e->ml_meth))(
            f->self, args, kw);
    case METH_VARARGS:
        if (kw && PyDict_GET_SIZE(kw) != 0) break;
        return e->ml_meth(f->self, args);
    case METH_NOARGS:
    case METH_O: {
        if (kw && PyDict_GET_SIZE(kw) != 0) break;
        Py_ssize_t n = PyTuple_GET_SIZE(args);
        if ((e->ml_flags & METH_O) && n == 1) return e->ml_meth(f->self, PyTuple_GET_ITEM(args, 0));
        if ((e->ml_flags & METH_NOARGS) && n == 0) return e->ml_meth(f->self, nullptr);
        if (e->ml_flags & METH_O)
            PyErr_Format(PyExc_TypeError, "%.200s() takes exactly one argument (%zd given)", e->ml_name, n);
        else
            PyErr_Format(PyExc_TypeError, "%.200s() takes no arguments (%zd given)", e->ml_name, n);
        return nullptr;
    }
    default:
        PyErr_SetString(PyExc_SystemError, "bad call flags");
        return nullptr;
    }
    PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments", e->ml_name);
    return nullptr;
}

PyObject* fn_descr_get(PyObject* o, PyObject* obj, PyObject* type) noexcept {
    Function* f = as_fn(o);
    if (f->kind & kind_static_method) return Py_NewRef(o);
    if (f->kind & kind_class_method) {
        if (!type) type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
        return PyMethod_New(o, type);
    }
    if (!obj || obj == Py_None) return Py_NewRef(o);
    return PyMethod_New(o, obj);
}

// The qualified name, or the entry's name once the collector has cleared the
// fields of an object that something still reaches.
PyObject* qualname_of(Function* f) {
    return f->qualname ? Py_NewRef(f->qualname) : PyUnicode_FromString(f->entry->ml_name);
}

PyObject* fn_repr(PyObject* o) noexcept {
    Ref qualname = Ref::steal(qualname_of(as_fn(o)));
    return qualname ? PyUnicode_FromFormat("<function %U at %p>", qualname.get(), o) : nullptr;
}

PyObject* fn_reduce(PyObject* o, PyObject*) noexcept {
    return PyUnicode_FromString(as_fn(o)->entry->ml_name);
}

// ---- attributes with rules ----------------------------------------------

PyObject* get_doc(PyObject* o, void*) noexcept {
    Function* f = as_fn(o);
    if (!f->doc) {
        if (!f->entry->ml_doc) Py_RETURN_NONE;
        f->doc = PyUnicode_FromString(f->entry->ml_doc);
        if (!f->doc) return nullptr;
    }
    return Py_NewRef(f->doc);
}

int set_doc(PyObject* o, PyObject* value, void*) noexcept {
    // Deleting stores None, so the entry's text is not decoded again.
    Py_XSETREF(as_fn(o)->doc, Py_NewRef(value ? value : Py_None));
    return 0;
}

PyObject* get_name(PyObject* o, void*) noexcept {
    Function* f = as_fn(o);
    if (!f->name) {
        f->name = PyUnicode_InternFromString(f->entry->ml_name);
        if (!f->name) return nullptr;
    }
    return Py_NewRef(f->name);
}

PyObject* get_qualname(PyObject* o, void*) noexcept { return qualname_of(as_fn(o)); }

using Slot = PyObject* Function::*;

// The field, or None when it is empty.
template <Slot field>
PyObject* get_or_none(PyObject* o, void*) noexcept {
    PyObject* v = as_fn(o)->*field;
    return Py_NewRef(v ? v : Py_None);
}

// The field, created as an empty dictionary on first read.
template <Slot field>
PyObject* get_dict_made(PyObject* o, void*) noexcept {
    PyObject*& v = as_fn(o)->*field;
    if (!v) {
        v = PyDict_New();
        if (!v) return nullptr;
    }
    return Py_NewRef(v);
}

bool is_str(PyObject* v) { return PyUnicode_Check(v); }
bool is_tuple(PyObject* v) { return PyTuple_Check(v); }
bool is_dict(PyObject* v) { return PyDict_Check(v); }

// Stores a value that passes check; deleting is refused with the same message.
template <Slot field, bool (*check)(PyObject*), const char* message>
int set_checked(PyObject* o, PyObject* value, void*) noexcept {
    if (!value || !check(value)) {
        PyErr_SetString(PyExc_TypeError, message);
        return -1;
    }
    Py_XSETREF(as_fn(o)->*field, Py_NewRef(value));
    return 0;
}

// None and deleting empty the field; anything else must pass check.
template <Slot field, bool (*check)(PyObject*), const char* message>
int set_none_or(PyObject* o, PyObject* value, void*) noexcept {
    if (value == Py_None) value = nullptr;
    if (value && !check(value)) {
        PyErr_SetString(PyExc_TypeError, message);
        return -1;
    }
    Py_XSETREF(as_fn(o)->*field, Py_XNewRef(value));
    return 0;
}

int set_dict(PyObject* o, PyObject* value, void*) noexcept {
    if (!value) {
        PyErr_SetString(PyExc_TypeError, "function's dictionary may not be deleted");
        return -1;
    }
    if (!PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "setting function's dictionary to a non-dict");
        return -1;
    }
    Py_XSETREF(as_fn(o)->dict, Py_NewRef(value));
    return 0;
}

constexpr char name_message[] = "__name__ must be set to a string object";
constexpr char qualname_message[] = "__qualname__ must be set to a string object";
constexpr char defaults_message[] = "__defaults__ must be set to a tuple object";
constexpr char kwdefaults_message[] = "__kwdefaults__ must be set to a dict object";
constexpr char annotations_message[] = "__annotations__ must be set to a dict object";

constexpr auto set_name = set_checked<&Function::name, is_str, name_message>;
constexpr auto set_qualname = set_checked<&Function::qualname, is_str, qualname_message>;
constexpr auto get_defaults = get_or_none<&Function::defaults>;
constexpr auto set_defaults = set_none_or<&Function::defaults, is_tuple, defaults_message>;
constexpr auto get_kwdefaults = get_or_none<&Function::kwdefaults>;
constexpr auto set_kwdefaults = set_none_or<&Function::kwdefaults, is_dict, kwdefaults_message>;
constexpr auto get_annotations = get_dict_made<&Function::annotations>;
constexpr auto set_annotations = set_none_or<&Function::annotations, is_dict, annotations_message>;
constexpr auto get_dict = get_dict_made<&Function::dict>;
// __self__ is the closure; always None for this module's functions.
constexpr auto get_self = get_or_none<&Function::closure>;

// ---- type tables ---------------------------------------------------------

#define KV_OFF(field) static_cast<Py_ssize_t>(offsetof(Function, field))

PyMemberDef fn_members[] = {
    {"__closure__", T_OBJECT, KV_OFF(closure), READONLY, nullptr},
    {"func_closure", T_OBJECT, KV_OFF(closure), READONLY, nullptr},
    {"__globals__", T_OBJECT, KV_OFF(globals), READONLY, nullptr},
    {"func_globals", T_OBJECT, KV_OFF(globals), READONLY, nullptr},
    {"__code__", T_OBJECT, KV_OFF(code), READONLY, nullptr},
    {"func_code", T_OBJECT, KV_OFF(code), READONLY, nullptr},
    // Read gives None when empty, delete empties it.
    {"__module__", T_OBJECT, KV_OFF(module), 0, nullptr},
    // Where the generic attribute protocol and weak references find their fields.
    {"__dictoffset__", T_PYSSIZET, KV_OFF(dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, KV_OFF(weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef fn_getset[] = {
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"func_doc", get_doc, set_doc, nullptr, nullptr},
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"func_name", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__self__", get_self, nullptr, nullptr, nullptr},
    {"__dict__", get_dict, set_dict, nullptr, nullptr},
    {"func_dict", get_dict, set_dict, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"func_defaults", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, set_kwdefaults, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef fn_methods[] = {
    {"__reduce__", fn_reduce, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// ---- garbage collection --------------------------------------------------

int fn_traverse(PyObject* o, visitproc visit, void* arg) noexcept {
    Function* f = as_fn(o);
    Py_VISIT(Py_TYPE(o));
    Py_VISIT(f->module);
    Py_VISIT(f->dict);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->doc);
    Py_VISIT(f->globals);
    Py_VISIT(f->code);
    Py_VISIT(f->closure);
    Py_VISIT(f->classobj);
    Py_VISIT(f->defaults);
    Py_VISIT(f->kwdefaults);
    Py_VISIT(f->annotations);
    return 0;
}

int fn_clear(PyObject* o) noexcept {
    Function* f = as_fn(o);
    Py_CLEAR(f->module);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->code);
    Py_CLEAR(f->closure);
    Py_CLEAR(f->classobj);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->kwdefaults);
    Py_CLEAR(f->annotations);
    return 0;
}

void fn_dealloc(PyObject* o) noexcept {
    PyTypeObject* type = Py_TYPE(o);
    PyObject_GC_UnTrack(o);
    if (as_fn(o)->weakrefs) PyObject_ClearWeakRefs(o);
    fn_clear(o);
    PyObject_GC_Del(o);
    Py_DECREF(type);
}

PyType_Slot fn_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(fn_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(fn_repr)},
    {Py_tp_call, reinterpret_cast<void*>(fn_call)},
    {Py_tp_getattro, reinterpret_cast<void*>(PyObject_GenericGetAttr)},
    {Py_tp_setattro, reinterpret_cast<void*>(PyObject_GenericSetAttr)},
    {Py_tp_traverse, reinterpret_cast<void*>(fn_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(fn_clear)},
    {Py_tp_methods, fn_methods},
    {Py_tp_members, fn_members},
    {Py_tp_getset, fn_getset},
    {Py_tp_descr_get, reinterpret_cast<void*>(fn_descr_get)},
    {0, nullptr},
};

// Not a base type, and not instantiable from Python: function objects are made only here.
PyType_Spec fn_spec = {"kavelin_function", sizeof(Function), 0,
                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION |
                           Py_TPFLAGS_METHOD_DESCRIPTOR,
                       fn_slots};

}  // namespace

PyTypeObject* FunctionType = nullptr;

int function_type_ready() {
    if (FunctionType) return 0;
    FunctionType = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&fn_spec));
    return FunctionType ? 0 : -1;
}

PyObject* function_new(PyMethodDef* entry, uint32_t kind, PyObject* qualname, PyObject* closure,
                       PyObject* module, PyObject* globals, PyObject* code) {
    Function* f = PyObject_GC_New(Function, FunctionType);
    if (!f) return nullptr;
    f->entry = entry;
    f->self = reinterpret_cast<PyObject*>(f);
    f->module = Py_XNewRef(module);
    f->weakrefs = nullptr;
    f->dict = nullptr;
    f->name = nullptr;
    f->qualname = Py_NewRef(qualname);
    f->doc = nullptr;
    f->globals = Py_XNewRef(globals);
    f->code = Py_XNewRef(code);
    f->closure = Py_XNewRef(closure);
    f->classobj = nullptr;
    f->kind = kind;
    f->defaults = nullptr;
    f->kwdefaults = nullptr;
    f->annotations = nullptr;
    PyObject_GC_Track(f);
    return reinterpret_cast<PyObject*>(f);
}

void function_set_defaults(PyObject* fn, PyObject* defaults) {
    Py_XSETREF(as_fn(fn)->defaults, Py_XNewRef(defaults));
}

void function_set_class(PyObject* fn, PyObject* cls) {
    Py_XSETREF(as_fn(fn)->classobj, Py_XNewRef(cls));
}

}  // namespace kv
