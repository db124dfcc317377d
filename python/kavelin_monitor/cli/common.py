"""What both commands share: the parser, option types, and the one place
that turns an outcome into an exit status and a line on standard error."""

from __future__ import annotations

import argparse
import contextlib
import importlib
import os
import re
import signal
import sys
import threading
import traceback
from collections.abc import Callable, Iterator, Sequence
from types import FrameType
from typing import NoReturn, TypeVar

from .. import outputs
from .._version import __version__
from ..errors import DependencyError, KavelinError, WriteError, one_line
from ..errors import render as render  # the commands' own use of it too
from ..hints import closest
from ..reading import ReadOptions
from ..windows import Window

T = TypeVar("T")

# Exit statuses: 2 for anything the user can fix (bad arguments, bad files)
# and for anything unexpected, 3 for a model refused under --strict for its
# warnings, and for a signal that stops the command 128 plus its number, as
# shells report it: 130 for an interrupt (SIGINT), 143 for SIGTERM, 129 for
# SIGHUP.
EXIT_ERROR = 2
EXIT_WARNINGS = 3
EXIT_INTERRUPTED = 128 + signal.SIGINT

# The signals that stop a command, and how its last line says so.
STOPPING: dict[int, str] = {signal.SIGINT: "interrupted", signal.SIGTERM: "terminated"}
if hasattr(signal, "SIGHUP"):
    STOPPING[signal.SIGHUP] = "hangup"


class Stopped(BaseException):
    """A signal asking the command to stop (SIGTERM, SIGHUP), raised where
    the command is, as SIGINT raises KeyboardInterrupt, so that every cleanup
    on the way out runs (a half-written output is removed)."""

    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum


class UsageError(KavelinError):
    """A command line that cannot be run; reported as one line, exit status 2."""


class Parser(argparse.ArgumentParser):
    """argparse with its usage errors turned into UsageError, so they come
    out as the same single line as every other error, and the options every
    command has (--version, --debug)."""

    def __init__(self, **kwargs: object) -> None:
        super().__init__(**kwargs)  # type: ignore[arg-type]
        self.add_argument("--version", action="version",
                          version=f"%(prog)s {__version__}")
        self.add_argument("--debug", action="store_true",
                          help="on an unexpected failure, show its traceback")

    def error(self, message: str) -> NoReturn:
        raise UsageError(message + self._suggestion(message))

    def _suggestion(self, message: str) -> str:
        """' (did you mean ...?)' for a mistyped option or choice, or ''."""
        found: list[tuple[str, str]] = []
        unrecognized = re.match(r"unrecognized arguments: (.*)$", message)
        if unrecognized:
            options = [o for o in self._option_string_actions if o.startswith("--")]
            for word in unrecognized.group(1).split():
                if word.startswith("--"):
                    match = closest(word.split("=", 1)[0], options)
                    if match is not None:
                        found.append((match, word.split("=", 1)[0]))
        choice = re.match(r"argument ([^:]+): invalid choice: '(.*)' \(choose from", message)
        if choice:
            action = next((a for a in self._actions
                           if "/".join(a.option_strings) == choice.group(1)
                           or a.dest == choice.group(1) or a.metavar == choice.group(1)), None)
            if action is not None and action.choices is not None:
                match = closest(choice.group(2), action.choices)
                if match is not None:
                    found.append((f"'{match}'", choice.group(2)))
        if not found:
            return ""
        if len(found) == 1:
            return f" (did you mean {found[0][0]}?)"
        return f" (did you mean {', '.join(f'{m} for {w}' for m, w in found)}?)"


def whole_number(option: str, least: int, what: str | None = None) -> Callable[[str], int]:
    """An argparse type: a whole number of at least least, refused in one
    line naming the option; what says what is wanted when the plain words
    do not."""
    wanted = what or f"a whole number of at least {least}"

    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            value = least - 1
        if value < least:
            raise UsageError(f"{option} needs {wanted}, not '{text}'")
        return value
    return parse


@contextlib.contextmanager
def option_errors() -> Iterator[None]:
    """A library error in what the command line gave, as a usage error in
    the options' words."""
    try:
        yield
    except UsageError:
        raise
    except KavelinError as exc:
        raise UsageError(exc.text("option")) from None


def library_type(parse: Callable[[str], T]) -> Callable[[str], T]:
    """An argparse type made of a library parser, its refusal in the
    options' words."""
    def typed(text: str) -> T:
        with option_errors():
            return parse(text)
    return typed


def error_line(exc: KavelinError) -> str:
    """A library error as the commands say it: its settings as options."""
    line = exc.text("option")
    if isinstance(exc, WriteError) and exc.parameter == "force":
        line += "; give --force to replace it"
    return line


@contextlib.contextmanager
def stopping_signals() -> Iterator[list[int]]:
    """While inside, SIGINT raises KeyboardInterrupt and SIGTERM and SIGHUP
    raise Stopped; yields the list of the signals received. A signal that is
    ignored (nohup, a background job) or already has a handler of the
    program's own is left as it is."""
    received: list[int] = []

    def handler(signum: int, frame: FrameType | None) -> None:
        received.append(signum)
        if signum == signal.SIGINT:
            raise KeyboardInterrupt
        raise Stopped(signum)

    previous: dict[int, Callable[[int, FrameType | None], object] | int | None] = {}
    if threading.current_thread() is threading.main_thread():
        for signum in STOPPING:
            current = signal.getsignal(signum)
            usual = signal.default_int_handler if signum == signal.SIGINT else signal.SIG_DFL
            if current is usual:
                previous[signum] = current
                signal.signal(signum, handler)
    try:
        yield received
    finally:
        for signum, current in previous.items():
            signal.signal(signum, current)


def _stopped(prog: str, signum: int) -> int:
    print(f"{prog}: {STOPPING[signum]}", file=sys.stderr)
    return 128 + signum


def run_main(prog: str, body: Callable[[Sequence[str] | None], int],
             argv: Sequence[str] | None) -> int:
    """Run body(argv) and map every outcome to an exit status, every failure
    to one line on standard error (and under --debug the traceback of one
    that is not the user's to fix)."""
    debug = argv is not None and "--debug" in argv or argv is None and "--debug" in sys.argv[1:]
    with stopping_signals() as received, outputs.guarded():
        return _outcome(prog, body, argv, received, debug)


def _outcome(prog: str, body: Callable[[Sequence[str] | None], int],
             argv: Sequence[str] | None, received: list[int], debug: bool) -> int:
    try:
        return body(argv)
    except KavelinError as exc:
        # A signal that landed inside a library that wraps what it catches
        # (pandas' reading of a CSV) still stopped the command.
        if received:
            return _stopped(prog, received[0])
        print(f"{prog}: error: {error_line(exc)}", file=sys.stderr)
        return EXIT_ERROR
    except KeyboardInterrupt:
        return _stopped(prog, signal.SIGINT)
    except Stopped as exc:
        return _stopped(prog, exc.signum)
    except BrokenPipeError:
        # The reader of our stdout went away (| head); leave quietly, and keep
        # the interpreter's final flush from complaining as well.
        with contextlib.suppress(OSError, ValueError):
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, sys.stdout.fileno())
        return 1
    except Exception as exc:  # never show a traceback unless asked
        if received:
            return _stopped(prog, received[0])
        if debug:
            traceback.print_exc(file=sys.stderr)
        print(f"{prog}: error: {type(exc).__name__}: {one_line(exc)}", file=sys.stderr)
        return EXIT_ERROR


def need(library: str, what: str, *, plural: bool = False, extra: str | None = None) -> None:
    """Refuse, before any work is done, options (what) whose library cannot
    be imported (kavelin installs each with it, or with the extra named; a
    broken or partial environment may still lack one)."""
    try:
        importlib.import_module(library)
    except ImportError as exc:
        install = library if extra is None else f"'kavelin[{extra}]'"
        raise DependencyError(f"{what} need{'' if plural else 's'} {library}, which cannot be "
                              f"imported ({one_line(exc)}); pip install {install}") from None


def add_force_option(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--force", action="store_true",
                        help="replace an output file even if it is read-only")


# ---------------------------------------------------------------- reading options

def add_read_options(parser: argparse.ArgumentParser) -> None:
    """The reading options, with pandas' names."""
    group = parser.add_argument_group("reading CSV")
    group.add_argument("--sep", default="auto",
                       help="field separator; 'auto' (default) picks among , ; and tab")
    group.add_argument("--decimal", default=".", help="decimal mark (default '.')")
    group.add_argument("--encoding", default="utf-8", help="text encoding (default utf-8)")
    group.add_argument("--comment", metavar="CHAR",
                       help="lines (or rest of lines) after this character are ignored")
    group.add_argument("--no-header", action="store_true",
                       help="the first line is data; columns are named c0, c1, ...")
    group.add_argument("--skip-rows", type=whole_number("--skip-rows", 0), default=0,
                       metavar="N", help="lines to skip at the start of the file (default 0)")
    group.add_argument("--na-values", type=_texts, default=(), metavar="TEXTS",
                       help="comma-separated texts that stand for no value in a column of "
                            "numbers, such as a historian's status texts: 'Bad,Scan Timeout' "
                            "(empty cells are missing values already)")
    stamps = parser.add_argument_group("time stamps of --index-column")
    stamps.add_argument("--date-format", metavar="FMT",
                        help="how the stamps are written, in strftime's codes, e.g. "
                             "'%%d.%%m.%%Y %%H:%%M' (default: guessed from the first stamp)")
    stamps.add_argument("--dayfirst", action="store_true",
                        help="the day comes before the month (04.01.2018 is the 4th of January)")


def add_window_options(parser: argparse.ArgumentParser) -> None:
    """--start and --end: the rows chosen by the index column's stamps."""
    group = parser.add_argument_group("time window (by --index-column)")
    group.add_argument("--start", metavar="STAMP",
                       help="the first time stamp (or number) of the index column to use, "
                            "e.g. '2018-01-02 06:00'; earlier rows are left out")
    group.add_argument("--end", metavar="STAMP",
                       help="the last time stamp (or number) of the index column to use, "
                            "included; later rows are left out")


def window(args: argparse.Namespace) -> Window:
    return Window(args.start, args.end)


def read_options(args: argparse.Namespace) -> ReadOptions:
    return ReadOptions(sep=args.sep, decimal=args.decimal, encoding=args.encoding,
                       comment=args.comment, header=not args.no_header,
                       skip_rows=args.skip_rows, date_format=args.date_format,
                       dayfirst=args.dayfirst, na_values=args.na_values)


def _texts(text: str) -> tuple[str, ...]:
    texts = tuple(part.strip() for part in text.split(","))
    if not all(texts):
        raise UsageError(f"--na-values needs texts separated by commas, such as "
                         f"'Bad,Scan Timeout', not '{text}'")
    return texts


def sinks(prog: str) -> tuple[Callable[[str], None], Callable[[str], None]]:
    """(note, warn): the library's notes and warnings printed as the command
    prog prints its own, `prog: note: ...` and `prog: warning: ...`."""

    def note(text: str) -> None:
        print(f"{prog}: note: {render(text, 'option')}", file=sys.stderr, flush=True)

    def warn(text: str) -> None:
        print(f"{prog}: warning: {render(text, 'option')}", file=sys.stderr, flush=True)

    return note, warn
