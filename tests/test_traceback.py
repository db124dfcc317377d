import inspect
import traceback

import pytest

import kavelin

ae_train = kavelin.ae_train
AutoEncoder = kavelin.AutoEncoder
RMSELoss = kavelin.RMSELoss


def raised(call):
    with pytest.raises(TypeError) as info:
        call()
    return info.value


def last_tb(exc):
    tb = exc.__traceback__
    while tb.tb_next is not None:
        tb = tb.tb_next
    return tb


def test_entry_code_object():
    tb = last_tb(raised(ae_train))
    code = tb.tb_frame.f_code
    assert (code.co_name, code.co_filename, code.co_firstlineno) == (
        "kavelin.ae_train", "kavelin.py", 51)
    assert code.co_argcount == code.co_kwonlyargcount == code.co_nlocals == 0
    assert code.co_flags == 0 and code.co_varnames == ()
    assert code is not ae_train.__code__
    assert tb.tb_frame.f_globals is vars(kavelin)
    assert tb.tb_lineno == tb.tb_frame.f_lineno == 51


def test_failures_at_one_line_share_a_code_object():
    first = last_tb(raised(ae_train)).tb_frame.f_code
    second = last_tb(raised(lambda: ae_train(1, 2, bogus=3))).tb_frame.f_code
    assert first is second
    forward = lambda: AutoEncoder.forward()  # noqa: E731
    assert last_tb(raised(forward)).tb_frame.f_code is last_tb(raised(forward)).tb_frame.f_code


def test_different_lines_have_their_own_code_objects():
    codes = [last_tb(raised(call)).tb_frame.f_code for call in (
        ae_train, AutoEncoder, AutoEncoder.forward, RMSELoss.forward)]
    assert [(c.co_name, c.co_firstlineno) for c in codes] == [
        ("kavelin.ae_train", 51), ("kavelin.AutoEncoder.__init__", 21),
        ("kavelin.AutoEncoder.forward", 32), ("kavelin.RMSELoss.forward", 44)]
    assert len({id(c) for c in codes}) == 4


def caller(call):
    return call()


@pytest.mark.parametrize("call, name", [
    (lambda: ae_train(1), "kavelin.ae_train"),
    (lambda: AutoEncoder(), "kavelin.AutoEncoder.__init__"),
    (lambda: object.__new__(AutoEncoder).forward(), "kavelin.AutoEncoder.forward"),
])
def test_entry_follows_the_caller(call, name):
    entries = traceback.extract_tb(raised(lambda: caller(call)).__traceback__)
    assert [e.name for e in entries][-3:] == ["caller", "<lambda>", name]
    assert entries[-2].filename == __file__
    assert entries[-1].filename == "kavelin.py"


@pytest.mark.parametrize("call", [
    lambda: RMSELoss.__init__(),
    lambda: RMSELoss.__init__(1, 2),
    lambda: RMSELoss(1),
    lambda: RMSELoss(x=1),
])
def test_rmseloss_init_call_errors_add_no_entry(call):
    entries = traceback.extract_tb(raised(lambda: caller(call)).__traceback__)
    assert [e.name for e in entries][-2:] == ["caller", "<lambda>"]
    assert all(e.filename != "kavelin.py" for e in entries)


def test_entry_in_stdlib_tools():
    exc = raised(lambda: ae_train(1, 2, epoch=3))
    walked = list(traceback.walk_tb(exc.__traceback__))
    assert walked[-1][1] == 51
    frame_info = inspect.getinnerframes(exc.__traceback__)[-1]
    assert (frame_info.filename, frame_info.lineno, frame_info.function) == (
        "kavelin.py", 51, "kavelin.ae_train")
    text = "".join(traceback.format_exception(exc))
    assert text.endswith(
        '  File "kavelin.py", line 51, in kavelin.ae_train\n'
        "TypeError: ae_train() got an unexpected keyword argument 'epoch'\n")
