"""How far a training run has got, read from the module's progress lines.

kavelin.ae_train prints a line on the first of every hundred mini-batches of
each epoch, ``('Epoch: ', 3, ' loss: 0.0123')``. While it runs, standard
output is replaced by a :class:`LineStream` that hands each complete line to
:meth:`Progress.line`, which

- keeps the loss of the first mini-batch of each epoch (the loss curve),
- times the first epoch and prints an estimate of the whole run,
- shows the progress: a bar on a terminal, otherwise (cron, CI, a log file)
  a plain line at most every ``INTERVAL`` seconds with the epoch, the loss,
  the time spent and the time still to go,
- with ``verbose``, echoes each progress line as ``epoch 4/800: loss 0.0123``.

``quiet`` silences the estimate and the progress; the loss curve is kept.
Runs estimated at less than ``ESTIMATE_FROM`` seconds get no estimate.
"""

from __future__ import annotations

import io
import re
import sys
import time
from collections.abc import Callable
from typing import Any, TextIO

# The module prints a tuple per progress line: ('Epoch: ', 3, ' loss: 0.0123')
PROGRESS = re.compile(r"^\('Epoch: ', (\d+), ' loss: (-?(?:\d+\.\d+|nan|inf))'\)$")

# Seconds between two plain progress lines, at the least.
INTERVAL = 30.0
# Runs estimated to take less than this many seconds get no estimate.
ESTIMATE_FROM = 10.0

# Read through the module so that tests can put a fake clock in.
clock = time.monotonic


def duration(seconds: float) -> str:
    """A span of time as a reader wants it: 7 ms, 0.4 s, 45 s, 3 min 12 s,
    4 h 03 min (milliseconds below a tenth of a second, tenths below 10 s)."""
    if seconds < 0.095:
        return f"{max(0, int(round(seconds * 1000)))} ms"
    tenths = int(round(seconds * 10))
    if tenths < 100:
        return f"{tenths / 10:.1f} s"
    seconds = int(round(seconds))
    if seconds < 60:
        return f"{seconds} s"
    minutes, seconds = divmod(seconds, 60)
    if minutes < 60:
        return f"{minutes} min {seconds:02d} s"
    hours, minutes = divmod(minutes, 60)
    return f"{hours} h {minutes:02d} min"


class LineStream(io.TextIOBase):
    """Stands in for sys.stdout while ae_train runs: every complete line goes
    to on_line as it is printed."""

    def __init__(self, on_line: Callable[[str], None]) -> None:
        super().__init__()
        self._on_line = on_line
        self._pending = ""

    def writable(self) -> bool:
        return True

    def write(self, text: str) -> int:
        self._pending += text
        *lines, self._pending = self._pending.split("\n")
        for line in lines:
            self._on_line(line)
        return len(text)

    def close_pending(self) -> None:
        if self._pending:
            self._on_line(self._pending)
            self._pending = ""


def _is_terminal(stream: TextIO) -> bool:
    try:
        return stream.isatty()
    except (AttributeError, ValueError, OSError):
        return False


class Progress:
    """Follows the progress lines of `runs` trainings of `epochs` epochs each.

    Call :meth:`start_run` before each training, :meth:`line` for each line
    it prints and :meth:`close` at the end. `epochs` and `losses` hold the
    current run's loss curve. `echo` receives the lines that are no progress
    lines (and, with `verbose`, the progress lines too, in words); the
    estimate and the plain progress lines go to `say`, one line each; the bar
    is drawn on `stream` (standard error)."""

    def __init__(self, epochs: int, *, runs: int = 1, say: Callable[[str], None],
                 verbose: bool = False, quiet: bool = False, echo: TextIO | None = None,
                 stream: TextIO | None = None) -> None:
        self._per_run, self._runs, self._say = epochs, runs, say
        self._verbose, self._quiet = verbose, quiet
        self._echo_to = sys.stdout if echo is None else echo
        self._stream = sys.stderr if stream is None else stream
        self.epochs: list[int] = []
        self.losses: list[float] = []
        self._run = -1
        self._started: float | None = None
        self._last_line: float = 0.0
        self._first_epoch_at: float | None = None
        self._estimated = quiet
        self._bar: Any = None
        self._plain = False
        if not quiet:
            if _is_terminal(self._stream):
                self._bar = self._make_bar()
            self._plain = self._bar is None

    def _make_bar(self) -> Any:
        try:
            from tqdm import tqdm
        except ImportError:
            return None
        return tqdm(total=self._per_run * self._runs, unit="epoch", desc="training",
                    dynamic_ncols=True, file=self._stream)

    # ------------------------------------------------------------ runs

    def start_run(self, index: int) -> None:
        self._run = index
        self.epochs, self.losses = [], []
        if self._started is None:
            self._started = self._last_line = clock()

    def _done(self, epoch: int) -> int:
        """Epochs finished over all runs when `epoch` of the current run starts."""
        return self._run * self._per_run + epoch

    # ------------------------------------------------------------ lines

    def line(self, text: str) -> None:
        match = PROGRESS.match(text)
        if not match:
            self._echo(text)
            return
        epoch, loss = int(match.group(1)), match.group(2)
        if self._verbose:
            self._echo(f"epoch {epoch + 1}/{self._per_run}{self._of_restart()}: loss {loss}")
        if self.epochs and self.epochs[-1] == epoch:
            return
        self.epochs.append(epoch)
        self.losses.append(float(loss))
        now = clock()
        if self._run == 0 and epoch == 0:
            self._first_epoch_at = now
        elif not self._estimated:
            self._estimate(now)
        if self._bar is not None:
            self._bar.set_postfix_str(f"loss {loss}", refresh=False)
            # update() redraws at most every mininterval, unlike refresh().
            self._bar.update(self._done(epoch) + 1 - self._bar.n)
        elif self._plain and now - self._last_line >= INTERVAL:
            self._last_line = now
            self._report(epoch, loss, now)

    def _estimate(self, now: float) -> None:
        """The first line of the second epoch: the first one is timed from
        its first mini-batch to here."""
        self._estimated = True
        total = self._per_run * self._runs
        if self._first_epoch_at is None or total < 2:
            return
        took = now - self._first_epoch_at
        if took * total < ESTIMATE_FROM:
            return
        runs = f" x {self._runs} restarts" if self._runs > 1 else ""
        self._message(f"the first epoch took {duration(took)}; {self._per_run} epochs{runs} "
                      f"should take about {duration(took * total)}")

    def _report(self, epoch: int, loss: str, now: float) -> None:
        elapsed = now - (self._started or now)
        done = self._done(epoch)
        left = (self._per_run * self._runs - done) * elapsed / done if done else None
        run = self._of_restart()
        remaining = f"about {duration(left)} remaining" if left is not None else "remaining unknown"
        self._message(f"epoch {epoch + 1}/{self._per_run}{run}, loss {loss}, "
                      f"{duration(elapsed)} elapsed, {remaining}")

    def _of_restart(self) -> str:
        return f" of restart {self._run + 1}/{self._runs}" if self._runs > 1 else ""

    def _message(self, text: str) -> None:
        live = self._bar is not None and not self._bar.disable
        if live:
            self._bar.clear()
        self._say(text)
        if live:
            self._bar.refresh()

    def _echo(self, text: str) -> None:
        # Clear the bar by hand: tqdm.write would not know that the real
        # stdout and the bar share the terminal while sys.stdout is redirected.
        live = self._bar is not None and not self._bar.disable
        if live:
            self._bar.clear()
        print(text, file=self._echo_to, flush=True)
        if live:
            self._bar.refresh()

    def close(self) -> None:
        if self._bar is not None:
            self._bar.close()
            self._bar = None
