"""The secrets kept in files of their own (the live page's token, the OPC UA
password): what is read of them and how a file that cannot be read is said."""

import os

import pytest

from kavelin_monitor.errors import ReadError
from kavelin_monitor.live.opcua import read_password
from kavelin_monitor.live.server import read_token

READERS = [pytest.param(read_token, "token", id="token"),
           pytest.param(read_password, "password", id="password")]


def _fifo(path):
    os.mkfifo(path)


def _folder(path):
    path.mkdir()


def _latin1(path):
    path.write_bytes(b"caf\xe9\n")


@pytest.mark.parametrize("read, what", READERS)
@pytest.mark.parametrize("make, reason", [
    (None, "no such file"),
    (_folder, "it is a folder"),
    # A FIFO with no writer is refused at once, not waited on.
    (_fifo, "it is not a regular file"),
    (_latin1, "it is not text"),
])
def test_a_file_that_cannot_be_read_is_one_line_naming_it(tmp_path, read, what, make, reason):
    path = tmp_path / "secret"
    if make is not None:
        make(path)
    with pytest.raises(ReadError) as caught:
        read(str(path), print)
    assert str(caught.value) == f"cannot read the {what} file {path}: {reason}"


@pytest.mark.parametrize("read, text, expected", [
    (read_token, "  t0ken \r\nmore\n", "t0ken"),
    (read_password, " pass word \r\nmore\n", " pass word "),   # a password keeps its spaces
])
def test_the_secret_is_the_first_line(tmp_path, read, text, expected):
    path = tmp_path / "secret"
    path.write_text(text, newline="")
    path.chmod(0o600)
    said = []
    assert read(str(path), said.append) == expected and said == []
