#!/usr/bin/env python
"""Saying where: do the rankings name the variables a fault acts on?

    python benchmarks/diagnosis.py                      # classic files and simulated runs
    python benchmarks/diagnosis.py --data classic --seeds 0,1,2,3,4
    python benchmarks/diagnosis.py --json out.json --models ~/.cache/kavelin-bench/models

Two sets of Tennessee Eastman records:

* classic: the files benchmarks/tep.py reads (d00.dat, 500 normal rows, is
  all the detectors learn from; the faults' test records dNN_te.dat, 960
  rows, the fault from row 160);
* simulated: the runs of benchmarks/harness/tepsim.py that
  benchmarks/tep_plant.py uses (the five normal runs 1001-1005 joined to
  train on, one run per disturbance, seed 3000 + its number, onset at row
  160; x46 and x50, constant under the simulator's controller, left out).

Detectors, as benchmarks/tep.py builds them (confidence 0.99, --hidden
30,15, 800 epochs): kavelin static (calibration on 20 % of the rows, drawn
with the seed), kavelin time-ordered (the README's setting: --lags 1
--ewma 0.2 --calibration 0.4, --persist 2/3), PCA (standardised, components
for 90 % of the variance, limits on kavelin static's calibration rows).

For each fault with root variables (ROOTS, SIMULATED_ROOTS below, with their
sources), on every sample a detector alarms on after the onset each ranking
is judged: a root variable first (top 1), one among the first three (top 3);
and the same at the detector's first alarm after the onset. Over the
alarmed samples the rate is the mean over the faults of each fault's share
(each fault counts once); at the first alarm, the share of the faults; a
fault a detector never flags counts as missed.

Rankings of kavelin (`kavelin_monitor.diagnosis`; a lagged model's lag
copies are one variable):

* shares: each column's share of Q over its calibration share, the ranking
  of kavelin-score before the reconstruction-based contributions (a lag
  copy names its variable);
* q, t2, alarm: the fall of Q, of T², of the alarm's combined index
  Q/Q_limit + T²/T²_limit (the smoothed statistics' limits for a smoothed
  alarm) when the variable alone is reconstructed through the network, in
  closed form; :exact minimised instead;
* +smoothed: the EWMA of the contributions (the model's λ; --lam for a
  static model); +stuck: the tags the stuck-tag finding names first;
  +keep1: each episode's leader at its first alarm kept first over the
  episode;
* default: alarm+stuck+keep1, smoothed for a smoothed alarm; kavelin-score:
  the same as the library's scorer computes it (ScoreStream(explain=True)
  and diagnosis.Leaders: the smoothing over the window of rows that carry
  at least 1e-4 of the weight, the network's Q and T² that the alarm's own
  flags watch); "the alarm's statistics": the same through the statistics
  the alarm is raised by (for a time-ordered model, the one-step-ahead
  prediction errors' Q and T²);
* first movers: the variables in an excursion out of their band at the first
  alarm, earliest first.

PCA, on its own alarms: the complete decomposition of Q (each variable's
squared residual) and the reconstruction-based contributions to the combined
index (Alcala and Qin, Automatica 45, 2009). |z|: the variables by their
largest standardised value, on the alarms of kavelin static.

The stuck-tag finding is judged on its own too: the faults it names a root
in after the onset (and how many samples after), and the columns it names
on normal records (classic: d00_te and rows 1-160 of every fault record;
simulated: the eight unseen normal runs 2001-2008), each with whether the
value is held at an end of its training range.
"""

import argparse
import json
import os
import sys
import time
import warnings

for _name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_name, "1")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

import tep  # noqa: E402
from kavelin_monitor import ModelFile, Scorer, diagnosis, dynamics  # noqa: E402
from kavelin_monitor import stats as monitor  # noqa: E402
from kavelin_monitor.contributors import calibration_shares, least_share, ratios  # noqa: E402
from kavelin_monitor.monitoring import q_spread  # noqa: E402
from kavelin_monitor.scoring import raw_index  # noqa: E402

ONSET = tep.ONSET
TOP = 3

# The variables each fault acts on first, numbered as in the classic files
# (x1-x41 the measurements XMEAS(1)-XMEAS(41), x42-x52 the manipulated
# variables XMV(1)-XMV(11)). The disturbance is Downs and Vogel's (Computers
# & Chemical Engineering 17, 1993, Table 8, IDV(1)-IDV(20)); fault 21 is
# Chiang, Russell and Braatz's (Fault Detection and Diagnosis in Industrial
# Systems, Springer 2001, Table 8.4: the valve of stream 4 fixed at its
# steady-state position). The roots are the measurements of the stream or
# unit the disturbance enters and the manipulated variable of the loop that
# acts on it there, as Chiang, Russell and Braatz describe the faults
# (chapter 8: fault 1 raises C and lowers A in stream 4 and the loop answers
# with the A feed of stream 1; fault 5 steps the condenser's cooling water
# flow; fault 10 moves the stripper temperature). Faults 3, 9 and 15 are left
# out as undetectable in these data (the usual practice), 13 (a drift of the
# kinetics) and 16-20 (unknown) name no variable. The table was written
# before any ranking was measured on it and has not changed since.
ROOTS = {
    1: ("A/C feed ratio, B composition constant (stream 4), step",
        ["x1", "x4", "x44", "x45"]),
    2: ("B composition, A/C ratio constant (stream 4), step", ["x24", "x30"]),
    4: ("reactor cooling water inlet temperature, step", ["x9", "x21", "x51"]),
    5: ("condenser cooling water inlet temperature, step", ["x11", "x22", "x52"]),
    6: ("A feed loss (stream 1), step", ["x1", "x44"]),
    7: ("C header pressure loss, reduced availability (stream 4), step", ["x4", "x45"]),
    8: ("A, B, C feed composition (stream 4), random variation",
        ["x4", "x23", "x24", "x25", "x45"]),
    10: ("C feed temperature (stream 4), random variation", ["x18", "x19", "x50"]),
    11: ("reactor cooling water inlet temperature, random variation", ["x9", "x21", "x51"]),
    12: ("condenser cooling water inlet temperature, random variation",
         ["x11", "x22", "x52"]),
    14: ("reactor cooling water valve, sticking", ["x9", "x21", "x51"]),
    21: ("the valve of stream 4 fixed at its steady-state position", ["x45"]),
}

# The simulator's disturbances (tep_studio.list_disturbances(): IDV 1-20 as
# Downs and Vogel's, 21-28 its own), with the variables each acts on by
# construction, by the same rule: faults 1-14 as above; 16-18 the heat
# transfer of the stripper, the reactor and the condenser (their
# temperatures, the cooling or steam flow that answers); 23-28 the
# pressure or flow of a feed or cooling water supply (that stream's flow and
# valve). Left out: 3, 9 (D feed temperature), 13 (kinetics), 15 (the
# separator's valve, which its controller absorbs), 19 (a group of valves it
# does not name), 20 (unknown), 21, 22 (feed temperatures no measurement
# follows directly).
SIMULATED_ROOTS = {
    **{f: ROOTS[f] for f in (1, 2, 4, 5, 6, 7, 8, 10, 11, 12, 14)},
    16: ("stripper heat transfer, random variation", ["x18", "x19", "x50"]),
    17: ("reactor heat transfer, random variation", ["x9", "x21", "x51"]),
    18: ("condenser heat transfer, random variation", ["x11", "x22", "x52"]),
    23: ("A feed pressure/flow (stream 1), random variation", ["x1", "x44"]),
    24: ("D feed pressure/flow (stream 2), random variation", ["x2", "x42"]),
    25: ("E feed pressure/flow (stream 3), random variation", ["x3", "x43"]),
    26: ("A and C feed pressure/flow (stream 4), random variation", ["x4", "x45"]),
    27: ("reactor cooling water pressure/flow, random variation", ["x9", "x21", "x51"]),
    28: ("condenser cooling water pressure/flow, random variation", ["x11", "x22", "x52"]),
}


# ---------------------------------------------------------------- rankings

def leaders(score, count=TOP):
    """Per row the count variables with the largest score, largest first
    (-1 past the variables that have one): score (rows, variables), NaN for
    a variable left out of the ranking."""
    s = np.where(np.isnan(score), -np.inf, score)
    order = np.argsort(-s, axis=1, kind="stable")[:, :count]
    ranked = np.take_along_axis(s, order, axis=1)
    return np.where(np.isfinite(ranked), order, -1)


class KavelinRanks:
    """Every kavelin ranking of one model on one record."""

    def __init__(self, model, record, columns, persist, lam_static, runs):
        self.model = model
        lags = model.lags
        p = len(columns)
        stream = Scorer(model, persist=persist).stream(explain=True)
        scores = stream.advance(pd.DataFrame(record, columns=columns))
        self.alarm = scores["alarm"].to_numpy(bool)
        # What kavelin-score ranks the alarms by: the stream's diagnosis, the
        # run's episodes.
        lead = diagnosis.Leaders(p)
        got = stream.explained
        self.scorer_order = lead.advance(got.values, got.fractions, self.alarm, got.stuck)
        # The same through the alarm's own statistics (for prediction errors, theirs).
        other = Scorer(model, persist=persist).stream(explain="alarm")
        other.advance(pd.DataFrame(record, columns=columns))
        got = other.explained
        self.alarm_order = diagnosis.Leaders(p).advance(got.values, got.fractions, self.alarm,
                                                        got.stuck)
        rows = dynamics.lagged(record, lags)
        self.rows = rows
        warm = len(record) - len(rows)
        self.pad = lambda a: np.concatenate([np.full((warm,) + a.shape[1:], np.nan), a])
        mon = model.monitoring
        res = model.network.residuals(rows)
        share = monitor.shares(res.normalised, mon.q_scale)
        normal = calibration_shares(q_spread(mon))
        self.share = self.pad(ratios(share, normal, least_share(normal)))
        self.variable_of = np.arange(len(model.columns)) % p
        self.rec = diagnosis.Reconstruction(model.network, mon.q_scale, mon.t2.mean,
                                            mon.t2.inverse, diagnosis.lag_groups(model.width,
                                                                                 lags))
        self.smoothed_alarm = mon.smoothed
        self.lam = mon.smoothing.lam if self.smoothed_alarm else lam_static
        # The network's Q and T² the alarm watches, each over its raw limit
        # (smoothed below for a smoothed alarm), as kavelin-score explains it.
        self.alarm_index = raw_index(mon)[0]
        self.stuck_tags = diagnosis.StuckTags(diagnosis.stuck_limits(runs),
                                              model.result["train_min"][:p],
                                              model.result["train_max"][:p])
        self.stuck = self.stuck_tags.leading(self.stuck_tags.advance(record), 0)
        self.stuck_tags.finish()
        self.frozen = np.where(self.stuck_tags.at_limit(record), -1, self.stuck)
        low = np.asarray(model.result["train_min"][:p])
        high = np.asarray(model.result["train_max"][:p])
        scale = mon.q_scale[:p] if mon.q_scale is not None else np.ones(p)
        out = diagnosis.out_of_band(rows[:, :p], res.normalised[:, :p] / scale, low, high)
        since = self.pad(diagnosis.Movers(p).advance(out).astype(float))
        self.since = np.where(np.isnan(since), -1, since)
        self._cache = {}

    def _index(self, which):
        return {"q": diagnosis.Index(1.0, 0.0), "t2": diagnosis.Index(0.0, 1.0),
                "alarm": self.alarm_index}[which]

    def rbc(self, which, exact=False):
        key = (which, exact)
        if key not in self._cache:
            c = (self.rec.exact if exact else self.rec.linear)(self.rows, self._index(which))
            self._cache[key] = (self.pad(c.values), self.pad(c.index[:, None])[:, 0])
        return self._cache[key]

    def ranked(self, method):
        """(rows, TOP) variable indices of a named ranking (see the module's
        description); -1 past what a row ranks, and on rows out of alarm for
        the episode rankings."""
        if method == "shares":
            order = leaders(self.share)
            return np.where(order >= 0, self.variable_of[np.maximum(order, 0)], -1)
        if method == "first movers":
            s = np.where(self.since >= 0, self.since, np.inf)
            order = np.argsort(s, axis=1, kind="stable")[:, :TOP]
            return np.where(np.isfinite(np.take_along_axis(s, order, axis=1)), order, -1)
        if method == "kavelin-score":
            return self.scorer_order
        if method == "kavelin-score, the alarm's statistics":
            return self.alarm_order
        if method == "default":
            method = "alarm+smoothed+stuck+keep1" if self.smoothed_alarm else "alarm+stuck+keep1"
        base, *parts = method.split("+")
        which, _, how = base.partition(":")
        values, index = self.rbc(which, exact=how == "exact")
        if "smoothed" in parts:
            tail = len(self.rows)
            values = self.pad(diagnosis.smoothed(values[-tail:], self.lam))
            index = self.pad(diagnosis.smoothed(index[-tail:, None], self.lam))[:, 0]
        keep = next((int(p[4:]) for p in parts if p.startswith("keep")), 0)
        movers = next((int(p[5:]) for p in parts if p.startswith("mover")), 0)
        with np.errstate(all="ignore"):
            fractions = values / index[:, None]
        ranking = diagnosis.Leaders(values.shape[1], count=TOP, keep=keep, movers=movers)
        stuck = (self.stuck if "stuck" in parts else self.frozen if "frozen" in parts
                 else None)
        return ranking.advance(values, fractions, self.alarm, stuck, self.since.astype(np.int64))


class PcaRanks:
    def __init__(self, pca, record):
        z = pca.scaler.transform(record)
        q, t2 = pca.stats(record)
        self.alarm = (q > pca.q_limit) | (t2 > pca.t2_limit)
        P = pca.pca.components_.T
        lam = pca.pca.explained_variance_
        residual = np.eye(P.shape[0]) - P @ P.T
        self.cd = np.square(z @ residual)
        phi = residual / pca.q_limit + (P / lam) @ P.T / pca.t2_limit
        self.rbc = np.square(z @ phi) / np.diag(phi)

    def ranked(self, method):
        return leaders(self.cd if method == "cd" else self.rbc)


# ---------------------------------------------------------------- judging

def judge(order, alarm, roots):
    """(top-1 share, top-3 share over the alarmed samples after the onset,
    top-1 at the first alarm, top-3 at the first alarm); None where the
    detector never alarms after the onset."""
    at = np.flatnonzero(alarm[ONSET:]) + ONSET
    if not len(at):
        return None
    hit = np.isin(order[at], roots)
    first, three = hit[:, :1].any(axis=1), hit.any(axis=1)
    return float(first.mean()), float(three.mean()), bool(first[0]), bool(three[0])


def summarise(per_fault):
    """The four rates over the faults (a fault never flagged counts 0)."""
    rows = [r or (0.0, 0.0, False, False) for r in per_fault.values()]
    return {"top1": float(np.mean([r[0] for r in rows])),
            "top3": float(np.mean([r[1] for r in rows])),
            "first_top1": float(np.mean([r[2] for r in rows])),
            "first_top3": float(np.mean([r[3] for r in rows]))}


KAVELIN_METHODS = ("shares", "q", "t2", "alarm", "alarm:exact", "alarm+smoothed", "alarm+stuck",
                   "alarm+smoothed+stuck", "alarm+stuck+keep1", "alarm+smoothed+stuck+keep1",
                   "alarm+frozen+keep1", "alarm+smoothed+frozen+keep1",
                   "default", "kavelin-score", "kavelin-score, the alarm's statistics",
                   "first movers")


class DataSet:
    """Records to train on and to judge: train (rows), records (the
    separate normal records train joins, their row counts), faults {fault:
    record}, roots {fault: (what, names)}, normal {name: record} (unseen
    normal records), columns."""

    def __init__(self, name, train, records, faults, roots, normal, columns):
        self.name, self.train, self.records = name, train, records
        self.faults, self.normal, self.columns = faults, normal, columns
        self.roots = {f: [columns.index(c) for c in names if c in columns]
                      for f, (_, names) in roots.items()}
        self.described = roots


def classic(cache=None):
    data = tep.load(cache)
    faults = {f: data[f] for f in ROOTS}
    normal = {"d00_te": data["d00_te"], **{f"d{f:02d}_te rows 1-160": data[f][:ONSET]
                                           for f in tep.FAULTS}}
    return DataSet("classic", data["d00"], [len(data["d00"])], faults, ROOTS, normal,
                   tep.COLUMNS)


def simulated(cache=None):
    from harness import tepsim

    fit_seeds = tepsim.TRAIN_SEEDS[:5]
    runs = [tepsim.Run(s) for s in fit_seeds + tepsim.TEST_SEEDS]
    runs += [tepsim.Run(tepsim.DISTURBANCE_SEED + d, d) for d in SIMULATED_ROOTS]
    tepsim.make(runs, cache)
    keep = [i for i, c in enumerate(tepsim.COLUMNS) if c not in tepsim.CONSTANT]
    columns = [tepsim.COLUMNS[i] for i in keep]
    fit = [tepsim.normal(s, cache)[:, keep] for s in fit_seeds]
    faults = {d: tepsim.disturbed(d, cache=cache)[:, keep] for d in SIMULATED_ROOTS}
    normal = {f"normal run {s}": tepsim.normal(s, cache)[:, keep] for s in tepsim.TEST_SEEDS}
    return DataSet("simulated", np.concatenate(fit), [len(x) for x in fit], faults,
                   SIMULATED_ROOTS, normal, columns)


def train_models(data, opts, seed):
    import torch

    from kavelin_monitor import AutoencoderMonitor
    from kavelin_monitor.notices import KavelinWarning

    torch.set_num_threads(1)
    frame = pd.DataFrame(data.train, columns=data.columns)
    out = {}
    lag_hidden = opts.lag_hidden or opts.hidden
    timed = (f"lags{opts.lags}-ewma{opts.ewma:g}-"
             + ("auto" if isinstance(lag_hidden, str) else ",".join(map(str, lag_hidden))))
    for who, settings, persist in (
            ("static", dict(calibration=tep.CALIBRATION), (1, 1)),
            ("time-ordered", dict(lags=opts.lags, ewma=opts.ewma, calibration=opts.tail_share,
                                  hidden=lag_hidden), (opts.k, opts.n))):
        # Models trained before the time-ordered settings were in the name
        # are those of lags 1, λ 0.2 and --hidden.
        name = who if who == "static" or timed == f"lags1-ewma0.2-{','.join(map(str, opts.hidden))}" \
            else f"{who}-{timed}"
        path = None if opts.models is None else os.path.join(
            opts.models, f"{data.name}-{name}-seed{seed}-{opts.epochs}.json")
        if path is not None and os.path.exists(path):
            out[who] = (ModelFile.load(path), persist)
            continue
        hidden = settings.pop("hidden", opts.hidden)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", KavelinWarning)
            est = AutoencoderMonitor(hidden=hidden if isinstance(hidden, str) else tuple(hidden),
                                     epochs=opts.epochs, seed=seed,
                                     confidence=opts.confidence, **settings).fit(frame)
        if path is not None:
            os.makedirs(opts.models, exist_ok=True)
            est.model_.save(path)
        out[who] = (est.model_, persist)
    return out


def stuck_check(data, model, runs):
    """The stuck-tag finding on the fault records (the first sample after the
    onset it names a root at) and on the normal records (every finding)."""
    p = len(data.columns)
    low, high = model.result["train_min"][:p], model.result["train_max"][:p]
    limits = diagnosis.stuck_limits(runs)

    def found(record):
        tags = diagnosis.StuckTags(limits, low, high)
        since = tags.advance(record)
        tags.finish()
        return tags.found, since

    faults = {}
    for f, record in data.faults.items():
        findings, since = found(record)
        hit = np.flatnonzero((since[ONSET:][:, data.roots[f]] >= 0).any(axis=1))
        faults[f] = {"root_named_after": int(hit[0]) if len(hit) else None,
                     "findings": [(data.columns[s.column], s.start, s.end, s.at_limit)
                                  for s in findings if s.end >= ONSET][:6]}
    normal = {name: [(data.columns[s.column], s.start, s.end, s.at_limit)
                     for s in found(record)[0]] for name, record in data.normal.items()}
    return {"faults": faults, "normal": normal}


def run_seed(data, opts, seed):
    models = train_models(data, opts, seed)
    runs = diagnosis.runs_of(data.train, records=data.records)
    split = monitor.split_rows(len(data.train), tep.CALIBRATION, seed=seed)
    pca = tep.Pca(data.train[split.train], data.train[split.calibration], opts.confidence)
    mean, std = data.train.mean(axis=0), data.train.std(axis=0, ddof=1)
    std = np.where(std > 0, std, 1.0)
    results = {}
    for who, (model, persist) in models.items():
        per = {m: {} for m in KAVELIN_METHODS}
        for f, record in data.faults.items():
            ranks = KavelinRanks(model, record, data.columns, persist, opts.lam, runs)
            for m in KAVELIN_METHODS:
                per[m][f] = judge(ranks.ranked(m), ranks.alarm, data.roots[f])
            if who == "static":
                z = np.abs((record - mean) / std)
                per.setdefault("|z|", {})[f] = judge(leaders(z), ranks.alarm, data.roots[f])
        for m, faults in per.items():
            name = m if m == "|z|" else f"kavelin {who}, {m}"
            results[name] = {"summary": summarise(faults), "faults": faults}
    for m in ("cd", "rbc"):
        faults = {f: judge(PcaRanks(pca, record).ranked(m), PcaRanks(pca, record).alarm,
                           data.roots[f]) for f, record in data.faults.items()}
        results[f"PCA, {m}"] = {"summary": summarise(faults), "faults": faults}
    return {"rankings": results, "stuck": stuck_check(data, models["static"][0], runs)}


# ---------------------------------------------------------------- the tables

def table(results, seeds):
    lines = ["| ranking | top 1 | top 3 | top 1, first alarm | top 3, first alarm |",
             "|---|---:|---:|---:|---:|"]
    for name in results[seeds[0]]["rankings"]:
        cells = []
        for key in ("top1", "top3", "first_top1", "first_top3"):
            v = [100 * results[s]["rankings"][name]["summary"][key] for s in seeds]
            cells.append(f"{min(v):.1f}" if max(v) - min(v) < 0.05
                         else f"{min(v):.1f}–{max(v):.1f}")
        lines.append(f"| {name} | " + " | ".join(cells) + " |")
    return "\n".join(lines)


def fault_table(data, results, seed, names):
    lines = ["| fault | roots | " + " | ".join(names) + " |",
             "|---:|---|" + "---:|" * len(names)]
    for f, (_, roots) in data.described.items():
        cells = []
        for n in names:
            r = results[seed]["rankings"][n]["faults"][f]
            cells.append("–" if r is None else f"{100 * r[1]:.0f}{'*' if r[3] else ''}")
        lines.append(f"| {f} | {', '.join(roots)} | " + " | ".join(cells) + " |")
    return "\n".join(lines)


def stuck_lines(results, seed):
    s = results[seed]["stuck"]
    named = {f: v["root_named_after"] for f, v in s["faults"].items()
             if v["root_named_after"] is not None}
    lines = ["stuck-tag finding, faults whose root it names (samples after the onset): "
             + (", ".join(f"{f} ({n})" for f, n in named.items()) or "none")]
    for f, v in s["faults"].items():
        if v["findings"]:
            lines.append(f"  fault {f}: " + "; ".join(
                f"{c} samples {a}-{b}{' (at a limit)' if lim else ''}"
                for c, a, b, lim in v["findings"]))
    flagged = {n: v for n, v in s["normal"].items() if v}
    lines.append(f"on {len(s['normal'])} normal records: "
                 + ("no finding" if not flagged else "; ".join(
                     f"{n}: " + ", ".join(f"{c} {a}-{b}{' (at a limit)' if lim else ''}"
                                          for c, a, b, lim in v) for n, v in flagged.items())))
    return "\n".join(lines)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--cache", help="where the records are kept (default $KAVELIN_BENCH_CACHE "
                                   "or ~/.cache/kavelin-bench)")
    p.add_argument("--data", choices=("classic", "simulated", "both"), default="both")
    p.add_argument("--seeds", type=lambda t: [int(x) for x in t.split(",")], default=[0])
    p.add_argument("--epochs", type=int, default=800)
    p.add_argument("--confidence", type=float, default=tep.CONFIDENCE)
    p.add_argument("--hidden", type=tep.parse_widths, default=[30, 15])
    p.add_argument("--lags", type=int, default=1)
    p.add_argument("--lag-hidden", type=lambda t: t if t == "auto" else tep.parse_widths(t),
                   default=None, help="time-ordered: hidden widths, or auto (default --hidden)")
    p.add_argument("--ewma", type=float, default=0.2)
    p.add_argument("--k", type=int, default=2)
    p.add_argument("--n", type=int, default=3)
    p.add_argument("--tail-share", type=float, default=0.4)
    p.add_argument("--lam", type=float, default=0.2,
                   help="λ of the smoothed contributions of a static model")
    p.add_argument("--models", help="a folder to keep the trained models in and reuse them "
                                    "from (a cache, never the repository)")
    p.add_argument("--json")
    opts = p.parse_args(argv)
    out = {}
    for maker in ((classic, simulated) if opts.data == "both"
                  else (classic,) if opts.data == "classic" else (simulated,)):
        started = time.perf_counter()
        data = maker(opts.cache)
        results = {s: run_seed(data, opts, s) for s in opts.seeds}
        out[data.name] = results
        print(f"Tennessee Eastman, {data.name}: {len(data.faults)} faults with roots, seeds "
              f"{','.join(map(str, opts.seeds))}, {opts.epochs} epochs; "
              f"{time.perf_counter() - started:.0f} s")
        print()
        print(table(results, opts.seeds))
        print()
        print(f"top 3 over the alarmed samples per fault, seed {opts.seeds[0]} (* a root "
              "in the top 3 at the first alarm):")
        print()
        names = [n for n in results[opts.seeds[0]]["rankings"]
                 if n.endswith(("shares", "kavelin-score", "first movers", "rbc", "|z|"))]
        print(fault_table(data, results, opts.seeds[0], names))
        print()
        print(stuck_lines(results, opts.seeds[0]))
        print()
    if opts.json:
        with open(opts.json, "w", encoding="utf-8") as fh:
            json.dump({d: {str(s): r for s, r in res.items()} for d, res in out.items()}, fh,
                      indent=1, default=str)
    return 0


if __name__ == "__main__":
    sys.exit(main())
