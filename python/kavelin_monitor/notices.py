"""Where the library's notes and warnings go.

Functions that find something worth saying without failing take note and
warn callables (one line of text each). By default a warning is a Python
warning of category :class:`KavelinWarning` and a note a log record of the
``kavelin_monitor`` logger; a training's progress, when asked for, is
printed on standard error. The commands pass their own sinks, which print
each line after the command's name.
"""

from __future__ import annotations

import logging
import os
import sys
import warnings
from collections.abc import Callable

from .errors import render

Sink = Callable[[str], None]


class KavelinWarning(UserWarning):
    """Something about the data or the model that the user should know."""


_PACKAGE = os.path.dirname(os.path.abspath(__file__))


def _caller_level() -> int:
    """The stack level of the first frame outside this package, so that a
    warning points at the user's own line."""
    level, frame = 1, sys._getframe(1)
    while frame.f_back is not None and os.path.abspath(frame.f_code.co_filename).startswith(
            _PACKAGE + os.sep):
        frame = frame.f_back
        level += 1
    return level


def python_warning(text: str) -> None:
    warnings.warn(render(text), KavelinWarning, stacklevel=_caller_level())


def log_note(text: str) -> None:
    logging.getLogger("kavelin_monitor").info(render(text))


def progress_line(text: str) -> None:
    """A sink for what a user asked to watch (a training's progress): each
    line printed on standard error as it is, naming no command."""
    print(render(text), file=sys.stderr, flush=True)


def quiet(text: str) -> None:
    """A sink that drops what it is given."""
