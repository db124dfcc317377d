// Module-wide state: every interned name, plain text, integer constant, empty
// object, captured builtin and code object the bodies use. Declared here, in
// the lowest layer, so that every layer reads it; filled once by the import
// entry (module/) and never released while the process lives, read-only after.
// Fields and their initialisers come from the same lists, so they cannot drift.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace kv {

// Interned names: field, text.
#define KV_NAMES(X)                                                        \
    /* module, classes and import machinery */                             \
    X(kavelin, "kavelin") X(builtins, "builtins")                          \
    X(dunder_builtins, "__builtins__") X(dunder_test, "__test__")          \
    X(dunder_module, "__module__") X(dunder_qualname, "__qualname__")      \
    X(dunder_prepare, "__prepare__") X(dunder_metaclass, "__metaclass__")  \
    X(dunder_init, "__init__") X(forward, "forward") X(Module, "Module")   \
    X(json, "json") X(torch, "torch") X(numpy, "numpy") X(pandas, "pandas")\
    X(torch_nn, "torch.nn") X(torch_utils_data, "torch.utils.data")        \
    X(torch_autograd, "torch.autograd") X(sklearn_metrics, "sklearn.metrics") \
    X(sklearn_preprocessing, "sklearn.preprocessing") X(star, "*")         \
    /* module globals */                                                   \
    X(np, "np") X(pd, "pd") X(nn, "nn") X(Data, "Data")                    \
    X(Variable, "Variable") X(r2_score, "r2_score")                        \
    X(MinMaxScaler, "MinMaxScaler") X(AutoEncoder, "AutoEncoder")          \
    X(RMSELoss, "RMSELoss") X(ae_train, "ae_train")                        \
    /* builtins */                                                         \
    X(super, "super") X(range, "range") X(enumerate, "enumerate")          \
    X(print, "print")                                                      \
    /* qualified names */                                                  \
    X(q_ae_init, "AutoEncoder.__init__") X(q_ae_forward, "AutoEncoder.forward") \
    X(q_rmse_init, "RMSELoss.__init__") X(q_rmse_forward, "RMSELoss.forward") \
    /* parameters and locals */                                            \
    X(self, "self") X(layers, "layers") X(encoder_layer, "encoder_layer")  \
    X(decoder_layer, "decoder_layer") X(i, "i") X(x, "x")                  \
    X(encode, "encode") X(decode, "decode") X(y_true, "y_true")            \
    X(y_pred, "y_pred") X(mse_loss, "mse_loss") X(layer, "layer")          \
    X(train_data, "train_data") X(epochs, "epochs")                        \
    X(batch_size, "batch_size") X(mms, "mms") X(input_x, "input_x")        \
    X(dataset, "dataset") X(train_set, "train_set")                        \
    X(autoencoder, "autoencoder") X(optimizer, "optimizer")                \
    X(loss_func, "loss_func") X(epoch, "epoch") X(step, "step") X(y, "y")  \
    X(b_x, "b_x") X(b_y, "b_y") X(encoded, "encoded") X(decoded, "decoded")\
    X(loss, "loss") X(weights, "weights") X(bias, "bias")                  \
    X(is_weight, "is_weight") X(parameter, "parameter") X(model, "model")  \
    X(underscore, "_") X(output_y, "output_y") X(rmse, "rmse")             \
    X(spe, "spe") X(r2, "r2") X(error_data, "error_data")                  \
    X(result, "result") X(mms_new, "mms_new")                              \
    /* library attributes and keywords */                                  \
    X(encoder, "encoder") X(decoder, "decoder") X(Linear, "Linear")        \
    X(Sigmoid, "Sigmoid") X(Sequential, "Sequential") X(MSELoss, "MSELoss")\
    X(reduce, "reduce") X(size_average, "size_average") X(mse, "mse")      \
    X(mean, "mean") X(dim, "dim") X(keepdim, "keepdim") X(sqrt, "sqrt")    \
    X(data, "data") X(from_numpy, "from_numpy")                            \
    X(fit_transform, "fit_transform") X(TensorDataset, "TensorDataset")    \
    X(DataLoader, "DataLoader") X(shuffle, "shuffle") X(optim, "optim")    \
    X(Adam, "Adam") X(parameters, "parameters") X(float_, "float")         \
    X(zero_grad, "zero_grad") X(backward, "backward") X(eval, "eval")      \
    X(tolist, "tolist") X(inverse_transform, "inverse_transform")          \
    X(max, "max") X(min, "min") X(average, "average") X(std_, "std")       \
    X(array, "array") X(axis, "axis")                                      \
    /* record keys */                                                      \
    X(data_max_, "data_max_") X(data_min_, "data_min_")                    \
    X(data_range_, "data_range_") X(min_, "min_") X(scale_, "scale_")      \
    X(train_max, "train_max") X(train_min, "train_min")                    \
    X(train_ave, "train_ave") X(pre_max, "pre_max") X(pre_min, "pre_min")  \
    X(pre_ave, "pre_ave") X(pre_s, "pre_s") X(pre_s_ave, "pre_s_ave")      \
    X(filepath, "filepath")

// Plain (not interned) texts: field, text.
#define KV_TEXTS(X)                                                        \
    X(epoch_text, "Epoch: ") X(loss_format, " loss: %.4f")

// Integer constants: field, value.
#define KV_INTS(X)                                                         \
    X(int_0, 0) X(int_1, 1) X(int_3, 3) X(int_64, 64) X(int_100, 100)      \
    X(int_800, 800) X(int_minus_1, -1) X(int_minus_2, -2)

// What the import makes for one callable besides its function object.
struct Made {
    PyObject* code = nullptr;      // its descriptive code object
    PyObject* defaults = nullptr;  // its __defaults__ tuple; null when it has no defaults
};

struct State {
#define KV_FIELD(id, ...) PyObject* id = nullptr;
    KV_NAMES(KV_FIELD)
    KV_TEXTS(KV_FIELD)
    KV_INTS(KV_FIELD)
#undef KV_FIELD

    PyObject* empty_tuple = nullptr;
    PyObject* empty_bytes = nullptr;
    PyObject* empty_str = nullptr;
    // "kavelin.py", the file of every traceback entry and code object. Made
    // with the empty objects, before the module exists: every failure that
    // adds an entry comes after it.
    PyObject* filename = nullptr;

    PyObject* module = nullptr;         // the module object
    PyObject* globals = nullptr;        // its namespace dictionary
    PyObject* builtins_module = nullptr;

    // Captured once at import; rebinding the names later changes nothing.
    PyObject* super_fn = nullptr;
    PyObject* range_fn = nullptr;
    PyObject* enumerate_fn = nullptr;

    // Code objects and defaults of the five callables.
    Made made_ae_init;
    Made made_ae_forward;
    Made made_rmse_init;
    Made made_rmse_forward;
    Made made_ae_train;
};

extern State S;

// A field of S, as stored in static tables (parameter names, variable names).
using Field = PyObject* State::*;

// One of the interned names: its field in S and its text, both from KV_NAMES.
struct Name {
    Field field;
    const char* text;
};

// The Name of a field of KV_NAMES; any other field does not compile.
consteval Name name_of(Field field) {
#define KV_NAME(id, text) \
    if (field == &State::id) return Name{field, text};
    KV_NAMES(KV_NAME)
#undef KV_NAME
    throw "not an interned name";
}

}  // namespace kv
