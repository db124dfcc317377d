// Descriptive code objects: never run, they tell host tools (inspect, help)
// each function's parameters, local names and first line.
#include "module/codes.hpp"

#include "module/state.hpp"
#include "runtime/compat.hpp"
#include "runtime/ref.hpp"

namespace kv {

namespace {

struct CodeSpec {
    Field target;
    Field name;
    Field qualname;
    int argcount;
    int first_line;
    const Field* varnames;  // arguments first; ended by nullptr
};

constexpr Field ae_init_vars[] = {&State::self, &State::layers, &State::encoder_layer, &State::decoder_layer,
                                  &State::i, nullptr};
constexpr Field ae_forward_vars[] = {&State::self, &State::x, &State::encode, &State::decode, nullptr};
constexpr Field rmse_init_vars[] = {&State::self, nullptr};
constexpr Field rmse_forward_vars[] = {&State::self, &State::y_true, &State::y_pred, &State::mse_loss, nullptr};
constexpr Field ae_train_vars[] = {
    &State::layer,     &State::train_data, &State::epochs,    &State::batch_size, &State::mms,
    &State::input_x,   &State::dataset,    &State::train_set, &State::autoencoder, &State::optimizer,
    &State::loss_func, &State::epoch,      &State::step,      &State::x,          &State::y,
    &State::b_x,       &State::b_y,        &State::encoded,   &State::decoded,    &State::loss,
    &State::weights,   &State::bias,       &State::is_weight, &State::parameter,  &State::model,
    &State::underscore, &State::output_y,  &State::rmse,      &State::spe,        &State::r2,
    &State::error_data, &State::result,    &State::mms_new,   nullptr};

constexpr CodeSpec codes[] = {
    {&State::code_ae_init, &State::dunder_init, &State::q_ae_init, 2, 21, ae_init_vars},
    {&State::code_ae_forward, &State::forward, &State::q_ae_forward, 2, 32, ae_forward_vars},
    {&State::code_rmse_init, &State::dunder_init, &State::q_rmse_init, 1, 40, rmse_init_vars},
    {&State::code_rmse_forward, &State::forward, &State::q_rmse_forward, 3, 44, rmse_forward_vars},
    {&State::code_ae_train, &State::ae_train, &State::ae_train, 4, 51, ae_train_vars},
};

Ref tuple_of(const Field* fields) {
    Py_ssize_t n = 0;
    while (fields[n]) ++n;
    Ref t = Ref::steal(PyTuple_New(n));
    if (!t) return t;
    for (Py_ssize_t k = 0; k < n; ++k) PyTuple_SET_ITEM(t.get(), k, Py_NewRef(S.*fields[k]));
    return t;
}

}  // namespace

int create_code_objects() {
    constexpr int optimized_newlocals = CO_OPTIMIZED | CO_NEWLOCALS;
    for (const CodeSpec& c : codes) {
        Ref varnames = tuple_of(c.varnames);
        if (!varnames) return -1;
        const int nlocals = static_cast<int>(PyTuple_GET_SIZE(varnames.get()));
        PyObject* code = reinterpret_cast<PyObject*>(compat::code_new(
            c.argcount, 0, nlocals, 0, optimized_newlocals, S.empty_bytes, S.empty_tuple, S.empty_tuple,
            varnames.get(), S.empty_tuple, S.empty_tuple, S.filename, S.*c.name, S.*c.qualname, c.first_line,
            S.empty_bytes, S.empty_bytes));
        if (!code) return -1;
        Py_XSETREF(S.*c.target, code);
    }
    PyObject* defaults = PyTuple_Pack(2, S.int_800, S.int_64);
    if (!defaults) return -1;
    Py_XSETREF(S.ae_train_defaults, defaults);
    return 0;
}

}  // namespace kv
