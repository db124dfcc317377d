// class AutoEncoder(nn.Module): an encoder of linear layers narrowing to the
// code width, ended by one sigmoid, and a purely linear decoder mirroring it.
#include "nets/nets.hpp"

#include "runtime/call.hpp"
#include "runtime/globals.hpp"

namespace kv::nets {

namespace {

// nn.Linear(layers[a], layers[b]), the two widths subscripted in that order.
Ref linear(PyObject* layers, PyObject* a, PyObject* b) {
    // The class is looked up before the widths are subscripted, the order in which Python
    // evaluates the expression, so the same error comes first when several steps would fail.
    Ref Linear = global_attr(S.nn, S.Linear);
    if (!Linear) return Linear;
    Ref in = getitem(layers, a);
    if (!in) return in;
    Ref out = getitem(layers, b);
    if (!out) return out;
    return call(Linear.get(), in.get(), out.get());
}

// self.<attr> = nn.Sequential(*layer_list)
int assign_sequential(PyObject* self, PyObject* attr, PyObject* layer_list) {
    Ref Sequential = global_attr(S.nn, S.Sequential);
    if (!Sequential) return -1;
    // The list is turned into the positional argument tuple, which is what the star does in the
    // Python call; each layer becomes one argument.
    Ref args = Ref::steal(PyList_AsTuple(layer_list));
    if (!args) return -1;
    Ref stack = call_kw(Sequential.get(), args.get(), nullptr);
    if (!stack) return -1;
    return PyObject_SetAttr(self, attr, stack.get());
}

// __init__(self, layers)
PyObject* init_body(PyObject*, PyObject* const* v, int& line) {
    // The values come in the order of init_params and are borrowed from the caller, so they are
    // not released here.
    PyObject* self = v[0];
    PyObject* layers = v[1];

    // super(AutoEncoder, self).__init__()
    Ref cls = global(S.AutoEncoder);
    // Each failure sets line to the Python source line of its step before returning null; run_body
    // then puts that line in the traceback entry.
    if (!cls) { line = 22; return nullptr; }
    Ref base = call(S.super_fn, cls.get(), self);
    if (!base) { line = 22; return nullptr; }
    // This has to precede the assignments of encoder and decoder: nn.Module refuses submodules
    // until its own __init__ has run.
    if (!call_method(base.get(), S.dunder_init)) { line = 22; return nullptr; }

    Ref encoder_layer = Ref::steal(PyList_New(0));
    if (!encoder_layer) { line = 23; return nullptr; }
    Ref decoder_layer = Ref::steal(PyList_New(0));
    if (!decoder_layer) { line = 24; return nullptr; }

    // for i in range(len(layers) - 1):
    Py_ssize_t n = PyObject_Length(layers);
    if (n < 0) { line = 25; return nullptr; }
    // Widths [10, 5, 2] give range(2), so i is 0 and then 1, one pair of neighbours each time.
    // With one width or none the range is empty, leaving the encoder with just its sigmoid and the
    // decoder with no layers.
    Ref last = Ref::steal(PyLong_FromSsize_t(n - 1));
    if (!last) { line = 25; return nullptr; }
    Ref indices = call(S.range_fn, last.get());
    if (!indices) { line = 25; return nullptr; }
    Ref it = Ref::steal(PyObject_GetIter(indices.get()));
    if (!it) { line = 25; return nullptr; }
    // PyIter_Next returns null both at the end and on an error, so the loop stops for either; the
    // check after it tells them apart.
    while (Ref i = Ref::steal(PyIter_Next(it.get()))) {
        // encoder_layer.append(nn.Linear(layers[i], layers[i + 1]))
        Ref next = Ref::steal(PyNumber_Add(i.get(), S.int_1));
        if (!next) { line = 26; return nullptr; }
        // For widths [10, 5, 2] the passes add Linear(10, 5) and then Linear(5, 2).
        Ref enc = linear(layers, i.get(), next.get());
        if (!enc || PyList_Append(encoder_layer.get(), enc.get()) < 0) { line = 26; return nullptr; }
        // decoder_layer.append(nn.Linear(layers[-1 - i], layers[-2 - i]))
        Ref from_end = Ref::steal(PyNumber_Subtract(S.int_minus_1, i.get()));
        // Counting from the end walks the widths backwards. For [10, 5, 2], i = 0 uses indices -1
        // and -2 for Linear(2, 5), and i = 1 uses -2 and -3 for Linear(5, 10), so the decoder ends
        // at the input width.
        if (!from_end) { line = 27; return nullptr; }
        Ref before_end = Ref::steal(PyNumber_Subtract(S.int_minus_2, i.get()));
        if (!before_end) { line = 27; return nullptr; }
        Ref dec = linear(layers, from_end.get(), before_end.get());
        if (!dec || PyList_Append(decoder_layer.get(), dec.get()) < 0) { line = 27; return nullptr; }
    }
    // The iterator ended without a value; a pending exception means that it failed rather than ran
    // out.
    if (PyErr_Occurred()) { line = 25; return nullptr; }

    // encoder_layer.append(nn.Sigmoid())
    Ref Sigmoid = global_attr(S.nn, S.Sigmoid);
    // Added once after the loop, so it acts on the narrowest layer's output and keeps the code
    // between 0 and 1. The decoder gets no such step, so its output is not bounded.
    if (!Sigmoid) { line = 28; return nullptr; }
    Ref sigmoid = call(Sigmoid.get());
    if (!sigmoid || PyList_Append(encoder_layer.get(), sigmoid.get()) < 0) { line = 28; return nullptr; }

    // self.encoder = nn.Sequential(*encoder_layer); self.decoder = nn.Sequential(*decoder_layer)
    if (assign_sequential(self, S.encoder, encoder_layer.get()) < 0) { line = 29; return nullptr; }
    if (assign_sequential(self, S.decoder, decoder_layer.get()) < 0) { line = 30; return nullptr; }
    Py_RETURN_NONE;
}

// forward(self, x): (encode, decode)
PyObject* forward_body(PyObject*, PyObject* const* v, int& line) {
    PyObject* self = v[0];
    PyObject* x = v[1];

    Ref encoder = getattr(self, S.encoder);
    if (!encoder) { line = 33; return nullptr; }
    // Calling the module object, rather than its forward, goes through nn.Module's own call, which
    // also runs any registered hooks.
    Ref encode = call(encoder.get(), x);
    if (!encode) { line = 33; return nullptr; }

    Ref decoder = getattr(self, S.decoder);
    if (!decoder) { line = 34; return nullptr; }
    // The decoder gets the encoder's output and not x, so the code is the sole path from input to
    // reconstruction.
    Ref decode = call(decoder.get(), encode.get());
    if (!decode) { line = 34; return nullptr; }

    // The tuple takes its own references to both tensors, so they outlive the local Refs released
    // on return.
    PyObject* pair = PyTuple_Pack(2, encode.get(), decode.get());
    if (!pair) { line = 35; return nullptr; }
    return pair;
}

// The order here fixes the slots the body reads: self is v[0] and layers is v[1]. Neither has a
// default, so both are required.
constexpr Param init_params[] = {{&State::self}, {&State::layers}};
// The null ends the list for varnames_of; without it the count would run past the array. The order
// is the one in which the names appear in the code object.
constexpr Field init_locals[] = {&State::encoder_layer, &State::decoder_layer, &State::i, nullptr};
constexpr Param forward_params[] = {{&State::self}, {&State::x}};
constexpr Field forward_locals[] = {&State::encode, &State::decode, nullptr};

}  // namespace

// 21  def __init__(self, layers):
constexpr Callable autoencoder_init = checked({
    .name = name_of(&State::dunder_init),
    .qualname = &State::q_ae_init,
    .traceback_name = "kavelin.AutoEncoder.__init__",
    .def_line = 21,
    .owner = &State::AutoEncoder,
    .needs_class = false,  // names its class through the global AutoEncoder
    .convention = Convention::general,
    .params = params_of(init_params),
    .locals = init_locals,
    .body = init_body,
    .doc = nullptr,
    .made = &State::made_ae_init,
});

// 32  def forward(self, x):
constexpr Callable autoencoder_forward = checked({
    .name = name_of(&State::forward),
    .qualname = &State::q_ae_forward,
    .traceback_name = "kavelin.AutoEncoder.forward",
    .def_line = 32,
    .owner = &State::AutoEncoder,
    .needs_class = false,
    .convention = Convention::general,
    .params = params_of(forward_params),
    .locals = forward_locals,
    .body = forward_body,
    .doc = nullptr,
    .made = &State::made_ae_forward,
});

}  // namespace kv::nets
