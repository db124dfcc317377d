/*
 * Implements a callable object type that wraps a static method entry and behaves like a Python
 * function. function_type_ready must succeed before the first function_new, which fills an object
 * that the interpreter then binds through fn_descr_get and calls through fn_call. A call reads
 * only the entry and self, so attributes written from Python, such as __name__ or __defaults__,
 * change what is reported and not how the body runs. Most attributes share a few getter and setter
 * templates over the object's fields. These fields can form reference cycles, so the type takes
 * part in garbage collection.
 */
#include "runtime/function.hpp"

#include "runtime/compat.hpp"
#include "runtime/ref.hpp"

#include <cassert>
#include <cstddef>

namespace kv {

namespace {

Function* as_fn(PyObject* o) { return reinterpret_cast<Function*>(o); }

// ---- call and binding to instances --------------------------------------

PyObject* fn_call(PyObject* o, PyObject* args, PyObject* kw) noexcept {
    // Dispatches on the entry's calling flags. A break leaves the switch for the shared keyword
    // error at the end, while wrong argument counts are reported inside their own case.
    Function* f = as_fn(o);
    PyMethodDef* e = f->entry;
    switch (e->ml_flags & (METH_VARARGS | METH_KEYWORDS | METH_NOARGS | METH_O)) {
    case METH_VARARGS | METH_KEYWORDS:
        // The entry stores a three-argument function under the two-argument pointer type, so it
        // has to be cast back to its real type before the call. Here kw may be null.
        return reinterpret_cast<PyCFunctionWithKeywords>(reinterpret_cast<void (*)(void)>(e->ml_meth))(
            f->self, args, kw);
    case METH_VARARGS:
        // An empty keyword dictionary counts as no keywords, so f(*args, **{}) is accepted.
        if (kw && PyDict_GET_SIZE(kw) != 0) break;
        return e->ml_meth(f->self, args);
    case METH_NOARGS:
    case METH_O: {
        if (kw && PyDict_GET_SIZE(kw) != 0) break;
        Py_ssize_t n = PyTuple_GET_SIZE(args);
        // The argument is borrowed from the tuple, which keeps it alive during the call. With two
        // positional arguments n is 2, neither test matches, and the error below says "takes
        // exactly one argument (2 given)".
        if ((e->ml_flags & METH_O) && n == 1) return e->ml_meth(f->self, PyTuple_GET_ITEM(args, 0));
        if ((e->ml_flags & METH_NOARGS) && n == 0) return e->ml_meth(f->self, nullptr);
        if (e->ml_flags & METH_O)
            PyErr_Format(PyExc_TypeError, "%.200s() takes exactly one argument (%zd given)", e->ml_name, n);
        else
            PyErr_Format(PyExc_TypeError, "%.200s() takes no arguments (%zd given)", e->ml_name, n);
        return nullptr;
    }
    // Flag combinations without a case end here, including an entry with none of these four flags
    // set.
    default:
        PyErr_SetString(PyExc_SystemError, "bad call flags");
        return nullptr;
    }
    PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments", e->ml_name);
    return nullptr;
}

// Reading the function through an instance gives a bound method that puts obj in front of the
// arguments, so obj.f(x) reaches fn_call with the tuple (obj, x). Reading it through the class
// gives the function itself.
PyObject* fn_descr_get(PyObject* o, PyObject* obj, PyObject* type) noexcept {
    Function* f = as_fn(o);
    if (f->kind & kind_static_method) return Py_NewRef(o);
    if (f->kind & kind_class_method) {
        // __get__ may be called without a type, and then the class is taken from the instance.
        if (!type) type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
        return PyMethod_New(o, type);
    }
    // None is treated like a missing instance, so binding to None returns the plain function.
    if (!obj || obj == Py_None) return Py_NewRef(o);
    return PyMethod_New(o, obj);
}

// The qualified name, or the entry's name once the collector has cleared the
// fields of an object that something still reaches.
PyObject* qualname_of(Function* f) {
    return f->qualname ? Py_NewRef(f->qualname) : PyUnicode_FromString(f->entry->ml_name);
}

// The name is held in a Ref because qualname_of returns a new reference, which must be released
// after formatting. A failure to make it returns null with the exception still set.
PyObject* fn_repr(PyObject* o) noexcept {
    Ref qualname = Ref::steal(qualname_of(as_fn(o)));
    return qualname ? PyUnicode_FromFormat("<function %U at %p>", qualname.get(), o) : nullptr;
}

// pickle and copy read a string result as the name of a global, so the object is saved by
// reference and not by content. The string is the entry's name, which assigning __name__ does not
// change.
PyObject* fn_reduce(PyObject* o, PyObject*) noexcept {
    return PyUnicode_FromString(as_fn(o)->entry->ml_name);
}

// ---- attributes with rules ----------------------------------------------

PyObject* get_doc(PyObject* o, void*) noexcept {
    // The text is decoded on the first read and kept in the field. An entry without text returns
    // None and leaves the field null, so the test runs again on the next read.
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
        // Built from the entry on first read and then kept. Error messages in fn_call read the
        // entry directly, so they show the original name even after __name__ is assigned.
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
    // A reference to the field itself, so the new dictionary is stored in the object and later
    // reads return the same one. Changes made through the result therefore persist.
    PyObject*& v = as_fn(o)->*field;
    if (!v) {
        v = PyDict_New();
        if (!v) return nullptr;
    }
    return Py_NewRef(v);
}

// The check macros wrapped as functions, because a template argument needs something with an
// address. Subclasses of the three types pass too.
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
    // The new reference is taken and stored before the old value is released, since that release
    // can run code that reads this object again.
    Py_XSETREF(as_fn(o)->*field, Py_NewRef(value));
    return 0;
}

// None and deleting empty the field; anything else must pass check.
template <Slot field, bool (*check)(PyObject*), const char* message>
int set_none_or(PyObject* o, PyObject* value, void*) noexcept {
    // None and deletion both become a null field. The getter decides how that reads back:
    // __defaults__ gives None, while __annotations__ gives a new empty dictionary.
    if (value == Py_None) value = nullptr;
    if (value && !check(value)) {
        PyErr_SetString(PyExc_TypeError, message);
        return -1;
    }
    Py_XSETREF(as_fn(o)->*field, Py_XNewRef(value));
    return 0;
}

// Stores any object; deleting empties the field.
template <Slot field>
int set_any(PyObject* o, PyObject* value, void*) noexcept {
    Py_XSETREF(as_fn(o)->*field, Py_XNewRef(value));
    return 0;
}

// Writing and deleting refused, with the message of a read-only member.
int set_readonly(PyObject*, PyObject*, void*) noexcept {
    PyErr_SetString(PyExc_AttributeError, "readonly attribute");
    return -1;
}

// Unlike the annotations, the attribute dictionary can be neither deleted nor set to None; only
// another dictionary may replace it.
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

// Named arrays because a string literal cannot be a template argument, while an array with static
// storage can.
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
// __self__ and __closure__ are the closure; always None for this module's functions.
constexpr auto get_closure = get_or_none<&Function::closure>;
constexpr auto get_globals = get_or_none<&Function::globals>;
constexpr auto get_code = get_or_none<&Function::code>;
constexpr auto get_module = get_or_none<&Function::module>;
constexpr auto set_module = set_any<&Function::module>;

// ---- type tables ---------------------------------------------------------

#define KV_OFF(field) static_cast<Py_ssize_t>(offsetof(Function, field))

// PyType_FromSpec recognises these two member names and copies the offsets into the type. Without
// them instances would have no attribute dictionary and could not be weakly referenced.
PyMemberDef fn_members[] = {
    // Where the generic attribute protocol and weak references find their fields.
    {"__dictoffset__", compat::member_ssize_t, KV_OFF(dict), compat::member_readonly, nullptr},
    {"__weaklistoffset__", compat::member_ssize_t, KV_OFF(weakrefs), compat::member_readonly, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// The func_ names are second spellings that share getter and setter with the dunder names, so both
// see the same field. __self__ has no setter, so the descriptor itself refuses writes with an
// AttributeError.
PyGetSetDef fn_getset[] = {
    {"__closure__", get_closure, set_readonly, nullptr, nullptr},
    {"func_closure", get_closure, set_readonly, nullptr, nullptr},
    {"__globals__", get_globals, set_readonly, nullptr, nullptr},
    {"func_globals", get_globals, set_readonly, nullptr, nullptr},
    {"__code__", get_code, set_readonly, nullptr, nullptr},
    {"func_code", get_code, set_readonly, nullptr, nullptr},
    {"__module__", get_module, set_module, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"func_doc", get_doc, set_doc, nullptr, nullptr},
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"func_name", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__self__", get_closure, nullptr, nullptr, nullptr},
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
    // Visits each counted reference the object owns. The type is among them because instances of a
    // heap type hold a reference to it. self is left out: it points back at the object without a
    // reference, and visiting it would upset the collector's counts.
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
    // Breaks cycles such as class, namespace, function and back to the class through classobj.
    // Py_CLEAR nulls each field before releasing it, so code run by a release sees null and not a
    // dead pointer. entry and self stay, which keeps the object callable and lets qualname_of fall
    // back on the entry.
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
    // Untracked first, so a collection started by one of the releases below cannot traverse a
    // half-cleared object.
    PyObject_GC_UnTrack(o);
    // Weak references are cleared while the fields are still intact, because their callbacks can
    // run arbitrary code.
    if (as_fn(o)->weakrefs) PyObject_ClearWeakRefs(o);
    fn_clear(o);
    PyObject_GC_Del(o);
    // Gives back the reference to the heap type that PyObject_GC_New took. It comes last, after
    // the memory is freed, so the type outlives its instance.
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

// Not a base type, not instantiable from Python (function objects are made
// only here) and, like the interpreter's own function type, not changeable:
// its slots are shared by every function of the module.
// METHOD_DESCRIPTOR: see function_new.
PyType_Spec fn_spec = {"kavelin_function", sizeof(Function), 0,
                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION |
                           Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_METHOD_DESCRIPTOR,
                       fn_slots};

}  // namespace

PyTypeObject* FunctionType = nullptr;

int function_type_ready() {
    // Repeated calls are harmless: once the type exists, it is kept. After a failure the pointer
    // is still null, so a later call tries again.
    if (FunctionType) return 0;
    FunctionType = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&fn_spec));
    return FunctionType ? 0 : -1;
}

PyObject* function_new(PyMethodDef* entry, uint32_t kind, PyObject* qualname, PyObject* closure,
                       PyObject* module, PyObject* globals, PyObject* code) {
    // The type carries Py_TPFLAGS_METHOD_DESCRIPTOR, which lets the interpreter
    // call a method found on a class without asking fn_descr_get for a bound
    // method: it assumes plain function binding (the instance first). That holds
    // only for functions of neither the static- nor the class-method kind, whose
    // fn_descr_get binds otherwise; the module makes none of those, and must not
    // start to while the flag stays.
    assert(!(kind & (kind_static_method | kind_class_method)));
    // The memory after the object header is uninitialised. Every field has to be set before
    // tracking, since a collection may then traverse the object at once; a new field needs a line
    // here as well as in fn_traverse and fn_clear if it owns a reference.
    Function* f = PyObject_GC_New(Function, FunctionType);
    if (!f) return nullptr;
    f->entry = entry;
    // The body receives the function object as its first argument, through which function_class
    // finds the class. An owned reference here would be a cycle that keeps the object alive.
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

// Null empties the field, and __defaults__ then reads as None. The value is not checked here,
// unlike in the Python-level setter, so the caller must pass a tuple or null.
void function_set_defaults(PyObject* fn, PyObject* defaults) {
    Py_XSETREF(as_fn(fn)->defaults, Py_XNewRef(defaults));
}

// Set separately because function_new leaves classobj null: a class can only be attached once it
// exists, after the functions in its namespace.
void function_set_class(PyObject* fn, PyObject* cls) {
    Py_XSETREF(as_fn(fn)->classobj, Py_XNewRef(cls));
}

}  // namespace kv
