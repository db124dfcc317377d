// ae_train(layer, train_data, epochs=800, batch_size=64)
#pragma once

#include "runtime/binder.hpp"

namespace kv::train {

extern const Callable ae_train;

}  // namespace kv::train
