"""Plain-Python twin of kavelin, for comparison only.

This is the training routine as a user would write it in Python: the same
classes `AutoEncoder` and `RMSELoss` and the same function `ae_train`, making
the same library calls with the same arguments in the same order as the
extension module. Under the same `torch.manual_seed` it produces bit-identical
results and progress lines, so the benchmarks and the differential test can set
the two side by side. It is not installed with the package.

Deliberate details that keep the twin in step with the module:

* the libraries are module globals under the module's aliases and are looked up
  at every use, so a benchmark can replace them by assigning attributes on this
  module just as it does on `kavelin`;
* `super` and `range` are captured once at import (`_super`, `_range`);
* `RMSELoss.__init__` takes its class from the `__class__` cell, not from the
  global name, like the module's argument-less `super()`;
* the training loop counts its mini-batches with a plain integer, not with
  `enumerate`;
* `print` is the builtin, called with one tuple.
"""

import json  # noqa: F401  (imported and bound like the module does; unused)

import torch
import numpy as np
import pandas as pd  # noqa: F401  (likewise bound and unused)
import torch.nn as nn
import torch.utils.data as Data
from torch.autograd import Variable
from sklearn.metrics import r2_score
from sklearn.preprocessing import MinMaxScaler

_super = super
_range = range


class AutoEncoder(nn.Module):
    def __init__(self, layers):
        _super(AutoEncoder, self).__init__()
        encoder_layer = []
        decoder_layer = []
        for i in _range(len(layers) - 1):
            encoder_layer.append(nn.Linear(layers[i], layers[i + 1]))
            decoder_layer.append(nn.Linear(layers[-1 - i], layers[-2 - i]))
        encoder_layer.append(nn.Sigmoid())
        self.encoder = nn.Sequential(*encoder_layer)
        self.decoder = nn.Sequential(*decoder_layer)

    def forward(self, x):
        encode = self.encoder(x)
        decode = self.decoder(encode)
        return encode, decode


class RMSELoss(nn.Module):
    def __init__(self):
        _super(__class__, self).__init__()
        self.mse = nn.MSELoss(reduce=False, size_average=False)

    def forward(self, y_true, y_pred):
        mse_loss = self.mse(y_true, y_pred)
        mse_loss = torch.mean(mse_loss, dim=0, keepdim=True)
        return torch.sqrt(mse_loss).data.numpy()[0][0]


def ae_train(layer, train_data, epochs=800, batch_size=64):
    """
    自编码训练函数
    :param layer: 模型前半层结构
    :param train_data: 训练数据
    :param epochs: 迭代次数
    :param batch_size: 批尺寸
    :return:归一化数据，模型参数，spe限值,模型精度
    """
    # Data preparation and model set-up.
    mms = MinMaxScaler()
    input_x = torch.from_numpy(mms.fit_transform(train_data))
    dataset = Data.TensorDataset(input_x, input_x)
    train_set = Data.DataLoader(dataset=dataset, batch_size=batch_size, shuffle=True)

    autoencoder = AutoEncoder(layer)
    optimizer = torch.optim.Adam(autoencoder.parameters())
    loss_func = nn.MSELoss()

    # Training loop: one optimisation step per mini-batch, a progress line on
    # every hundredth mini-batch of each epoch, the first included.
    for epoch in _range(epochs):
        counter = 0
        for x, y in train_set:
            step = counter
            counter = step + 1
            b_x = Variable(x).float()
            b_y = Variable(x).float()

            encoded, decoded = autoencoder(b_x)

            loss = loss_func(decoded, b_y)
            optimizer.zero_grad()
            loss.backward()
            optimizer.step()

            if step % 100 == 0:
                print(('Epoch: ', epoch, ' loss: %.4f' % loss.data.numpy()))

    # Parameter export: weights and biases alternate in the network's order.
    autoencoder.eval()
    weights = []
    bias = []
    is_weight = True
    for parameter in autoencoder.parameters():
        if is_weight:
            weights.append(parameter.data.numpy().tolist())
            is_weight = False
        else:
            bias.append(parameter.data.numpy().tolist())
            is_weight = True
    model = {'weights': weights, 'bias': bias}

    # Evaluation of the trained model on the whole normalised matrix.
    _, output_y = autoencoder(Variable(input_x).float())
    rmse = RMSELoss()
    spe = 3 * rmse(input_x.float(), output_y)
    r2 = r2_score(input_x.data.numpy(), output_y.data.numpy())
    error_data = train_data - mms.inverse_transform(output_y.data.numpy())

    # Statistics and result record.
    result = {}
    result['train_max'] = np.max(train_data, axis=0).tolist()
    result['train_min'] = np.min(train_data, axis=0).tolist()
    result['train_ave'] = np.average(train_data, axis=0).tolist()
    result['pre_max'] = np.max(error_data, axis=0).tolist()
    result['pre_min'] = np.min(error_data, axis=0).tolist()
    result['pre_ave'] = np.average(error_data, axis=0).tolist()
    result['pre_s'] = (np.std(error_data, axis=0) * 3).tolist()
    result['pre_s_ave'] = np.mean(np.array(result['pre_s'])).tolist()
    mms_new = {}
    mms_new['data_max_'] = mms.data_max_.tolist()
    mms_new['data_min_'] = mms.data_min_.tolist()
    mms_new['data_range_'] = mms.data_range_.tolist()
    mms_new['min_'] = mms.min_.tolist()
    mms_new['scale_'] = mms.scale_.tolist()
    result['mms'] = mms_new
    result['filepath'] = model
    result['spe'] = spe
    result['r2'] = r2
    return mms, model, spe, r2, result
