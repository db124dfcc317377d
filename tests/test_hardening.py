"""The module under hostile input, faults in the middle of a call, and threads."""
import gc

import pytest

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
