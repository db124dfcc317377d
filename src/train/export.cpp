// Parameter export, lines 84 to 97: the network in evaluation mode, and its
// parameters as nested lists, sorted by position into weights and bias.
#include "train/phases.hpp"

namespace kv::train {

namespace {

// parameter.data.numpy().tolist()
Ref as_list(PyObject* parameter) {
    Ref array = numpy_of(parameter);
    return array ? call_method(array.get(), S.tolist) : Ref();
}

}  // namespace

int export_params(Locals& l, int& line) {
    // 84  autoencoder.eval()
    if (!call_method(l.autoencoder.get(), S.eval)) { line = 84; return -1; }
    // 86  weights = []
    l.weights = Ref::steal(PyList_New(0));
    if (!l.weights) { line = 86; return -1; }
    // 87  bias = []
    l.bias = Ref::steal(PyList_New(0));
    if (!l.bias) { line = 87; return -1; }
    // The parameters alternate weight, bias, weight, ...; nothing else about them is examined.
    bool is_weight = true;
    // 89  for parameter in autoencoder.parameters():
    Ref parameters = call_method(l.autoencoder.get(), S.parameters);
    if (!parameters) { line = 89; return -1; }
    Ref it = Ref::steal(PyObject_GetIter(parameters.get()));
    if (!it) { line = 89; return -1; }
    while (Ref parameter = Ref::steal(PyIter_Next(it.get()))) {
        l.parameter = std::move(parameter);
        if (is_weight) {
            // 91  weights.append(parameter.data.numpy().tolist())
            Ref values = as_list(l.parameter.get());
            if (!values || PyList_Append(l.weights.get(), values.get()) < 0) { line = 91; return -1; }
            is_weight = false;
        } else {
            // 94  bias.append(parameter.data.numpy().tolist())
            Ref values = as_list(l.parameter.get());
            if (!values || PyList_Append(l.bias.get(), values.get()) < 0) { line = 94; return -1; }
            is_weight = true;
        }
    }
    if (PyErr_Occurred()) { line = 89; return -1; }
    // 97  model = {"weights": weights, "bias": bias}
    l.model = dict_of(S.weights, l.weights.get(), S.bias, l.bias.get());
    if (!l.model) { line = 97; return -1; }
    return 0;
}

}  // namespace kv::train
