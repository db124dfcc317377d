import builtins
import inspect
import json
import re

import numpy
import pandas
import pytest
import sklearn.metrics
import sklearn.preprocessing
import torch
import torch.autograd
import torch.nn
import torch.utils.data

import kavelin

ORDER = ["__builtins__", "json", "torch", "np", "pd", "nn", "Data", "Variable",
         "r2_score", "MinMaxScaler", "AutoEncoder", "RMSELoss", "ae_train",
         "__test__"]
# Entries the host's module creation and the import system put in themselves.
HOST_ENTRIES = {"__name__", "__doc__", "__package__", "__loader__", "__spec__",
                "__file__", "__cached__"}

AE_DOC = "\n".join([
    "",
    "    自编码训练函数",
    "    :param layer: 模型前半层结构",
    "    :param train_data: 训练数据",
    "    :param epochs: 迭代次数",
    "    :param batch_size: 批尺寸",
    "    :return:归一化数据，模型参数，spe限值,模型精度",
    "    ",
])

AE_VARNAMES = (
    "layer", "train_data", "epochs", "batch_size", "mms", "input_x", "dataset",
    "train_set", "autoencoder", "optimizer", "loss_func", "epoch", "step", "x",
    "y", "b_x", "b_y", "encoded", "decoded", "loss", "weights", "bias",
    "is_weight", "parameter", "model", "_", "output_y", "rmse", "spe", "r2",
    "error_data", "result", "mms_new")


def test_entries_are_bound_in_order():
    keys = list(vars(kavelin))
    start = keys.index("__builtins__")
    assert keys[start:start + len(ORDER)] == ORDER
    assert set(keys) - set(ORDER) <= HOST_ENTRIES
    assert {"__name__", "__doc__"} <= set(keys[:start])


@pytest.mark.parametrize("name, value", [
    ("__builtins__", builtins),
    ("json", json),
    ("torch", torch),
    ("np", numpy),
    ("pd", pandas),
    ("nn", torch.nn),
    ("Data", torch.utils.data),
    ("Variable", torch.autograd.Variable),
    ("r2_score", sklearn.metrics.r2_score),
    ("MinMaxScaler", sklearn.preprocessing.MinMaxScaler),
])
def test_library_entries(name, value):
    assert vars(kavelin)[name] is value


def test_test_entry_is_empty_dict():
    assert type(kavelin.__test__) is dict and kavelin.__test__ == {}


def test_module_name():
    assert kavelin.__name__ == "kavelin"


def test_module_docstring_header():
    doc = kavelin.__doc__
    assert doc.startswith("\n") and doc.endswith("\n")
    lines = doc[1:-1].split("\n")
    assert len(lines) == 4
    tags = ["@Time", "@Author", "@File", "@Software"]
    values = {}
    for line, tag in zip(lines, tags):
        m = re.fullmatch(r" (@\w+ *): (.+)", line)
        assert m, line
        assert m.group(1) == tag.ljust(9)
        values[tag] = m.group(2)
    assert lines[0] == " @Time    : 2020/6/14 10:49"
    assert values["@File"] == "kavelin.py"


@pytest.mark.parametrize("cls", ["AutoEncoder", "RMSELoss"])
def test_classes(cls):
    c = getattr(kavelin, cls)
    assert isinstance(c, type)
    assert c.__bases__ == (torch.nn.Module,)
    assert type(c) is type(torch.nn.Module)
    assert c.__module__ == "kavelin"
    assert c.__qualname__ == cls and c.__name__ == cls
    own = [k for k in vars(c) if k in ("__init__", "forward")]
    assert own == ["__init__", "forward"]


def test_rmseloss_can_be_created():
    assert isinstance(kavelin.RMSELoss(), kavelin.RMSELoss)


def test_ae_train_docstring():
    doc = kavelin.ae_train.__doc__
    assert doc == AE_DOC
    assert len(doc) == 156 and len(doc.encode("utf-8")) == 240


def test_ae_train_defaults():
    assert kavelin.ae_train.__defaults__ == (800, 64)
    assert kavelin.ae_train.__kwdefaults__ is None


CODES = [
    ("ae_train", lambda: kavelin.ae_train, "ae_train", AE_VARNAMES, 4, 51),
    ("AutoEncoder.__init__", lambda: kavelin.AutoEncoder.__init__, "__init__",
     ("self", "layers", "encoder_layer", "decoder_layer", "i"), 2, 21),
    ("AutoEncoder.forward", lambda: kavelin.AutoEncoder.forward, "forward",
     ("self", "x", "encode", "decode"), 2, 32),
    ("RMSELoss.__init__", lambda: kavelin.RMSELoss.__init__, "__init__",
     ("self",), 1, 40),
    ("RMSELoss.forward", lambda: kavelin.RMSELoss.forward, "forward",
     ("self", "y_true", "y_pred", "mse_loss"), 3, 44),
]


@pytest.mark.parametrize("get, name, varnames, argcount, line",
                         [c[1:] for c in CODES], ids=[c[0] for c in CODES])
def test_code_objects(get, name, varnames, argcount, line):
    code = get().__code__
    assert type(code) is type(test_code_objects.__code__)
    assert code.co_name == name
    assert code.co_filename == "kavelin.py"
    assert code.co_firstlineno == line
    assert code.co_argcount == argcount
    assert code.co_varnames == varnames
    assert code.co_nlocals == len(varnames)
    assert code.co_posonlyargcount == 0 and code.co_kwonlyargcount == 0
    assert code.co_flags == 3
    # Made with stack size 0, which the interpreter itself may round up (1 on 3.13).
    assert code.co_stacksize == (lambda: None).__code__.replace(co_stacksize=0).co_stacksize
    assert code.co_code == b"" and code.co_linetable == b""
    assert code.co_consts == () and code.co_names == ()
    assert code.co_freevars == () and code.co_cellvars == ()


@pytest.mark.parametrize("get, text", [
    (lambda: kavelin.ae_train, "(layer, train_data, epochs=800, batch_size=64)"),
    (lambda: kavelin.AutoEncoder.__init__, "(self, layers)"),
    (lambda: kavelin.AutoEncoder.forward, "(self, x)"),
    (lambda: kavelin.RMSELoss.__init__, "(self)"),
    (lambda: kavelin.RMSELoss.forward, "(self, y_true, y_pred)"),
], ids=["ae_train", "AutoEncoder.__init__", "AutoEncoder.forward",
        "RMSELoss.__init__", "RMSELoss.forward"])
def test_signatures(get, text):
    sig = inspect.signature(get())
    assert str(sig) == text
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD for p in sig.parameters.values())


def test_signature_of_bound_method():
    inst = object.__new__(kavelin.AutoEncoder)
    assert str(inspect.signature(inst.forward)) == "(x)"
