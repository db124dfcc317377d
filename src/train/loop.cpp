// Training loop, lines 70 to 83: one optimisation step per mini-batch, and a
// progress line after every hundredth mini-batch of each epoch.
#include "runtime/globals.hpp"
#include "train/phases.hpp"
#include "train/unpack.hpp"

namespace kv::train {

namespace {

// builtins.print as it is at the first progress line of the process, kept from
// then on and never released. Not part of the state, which is read-only once
// the import is done: this is filled later, on the first call that prints.
// Filling it needs no lock of its own: every call holds the interpreter lock,
// so the test, the lookup and the store are not interleaved with another
// thread's unless the lookup itself runs Python code (a __getattr__ of the
// builtins module). Then another thread may fill it first and the later store
// wins; the earlier object is kept referenced for ever, so nothing that a
// thread may still be calling is released. A failed lookup stores nothing.
PyObject* print_fn = nullptr;

// Variable(x).float(), Variable looked up afresh.
Ref variable_float(PyObject* x) {
    Ref Variable = global(S.Variable);
    if (!Variable) return Variable;
    Ref v = call(Variable.get(), x);
    return v ? call_method(v.get(), S.float_) : Ref();
}

// print(('Epoch: ', epoch, ' loss: %.4f' % loss.data.numpy()))
int print_progress(const Locals& l) {
    Ref value = numpy_of(l.loss.get());
    if (!value) return -1;
    Ref text = Ref::steal(PyNumber_Remainder(S.loss_format, value.get()));
    if (!text) return -1;
    Ref progress = Ref::steal(PyTuple_Pack(3, S.epoch_text, l.epoch.get(), text.get()));
    if (!progress) return -1;
    if (!print_fn) {
        print_fn = builtin(S.print).release();
        if (!print_fn) return -1;
    }
    return call(print_fn, progress.get()) ? 0 : -1;
}

// Lines 72 to 83, for the batch bound to x.
int train_step(Locals& l, int& line) {
    // 72  b_x = Variable(x).float()
    l.b_x = variable_float(l.x.get());
    if (!l.b_x) { line = 72; return -1; }
    // 73  b_y = Variable(x).float()
    l.b_y = variable_float(l.x.get());
    if (!l.b_y) { line = 73; return -1; }
    // 75  encoded, decoded = autoencoder(b_x)
    {
        Ref pair = call(l.autoencoder.get(), l.b_x.get());
        if (!pair) { line = 75; return -1; }
        if (unpack_pair(pair.get(), l.encoded, l.decoded) < 0) { line = 75; return -1; }
    }
    // 77  loss = loss_func(decoded, b_y)
    l.loss = call(l.loss_func.get(), l.decoded.get(), l.b_y.get());
    if (!l.loss) { line = 77; return -1; }
    // 78  optimizer.zero_grad()
    if (!call_method(l.optimizer.get(), S.zero_grad)) { line = 78; return -1; }
    // 79  loss.backward()
    if (!call_method(l.loss.get(), S.backward)) { line = 79; return -1; }
    // 80  optimizer.step()
    if (!call_method(l.optimizer.get(), S.step)) { line = 80; return -1; }
    // 82  if step % 100 == 0:
    int due;
    {
        Ref rest = Ref::steal(PyNumber_Remainder(l.step.get(), S.int_100));
        if (!rest) { line = 82; return -1; }
        Ref zero = Ref::steal(PyObject_RichCompare(rest.get(), S.int_0, Py_EQ));
        if (!zero) { line = 82; return -1; }
        due = PyObject_IsTrue(zero.get());
        if (due < 0) { line = 82; return -1; }
    }
    // 83  print(('Epoch: ', epoch, ' loss: %.4f' % loss.data.numpy()))
    if (due && print_progress(l) < 0) { line = 83; return -1; }
    return 0;
}

// 71  for step, (x, y) in enumerate(train_set), with a counter of its own.
int train_epoch(Locals& l, int& line) {
    Ref counter = Ref::borrow(S.int_0);
    Ref items = Ref::steal(PyObject_GetIter(l.train_set.get()));
    if (!items) { line = 71; return -1; }
    while (Ref item = Ref::steal(PyIter_Next(items.get()))) {
        if (unpack_pair(item.get(), l.x, l.y) < 0) { line = 71; return -1; }
        l.step = Ref::borrow(counter.get());
        counter = Ref::steal(PyNumber_Add(counter.get(), S.int_1));
        if (!counter) { line = 71; return -1; }
        if (train_step(l, line) < 0) return -1;
    }
    if (PyErr_Occurred()) { line = 71; return -1; }
    return 0;
}

}  // namespace

int loop(Locals& l, int& line) {
    // 70  for epoch in range(epochs):
    Ref epochs = call(S.range_fn, l.epochs);
    if (!epochs) { line = 70; return -1; }
    Ref it = Ref::steal(PyObject_GetIter(epochs.get()));
    if (!it) { line = 70; return -1; }
    while (Ref epoch = Ref::steal(PyIter_Next(it.get()))) {
        l.epoch = std::move(epoch);
        if (train_epoch(l, line) < 0) return -1;
    }
    if (PyErr_Occurred()) { line = 70; return -1; }
    return 0;
}

}  // namespace kv::train
