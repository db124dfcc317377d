// class RMSELoss(nn.Module): root-mean-square error of the first column, the
// basis of the SPE limit.
#include "nets/nets.hpp"

#include "runtime/call.hpp"
#include "runtime/function.hpp"
#include "runtime/globals.hpp"

namespace kv::nets {

namespace {

// __init__(self)
PyObject* init_body(PyObject* fn, PyObject* const* v, int& line) {
    PyObject* self = v[0];

    // super().__init__(), through the class recorded on this function object
    PyObject* cls = function_class(fn);
    // create_class records the class only after the metaclass call has returned. If this method
    // runs while none is recorded, for instance from within that call, it raises instead of
    // passing null to super.
    if (!cls) {
        PyErr_SetString(PyExc_SystemError, "super(): empty __class__ cell");
        line = 41;
        return nullptr;
    }
    // The form of super without arguments looks for the class in the calling Python frame, and
    // this body has none of its own, so both arguments are passed explicitly.
    Ref base = call(S.super_fn, cls, self);
    if (!base) { line = 41; return nullptr; }
    if (!call_method(base.get(), S.dunder_init)) { line = 41; return nullptr; }

    // self.mse = nn.MSELoss(reduce=False, size_average=False)
    Ref MSELoss = global_attr(S.nn, S.MSELoss);
    if (!MSELoss) { line = 42; return nullptr; }
    // With both flags false the loss is not reduced: it returns one squared error per element,
    // which forward needs in order to average by column.
    Ref kw = dict_of(S.reduce, Py_False, S.size_average, Py_False);
    if (!kw) { line = 42; return nullptr; }
    Ref mse = call_kw(MSELoss.get(), S.empty_tuple, kw.get());
    // Stored under the name that forward reads, so a loss object set there later is the one
    // forward uses.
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
    // Averaging over dim 0 gives one mean per column. Keeping the dimension turns a loss of shape
    // (n, m) into (1, m), so the two subscripts at the end still have two axes to work on.
    Ref kw = dict_of(S.dim, S.int_0, S.keepdim, Py_True);
    if (!kw) { line = 46; return nullptr; }
    mse_loss = call_kw(mean.get(), args.get(), kw.get());
    if (!mse_loss) { line = 46; return nullptr; }

    // return torch.sqrt(mse_loss).data.numpy()[0][0]
    Ref sqrt = global_attr(S.torch, S.sqrt);
    if (!sqrt) { line = 47; return nullptr; }
    Ref root = call(sqrt.get(), mse_loss.get());
    if (!root) { line = 47; return nullptr; }
    // The data attribute gives the tensor without its gradient history; numpy() refuses a tensor
    // that requires gradients. The result therefore cannot be used for a backward pass.
    Ref data = getattr(root.get(), S.data);
    if (!data) { line = 47; return nullptr; }
    Ref array = call_method(data.get(), S.numpy);
    if (!array) { line = 47; return nullptr; }
    // The first subscript takes the single row that keepdim left, the second the first column.
    // With one column and errors 3 and 4, the squares 9 and 16 average to 12.5, and the result is
    // about 3.54. Further columns are computed but not returned.
    Ref row = getitem(array.get(), S.int_0);
    if (!row) { line = 47; return nullptr; }
    Ref value = getitem(row.get(), S.int_0);
    if (!value) { line = 47; return nullptr; }
    // The reference passes to the caller, while the other Refs release their intermediate results.
    return value.release();
}

constexpr Param init_params[] = {{&State::self}};
// There are no locals beyond self, so the list is just its terminator and varnames_of yields a
// tuple of one name.
constexpr Field init_locals[] = {nullptr};
// The body reads y_true from v[1] and y_pred from v[2], so changing the order here would swap them
// without an error.
constexpr Param forward_params[] = {{&State::self}, {&State::y_true}, {&State::y_pred}};
// mse_loss is assigned twice in the body but is one local, so it is listed once.
constexpr Field forward_locals[] = {&State::mse_loss, nullptr};

}  // namespace

// 40  def __init__(self):
constexpr Callable rmse_init = checked({
    .name = name_of(&State::dunder_init),
    .qualname = &State::q_rmse_init,
    .traceback_name = "kavelin.RMSELoss.__init__",
    .def_line = 40,
    .owner = &State::RMSELoss,
    .needs_class = true,  // super().__init__() at line 41
    .convention = Convention::single,
    .params = params_of(init_params),
    .locals = init_locals,
    .body = init_body,
    .doc = nullptr,
    .made = &State::made_rmse_init,
});

// 44  def forward(self, y_true, y_pred):
constexpr Callable rmse_forward = checked({
    .name = name_of(&State::forward),
    .qualname = &State::q_rmse_forward,
    .traceback_name = "kavelin.RMSELoss.forward",
    .def_line = 44,
    .owner = &State::RMSELoss,
    .needs_class = false,
    .convention = Convention::general,
    .params = params_of(forward_params),
    .locals = forward_locals,
    .body = forward_body,
    .doc = nullptr,
    .made = &State::made_rmse_forward,
});

}  // namespace kv::nets
