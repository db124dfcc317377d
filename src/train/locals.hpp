// The locals of one call of ae_train, owned by the call: whichever step ends
// it, leaving the body releases every one that is bound.
#pragma once

#include "runtime/ref.hpp"

namespace kv::train {

struct Locals {
    static constexpr size_t arguments = 4;

    // values: the four bound arguments, in parameter order.
    explicit Locals(PyObject* const* values) noexcept
        : layer(values[0]), train_data(values[1]), epochs(values[2]), batch_size(values[3]) {}
    Locals(const Locals&) = delete;
    Locals& operator=(const Locals&) = delete;

    // The arguments, borrowed from the binder for the length of the call.
    PyObject* layer;
    PyObject* train_data;
    PyObject* epochs;
    PyObject* batch_size;

    // Data preparation and model set-up (61 to 68).
    Ref mms;
    Ref input_x;
    Ref dataset;
    Ref train_set;
    Ref autoencoder;
    Ref optimizer;
    Ref loss_func;

    // Training loop (70 to 83): rebound on every step, the last values stay.
    Ref epoch;
    Ref step;
    Ref x;
    Ref y;
    Ref b_x;
    Ref b_y;
    Ref encoded;
    Ref decoded;
    Ref loss;

    // Parameter export (84 to 97).
    Ref weights;
    Ref bias;
    Ref parameter;
    Ref model;

    // Evaluation (100 to 104); `underscore` is the code the network returns, never read.
    Ref underscore;
    Ref output_y;
    Ref rmse;
    Ref spe;
    Ref r2;
    Ref error_data;

    // Statistics and result record (105 to 124).
    Ref result;
    Ref mms_new;
};

}  // namespace kv::train
