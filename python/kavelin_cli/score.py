"""kavelin-score: score new data against a model file with NumPy alone."""

import os
import sys

import numpy as np

from . import _common, modelfile, outputs
from ._common import CliError

PROG = "kavelin-score"


def build_parser():
    p = _common.Parser(
        prog=PROG,
        description="Reconstruct each row of NEW with the model's network (NumPy only) and "
                    "report its residuals, its squared prediction error and whether the "
                    "first column's normalised residual is beyond the SPE limit.")
    p.add_argument("model", metavar="MODEL.json", help="model file written by kavelin-train")
    p.add_argument("data", metavar="NEW", help="CSV file (or .parquet / .pq) to score")
    p.add_argument("--out", metavar="SCORES.csv",
                   help="where to write the per-sample scores (default: standard output)")
    p.add_argument("--plot", metavar="CHART.png", help="also draw the control chart")
    return p


def select(model, frame, path):
    """The model's columns of frame (by name; by position for a bare record)."""
    if model.columns is not None:
        missing = [c for c in model.columns if c not in frame.columns.map(str)]
        if missing:
            raise CliError(f"{path} lacks column{'s' if len(missing) > 1 else ''} "
                           f"{', '.join(repr(c) for c in missing)} of the model")
        columns = model.columns
    else:
        columns = _common.numeric_columns(frame)
        if len(columns) != model.width:
            raise CliError(f"width mismatch: the model takes {model.width} columns, "
                           f"{path} has {len(columns)} numeric columns")
    return columns, _common.column_matrix(frame, columns, path)


def score_table(model, columns, matrix):
    import pandas as pd

    res = modelfile.residuals(model, matrix)
    data = {f"error_{c}": res.error[:, i] for i, c in enumerate(columns)}
    data["spe"] = res.spe
    data[f"residual_norm_{columns[0]}"] = res.normalised[:, 0]
    data["out_of_limit"] = np.abs(res.normalised[:, 0]) > model.spe
    frame = pd.DataFrame(data)
    frame.index.name = "sample"
    return frame


def _main(argv):
    args = build_parser().parse_args(argv)
    outputs.check_targets([("--out", args.out or outputs.STDOUT), ("--plot", args.plot)])
    model = modelfile.load(args.model)
    frame = _common.read_table(args.data)
    columns, matrix = select(model, frame, args.data)
    scores = score_table(model, columns, matrix)

    with outputs.open_output(args.out or outputs.STDOUT) as handle:
        scores.to_csv(handle)
    residual0 = scores[f"residual_norm_{columns[0]}"].to_numpy()
    outside = int(scores["out_of_limit"].sum())
    n = len(scores)
    print(f"{PROG}: {n} samples of {args.data}; {outside} ({100.0 * outside / n:.1f}%) beyond "
          f"the SPE limit ±{model.spe:.4g} on '{columns[0]}' (normalised residual); "
          f"largest |residual| {float(np.max(np.abs(residual0))):.4g}", file=sys.stderr)
    if args.out and args.out != outputs.STDOUT:
        print(f"{PROG}: wrote {args.out}", file=sys.stderr)
    if args.plot:
        from . import _plots

        _plots.control_chart(
            args.plot, residual0=residual0, spe=model.spe, column0=columns[0],
            title=f"kavelin-score: {os.path.basename(args.data)} against "
                  f"{os.path.basename(args.model)}: {outside} of {n} samples beyond ±SPE")
        print(f"{PROG}: wrote {outputs.shown(args.plot)}", file=sys.stderr)
    return 0


def main(argv=None):
    return _common.run_main(PROG, _main, argv)


if __name__ == "__main__":
    sys.exit(main())
