// Unpacking one value into exactly two targets, with the module's own two
// messages for a wrong count.
#pragma once

#include "runtime/ref.hpp"

namespace kv::train {

// first, second = value. An exact tuple or list is decided by its length;
// anything else is iterated for at most three values. The targets are bound
// only on success, first before second. 0, or -1 with the exception set.
int unpack_pair(PyObject* value, Ref& first, Ref& second);

}  // namespace kv::train
