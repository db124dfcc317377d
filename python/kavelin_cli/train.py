"""kavelin-train: fit an autoencoder to a table and write the model file."""

import contextlib
import math
import os
import secrets
import sys
from dataclasses import dataclass

import numpy as np

from . import _common, checks, modelfile, monitor, outputs, tables
from . import progress as _progress
from ._common import CliError, whole_number

PROG = "kavelin-train"
DEMO_MODEL = "demo-model.json"
DEMO_REPORT = "demo-report.png"
DEMO_LAYER = [13, 6, 3]
DEMO_SEED = 0
DEFAULT_EPOCHS = 800


def _layer(text):
    try:
        widths = [int(part) for part in text.split(",")]
    except ValueError:
        widths = []
    if len(widths) < 2 or min(widths) < 1:
        raise CliError(f"--layer needs two or more positive widths such as 8,4,2, not '{text}'")
    return widths


def _hidden(text):
    try:
        widths = [int(part) for part in text.split(",")]
    except ValueError:
        widths = []
    if not widths or min(widths) < 1:
        raise CliError(f"--hidden needs one or more positive widths such as 6,3, not '{text}'")
    return widths


def _seed(text):
    try:
        value = int(text)
    except ValueError:
        value = -1
    if not 0 <= value < 2 ** 64:
        raise CliError(f"--seed needs a whole number from 0 to 2**64-1, not '{text}'")
    return value


def _share(name, low_open):
    def parse(text):
        try:
            value = float(text)
        except ValueError:
            value = float("nan")
        if not ((0.0 < value if low_open else 0.0 <= value) and value < 1.0):
            raise CliError(f"{name} needs a number {'above' if low_open else 'from'} 0 and "
                           f"below 1 such as {'0.99' if low_open else '0.2'}, not '{text}'")
        return value
    return parse


def _column_list(text):
    names = [part.strip() for part in text.split(",")]
    if not all(names):
        raise CliError(f"--columns needs names separated by commas, not '{text}'")
    return names


def build_parser():
    p = _common.Parser(
        prog=PROG,
        description="Train an autoencoder on the numeric columns of a CSV or Parquet file "
                    "and write the model (scaler, weights, SPE limit, R², residual "
                    "statistics) as JSON.")
    p.add_argument("data", nargs="?", metavar="DATA",
                   help="CSV file (or Parquet) with one row per sample; '-' reads standard input")
    shape = p.add_mutually_exclusive_group()
    shape.add_argument("--hidden", type=_hidden,
                       help="encoder widths after the input down to the code, e.g. 6,3; the "
                            "input width is the number of columns")
    shape.add_argument("--layer", type=_layer,
                       help="every encoder width, from the number of columns down to the code, "
                            "e.g. 8,4,2")
    p.add_argument("--epochs", type=whole_number("--epochs", 1), default=DEFAULT_EPOCHS,
                   help=f"passes over the data (default {DEFAULT_EPOCHS})")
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
    p.add_argument("--columns", type=_column_list,
                   help="comma-separated columns to use (default: every numeric column)")
    p.add_argument("--index-column", "--time-column", dest="index_column", metavar="NAME",
                   help="column that identifies or dates the rows; never a process variable")
    p.add_argument("--calibration", type=_share("--calibration", False),
                   default=monitor.DEFAULT_CALIBRATION, metavar="SHARE",
                   help="share of the rows kept out of training to fit the Q and T² limits on "
                        f"(default {monitor.DEFAULT_CALIBRATION}; 0 fits them on the training "
                        "rows, which gives limits too tight for new data)")
    p.add_argument("--calibration-tail", action="store_true",
                   help="keep the last rows for calibration instead of a random choice "
                        "(for time-ordered data)")
    p.add_argument("--confidence", type=_share("--confidence", True),
                   default=monitor.DEFAULT_CONFIDENCE,
                   help=f"confidence of the alarm (default {monitor.DEFAULT_CONFIDENCE}): "
                        "the Q and T² limits are each fitted at its square root, so that "
                        "normal samples beyond either are about 1 - CONFIDENCE")
    p.add_argument("--out", metavar="MODEL.json", help="where to write the model file")
    p.add_argument("--plot", metavar="REPORT.png", help="also draw the training report")
    talk = p.add_mutually_exclusive_group()
    talk.add_argument("--verbose", action="store_true", help="echo the progress lines as printed")
    talk.add_argument("--quiet", action="store_true",
                      help="no estimate of the run's time and no progress bar or lines")
    p.add_argument("--demo", action="store_true",
                   help=f"train on scikit-learn's wine data; writes {DEMO_MODEL} and {DEMO_REPORT}")
    tables.add_options(p)
    return p


# ---------------------------------------------------------------- seeds

def draw_seed():
    """A fresh seed for a run given none, small enough to type back."""
    return secrets.randbelow(2 ** 32)


def restart_seeds(seed, restarts):
    """The seeds of the restarts: the seed itself first, then seeds derived
    from it, so the same seed and count give the same restarts."""
    derived = np.random.SeedSequence(seed).generate_state(restarts - 1, dtype=np.uint32)
    return [seed] + [int(s) for s in derived]


# ---------------------------------------------------------------- training

def _libraries():
    try:
        import kavelin
        import torch
    except ImportError as exc:
        raise CliError(f"cannot import the kavelin module: {exc}") from None
    return kavelin, torch


def _ae_train(layer, matrix, epochs, batch_size, seed, progress):
    """One call of kavelin.ae_train with its progress lines going to progress."""
    kavelin, torch = _libraries()
    if seed is not None:
        torch.manual_seed(seed)
    stream = _progress.LineStream(progress.line)
    try:
        with contextlib.redirect_stdout(stream):
            result = kavelin.ae_train(layer, matrix, epochs, batch_size)
    except (KeyboardInterrupt, CliError):
        raise
    except Exception as exc:
        raise CliError(f"training failed: {type(exc).__name__}: {exc}") from None
    finally:
        stream.close_pending()
    return result[4]


def train(layer, matrix, epochs, batch_size, seed, verbose, threads=1, echo=None, *,
          quiet=False, warn=None):
    """Call kavelin.ae_train with its progress lines read from stdout; returns
    (result record, epochs seen, first loss of each epoch). Lines are echoed
    to echo (default: standard output); library warnings go to warn (default:
    a checks.Warnings printing on standard error)."""
    training = train_restarts(layer, matrix, epochs, batch_size, [seed], None, verbose=verbose,
                              threads=threads, echo=echo, quiet=quiet, warn=warn)
    return training.record, training.epochs, training.losses


@dataclass
class Training:
    """The kept run of one or more restarts, and what each restart scored."""
    record: dict
    epochs: list            # epochs seen by the kept run
    losses: list            # the first loss of each of them
    seed: object            # the kept run's seed
    seeds: list             # every restart's seed, in order
    errors: list            # each restart's reconstruction error (None when not scored)
    limits: list            # each restart's SPE limit
    r2: list                # each restart's R²

    def restarts_entry(self, scored_on):
        """The model file's record of the restarts."""
        return {"count": len(self.seeds), "scored_on": scored_on, "seeds": self.seeds,
                "errors": self.errors, "limits": self.limits, "r2": self.r2,
                "chosen_seed": self.seed}


def _better(error, best):
    """Whether a restart's error beats the best so far: lower, and a number
    always beats no number (a run that diverged)."""
    if not math.isfinite(error):
        return False
    return best is None or not math.isfinite(best) or error < best


def reconstruction_error(record, rows):
    """Mean over rows of the sum of squared normalised residuals of the
    network in record (the module's result record)."""
    model = modelfile.from_document(modelfile.plain(record), "the trained model")
    normalised = modelfile.residuals(model, rows).normalised
    return float(np.mean(np.sum(normalised ** 2, axis=1)))


def train_restarts(layer, matrix, epochs, batch_size, seeds, score_rows, *, verbose=False,
                   threads=1, echo=None, quiet=False, warn=None):
    """Train once per seed and keep the run with the lowest reconstruction
    error on score_rows (the first of equals; with one seed nothing is
    scored, and score_rows may be None)."""
    warn = checks.Warnings(PROG) if warn is None else warn
    # Mini-batches of tabular data are far too small to share among threads:
    # on a busy machine the default of one thread per core runs many times
    # slower than a single thread.
    _libraries()[1].set_num_threads(threads)
    progress = _progress.Progress(epochs, runs=len(seeds), prog=PROG, verbose=verbose,
                                  quiet=quiet, echo=echo)
    best, best_error = None, None
    errors, limits, r2 = [], [], []
    try:
        with checks.restating(warn):
            for i, seed in enumerate(seeds):
                progress.start_run(i)
                record = _ae_train(layer, matrix, epochs, batch_size, seed, progress)
                error = reconstruction_error(record, score_rows) if len(seeds) > 1 else None
                errors.append(error)
                limits.append(float(record["spe"]))
                r2.append(float(record["r2"]))
                if best is None or (error is not None and _better(error, best_error)):
                    best = (record, progress.epochs, progress.losses, seed)
                    best_error = error
    finally:
        progress.close()
    record, seen, losses, seed = best
    return Training(record, seen, losses, seed, list(seeds), errors, limits, r2)


# ---------------------------------------------------------------- monitoring

def fit_monitoring(record, columns, layer, calibration_rows, split, confidence, warn):
    """The Q and T² limits and the residual scale of a trained network, fitted
    with the NumPy forward pass on the calibration rows."""
    network = modelfile.from_document(
        modelfile.document(record, columns, layer, None, None, None), "the trained network")
    res = modelfile.residuals(network, calibration_rows)
    how = {"fitted_on": "held-out rows" if split.held_out else "training rows",
           "rows": int(calibration_rows.shape[0]), "share": split.share, "tail": split.tail,
           "seed": split.seed}
    return monitor.fit(res.normalised, res.code, confidence, warn, calibration=how)


def _calibration_line(split):
    n = len(split.train) + (len(split.calibration) if split.held_out else 0)
    if not split.held_out:
        return (f"{PROG}: calibration: the Q and T² limits are fitted on the {n} training "
                "rows (--calibration 0); expect more alarms on new data than the confidence says")
    how = "the last rows" if split.tail else f"a random choice, seed {split.seed}"
    return (f"{PROG}: calibration: {len(split.calibration)} of {n} rows ({how}) held out "
            f"of training to fit the Q and T² limits on")


# ---------------------------------------------------------------- main

def _number(value, form):
    return "not a number" if value is None else format(value, form)


def _span(values, form):
    shown = [v for v in values if v is not None]
    if not shown:
        return "not a number"
    return f"{min(shown):{form}} to {max(shown):{form}}"


def _summary(document, columns):
    """What the run gave, for a reader: the limit, R², and per column the
    residuals in that column's units next to its training range."""
    result = document["result"]
    out = [
        f"SPE limit: {_number(result['spe'], '.6g')}  (3 x RMS residual of '{columns[0]}' on "
        "the normalised scale; a sample is out of limit when that residual is beyond ±SPE)",
        f"R²: {_number(result['r2'], '.6f')}  (normalised data against its reconstruction)",
        "residuals (observed − reconstructed) on the training data, each column in its own "
        "units; 3·std/range is on the column's 0-1 scale:",
    ]
    width = max(len("column"), *(len(c) for c in columns))
    ranges = [f"{lo:.4g} to {hi:.4g}" for lo, hi in zip(result["train_min"], result["train_max"])]
    rwidth = max(len("training range"), *(len(r) for r in ranges))
    out.append(f"  {'column':<{width}}  {'training range':<{rwidth}}  {'mean':>10} {'min':>10} "
               f"{'max':>10} {'3·std':>10} {'3·std/range':>11}")
    for i, name in enumerate(columns):
        span = result["train_max"][i] - result["train_min"][i]
        s3 = result["pre_s"][i]
        share = f"{s3 / span:.1%}" if s3 is not None and span > 0 else "-"
        stats = " ".join(f"{_number(result[key][i], '.4g'):>10}"
                         for key in ("pre_ave", "pre_min", "pre_max", "pre_s"))
        out.append(f"  {name:<{width}}  {ranges[i]:<{rwidth}}  {stats} {share:>11}")
    restarts = document.get("restarts")
    if restarts is not None and restarts["count"] > 1:
        chosen = restarts["seeds"].index(restarts["chosen_seed"])
        out.append(
            f"restarts: {restarts['count']} from seed {document['seed']}; reconstruction error "
            f"on the {restarts['scored_on']} {_span(restarts['errors'], '.4g')}, SPE limit "
            f"{_span(restarts['limits'], '.4g')}, R² {_span(restarts['r2'], '.3f')}; kept seed "
            f"{restarts['chosen_seed']} (error {_number(restarts['errors'][chosen], '.4g')})")
    mon = document.get("monitoring")
    if mon is not None:
        fitted = mon["calibration"]
        on = f"{fitted['rows']} {fitted['fitted_on']}"
        each = mon["limit_confidence"]
        out.append(f"alarm confidence {mon['confidence']:g}: Q and T² limits each at "
                   f"{each:.6g}, the first column at its SPE limit")
        if mon["q"] is not None:
            out.append(f"Q limit: {mon['q']['limit']:.6g} at confidence {each:.6g}  "
                       f"(sum of squared normalised residuals over every column; Box's "
                       f"g·χ²(h) fitted on {on}; empirical quantile "
                       f"{mon['q']['empirical_limit']:.6g})")
        else:
            out.append("Q limit: none (see the warning above)")
        if mon["t2"] is not None:
            loo = mon["t2"].get("loo_limit")
            out.append(f"T² limit: {mon['t2']['limit']:.6g} at confidence {each:.6g}  "
                       f"(Hotelling's T² of the code layer over {mon['t2']['rank']} "
                       f"direction{'s' if mon['t2']['rank'] != 1 else ''}; the larger of the "
                       f"F limit {_number(mon['t2'].get('f_limit'), '.6g')} and the "
                       f"leave-one-out fit {_number(loo, '.6g')}, on {on})")
        else:
            out.append("T² limit: none (see the warning above)")
    return "\n".join(out)


def select_columns(frame, named, index_column, source, decimal="."):
    """The process variables: those named, or else every numeric column but
    the index column and those that look like one. Returns (names, how)."""
    if index_column is not None:
        if index_column not in frame.columns:
            raise CliError(f"{source} has no index column '{index_column}'")
        if named is not None and index_column in named:
            raise CliError(f"--index-column '{index_column}' cannot also be a process "
                           "variable in --columns")
    if named is not None:
        missing = [n for n in named if n not in frame.columns]
        if missing:
            raise CliError(f"{source} has no column {', '.join(repr(n) for n in missing)}")
        return named, "the named"
    candidates = [c for c in frame.columns if c != index_column]
    for c in candidates:
        if not tables.is_numeric(frame[c]) and tables.mostly_numbers(frame[c]):
            raise tables.first_text(frame[c], source, decimal)
    numeric = [c for c in candidates if tables.is_numeric(frame[c])]
    left_out = [(c, why) for c in numeric
                if (why := tables.looks_like_index(c, frame[c])) is not None]
    if left_out:
        tables.note(f"{source}: not taken as process variable"
                    f"{'s' if len(left_out) > 1 else ''}: "
                    + ", ".join(f"'{c}' ({why})" for c, why in left_out)
                    + "; name the columns to use with --columns to include "
                    + ("it" if len(left_out) == 1 else "them"))
    columns = [c for c in numeric if c not in dict(left_out)]
    if not columns:
        raise CliError(f"{source} has no numeric columns")
    return columns, "the numeric"


def _load_demo():
    from sklearn.datasets import load_wine

    frame = load_wine(as_frame=True).data
    return frame, "scikit-learn's wine data"


def _main(argv):
    args = build_parser().parse_args(argv)
    warn = checks.Warnings(PROG)
    with checks.restating(warn):
        return _run(args, warn)


def _run(args, warn):
    if args.demo:
        given = [flag for flag, value in (("DATA", args.data), ("--layer", args.layer),
                                          ("--hidden", args.hidden),
                                          ("--columns", args.columns), ("--out", args.out),
                                          ("--plot", args.plot)) if value is not None]
        if given:
            raise CliError(f"--demo takes no {', '.join(given)}; it writes {DEMO_MODEL} "
                           f"and {DEMO_REPORT} here")
        frame, source = _load_demo()
        args.layer, args.out, args.plot = DEMO_LAYER, DEMO_MODEL, DEMO_REPORT
        if args.seed is None:
            args.seed = DEMO_SEED
    else:
        if args.data is None:
            raise CliError("give a DATA file (or --demo)")
        if args.layer is None and args.hidden is None:
            raise CliError("--hidden or --layer is required, e.g. --hidden 4,2")
        if args.out is None:
            raise CliError("--out MODEL.json is required")
    options = tables.options_from(args)
    outputs.check_targets([("--out", args.out), ("--plot", args.plot)],
                          inputs=[("data file", args.data)])
    # With an output on standard output, everything said goes to stderr.
    talk = sys.stderr if outputs.STDOUT in (args.out, args.plot) else sys.stdout
    if not args.demo:
        frame = tables.read_table(args.data, options)
        source = "standard input" if args.data == tables.STDIN else args.data

    columns, how = select_columns(frame, args.columns, args.index_column, source,
                                  options.decimal)
    skipped = [str(c) for c in frame.columns if str(c) not in columns]
    print(f"{PROG}: {source}: {len(frame)} samples; using {how} column"
          f"{'s' if len(columns) > 1 else ''} ({len(columns)}): {', '.join(columns)}"
          + (f"; not used: {', '.join(skipped)}" if skipped else ""), file=talk)
    matrix = tables.column_matrix(frame, columns, source, options.decimal)
    if args.hidden is not None:
        args.layer = [len(columns)] + args.hidden
    elif args.layer[0] != len(columns):
        raise CliError(f"--layer starts with width {args.layer[0]} but {len(columns)} "
                       f"columns are selected; start it with {len(columns)} (or give "
                       f"--hidden {','.join(map(str, args.layer[1:]))})")
    drawn = args.seed is None
    if drawn:
        args.seed = draw_seed()

    restarts = f", {args.restarts} restarts" if args.restarts > 1 else ""
    print(f"{PROG}: layer {','.join(map(str, args.layer))}, {args.epochs} epochs, "
          f"batch size {args.batch_size}, seed {args.seed}"
          + (f" (drawn; --seed {args.seed} repeats this run)" if drawn else "")
          + f"{restarts}, {args.threads} thread{'s' if args.threads > 1 else ''}",
          file=talk, flush=True)

    try:
        split = monitor.split_rows(matrix.shape[0], args.calibration, seed=args.seed,
                                   tail=args.calibration_tail)
    except ValueError as exc:
        raise CliError(f"--calibration {args.calibration:g}: {exc}") from None
    print(_calibration_line(split), file=talk, flush=True)
    train_rows, score_rows = matrix[split.train], matrix[split.calibration]
    scored_on = (f"calibration data ({len(score_rows)} rows)" if split.held_out
                 else f"training data ({len(train_rows)} rows)")
    checks.check_data(train_rows, columns, args.layer, warn)
    if args.strict and warn:
        return _refuse(warn)

    training = train_restarts(args.layer, train_rows, args.epochs, args.batch_size,
                              restart_seeds(args.seed, args.restarts), score_rows,
                              verbose=args.verbose, threads=args.threads, echo=talk,
                              quiet=args.quiet, warn=warn)
    record = modelfile.plain(training.record)
    checks.check_result(record, columns, training.losses, warn)
    fitted = fit_monitoring(record, columns, args.layer, score_rows, split, args.confidence,
                            warn)
    document = modelfile.document(
        record, columns, args.layer, args.epochs, args.batch_size, args.seed,
        restarts=training.restarts_entry(scored_on) if args.restarts > 1 else None,
        monitoring=fitted)
    document = checks.check_finite(document, warn)
    document["warnings"] = list(warn.texts)
    if args.strict and warn:
        return _refuse(warn)
    modelfile.save(args.out, document)
    print(_summary(document, columns), file=talk)
    print(f"wrote {outputs.shown(args.out)}", file=talk)

    if args.plot:
        from . import _plots

        model = modelfile.from_document(document, args.out)
        res = modelfile.residuals(model, train_rows)
        name = os.path.basename(source) if not args.demo else "wine (scikit-learn)"
        _plots.training_report(
            args.plot, title=f"kavelin-train: {name}, {train_rows.shape[0]} samples, layer "
                             f"{','.join(map(str, args.layer))}, {args.epochs} epochs"
                             + (f", best of {args.restarts} restarts (seed {training.seed})"
                                if args.restarts > 1 else ""),
            epochs=training.epochs, losses=training.losses, residual0=res.normalised[:, 0],
            spe=model.spe, column0=columns[0], r2=model.r2)
        print(f"wrote {outputs.shown(args.plot)}", file=talk)
    if args.demo:
        print(f"next: kavelin-score {DEMO_MODEL} NEW.csv --plot chart.png "
              f"(NEW.csv with the columns above)", file=talk)
    return 0


def _refuse(warn):
    count = len(warn.texts)
    print(f"{PROG}: --strict: {count} warning{'s' if count > 1 else ''}; no model written",
          file=sys.stderr)
    return _common.EXIT_WARNINGS


def main(argv=None):
    return _common.run_main(PROG, _main, argv)


if __name__ == "__main__":
    sys.exit(main())
