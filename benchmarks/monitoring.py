#!/usr/bin/env python
"""Detection quality of kavelin's alarm next to PCA with Q and T².

    python benchmarks/monitoring.py             # every data set, three splits
    python benchmarks/monitoring.py --quick     # one split, 300 epochs

On data sets that ship inside scikit-learn (no download), each split:

* shuffles the rows with the split's seed, trains kavelin on 70 % of them
  (`AutoencoderMonitor`, default calibration: 20 % of those
  rows held out of training to fit the limits on) and keeps 30 % as new data;
  kavelin is the library's estimator, fitted as the command fits it;
* (the layer: input, the mean of input and code width, code width; the code
  width is PCA's component count, or a third of it with --code third)
* fits the baseline on the same rows: scikit-learn PCA on standardised data
  with the components for 90 % of the variance, fitted on the same training
  rows, its Q (SPE) and Hotelling T² limits fitted on the same calibration
  rows (Box's g·χ²(h) for Q, the F limit for T²), each at the confidence as
  is classic ("pca"), and each at its square root so that the alarm holds it,
  as kavelin's limits are ("pca Šidák");
* scores the held-out rows as they are (false-alarm rate) and copies of them
  with one fault each, for every column in turn: a step of +3σ, a drift from
  0 to +6σ over the rows, the variance times nine (deviations from the mean
  times three) and a broken correlation (the column permuted over the rows);
  σ and the mean are the training rows'. A fault's detection rate is the share
  of its rows in alarm.

kavelin's alarm is the `alarm` column of `kavelin-score` (Q, T² or the first
column beyond its limit; Q and T² each fitted at the square root of the
confidence); PCA's is Q or T² beyond its limit. The table gives
the mean over splits; "others" is the mean over every column but the first,
with the lowest column in brackets.
"""

import argparse
import sys
import time
import warnings

import numpy as np
import pandas as pd

from kavelin_monitor import AutoencoderMonitor
from kavelin_monitor import stats as monitor
from kavelin_monitor.notices import KavelinWarning

CONFIDENCE = 0.99
TRAIN_SHARE = 0.7
FAULTS = ("step", "drift", "variance", "permuted")
KINDS = ("q_out", "t2_out", "out_of_limit")


def data_sets():
    from sklearn import datasets

    return {
        "iris": datasets.load_iris(as_frame=True).data,
        "wine": datasets.load_wine(as_frame=True).data,
        "diabetes": datasets.load_diabetes(as_frame=True, scaled=False).data,
        "breast_cancer": datasets.load_breast_cancer(as_frame=True).data,
    }


def faulty(rows, kind, column, mean, sd, rng):
    x = rows.copy()
    n = len(x)
    if kind == "step":
        x[:, column] += 3 * sd[column]
    elif kind == "drift":
        x[:, column] += np.linspace(0.0, 6 * sd[column], n)
    elif kind == "variance":
        x[:, column] = mean[column] + 3 * (x[:, column] - mean[column])
    elif kind == "permuted":
        x[:, column] = rng.permutation(x[:, column])
    return x


class Pca:
    """The classic detector: PCA on standardised data, Q and T² limits."""

    def __init__(self, train_rows, calibration_rows, confidence=CONFIDENCE):
        from sklearn.decomposition import PCA
        from sklearn.preprocessing import StandardScaler

        self.scaler = StandardScaler().fit(train_rows)
        z = self.scaler.transform(train_rows)
        self.pca = PCA(n_components=0.9, svd_solver="full").fit(z)
        self.k = self.pca.n_components_
        q, t2 = self._stats(calibration_rows)
        mean, var = float(np.mean(q)), float(np.var(q, ddof=1))
        self.q_limit = monitor.box_limit(mean, var, confidence)[2]
        self.t2_limit = monitor.t2_limit(self.k, len(calibration_rows), confidence)

    def _stats(self, rows):
        z = self.scaler.transform(rows)
        scores = self.pca.transform(z)
        back = self.pca.inverse_transform(scores)
        q = np.sum((z - back) ** 2, axis=1)
        t2 = np.sum(scores ** 2 / self.pca.explained_variance_, axis=1)
        return q, t2

    def alarm(self, rows):
        q, t2 = self._stats(rows)
        return (q > self.q_limit) | (t2 > self.t2_limit)


class Kavelin:
    """The estimator fitted on the training rows, as kavelin-train fits it;
    its alarm column as kavelin-score writes it."""

    def __init__(self, frame, code_width, seed, epochs, calibration):
        p = frame.shape[1]
        if code_width is None:
            hidden = "auto"
        else:
            middle = (p + code_width) // 2
            hidden = (middle, code_width) if middle > code_width else (code_width,)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", KavelinWarning)
            self.monitor = AutoencoderMonitor(hidden=hidden, epochs=epochs, seed=seed,
                                              calibration=calibration).fit(frame)
        self.layer = self.monitor.model_.layer_widths()
        self.scorer = self.monitor.scorer()
        self.columns = list(frame.columns)
        self.split = monitor.split_rows(len(frame), calibration, seed=seed)

    def alarm(self, rows):
        return self.flags(rows)["alarm"]

    def flags(self, rows):
        scores = self.scorer.score(pd.DataFrame(rows, columns=self.columns))
        return {name: scores[name].to_numpy() for name in KINDS + ("alarm",) if name in scores}


CODE_WIDTHS = {
    "pca": lambda k: k,                       # PCA's component count
    "third": lambda k: max(2, (k + 2) // 3),  # a third of it, at least 2
    "auto": None,                             # the estimator's hidden="auto"
}


def one_split(name, frame, seed, epochs, code="pca", calibration=monitor.DEFAULT_CALIBRATION):
    rng = np.random.default_rng(seed)
    x = frame.to_numpy(dtype=np.float64)[rng.permutation(len(frame))]
    cut = int(round(TRAIN_SHARE * len(x)))
    train_rows, new_rows = x[:cut], x[cut:]
    mean, sd = train_rows.mean(axis=0), train_rows.std(axis=0, ddof=1)
    started = time.perf_counter()
    pca_probe = Pca(train_rows, train_rows)
    ours = Kavelin(pd.DataFrame(train_rows, columns=frame.columns),
                   CODE_WIDTHS[code](pca_probe.k) if CODE_WIDTHS[code] else None, seed,
                   epochs, calibration)
    seconds = time.perf_counter() - started
    split = ours.split
    pca = Pca(train_rows[split.train], train_rows[split.calibration])
    pca_sidak = Pca(train_rows[split.train], train_rows[split.calibration],
                    monitor.each_confidence(CONFIDENCE, 2))
    result = {"rows": len(x), "columns": x.shape[1], "layer": ours.layer, "pca_k": pca.k,
              "train_seconds": seconds, "calibration_rows": len(split.calibration)}
    flags = ours.flags(new_rows)
    result["kinds"] = {name: float(np.mean(flags.get(name, 0.0))) for name in KINDS}
    for who, detector in (("kavelin", ours), ("pca", pca), ("pca Šidák", pca_sidak)):
        result[(who, "false")] = float(np.mean(detector.alarm(new_rows)))
        for kind in FAULTS:
            rates = []
            for j in range(x.shape[1]):
                copy = faulty(new_rows, kind, j, mean, sd, np.random.default_rng(seed * 1000 + j))
                rates.append(float(np.mean(detector.alarm(copy))))
            result[(who, kind)] = rates
    return result


def table(results, confidence):
    target = 1.5 * (1 - confidence) + 0.02
    head = (f"{'data set':<14} {'rows×cols':>9} {'layer':<12} {'pca k':>5}  {'detector':<9} "
            f"{'false':>6}  {'step col0':>9}  {'step others':>17}  {'drift':>17}  "
            f"{'variance×9':>17}  {'permuted':>17}")
    lines = [head, "-" * len(head)]
    for name, splits in results.items():
        first = splits[0]
        for who in ("kavelin", "pca", "pca Šidák"):
            false = np.mean([s[(who, "false")] for s in splits])
            cells = [f"{100 * false:5.1f}%"]
            for kind in FAULTS:
                per_column = np.mean([s[(who, kind)] for s in splits], axis=0)
                others = per_column[1:]
                if kind == "step":
                    cells.append(f"{100 * per_column[0]:8.1f}%")
                    cells.append(f"{100 * others.mean():7.1f}% ({100 * others.min():5.1f}%)")
                else:
                    cells.append(f"{100 * per_column.mean():7.1f}% ({100 * per_column.min():5.1f}%)")
            shape = f"{first['rows']}×{first['columns']}"
            layer = ",".join(map(str, first["layer"])) if who == "kavelin" else ""
            k = str(first["pca_k"]) if who == "pca" else ""
            name_shown = name if who == "kavelin" else ""
            lines.append(f"{name_shown:<14} "
                         f"{shape if who == 'kavelin' else '':>9} {layer:<12} {k:>5}  "
                         f"{who:<9} {cells[0]:>6}  {cells[1]:>9}  {cells[2]:>17}  "
                         f"{cells[3]:>17}  {cells[4]:>17}  {cells[5]:>17}")
        ours_false = np.mean([s[("kavelin", "false")] for s in splits])
        kinds = {k: np.mean([s["kinds"][k] for s in splits]) for k in KINDS}
        lines.append(f"{'':<14} kavelin's false alarms {100 * ours_false:.2f}% against the "
                     f"target {100 * target:.2f}%: {'met' if ours_false <= target else 'MISSED'}"
                     f" (Q {100 * kinds['q_out']:.1f}%, T² {100 * kinds['t2_out']:.1f}%, "
                     f"first column {100 * kinds['out_of_limit']:.1f}%); calibration rows "
                     f"{first['calibration_rows']}")
    lines.append("")
    lines.append("rates are the share of held-out rows in alarm, mean over the splits; a fault's "
                 "figure is the mean over the columns (the lowest column in brackets); "
                 "'step others' leaves out the first column")
    return "\n".join(lines)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--quick", action="store_true", help="one split and 300 epochs")
    p.add_argument("--splits", type=int, default=3)
    p.add_argument("--epochs", type=int, default=800)
    p.add_argument("--only", help="comma-separated data sets")
    p.add_argument("--calibration", type=float, default=monitor.DEFAULT_CALIBRATION,
                   help="kavelin-train's --calibration share, also the baseline's (default "
                        f"{monitor.DEFAULT_CALIBRATION})")
    p.add_argument("--code", choices=sorted(CODE_WIDTHS), default="pca",
                   help="kavelin's code width: PCA's component count for 90 %% of the variance "
                        "(default) or a third of it")
    args = p.parse_args(argv)
    if args.quick:
        args.splits, args.epochs = 1, 300
    import torch

    torch.set_num_threads(1)
    sets = data_sets()
    if args.only:
        sets = {k: v for k, v in sets.items() if k in args.only.split(",")}
    results = {}
    for name, frame in sets.items():
        results[name] = []
        for seed in range(args.splits):
            results[name].append(one_split(name, frame, seed, args.epochs, args.code,
                                           args.calibration))
            print(f"{name}: split {seed} done in {results[name][-1]['train_seconds']:.1f} s",
                  file=sys.stderr, flush=True)
    print(f"confidence {CONFIDENCE}, {args.splits} split(s), {args.epochs} epochs, kavelin's "
          f"code width: {args.code}, calibration share {args.calibration:g}")
    print(table(results, CONFIDENCE))
    return 0


if __name__ == "__main__":
    sys.exit(main())
