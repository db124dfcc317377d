// class RMSELoss(nn.Module)
#include "module/globals.hpp"
#include "nets/nets.hpp"
#include "runtime/call.hpp"

namespace kv::nets {

namespace {

// __init__(self)
PyObject* init_body(PyObject*, PyObject* const*, int&) { Py_RETURN_NONE; }

// forward(self, y_true, y_pred)
PyObject* forward_body(PyObject*, PyObject* const*, int&) { Py_RETURN_NONE; }

constexpr Field forward_params[] = {&State::self, &State::y_true, &State::y_pred, nullptr};

}  // namespace

PyObject* rmse_init(PyObject* fn, PyObject* self) noexcept {
    PyObject* values[] = {self};
    return run_body("kavelin.RMSELoss.__init__", init_body, fn, values);
}

const Signature rmse_forward = {"forward", "kavelin.RMSELoss.forward", 44, forward_params, 3, 3, nullptr,
                                forward_body};

}  // namespace kv::nets
