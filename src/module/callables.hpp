// The module's callables, in source order: their records and the method
// entries that their function objects point at.
#pragma once

#include "nets/nets.hpp"
#include "runtime/binder.hpp"
#include "train/train.hpp"

#include <array>

namespace kv {

template <const Callable&... rec>
struct CallableList {
    static constexpr std::array<const Callable*, sizeof...(rec)> records = {&rec...};
    // Static, like the records: the function objects keep pointing at them.
    static inline PyMethodDef entries[] = {method_entry<rec>()...};
};

using Callables = CallableList<nets::autoencoder_init, nets::autoencoder_forward, nets::rmse_init,
                               nets::rmse_forward, train::ae_train>;

}  // namespace kv
