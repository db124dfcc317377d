// class AutoEncoder(nn.Module)
#include "module/globals.hpp"
#include "nets/nets.hpp"
#include "runtime/call.hpp"

namespace kv::nets {

namespace {

// __init__(self, layers)
PyObject* init_body(PyObject*, PyObject* const*, int&) { Py_RETURN_NONE; }

// forward(self, x)
PyObject* forward_body(PyObject*, PyObject* const*, int&) { Py_RETURN_NONE; }

constexpr Field init_params[] = {&State::self, &State::layers, nullptr};
constexpr Field forward_params[] = {&State::self, &State::x, nullptr};

}  // namespace

const Signature autoencoder_init = {"__init__", "kavelin.AutoEncoder.__init__", 21, init_params, 2, 2, nullptr,
                                    init_body};
const Signature autoencoder_forward = {"forward", "kavelin.AutoEncoder.forward", 32, forward_params, 2, 2, nullptr,
                                       forward_body};

}  // namespace kv::nets
