"""The one family of errors the library raises, and how its messages name
the settings a user can change.

Every failure the user can act on is a :class:`KavelinError`; the
subclasses also derive from the built-in exception they stand for, so that
``except ValueError`` catches bad data and ``except OSError`` a file that
cannot be read or written.

A message that advises changing a setting names it with :func:`setting`:
the library shows it as a Python keyword (``sep=';'``), the commands as
their option (``--sep ';'``), from the same text. Nothing below the
command layer spells a flag.
"""

from __future__ import annotations

import contextlib
import re
from collections.abc import Iterator
from typing import Literal

Style = Literal["python", "option"]

# A setting inside a message: name, then its value (may be empty), then the
# value as Python spells it when that differs (a list where the option takes
# a comma-separated text).
_OPEN, _VALUE, _PYTHON, _CLOSE = "\ue000", "\ue001", "\ue003", "\ue002"
_MARK = re.compile(f"{_OPEN}([^{_VALUE}]*){_VALUE}([^{_CLOSE}{_PYTHON}]*)"
                   f"(?:{_PYTHON}([^{_CLOSE}]*))?{_CLOSE}")

# Settings whose Python spelling is not their option's name (option name ->
# the keyword form). The rest are the option's name with '_' for '-'.
_PYTHON_FORM = {
    "no-header": "header=False",
    "calibration-tail": "calibration_tail=True",
    "keep-constant": "keep_constant=True",
}


def setting(name: str, value: object = None, python: object = None) -> str:
    """A setting named inside a message: name is the command's option
    without its dashes (``"sep"``, ``"no-header"``), value what to give it;
    python, when given, the value as a Python caller gives it."""
    shown = "" if value is None else str(value)
    spelt = "" if python is None else f"{_PYTHON}{python}"
    return f"{_OPEN}{name}{_VALUE}{shown}{spelt}{_CLOSE}"


def render(text: str, style: Style = "python") -> str:
    """text with its settings spelt for the reader: Python keywords or
    command-line options."""

    def one(match: re.Match[str]) -> str:
        name, value, python = match.group(1), match.group(2), match.group(3)
        if style == "python" and python is not None:
            value = python
        if style == "option":
            return f"--{name} {value}" if value else f"--{name}"
        if not value and name in _PYTHON_FORM:
            return _PYTHON_FORM[name]
        keyword = name.replace("-", "_")
        return f"{keyword}={value}" if value else keyword

    return _MARK.sub(one, text)


def one_line(text: object) -> str:
    return " ".join(str(text).split())


class KavelinError(Exception):
    """A failure the user can act on. str() gives the message with settings
    as Python keywords; :meth:`text` with the command's options.

    parameter names the setting the failure is about, when there is one, so
    that a caller can say which of its inputs to change."""

    def __init__(self, message: str, *, parameter: str | None = None) -> None:
        super().__init__(message)
        self.message = message
        self.parameter = parameter

    def text(self, style: Style = "python") -> str:
        return one_line(render(self.message, style))

    def __str__(self) -> str:
        return self.text("python")


class DataError(KavelinError, ValueError):
    """The data cannot be used as given: a file that does not parse, a
    column that is missing or not numeric, too few rows."""


class ModelFileError(KavelinError, ValueError):
    """A model file that is not one, is damaged, or does not fit the data."""


class ParameterError(KavelinError, ValueError):
    """A setting outside what it can take (a layer that does not fit the
    columns, a share outside its range)."""


class ReadError(KavelinError, OSError):
    """A file that cannot be opened or read."""


@contextlib.contextmanager
def reading_file(name: str, *, text: str = "text") -> Iterator[None]:
    """What the system says of a file that cannot be opened or read, as one
    ReadError naming it (name: how the message calls it, such as 'the tag
    map plant.csv'; text: what a file that does not decode is not). The
    family's own errors raised while reading pass as they are."""
    try:
        yield
    except KavelinError:
        raise
    except FileNotFoundError:
        raise ReadError(f"cannot read {name}: no such file") from None
    except IsADirectoryError:
        raise ReadError(f"cannot read {name}: it is a folder") from None
    except UnicodeDecodeError:
        raise ReadError(f"cannot read {name}: it is not {text}") from None
    except OSError as exc:
        raise ReadError(f"cannot read {name}: {exc.strerror or exc}") from None


class WriteError(KavelinError, OSError):
    """An output that cannot be written or would destroy something."""


class TrainingError(KavelinError, RuntimeError):
    """The training call itself failed."""


class DependencyError(KavelinError, ImportError):
    """A library needed for this step (pyarrow, matplotlib, torch) is missing."""


class SourceError(KavelinError, ConnectionError):
    """A live source that cannot be reached, or that refuses the connection
    (a plant's server: its reason in the message)."""
