"""kavelin-score: score new data against a model file with NumPy alone, a
chunk at a time, writing as it goes."""

import collections
import concurrent.futures
import contextlib
import csv
import io
import os
import sys

from . import _common, monitor, outputs, tables
from ._common import CliError, whole_number
from .scoring import Scorer

PROG = "kavelin-score"
CHUNK_ROWS = 100_000
FORMATS = ("csv", "parquet")


def build_parser():
    p = _common.Parser(
        prog=PROG,
        description="Reconstruct each row of NEW with the model's network (NumPy only) and "
                    "report per sample the residual of every column, the statistics Q "
                    "(all-column squared prediction error) and T² (code layer) against their "
                    "limits, the first column's residual against ±SPE, and an alarm when any "
                    "of the three is beyond its limit. NEW is read and scored in chunks, so "
                    "files of any length take the same memory.")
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
                       help="write only the rows in alarm")
    which.add_argument("--summary-only", action="store_true",
                       help="write no scores, only the summary line")
    p.add_argument("--index-column", "--time-column", dest="index_column", metavar="NAME",
                   help="column passed through to the scores (an identifier or time stamp) and "
                        "used as the chart's x axis; never a process variable")
    p.add_argument("--chunk-size", type=whole_number("--chunk-size", 1), default=CHUNK_ROWS, metavar="ROWS",
                   help=f"rows read and scored at a time (default {CHUNK_ROWS})")
    p.add_argument("--plot", metavar="CHART.png",
                   help="also draw the control chart (Q, T² and the first column's residual)")
    p.add_argument("--contributions", metavar="CHART.png",
                   help="also draw each column's share of Q in the alarms (or in --sample)")
    p.add_argument("--sample", type=whole_number("--sample", 0, "a sample number (0 for the first row)"), metavar="N",
                   help="draw the contributions of sample N (counted from 0) instead")
    p.add_argument("--report", metavar="REPORT.html",
                   help="also write a self-contained HTML report: model, limits, charts, the "
                        "alarms and their largest contributors")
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


def score_file(scorer, data, options, chunk_rows, handle=None, fmt="csv", alarms_only=False,
               series=False, sample=None):
    """Score the table at data chunk by chunk; scores go to handle (a binary
    file) when given. Returns the data's name and the run's monitor.Tally
    (with the statistics per sample for the charts when series is true)."""
    name, chunks = tables.read_chunks(data, options, chunk_rows)
    scorer.source = name
    tally = None
    writer = ScoresWriter(handle, fmt) if handle is not None else None
    try:
        for chunk in chunks:
            scores = scorer.score(chunk)
            if tally is None:  # a bare record knows its columns after the first chunk
                tally = monitor.Tally(scorer.columns, series=series, sample=sample)
            index = scorer.index_column
            tally.add(scores, scores[index].to_numpy() if index else None)
            if writer is not None:
                writer.write(scores[scores["alarm"].to_numpy()] if alarms_only else scores)
    except BaseException:
        if writer is not None:
            writer.abandon()
        raise
    if writer is not None:
        writer.close()
    return name, tally


def _main(argv):
    args = build_parser().parse_args(argv)
    options = tables.options_from(args)
    if args.summary_only and args.out is not None:
        raise CliError("--summary-only writes no scores; leave out --out")
    if args.sample is not None and not (args.contributions or args.report):
        raise CliError("--sample picks the sample of the contribution chart: give "
                       "--contributions CHART.png or --report REPORT.html with it")
    out = None if args.summary_only else (args.out or outputs.STDOUT)
    outputs.check_targets([("--out", out), ("--plot", args.plot),
                           ("--contributions", args.contributions), ("--report", args.report)],
                          inputs=[("model file", args.model), ("data file", args.data)])
    fmt = _format(args)
    if out is not None:
        _need_pyarrow()
    scorer = Scorer.load(args.model, index_column=args.index_column)
    scorer.decimal = options.decimal

    opened = outputs.open_output(out, binary=True) if out else contextlib.nullcontext()
    with opened as handle:
        name, tally = score_file(scorer, args.data, options, args.chunk_size, handle, fmt,
                                 args.alarms_only, series=bool(args.plot or args.report),
                                 sample=args.sample)
    if args.sample is not None and tally.sample_row is None:
        raise CliError(f"--sample {args.sample}: {name} has {tally.rows} samples "
                       f"(0 to {tally.rows - 1}); the scores are written, no chart")
    model, column0 = scorer.model, scorer.first_column
    if model.monitoring is None:
        print(f"{PROG}: note: {args.model} holds no Q or T² limits (written before "
              "kavelin-train fitted them): only the first column is checked, against ±SPE",
              file=sys.stderr)
    print(f"{PROG}: {tally.rows} samples of {name}; "
          f"{tally.line(model.spe, model.monitoring, column0)}", file=sys.stderr)
    if out is not None and out != outputs.STDOUT:
        print(f"{PROG}: wrote {out}", file=sys.stderr)
    drawing = dict(model=model, tally=tally, column0=column0, x_label=args.index_column,
                   title=f"{os.path.basename(name)} against {os.path.basename(args.model)}")
    if args.plot:
        from . import _plots

        _plots.control_chart(args.plot, **drawing)
        print(f"{PROG}: wrote {outputs.shown(args.plot)}", file=sys.stderr)
    if args.contributions:
        from . import _plots

        _plots.contribution_chart(args.contributions, **drawing)
        print(f"{PROG}: wrote {outputs.shown(args.contributions)}", file=sys.stderr)
    if args.report:
        from . import report

        report.write(args.report, data=name, model_path=args.model, **drawing)
        print(f"{PROG}: wrote {outputs.shown(args.report)}", file=sys.stderr)
    return 0


def main(argv=None):
    return _common.run_main(PROG, _main, argv)


if __name__ == "__main__":
    sys.exit(main())
