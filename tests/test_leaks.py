"""Failing calls release what they touch: repeated, they leave no trace."""
import pytest
from leakcheck import assert_no_leak

import kavelin


class OddHash(str):
    def __hash__(self):
        return 0


def ae_inst():
    return object.__new__(kavelin.AutoEncoder)


# Each case builds fresh argument objects, so their reference counts are ours alone.
CASES = {
    "too few": lambda: (kavelin.ae_train, ([1],), {}),
    "too many": lambda: (kavelin.ae_train, ([1], [2], [3], [4], [5]), {}),
    "too few, keywords": lambda: (kavelin.ae_train, (), {"layer": [1]}),
    "unexpected keyword": lambda: (kavelin.ae_train, ([1], [2]), {"epoch": [3]}),
    "multiple values": lambda: (kavelin.ae_train, ([1], [2]), {"layer": [3]}),
    "non-string key": lambda: (kavelin.ae_train, ([1], [2]), {object(): [3]}),
    "str subclass key": lambda: (kavelin.ae_train, ([1], [2]), {OddHash("zz"): [3]}),
    "forward count": lambda: (kavelin.AutoEncoder.forward, (ae_inst(),), {}),
    "forward multiple self": lambda: (kavelin.AutoEncoder.forward, (ae_inst(),),
                                      {"self": ae_inst(), "x": [1]}),
    "RMSELoss(1)": lambda: (kavelin.RMSELoss, ([1],), {}),
    "RMSELoss(a=)": lambda: (kavelin.RMSELoss, (), {"a": [1]}),
    "RMSELoss.__init__()": lambda: (kavelin.RMSELoss.__init__, (), {}),
}


@pytest.mark.parametrize("case", list(CASES))
def test_failing_call_does_not_leak(case):
    fn, args, kwargs = CASES[case]()
    assert_no_leak(fn, *args, kwargs=kwargs, expect=TypeError, track=(fn,))
