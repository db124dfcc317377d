"""Calls from many threads at once: each gets its own result or error."""
import threading

import numpy as np
import pytest
import torch

import kavelin
from results import assert_complete
from tbentries import module_entries


def own_data(i):
    """Data of a thread of its own: its row count, column count and scale."""
    return np.random.RandomState(i).rand(24 + 8 * i, 3 + i % 3) * 10 ** i


def trains(i):
    data = own_data(i)
    layer = [data.shape[1], 2] if i % 2 else [data.shape[1], 3, 1]
    assert_complete(kavelin.ae_train(layer, data, 2, 8), layer, data)


def fails(i, arguments, error, entries):
    data = arguments.get("train_data", own_data(i))
    call = dict(layer=[data.shape[1], 2], train_data=data, epochs=1, batch_size=8) | arguments
    with pytest.raises(error) as info:
        kavelin.ae_train(**call)
    assert module_entries(info.value) == entries


def forwards(i):
    data = own_data(i)
    net = kavelin.AutoEncoder([data.shape[1], 2])
    x = torch.from_numpy(data).float()
    code, out = net(x)
    with torch.no_grad():
        assert torch.equal(code, net.encoder(x)) and torch.equal(out, net.decoder(code))


def measures(i):
    a, b = own_data(i), own_data(i + 1)[: len(own_data(i)), : own_data(i).shape[1]]
    value = kavelin.RMSELoss()(torch.from_numpy(a).float(), torch.from_numpy(b).float())
    assert np.isclose(value, np.sqrt(np.mean((a[:, 0] - b[:, 0]) ** 2)), rtol=1e-5)


def misbinds(i):
    with pytest.raises(TypeError, match=r"^ae_train\(\) takes at least 2 positional arguments \(1 given\)$") as info:
        kavelin.ae_train(own_data(i))
    assert module_entries(info.value) == [("kavelin.ae_train", 51)]


TASKS = [
    trains,
    trains,
    trains,
    lambda i: fails(i, dict(batch_size=0), ValueError, [("kavelin.ae_train", 64)]),
    lambda i: fails(i, dict(epochs=2.0), TypeError, [("kavelin.ae_train", 70)]),
    lambda i: fails(i, dict(layer=[3, -1]), RuntimeError,
                    [("kavelin.ae_train", 66), ("kavelin.AutoEncoder.__init__", 26)]),
    lambda i: fails(i, dict(layer=[9, 2]), RuntimeError,
                    [("kavelin.ae_train", 75), ("kavelin.AutoEncoder.forward", 33)]),
    lambda i: fails(i, dict(train_data=np.where(own_data(i) > 0.8 * 10 ** i, np.nan, own_data(i))), ValueError,
                    [("kavelin.ae_train", 103)]),
    forwards,
    measures,
    misbinds,
]


def test_threads_each_get_their_own_result_or_error(capsys):
    """All tasks at once, each in its own thread, a few rounds: the libraries
    let go of the interpreter lock inside their work, so the calls interleave."""
    rounds = 3
    start = threading.Barrier(len(TASKS))
    failures = []

    def worker(i, task):
        try:
            start.wait(timeout=60)
            for _ in range(rounds):
                task(i)
        except BaseException as e:  # noqa: B902 - reported below
            failures.append((i, e))

    threads = [threading.Thread(target=worker, args=(i, task)) for i, task in enumerate(TASKS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=300)
    assert not any(t.is_alive() for t in threads)
    assert not failures, failures
