// def ae_train(layer, train_data, epochs=800, batch_size=64)
#include "train/train.hpp"

#include "train/phases.hpp"

#include <iterator>

namespace kv::train {

namespace {

constexpr char doc[] =
    "\n"
    "    自编码训练函数\n"
    "    :param layer: 模型前半层结构\n"
    "    :param train_data: 训练数据\n"
    "    :param epochs: 迭代次数\n"
    "    :param batch_size: 批尺寸\n"
    "    :return:归一化数据，模型参数，spe限值,模型精度\n"
    "    ";

// The phases in order; the locals go when the body returns, on every exit, so
// they are all released before the binder adds the traceback entry.
PyObject* body(PyObject*, PyObject* const* values, int& line) {
    Locals l(values);
    if (prepare(l, line) < 0) return nullptr;
    if (loop(l, line) < 0) return nullptr;
    if (export_params(l, line) < 0) return nullptr;
    if (evaluate(l, line) < 0) return nullptr;
    return record(l, line);
}

// The defaults are bound from these constants, whatever __defaults__ is set to.
constexpr Param params[] = {
    {&State::layer}, {&State::train_data}, {&State::epochs, &State::int_800}, {&State::batch_size, &State::int_64}};
static_assert(std::size(params) == Locals::arguments);
constexpr Field locals[] = {
    &State::mms,       &State::input_x,    &State::dataset,    &State::train_set, &State::autoencoder,
    &State::optimizer, &State::loss_func,  &State::epoch,      &State::step,      &State::x,
    &State::y,         &State::b_x,        &State::b_y,        &State::encoded,   &State::decoded,
    &State::loss,      &State::weights,    &State::bias,       &State::is_weight, &State::parameter,
    &State::model,     &State::underscore, &State::output_y,   &State::rmse,      &State::spe,
    &State::r2,        &State::error_data, &State::result,     &State::mms_new,   nullptr};

}  // namespace

// 51  def ae_train(layer, train_data, epochs=800, batch_size=64):
constexpr Callable ae_train = checked({
    .name = name_of(&State::ae_train),
    .qualname = &State::ae_train,
    .traceback_name = "kavelin.ae_train",
    .def_line = 51,
    .owner = nullptr,
    .needs_class = false,
    .convention = Convention::general,
    .params = params_of(params),
    .locals = locals,
    .body = body,
    .doc = doc,
    .made = &State::made_ae_train,
});

}  // namespace kv::train
