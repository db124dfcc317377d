"""Every sentence the tools say about a model or a scoring run, written
once: the training summary, the calibration line, the limits, the alarm
counts. Settings a sentence advises changing are named with
:func:`errors.setting`, so the commands show them as options."""

from __future__ import annotations

import math
from collections.abc import Hashable, Sequence
from typing import Any

import numpy as np

from ..contributors import Contributor
from ..diagnosis import Mover, Stuck
from ..episodes import Episode, Episodes
from ..errors import setting
from ..modelfile import ModelFile, allowance_words
from ..monitoring import Monitor, SelfCheck, alarm_flag_names
from ..monitoring.model import NO_PERSISTENCE, WORDS
from ..scoring import Tally
from ..stats import Split
from ..timestamps import shown


def number(value: float | None, form: str) -> str:
    return "not a number" if value is None else format(value, form)


def span(values: Sequence[float | None], form: str) -> str:
    shown = [v for v in values if v is not None]
    if not shown:
        return "not a number"
    return f"{min(shown):{form}} to {max(shown):{form}}"


def plural(count: int, word: str) -> str:
    return f"{count} {word}{'s' if count != 1 else ''}"


# ---------------------------------------------------------------- training

def calibration_line(split: Split, records: Sequence[str] = ()) -> str:
    """Which rows the limits are fitted on, as the training says before it
    starts; records: the names of the records, when there are several."""
    n = len(split.train) + (len(split.calibration) if split.held_out else 0)
    if not split.held_out:
        return (f"calibration: the Q and T² limits are fitted on the {n} training rows "
                f"({setting('calibration', 0)}); expect more alarms on new data than the "
                "confidence says")
    how = "the last rows" if split.tail else f"a random choice, seed {split.seed}"
    if split.blocks:
        left = sum(b - a for a, b in split.left_out)
        return (f"calibration: {len(split.calibration)} of {n + left} rows held out of "
                f"training to fit the Q and T² limits on, in {plural(len(split.blocks), 'block')} "
                "spread over the record: its last rows moved away from the rows before them"
                + (f" ({plural(left, 'row')} of blocks that moved as far left out)" if left
                   else ""))
    if split.records > 1 and records:
        others = (f", and {how} of each of the others (a share of {split.share:g})"
                  if split.share > 0 else "")
        return (f"calibration: {len(split.calibration)} of {n} rows held out of training to "
                f"fit the Q and T² limits on, across the {split.records} records: all of the "
                f"last, {records[-1]}{others}")
    return (f"calibration: {len(split.calibration)} of {n} rows ({how}) held out of training "
            "to fit the Q and T² limits on")


def fitted_on(mon: Monitor) -> str:
    """The calibration rows, as the limit descriptions name them."""
    cal = mon.calibration
    return f"{cal.get('rows')} {cal.get('fitted_on', 'calibration rows')}"


def q_limit(mon: Monitor) -> str:
    """Q's limit and how it was fitted."""
    if mon.q is None:
        return "none (see the warning above)"
    divided = ", each over its calibration spread" if mon.q_scale is not None else ""
    return (f"{mon.q.limit:.6g} at confidence {mon.statistic_confidence:.6g}  (sum of squared "
            f"normalised residuals over every column{divided}; Box's g·χ²(h) fitted on "
            f"{fitted_on(mon)}; "
            f"empirical quantile {mon.q.empirical_limit:.6g})")


def t2_limit(mon: Monitor) -> str:
    """T²'s limit and how it was fitted."""
    if mon.t2 is None:
        return "none (see the warning above)"
    t2 = mon.t2
    if mon.calibration.get("t2_reference") == "training rows":
        return (f"{t2.limit:.6g} at confidence {mon.statistic_confidence:.6g}  (Hotelling's T² "
                f"of the code layer over {plural(t2.rank, 'direction')}, centred on the "
                f"{t2.rows} training rows; the largest of the F limit {number(t2.f_limit, '.6g')}, "
                f"the training rows' leave-one-out fit {number(t2.loo_limit, '.6g')} "
                f"and Box's g·χ²(h) {number(t2.calibration_limit, '.6g')} of the T² of "
                f"{fitted_on(mon)}; empirical quantile {number(t2.empirical_limit, '.6g')})")
    return (f"{t2.limit:.6g} at confidence {mon.statistic_confidence:.6g}  (Hotelling's T² of "
            f"the code layer over {plural(t2.rank, 'direction')}; the larger of the F limit "
            f"{number(t2.f_limit, '.6g')} and the leave-one-out fit "
            f"{number(t2.loo_limit, '.6g')}, on {fitted_on(mon)})")


def confidence_line(mon: Monitor) -> str:
    first = ("the first column at its SPE limit" if mon.alarm_flags is None
             or "out_of_limit" in mon.alarm_flags
             else "the first column's ±SPE check reported beside the alarm, not in it")
    return (f"alarm confidence {mon.confidence:g}: Q and T² limits each at "
            f"{mon.statistic_confidence:.6g}, {first}")


def smoothed_limit(mon: Monitor, name: str) -> str | None:
    """The limit of the smoothed "q" or "t2" and how it was fitted, or None
    when the model does not smooth it."""
    fit = None if mon.smoothing is None else mon.smoothing.limit(name)
    if fit is None:
        return None
    assert mon.smoothing is not None
    if mon.smoothing.predictors is None:
        return (f"{fit.limit:.6g} at confidence {fit.confidence:.6g}  (EWMA at λ = {fit.lam:g} "
                f"from the calibration mean {fit.mean:.6g}; its variance allows for the "
                f"statistic's autocorrelation over {fit.rows} calibration rows, correlation "
                f"time {fit.correlation_time:.3g} rows)")
    records = mon.calibration.get("records")
    count = len(records) if isinstance(records, list) and records else 1
    share, how = allowance_words(fit, count)
    if name == "level":
        return (f"{fit.limit:.6g} at confidence {fit.confidence:.6g}  (EWMA at λ = {fit.lam:g} of "
                f"Q itself, from its calibration mean {fit.mean:.6g}: the level a step leaves, "
                f"which a prediction error shows only at its onset; its variance allows for "
                f"Q's autocorrelation over {fit.rows} calibration rows and for a level {share} "
                f"away from that mean: {how})")
    return (f"{fit.limit:.6g} at confidence {fit.confidence:.6g}  (EWMA at λ = {fit.lam:g} of "
            f"the one-step-ahead prediction errors' statistic, from its calibration mean "
            f"{fit.mean:.6g}; its variance allows for the autocorrelation left over "
            f"{fit.rows} calibration rows and for a level {share} away from that mean: "
            f"{how})")


def training_summary(model: ModelFile) -> str:
    """What the run gave, for a reader: the limit, R², and per column the
    residuals in that column's units next to its training range."""
    result: dict[str, Any] = model.result
    columns = model.columns or []
    out = [
        f"SPE limit: {number(result['spe'], '.6g')}  (3 x RMS residual of '{columns[0]}' on "
        "the normalised scale; a sample is out of limit when that residual is beyond ±SPE)",
        f"R²: {number(result.get('r2'), '.6f')}  (normalised data against its reconstruction)",
        "residuals (observed − reconstructed) on the training data, each column in its own "
        "units; 3·std/range is on the column's 0-1 scale:",
    ]
    width = max(len("column"), *(len(c) for c in columns))
    ranges = [f"{number(lo, '.4g')} to {number(hi, '.4g')}"
              for lo, hi in zip(result["train_min"], result["train_max"])]
    rwidth = max(len("training range"), *(len(r) for r in ranges))
    out.append(f"  {'column':<{width}}  {'training range':<{rwidth}}  {'mean':>10} {'min':>10} "
               f"{'max':>10} {'3·std':>10} {'3·std/range':>11}")
    for i, name in enumerate(columns):
        lo, hi, s3 = result["train_min"][i], result["train_max"][i], result["pre_s"][i]
        share = (f"{s3 / (hi - lo):.1%}" if None not in (s3, lo, hi) and hi - lo > 0 else "-")
        stats = " ".join(f"{number(result[key][i], '.4g'):>10}"
                         for key in ("pre_ave", "pre_min", "pre_max", "pre_s"))
        out.append(f"  {name:<{width}}  {ranges[i]:<{rwidth}}  {stats} {share:>11}")
    gaps = missing_line(model)
    if gaps is not None:
        out.append(gaps)
    restarts = model.restarts
    if restarts is not None and restarts["count"] > 1:
        chosen = restarts["seeds"].index(restarts["chosen_seed"])
        out.append(
            f"restarts: {restarts['count']} from seed {model.seed}; reconstruction error "
            f"on the {restarts['scored_on']} {span(restarts['errors'], '.4g')}, SPE limit "
            f"{span(restarts['limits'], '.4g')}, R² {span(restarts['r2'], '.3f')}; kept seed "
            f"{restarts['chosen_seed']} (error {number(restarts['errors'][chosen], '.4g')})")
    mon = model.monitoring
    if mon is not None:
        out.append(confidence_line(mon))
        out.append(f"Q limit: {q_limit(mon)}")
        out.append(f"T² limit: {t2_limit(mon)}")
        for name, word in (("q", "Q"), ("t2", "T²"), ("level", "raw Q")):
            text = smoothed_limit(mon, name)
            if text is not None:
                out.append(f"smoothed {word} limit: {text}")
        out.append(f"alarm: {alarm_rule(mon)}")
        check = SelfCheck.from_entry(mon.calibration.get("self_check"), mon.confidence)
        if check is not None:
            out.append(check.line())
    return "\n".join(out)


# Per-column counts named in one line, at the most (the model file has them all).
COUNTS_SHOWN = 8


def _counts(counts: dict[str, int]) -> str:
    ranked = sorted(counts.items(), key=lambda item: -item[1])
    shown = ", ".join(f"'{name}' {n}" for name, n in ranked[:COUNTS_SHOWN])
    more = len(ranked) - COUNTS_SHOWN
    return shown + (f" and {more} more columns" if more > 0 else "")


def missing_line(model: ModelFile) -> str | None:
    """What the training did with missing cells, or None when it met none."""
    entry = model.missing or {}
    counts: dict[str, int] = entry.get("missing_cells") or {}
    if not counts:
        return None
    rows, dropped = entry.get("rows"), entry.get("dropped_rows", 0)
    cells = sum(counts.values())
    line = f"missing values: {plural(cells, 'cell')} ({_counts(counts)}); "
    held: dict[str, int] = entry.get("held_cells") or {}
    if entry.get("policy") == "hold":
        line += (f"{plural(sum(held.values()), 'cell')} held at the last value for at most "
                 f"{plural(int(entry.get('hold_limit', 0)), 'sample')}"
                 + (f" ({_counts(held)})" if held else "") + "; ")
    line += f"{dropped} of {rows} rows dropped"
    if model.lags and dropped:
        line += "; no row is lagged across a dropped one"
    return line


def recalibration_summary(model: ModelFile, previous: ModelFile) -> str:
    """What a recalibration gave: the period, each limit before and after,
    and the self-check."""
    mon, old = model.monitoring, previous.monitoring
    assert mon is not None and old is not None
    records = mon.calibration.get("records") or []
    period = ", ".join(f"{r.get('name')} ({plural(int(r.get('calibration_rows') or 0), 'row')})"
                       for r in records if isinstance(r, dict))
    out = [f"recalibrated on {plural(int(mon.calibration.get('rows') or 0), 'row')} of a later "
           f"normal period: {period}; the network is the one trained, the limits it replaces are "
           "kept in the model file (monitoring.calibration.previous)"]
    before, after = old.limits_entry(), mon.limits_entry()
    for name, word in (("q", "Q"), ("t2", "T²"), ("q_ewma", "smoothed Q"),
                       ("t2_ewma", "smoothed T²")):
        if name in after or name in before:
            out.append(f"{word} limit: {number(before.get(name), '.6g')} → "
                       f"{number(after.get(name), '.6g')}")
    out.append(f"alarm: {alarm_rule(mon)}")
    check = SelfCheck.from_entry(mon.calibration.get("self_check"), mon.confidence)
    if check is not None:
        out.append(check.line())
    return "\n".join(out)


# ---------------------------------------------------------------- scoring

def count(tally: Tally, name: str) -> str:
    """A flag's count and its share of the samples."""
    k, n = tally.counts[name], tally.rows
    return f"{k} ({100.0 * k / n:.1f}%)" if n else "0"


def first_in_alarm(mon: Monitor | None) -> bool:
    """Whether the first column's check against ±SPE is part of the alarm
    (in model files written before it was kept out, and in bare records)."""
    return "out_of_limit" in alarm_flag_names(mon)


def alarm_line(tally: Tally, spe: float, mon: Monitor | None, column0: str) -> str:
    """The summary: count and share of each kind of alarm, and the columns
    that contribute most to Q in the alarms. The first column's check is
    counted here only when it is part of the alarm (else first_column_line)."""
    kinds = []
    if "q_out" in tally.present and mon is not None and mon.q is not None:
        kinds.append(f"Q beyond its limit {mon.q.limit:.4g}: {count(tally, 'q_out')}")
    if "t2_out" in tally.present and mon is not None and mon.t2 is not None:
        kinds.append(f"T² beyond its limit {mon.t2.limit:.4g}: {count(tally, 't2_out')}")
    if first_in_alarm(mon):
        kinds.append(f"'{column0}' beyond the SPE limit ±{spe:.4g}: "
                     f"{count(tally, 'out_of_limit')} (largest |residual| "
                     f"{tally.largest_residual0:.4g})")
    for name, word in (("q_ewma_out", "smoothed Q"), ("t2_ewma_out", "smoothed T²")):
        if name in tally.present:
            kinds.append(f"{word} beyond its limit: {count(tally, name)}")
    text = f"alarms {count(tally, 'alarm')}" + ("; " + ", ".join(kinds) if kinds else "")
    # With the diagnosis each episode names its own leaders (episodes_lines):
    # a mean over every alarm of the record would mix its events.
    top = [] if tally.explained is not None else tally.leading()
    if top:
        text += f"; largest shares of Q in the alarms: {contributors(top)}"
    return text


def first_column_line(tally: Tally, spe: float, mon: Monitor | None,
                      column0: str) -> str | None:
    """The first column's own check when it is reported beside the alarm,
    not in it (None when it is part of the alarm: alarm_line counts it)."""
    if first_in_alarm(mon):
        return None
    k = tally.counts["out_of_limit"]
    return (f"beside the alarm, the first column's own check: '{column0}' beyond the SPE "
            f"limit ±{spe:.4g} on {plural(k, 'sample')}"
            + (f" ({100.0 * k / tally.rows:.1f}%)" if tally.rows else "")
            + f", {tally.spe_in_alarm} of them in alarm (largest |residual| "
            f"{tally.largest_residual0:.4g})")


def period(tally: Tally) -> str:
    """What was scored: 'samples 0 to 575 (2018-01-02 00:05:00 to
    2018-01-04 00:00:00)', or 'no sample'."""
    if not tally.rows:
        return "no sample"
    text = f"{plural(tally.rows, 'sample')}"
    if tally.first_label is not None:
        text = (f"{shown(tally.first_label)} to {shown(tally.last_label)}: {text} "
                f"(0 to {tally.rows - 1})")
    else:
        text += f", 0 to {tally.rows - 1}"
    return text


def state_line(tally: Tally) -> str:
    """The plant's state over the run, first thing a reader sees: the share
    in alarm, the episodes, and whether the run ended in one."""
    alarms, episodes = tally.counts["alarm"], tally.episodes
    if not alarms:
        return ("no sample in alarm: the plant stayed within the model's limits "
                "throughout")
    text = (f"{alarms} of {plural(tally.rows, 'sample')} in alarm "
            f"({100.0 * alarms / tally.rows:.1f}%), in {plural(episodes.count, 'episode')}")
    last = episodes.kept[-1] if episodes.kept and len(episodes.kept) == episodes.count else None
    if last is not None and tally.rows - 1 - last.end <= episodes.gap:
        text += f"; still in alarm at the end, since {since(last)}"
    return text


def ratio(value: float) -> str:
    """A share against its calibration share: ×3.1, ×0.42, ×15."""
    # Two figures below 1 and one decimal below 10, as each rounds.
    return (f"×{value:.2g}" if value < 0.995 else f"×{value:.1f}" if value < 9.95
            else f"×{value:.0f}")


# Said where no variable leads: every alarm's row lacks its contributions
# (a value missing, a statistic that is no number, a model that follows them).
NO_CONTRIBUTOR = "none (no contribution available)"


def contributors(top: Sequence[Contributor]) -> str:
    """Leading columns as 'flow 40% (×3.1), temp 12% (×1.9)': the share of
    Q, then its ratio to the calibration share when the model has one; with
    the diagnosis 'valve (stuck since 06:05), flow 40%': why a variable leads
    besides its share, else the share of the alarm's statistic that
    correcting it alone removes ('unavailable' where none can be said)."""
    def one(c: Contributor) -> str:
        if c.note is not None:
            return f"{c.column} ({c.note})"
        if not math.isfinite(c.share):
            return f"{c.column} (contribution unavailable)"
        return (f"{c.column} {100.0 * c.share:.0f}%"
                + (f" ({ratio(c.ratio)})" if c.ratio is not None else ""))

    return ", ".join(one(c) for c in top) if top else NO_CONTRIBUTOR


def movers(moved: Sequence[Mover]) -> str:
    """The first movers as 'flow since 2018-01-02 06:05:00 (sample 72), level
    since ...', earliest first."""
    return ", ".join(f"{m.column} since {place(m.since, m.since_label)}" for m in moved)


def movers_brief(moved: Sequence[Mover], layout: str | None) -> str:
    """The first movers for a table cell: 'flow 06:05, level 01-02 23:50'
    (the time of day, the date too when it differs from the first's), or
    'flow (sample 72)' without time stamps."""
    first = _time(moved[0].since_label, layout) if moved else None
    out = []
    for m in moved:
        t = _time(m.since_label, layout)
        if t is None:
            out.append(f"{m.column} ({place(m.since, m.since_label)})")
        else:
            same = first is not None and t.date() == first.date()
            out.append(f"{m.column} {t.strftime('%H:%M' if same else '%m-%d %H:%M')}")
    return ", ".join(out)


def stuck_groups(found: Sequence[Stuck]) -> list[list[Stuck]]:
    """The findings, each run that starts right after another of its column
    joined to it (readings that come in steps), in the order of their first
    sample."""
    groups: list[list[Stuck]] = []
    last: dict[int, list[Stuck]] = {}
    for s in sorted(found, key=lambda s: (s.start, s.column)):
        group = last.get(s.column)
        if group is not None and s.start == group[-1].end + 1:
            group.append(s)
            continue
        last[s.column] = [s]
        groups.append(last[s.column])
    return groups


def stuck_line(runs: Sequence[Stuck], column: str, longest: int | None) -> str:
    """A stuck tag, or one whose readings came in steps: its span, what it
    held, and against what."""
    s, end = runs[0], runs[-1]
    held = ("held" if s.at_limit is None
            else "held at or beyond an end of its training range" if s.at_limit
            else "held mid-range")
    what = (f"at {s.value:.6g}" if len(runs) == 1
            else f"in {len(runs)} steps of {min(r.samples for r in runs)} to "
                 f"{max(r.samples for r in runs)} samples (its readings came in steps)")
    return (f"'{column}' {held} {what} from {place(s.start, s.start_label)} to "
            f"{place(end.end, end.end_label)} ({plural(end.end - s.start + 1, 'sample')}"
            + (f"; its longest run in training was {plural(longest, 'sample')}"
               if longest is not None else "") + ")")


def stuck_lines(tally: Tally, model: ModelFile) -> list[str]:
    """The summary's stuck tags, one line each (none for a model that does
    not watch them)."""
    watch = tally.stuck
    if watch is None or not watch.count:
        return []
    runs = model.unchanged_runs
    names = tally.variables
    groups = stuck_groups(watch.found)
    head = (f"{plural(len(groups), 'stuck tag')}: a column holding one value for longer than "
            "its training record ever did and chance repeats explain")
    if watch.count > len(watch.found):
        head += f" (the first {len(watch.found)} of {watch.count} runs named)"
    return [head] + ["  " + stuck_line(g, names[g[0].column],
                                       None if runs is None else int(runs.longest[g[0].column]))
                     for g in groups]


def model_warnings(model: ModelFile) -> list[str]:
    """One line per warning kavelin-train gave and kept in the model file."""
    return [f"the model was trained with a warning: {w}" for w in model.warnings or []]


def _at(sample: int, label: Hashable | None) -> str:
    return f"{sample}" + (f" ({shown(label)})" if label is not None else "")


def place(sample: int, label: Hashable | None) -> str:
    """A row as an operator reads it: '2018-01-03 11:45:00 (sample 428)', or
    'sample 428' without an index column."""
    if label is None:
        return f"sample {sample}"
    return f"{shown(label)} (sample {sample})"


def since(e: Episode) -> str:
    """When an episode began (see place)."""
    return place(e.start, e.start_label)


def alarm_state(e: Episode | None, layout: str | None) -> str:
    """The live state line of a plant in alarm, in the episode e (layout
    reads its time stamps)."""
    if e is None:
        return "in alarm"
    length = duration(e.start_label, e.end_label, layout)
    so_far = (f", {length} so far" if length not in (None, "–")
              else f", {plural(e.in_alarm, 'sample')} in alarm so far")
    return f"in alarm since {since(e)}{so_far}; leading {contributors(e.top)}"


def normal_state(normal_since: str | None, last_end: str | None) -> str:
    """The live state line of a plant within its limits."""
    text = "normal" + (f" since {normal_since}" if normal_since else "")
    return text + (f"; the last episode ended at {last_end}" if last_end else "")


def warming_up_state(lags: int) -> str:
    return (f"warming up: the model joins each row by the {plural(lags, 'row')} before it, "
            "so the first rows have no statistics")


def episode_span(e: Episode) -> str:
    """'samples 2040 (08:00) to 2539 (17:35)'."""
    return f"samples {_at(e.start, e.start_label)} to {_at(e.end, e.end_label)}"


def stamp_layout(tally: Tally) -> str | None:
    """The layout the index column's time stamps were read with (None when
    the column holds none, or was not read as stamps)."""
    stamps = tally.stamps
    return stamps.layout if stamps is not None and stamps.stamps else None


def _time(label: Hashable | None, layout: str | None) -> Any:
    """label as a pandas Timestamp when it is a time stamp (text read with
    layout, the one the column's stamps were read with), else None."""
    import pandas as pd

    if isinstance(label, (np.datetime64, pd.Timestamp)):
        return None if pd.isna(label) else pd.Timestamp(label)
    if layout is None or label is None:
        return None
    stamp = pd.to_datetime(str(label).strip(), format=layout, errors="coerce")
    return None if pd.isna(stamp) else stamp


def duration(start: Hashable | None, end: Hashable | None, layout: str | None) -> str | None:
    """The time from start to end as '45 min', '3 h 05 min', '2 d 4 h' ('–'
    for none); None when they are not both time stamps."""
    a, b = _time(start, layout), _time(end, layout)
    if a is None or b is None:
        return None
    seconds = (b - a).total_seconds()
    minutes = round(seconds / 60)
    if seconds <= 0:
        return "–"
    if seconds < 60:
        return f"{seconds:.0f} s"
    if minutes < 60:
        return f"{minutes} min"
    hours, minutes = divmod(minutes, 60)
    if hours < 24:
        return f"{hours} h {minutes:02d} min"
    days, hours = divmod(hours, 24)
    return f"{days} d {hours} h"


def episode_when(e: Episode, layout: str | None) -> str:
    """An episode's span as briefly as it reads: '2018-01-03 10:35 to 11:15'
    (the date once when both ends share it), else 'samples 414 to 422'."""
    a, b = _time(e.start_label, layout), _time(e.end_label, layout)
    if a is None or b is None:
        if e.start_label is None:
            return f"sample {e.start}" if e.start == e.end else f"samples {e.start} to {e.end}"
        return f"{shown(e.start_label)} to {shown(e.end_label)}"
    form = "%H:%M:%S" if a.second or b.second else "%H:%M"
    start = str(a.strftime(f"%Y-%m-%d {form}"))
    if a == b:
        return start
    end = b.strftime(form if a.date() == b.date() else f"%Y-%m-%d {form}")
    return f"{start} to {end}"


def episode_line(e: Episode) -> str:
    peak_t2 = "" if math.isnan(e.peak_t2) else f", peak T² {e.peak_t2:.4g}"
    text = (f"episode {e.number}: {episode_span(e)}: {plural(e.samples, 'sample')}, "
            f"{e.in_alarm} in alarm, peak Q {e.peak_q:.4g}{peak_t2}; leading "
            f"{contributors(e.top)}")
    if e.explained is not None:
        text += f"; at its first alarm {contributors(e.first)}"
        if e.moved_first:
            text += f"; moved first {movers(e.moved_first)}"
    return text


def explained_line(explained: str) -> str:
    """What the diagnosis's shares are of."""
    return (f"leading variables: the share of the alarm's statistic ({explained}) that "
            "correcting each variable alone (all its lag copies) removes; over an episode, "
            "the leader of its first alarm first, then its stuck tags")


def gap_rule(gap: int) -> str:
    return (f"more than {plural(gap, 'normal sample')} in a row end an episode" if gap
            else "any normal sample ends an episode")


def episodes_lines(episodes: Episodes) -> list[str]:
    """The episodes in the summary: their count, then the largest few."""
    if not episodes.count:
        return []
    largest = episodes.largest()
    head = f"{plural(episodes.count, 'alarm episode')} ({gap_rule(episodes.gap)})"
    if episodes.count > 1:
        head += (f"; the {len(largest)} with the most samples in alarm:"
                 if len(largest) < episodes.count else ", largest first:")
    lines = [head] + ["  " + episode_line(e) for e in largest]
    if episodes.explained is not None:
        lines.append("  " + explained_line(episodes.explained))
    return lines


def no_limits_note(model_path: str) -> str:
    return (f"note: {model_path} holds no Q or T² limits (written before kavelin-train fitted "
            "them): only the first column is checked, against ±SPE")


def in_time_lines(tally: Tally, model: ModelFile, persist: tuple[int, int]) -> list[str]:
    """What the summary says of a scoring in time: the rows that warmed up,
    how the alarm is joined, and what persistence (the rule the scoring
    kept) implies."""
    lines = []
    if model.lags:
        if tally.warmup >= tally.rows:
            lines.append(f"no sample could be scored: the model joins each row by the "
                         f"{plural(model.lags, 'row')} before it, and the data has "
                         f"{plural(tally.rows, 'row')}")
        else:
            first = ("the first row of the record has no predecessor" if model.lags == 1 else
                     f"the first {model.lags} rows of the record have too few predecessors")
            lines.append(f"{plural(tally.warmup, 'sample')} warming up ({first}: no "
                         "statistics, never an alarm)")
    mon = model.monitoring
    smoothing = model.smoothing
    if mon is not None and smoothing is not None and smoothing.smoothed:
        if smoothing.predictors is not None:
            lines.append(f"the alarm uses Q of the one-step-ahead prediction errors smoothed "
                         f"at λ = {smoothing.lam:g} against a limit fitted for it (their T² "
                         "smoothed beside it); a record's first "
                         f"{plural(smoothing.predictors.order, 'row')} with statistics have "
                         "no prediction")
        else:
            lines.append(f"the alarm uses Q and T² smoothed at λ = {smoothing.lam:g} against "
                         "limits fitted for the smoothed statistics")
    k, n = persist
    if (k, n) != (1, 1):
        from ..dynamics import persistence_rate

        whose = (" (the model's)" if mon is not None and mon.persist == (k, n) else "")
        text = (f"persistence {k} of {n}{whose}: an alarm when {k} of the last {n} samples are "
                "beyond a limit")
        if mon is not None:
            rate = persistence_rate(1.0 - mon.confidence, k, n)
            text += (f"; at the model's confidence {mon.confidence:g} that is {100 * rate:.3g}% "
                     "of normal samples if their flags were independent (runs in time make "
                     "it more)")
        lines.append(text)
    return lines


def moved_line(tally: Tally) -> str | None:
    """The columns left out as constant in training that move in the scored
    data (which the model does not watch), in one line; None if none does."""
    moved = tally.moves.moved()
    if not moved:
        return None
    parts = [f"'{name}', left out as constant at {m.value:.6g} in training, moves in "
             f"{plural(m.samples, 'sample')} (largest |change| {m.largest:.4g})"
             for name, m in moved.items()]
    return "note: " + "; ".join(parts) + ": the model does not watch " + (
        "it" if len(parts) == 1 else "them")


# Sensor findings named one a line, at the most.
SPANS_SHOWN = 10


def missing_lines(tally: Tally, can_score: bool, given: Sequence[str] = (),
                  seen: dict[str, int] | None = None) -> list[str]:
    """What scoring did with missing values: the rows scored with estimates,
    the rows left without statistics, each variable missing for longer than
    the hold limit, and texts given as missing that no cell held."""
    out = []
    if tally.incomplete:
        out.append(f"missing values: {plural(tally.incomplete, 'row')} scored with "
                   f"{'its' if tally.incomplete == 1 else 'their'} missing values estimated "
                   "through the model, against limits for the values present")
    if tally.unscored:
        first = ""
        if tally.first_unscored is not None:
            sample, label = tally.first_unscored
            first = f" (the first: sample {_at(sample, label)})"
        why = ("too few values present to estimate the rest" if can_score else
               "missing values, which this model file cannot score (it holds no reference "
               "rows: train it again)")
        out.append(f"{plural(tally.unscored, 'row')} with {why}{first}: no statistics, never "
                   "in alarm")
    spans = tally.spans
    if spans is not None and spans.count:
        for span in sorted(spans.found, key=lambda s: (s.first, s.column))[:SPANS_SHOWN]:
            end = "" if span.ended else " (still missing at the end)"
            out.append(f"sensor: '{span.column}' missing for {plural(span.samples, 'sample')}, "
                       f"samples {_at(span.first, span.first_label)} to "
                       f"{_at(span.last, span.last_label)}{end}: longer than the hold limit "
                       f"of {plural(spans.limit, 'sample')}")
        if spans.count > SPANS_SHOWN:
            out.append(f"sensor: {spans.count - SPANS_SHOWN} more spans longer than the hold "
                       "limit")
    unseen = [t for t in given if not (seen or {}).get(t)]
    if unseen:
        out.append(f"note: {setting('na-values')} names "
                   f"{', '.join(repr(t) for t in unseen)}, which no cell scored holds")
    return out


def result_line(model: ModelFile, written: str) -> str:
    """The one line of a quiet training: where the model went and its limits."""
    mon = model.monitoring
    parts = [f"wrote {written}", f"layer {','.join(map(str, model.layer_widths()))}",
             f"R² {number(model.result.get('r2'), '.4f')}", f"SPE limit {model.spe:.4g}"]
    if mon is not None:
        parts.append(f"Q limit {mon.q.limit:.4g}" if mon.q is not None else "no Q limit")
        parts.append(f"T² limit {mon.t2.limit:.4g}" if mon.t2 is not None else "no T² limit")
    parts.append(f"{plural(len(model.warnings or []), 'warning')}")
    return "; ".join(parts)


def alarm_rule(mon: Monitor | None) -> str:
    """Which statistics beyond their limits make a sample's alarm, and the
    persistence rule the model keeps."""
    if mon is None:
        return "the first column's residual beyond ±SPE (the model holds no Q or T² limit)"
    names = mon.alarm_names()
    words = {**WORDS, "out_of_limit": "the first column's residual"}
    predicted = mon.smoothing is not None and mon.smoothing.predictors is not None
    if predicted:
        words = {name: f"{word} of the one-step-ahead prediction errors"
                 if name.endswith("_ewma_out") else word for name, word in words.items()}
    named = [words[f] for f in names]
    beside = [WORDS[f] for f in ("q_ewma_out", "t2_ewma_out")
              if predicted and f not in names and mon.holds(f)]
    if "out_of_limit" not in names:
        beside.append("the first column's check")
    text = (" or ".join(named) + " beyond " + ("its limit" if len(named) == 1 else
                                               "their limits")
            + ("" if not beside else f"; {' and '.join(beside)} "
               f"{'is' if len(beside) == 1 else 'are'} shown beside the alarm"))
    if mon.persist != NO_PERSISTENCE:
        k, n = mon.persist
        text += f"; an alarm when {k} of the last {n} samples are"
    return text
