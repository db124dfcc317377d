"""kavelin-train: fit an autoencoder to a table and write the model file."""

import contextlib
import io
import os
import re
import sys
import warnings

from . import _common, modelfile, outputs
from ._common import CliError

PROG = "kavelin-train"
DEMO_MODEL = "demo-model.json"
DEMO_REPORT = "demo-report.png"
DEMO_LAYER = [13, 6, 3]
DEMO_SEED = 0

# The module prints a tuple per progress line: ('Epoch: ', 3, ' loss: 0.0123')
PROGRESS = re.compile(r"^\('Epoch: ', (\d+), ' loss: (-?(?:\d+\.\d+|nan|inf))'\)$")


def _positive(name):
    def parse(text):
        try:
            value = int(text)
        except ValueError:
            value = 0
        if value < 1:
            raise CliError(f"{name} needs a whole number of at least 1, not '{text}'")
        return value
    return parse


def _layer(text):
    try:
        widths = [int(part) for part in text.split(",")]
    except ValueError:
        widths = []
    if len(widths) < 2 or min(widths) < 1:
        raise CliError(f"--layer needs two or more positive widths such as 8,4,2, not '{text}'")
    return widths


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
                   help="CSV file (or .parquet / .pq) with one row per sample")
    p.add_argument("--layer", type=_layer,
                   help="encoder widths from the number of columns down to the code, e.g. 8,4,2")
    p.add_argument("--epochs", type=_positive("--epochs"), default=800,
                   help="passes over the data (default 800)")
    p.add_argument("--batch-size", type=_positive("--batch-size"), default=64,
                   help="rows per mini-batch (default 64)")
    p.add_argument("--seed", type=int, help="seed for torch's weight initialisation and shuffling")
    p.add_argument("--threads", type=_positive("--threads"), default=1,
                   help="torch threads (default 1, fastest for networks of a few hundred "
                        "units or fewer)")
    p.add_argument("--columns", type=_column_list,
                   help="comma-separated columns to use (default: every numeric column)")
    p.add_argument("--out", metavar="MODEL.json", help="where to write the model file")
    p.add_argument("--plot", metavar="REPORT.png", help="also draw the training report")
    p.add_argument("--verbose", action="store_true", help="echo the progress lines as printed")
    p.add_argument("--demo", action="store_true",
                   help=f"train on scikit-learn's wine data; writes {DEMO_MODEL} and {DEMO_REPORT}")
    return p


# ---------------------------------------------------------------- progress

class _ProgressStream(io.TextIOBase):
    """Stands in for sys.stdout while ae_train runs: every complete line goes
    to on_line as it is printed."""

    def __init__(self, on_line):
        super().__init__()
        self._on_line = on_line
        self._pending = ""

    def writable(self):
        return True

    def write(self, text):
        self._pending += text
        *lines, self._pending = self._pending.split("\n")
        for line in lines:
            self._on_line(line)
        return len(text)

    def close_pending(self):
        if self._pending:
            self._on_line(self._pending)
            self._pending = ""


class _Progress:
    """A bar over the epochs, fed from the module's progress lines; keeps the
    loss of the first mini-batch of each epoch for the report."""

    def __init__(self, epochs, verbose, stdout):
        self.epochs, self.losses = [], []
        self._verbose, self._stdout = verbose, stdout
        try:
            from tqdm import tqdm
        except ImportError:
            self._bar = None
        else:
            # disable=None: no bar when stderr is not a terminal.
            self._bar = tqdm(total=epochs, unit="epoch", desc="training", disable=None,
                             dynamic_ncols=True, file=sys.stderr)

    def line(self, text):
        match = PROGRESS.match(text)
        if self._verbose or not match:
            self._echo(text)
        if not match:
            return
        epoch, loss = int(match.group(1)), float(match.group(2))
        if not self.epochs or self.epochs[-1] != epoch:
            self.epochs.append(epoch)
            self.losses.append(loss)
        if self._bar is not None:
            self._bar.set_postfix_str(f"loss {match.group(2)}", refresh=False)
            # update() redraws at most every mininterval, unlike refresh().
            self._bar.update(epoch + 1 - self._bar.n)

    def _echo(self, text):
        # Clear the bar by hand: tqdm.write would not know that the real
        # stdout and the bar share the terminal while sys.stdout is redirected.
        live = self._bar is not None and not self._bar.disable
        if live:
            self._bar.clear()
        print(text, file=self._stdout, flush=True)
        if live:
            self._bar.refresh()

    def close(self):
        if self._bar is not None:
            self._bar.close()


def train(layer, matrix, epochs, batch_size, seed, verbose, threads=1, echo=None):
    """Call kavelin.ae_train with its progress lines read from stdout; returns
    (result record, epochs seen, first loss of each epoch). Lines are echoed
    to echo (default: standard output)."""
    try:
        import kavelin
        import torch
    except ImportError as exc:
        raise CliError(f"cannot import the kavelin module: {exc}") from None
    # Mini-batches of tabular data are far too small to share among threads:
    # on a busy machine the default of one thread per core runs many times
    # slower than a single thread.
    torch.set_num_threads(threads)
    if seed is not None:
        torch.manual_seed(seed)
    progress = _Progress(epochs, verbose, sys.stdout if echo is None else echo)
    stream = _ProgressStream(progress.line)
    try:
        with warnings.catch_warnings(), contextlib.redirect_stdout(stream):
            # The module builds its RMS loss with the legacy keywords, which
            # torch warns about on every call; nothing the user can change.
            warnings.filterwarnings("ignore", message="size_average and reduce args",
                                    category=UserWarning)
            result = kavelin.ae_train(layer, matrix, epochs, batch_size)
    except (KeyboardInterrupt, CliError):
        raise
    except Exception as exc:
        raise CliError(f"training failed: {type(exc).__name__}: {exc}") from None
    finally:
        stream.close_pending()
        progress.close()
    record = result[4]
    return record, progress.epochs, progress.losses


# ---------------------------------------------------------------- main

def _summary(document, columns):
    result = document["result"]
    out = [
        f"SPE limit: {result['spe']:.6g}  (3 x RMS residual of '{columns[0]}' on the "
        "normalised scale; a sample is out of limit when that residual is beyond ±SPE)",
        f"R²: {result['r2']:.6f}  (normalised data against its reconstruction)",
        "residuals in the data's units (observed − reconstructed):",
    ]
    width = max(len(c) for c in columns)
    out.append(f"  {'column':<{width}}  {'mean':>11} {'min':>11} {'max':>11} {'3·std':>11}")
    for i, name in enumerate(columns):
        out.append(f"  {name:<{width}}  {result['pre_ave'][i]:>11.4g} {result['pre_min'][i]:>11.4g}"
                   f" {result['pre_max'][i]:>11.4g} {result['pre_s'][i]:>11.4g}")
    out.append(f"  mean of 3·std over the columns: {result['pre_s_ave']:.4g}")
    return "\n".join(out)


def _load_demo():
    from sklearn.datasets import load_wine

    frame = load_wine(as_frame=True).data
    return frame, "scikit-learn's wine data"


def _main(argv):
    args = build_parser().parse_args(argv)
    if args.demo:
        given = [flag for flag, value in (("DATA", args.data), ("--layer", args.layer),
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
        if args.layer is None:
            raise CliError("--layer is required, e.g. --layer 8,4,2")
        if args.out is None:
            raise CliError("--out MODEL.json is required")
    outputs.check_targets([("--out", args.out), ("--plot", args.plot)])
    # With an output on standard output, everything said goes to stderr.
    talk = sys.stderr if outputs.STDOUT in (args.out, args.plot) else sys.stdout
    if not args.demo:
        frame, source = _common.read_table(args.data), args.data

    if args.columns is not None:
        columns = args.columns
        how = "the named"
    else:
        columns = _common.numeric_columns(frame)
        if not columns:
            raise CliError(f"{source} has no numeric columns")
        how = "the numeric"
    matrix = _common.column_matrix(frame, columns, source)
    if args.layer[0] != len(columns):
        raise CliError(f"--layer starts with width {args.layer[0]} but {len(columns)} "
                       f"columns are selected; start it with {len(columns)}")

    skipped = [str(c) for c in frame.columns if str(c) not in columns]
    print(f"{PROG}: {source}: {matrix.shape[0]} samples; using {how} column"
          f"{'s' if len(columns) > 1 else ''} ({len(columns)}): {', '.join(columns)}"
          + (f"; not used: {', '.join(skipped)}" if skipped else ""), file=talk)
    print(f"{PROG}: layer {','.join(map(str, args.layer))}, {args.epochs} epochs, "
          f"batch size {args.batch_size}, seed {args.seed}, {args.threads} thread"
          f"{'s' if args.threads > 1 else ''}", file=talk, flush=True)

    record, epochs_seen, losses = train(args.layer, matrix, args.epochs, args.batch_size,
                                        args.seed, args.verbose, args.threads, echo=talk)
    document = modelfile.write(args.out, record, columns, args.layer, args.epochs,
                               args.batch_size, args.seed)
    print(_summary(document, columns), file=talk)
    print(f"wrote {outputs.shown(args.out)}", file=talk)

    if args.plot:
        from . import _plots

        model = modelfile.from_document(document, args.out)
        res = modelfile.residuals(model, matrix)
        name = os.path.basename(source) if not args.demo else "wine (scikit-learn)"
        _plots.training_report(
            args.plot, title=f"kavelin-train: {name}, {matrix.shape[0]} samples, layer "
                             f"{','.join(map(str, args.layer))}, {args.epochs} epochs",
            epochs=epochs_seen, losses=losses, residual0=res.normalised[:, 0],
            spe=model.spe, column0=columns[0], r2=model.r2)
        print(f"wrote {outputs.shown(args.plot)}", file=talk)
    if args.demo:
        print(f"next: kavelin-score {DEMO_MODEL} NEW.csv --plot chart.png "
              f"(NEW.csv with the columns above)", file=talk)
    return 0


def main(argv=None):
    return _common.run_main(PROG, _main, argv)


if __name__ == "__main__":
    sys.exit(main())
