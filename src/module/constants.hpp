#pragma once

namespace kv {

// Fills the names, texts and integers of the state. 0, or -1 with an exception set.
int create_constants();

}  // namespace kv
