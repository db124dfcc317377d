"""The live loop: rows from a source scored as they come, each batch's
score lines written and flushed at once, then counted, then handed to the
observers.

    stop = Stop()
    with stopping_on_signals(stop):
        result = run(scorer, Follower("plant.csv"), out=sys.stdout.buffer, stop=stop)
    result.tally                       # what the summary says

A source is anything with a name, a rows(wanted, stop) that yields
:class:`rows.Rows` (the scorer's columns in its order, each row with its
number in the source; a batch of no rows, rows.idle_rows(), when it is
about to wait) and returns soon once stop() is true, and close().
The loop asks stop() between batches only, so a stop never cuts a batch:
what the summary counts is what was written.
"""

from __future__ import annotations

import collections
import concurrent.futures
import contextlib
import signal
import threading
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass
from types import FrameType
from typing import IO, Any, Protocol

from ..episodes import EPISODE_GAP, Episode
from ..errors import DataError
from ..notices import Sink, python_warning
from ..rows import Rows, Wanted
from ..scoring import (COLUMNAR_ROWS, Scored, Scorer, ScoringRun, Tally, blas_threads,
                       score_lines)
from ..timestamps import StampOptions
from ..windows import Window
from .observers import Observer, Observing, RunState


class Source(Protocol):
    """Where live rows come from (a followed file, a pipe, a plant's server)."""
    name: str

    def rows(self, wanted: Wanted, stop: Callable[[], bool]) -> Iterator[Rows]: ...

    def close(self) -> None: ...


class Stop:
    """Whether a live run is asked to end: set() by the caller, or by a
    signal within stopping_on_signals (signum says which)."""

    def __init__(self) -> None:
        self.signum: int | None = None
        self._event = threading.Event()

    def set(self, signum: int | None = None) -> None:
        if signum is not None and self.signum is None:
            self.signum = signum
        self._event.set()

    def __call__(self) -> bool:
        return self._event.is_set()

    def wait(self, timeout: float | None = None) -> bool:
        """Wait until set (at most timeout seconds); whether it is."""
        return self._event.wait(timeout)


# The signals that end a live run at its next batch.
STOPPING = tuple(s for s in (getattr(signal, n, None) for n in ("SIGINT", "SIGTERM", "SIGHUP"))
                 if s is not None)


@contextlib.contextmanager
def stopping_on_signals(stop: Stop) -> Iterator[Stop]:
    """While inside (in the main thread), the first SIGINT, SIGTERM or
    SIGHUP sets stop, and the run ends after the batch it is on; a second
    one does what the handler before would have done."""
    if threading.current_thread() is not threading.main_thread():
        yield stop
        return
    previous: dict[int, Any] = {}

    def handler(signum: int, frame: FrameType | None) -> None:
        if stop.signum is None:
            stop.set(signum)
            return
        before = previous.get(signum)
        signal.signal(signum, before if before is not None else signal.SIG_DFL)
        signal.raise_signal(signum)

    for signum in STOPPING:
        previous[signum] = signal.getsignal(signum)
        if previous[signum] == signal.SIG_IGN:
            continue  # nohup: leave it ignored
        signal.signal(signum, handler)
    try:
        yield stop
    finally:
        for signum, before in previous.items():
            if before != signal.SIG_IGN:
                signal.signal(signum, before if before is not None else signal.SIG_DFL)


@dataclass(frozen=True)
class Outcome:
    """How a live run ended: the source's name, the run's Tally, the index
    column its rows were labelled by, the lines skipped, the signal that
    ended it (None: the source ended, or stop was set by a caller), and the
    fault that ended the source when one did (a header again without the
    model's columns): the rows before it are scored, written and counted."""
    name: str
    tally: Tally
    index: str | None
    skipped: int
    signum: int | None
    error: DataError | None = None


def run(scorer: Scorer, source: Source, *, out: IO[bytes] | None = None,
        alarms_only: bool = False, series: bool = False, sample: int | None = None,
        episode_gap: int = EPISODE_GAP,
        episodes: Callable[[str | None], Callable[[Episode], None]] | None = None,
        stamps: StampOptions | None = None, observers: Sequence[Observer] = (),
        note: Sink = python_warning, warn: Sink = python_warning,
        stop: Callable[[], bool] | None = None, window: Window | None = None) -> Outcome:
    """Score the rows of source as they come until it ends or stop() is
    true. Each batch's score lines (CSV, the header before the first; with
    alarms_only only the alarms') go to out and are flushed at once, then
    the batch is counted and handed to the observers. A line that holds no
    row is warned of and skipped; a source that cannot be read on ends the
    run (Outcome.error). window: only the rows whose index column lies in
    it are scored; one that kept no row ends the run with that error."""
    stop = stop or Stop()
    scoring = ScoringRun(scorer, source.name, series=series, sample=sample,
                         episode_gap=episode_gap, episodes=episodes, stamps=stamps,
                         skip_bad=True, note=note, warn=warn, window=window)
    watching = Observing(observers, warn)

    def written(scored: Scored) -> None:
        scoring.count(scored)
        if watching:
            watching.scored(scored, _state(scoring))

    writing = _Writing(out, alarms_only, written)
    error: DataError | None = None
    done = False
    try:
        # The BLAS pools held for the whole run, not set again for each row.
        with blas_threads(scorer.threads):
            for rows in source.rows(scoring.wanted, stop):
                scored = scoring.score(rows)
                if scored is not None:
                    writing.put(scored)
                elif not len(rows):
                    writing.settle()       # the source waits: what it sent is all out
                if rows.stop is not None:
                    error = rows.stop
                    break
                if stop():
                    break
        done = True
    finally:
        writing.close(settle=done)
        source.close()
        tally = scoring.finish()
        watching.finish(_state(scoring, finished=True))
    if error is None:
        error = scoring.window_refusal()
    return Outcome(source.name, tally, scoring.index, scoring.skipped,
                   getattr(stop, "signum", None), error)


class _Writing:
    """The score lines of each batch written and flushed in order, then the
    batch handed to written(): a few rows' lines made here, many rows' (a
    backlog) made by pyarrow on threads of their own while the next batches
    are scored, so that a batch is counted only once it is written."""

    AHEAD = 2   # batches whose lines are being made while the next is scored

    def __init__(self, out: IO[bytes] | None, alarms_only: bool,
                 written: Callable[[Scored], None]) -> None:
        self.out, self.alarms_only, self.written = out, alarms_only, written
        self.started = False
        self.pending: collections.deque[tuple[concurrent.futures.Future[bytes], Scored]] = \
            collections.deque()
        self.pool: concurrent.futures.ThreadPoolExecutor | None = None

    def put(self, scored: Scored) -> None:
        if self.out is None:
            self.written(scored)
            return
        shown = scored.alarms() if self.alarms_only else scored
        header, self.started = not self.started, True
        if len(shown) < COLUMNAR_ROWS:
            self.settle()       # the lines before these first
            self._write(score_lines(shown, header=header), scored)
            return
        if self.pool is None:
            self.pool = concurrent.futures.ThreadPoolExecutor(
                self.AHEAD, thread_name_prefix="kavelin-lines")
        self.pending.append((self.pool.submit(score_lines, shown, header), scored))
        while self.pending and (len(self.pending) > self.AHEAD or self.pending[0][0].done()):
            self._one()

    def _write(self, lines: bytes, scored: Scored) -> None:
        assert self.out is not None
        self.out.write(lines)
        self.out.flush()
        self.written(scored)

    def _one(self) -> None:
        future, scored = self.pending.popleft()
        self._write(future.result(), scored)

    def settle(self) -> None:
        """Write the lines on their way, and count their rows."""
        while self.pending:
            self._one()

    def close(self, settle: bool = True) -> None:
        try:
            if settle:
                self.settle()
        finally:
            if self.pool is not None:
                self.pool.shutdown(wait=True)
                self.pool = None


def _state(scoring: ScoringRun, finished: bool = False) -> RunState:
    tally = scoring.tally if scoring.rows or finished else None
    return RunState(scoring.name, scoring.rows, scoring.skipped,
                    dict(tally.counts) if tally is not None else {}, scoring.index, finished,
                    episodes=tally.episodes.now() if tally is not None else None)
