// The two network classes' methods, as class creation installs them.
#pragma once

#include "runtime/binder.hpp"

namespace kv::nets {

extern const Callable autoencoder_init;     // AutoEncoder.__init__(self, layers)
extern const Callable autoencoder_forward;  // AutoEncoder.forward(self, x)
extern const Callable rmse_init;            // RMSELoss.__init__(self)
extern const Callable rmse_forward;         // RMSELoss.forward(self, y_true, y_pred)

}  // namespace kv::nets
