"""The HTML report of a scoring run: one self-contained file (pictures as
data URIs, no script, no link to anything) that can be mailed or archived and
opened in any browser without network access."""

from __future__ import annotations

import base64
import html
import math
import os
from collections.abc import Sequence
from typing import Any

from .. import outputs
from ..episodes import Episode
from ..modelfile import ModelFile
from ..scoring import AlarmRow, Tally
from ..timestamps import shown as stamp_text
from . import pictures, words

STYLE = """
body { font-family: sans-serif; margin: 1.5em auto; max-width: 1150px; color: #222; }
h1 { font-size: 1.35em; } h2 { font-size: 1.1em; margin-top: 1.6em; }
table { border-collapse: collapse; font-size: 0.9em; }
th, td { border: 1px solid #ccc; padding: 0.25em 0.6em; text-align: left; vertical-align: top; }
th { background: #f2f2f2; }
td.num { text-align: right; font-variant-numeric: tabular-nums; }
img { max-width: 100%; border: 1px solid #ddd; }
.note { color: #666; font-size: 0.9em; }
.warning { background: #fdf2e9; border-left: 4px solid #c0392b; padding: 0.4em 0.8em; }
#verdict { font-size: 1.15em; font-weight: bold; padding: 0.4em 0.8em; }
#verdict.alarm { background: #fbe9e7; border-left: 6px solid #c0392b; }
#verdict.normal { background: #eaf5ea; border-left: 6px solid #2e7d32; }
#period { font-size: 1.05em; }
td.at { white-space: nowrap; }
#episodes, #all-episodes-table { font-size: 0.85em; }
details { margin-top: 1.6em; } summary { font-size: 1.1em; font-weight: bold; cursor: pointer; }
"""


def _e(value: Any) -> str:
    return html.escape(str(value), quote=True)


def _number(value: Any, digits: int = 4) -> str:
    if value is None or (isinstance(value, float) and not math.isfinite(value)):
        return "–"
    return f"{value:.{digits}g}"


def _picture(png: bytes | None, alt: str) -> str:
    data = base64.b64encode(png or b"").decode("ascii")
    return f'<img alt="{_e(alt)}" src="data:image/png;base64,{data}">'


def _rows(pairs: list[tuple[str, str]]) -> str:
    return "\n".join(f"<tr><th>{_e(k)}</th><td>{v}</td></tr>" for k, v in pairs)


def model_facts(model: ModelFile, model_path: str) -> list[tuple[str, str]]:
    """(name, HTML) pairs describing the model and how its limits were fitted."""
    mon = model.monitoring
    facts = [("model file", _e(model_path)),
             ("columns", _e(", ".join(model.columns or []))),
             ("layer", _e(",".join(map(str, model.layer_widths())))),
             ("R²", _e(_number(model.r2, 6)) + " (normalised training rows against their "
                                               "reconstruction)"),
             ("SPE limit", f"±{_e(_number(model.spe))} on the first column's normalised "
                           "residual (3 × its RMS on the training rows)")]
    if mon is None:
        facts.append(("Q and T²", "none: the model file was written before kavelin-train "
                                  "fitted them; only the first column is checked"))
        return facts
    cal = mon.calibration
    how = _e(words.fitted_on(mon))
    if cal.get("share"):
        how += (f" (share {_e(cal['share'])}, "
                + (f"{len(cal['blocks'])} blocks spread over the record"
                   if isinstance(cal.get("blocks"), list)
                   else "the last rows" if cal.get("tail") else f"random, seed {_e(cal.get('seed'))}")
                + ")")
    facts.append(("calibration", how))
    facts.append(("confidence", _e(f"{mon.confidence:g} for the alarm; Q and T² each at "
                                   f"{mon.statistic_confidence:.6g}")))
    facts.append(("Q limit", _e(words.q_limit(mon))))
    facts.append(("T² limit", _e(words.t2_limit(mon))))
    return facts


def _first_column_cell(row: AlarmRow, in_alarm: bool) -> str:
    if not row.beyond_spe:
        return "within"
    return "beyond" if in_alarm else "beyond (not in the alarm)"


def alarm_table(tally: Tally, label: str | None, *, first_in_alarm: bool = True,
                column0: str = "") -> str:
    head = ["sample"] + ([str(label)] if label is not None else []) + [
        "alarm", "Q", "T²", f"'{column0}' ±SPE" if column0 else "first column ±SPE",
        "first-column residual", "largest shares of Q"]
    lines = ["<table id=\"alarms\">",
             "<tr>" + "".join(f"<th>{_e(h)}</th>" for h in head) + "</tr>"]
    for row in tally.alarm_rows:
        cells = [f'<td class="num">{row.sample}</td>']
        if label is not None:
            cells.append(f"<td>{_e(stamp_text(row.label))}</td>")
        cells.append(f"<td>{_e(', '.join(row.kinds))}</td>")
        cells += [f'<td class="num">{_e(_number(v))}</td>' for v in (row.q, row.t2)]
        cells.append(f"<td>{_e(_first_column_cell(row, first_in_alarm))}</td>")
        cells.append(f'<td class="num">{_e(_number(row.residual0))}</td>')
        cells.append(f"<td>{_e(words.contributors(row.top))}</td>")
        lines.append("<tr>" + "".join(cells) + "</tr>")
    lines.append("</table>")
    shown, total = len(tally.alarm_rows), tally.counts["alarm"]
    if total > shown:
        lines.append(f'<p class="note">the first {shown} of {total} alarms; the scores file '
                     "has them all</p>")
    if total == 0:
        lines = ['<p>no sample is in alarm.</p>']
    return "\n".join(lines)


# The episodes listed in the report's first section; more are listed further down.
FIRST_EPISODES = 10


def _place(sample: int, label: Any) -> str:
    if label is None:
        return f'<td class="num">{sample}</td>'
    return f'<td class="at">{_e(stamp_text(label))} <span class="note">({sample})</span></td>'


def episode_table(episodes: Sequence[Episode], label: str | None, layout: str | None,
                  table_id: str = "episodes") -> str:
    """Episodes as a table: where each starts and ends (the index column's
    value with the sample number, or the sample), how long, its size, its
    peaks and the columns that lead it."""
    timed = any(words.duration(e.start_label, e.end_label, layout) is not None
                for e in episodes)
    explained = any(e.explained is not None for e in episodes)
    head = ["episode", "from", "to", *(["duration"] if timed else []), "samples",
            "in alarm", "peak Q", "peak T²", "leading variables",
            *(["at its first alarm", "moved first"] if explained else [])]
    lines = [f'<table id="{table_id}">',
             "<tr>" + "".join(f"<th>{_e(h)}</th>" for h in head) + "</tr>"]
    for e in episodes:
        cells = [f'<td class="num">{e.number}</td>', _place(e.start, e.start_label),
                 _place(e.end, e.end_label)]
        if timed:
            cells.append(f'<td class="at">'
                         f"{_e(words.duration(e.start_label, e.end_label, layout) or '–')}</td>")
        cells += [f'<td class="num">{v}</td>' for v in (e.samples, e.in_alarm)]
        cells += [f'<td class="num">{_e(_number(v))}</td>' for v in (e.peak_q, e.peak_t2)]
        cells.append(f"<td>{_e(words.contributors(e.top))}</td>")
        if explained:
            # The movers' times briefly: the first screen must hold the
            # episodes; the summary and the episodes file say them in full.
            cells.append(f"<td>{_e(words.contributors(e.first))}</td>")
            cells.append(f"<td>{_e(words.movers_brief(e.moved_first, layout) or '–')}</td>")
        lines.append("<tr>" + "".join(cells) + "</tr>")
    lines.append("</table>")
    return "\n".join(lines)


def first_episodes(tally: Tally) -> list[Episode]:
    """The episodes the first section lists: all of them up to
    FIRST_EPISODES, else those with the most samples in alarm, in time order."""
    kept = tally.episodes.kept
    if len(kept) <= FIRST_EPISODES:
        return list(kept)
    largest = sorted(kept, key=lambda e: (-e.in_alarm, -e.peak_q, e.start))[:FIRST_EPISODES]
    return sorted(largest, key=lambda e: e.start)


def state_section(tally: Tally, label: str | None, chart: bytes | None,
                  parts: bytes | None) -> str:
    """The first section: the period, the share in alarm, the episodes with
    their spans and leading variables, the control chart, and what leads the
    largest episodes."""
    episodes = tally.episodes
    alarmed = tally.counts["alarm"] > 0
    lines = ['<section id="state">', "<h2>State of the plant</h2>",
             f'<p id="period">{_e(words.period(tally))}</p>',
             f'<p id="verdict" class="{"alarm" if alarmed else "normal"}">'
             f"{_e(words.state_line(tally))}</p>"]
    if episodes.count:
        shown = first_episodes(tally)
        lines.append(f'<p class="note">{_e(words.plural(episodes.count, "episode"))} '
                     f"({_e(words.gap_rule(episodes.gap))})"
                     + (f"; the {len(shown)} with the most samples in alarm, in time order "
                        "(all of them under Episodes below)" if len(shown) < episodes.count
                        else "") + ".</p>")
        lines.append(episode_table(shown, label, words.stamp_layout(tally)))
    stuck = stuck_list(tally)
    if stuck:
        lines.append(stuck)
    lines.append(_picture(chart, "control chart: Q, T² and the first column's residual"))
    lines.append("<h3>What leads each episode</h3>")
    if parts is None:
        lines.append("<p>No sample is in alarm: there is nothing to attribute.</p>")
    else:
        if episodes.explained is not None:
            lines.append('<p class="note">Each bar is the share of the alarm\'s statistic '
                         f"({_e(episodes.explained)}) that correcting the variable alone (all "
                         "its lag copies) removes, averaged over the episode's alarms. The "
                         "leader of the episode's first alarm comes first, then the tags stuck "
                         "in it, then the others by their bars.</p>")
        else:
            lines.append('<p class="note">Each bar is a column\'s share of Q averaged over the '
                         "episode's alarms; the black tick is its share on the calibration rows, "
                         "so a bar far beyond its tick is a variable that moved. The columns are "
                         "ranked by that distance (×3: three times the calibration share).</p>")
        lines.append(_picture(parts, "the leading columns of each episode"))
        if episodes.count > len(charted_episodes(tally)):
            lines.append('<p class="note">The first episodes are drawn; the table names the '
                         "leading variables of every one.</p>")
    lines.append("</section>")
    return "\n".join(lines)


def stuck_list(tally: Tally) -> str:
    """The stuck tags of the run, one line each (empty when none is)."""
    watch = tally.stuck
    if watch is None or not watch.count:
        return ""
    groups = words.stuck_groups(watch.found)
    items = "".join(f"<li>{_e(words.stuck_line(g, tally.variables[g[0].column], None))}</li>"
                    for g in groups)
    more = (f'<p class="note">the first {len(watch.found)} of {watch.count} runs</p>'
            if watch.count > len(watch.found) else "")
    return (f'<p id="stuck"><b>{_e(words.plural(len(groups), "stuck tag"))}</b>: a column '
            "holding one value for longer than its training record ever did and chance "
            f"repeats explain</p><ul>{items}</ul>{more}")


# The episodes drawn one panel each; the table names the leaders of them all.
CHARTED_EPISODES = 3


def charted_episodes(tally: Tally) -> list[Episode]:
    """The episodes drawn one panel each: the first ones."""
    return tally.episodes.kept[:CHARTED_EPISODES]


def warnings(model: ModelFile) -> str:
    """The warnings kept in the model file."""
    return "\n".join(f'<p class="warning">{_e(line)}</p>' for line in words.model_warnings(model))


def render(*, model: ModelFile, tally: Tally, column0: str, title: str, data: str,
           model_path: str, x_label: str | None = None) -> str:
    """The report's HTML text; x_label names the index/time column, if any."""
    label = x_label
    mon = model.monitoring
    chart = pictures.control_chart(None, model=model, tally=tally, column0=column0, title=title,
                                   x_label=x_label)
    drawn = charted_episodes(tally)
    parts = (pictures.episode_contributions(None, model=model, episodes=drawn,
                                            columns=tally.columns, title=title,
                                            layout=words.stamp_layout(tally))
             if drawn else None)
    divided = (", each divided by its calibration spread first" if mon is not None
               and mon.q_scale is not None
               else "")
    first_in = words.first_in_alarm(mon)
    counts = [("samples", str(tally.rows)), ("in alarm", words.count(tally, "alarm"))]
    if mon is not None and mon.q is not None:
        counts.append(("Q beyond its limit", words.count(tally, "q_out")))
    if mon is not None and mon.t2 is not None:
        counts.append(("T² beyond its limit", words.count(tally, "t2_out")))
    for name, word in (("q_ewma_out", "smoothed Q beyond its limit"),
                       ("t2_ewma_out", "smoothed T² beyond its limit")):
        if name in tally.present:
            counts.append((word, words.count(tally, name)))
    counts.append((f"'{column0}' beyond ±SPE"
                   + ("" if first_in else " (beside the alarm, not in it)"),
                   words.count(tally, "out_of_limit")
                   + ("" if first_in else f", {tally.spe_in_alarm} of them in alarm")))
    warned = warnings(model)
    more = ""
    if tally.episodes.count > len(first_episodes(tally)):
        more = ("<section id=\"all-episodes\">\n<h2>Episodes</h2>\n"
                + episode_table(tally.episodes.kept, label, words.stamp_layout(tally),
                                "all-episodes-table")
                + (f'\n<p class="note">the first {len(tally.episodes.kept)} of '
                   f"{tally.episodes.count} episodes; an episodes file has them all</p>"
                   if tally.episodes.count > len(tally.episodes.kept) else "")
                + "\n</section>")
    return f"""<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>kavelin-score: {_e(title)}</title>
<style>{STYLE}</style>
</head>
<body>
<h1>kavelin-score report: {_e(title)}</h1>
{state_section(tally, label, chart, parts)}
{'<section id="warnings"><h2>Warnings from training</h2>' + warned + '</section>' if warned else ''}
<section id="alarms-section">
<h2>Alarms</h2>
<p class="note">The alarm: {_e(words.alarm_rule(mon))}. On the chart, Q is the sum of every
column's squared normalised residual{_e(divided)}; T² measures how far the code layer is from its
normal centre; the bottom panel is the first column's normalised residual against the model's
±SPE. Samples in alarm are red on every panel.</p>
<table id="counts">
{_rows(counts)}
</table>
<h3>The samples in alarm</h3>
{alarm_table(tally, label, first_in_alarm=first_in, column0=column0)}
</section>
{more}
<details id="model-section">
<summary>The model</summary>
<table id="model">
{_rows(model_facts(model, model_path))}
</table>
</details>
</body>
</html>
"""


def write(path: str | os.PathLike[str], **fields: Any) -> None:
    text = render(**fields)
    with outputs.open_output(path) as handle:
        handle.write(text)
