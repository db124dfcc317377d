"""The module under hostile input, faults in the middle of a call, and threads."""
import gc

import pytest
import torch
from leakcheck import assert_no_leak
from stepfakes import BODIES, FLOWS

import kavelin


class Stop(Exception):
    """Raised by a fake once it has recorded what it was handed."""


# ---- keyword dictionaries changed while they are bound ----------------------

class Victim:
    """A value whose only reference is the keyword dictionary."""

    tag = "passed by keyword"

    def __getattr__(self, name):  # self.encoder, self.mse of the methods
        def step(*args):
            SEEN[name] = self.tag
            raise Stop

        return step


class Refill(str):
    """Hashed like a parameter name. Comparing it empties every dictionary
    that holds it and puts the plain name back, so the lookup that ran the
    comparison starts over and binds; the values bound before it are then
    held by nothing but the call."""

    __hash__ = str.__hash__

    def __eq__(self, other):
        for d in gc.get_referrers(self):
            if type(d) is dict and any(k is self for k in list(d)):
                d.clear()
                d[str(self)] = "refilled"
        return False


SEEN = {}


class Scaler:
    def fit_transform(self, data):
        SEEN["fit_transform"] = data.tag
        raise Stop


@pytest.mark.parametrize(
    "fn, args, first, changed, seen",
    [
        (kavelin.ae_train, ([3, 2],), "train_data", "epochs", "fit_transform"),
        (kavelin.AutoEncoder.forward, (), "self", "x", "encoder"),
        (kavelin.RMSELoss.forward, (), "self", "y_pred", "mse"),
    ],
    ids=["ae_train", "AutoEncoder.forward", "RMSELoss.forward"],
)
def test_values_bound_by_keyword_outlive_a_changed_dictionary(monkeypatch, fn, args, first, changed, seen):
    monkeypatch.setattr(kavelin, "MinMaxScaler", Scaler)
    SEEN.clear()
    kw = {first: Victim(), Refill(changed): 1}
    if fn is kavelin.RMSELoss.forward:
        kw = {first: kw[first], "y_true": 0, Refill(changed): 1}
    with pytest.raises(Stop):
        fn(*args, **kw)
    assert SEEN == {seen: Victim.tag}


# ---- a fault at any step -------------------------------------------------------

def module_entries(exc):
    """(name, line) of the module's traceback entries, read off the traceback."""
    tb, found = exc.__traceback__, []
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_filename == "kavelin.py":
            found.append((code.co_name, tb.tb_lineno))
        tb = tb.tb_next
    return found


def fault_lines(body, make_exc):
    """The line each operation's fault reports, for every operation of a run."""
    lines = []
    for k in range(1, body.count() + 1):
        exc = make_exc(k)
        _, outcome = body.run(k, exc)
        assert outcome is exc, (k, outcome)
        entries = module_entries(exc)
        assert len(entries) == 1 and entries[0][0] == body.name, (k, entries)
        lines.append(entries[0][1])
    return lines


FAULTS = {"error": lambda k: Fault(k), "KeyboardInterrupt": lambda k: KeyboardInterrupt(k)}


class Fault(Exception):
    pass


@pytest.mark.parametrize("fault", FAULTS)
@pytest.mark.parametrize("name", BODIES)
def test_a_fault_at_any_step_ends_the_call_at_its_line(capsys, name, fault):
    """Every operation of the body fails once: the call ends with that very
    exception, one entry of the body at the line of the statement, and the
    statements come in the order of the body."""
    lines = fault_lines(BODIES[name], FAULTS[fault])
    visits = [line for i, line in enumerate(lines) if i == 0 or lines[i - 1] != line]
    assert visits == FLOWS[name]
    # Still whole afterwards.
    net = kavelin.AutoEncoder([3, 2])
    code, out = net(torch.ones(4, 3))
    assert code.shape == (4, 2) and out.shape == (4, 3)


@pytest.mark.parametrize("name", BODIES)
def test_faults_at_every_step_leak_nothing(capsys, name):
    body = BODIES[name]
    n = body.count()

    def every_fault():
        for k in range(1, n + 1):
            body.run(k, KeyboardInterrupt() if k % 2 else Fault())
        body.run()

    assert_no_leak(every_fault, track=(*body.args, *body.globals.values()), repeat=20, warmup=3)
