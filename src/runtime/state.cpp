#include "runtime/state.hpp"

namespace kv {

State S;

}  // namespace kv
