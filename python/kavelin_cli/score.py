"""kavelin-score: score new data against a model file with NumPy alone, a
chunk at a time, writing as it goes."""

import collections
import concurrent.futures
import contextlib
import csv
import io
import os
import sys

import numpy as np

from . import _common, outputs, tables
from ._common import CliError
from .scoring import Scorer, Summary

PROG = "kavelin-score"
CHUNK_ROWS = 100_000
FORMATS = ("csv", "parquet")


def _rows(text):
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise CliError(f"--chunk-size needs a whole number of at least 1, not '{text}'")
    return value


def build_parser():
    p = _common.Parser(
        prog=PROG,
        description="Reconstruct each row of NEW with the model's network (NumPy only) and "
                    "report its residuals, its squared prediction error and whether the "
                    "first column's normalised residual is beyond the SPE limit. NEW is read "
                    "and scored in chunks, so files of any length take the same memory.")
    p.add_argument("model", metavar="MODEL.json", help="model file written by kavelin-train")
    p.add_argument("data", metavar="NEW",
                   help="CSV file (or Parquet) to score; '-' reads standard input")
    p.add_argument("--out", metavar="SCORES.csv",
                   help="where to write the per-sample scores (default and '-': standard output)")
    p.add_argument("--format", choices=FORMATS,
                   help="scores as CSV or Parquet (default: parquet for --out names ending in "
                        ".parquet or .pq, else csv)")
    which = p.add_mutually_exclusive_group()
    which.add_argument("--alarms-only", action="store_true",
                       help="write only the rows beyond the SPE limit")
    which.add_argument("--summary-only", action="store_true",
                       help="write no scores, only the summary line")
    p.add_argument("--index-column", "--time-column", dest="index_column", metavar="NAME",
                   help="column passed through to the scores (an identifier or time stamp) and "
                        "used as the chart's x axis; never a process variable")
    p.add_argument("--chunk-size", type=_rows, default=CHUNK_ROWS, metavar="ROWS",
                   help=f"rows read and scored at a time (default {CHUNK_ROWS})")
    p.add_argument("--plot", metavar="CHART.png", help="also draw the control chart")
    tables.add_options(p)
    return p


class ScoresWriter:
    """Scores frames written as they come, as CSV or Parquet, with the
    columns and types of the first frame.

    CSV text is made by pyarrow in worker threads, and Parquet written by
    one, while the next chunk is read and scored; a failure waits for them
    before it goes on, so nothing writes to the handle afterwards."""

    AHEAD = 2  # chunks being turned into text at once

    def __init__(self, handle, fmt):
        self._handle, self._fmt = handle, fmt
        self._writer = self._schema = self._gate = None
        self._pending = collections.deque()
        self._pool = None

    def write(self, scores):
        import pyarrow as pa

        frame = scores.reset_index()
        try:
            table = pa.Table.from_pandas(frame, schema=self._schema, preserve_index=False)
        except (pa.ArrowInvalid, pa.ArrowTypeError, ValueError) as exc:
            raise CliError(f"the scores of rows {int(scores.index[0]) + 1} and on do not fit "
                           f"the types of the first rows: {_common.one_line(exc)}") from None
        table = table.replace_schema_metadata(None)
        if self._schema is None:
            self._schema = table.schema
            self._start()
        if self._fmt == "parquet":
            # One thread, so the row groups keep their order.
            self._pending.append(self._pool.submit(self._writer.write_table, table))
        else:
            self._pending.append(self._pool.submit(_csv_text, table))
        while len(self._pending) > self.AHEAD:
            self._flush_one()

    def _flush_one(self):
        done = self._pending.popleft().result()
        if self._fmt == "csv":
            self._handle.write(done)

    def _start(self):
        if self._fmt == "parquet":
            import pyarrow.parquet as pq

            self._gate = _Gate(self._handle)
            self._writer = pq.ParquetWriter(self._gate, self._schema)
            self._pool = concurrent.futures.ThreadPoolExecutor(max_workers=1)
            return
        # The header as a CSV module writes it: names quoted only where needed.
        header = io.StringIO()
        csv.writer(header, lineterminator="\n").writerow(self._schema.names)
        self._handle.write(header.getvalue().encode("utf-8"))
        self._pool = concurrent.futures.ThreadPoolExecutor(max_workers=self.AHEAD)

    def close(self):
        """Write what is still pending; call it once all chunks are given."""
        while self._pending:
            self._flush_one()
        self._stop_pool()
        if self._writer is not None:
            self._writer.close()

    def _stop_pool(self):
        for future in self._pending:
            future.cancel()
        self._pending.clear()
        if self._pool is not None:
            self._pool.shutdown(wait=True)
            self._pool = None

    def abandon(self):
        """Stop without writing more (after a failure)."""
        self._stop_pool()
        if self._writer is not None and self._gate is not None and not self._gate.shut:
            # Let the Parquet writer finish into nothing: its footer would
            # make the rows written so far look like a whole file.
            self._gate.shut = True
            with contextlib.suppress(Exception):
                self._writer.close()


class _Gate(io.RawIOBase):
    """Passes writes on to a file until shut, then drops them."""

    def __init__(self, handle):
        super().__init__()
        self._handle, self._position, self.shut = handle, 0, False

    def writable(self):
        return True

    def write(self, data):
        if not self.shut:
            self._handle.write(data)
        self._position += len(data)
        return len(data)

    def tell(self):
        return self._position


def _csv_text(table):
    import pyarrow as pa
    import pyarrow.csv as pcsv

    sink = pa.BufferOutputStream()
    pcsv.write_csv(table, sink, write_options=pcsv.WriteOptions(
        include_header=False, quoting_style="needed"))
    return sink.getvalue()


def _format(args):
    if args.format is not None:
        return args.format
    if args.out and args.out.lower().endswith(tables.PARQUET_SUFFIXES):
        return "parquet"
    return "csv"


def _need_pyarrow():
    try:
        import pyarrow.csv  # noqa: F401
        import pyarrow.parquet  # noqa: F401
    except ImportError as exc:
        raise CliError(f"writing scores needs pyarrow (pip install 'kavelin[cli]'): {exc}") \
            from None


class _ChartData:
    """The first column's residual per row, and the x axis, for the chart."""

    def __init__(self, index_column):
        self.index_column = index_column
        self.x, self.residual = [], []

    def add(self, scores, column0):
        self.residual.append(scores[f"residual_norm_{column0}"].to_numpy())
        self.x.append(scores[self.index_column].to_numpy() if self.index_column
                      else scores.index.to_numpy())

    def arrays(self):
        return np.concatenate(self.x), np.concatenate(self.residual)


def score_file(scorer, data, options, chunk_rows, handle=None, fmt="csv", alarms_only=False,
               chart=None):
    """Score the table at data chunk by chunk; scores go to handle (a binary
    file) when given. Returns the Summary."""
    name, chunks = tables.read_chunks(data, options, chunk_rows)
    scorer.source = name
    summary = Summary()
    writer = ScoresWriter(handle, fmt) if handle is not None else None
    try:
        for chunk in chunks:
            scores = scorer.score(chunk)
            summary.add(scores, scorer.first_column)
            if chart is not None:
                chart.add(scores, scorer.first_column)
            if writer is not None:
                writer.write(scores[scores["out_of_limit"].to_numpy()] if alarms_only else scores)
    except BaseException:
        if writer is not None:
            writer.abandon()
        raise
    if writer is not None:
        writer.close()
    return name, summary


def _main(argv):
    args = build_parser().parse_args(argv)
    options = tables.options_from(args)
    if args.summary_only and args.out is not None:
        raise CliError("--summary-only writes no scores; leave out --out")
    out = None if args.summary_only else (args.out or outputs.STDOUT)
    outputs.check_targets([("--out", out), ("--plot", args.plot)])
    fmt = _format(args)
    if out is not None:
        _need_pyarrow()
    scorer = Scorer.load(args.model, index_column=args.index_column)
    scorer.decimal = options.decimal
    chart = _ChartData(args.index_column) if args.plot else None

    opened = outputs.open_output(out, binary=True) if out else contextlib.nullcontext()
    with opened as handle:
        name, summary = score_file(scorer, args.data, options, args.chunk_size, handle, fmt,
                                   args.alarms_only, chart)
    column0, n = scorer.first_column, summary.rows
    print(f"{PROG}: {n} samples of {name}; {summary.outside} "
          f"({100.0 * summary.outside / n:.1f}%) beyond the SPE limit ±{scorer.model.spe:.4g} "
          f"on '{column0}' (normalised residual); largest |residual| {summary.largest:.4g}",
          file=sys.stderr)
    if out is not None and out != outputs.STDOUT:
        print(f"{PROG}: wrote {out}", file=sys.stderr)
    if args.plot:
        from . import _plots

        x, residual0 = chart.arrays()
        _plots.control_chart(
            args.plot, residual0=residual0, spe=scorer.model.spe, column0=column0,
            x=x, x_label=args.index_column,
            title=f"kavelin-score: {os.path.basename(name)} against "
                  f"{os.path.basename(args.model)}: {summary.outside} of {n} samples beyond ±SPE")
        print(f"{PROG}: wrote {outputs.shown(args.plot)}", file=sys.stderr)
    return 0


def main(argv=None):
    return _common.run_main(PROG, _main, argv)


if __name__ == "__main__":
    sys.exit(main())
