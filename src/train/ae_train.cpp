// def ae_train(layer, train_data, epochs=800, batch_size=64)
#include "train/train.hpp"

#include "train/phases.hpp"

namespace kv::train {

extern const char ae_train_doc[] =
    "\n"
    "    自编码训练函数\n"
    "    :param layer: 模型前半层结构\n"
    "    :param train_data: 训练数据\n"
    "    :param epochs: 迭代次数\n"
    "    :param batch_size: 批尺寸\n"
    "    :return:归一化数据，模型参数，spe限值,模型精度\n"
    "    ";

namespace {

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

constexpr Field params[] = {&State::layer, &State::train_data, &State::epochs, &State::batch_size, nullptr};
// The fixed defaults of epochs and batch_size, whatever __defaults__ is set to.
constexpr Field defaults[] = {&State::int_800, &State::int_64};

}  // namespace

const Signature ae_train = {"ae_train", "kavelin.ae_train", 51, params, 4, 2, defaults, body};

}  // namespace kv::train
