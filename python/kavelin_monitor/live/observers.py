"""What else watches a live run: observers, each told of every scored
batch and of the run's state, on a thread of its own so that none can hold
up scoring.

    class Page(Observer):
        def scored(self, scores: Scored, state: RunState) -> None:
            ...                      # scores.frame(), state.counts["alarm"]
        def finished(self, state: RunState) -> None:
            ...

An observer is called on its own thread, in the order of the batches. One
that falls behind by more than QUEUE batches loses the oldest of them (the
next state it gets says how many, in missed); one that raises is told no
more, and the run says so once. The run waits at most WAIT seconds at its
end for an observer to finish.
"""

from __future__ import annotations

import queue
import threading
from collections.abc import Mapping, Sequence
from dataclasses import dataclass, field, replace
from typing import TYPE_CHECKING, Any

from ..notices import Sink, python_warning

if TYPE_CHECKING:
    from ..episodes import EpisodesNow
    from ..scoring import Scored

QUEUE = 256
WAIT = 5.0


@dataclass(frozen=True)
class RunState:
    """A live run as it stands after a batch: the source it reads, the rows
    scored and written so far, the lines skipped, the count of each flag
    (alarm, q_out, t2_out, ...), the index column, the run's episodes as
    they stand (ranked by the run's diagnosis), whether the run has ended,
    and the batches this observer missed (see the module)."""
    source: str
    rows: int
    skipped: int
    counts: Mapping[str, int] = field(default_factory=dict)
    index: str | None = None
    finished: bool = False
    missed: int = 0
    episodes: EpisodesNow | None = None


class Observer:
    """Told of a live run as it goes (override what is wanted)."""

    def scored(self, scores: Scored, state: RunState) -> None:
        """A batch of rows scored and written."""

    def finished(self, state: RunState) -> None:
        """The run has ended (its last state)."""


_END = object()


class _Thread:
    def __init__(self, observer: Observer, warn: Sink) -> None:
        self.observer, self.warn = observer, warn
        self.queue: queue.Queue[Any] = queue.Queue(QUEUE)
        self.missed = 0
        self.failed = False
        self._lock = threading.Lock()   # missed is counted here and read there
        self.thread = threading.Thread(target=self._run, name=f"observer {observer!r}",
                                       daemon=True)
        self.thread.start()

    def put(self, item: Any) -> None:
        # A failed observer is told no more, but its thread still needs the
        # end to stop waiting.
        if self.failed and item is not _END:
            return
        while True:
            try:
                self.queue.put_nowait(item)
                return
            except queue.Full:
                try:
                    self.queue.get_nowait()
                    with self._lock:
                        self.missed += 1
                except queue.Empty:
                    pass

    def _run(self) -> None:
        while True:
            item = self.queue.get()
            if item is _END:
                return
            if self.failed:
                continue
            method, scores, state = item
            try:
                if method == "scored":
                    with self._lock:
                        missed, self.missed = self.missed, 0
                    self.observer.scored(scores, replace(state, missed=missed))
                else:
                    self.observer.finished(state)
            except Exception as exc:
                self.failed = True
                self.warn(f"{type(self.observer).__name__} failed ({type(exc).__name__}: "
                          f"{exc}); it is told no more of this run")


class Observing:
    """The observers of one run, each on its own thread."""

    def __init__(self, observers: Sequence[Observer], warn: Sink = python_warning) -> None:
        self._threads = [_Thread(o, warn) for o in observers]

    def __bool__(self) -> bool:
        return bool(self._threads)

    def scored(self, scores: Scored, state: RunState) -> None:
        for t in self._threads:
            t.put(("scored", scores, state))

    def finish(self, state: RunState) -> None:
        for t in self._threads:
            t.put(("finished", None, state))
            t.put(_END)
        for t in self._threads:
            t.thread.join(WAIT)
