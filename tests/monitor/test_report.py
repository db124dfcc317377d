"""What a scoring run says about its alarms: the model's own warnings, the
columns that lead Q judged against their calibration shares, the alarm
episodes (streamed, and the same however the rows are cut) and the charts."""

import csv
from html.parser import HTMLParser
import io
import os
import sys
import math

import numpy as np
import pandas as pd
import pytest

from kavelin_monitor import contributors, monitoring, scoring, stats
from kavelin_monitor.cli import score
from kavelin_monitor.episodes import Episodes
from kavelin_monitor.modelfile import ModelFile
from kavelin_monitor.render import html, pictures

from test_monitoring import _Page


def flat_model(path, columns, *, residual_scale, q_limit=1.0, t2_limit=1e9, spe=100.0,
               warnings=None, alarm_flags=None):
    """A model whose reconstruction is 0: the normalised residuals are the
    rows as they are (scaler 0..1 as is), Q the sum of their squares; T² (of
    the last column) stays below its limit."""
    n = len(columns)
    record = {"mms": {"min_": [0.0] * n, "scale_": [1.0] * n},
              "filepath": {"weights": [[[0.0] * (n - 1) + [1.0]], [[0.0]] * n],
                           "bias": [[0.0], [0.0] * n]},
              "spe": spe, "r2": 1.0}
    mon = monitoring.Monitor(
        confidence=0.99,
        residual_scale=None if residual_scale is None else np.asarray(residual_scale, float),
        calibration={"fitted_on": "held-out rows", "rows": 50},
        q=stats.QFit(mean=0.3, var=0.05, g=0.1, h=3.0, limit=q_limit, empirical_limit=q_limit,
                     rows=50),
        t2=stats.T2Fit(mean=np.array([0.5]), inverse=np.array([[1.0]]), rank=1, limit=t2_limit,
                       rows=50),
        alarm_flags=alarm_flags)
    ModelFile(result=record, columns=list(columns), layer=[n, 1], epochs=1, batch_size=1,
              monitoring=mon, warnings=warnings).save(path)
    return path


# ---------------------------------------------------------------- the ranking

# Calibration shares 50/30/10/10 %; in the alarms 52/18/20/10 %: 'a' carries
# the most of Q but no more than usual, 'c' has doubled its share.
CALIBRATION = np.array([0.5, 0.3, 0.1, 0.1])
ALARM_SHARES = np.array([0.52, 0.18, 0.2, 0.1])


@pytest.mark.parametrize("shares, normal, order", [
    (ALARM_SHARES, CALIBRATION, "cadb"),
    (ALARM_SHARES, None, "acbd"),                     # an old model: by raw share
    # Equal ratios go by raw share, then by column order.
    (np.array([0.4, 0.2, 0.2, 0.2]), np.array([0.4, 0.2, 0.2, 0.2]), "abcd"),
    # Constant in calibration: 0.3 % of Q is no lead, whatever its ratio.
    (np.array([0.5, 0.497, 0.003]), np.array([0.6, 0.399999, 0.000001]), "bac"),
])
def test_contributors_rank_by_their_share_against_the_calibration_share(shares, normal, order):
    columns = list("abcd")[:len(shares)]
    top = contributors.ranked(shares, columns, normal, None)
    assert "".join(c.column for c in top) == order
    assert [c.share for c in top] == [shares[columns.index(c.column)] for c in top]
    if normal is None:
        assert all(c.ratio is None for c in top)
    else:
        least = contributors.least_share(normal)
        for c in top:
            i = columns.index(c.column)
            assert c.ratio == pytest.approx(shares[i] / max(normal[i], least))


def test_the_calibration_share_is_floored_at_a_tenth_of_an_even_share():
    normal = np.array([0.0125, 0.025, 0.05, 0.9125])   # below, at and above 0.1 / 4
    least = contributors.least_share(normal)
    assert least == 0.025
    got = contributors.ratios(np.full(4, 0.1), normal, least)
    np.testing.assert_allclose(got, [4.0, 4.0, 2.0, 0.1 / 0.9125])
    np.testing.assert_allclose(contributors.calibration_shares(np.array([3.0, 4.0])),
                               [9 / 25, 16 / 25])
    assert contributors.calibration_shares(np.zeros(3)) is None
    assert contributors.calibration_shares(None) is None


def _alarm_rows(shares, rows=6, q=4.0):
    """rows identical rows of Q q whose shares of Q are shares."""
    return pd.DataFrame(np.tile(np.sqrt(shares * q), (rows, 1)), columns=list("abcd"))


@pytest.mark.parametrize("scale", [np.sqrt(CALIBRATION) / 10, None])
def test_summary_report_and_chart_rank_the_same_way(tmp_path, capsys, monkeypatch, scale):
    # The network follows nothing, so correcting a column alone removes its
    # square from Q: the diagnosis ranks by the share of the alarm's
    # statistic, whatever the calibration shares are (they rank the plain
    # shares, above).
    model = flat_model(tmp_path / "model.json", "abcd", residual_scale=scale)
    data = tmp_path / "rows.csv"
    _alarm_rows(ALARM_SHARES).to_csv(data, index=False)
    report = tmp_path / "report.html"
    figures = []
    monkeypatch.setattr(pictures, "_save", lambda fig, path: figures.append(fig) or b"")
    assert score.main([str(model), str(data), "--summary-only", "--report", str(report)]) == 0
    err = capsys.readouterr().err.splitlines()
    summary = [x for x in err if "samples of" in x][0]
    assert "largest shares" not in summary
    leading = "a 52%, c 20%, b 18%"
    episode = [x for x in err if "  episode 1:" in x][0]
    assert episode.endswith(f"; leading {leading}; at its first alarm {leading}")
    page = _Page()
    page.feed(report.read_text(encoding="utf-8"))
    assert {r[-1].strip() for r in page.tables["alarms"][1:]} == {leading}
    head, row = page.tables["episodes"][:2]
    assert row[head.index("leading variables")].strip() == leading
    assert row[head.index("at its first alarm")].strip() == leading
    chart = figures[1].axes[0]
    assert [t.get_text() for t in chart.get_yticklabels()] == ["a", "c", "b", "d"]


# ---------------------------------------------------------------- episodes

# Alarms at 0, then 2-4, 8 (after exactly 3 normal samples), 13-14 (after 4),
# 16, 21 (after 4) and the last sample, 23 (after 1).
ALARMS = [0, 2, 3, 4, 8, 13, 14, 16, 21, 23]
N = 24
# (first, last, in alarm) by gap
EXPECTED = {
    0: [(0, 0, 1), (2, 4, 3), (8, 8, 1), (13, 14, 2), (16, 16, 1), (21, 21, 1), (23, 23, 1)],
    1: [(0, 4, 4), (8, 8, 1), (13, 16, 3), (21, 23, 2)],
    3: [(0, 8, 5), (13, 16, 3), (21, 23, 2)],
    4: [(0, 23, 10)],
}
COLUMNS = list("abcd")
# Rows whose shares of Q are exact binary fractions: sums in any order agree.
DYADIC = np.array([[2.0, 0, 0, 0], [1, 1, 1, 1], [0, 2, 2, 0], [0, 0, 0, 2], [2, 2, 2, 2]])


def _run():
    rng = np.random.default_rng(5)
    residuals = DYADIC[rng.integers(0, len(DYADIC), N)]
    alarm = np.zeros(N, dtype=bool)
    alarm[ALARMS] = True
    q = stats.q_values(residuals)
    t2 = rng.uniform(0, 10, N)
    return alarm, q, t2, stats.shares(residuals), np.array([f"t{i}" for i in range(N)])


def _cut(parts, width):
    if width is None:
        return [np.arange(N)]
    if width == "uneven":
        return np.split(np.arange(N), [1, 2, 7, 8, 9, 15, 22])
    return [np.arange(i, min(i + width, N)) for i in range(0, N, width)]


@pytest.mark.parametrize("gap", sorted(EXPECTED))
def test_episodes_of_known_runs_and_gaps_in_any_chunks(gap):
    alarm, q, t2, shares, labels = _run()
    normal = np.array([0.4, 0.3, 0.2, 0.1])
    found = {}
    for width in (None, 3, 1, "uneven"):
        seen = []
        episodes = Episodes(COLUMNS, gap, normal, sink=seen.append)
        for rows in _cut(N, width):
            episodes.advance(rows, alarm[rows], q[rows], t2[rows], shares[rows], labels[rows])
        episodes.finish()
        assert seen == episodes.kept
        found[width] = episodes
    whole = found[None]
    assert [(e.start, e.end, e.in_alarm) for e in whole.kept] == EXPECTED[gap]
    for width, episodes in found.items():
        assert episodes.kept == whole.kept, width
        assert episodes.largest() == whole.largest() and episodes.count == whole.count
    for k, e in enumerate(whole.kept, 1):
        span = [i for i in ALARMS if e.start <= i <= e.end]
        assert e.number == k and e.samples == e.end - e.start + 1
        assert (e.start_label, e.end_label) == (f"t{e.start}", f"t{e.end}")
        assert (e.peak_q, e.peak_t2) == (q[span].max(), t2[span].max())
        mean = shares[span].mean(axis=0)
        assert e.top == contributors.ranked(mean, COLUMNS, normal, 3)
    by_size = sorted(whole.kept, key=lambda e: (-e.in_alarm, -e.peak_q, e.start))
    assert whole.largest() == by_size[:3]


def test_episodes_keep_a_bounded_few_and_count_every_one():
    alarm = np.arange(1000) % 5 == 0          # 200 episodes with any gap below 4
    shares = np.full((1000, 2), 0.5)
    episodes = Episodes(["a", "b"], 3, None, keep=10, largest=2)
    for rows in np.array_split(np.arange(1000), 7):
        episodes.advance(rows, alarm[rows], rows.astype(float), None, shares[rows])
    episodes.finish()
    assert episodes.count == 200 and len(episodes.kept) == 10 and episodes._open is None
    # Every episode one alarm: the largest are those of the highest Q (the latest).
    assert [e.start for e in episodes.largest()] == [995, 990]
    assert all(math.isnan(e.peak_t2) for e in episodes.kept)
    assert all(e.top[0].ratio is None for e in episodes.kept)


def test_tally_gives_the_same_episodes_whole_in_chunks_of_three_and_row_by_row(tmp_path):
    model = ModelFile.load(flat_model(tmp_path / "m.json", COLUMNS,
                                      residual_scale=[0.1, 0.1, 0.2, 0.2], q_limit=4.5))
    rng = np.random.default_rng(2)
    residuals = DYADIC[rng.integers(0, len(DYADIC), 200)]
    code = rng.uniform(size=(200, 1))
    got = []
    for width in (200, 3, 1):
        tally = scoring.Tally(COLUMNS, calibration_share=contributors.calibration_shares(
            model.monitoring.residual_scale))
        for i in range(0, 200, width):
            tally.add(monitoring.score_columns(COLUMNS, residuals[i:i + width], code[i:i + width],
                                          model.spe, model.monitoring))
        tally.finish()
        got.append(tally.episodes)
    assert got[0].count > 5
    for episodes in got[1:]:
        assert episodes.kept == got[0].kept and episodes.largest() == got[0].largest()


def test_episodes_in_the_summary_the_file_and_the_report(tmp_path, capsys):
    model = flat_model(tmp_path / "model.json", COLUMNS,
                       residual_scale=np.sqrt([0.4, 0.3, 0.2, 0.1]), q_limit=1.0)
    rows = np.full((N, 4), 0.1)
    rows[ALARMS] = [0.2, 0.2, 1.0, 0.2]                    # Q 1.12: every one in alarm
    rows[14] = [0.2, 0.2, 2.0, 0.2]                        # the highest Q
    frame = pd.DataFrame(rows, columns=COLUMNS)
    frame.insert(0, "stamp", [f"t{i}" for i in range(N)])
    data = tmp_path / "rows.csv"
    frame.to_csv(data, index=False)
    out, report = tmp_path / "episodes.csv", tmp_path / "report.html"
    assert score.main([str(model), str(data), "--summary-only", "--index-column", "stamp",
                       "--episodes", str(out), "--episode-gap", "1", "--report",
                       str(report)]) == 0
    err = capsys.readouterr().err.splitlines()
    at = next(i for i, x in enumerate(err) if "alarm episodes" in x)
    assert err[at] == ("kavelin-score: 4 alarm episodes (more than 1 normal sample in a row "
                       "end an episode); the 3 with the most samples in alarm:")
    assert err[at + 1].startswith("kavelin-score:   episode 1: samples 0 (t0) to 4 (t4): "
                                  "5 samples, 4 in alarm, peak Q 1.12, peak T² ")
    assert "; leading c 89%, d 4%, a 4%; at its first alarm c 89%" in err[at + 1]
    assert err[at + 2].startswith("kavelin-score:   episode 3: samples 13 (t13) to 16 (t16)")
    assert err[at + 3].startswith("kavelin-score:   episode 4: samples 21 (t21) to 23 (t23)")
    assert f"kavelin-score: wrote {out}" in err

    with open(out, newline="") as f:
        table = list(csv.DictReader(f))
    assert [(r["start"], r["end"], r["start_stamp"], r["end_stamp"], r["samples"],
             r["in_alarm"]) for r in table] == [
        (str(a), str(b), f"t{a}", f"t{b}", str(b - a + 1), str(k)) for a, b, k in EXPECTED[1]]
    assert float(table[2]["peak_q"]) == pytest.approx(4.12)
    assert table[0]["column_1"] == table[0]["first_column_1"] == "c"
    assert float(table[0]["share_1"]) == pytest.approx(0.89, abs=0.005)
    assert table[0]["ratio_1"] == "" and table[0]["moved_first"] == table[0]["stuck"] == ""

    page = _Page()
    page.feed(report.read_text(encoding="utf-8"))
    head, *body = [[c.strip() for c in r] for r in page.tables["episodes"]]
    assert head == ["episode", "from", "to", "samples", "in alarm", "peak Q", "peak T²",
                    "leading variables", "at its first alarm", "moved first"]
    assert [r[1:5] for r in body] == [[f"t{a} ({a})", f"t{b} ({b})", str(b - a + 1), str(k)]
                                      for a, b, k in EXPECTED[1]]
    assert len(page.tables["alarms"]) == 1 + len(ALARMS)


@pytest.mark.parametrize("argv, fragment", [
    (["--episode-gap", "-1"], "--episode-gap needs a whole number"),
    (["--out", "{same}", "--episodes", "{same}"],
     "--out and --episodes both write to the same file"),
    (["--episodes", "-"], "--out and --episodes both write to standard output"),
])
def test_bad_episode_options_are_one_line(tmp_path, capsys, argv, fragment):
    model = flat_model(tmp_path / "model.json", COLUMNS, residual_scale=None)
    data = tmp_path / "rows.csv"
    _alarm_rows(ALARM_SHARES).to_csv(data, index=False)
    argv = [a.format(same=tmp_path / "same") for a in argv]
    assert score.main([str(model), str(data), *argv]) == 2
    err = capsys.readouterr().err.strip().splitlines()
    assert len(err) == 1 and fragment in err[0], err
    assert not (tmp_path / "same").exists()


# ---------------------------------------------------------------- the model's warnings

@pytest.mark.parametrize("warnings", [None, [], ["R² 0.381 is below 0.5: train longer",
                                                 "column 'x' is constant (1.5)"]])
def test_the_models_warnings_head_the_summary_and_the_report(tmp_path, capsys, warnings):
    model = flat_model(tmp_path / "model.json", COLUMNS, residual_scale=None,
                       warnings=warnings)
    data = tmp_path / "rows.csv"
    _alarm_rows(ALARM_SHARES).to_csv(data, index=False)
    report = tmp_path / "report.html"
    assert score.main([str(model), str(data), "--summary-only", "--report", str(report)]) == 0
    err = capsys.readouterr().err.splitlines()
    notes = [f"kavelin-score: note: the model was trained with a warning: {w}"
             for w in warnings or []]
    assert err[:len(notes)] == notes and "samples of" in err[len(notes)]
    text = report.read_text(encoding="utf-8")
    # Below the plant's state, above the alarms and the model.
    assert text.count('class="warning"') == len(notes)
    assert ('<section id="warnings">' in text) == bool(notes)
    if notes:
        shown = text[text.index('<section id="warnings">'):]
        shown = shown[:shown.index("</section>")]
        assert text.index('<section id="state">') < text.index(shown)
        assert text.index(shown) < text.index('<section id="alarms-section">')
        for w in warnings:
            assert html._e(w) in shown


# ---------------------------------------------------------------- the charts

def _figure_of(monkeypatch, draw, **fields):
    figures = []
    monkeypatch.setattr(pictures, "_save", lambda fig, path: figures.append(fig))
    draw(None, **fields)
    (fig,) = figures
    fig.canvas.draw()
    return fig


@pytest.mark.parametrize("low, high", [(3.0, 9.0), (0.7, 8.0), (2.0, 150.0), (0.01, 5e4)])
def test_log_axes_are_labelled_in_plain_numbers(tmp_path, monkeypatch, low, high):
    model = ModelFile.load(flat_model(tmp_path / "m.json", COLUMNS, residual_scale=None,
                                      q_limit=1.5 * low, t2_limit=high / 1.5))
    tally = scoring.Tally(COLUMNS, series=True)
    t2 = np.geomspace(low, high, 50)
    tally.add({**{f"residual_{c}": np.full(50, 0.5) for c in COLUMNS}, "q": t2, "t2": t2,
               "alarm": np.zeros(50, dtype=bool)})
    tally.finish()
    fig = _figure_of(monkeypatch, pictures.control_chart, model=model, tally=tally,
                     column0="a", title="t")
    for ax in fig.axes[:2]:
        assert ax.get_yscale() == "log"
        lo, hi = ax.get_ylim()
        shown = [(t.get_position()[1], t.get_text())
                 for t in ax.yaxis.get_majorticklabels() + ax.yaxis.get_minorticklabels()
                 if t.get_text() and lo <= t.get_position()[1] <= hi]
        assert len(shown) >= 2
        for value, text in shown:
            assert float(text) == pytest.approx(value), text    # '6', not '6×10⁰'


def test_contribution_chart_of_many_columns_shows_the_leading_twenty_and_the_others(
        tmp_path, monkeypatch):
    columns = [f"tag{i}" for i in range(108)]
    model = ModelFile.load(flat_model(tmp_path / "m.json", columns,
                                      residual_scale=np.ones(108), q_limit=0.5))
    residuals = np.ones((4, 108))
    residuals[:, 50:72] = 2.0            # 22 columns of four times the others' squared residual
    residuals[:, 7] = 3.0                # one of nine times
    tally = scoring.Tally(columns, calibration_share=contributors.calibration_shares(
        model.monitoring.residual_scale))
    tally.add(monitoring.score_columns(columns, residuals, np.zeros((4, 1)), model.spe,
                                  model.monitoring))
    fig = _figure_of(monkeypatch, pictures.contribution_chart, model=model, tally=tally,
                     column0="tag0", title="t")
    labels = [t.get_text() for t in fig.axes[0].get_yticklabels()]
    assert labels == ["tag7"] + [f"tag{i}" for i in range(50, 69)] + ["the 88 others"]
    width, height = fig.get_size_inches() * fig.dpi
    assert width == 1100 and height <= 840
    bars = [p.get_width() for p in fig.axes[0].patches]
    assert sum(bars) == pytest.approx(100.0)


def test_following_a_pipe_writes_the_episodes_of_the_whole_file(tmp_path, monkeypatch):
    model = flat_model(tmp_path / "model.json", COLUMNS, residual_scale=np.sqrt(CALIBRATION))
    rows = np.full((N, 4), 0.1)
    rows[ALARMS] = [0.2, 0.2, 1.0, 0.2]
    data = tmp_path / "rows.csv"
    pd.DataFrame(rows, columns=COLUMNS).to_csv(data, index=False)
    whole, followed = tmp_path / "whole.csv", tmp_path / "followed.csv"
    assert score.main([str(model), str(data), "--summary-only", "--episodes", str(whole)]) == 0
    read, write = os.pipe()
    os.write(write, data.read_bytes())
    os.close(write)
    with open(read, "rb") as pipe:
        monkeypatch.setattr(sys, "stdin", io.TextIOWrapper(pipe))
        assert score.main([str(model), "-", "--follow", "--summary-only", "--episodes",
                           str(followed)]) == 0
    assert followed.read_text() == whole.read_text()
    assert len(whole.read_text().splitlines()) == 1 + len(EXPECTED[3])


# ---------------------------------------------------------------- the report's order

class _Sections(HTMLParser):
    """Per <section> and <details> of the page, in order: its id, its text,
    the ids of its tables and its pictures."""

    def __init__(self):
        super().__init__()
        self.parts, self._open = [], None

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag in ("section", "details"):
            self._open = {"id": attrs.get("id"), "text": "", "tables": [], "images": 0}
            self.parts.append(self._open)
        elif self._open is not None and tag == "table":
            self._open["tables"].append(attrs.get("id"))
        elif self._open is not None and tag == "img":
            self._open["images"] += 1

    def handle_endtag(self, tag):
        if tag in ("section", "details"):
            self._open = None

    def handle_data(self, data):
        if self._open is not None:
            self._open["text"] += data


def _sections(path):
    page = _Sections()
    page.feed(path.read_text(encoding="utf-8"))
    return {p["id"]: p for p in page.parts}, [p["id"] for p in page.parts]


def _report(tmp_path, rows, *extra, stamps=True, **model):
    model = flat_model(tmp_path / "model.json", COLUMNS, residual_scale=np.sqrt(CALIBRATION),
                       warnings=["R² 0.381 is below 0.5: train longer"], **model)
    frame = pd.DataFrame(rows, columns=COLUMNS)
    if stamps:
        frame.insert(0, "time", pd.date_range("2018-01-02 06:00", periods=len(rows),
                                              freq="5min").astype(str))
    data = tmp_path / "rows.csv"
    frame.to_csv(data, index=False)
    report = tmp_path / "report.html"
    argv = [str(model), str(data), "--summary-only", "--report", str(report), *extra]
    assert score.main(argv + (["--index-column", "time"] if stamps else [])) == 0
    return report


def test_the_report_opens_with_the_plants_state_and_its_episodes(tmp_path, capsys,
                                                                 monkeypatch):
    rows = np.full((N, 4), 0.1)
    rows[ALARMS] = [0.2, 0.2, 1.0, 0.2]                    # led by c
    rows[21:] = [1.0, 0.2, 0.2, 0.2]                       # the last episode led by a
    rows[22] = 0.1
    figures = []
    real = pictures._save
    monkeypatch.setattr(pictures, "_save",
                        lambda fig, path: figures.append(fig) or real(fig, path))
    report = _report(tmp_path, rows, "--episode-gap", "1")
    parts, order = _sections(report)
    assert order[0] == "state" and order[-1] == "model-section"
    assert order.index("warnings") < order.index("alarms-section") < order.index(
        "model-section")
    state = parts["state"]
    assert state["tables"] == ["episodes"] and state["images"] == 2
    assert "2018-01-02 06:00:00 to 2018-01-02 07:55:00: 24 samples (0 to 23)" in state["text"]
    assert ("10 of 24 samples in alarm (41.7%), in 4 episodes; still in alarm at the end, "
            "since 2018-01-02 07:45:00 (sample 21)") in state["text"]
    # The model's detail is folded, last; its warnings are below the state.
    assert "tables" in parts["model-section"] and parts["model-section"]["tables"] == ["model"]
    assert "train longer" in parts["warnings"]["text"] and "train longer" not in state["text"]
    # One panel per episode, each led by its own leader, not the record's.
    chart = figures[-1]
    assert [ax.get_title() for ax in chart.axes] == [
        "episode 1: 2018-01-02 06:00 to 06:20", "episode 2: 2018-01-02 06:40",
        "episode 3: 2018-01-02 07:05 to 07:20"]
    for ax in chart.axes:
        assert ax.get_yticklabels()[0].get_text() == "c"
    page = _Page()
    page.feed(report.read_text(encoding="utf-8"))
    head = [c.strip() for c in page.tables["episodes"][0]]
    assert page.tables["episodes"][4][head.index("leading variables")].startswith("a ")
    assert [r[3] for r in page.tables["episodes"][1:]] == ["20 min", "–", "15 min", "10 min"]


def test_a_report_without_alarms_says_so_in_place_of_the_charts_of_episodes(tmp_path):
    report = _report(tmp_path, np.full((N, 4), 0.1), stamps=False)
    parts, order = _sections(report)
    state = parts["state"]
    assert state["tables"] == [] and state["images"] == 1      # the control chart alone
    assert "24 samples, 0 to 23" in state["text"]
    assert "no sample in alarm: the plant stayed within the model's limits" in state["text"]
    assert "No sample is in alarm: there is nothing to attribute." in state["text"]
    assert "mean over the 0 alarms" not in report.read_text(encoding="utf-8")


# Q flags at 5, 6 and 10: with 2 of 3 the alarm is on at 6 (two flags) and held
# at 7 (two of 5-7); at 10 one flag alone raises none.
PERSISTED = {5: [0, 1.2, 0, 0], 6: [0, 1.2, 0, 0], 10: [0, 0, 1.2, 0]}
# The first column beyond ±SPE at 7: as a flag of its own when the alarm joins
# it (so that persistence holds the alarm on at 8), else beside the alarm.
KINDS = {True: [("6", "Q", "within"), ("7", "first column", "beyond"), ("8", "held", "within")],
         False: [("6", "Q", "within"), ("7", "held", "beyond (not in the alarm)")]}


@pytest.mark.parametrize("alarm_flags, in_line", [(None, True), (("q_out", "t2_out"), False)])
def test_every_alarm_row_has_its_kind_and_the_first_column_is_shown_in_or_beside_it(
        tmp_path, capsys, alarm_flags, in_line):
    rows = np.full((12, 4), 0.1)
    for i, r in PERSISTED.items():
        rows[i] = r
    rows[7, 0] = 0.6                     # beyond ±SPE 0.5 (Q 0.39 stays below its limit)
    rows[9, 0] = -0.5                    # at it: within
    report = _report(tmp_path, rows, "--persist", "2/3", stamps=False, spe=0.5,
                     alarm_flags=alarm_flags)
    page = _Page()
    page.feed(report.read_text(encoding="utf-8"))
    head, *body = page.tables["alarms"]
    assert head[:5] == ["sample", "alarm", "Q", "T²", "'a' ±SPE"]
    assert [(r[0], r[1], r[4]) for r in body] == KINDS[in_line]
    err = capsys.readouterr().err.splitlines()
    summary = next(x for x in err if "samples of" in x)
    assert ("'a' beyond the SPE limit ±0.5: 1 (8.3%) (largest |residual| 0.6)" in summary) \
        == in_line
    assert summary.split("; ")[1].startswith("alarms 3 (25.0%)" if in_line else "alarms 2 (16.7%)")
    apart = [x for x in err if "the first column's own check" in x]
    assert apart == ([] if in_line else [
        "kavelin-score: beside the alarm, the first column's own check: 'a' beyond the SPE "
        "limit ±0.5 on 1 sample (8.3%), 1 of them in alarm (largest |residual| 0.6)"])
    counts = {r[0]: r[1].strip() for r in page.tables["counts"]}
    assert counts["'a' beyond ±SPE" + ("" if in_line else " (beside the alarm, not in it)")] \
        == "1 (8.3%)" + ("" if in_line else ", 1 of them in alarm")


FIRST_SCREEN = """(() => {
    const seen = (el) => el !== null && el.getBoundingClientRect().bottom <= innerHeight
        && el.getBoundingClientRect().height > 0;
    const state = document.querySelector('section');
    return {first: state.id, verdict: seen(document.getElementById('verdict')),
            period: seen(document.getElementById('period')),
            episodes: seen(state.querySelector('#episodes')),
            text: document.getElementById('verdict').innerText,
            folded: !document.getElementById('model-section').open,
            model: document.getElementById('model').checkVisibility()};
})()"""


@pytest.mark.parametrize("alarms", [True, False])
def test_the_reports_first_screen_in_a_browser_holds_the_state_and_the_episodes(
        tmp_path, browser, alarms):
    rows = np.full((N, 4), 0.1)
    if alarms:
        rows[ALARMS] = [0.2, 0.2, 1.0, 0.2]
    report = _report(tmp_path, rows)
    page = browser.open(report.as_uri())
    try:
        got = page.wait(f"document.readyState === 'complete' && {FIRST_SCREEN}")
    finally:
        page.close()
    assert got["first"] == "state" and got["period"] and got["verdict"]
    assert got["episodes"] == alarms
    assert got["text"].startswith("10 of 24 samples in alarm" if alarms
                                  else "no sample in alarm")
    assert got["folded"] and not got["model"]        # the model's detail is folded


@pytest.mark.parametrize("moved, layout, text", [
    ([("flow", 72, "2018-01-02 06:05:00"), ("level", 80, "2018-01-02 06:45:00")],
     "%Y-%m-%d %H:%M:%S", "flow 06:05, level 06:45"),
    ([("flow", 72, "2018-01-02 23:55:00"), ("level", 80, "2018-01-03 00:35:00")],
     "%Y-%m-%d %H:%M:%S", "flow 23:55, level 01-03 00:35"),
    ([("flow", 72, None)], None, "flow (sample 72)"),
    ([], None, ""),
])
def test_the_first_movers_in_a_table_cell_are_brief(moved, layout, text):
    from kavelin_monitor.diagnosis import Mover
    from kavelin_monitor.render import words

    assert words.movers_brief([Mover(*m) for m in moved], layout) == text
