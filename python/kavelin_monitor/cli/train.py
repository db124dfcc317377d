"""kavelin-train: fit an autoencoder monitor to a table and write the model file.

The command reads the table, makes an :class:`AutoencoderMonitor` of its
options and fits it step by step (columns, plan, training), saying what it
does before each step; everything it computes is the library's."""

from __future__ import annotations

import argparse
import dataclasses
import io
import os
import sys
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from typing import Any, TextIO

from .. import checks, outputs, stats
from .. import missing as gaps
from ..errors import render
from ..estimator import DEFAULT_EPOCHS as DEFAULT_EPOCHS_OF_THE_ESTIMATOR
from ..estimator import AutoencoderMonitor, Plan, Selection, StrictRefusal, record_window, select
from ..monitoring import NO_PERSISTENCE, parse_persist
from ..reading import STDIN, ReadOptions, index_column, read_table
from ..timestamps import StampOptions, StampReader
from ..windows import Window, select_rows
from ..render import words
from . import common
from .common import UsageError, whole_number

PROG = "kavelin-train"
NOTE, WARN = common.sinks(PROG)

DEMO_MODEL = "demo-model.json"
DEMO_REPORT = "demo-report.png"
DEMO_LAYER = [13, 6, 3]
DEMO_SEED = 0
# The wine data's loss still falls at 800 epochs; at 1600 it has levelled.
DEMO_EPOCHS = 1600
DEFAULT_EPOCHS = DEFAULT_EPOCHS_OF_THE_ESTIMATOR


def progress_line(text: str) -> None:
    """The training's estimate and plain progress lines, on standard error."""
    print(f"{PROG}: {render(text, 'option')}", file=sys.stderr, flush=True)


def _layer(text: str) -> list[int]:
    try:
        widths = [int(part) for part in text.split(",")]
    except ValueError:
        widths = []
    if len(widths) < 2 or min(widths) < 1:
        raise UsageError(f"--layer needs two or more positive widths such as 8,4,2, not '{text}'")
    return widths


def _hidden(text: str) -> list[int] | str:
    if text == "auto":
        return text
    try:
        widths = [int(part) for part in text.split(",")]
    except ValueError:
        widths = []
    if not widths or min(widths) < 1:
        raise UsageError(f"--hidden needs one or more positive widths such as 6,3, or 'auto', "
                         f"not '{text}'")
    return widths


def _seed(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = -1
    if not 0 <= value < 2 ** 64:
        raise UsageError(f"--seed needs a whole number from 0 to 2**64-1, not '{text}'")
    return value


def _number(option: str, example: str) -> Callable[[str], float]:
    """An argparse type: a number, whose range the library checks."""
    def parse(text: str) -> float:
        try:
            return float(text)
        except ValueError:
            raise UsageError(f"{option} needs a number such as {example}, not '{text}'") from None
    return parse


def _whole(option: str) -> Callable[[str], int]:
    """An argparse type: a whole number, whose range the library checks."""
    def parse(text: str) -> int:
        try:
            return int(text)
        except ValueError:
            raise UsageError(f"{option} needs a whole number, not '{text}'") from None
    return parse


def _name_list(option: str) -> Callable[[str], list[str]]:
    def parse(text: str) -> list[str]:
        names = [part.strip() for part in text.split(",")]
        if not all(names):
            raise UsageError(f"{option} needs names separated by commas, not '{text}'")
        return names
    return parse


def build_parser() -> common.Parser:
    p = common.Parser(
        prog=PROG,
        description="Train an autoencoder on the numeric columns of a CSV or Parquet file "
                    "and write the model (scaler, weights, SPE limit, R², residual "
                    "statistics) as JSON.")
    p.add_argument("data", nargs="*", metavar="DATA",
                   help="CSV file (or Parquet) with one row per sample; '-' reads standard "
                        "input. Several files are several normal records of the plant, each a "
                        "separate run with the same columns: no lag or smoothing crosses from "
                        "one into the next, the last is held out of training whole and the "
                        "limits are fitted across them")
    p.add_argument("--recalibrate", metavar="MODEL.json",
                   help="refit the limits of this model on DATA, a later normal period, "
                        "without retraining its network, and write the model to --out (the "
                        "old limits are kept in it)")
    shape = p.add_mutually_exclusive_group()
    shape.add_argument("--hidden", type=_hidden,
                       help="encoder widths after the input down to the code, e.g. 6,3; the "
                            "input width is the number of columns; 'auto': a code as wide as "
                            "the principal components holding 95%% of the variance")
    shape.add_argument("--layer", type=_layer,
                       help="every encoder width, from the number of columns down to the code, "
                            "e.g. 8,4,2")
    p.add_argument("--epochs", type=whole_number("--epochs", 1),
                   help=f"passes over the data (default {DEFAULT_EPOCHS}; {DEMO_EPOCHS} "
                        "with --demo)")
    p.add_argument("--batch-size", type=whole_number("--batch-size", 1), default=64,
                   help="rows per mini-batch (default 64)")
    p.add_argument("--seed", type=_seed,
                   help="seed for torch's weight initialisation and shuffling (default: one is "
                        "drawn, printed and recorded in the model file)")
    p.add_argument("--restarts", type=whole_number("--restarts", 1), default=1,
                   help="train this many times with seeds derived from --seed and keep the "
                        "model with the lowest reconstruction error (default 1)")
    p.add_argument("--strict", action="store_true",
                   help="treat every warning as a failure: exit status 3, no model written")
    p.add_argument("--threads", type=whole_number("--threads", 1), default=1,
                   help="torch threads (default 1, fastest for networks of a few hundred "
                        "units or fewer)")
    p.add_argument("--columns", type=_name_list("--columns"),
                   help="comma-separated columns to use (default: every numeric column that "
                        "is not constant)")
    p.add_argument("--exclude", type=_name_list("--exclude"), default=[], metavar="COLUMNS",
                   help="comma-separated columns to leave out of the default selection")
    p.add_argument("--keep-constant", action="store_true",
                   help="keep the columns constant over the training rows (left out by "
                        "default, their values recorded in the model file)")
    p.add_argument("--index-column", "--time-column", dest="index_column", metavar="NAME",
                   help="column that identifies or dates the rows; never a process variable")
    p.add_argument("--calibration", type=_number("--calibration", "0.2"),
                   default=stats.DEFAULT_CALIBRATION, metavar="SHARE",
                   help="share of the rows kept out of training to fit the Q and T² limits on "
                        f"(default {stats.DEFAULT_CALIBRATION}; 0 fits them on the training "
                        "rows, which gives limits too tight for new data)")
    p.add_argument("--calibration-tail", action="store_true",
                   help="keep the last rows for calibration instead of a random choice "
                        "(for time-ordered data)")
    p.add_argument("--confidence", type=_number("--confidence", "0.99"),
                   default=stats.DEFAULT_CONFIDENCE,
                   help=f"confidence of the alarm (default {stats.DEFAULT_CONFIDENCE}): "
                        "the Q and T² limits are each fitted at its square root, so that "
                        "normal samples beyond either are about 1 - CONFIDENCE")
    p.add_argument("--lags", type=_whole("--lags"), default=0, metavar="N",
                   help="join each row by the values of the N rows before it (rows in time "
                        "order; default 0)")
    p.add_argument("--ewma", type=_number("--ewma", "0.2"), default=1.0, metavar="LAMBDA",
                   help="smooth Q and T² by an exponentially weighted moving average with this "
                        "weight of the newest sample (0 < LAMBDA <= 1; default 1: no smoothing), "
                        "the alarm on the smoothed statistics against limits fitted for them")
    p.add_argument("--missing", choices=gaps.POLICIES, default=gaps.DEFAULT_POLICY,
                   help="what to do with a row that has missing values (empty cells, or "
                        "texts named by --na-values): drop it (default), or hold each missing "
                        "value at its column's last value for at most --hold-limit samples "
                        "(rows still missing are dropped)")
    p.add_argument("--hold-limit", type=whole_number("--hold-limit", 0),
                   default=gaps.DEFAULT_HOLD_LIMIT, metavar="N",
                   help=f"samples a value is held for with --missing hold (default "
                        f"{gaps.DEFAULT_HOLD_LIMIT})")
    p.add_argument("--persist", type=common.library_type(parse_persist), default=NO_PERSISTENCE,
                   metavar="K/N",
                   help="keep in the model the rule that an alarm needs at least K of the last "
                        "N samples beyond a limit (default 1/1; kavelin-score --persist "
                        "overrides it); the self-check counts the alarm with it")
    p.add_argument("--out", metavar="MODEL.json", help="where to write the model file")
    p.add_argument("--plot", metavar="REPORT.png", help="also draw the training report")
    common.add_force_option(p)
    talk = p.add_mutually_exclusive_group()
    talk.add_argument("--verbose", action="store_true",
                      help="print each progress line of the training (epoch and loss)")
    talk.add_argument("--quiet", action="store_true",
                      help="say only errors, warnings and one result line (for cron jobs): no "
                           "estimate, no progress, no summary")
    p.add_argument("--demo", action="store_true",
                   help=f"train on scikit-learn's wine data; writes {DEMO_MODEL} and {DEMO_REPORT}")
    common.add_read_options(p)
    common.add_window_options(p)
    return p


@dataclass(frozen=True)
class Options:
    """What a kavelin-train command line asks for, checked."""
    data: list[str]
    hidden: list[int] | str | None
    layer: list[int] | None
    epochs: int
    batch_size: int
    seed: int | None
    restarts: int
    strict: bool
    threads: int
    columns: list[str] | None
    index_column: str | None
    exclude: list[str]
    keep_constant: bool
    calibration: float
    calibration_tail: bool
    confidence: float
    out: str
    plot: str | None
    verbose: bool
    quiet: bool
    demo: bool
    reading: ReadOptions
    lags: int = 0
    ewma: float = 1.0
    force: bool = False          # replace read-only outputs
    missing: gaps.Policy = gaps.DEFAULT_POLICY
    hold_limit: int = gaps.DEFAULT_HOLD_LIMIT
    window: Window = field(default_factory=Window)
    persist: tuple[int, int] = NO_PERSISTENCE
    recalibrate: str | None = None   # the model whose limits are refitted on data

    def monitor(self, width: int | None) -> AutoencoderMonitor:
        """The estimator for a table of width selected columns (None: before
        the table is read, to check the settings)."""
        hidden: list[int] | str
        if self.layer is not None:
            if width is not None and self.layer[0] != width:
                raise UsageError(f"--layer starts with width {self.layer[0]} but {width} "
                                 f"columns are selected; start it with {width} (or give "
                                 f"--hidden {','.join(map(str, self.layer[1:]))})")
            hidden = self.layer[1:]
        else:
            assert self.hidden is not None
            hidden = self.hidden
        return AutoencoderMonitor(hidden=hidden if isinstance(hidden, str) else tuple(hidden),
                                  epochs=self.epochs,
                                  batch_size=self.batch_size, seed=self.seed,
                                  restarts=self.restarts, confidence=self.confidence,
                                  calibration=self.calibration,
                                  calibration_tail=self.calibration_tail, threads=self.threads,
                                  strict=self.strict, lags=self.lags, ewma=self.ewma,
                                  na_values=self.reading.na_values, missing=self.missing,
                                  hold_limit=self.hold_limit,
                                  persist=self.persist)


def options(argv: Sequence[str] | None) -> Options:
    args = build_parser().parse_args(argv)
    layer, out, plot, seed = args.layer, args.out, args.plot, args.seed
    if args.recalibrate is not None:
        _recalibration_options(args)
    elif args.demo:
        given = [flag for flag, value in (("DATA", args.data or None), ("--layer", args.layer),
                                          ("--hidden", args.hidden),
                                          ("--columns", args.columns), ("--out", args.out),
                                          ("--plot", args.plot), ("--start", args.start),
                                          ("--end", args.end)) if value is not None]
        if given:
            raise UsageError(f"--demo takes no {', '.join(given)}; it writes {DEMO_MODEL} "
                             f"and {DEMO_REPORT} here")
        layer, out, plot = DEMO_LAYER, DEMO_MODEL, DEMO_REPORT
        seed = DEMO_SEED if seed is None else seed
    else:
        if not args.data:
            raise UsageError("give a DATA file (or --demo)")
        if args.data.count(STDIN) > 1:
            raise UsageError("standard input ('-') can be read once only")
        if args.layer is None and args.hidden is None:
            raise UsageError("--hidden or --layer is required, e.g. --hidden 4,2")
        if args.out is None:
            raise UsageError("--out MODEL.json is required")
    epochs = args.epochs if args.epochs is not None else (DEMO_EPOCHS if args.demo
                                                          else DEFAULT_EPOCHS)
    return Options(data=args.data, hidden=args.hidden, layer=layer, epochs=epochs,
                   batch_size=args.batch_size, seed=seed, restarts=args.restarts,
                   strict=args.strict, threads=args.threads, columns=args.columns,
                   index_column=args.index_column, exclude=args.exclude,
                   keep_constant=args.keep_constant, calibration=args.calibration,
                   calibration_tail=args.calibration_tail, confidence=args.confidence,
                   out=out, plot=plot, verbose=args.verbose, quiet=args.quiet, demo=args.demo,
                   reading=common.read_options(args), lags=args.lags, ewma=args.ewma,
                   force=args.force, missing=args.missing, hold_limit=args.hold_limit,
                   window=common.window(args),
                   persist=args.persist, recalibrate=args.recalibrate)


# The options a recalibration takes besides DATA and --recalibrate: it keeps
# the model's network and settings, so the rest would be ignored.
RECALIBRATION_OPTIONS = {"out", "strict", "quiet", "force", "index_column", "start", "end",
                         "debug"}


def _recalibration_options(args: argparse.Namespace) -> None:
    """Refuse what a recalibration would ignore, and what it needs missing."""
    parser = build_parser()
    reading = {a.dest for group in parser._action_groups
               if group.title in ("reading CSV", "time stamps of --index-column")
               for a in group._group_actions}
    for action in parser._actions:
        if (action.dest in RECALIBRATION_OPTIONS | reading | {"data", "recalibrate", "help",
                                                              "version"}
                or not action.option_strings):
            continue
        if getattr(args, action.dest) != action.default:
            raise UsageError(f"--recalibrate keeps the model's network and settings; leave out "
                             f"{action.option_strings[-1]}")
    if not args.data:
        raise UsageError("--recalibrate needs DATA: the normal period to fit the limits on")
    if args.data.count(STDIN) > 1:
        raise UsageError("standard input ('-') can be read once only")
    if args.out is None:
        raise UsageError("--out NEW.json is required (the model given is never written over)")


def _load_demo() -> tuple[object, str]:
    from sklearn.datasets import load_wine

    return load_wine(as_frame=True).data, "scikit-learn's wine data"


def say(text: str, talk: TextIO) -> None:
    print(f"{PROG}: {render(text, 'option')}", file=talk, flush=True)


def _selection_line(sel: Selection) -> str:
    columns = sel.columns
    return (f"{sel.source}: {sel.matrix.shape[0]} samples; using {sel.how} column"
            f"{'s' if len(columns) > 1 else ''} ({len(columns)}): {', '.join(columns)}"
            + (f"; not used: {', '.join(sel.skipped)}" if sel.skipped else ""))


def _plan_line(plan: Plan, opts: Options) -> str:
    seed = plan.seed
    restarts = f", {opts.restarts} restarts" if opts.restarts > 1 else ""
    return (f"layer {','.join(map(str, plan.layer))}, {opts.epochs} epochs, "
            f"batch size {opts.batch_size}, seed {seed}"
            + (f" (drawn; --seed {seed} repeats this run)" if plan.seed_drawn else "")
            + f"{restarts}, {opts.threads} thread{'s' if opts.threads > 1 else ''}")


def _read(opts: Options, talk: TextIO,
          warn: checks.Warnings) -> tuple[list[Any], list[str], Options]:
    """The records of the data files, each cut to the time window, their
    names, and opts with the index column an empty first header cell makes
    when none is named."""
    frames, sources = [], []
    for data in opts.data:
        frame = read_table(data, opts.reading, note=NOTE, warn=WARN)
        if opts.index_column is None and index_column(frame) is not None:
            opts = dataclasses.replace(opts, index_column=index_column(frame))
        source = "standard input" if data == STDIN else data
        frame = select_rows(frame, opts.window, opts.index_column, source,
                            StampOptions(opts.reading.date_format, opts.reading.dayfirst))
        if opts.index_column is not None:
            stamps = StampReader(opts.index_column, source, StampOptions(
                opts.reading.date_format, opts.reading.dayfirst))
            stamps.read(getattr(frame, "get")(opts.index_column))
            stamps.finish(warn)
            if stamps.line():
                say(stamps.line() or "", talk)
        frames.append(frame)
        sources.append(source)
    if opts.window.given:
        say(opts.window.line(opts.index_column or "index"), talk)
    return frames, sources, opts


def run(opts: Options) -> int:
    inputs = [("data file", data) for data in opts.data]
    if opts.recalibrate is not None:
        inputs.append(("model file", opts.recalibrate))
    outputs.check_targets([("--out", opts.out), ("--plot", opts.plot)], inputs=inputs,
                          force=opts.force)
    if opts.plot:
        common.need("matplotlib", f"--demo, which draws {DEMO_REPORT}," if opts.demo
                    else "--plot")
    # With an output on standard output, everything said goes to stderr;
    # with --quiet only errors, warnings and the one result line are said.
    talk: TextIO = (io.StringIO() if opts.quiet
                    else sys.stderr if outputs.STDOUT in (opts.out, opts.plot) else sys.stdout)
    warn = checks.Warnings(checks.printing(PROG), style="option")
    if opts.recalibrate is not None:
        return _recalibrate(opts, talk, warn)
    opts.monitor(None).check_params()   # before the data is read
    with checks.restating(warn):
        if opts.demo:
            demo, source = _load_demo()
            frames: list[Any] = [demo]
            sources = [source]
        else:
            frames, sources, opts = _read(opts, talk, warn)
            source = sources[0] if len(sources) == 1 else f"{len(sources)} records"
        sel = select(frames if len(frames) > 1 else frames[0], opts.columns, opts.index_column,
                     exclude=opts.exclude, keep_constant=opts.keep_constant,
                     source=sources if len(sources) > 1 else sources[0],
                     decimal=opts.reading.decimal, note=NOTE,
                     na_values=opts.reading.na_values)
        say(_selection_line(sel), talk)
        estimator = opts.monitor(len(sel.columns))
        plan = estimator.plan(sel)
        say(_plan_line(plan, opts), talk)
        say(words.calibration_line(plan.split, plan.selection.record_names), talk)
        try:
            estimator.fit_plan(plan, warn=warn, progress=not opts.quiet, verbose=opts.verbose,
                               echo=talk, say=progress_line)
        except StrictRefusal as refusal:
            return _refused(refusal)
    model = estimator.model_
    record_window(model, opts.window, opts.index_column)
    model.save(opts.out)
    print(words.training_summary(model), file=talk)
    print(f"wrote {outputs.shown(opts.out)}", file=talk)
    if opts.quiet:
        print(f"{PROG}: {words.result_line(model, outputs.shown(opts.out))}",
              file=sys.stderr if outputs.STDOUT in (opts.out, opts.plot) else sys.stdout)
    if opts.plot:
        _training_report(opts, estimator, plan, source)
        print(f"wrote {outputs.shown(opts.plot)}", file=talk)
    if opts.demo:
        print(f"next: kavelin-score {DEMO_MODEL} NEW.csv --plot chart.png "
              f"(NEW.csv with the columns above)", file=talk)
    return 0


def _refused(refusal: StrictRefusal) -> int:
    count = len(refusal.warnings)
    print(f"{PROG}: --strict: {count} warning{'s' if count > 1 else ''}; no model "
          "written", file=sys.stderr)
    return common.EXIT_WARNINGS


def _recalibrate(opts: Options, talk: TextIO, warn: checks.Warnings) -> int:
    """Refit the limits of the model opts.recalibrate on the data files."""
    assert opts.recalibrate is not None
    estimator = AutoencoderMonitor.load(opts.recalibrate)
    estimator.strict = opts.strict
    previous = estimator.model_
    with checks.restating(warn):
        frames, sources, opts = _read(opts, talk, warn)
        try:
            estimator.recalibrate(frames if len(frames) > 1 else frames[0],
                                  source=sources if len(sources) > 1 else sources[0],
                                  decimal=opts.reading.decimal,
                                  na_values=opts.reading.na_values, warn=warn)
        except StrictRefusal as refusal:
            return _refused(refusal)
    model = estimator.model_
    record_window(model, opts.window, opts.index_column)
    model.save(opts.out)
    print(words.recalibration_summary(model, previous), file=talk)
    print(f"wrote {outputs.shown(opts.out)}", file=talk)
    if opts.quiet:
        print(f"{PROG}: {words.result_line(model, outputs.shown(opts.out))}",
              file=sys.stderr if outputs.STDOUT == opts.out else sys.stdout)
    return 0


def _training_report(opts: Options, estimator: AutoencoderMonitor, plan: Plan,
                     source: str) -> None:
    from ..render import pictures

    model, run_ = estimator.model_, estimator.training_
    res = model.network.residuals(plan.train_rows)
    name = os.path.basename(source) if not opts.demo else "wine (scikit-learn)"
    pictures.training_report(
        opts.plot, title=f"kavelin-train: {name}, {plan.train_rows.shape[0]} samples, layer "
                         f"{','.join(map(str, plan.layer))}, {opts.epochs} epochs"
                         + (f", best of {opts.restarts} restarts (seed {run_.seed})"
                            if opts.restarts > 1 else ""),
        epochs=run_.epochs, losses=run_.losses, residual0=res.normalised[:, 0],
        spe=model.spe, column0=plan.selection.columns[0], r2=model.r2)


def main(argv: Sequence[str] | None = None) -> int:
    return common.run_main(PROG, lambda a: run(options(a)), argv)


if __name__ == "__main__":
    sys.exit(main())
