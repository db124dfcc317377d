"""Training the network: one call of :func:`kavelin.ae_train` per restart,
the kept run chosen by its reconstruction error, and the seeds.

This is the only module that imports torch (when a training starts).
"""

from __future__ import annotations

import contextlib
import gc
import math
from collections.abc import Iterator, Sequence
from dataclasses import dataclass
from typing import Any, TextIO

import numpy as np

from . import checks
from .errors import DependencyError, KavelinError, TrainingError
from .network import Matrix, Network
from .notices import Sink, progress_line
from .progress import LineStream, Progress

def draw_seed() -> int:
    """A fresh seed for a run given none, small enough to type back."""
    import secrets

    return secrets.randbelow(2 ** 32)


def restart_seeds(seed: int, restarts: int) -> list[int]:
    """The seeds of the restarts: the seed itself first, then seeds derived
    from it, so the same seed and count give the same restarts."""
    derived = np.random.SeedSequence(seed).generate_state(restarts - 1, dtype=np.uint32)
    return [seed] + [int(s) for s in derived]


def libraries() -> tuple[Any, Any]:
    """The kavelin module and torch, imported on first use."""
    try:
        import kavelin
        import torch
    except ImportError as exc:
        raise DependencyError(f"cannot import the kavelin module: {exc}") from None
    return kavelin, torch


@contextlib.contextmanager
def collector_paused() -> Iterator[None]:
    """The cyclic collector leaves alone what exists before the block.

    A training call allocates many short-lived objects per mini-batch, each
    of which may start a collection; without this, collections of the old
    generation walk the whole of torch's heap again and again. Young objects
    are still collected, and nothing in a training call's results depends on
    when a collection runs."""
    gc.freeze()
    try:
        yield
    finally:
        gc.unfreeze()


def _ae_train(layer: Sequence[int], matrix: Matrix, epochs: int, batch_size: int,
              seed: int | None, progress: Progress) -> dict[str, Any]:
    """One call of kavelin.ae_train with its progress lines going to progress."""
    kavelin, torch = libraries()
    if seed is not None:
        torch.manual_seed(seed)
    stream = LineStream(progress.line)
    try:
        with contextlib.redirect_stdout(stream), collector_paused():
            result = kavelin.ae_train(list(layer), matrix, epochs, batch_size)
    except (KeyboardInterrupt, KavelinError):
        raise
    except Exception as exc:
        raise TrainingError(f"training failed: {type(exc).__name__}: {exc}") from None
    finally:
        stream.close_pending()
    record: dict[str, Any] = result[4]
    return record


@dataclass(frozen=True)
class Training:
    """The kept run of one or more restarts, and what each restart scored."""
    record: dict[str, Any]
    epochs: list[int]             # epochs seen by the kept run
    losses: list[float]           # the first loss of each of them
    seed: int | None              # the kept run's seed
    seeds: list[int | None]       # every restart's seed, in order
    errors: list[float | None]    # each restart's reconstruction error (None when not scored)
    limits: list[float]           # each restart's SPE limit
    r2: list[float]               # each restart's R²

    def restarts_entry(self, scored_on: str) -> dict[str, Any]:
        """The model file's record of the restarts."""
        return {"count": len(self.seeds), "scored_on": scored_on, "seeds": self.seeds,
                "errors": self.errors, "limits": self.limits, "r2": self.r2,
                "chosen_seed": self.seed}


def _better(error: float, best: float | None) -> bool:
    """Whether a restart's error beats the best so far: lower, and a number
    always beats no number (a run that diverged)."""
    if not math.isfinite(error):
        return False
    return best is None or not math.isfinite(best) or error < best


def reconstruction_error(record: dict[str, Any], rows: Matrix) -> float:
    """Mean over rows of the sum of squared normalised residuals of the
    network in record (the module's result record)."""
    from .modelfile import plain

    normalised = Network.from_record(plain(record)).residuals(rows).normalised
    return float(np.mean(np.sum(normalised ** 2, axis=1)))


def train_restarts(layer: Sequence[int], matrix: Matrix, epochs: int, batch_size: int,
                   seeds: Sequence[int | None], score_rows: Matrix | None, *,
                   verbose: bool = False, threads: int = 1, echo: TextIO | None = None,
                   quiet: bool = False, warn: Sink | None = None,
                   stream: TextIO | None = None, say: Sink = progress_line) -> Training:
    """Train once per seed and keep the run with the lowest reconstruction
    error on score_rows (the first of equals; with one seed nothing is
    scored, and score_rows may be None). Unless quiet, the bar is drawn on
    stream (standard error) and the estimate and plain progress lines go to
    say; lines of the module that are no progress lines go to echo (standard
    output); warnings to warn (default: Python warnings)."""
    warn = checks.Warnings() if warn is None else warn
    # Mini-batches of tabular data are far too small to share among threads:
    # on a busy machine the default of one thread per core runs many times
    # slower than a single thread.
    libraries()[1].set_num_threads(threads)
    progress = Progress(epochs, runs=len(seeds), say=say, verbose=verbose, quiet=quiet,
                        echo=echo, stream=stream)
    best: tuple[dict[str, Any], list[int], list[float], int | None] | None = None
    best_error: float | None = None
    errors: list[float | None] = []
    limits: list[float] = []
    r2: list[float] = []
    try:
        with checks.restating(warn):
            for i, seed in enumerate(seeds):
                progress.start_run(i)
                record = _ae_train(layer, matrix, epochs, batch_size, seed, progress)
                error = (reconstruction_error(record, score_rows)
                         if len(seeds) > 1 and score_rows is not None else None)
                errors.append(error)
                limits.append(float(record["spe"]))
                r2.append(float(record["r2"]))
                if best is None or (error is not None and _better(error, best_error)):
                    best = (record, progress.epochs, progress.losses, seed)
                    best_error = error
    finally:
        progress.close()
    assert best is not None
    record, seen, losses, kept = best
    return Training(record, seen, losses, kept, list(seeds), errors, limits, r2)

