// The module's classes and function objects, built the way a class statement
// and a def statement build them.
#include "module/classes.hpp"

#include "module/callables.hpp"
#include "runtime/call.hpp"
#include "runtime/function.hpp"
#include "runtime/globals.hpp"
#include "runtime/state.hpp"

namespace kv {

namespace {

// The name field does two jobs: it selects the interned string the class is named by, and
// create_class compares it with each record's owner to find the class's methods. The line is what
// a failure outside the methods reports.
struct ClassSpec {
    Field name;
    int line;
};

// 20  class AutoEncoder(nn.Module):   39  class RMSELoss(nn.Module):
constexpr ClassSpec classes[] = {
    {&State::AutoEncoder, 20},
    {&State::RMSELoss, 39},
};

// The function object of callable k of Callables.
Ref new_function(size_t k) {
    const Callable& rec = *Callables::records[k];
    // Kind 0, a plain function: the kind that the type's method-descriptor flag needs (see function_new).
    PyObject* fn = function_new(&Callables::entries[k], 0, S.*rec.qualname, nullptr, S.kavelin, S.globals,
                                (S.*rec.made).code);
    // create_code_objects must have run first, since code and defaults are read from the made
    // record. It fills defaults only for callables with optional parameters. A null fn passes
    // through as an empty Ref with the exception still set.
    if (fn) function_set_defaults(fn, (S.*rec.made).defaults);
    return Ref::steal(fn);
}

// The most derived metaclass of the bases' types.
Ref metaclass_of(PyObject* bases) {
    PyTypeObject* winner = &PyType_Type;
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(bases); ++k) {
        PyTypeObject* t = Py_TYPE(PyTuple_GET_ITEM(bases, k));
        // The first base's type replaces the initial type outright; a later one wins only if it
        // derives from the winner so far. Two types where neither derives from the other are a
        // conflict.
        if (k == 0 || PyType_IsSubtype(t, winner)) {
            winner = t;
        } else if (!PyType_IsSubtype(winner, t)) {
            PyErr_SetString(PyExc_TypeError,
                            "metaclass conflict: the metaclass of a derived class must be a (non-strict) "
                            "subclass of the metaclasses of all its bases");
            return Ref();
        }
    }
    return Ref::borrow(reinterpret_cast<PyObject*>(winner));
}

// meta.__prepare__(name, bases), or a new dict when the metaclass has none.
Ref prepare(PyObject* meta, PyObject* name, PyObject* bases) {
    Ref prep = getattr(meta, S.dunder_prepare);
    if (!prep) {
        // Only AttributeError means that there is no __prepare__. Any other error goes back to the
        // caller as an empty Ref with the exception set.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return prep;
        PyErr_Clear();
        return Ref::steal(PyDict_New());
    }
    return call(prep.get(), name, bases);
}

int create_class(const ClassSpec& c, int& line) {
    line = c.line;
    PyObject* name = S.*c.name;
    Ref base = global_attr(S.nn, S.Module);
    if (!base) return -1;
    Ref bases = Ref::steal(PyTuple_Pack(1, base.get()));
    if (!bases) return -1;
    Ref meta = metaclass_of(bases.get());
    if (!meta) return -1;
    Ref ns = prepare(meta.get(), name, bases.get());
    if (!ns) return -1;
    // The namespace is whatever __prepare__ returned, perhaps not a dict, so entries go through
    // the generic item calls and not the PyDict ones.
    if (PyObject_SetItem(ns.get(), S.dunder_module, S.kavelin) < 0) return -1;
    if (PyObject_SetItem(ns.get(), S.dunder_qualname, name) < 0) return -1;

    // Methods that need their class wait here, because the class exists only after the metaclass
    // call below.
    Ref needs_class = Ref::steal(PyList_New(0));
    if (!needs_class) return -1;
    for (size_t k = 0; k < Callables::records.size(); ++k) {
        const Callable& rec = *Callables::records[k];
        // This also skips module-level functions, whose owner is null; create_functions handles
        // those.
        if (rec.owner != c.name) continue;
        // While a method is being made, a failure reports its def line, for example 32 for
        // AutoEncoder.forward. The class line is put back after the loop.
        line = rec.def_line;
        Ref fn = new_function(k);
        if (!fn) return -1;
        if (rec.needs_class && PyList_Append(needs_class.get(), fn.get()) < 0) return -1;
        if (PyObject_SetItem(ns.get(), S.*rec.name.field, fn.get()) < 0) return -1;
    }
    line = c.line;

    // A __metaclass__ entry in the namespace takes the place of the computed metaclass. KeyError
    // just means there is none; other errors end the creation.
    Ref override = getitem(ns.get(), S.dunder_metaclass);
    if (override) {
        meta = std::move(override);
    } else if (PyErr_ExceptionMatches(PyExc_KeyError)) {
        PyErr_Clear();
    } else {
        return -1;
    }
    Ref cls = call(meta.get(), name, bases.get(), ns.get());
    if (!cls) return -1;
    // This comes before the class is bound in the globals, so code that finds RMSELoss there gets
    // an __init__ that already knows its class.
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(needs_class.get()); ++k)
        function_set_class(PyList_GET_ITEM(needs_class.get(), k), cls.get());
    return PyDict_SetItem(S.globals, name, cls.get());
}

}  // namespace

int create_classes(int& line) {
    for (const ClassSpec& c : classes)
        if (create_class(c, line) < 0) return -1;
    return 0;
}

int create_functions(int& line) {
    for (size_t k = 0; k < Callables::records.size(); ++k) {
        const Callable& rec = *Callables::records[k];
        // Records with an owner were installed as methods by create_classes.
        if (rec.owner) continue;
        line = rec.def_line;
        Ref fn = new_function(k);
        if (!fn || PyDict_SetItem(S.globals, S.*rec.name.field, fn.get()) < 0) return -1;
    }
    return 0;
}

}  // namespace kv
