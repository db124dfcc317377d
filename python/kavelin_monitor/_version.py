"""The installed distribution's version."""

from importlib import metadata

try:
    __version__: str = metadata.version("kavelin")
except metadata.PackageNotFoundError:  # used from a source tree
    __version__ = "0+unknown"
