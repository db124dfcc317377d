"""Process monitoring with an autoencoder trained by :func:`kavelin.ae_train`.

    from kavelin_monitor import AutoencoderMonitor

    monitor = AutoencoderMonitor(hidden=(6, 3)).fit(frame)   # trains (needs torch)
    scores = monitor.score_table(new_frame)                  # NumPy and pandas only
    monitor.save("model.json")
    monitor = AutoencoderMonitor.load("model.json")

The commands ``kavelin-train`` and ``kavelin-score`` are thin layers over
this library (``kavelin_monitor.cli``). Importing the package imports
neither torch nor pandas; each name below is loaded when first used.
"""

from __future__ import annotations

import importlib
from typing import TYPE_CHECKING, Any

from .errors import (DataError, DependencyError, KavelinError, ModelFileError, ParameterError,
                     ReadError, TrainingError, WriteError)

if TYPE_CHECKING:
    from ._version import __version__
    from .estimator import AutoencoderMonitor
    from .modelfile import ModelFile
    from .notices import KavelinWarning
    from .reading import ReadOptions, read_table
    from .scoring import Scorer

# Public name -> the module that defines it.
_LAZY = {
    "AutoencoderMonitor": "estimator",
    "ModelFile": "modelfile",
    "KavelinWarning": "notices",
    "ReadOptions": "reading",
    "read_table": "reading",
    "Scorer": "scoring",
}

__all__ = [
    "AutoencoderMonitor", "DataError", "DependencyError", "KavelinError", "KavelinWarning",
    "ModelFile", "ModelFileError", "ParameterError", "ReadError", "ReadOptions", "Scorer",
    "TrainingError", "WriteError", "__version__", "read_table",
]


def __getattr__(name: str) -> Any:
    if name == "__version__":
        # Looked up when asked for: reading the installed distribution's
        # metadata takes longer than importing the rest of the package.
        from ._version import __version__

        globals()[name] = __version__
        return __version__
    if name in _LAZY:
        value = getattr(importlib.import_module(f".{_LAZY[name]}", __name__), name)
        globals()[name] = value
        return value
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(_LAZY) | {"__version__"})
