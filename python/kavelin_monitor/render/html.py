"""The HTML report of a scoring run: one self-contained file (pictures as
data URIs, no script, no link to anything) that can be mailed or archived and
opened in any browser without network access."""

from __future__ import annotations

import base64
import html
import math
import os
from typing import Any

from .. import outputs
from ..modelfile import ModelFile
from ..scoring import Tally
from ..stats import statistic_confidence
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
                + ("the last rows" if cal.get("tail") else f"random, seed {_e(cal.get('seed'))}")
                + ")")
    facts.append(("calibration", how))
    facts.append(("confidence", _e(f"{mon.confidence:g} for the alarm; Q and T² each at "
                                   f"{statistic_confidence(mon):.6g}")))
    facts.append(("Q limit", _e(words.q_limit(mon))))
    facts.append(("T² limit", _e(words.t2_limit(mon))))
    return facts


def alarm_table(tally: Tally, label: str | None) -> str:
    head = ["sample"] + ([str(label)] if label is not None else []) + [
        "alarm", "Q", "T²", "first-column residual", "largest shares of Q"]
    lines = ["<table id=\"alarms\">",
             "<tr>" + "".join(f"<th>{_e(h)}</th>" for h in head) + "</tr>"]
    for row in tally.alarm_rows:
        cells = [f'<td class="num">{row.sample}</td>']
        if label is not None:
            cells.append(f"<td>{_e(stamp_text(row.label))}</td>")
        cells.append(f"<td>{_e(', '.join(row.kinds))}</td>")
        cells += [f'<td class="num">{_e(_number(v))}</td>' for v in (row.q, row.t2, row.residual0)]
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


def episode_table(tally: Tally, label: str | None) -> str:
    """The alarm episodes, in order: where each starts and ends, its size,
    its peaks and the columns that lead it."""
    episodes = tally.episodes
    if not episodes.count:
        return "<p>no sample is in alarm, so no episode.</p>"
    where = ["first", "last"] + ([f"first {label}", f"last {label}"] if label is not None
                                 else [])
    head = ["episode", *where, "samples", "in alarm", "peak Q", "peak T²",
            "leading contributors"]
    lines = [f'<p class="note">{_e(words.plural(episodes.count, "episode"))} '
             f"({_e(words.gap_rule(episodes.gap))}).</p>",
             '<table id="episodes">',
             "<tr>" + "".join(f"<th>{_e(h)}</th>" for h in head) + "</tr>"]
    for e in episodes.kept:
        cells = [f'<td class="num">{v}</td>' for v in (e.number, e.start, e.end)]
        if label is not None:
            cells += [f"<td>{_e(e.start_label)}</td>", f"<td>{_e(e.end_label)}</td>"]
        cells += [f'<td class="num">{v}</td>' for v in (e.samples, e.in_alarm)]
        cells += [f'<td class="num">{_e(_number(v))}</td>' for v in (e.peak_q, e.peak_t2)]
        cells.append(f"<td>{_e(words.contributors(e.top))}</td>")
        lines.append("<tr>" + "".join(cells) + "</tr>")
    lines.append("</table>")
    if episodes.count > len(episodes.kept):
        lines.append(f'<p class="note">the first {len(episodes.kept)} of {episodes.count} '
                     "episodes; an episodes file has them all</p>")
    return "\n".join(lines)


def warnings(model: ModelFile) -> str:
    """The warnings kept in the model file, first thing on the page."""
    return "\n".join(f'<p class="warning">{_e(line)}</p>' for line in words.model_warnings(model))


def render(*, model: ModelFile, tally: Tally, column0: str, title: str, data: str,
           model_path: str, x_label: str | None = None) -> str:
    """The report's HTML text; x_label names the index/time column, if any."""
    label = x_label
    chart = pictures.control_chart(None, model=model, tally=tally, column0=column0, title=title,
                                 x_label=x_label)
    parts = pictures.contribution_chart(None, model=model, tally=tally, column0=column0,
                                      title=title)
    mon = model.monitoring
    divided = (", each divided by its calibration spread first" if mon is not None
               and mon.q_scale is not None
               else "")
    counts = [("samples", str(tally.rows)), ("in alarm", words.count(tally, "alarm"))]
    if mon is not None and mon.q is not None:
        counts.append(("Q beyond its limit", words.count(tally, "q_out")))
    if mon is not None and mon.t2 is not None:
        counts.append(("T² beyond its limit", words.count(tally, "t2_out")))
    counts.append((f"'{column0}' beyond ±SPE", words.count(tally, "out_of_limit")))
    return f"""<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>kavelin-score: {_e(title)}</title>
<style>{STYLE}</style>
</head>
<body>
<h1>kavelin-score report: {_e(data)}</h1>
{warnings(model)}
<h2>Model</h2>
<table id="model">
{_rows(model_facts(model, model_path))}
</table>
<h2>Samples</h2>
<table id="counts">
{_rows(counts)}
</table>
<h2>Control chart</h2>
<p class="note">Q is the sum of every column's squared normalised residual{_e(divided)}; T² measures how far
the code layer is from its normal centre; the bottom panel is the first column's normalised
residual against the model's ±SPE. Samples in alarm are red on every panel: {_e(words.alarm_rule(mon))}.</p>
{_picture(chart, "control chart: Q, T² and the first column's residual")}
<h2>Contributions to Q</h2>
<p class="note">Each bar is a column's share of Q; the black tick is its share on the calibration
rows. A bar far beyond its tick names the variable that moved: the columns are ranked by that
distance, the share over the tick's (×3 is three times the calibration share), here and in the
tables.</p>
{_picture(parts, "contributions of the columns to Q")}
<h2>Episodes</h2>
{episode_table(tally, label)}
<h2>Alarms</h2>
{alarm_table(tally, label)}
</body>
</html>
"""


def write(path: str | os.PathLike[str], **fields: Any) -> None:
    text = render(**fields)
    with outputs.open_output(path) as handle:
        handle.write(text)
