"""Error reporting shared by kavelin-train and kavelin-score."""

import argparse
import contextlib
import os
import sys

# Exit statuses: 2 for anything the user can fix (bad arguments, bad files),
# 3 for a model refused under --strict for its warnings, 130 for an
# interrupt, as shells report SIGINT.
EXIT_ERROR = 2
EXIT_WARNINGS = 3
EXIT_INTERRUPTED = 130


class CliError(Exception):
    """A failure the user can act on; reported as one line, exit status 2."""


class Parser(argparse.ArgumentParser):
    """argparse with its usage errors turned into CliError, so they come out
    as the same single line as every other error."""

    def error(self, message):
        raise CliError(message)


def whole_number(option, least, what=None):
    """An argparse type: a whole number of at least least, refused in one
    line naming the option; what says what is wanted when the plain words
    do not."""
    wanted = what or f"a whole number of at least {least}"

    def parse(text):
        try:
            value = int(text)
        except ValueError:
            value = least - 1
        if value < least:
            raise CliError(f"{option} needs {wanted}, not '{text}'")
        return value
    return parse


def one_line(text):
    return " ".join(str(text).split())


def run_main(prog, body, argv):
    """Run body(argv) and map every failure to one line on stderr."""
    try:
        return body(argv)
    except CliError as exc:
        print(f"{prog}: error: {one_line(exc)}", file=sys.stderr)
        return EXIT_ERROR
    except KeyboardInterrupt:
        print(f"{prog}: interrupted", file=sys.stderr)
        return EXIT_INTERRUPTED
    except BrokenPipeError:
        # The reader of our stdout went away (| head); leave quietly, and keep
        # the interpreter's final flush from complaining as well.
        with contextlib.suppress(OSError, ValueError):
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, sys.stdout.fileno())
        return 1
    except Exception as exc:  # never show a traceback to the user
        print(f"{prog}: error: {type(exc).__name__}: {one_line(exc)}", file=sys.stderr)
        return EXIT_ERROR
