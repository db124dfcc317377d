#!/usr/bin/env python
"""Why kavelin's static alarm catches fewer faults than PCA on small tables:
variants of its statistics measured on the faults of benchmarks/monitoring.py.

    python benchmarks/monitoring_variants.py                 # wine and diabetes, 3 splits
    python benchmarks/monitoring_variants.py --only wine --splits 1

Same splits, rows and faults as benchmarks/monitoring.py. Beside kavelin's
alarm and PCA (Šidák: Q and T² each at the square root of the confidence)
it measures, from the same trained network:

* each of kavelin's flags alone (Q, T², the first column against ±spe);
* "scaled Q": Q on the residuals divided by their per-column calibration
  spread (the model's residual_scale), so that every column counts alike
  whatever the min-max scale did to it; its limit Box's g·χ²(h) on the
  calibration rows at the square root of the confidence, joined with the
  model's T² (and the first column) as the alarm is;
* "at PCA's rate": the alarm and the scaled-Q alarm with one threshold on
  the statistics over their limits moved until the new normal rows are in
  alarm as often as PCA's; this looks at the new rows and serves only to
  compare detection at equal false alarms;
* the code width: PCA's count for 90 % of the variance (the monitoring
  benchmark's default), a third of it, and the count for 95 %.

Nothing in the library changes; every variant is computed here from the
scorer's columns and the model file.
"""

import argparse
import os
import sys

for _name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_name, "1")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import monitoring as mb  # noqa: E402
from kavelin_monitor import stats as monitor  # noqa: E402


class Variants:
    """kavelin's flags and the scaled-Q alarm, from one trained model."""

    def __init__(self, ours, calibration_rows, confidence):
        self.ours = ours
        mon = ours.scorer.model.monitoring
        self.scale = np.asarray(mon.residual_scale, dtype=np.float64)
        self.scale = np.where(self.scale > 0, self.scale, 1.0)
        q = self._scaled_q(self._scores(calibration_rows))
        each = monitor.each_confidence(confidence, 2)
        self.limit = monitor.box_limit(float(np.mean(q)), float(np.var(q, ddof=1)), each)[2]

    def _scores(self, rows):
        return self.ours.scorer.score(pd.DataFrame(rows, columns=self.ours.columns))

    def _scaled_q(self, s):
        r = np.column_stack([s[f"residual_{c}"].to_numpy() for c in self.ours.columns])
        return np.sum(np.square(r / self.scale), axis=1)

    def ratios(self, rows):
        """Per row, the largest of each statistic over its limit: for the
        alarm as it is and for the scaled-Q alarm (both alarm above 1)."""
        s = self._scores(rows)
        mon, spe = self.ours.scorer.model.monitoring, self.ours.scorer.model.spe
        r0 = np.abs(s[f"residual_{self.ours.columns[0]}"].to_numpy()) / spe
        t2 = s["t2"].to_numpy() / mon.t2.limit if "t2" in s else np.zeros(len(s))
        plain = np.maximum.reduce([s["q"].to_numpy() / mon.q.limit, t2, r0])
        scaled = np.maximum.reduce([self._scaled_q(s) / self.limit, t2, r0])
        return {"alarm": plain, "scaled_q_alarm": scaled}

    def flags(self, rows):
        s = self._scores(rows)
        out = {k: s[k].to_numpy(dtype=bool) for k in ("alarm", "q_out", "t2_out", "out_of_limit")
               if k in s}
        scaled = self._scaled_q(s) > self.limit
        out["scaled_q"] = scaled
        out["scaled_q_alarm"] = scaled | out.get("t2_out", False) | out["out_of_limit"]
        out["scaled_q_alarm_no_col0"] = scaled | out.get("t2_out", False)
        return out


WIDTHS = {
    "k90": lambda x: mb.Pca(x, x).k,
    "third": lambda x: max(2, (mb.Pca(x, x).k + 2) // 3),
    "k95": lambda x: _k(x, 0.95),
}


def _k(x, share):
    from sklearn.decomposition import PCA
    from sklearn.preprocessing import StandardScaler

    return int(PCA(n_components=share, svd_solver="full").fit(
        StandardScaler().fit_transform(x)).n_components_)


def one_split(frame, seed, epochs, width):
    rng = np.random.default_rng(seed)
    x = frame.to_numpy(dtype=np.float64)[rng.permutation(len(frame))]
    cut = int(round(mb.TRAIN_SHARE * len(x)))
    train_rows, new_rows = x[:cut], x[cut:]
    mean, sd = train_rows.mean(axis=0), train_rows.std(axis=0, ddof=1)
    code = WIDTHS[width](train_rows)
    ours = mb.Kavelin(pd.DataFrame(train_rows, columns=frame.columns), code, seed, epochs,
                      monitor.DEFAULT_CALIBRATION)
    split = ours.split
    variants = Variants(ours, train_rows[split.calibration], mb.CONFIDENCE)
    pca = mb.Pca(train_rows[split.train], train_rows[split.calibration],
                 monitor.each_confidence(mb.CONFIDENCE, 2))

    # The same alarms with one threshold on the ratios moved so that the new
    # normal rows are in alarm as often as PCA's (an oracle: it looks at the
    # new rows, only to compare detection at equal false alarms).
    target = float(np.mean(pca.alarm(new_rows)))
    normal = variants.ratios(new_rows)
    cut = {k: float(np.quantile(v, 1.0 - target)) for k, v in normal.items()}

    def rates(rows):
        got = {k: float(np.mean(v)) for k, v in variants.flags(rows).items()}
        got["pca"] = float(np.mean(pca.alarm(rows)))
        for k, v in variants.ratios(rows).items():
            got[f"{k} at PCA's rate"] = float(np.mean(v > cut[k]))
        return got

    result = {"code": code, "layer": ours.layer, "false": rates(new_rows)}
    for kind in mb.FAULTS:
        result[kind] = [rates(mb.faulty(new_rows, kind, j, mean, sd,
                                        np.random.default_rng(seed * 1000 + j)))
                        for j in range(x.shape[1])]
    return result


COLUMNS_SHOWN = ("alarm", "q_out", "t2_out", "out_of_limit", "scaled_q", "scaled_q_alarm",
                 "scaled_q_alarm_no_col0", "pca", "alarm at PCA's rate",
                 "scaled_q_alarm at PCA's rate")


def summary(name, width, splits):
    lines = [f"{name}, code width {width} (layer {','.join(map(str, splits[0]['layer']))}), "
             f"{len(splits)} split(s)",
             "| detector | false | step col0 | step others | drift | variance×9 | permuted |",
             "|---|---:|---:|---:|---:|---:|---:|"]
    for who in COLUMNS_SHOWN:
        cells = [f"{100 * np.mean([s['false'][who] for s in splits]):.1f}%"]
        for kind in mb.FAULTS:
            per = np.mean([[c[who] for c in s[kind]] for s in splits], axis=0)
            if kind == "step":
                cells += [f"{100 * per[0]:.1f}%", f"{100 * per[1:].mean():.1f}%"]
            else:
                cells.append(f"{100 * per.mean():.1f}%")
        lines.append(f"| {who} | " + " | ".join(cells) + " |")
    return "\n".join(lines)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--only", default="wine,diabetes")
    p.add_argument("--splits", type=int, default=3)
    p.add_argument("--epochs", type=int, default=800)
    p.add_argument("--widths", default="k90,third,k95")
    opts = p.parse_args(argv)
    import torch

    torch.set_num_threads(1)
    sets = mb.data_sets()
    for name in opts.only.split(","):
        for width in opts.widths.split(","):
            splits = [one_split(sets[name], seed, opts.epochs, width)
                      for seed in range(opts.splits)]
            print(summary(name, width, splits), flush=True)
            print()
    return 0


if __name__ == "__main__":
    sys.exit(main())
