// ae_train(layer, train_data, epochs=800, batch_size=64)
#pragma once

#include "runtime/binder.hpp"

namespace kv::train {

extern const Signature ae_train;

extern const char ae_train_doc[];

}  // namespace kv::train
