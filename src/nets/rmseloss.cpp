// class RMSELoss(nn.Module): root-mean-square error of the first column, the
// basis of the SPE limit.
#include "module/globals.hpp"
#include "nets/nets.hpp"
#include "runtime/call.hpp"
#include "runtime/function.hpp"

namespace kv::nets {

namespace {

// __init__(self)
PyObject* init_body(PyObject* fn, PyObject* const* v, int& line) {
    PyObject* self = v[0];

    // super().__init__(), through the class recorded on this function object
    PyObject* cls = function_class(fn);
    if (!cls) {
        PyErr_SetString(PyExc_SystemError, "super(): empty __class__ cell");
        line = 41;
        return nullptr;
    }
    Ref base = call(S.super_fn, cls, self);
    if (!base) { line = 41; return nullptr; }
    if (!call_method(base.get(), S.dunder_init)) { line = 41; return nullptr; }

    // self.mse = nn.MSELoss(reduce=False, size_average=False)
    Ref MSELoss = global_attr(S.nn, S.MSELoss);
    if (!MSELoss) { line = 42; return nullptr; }
    Ref kw = dict_of(S.reduce, Py_False, S.size_average, Py_False);
    if (!kw) { line = 42; return nullptr; }
    Ref mse = call_kw(MSELoss.get(), S.empty_tuple, kw.get());
    if (!mse || PyObject_SetAttr(self, S.mse, mse.get()) < 0) { line = 42; return nullptr; }
    Py_RETURN_NONE;
}

// forward(self, y_true, y_pred)
PyObject* forward_body(PyObject*, PyObject* const* v, int& line) {
    PyObject* self = v[0];
    PyObject* y_true = v[1];
    PyObject* y_pred = v[2];

    // mse_loss = self.mse(y_true, y_pred)
    Ref mse = getattr(self, S.mse);
    if (!mse) { line = 45; return nullptr; }
    Ref mse_loss = call(mse.get(), y_true, y_pred);
    if (!mse_loss) { line = 45; return nullptr; }

    // mse_loss = torch.mean(mse_loss, dim=0, keepdim=True)
    Ref mean = global_attr(S.torch, S.mean);
    if (!mean) { line = 46; return nullptr; }
    Ref args = Ref::steal(PyTuple_Pack(1, mse_loss.get()));
    if (!args) { line = 46; return nullptr; }
    Ref kw = dict_of(S.dim, S.int_0, S.keepdim, Py_True);
    if (!kw) { line = 46; return nullptr; }
    mse_loss = call_kw(mean.get(), args.get(), kw.get());
    if (!mse_loss) { line = 46; return nullptr; }

    // return torch.sqrt(mse_loss).data.numpy()[0][0]
    Ref sqrt = global_attr(S.torch, S.sqrt);
    if (!sqrt) { line = 47; return nullptr; }
    Ref root = call(sqrt.get(), mse_loss.get());
    if (!root) { line = 47; return nullptr; }
    Ref data = getattr(root.get(), S.data);
    if (!data) { line = 47; return nullptr; }
    Ref array = call_method(data.get(), S.numpy);
    if (!array) { line = 47; return nullptr; }
    Ref row = getitem(array.get(), S.int_0);
    if (!row) { line = 47; return nullptr; }
    Ref value = getitem(row.get(), S.int_0);
    if (!value) { line = 47; return nullptr; }
    return value.release();
}

constexpr Field forward_params[] = {&State::self, &State::y_true, &State::y_pred, nullptr};

}  // namespace

PyObject* rmse_init(PyObject* fn, PyObject* self) noexcept {
    PyObject* values[] = {self};
    return run_body("kavelin.RMSELoss.__init__", init_body, fn, values);
}

const Signature rmse_forward = {"forward", "kavelin.RMSELoss.forward", 44, forward_params, 3, 3, nullptr,
                                forward_body};

}  // namespace kv::nets
