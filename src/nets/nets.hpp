// The two network classes' methods, as the class builder installs them.
#pragma once

#include "runtime/binder.hpp"

namespace kv::nets {

extern const Signature autoencoder_init;     // AutoEncoder.__init__(self, layers)
extern const Signature autoencoder_forward;  // AutoEncoder.forward(self, x)
extern const Signature rmse_forward;         // RMSELoss.forward(self, y_true, y_pred)

// RMSELoss.__init__(self): single-argument convention, called by the function object itself.
PyObject* rmse_init(PyObject* fn, PyObject* self) noexcept;

}  // namespace kv::nets
