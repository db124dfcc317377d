// The phases of ae_train, in the order they run. Each returns 0, or -1 with
// the exception set and `line` set to the source line of the failing step;
// the last one returns the result tuple, or null.
#pragma once

#include "runtime/state.hpp"
#include "runtime/call.hpp"
#include "train/locals.hpp"

namespace kv::train {

int prepare(Locals& l, int& line);         // 61 to 68
int loop(Locals& l, int& line);            // 70 to 83
int export_params(Locals& l, int& line);   // 84 to 97
int evaluate(Locals& l, int& line);        // 100 to 104
PyObject* record(Locals& l, int& line);    // 105 to 124

// t.data.numpy(): the gradient-free view first, then the array sharing its memory.
inline Ref numpy_of(PyObject* t) {
    Ref data = getattr(t, S.data);
    return data ? call_method(data.get(), S.numpy) : Ref();
}

}  // namespace kv::train
