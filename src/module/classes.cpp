// The module's classes and function objects, built the way a class statement
// and a def statement build them.
#include "module/classes.hpp"

#include "module/globals.hpp"
#include "module/state.hpp"
#include "nets/nets.hpp"
#include "runtime/call.hpp"
#include "runtime/function.hpp"
#include "train/train.hpp"

namespace kv {

namespace {

constexpr int general = METH_VARARGS | METH_KEYWORDS;

// Method entries: static records that the function objects point at.
PyMethodDef ae_init_entry = {"__init__", KV_ENTRY(nets::autoencoder_init), general, nullptr};
PyMethodDef ae_forward_entry = {"forward", KV_ENTRY(nets::autoencoder_forward), general, nullptr};
PyMethodDef rmse_init_entry = {"__init__", reinterpret_cast<PyCFunction>(nets::rmse_init), METH_O, nullptr};
PyMethodDef rmse_forward_entry = {"forward", KV_ENTRY(nets::rmse_forward), general, nullptr};
PyMethodDef ae_train_entry = {"ae_train", KV_ENTRY(train::ae_train), general, train::ae_train_doc};

struct MethodSpec {
    PyMethodDef* entry;
    Field key;        // namespace key, the entry name
    Field qualname;
    Field code;
    int line;
    bool needs_class;  // its body uses an argument-less super()
};

struct ClassSpec {
    Field name;
    int line;
    const MethodSpec* methods;
    size_t nmethods;
};

constexpr MethodSpec autoencoder_methods[] = {
    {&ae_init_entry, &State::dunder_init, &State::q_ae_init, &State::code_ae_init, 21, false},
    {&ae_forward_entry, &State::forward, &State::q_ae_forward, &State::code_ae_forward, 32, false},
};
constexpr MethodSpec rmseloss_methods[] = {
    {&rmse_init_entry, &State::dunder_init, &State::q_rmse_init, &State::code_rmse_init, 40, true},
    {&rmse_forward_entry, &State::forward, &State::q_rmse_forward, &State::code_rmse_forward, 44, false},
};
constexpr ClassSpec classes[] = {
    {&State::AutoEncoder, 20, autoencoder_methods, 2},
    {&State::RMSELoss, 39, rmseloss_methods, 2},
};

Ref new_function(PyMethodDef* entry, Field qualname, Field code) {
    return Ref::steal(function_new(entry, 0, S.*qualname, nullptr, S.kavelin, S.globals, S.*code));
}

// The most derived metaclass of the bases' types.
Ref metaclass_of(PyObject* bases) {
    PyTypeObject* winner = &PyType_Type;
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(bases); ++k) {
        PyTypeObject* t = Py_TYPE(PyTuple_GET_ITEM(bases, k));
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
    if (PyObject_SetItem(ns.get(), S.dunder_module, S.kavelin) < 0) return -1;
    if (PyObject_SetItem(ns.get(), S.dunder_qualname, name) < 0) return -1;

    Ref needs_class = Ref::steal(PyList_New(0));
    if (!needs_class) return -1;
    for (size_t k = 0; k < c.nmethods; ++k) {
        const MethodSpec& m = c.methods[k];
        line = m.line;
        Ref fn = new_function(m.entry, m.qualname, m.code);
        if (!fn) return -1;
        if (m.needs_class && PyList_Append(needs_class.get(), fn.get()) < 0) return -1;
        if (PyObject_SetItem(ns.get(), S.*m.key, fn.get()) < 0) return -1;
    }
    line = c.line;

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

int create_ae_train(int& line) {
    line = 51;
    Ref fn = new_function(&ae_train_entry, &State::ae_train, &State::code_ae_train);
    if (!fn) return -1;
    function_set_defaults(fn.get(), S.ae_train_defaults);
    return PyDict_SetItem(S.globals, S.ae_train, fn.get());
}

}  // namespace kv
