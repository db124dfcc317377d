#pragma once

namespace kv {

// The five descriptive code objects, then the defaults tuple (800, 64) of ae_train.
int create_code_objects();

}  // namespace kv
