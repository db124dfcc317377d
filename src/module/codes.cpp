// Descriptive code objects: never run, they tell host tools (inspect, help)
// each function's parameters, local names and first line.
#include "module/codes.hpp"

#include "module/callables.hpp"
#include "runtime/compat.hpp"
#include "runtime/ref.hpp"
#include "runtime/state.hpp"

namespace kv {

namespace {

// The parameter names, then the further locals.
Ref varnames_of(const Callable& rec) {
    // The locals array has no stored length and ends at a null field. AutoEncoder.__init__ has two
    // parameters and three further locals, so its tuple has five names.
    Py_ssize_t nlocals = 0;
    while (rec.locals[nlocals]) ++nlocals;
    Ref t = Ref::steal(PyTuple_New(rec.params.count + nlocals));
    if (!t) return t;
    // PyTuple_SET_ITEM takes over a reference, so each name gets a new one and the state keeps its
    // own.
    for (Py_ssize_t k = 0; k < rec.params.count; ++k)
        PyTuple_SET_ITEM(t.get(), k, Py_NewRef(S.*rec.params.table[k].name));
    for (Py_ssize_t k = 0; k < nlocals; ++k)
        PyTuple_SET_ITEM(t.get(), rec.params.count + k, Py_NewRef(S.*rec.locals[k]));
    return t;
}

// The default values, in parameter order.
Ref defaults_of(const Callable& rec) {
    // Parameters without a default come first, so the defaults start at index required. For
    // ae_train, with two required parameters, slots 0 and 1 take the values of parameters 2 and 3.
    const Py_ssize_t n = rec.params.count - rec.params.required;
    Ref t = Ref::steal(PyTuple_New(n));
    if (!t) return t;
    for (Py_ssize_t k = 0; k < n; ++k)
        PyTuple_SET_ITEM(t.get(), k, Py_NewRef(S.*rec.params.table[rec.params.required + k].default_value));
    return t;
}

}  // namespace

int create_code_objects() {
    constexpr int optimized_newlocals = CO_OPTIMIZED | CO_NEWLOCALS;
    for (const Callable* rec : Callables::records) {
        Ref varnames = varnames_of(*rec);
        if (!varnames) return -1;
        // The parameters count as locals too, so this is the length of the whole tuple and not
        // just of the record's locals.
        const int nlocals = static_cast<int>(PyTuple_GET_SIZE(varnames.get()));
        PyObject* code = reinterpret_cast<PyObject*>(compat::code_new(
            static_cast<int>(rec->params.count), 0, nlocals, 0, optimized_newlocals, S.empty_bytes, S.empty_tuple,
            S.empty_tuple, varnames.get(), S.empty_tuple, S.empty_tuple, S.filename, S.*rec->name.field,
            S.*rec->qualname, rec->def_line, S.empty_bytes, S.empty_bytes));
        if (!code) return -1;
        // A repeated import attempt finds the earlier code object here; the macro stores the new
        // one before it releases the old.
        Py_XSETREF((S.*rec->made).code, code);
    }
    for (const Callable* rec : Callables::records) {
        // With no optional parameters the defaults field is left untouched, rather than set to an
        // empty tuple.
        if (rec->params.required == rec->params.count) continue;
        PyObject* defaults = defaults_of(*rec).release();
        if (!defaults) return -1;
        Py_XSETREF((S.*rec->made).defaults, defaults);
    }
    return 0;
}

}  // namespace kv
