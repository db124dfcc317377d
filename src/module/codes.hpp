#pragma once

namespace kv {

// The descriptive code objects of the callables, then their defaults tuples
// (only ae_train has one: (800, 64)).
int create_code_objects();

}  // namespace kv
