"""The live path: rows scored as they arrive, and the page that shows them.

- :class:`Follower` (``follower``): a source of rows from a file that
  grows, a pipe or standard input, read as a whole file is read.
- :func:`run` (``loop``): the loop that scores a source's rows batch by
  batch, writes and flushes each batch's score lines, counts them and tells
  the observers; :class:`Source`, what it reads from; :class:`Stop` and
  :func:`stopping_on_signals`, how it is ended between two batches.
- :class:`Observer` and :class:`RunState` (``observers``): what else
  watches a run, each on a thread of its own so that none holds up scoring.
- :class:`Board` holds the live state of a followed record (the rows of the
  window, the state now, the latest episodes); the scorer publishes each
  scored batch to it and pages read from it, neither waiting for the other.
- :class:`PageServer` serves the live page of a board (Bokeh's server, on a
  thread of its own; :func:`parse_address` reads ``[HOST:]PORT``).
- :func:`parse_window` reads how far back the page's trends reach.
- :class:`OpcUaSource` (``opcua``): rows taken every interval from the
  latest values of a plant's OPC UA server, the nodes named by a tag map
  (:func:`read_tags`); :class:`Security` signs and encrypts its connection.

A source yields :class:`~kavelin_monitor.rows.Rows`: the scorer's columns
(asked for as a :class:`~kavelin_monitor.rows.Wanted`) in its order, each
row with its number in the source.
"""

from .board import Board, State, View, Window, parse_window
from .follower import Follower
from .loop import Outcome, Source, Stop, run, stopping_on_signals
from .observers import Observer, RunState
from .opcua import OpcUaSource, Security, read_tags
from .server import PageServer, ServeError, is_local, parse_address, read_token

__all__ = ["Board", "Follower", "Observer", "OpcUaSource", "Outcome", "PageServer", "RunState",
           "Security", "ServeError", "Source", "State", "Stop", "View", "Window", "is_local",
           "parse_address", "parse_window", "read_tags", "read_token", "run",
           "stopping_on_signals"]
