"""The live path: a record followed as it grows, and the page that shows it.

- :class:`Board` holds the live state of a followed record (the rows of the
  window, the state now, the latest episodes); the scorer publishes each
  scored batch to it and pages read from it, neither waiting for the other.
- :class:`PageServer` serves the live page of a board (Bokeh's server, on a
  thread of its own; :func:`parse_address` reads ``[HOST:]PORT``).
- :func:`parse_window` reads how far back the page's trends reach.
"""

from .board import Board, State, View, Window, parse_window
from .server import PageServer, ServeError, is_local, parse_address, read_token

__all__ = ["Board", "PageServer", "ServeError", "State", "View", "Window", "is_local",
           "parse_address", "parse_window", "read_token"]
