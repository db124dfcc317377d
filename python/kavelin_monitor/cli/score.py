"""kavelin-score: score new data against a model file with NumPy alone, a
chunk at a time, writing as it goes.

The command checks its outputs, loads the model, makes one library call
(:func:`scoring.score_file`) and prints the summary and the pictures."""

from __future__ import annotations

import contextlib
import functools
import math
import os
import signal
import sys
from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any

from .. import missing, outputs, windows
from ..episodes import EPISODE_GAP, EpisodeWriter
from ..outputs import FORMATS
from ..reading import ReadOptions
from ..render import words
from ..errors import render
from ..live.board import Window, parse_window
from ..live.loop import Stop
from ..live.observers import Observer, RunState
from ..live.opcua import (INDEX, MODES, PASSWORD_VARIABLE, POLICIES, check_address,
                          is_address, parse_security)
from ..live.server import parse_address
from ..monitoring import parse_persist
from ..scoring import CHUNK_ROWS, Scored, Scorer, Tally, score_file
from . import common
from .common import UsageError, whole_number

if TYPE_CHECKING:
    from ..live.opcua import OpcUaSource

PROG = "kavelin-score"
NOTE, WARN = common.sinks(PROG)



def build_parser() -> common.Parser:
    p = common.Parser(
        prog=PROG,
        description="Reconstruct each row of NEW with the model's network (NumPy only) and "
                    "report per sample the residual of every column, the statistics Q "
                    "(all-column squared prediction error) and T² (code layer), smoothed for a "
                    "model trained with --ewma, against their limits, the first column's "
                    "residual against ±SPE, and the model's alarm (Q or T², or their smoothed "
                    "forms, beyond their limits). NEW is read and scored in chunks, so files "
                    "of any length take the same memory.")
    p.add_argument("model", metavar="MODEL.json", help="model file written by kavelin-train")
    p.add_argument("data", metavar="NEW",
                   help="CSV file (or Parquet) to score; '-' reads standard input; "
                        "opc.tcp://HOST:PORT subscribes to a plant's OPC UA server (with "
                        "--tags and --follow)")
    p.add_argument("--out", metavar="SCORES.csv",
                   help="where to write the per-sample scores (default and '-': standard output)")
    p.add_argument("--format", choices=FORMATS,
                   help="scores as CSV or Parquet (default: parquet for --out names ending in "
                        ".parquet or .pq, else csv)")
    which = p.add_mutually_exclusive_group()
    which.add_argument("--alarms-only", action="store_true",
                       help="write only the rows in alarm")
    which.add_argument("--summary-only", action="store_true",
                       help="write no scores, only the summary line")
    p.add_argument("--index-column", "--time-column", dest="index_column", metavar="NAME",
                   help="column passed through to the scores (an identifier or time stamp) and "
                        "used as the chart's x axis; never a process variable")
    p.add_argument("--chunk-size", type=whole_number("--chunk-size", 1), default=CHUNK_ROWS,
                   metavar="ROWS",
                   help=f"rows read and scored at a time (default {CHUNK_ROWS})")
    p.add_argument("--follow", action="store_true",
                   help="score rows as they arrive: from standard input ('-') until it ends, or "
                        "from a file as it grows (like tail -f) until Ctrl-C or SIGTERM; each "
                        "score line is written at once")
    p.add_argument("--serve", metavar="[HOST:]PORT",
                   help="with --follow: serve a live page of the record at http://HOST:PORT/ "
                        "(default host 127.0.0.1, this machine only; any other host needs "
                        "--serve-token-file): the state now, the trends of Q and T² against "
                        "their limits, the episodes and their leading variables")
    p.add_argument("--serve-token-file", metavar="FILE",
                   help="the token the live page asks its viewers for (the file's first line); "
                        "needed to serve on any address but this machine's own")
    p.add_argument("--window", metavar="SPAN",
                   help="how far back the live page's trends reach: a span of time (8h, 30min, "
                        "90s, 2d) or a number of samples (default 8h with time stamps in the "
                        "index column, else 2000 samples)")
    p.add_argument("--persist", type=common.library_type(parse_persist), metavar="K/N",
                   help="an alarm only when at least K of the last N samples are beyond a "
                        "limit (default: the model's rule, given to kavelin-train; 1/1 for a "
                        "model trained without one)")
    p.add_argument("--hold-limit", type=whole_number("--hold-limit", 0), metavar="N",
                   help="a variable missing for more than N samples in a row is reported as a "
                        "sensor finding (default: the model's --hold-limit, else "
                        f"{missing.DEFAULT_HOLD_LIMIT})")
    p.add_argument("--threads", type=whole_number("--threads", 1), default=1,
                   help="NumPy's BLAS threads while scoring (default 1: a scorer shares the "
                        "machine)")
    p.add_argument("--plot", metavar="CHART.png",
                   help="also draw the control chart (Q, T² and the first column's residual)")
    p.add_argument("--contributions", metavar="CHART.png",
                   help="also draw each column's share of Q in the alarms (or in --sample)")
    p.add_argument("--sample", type=whole_number("--sample", 0, "a sample number (0 for the first row)"),
                   metavar="N",
                   help="draw the contributions of sample N (counted from 0) instead")
    p.add_argument("--episodes", metavar="EPISODES.csv",
                   help="also write the alarm episodes, one CSV row each: first and last "
                        "sample, samples in alarm, peak Q and T², leading columns")
    p.add_argument("--episode-gap", type=whole_number("--episode-gap", 0), default=EPISODE_GAP,
                   metavar="N",
                   help="normal samples an alarm episode bridges: more than N in a row end "
                        f"it (default {EPISODE_GAP})")
    p.add_argument("--report", metavar="REPORT.html",
                   help="also write a self-contained HTML report: model, limits, charts, the "
                        "alarms and their largest contributors")
    common.add_force_option(p)
    common.add_read_options(p)
    common.add_window_options(p)
    _add_opcua_options(p)
    return p


def _add_opcua_options(p: common.Parser) -> None:
    group = p.add_argument_group(
        "an OPC UA server (NEW is opc.tcp://HOST:PORT; needs the opcua extra)")
    group.add_argument("--tags", metavar="TAGS.csv",
                       help="the tag map: a CSV table with the header column,node and a line "
                            "per column of the model, its node id (flow,ns=2;s=flow)")
    group.add_argument("--interval", type=_seconds, metavar="SECONDS",
                       help="seconds from one row to the next, each the tags' latest values "
                            "(default 1)")
    group.add_argument("--user", metavar="NAME",
                       help="log in as NAME; the password is read from the environment "
                            f"variable {PASSWORD_VARIABLE} or from --password-file, never from "
                            "the command line (default: anonymous, which is warned of)")
    group.add_argument("--password-file", metavar="FILE",
                       help="the password of --user: the file's first line")
    group.add_argument("--security", type=common.library_type(parse_security),
                       metavar="POLICY,MODE",
                       help="sign, or sign and encrypt, the connection: a policy of "
                            f"{', '.join(POLICIES)} and a mode of {' or '.join(MODES)}, such as "
                            "Basic256Sha256,SignAndEncrypt (with --certificate and "
                            "--private-key)")
    group.add_argument("--certificate", metavar="CERT",
                       help="this client's certificate (PEM or DER), which the server must "
                            "trust")
    group.add_argument("--private-key", metavar="KEY", help="this client's private key (PEM)")
    group.add_argument("--server-certificate", metavar="CERT",
                       help="the server's certificate: the connection is refused unless the "
                            "server presents this one (default: taken as the server sends it, "
                            "unchecked, which is warned of)")


def _seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not (math.isfinite(value) and value > 0):
        raise UsageError(f"--interval needs a number of seconds above 0, not '{text}'")
    return value


@dataclass(frozen=True)
class OpcUa:
    """How to reach a plant's OPC UA server, checked (the password is read
    when the command runs, from password_file or the environment)."""
    tags: str
    interval: float = 1.0
    user: str | None = None
    password_file: str | None = None
    security: tuple[str, str] | None = None
    certificate: str | None = None
    private_key: str | None = None
    server_certificate: str | None = None

    @property
    def files(self) -> list[tuple[str, str | None]]:
        return [("tag map", self.tags), ("password file", self.password_file),
                ("certificate", self.certificate), ("private key", self.private_key),
                ("server certificate", self.server_certificate)]


_OPCUA_FLAGS = ("tags", "interval", "user", "password_file", "security", "certificate",
                "private_key", "server_certificate")


def _opcua(args: Any) -> OpcUa | None:
    given = [f"--{f.replace('_', '-')}" for f in _OPCUA_FLAGS if getattr(args, f) is not None]
    if not is_address(args.data):
        if given:
            raise UsageError(f"{given[0]} is for an OPC UA server: NEW is then "
                             "opc.tcp://HOST:PORT")
        return None
    with common.option_errors():
        check_address(args.data)
    if not args.follow:
        raise UsageError(f"{args.data} is a server whose values are followed as they change: "
                         "give --follow (and --tags TAGS.csv)")
    if args.tags is None:
        raise UsageError(f"{args.data} needs --tags TAGS.csv: the model's columns and their "
                         "nodes, a line each under the header column,node")
    if args.password_file is not None and args.user is None:
        raise UsageError("--password-file is the password of --user: give --user NAME")
    secured = [f for f in ("certificate", "private_key") if getattr(args, f) is None]
    if args.security is not None and secured:
        raise UsageError("--security needs this client's --certificate and --private-key")
    if args.security is None:
        for flag in ("certificate", "private_key", "server_certificate"):
            if getattr(args, flag) is not None:
                raise UsageError(f"--{flag.replace('_', '-')} is for a secured connection: "
                                 "give --security POLICY,MODE")
    return OpcUa(args.tags, args.interval if args.interval is not None else 1.0, args.user,
                 args.password_file, args.security, args.certificate, args.private_key,
                 args.server_certificate)


@dataclass(frozen=True)
class Options:
    """What a kavelin-score command line asks for, checked."""
    model: str
    data: str
    out: str | None              # None: no scores written (--summary-only)
    fmt: str
    alarms_only: bool
    index_column: str | None
    chunk_size: int
    threads: int
    plot: str | None
    contributions: str | None
    sample: int | None
    report: str | None
    reading: ReadOptions
    persist: tuple[int, int] | None = None   # None: the model's rule
    follow: bool = False
    force: bool = False          # replace read-only outputs
    episodes: str | None = None
    episode_gap: int = EPISODE_GAP
    serve: tuple[str, int] | None = None     # the live page's host and port
    serve_token_file: str | None = None
    window: Window | None = None
    hold_limit: int | None = None
    opcua: OpcUa | None = None               # NEW is an OPC UA server
    # The rows scored: those whose index column lies in it (--start, --end).
    rows_window: windows.Window = field(default_factory=windows.Window)


def options(argv: Sequence[str] | None) -> Options:
    args = build_parser().parse_args(argv)
    reading = common.read_options(args)
    opcua = _opcua(args)
    if opcua is not None and args.index_column is None:
        args.index_column = INDEX
    if args.summary_only and args.out is not None:
        raise UsageError("--summary-only writes no scores; leave out --out")
    if args.sample is not None and not (args.contributions or args.report):
        raise UsageError("--sample picks the sample of the contribution chart: give "
                         "--contributions CHART.png or --report REPORT.html with it")
    out = None if args.summary_only else (args.out or outputs.STDOUT)
    if args.follow and outputs.scores_format(args.out, args.format) != "csv":
        raise UsageError("--follow writes its scores as CSV, a line per row: leave out "
                         "--format parquet (or a .parquet name)")
    serve = window = None
    if args.serve is not None or args.serve_token_file is not None or args.window is not None:
        if not args.follow:
            raise UsageError("--serve shows a record as it is followed: give --follow with it")
        if args.serve is None:
            raise UsageError(f"--{'serve-token-file' if args.serve_token_file else 'window'} "
                             "is for the live page: give --serve [HOST:]PORT with it")
        with common.option_errors():
            serve = parse_address(args.serve)
            window = parse_window(args.window) if args.window is not None else None
    return Options(model=args.model, data=args.data, out=out,
                   fmt=outputs.scores_format(args.out, args.format),
                   alarms_only=args.alarms_only, index_column=args.index_column,
                   chunk_size=args.chunk_size, threads=args.threads, plot=args.plot,
                   contributions=args.contributions, sample=args.sample, report=args.report,
                   reading=reading, persist=args.persist, follow=args.follow,
                   force=args.force, episodes=args.episodes,
                   episode_gap=args.episode_gap, serve=serve,
                   serve_token_file=args.serve_token_file, window=window,
                   hold_limit=args.hold_limit, rows_window=common.window(args), opcua=opcua)


def run(opts: Options) -> int:
    inputs = [("model file", opts.model)] + (
        [("data file", opts.data)] if opts.opcua is None else
        [(what, path) for what, path in opts.opcua.files if path is not None])
    outputs.check_targets([("--out", opts.out), ("--plot", opts.plot),
                           ("--contributions", opts.contributions), ("--report", opts.report),
                           ("--episodes", opts.episodes)],
                          inputs=inputs, force=opts.force)
    if opts.opcua is not None:
        common.need("asyncua", "an opc.tcp:// source", extra="opcua")
    if opts.out is not None:
        outputs.need_pyarrow()
    drawn = [flag for flag, path in (("--plot", opts.plot), ("--contributions", opts.contributions),
                                     ("--report", opts.report)) if path]
    if drawn:
        common.need("matplotlib", " and ".join(drawn), plural=len(drawn) > 1)
    scorer = Scorer.load(opts.model, index_column=opts.index_column, threads=opts.threads,
                         persist=opts.persist)
    scorer.hold_limit = opts.hold_limit
    scorer.na_values = opts.reading.na_values
    status = 0
    ended: list[str] = []       # why a followed record could not be read on
    with contextlib.ExitStack() as opened:
        episodes = None
        if opts.episodes:
            handle = opened.enter_context(outputs.open_output(opts.episodes))
            episodes = functools.partial(EpisodeWriter, handle)
        if opts.follow:
            # Its tag map and password are read before anything is said.
            server = _opcua_source(scorer, opts) if opts.opcua is not None else None
            # A live run may last for days: what the model is worth comes first.
            _model_notes(scorer, opts)
            name, tally, status = _follow(scorer, opts, episodes, ended, server)
        else:
            out = (opened.enter_context(outputs.open_output(opts.out, binary=True))
                   if opts.out else None)
            writer = outputs.ScoresWriter(out, opts.fmt) if out is not None else None
            name, tally = score_file(scorer, opts.data, opts.reading, opts.chunk_size, writer,
                                     alarms_only=opts.alarms_only,
                                     series=bool(opts.plot or opts.report),
                                     sample=opts.sample, note=NOTE, warn=WARN,
                                     episode_gap=opts.episode_gap, episodes=episodes,
                                     window=opts.rows_window)
    if opts.sample is not None and tally.sample_row is None:
        raise UsageError(f"--sample {opts.sample}: {name} has {tally.rows} samples "
                         f"(0 to {tally.rows - 1})"
                         + ("; the scores are written, no chart" if opts.out is not None
                            else "; no chart"))
    model, column0 = scorer.model, scorer.first_column or ""
    if not opts.follow:
        _model_notes(scorer, opts)
    print(f"{PROG}: {tally.rows} samples of {name}; "
          f"{words.alarm_line(tally, model.spe, model.monitoring, column0)}", file=sys.stderr)
    first = words.first_column_line(tally, model.spe, model.monitoring, column0)
    if first is not None:
        print(f"{PROG}: {first}", file=sys.stderr)
    for line in words.in_time_lines(tally, model, scorer.persistence):
        print(f"{PROG}: {line}", file=sys.stderr)
    moved = words.moved_line(tally)
    if moved is not None:
        print(f"{PROG}: {moved}", file=sys.stderr)
    for line in words.missing_lines(tally, scorer.incomplete.can_score, scorer.na_values,
                                    scorer.texts_seen):
        print(f"{PROG}: {render(line, 'option')}", file=sys.stderr)
    if opts.rows_window.given:
        print(f"{PROG}: {opts.rows_window.line(tally.index_column or 'index')}",
              file=sys.stderr)
    stamps = tally.stamps.line() if tally.stamps is not None else None
    if stamps:
        print(f"{PROG}: {stamps}", file=sys.stderr)
    for line in words.episodes_lines(tally.episodes):
        print(f"{PROG}: {line}", file=sys.stderr)
    for line in words.stuck_lines(tally, model):
        print(f"{PROG}: {line}", file=sys.stderr)
    if opts.out is not None and opts.out != outputs.STDOUT:
        print(f"{PROG}: wrote {opts.out}", file=sys.stderr)
    if opts.episodes:
        print(f"{PROG}: wrote {outputs.shown(opts.episodes)}", file=sys.stderr)
    drawing: dict[str, Any] = dict(
        model=model, tally=tally, column0=column0, x_label=tally.index_column,
        title=f"{os.path.basename(name)} against {os.path.basename(opts.model)}")
    if opts.plot or opts.contributions:
        from ..render import pictures

        if opts.plot:
            pictures.control_chart(opts.plot, **drawing)
            print(f"{PROG}: wrote {outputs.shown(opts.plot)}", file=sys.stderr)
        if opts.contributions and opts.sample is None:
            # Per episode, as the report draws them: a mean over every alarm
            # of the record would mix its events.
            pictures.episode_contributions(
                opts.contributions, model=model, episodes=tally.episodes.kept[:3],
                columns=tally.episodes.columns, title=drawing["title"],
                layout=words.stamp_layout(tally))
        elif opts.contributions:
            pictures.contribution_chart(opts.contributions, **drawing)
            print(f"{PROG}: wrote {outputs.shown(opts.contributions)}", file=sys.stderr)
    if opts.report:
        from ..render import html

        html.write(opts.report, data=name, model_path=opts.model, **drawing)
        print(f"{PROG}: wrote {outputs.shown(opts.report)}", file=sys.stderr)
    for line in ended:
        print(f"{PROG}: error: {line}", file=sys.stderr)
    return status


def _model_notes(scorer: Scorer, opts: Options) -> None:
    model = scorer.model
    if model.monitoring is None:
        print(f"{PROG}: {words.no_limits_note(opts.model)}", file=sys.stderr)
    for line in words.model_warnings(model):
        print(f"{PROG}: note: {line}", file=sys.stderr)


def _follow(scorer: Scorer, opts: Options, episodes: Any, ended: list[str],
            server: OpcUaSource | None = None) -> tuple[str, Tally, int]:
    """Score the rows of opts.data as they arrive (live.run), writing each
    score line at once, and with --serve showing them on the live page.
    Ends at the end of a pipe (with --serve, once the page has been shown
    until a signal), or on a signal: SIGTERM with status 0, Ctrl-C 130,
    SIGHUP 129; the summary follows either way."""
    from .. import live
    from ..timestamps import StampOptions

    source: live.Source = (
        server if server is not None else
        live.Follower(opts.data, opts.reading, chunk_rows=opts.chunk_size, note=NOTE, warn=WARN))
    with contextlib.ExitStack() as opened:
        # Bound before a row is read, so that a port in use stops the command first.
        page = _Page(scorer, opts) if opts.serve is not None else None
        if page is not None:
            opened.callback(page.server.stop)
        out = (opened.enter_context(outputs.open_output(opts.out, binary=True))
               if opts.out else None)
        with live.stopping_on_signals(live.Stop()) as stop:
            outcome = live.run(scorer, source, out=out, alarms_only=opts.alarms_only,
                               series=bool(opts.plot or opts.report), sample=opts.sample,
                               episode_gap=opts.episode_gap, episodes=episodes,
                               stamps=StampOptions(opts.reading.date_format,
                                                   opts.reading.dayfirst),
                               observers=[page] if page is not None else [],
                               note=NOTE, warn=WARN, stop=stop, window=opts.rows_window)
            if page is not None and outcome.signum is None and outcome.error is None:
                page.hold(stop)
    signum = stop.signum
    status = 0
    if signum is not None and signum != signal.SIGTERM:
        print(f"{PROG}: {common.STOPPING.get(signum, 'stopped')}", file=sys.stderr)
        status = 128 + signum
    if outcome.skipped:
        print(f"{PROG}: skipped {outcome.skipped} line{'s' if outcome.skipped > 1 else ''} "
              f"of {outcome.name} that held no row to score", file=sys.stderr)
    if outcome.error is not None:
        # After the summary of the rows before it, which are kept.
        ended.append(common.error_line(outcome.error))
        status = common.EXIT_ERROR
    return outcome.name, outcome.tally, status


def _opcua_source(scorer: Scorer, opts: Options) -> OpcUaSource:
    """The OPC UA server of opts, its tag map read and the password found
    (--password-file, else the environment)."""
    import logging

    from ..live.opcua import OpcUaSource, Security, read_password, read_tags

    assert opts.opcua is not None
    how = opts.opcua
    if scorer.model.source_columns is None:
        raise UsageError(f"{opts.model} names no columns (a bare result record): an "
                         f"{opts.data} source needs the model's columns to map its tags to")
    if opts.index_column in scorer.model.source_columns:
        raise UsageError(f"--index-column {opts.index_column}: the rows' stamps of an "
                         f"{opts.data} source go to that column, which is one of the model's")
    tags = read_tags(how.tags)
    tags.for_columns(scorer.model.source_columns, list(scorer.model.left_out_constant or {}))
    password = None
    if how.user is not None:
        password = (read_password(how.password_file, WARN) if how.password_file is not None
                    else os.environ.get(PASSWORD_VARIABLE) or None)
        if password is None:
            raise UsageError(f"--user {how.user} needs a password: set {PASSWORD_VARIABLE} or "
                             "give --password-file FILE")
    security = None
    if how.security is not None:
        assert how.certificate is not None and how.private_key is not None
        security = Security(*how.security, how.certificate, how.private_key,
                            how.server_certificate)
    # The client library's own log lines (its retries, its tracebacks of a
    # closed connection) are not this command's: what matters is said by the source.
    logging.getLogger("asyncua").setLevel(logging.CRITICAL)
    return OpcUaSource(opts.data, tags, how.interval, user=how.user, password=password,
                       security=security, note=NOTE, warn=WARN)


class _Page(Observer):
    """The live page of a followed record: its board, told of each scored
    batch as an observer of the run, and its server, up."""

    def __init__(self, scorer: Scorer, opts: Options) -> None:
        from ..live import Board, PageServer, read_token
        from ..timestamps import StampOptions

        assert opts.serve is not None
        host, port = opts.serve
        token = (read_token(opts.serve_token_file, WARN) if opts.serve_token_file is not None
                 else None)
        self.board = Board(scorer.model, index_column=opts.index_column, window=opts.window,
                           stamp_options=StampOptions(opts.reading.date_format,
                                                      opts.reading.dayfirst),
                           episode_gap=opts.episode_gap)
        name = ("standard input" if opts.data == "-" else
                opts.data if opts.opcua is not None else os.path.basename(opts.data))
        self.server = PageServer(self.board, host, port, token=token, warn=WARN,
                                 title=f"{name} against {os.path.basename(opts.model)}")
        self.server.start()
        NOTE(f"the live page: {self.server.url}")

    def scored(self, scores: Scored, state: RunState) -> None:
        # The run's own episodes as they stood after the batch: the page
        # shows those the run's diagnosis ranks.
        self.board.found_index(state.index)
        self.board.publish(scores.samples, scores.columns, scores.values, state.episodes)

    def hold(self, stop: Stop) -> None:
        """The input has ended: keep the page up with the final state until
        SIGTERM or Ctrl-C."""
        self.board.finish()
        NOTE(f"the input has ended; the live page {self.server.url} shows the final state "
             "until Ctrl-C or SIGTERM")
        while not stop.wait(0.5):
            pass


def main(argv: Sequence[str] | None = None) -> int:
    return common.run_main(PROG, lambda a: run(options(a)), argv)


if __name__ == "__main__":
    sys.exit(main())
