"""A secret kept in a file of its own (the page's token, the OPC UA
password): its first line, read once; a file that others than its owner may
read is warned of, since whoever reads it holds the secret."""

from __future__ import annotations

import os
import stat

from ..errors import ReadError, reading_file
from ..notices import Sink

# A secret is one line: a file that holds more is not read past it.
LINE_LIMIT = 4096


def read_secret(path: str, what: str, warn: Sink, *, strip: str | None = None,
                risk: str = "") -> str:
    """The first line of the file at path without its line end (strip:
    the characters taken from its ends; None: whitespace). what names the
    secret in messages ('password', 'token'); risk, said before the chmod
    in the warning of a file others can read, what they could do with it."""
    name = f"the {what} file {path}"
    with reading_file(name):
        # Opened without waiting, so that a FIFO with no writer is refused
        # rather than waited on.
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
        with open(fd, encoding="utf-8") as handle:
            mode = os.fstat(fd).st_mode
            if not stat.S_ISREG(mode):
                raise ReadError(f"cannot read {name}: it is not a regular file")
            first = handle.readline(LINE_LIMIT).strip(strip)
    if not first:
        raise ReadError(f"{name} holds no {what} on its first line")
    if mode & 0o077:
        warn(f"{name} can be read by others than its owner (mode {stat.S_IMODE(mode):o})"
             f"{risk}; chmod 600 {path}")
    return first
