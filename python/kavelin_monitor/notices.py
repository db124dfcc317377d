"""Where the library's notes and warnings go.

Functions that find something worth saying without failing take note and
warn callables (one line of text each). By default a warning is a Python
warning of category :class:`KavelinWarning` and a note a log record of the
``kavelin_monitor`` logger; the commands pass their own, which print.
"""

from __future__ import annotations

import logging
import warnings
from collections.abc import Callable

from .errors import render

Sink = Callable[[str], None]


class KavelinWarning(UserWarning):
    """Something about the data or the model that the user should know."""


def python_warning(text: str) -> None:
    warnings.warn(render(text), KavelinWarning, stacklevel=3)


def log_note(text: str) -> None:
    logging.getLogger("kavelin_monitor").info(render(text))


def quiet(text: str) -> None:
    """A sink that drops what it is given."""
