"""The HTML report of a scoring run: one self-contained file (pictures as
data URIs, no script, no link to anything) that can be mailed or archived and
opened in any browser without network access."""

import base64
import html
import math

from . import _plots, monitor, outputs

STYLE = """
body { font-family: sans-serif; margin: 1.5em auto; max-width: 1150px; color: #222; }
h1 { font-size: 1.35em; } h2 { font-size: 1.1em; margin-top: 1.6em; }
table { border-collapse: collapse; font-size: 0.9em; }
th, td { border: 1px solid #ccc; padding: 0.25em 0.6em; text-align: left; vertical-align: top; }
th { background: #f2f2f2; }
td.num { text-align: right; font-variant-numeric: tabular-nums; }
img { max-width: 100%; border: 1px solid #ddd; }
.note { color: #666; font-size: 0.9em; }
"""


def _e(value):
    return html.escape(str(value), quote=True)


def _number(value, digits=4):
    if value is None or (isinstance(value, float) and not math.isfinite(value)):
        return "–"
    return f"{value:.{digits}g}"


def _picture(png, alt):
    data = base64.b64encode(png).decode("ascii")
    return f'<img alt="{_e(alt)}" src="data:image/png;base64,{data}">'


def _rows(pairs):
    return "\n".join(f"<tr><th>{_e(k)}</th><td>{v}</td></tr>" for k, v in pairs)


def model_facts(model, model_path):
    """(name, HTML) pairs describing the model and how its limits were fitted."""
    from . import modelfile

    mon = model.monitoring
    facts = [("model file", _e(model_path)),
             ("columns", _e(", ".join(model.columns or []))),
             ("layer", _e(",".join(map(str, modelfile.layer_widths(model))))),
             ("R²", _e(_number(model.r2, 6)) + " (normalised training rows against their "
                                               "reconstruction)"),
             ("SPE limit", f"±{_e(_number(model.spe))} on the first column's normalised "
                           "residual (3 × its RMS on the training rows)")]
    if mon is None:
        facts.append(("Q and T²", "none: the model file was written before kavelin-train "
                                  "fitted them; only the first column is checked"))
        return facts
    cal = mon.calibration
    how = f"{cal.get('rows')} {_e(cal.get('fitted_on', 'calibration rows'))}"
    if cal.get("share"):
        how += (f" (share {_e(cal['share'])}, "
                + ("the last rows" if cal.get("tail") else f"random, seed {_e(cal.get('seed'))}")
                + ")")
    facts.append(("calibration", how))
    each = monitor.statistic_confidence(mon)
    facts.append(("confidence", _e(f"{mon.confidence:g} for the alarm; Q and T² each at "
                                   f"{each:.6g}")))
    if mon.q is not None:
        facts.append(("Q limit", f"{_e(_number(mon.q.limit))} (Box's g·χ²(h), g = "
                                 f"{_e(_number(mon.q.g))}, h = {_e(_number(mon.q.h))}; "
                                 f"empirical quantile {_e(_number(mon.q.empirical_limit))})"))
    else:
        facts.append(("Q limit", "none (too few or degenerate calibration rows)"))
    if mon.t2 is not None:
        facts.append(("T² limit", f"{_e(_number(mon.t2.limit))} (the larger of the F limit "
                                  f"for new samples {_e(_number(mon.t2.f_limit))} and the "
                                  f"leave-one-out fit {_e(_number(mon.t2.loo_limit))}; "
                                  f"{mon.t2.rank} code direction"
                                  f"{'s' if mon.t2.rank != 1 else ''}, {mon.t2.rows} rows)"))
    else:
        facts.append(("T² limit", "none (too few or degenerate calibration rows)"))
    return facts


def alarm_table(tally, label):
    head = ["sample"] + ([str(label)] if label is not None else []) + [
        "alarm", "Q", "T²", "first-column residual", "largest shares of Q"]
    lines = ["<table id=\"alarms\">",
             "<tr>" + "".join(f"<th>{_e(h)}</th>" for h in head) + "</tr>"]
    for row in tally.alarm_rows:
        cells = [f'<td class="num">{row.sample}</td>']
        if label is not None:
            cells.append(f"<td>{_e(row.label)}</td>")
        cells.append(f"<td>{_e(', '.join(row.kinds))}</td>")
        cells += [f'<td class="num">{_e(_number(v))}</td>' for v in (row.q, row.t2, row.residual0)]
        cells.append("<td>" + _e(", ".join(f"{c} {100 * s:.0f}%" for c, s in row.top)) + "</td>")
        lines.append("<tr>" + "".join(cells) + "</tr>")
    lines.append("</table>")
    shown, total = len(tally.alarm_rows), tally.counts["alarm"]
    if total > shown:
        lines.append(f'<p class="note">the first {shown} of {total} alarms; the scores file '
                     "has them all</p>")
    if total == 0:
        lines = ['<p>no sample is in alarm.</p>']
    return "\n".join(lines)


def render(*, model, tally, column0, title, data, model_path, x_label=None):
    """The report's HTML text; x_label names the index/time column, if any."""
    label = x_label
    chart = _plots.control_chart(None, model=model, tally=tally, column0=column0, title=title,
                                 x_label=x_label)
    parts = _plots.contribution_chart(None, model=model, tally=tally, column0=column0,
                                      title=title)
    mon = model.monitoring
    counts = [("samples", str(tally.rows)), ("in alarm", _count(tally, "alarm"))]
    if mon is not None and mon.q is not None:
        counts.append(("Q beyond its limit", _count(tally, "q_out")))
    if mon is not None and mon.t2 is not None:
        counts.append(("T² beyond its limit", _count(tally, "t2_out")))
    counts.append((f"'{column0}' beyond ±SPE", _count(tally, "out_of_limit")))
    return f"""<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>kavelin-score: {_e(title)}</title>
<style>{STYLE}</style>
</head>
<body>
<h1>kavelin-score report: {_e(data)}</h1>
<h2>Model</h2>
<table id="model">
{_rows(model_facts(model, model_path))}
</table>
<h2>Samples</h2>
<table id="counts">
{_rows(counts)}
</table>
<h2>Control chart</h2>
<p class="note">Q is the sum of every column's squared normalised residual; T² measures how far
the code layer is from its calibration mean; the bottom panel is the first column's normalised
residual against the model's ±SPE. A sample is in alarm (red) when any of the three is beyond its
limit.</p>
{_picture(chart, "control chart: Q, T² and the first column's residual")}
<h2>Contributions to Q</h2>
<p class="note">Each bar is a column's share of Q; the black tick is its share on the calibration
rows. A bar far beyond its tick names the variable that moved.</p>
{_picture(parts, "contributions of the columns to Q")}
<h2>Alarms</h2>
{alarm_table(tally, label)}
</body>
</html>
"""


def _count(tally, name):
    k = tally.counts[name]
    return f"{k} ({100.0 * k / tally.rows:.1f}%)" if tally.rows else "0"


def write(path, **fields):
    text = render(**fields)
    with outputs.open_output(path) as handle:
        handle.write(text)
