"""Stuck and frozen tags: a run of one value longer than the training's
longest and than chance repeats reach, found with its span as rows stream
by."""

import math

import numpy as np
import pytest

from kavelin_monitor import diagnosis
from kavelin_monitor.diagnosis import stuck as stuck_


def moving(rows, seed=0):
    """A column that changes at every step."""
    return np.cumsum(np.random.default_rng(seed).random(rows) + 0.1)


def training(longest, rows=400):
    """A column that moves at every step but for one run of `longest` samples."""
    x = moving(rows)
    x[100:100 + longest] = x[100]
    return x


def findings(values, limits, chunk=None, low=None, high=None, labels=None):
    found = []
    tags = diagnosis.StuckTags(limits, low, high, sink=found.append)
    values = np.asarray(values, dtype=float).reshape(len(values), -1)
    size = chunk or len(values)
    since = [tags.advance(values[i:i + size], None if labels is None else labels[i:i + size])
             for i in range(0, len(values), size)]
    tags.finish()
    return found, np.concatenate(since)


def test_training_records_each_columns_longest_run_kept_steps_and_steps():
    x = np.column_stack([training(7), moving(400), np.r_[np.zeros(10), np.ones(390)]])
    x[50, 1] = np.nan
    runs = diagnosis.runs_of(x)
    assert runs.longest.tolist() == [7, 1, 390]
    assert runs.kept.tolist() == [6, 0, 398]
    assert runs.steps.tolist() == [399] * 3
    # Runs never cross from one record into the next.
    two = diagnosis.runs_of(np.r_[np.zeros(5), np.zeros(5)][:, None], records=[5, 5])
    assert (two.longest.tolist(), two.kept.tolist(), two.steps.tolist()) == ([5], [8], [8])
    with pytest.raises(ValueError, match="records of 9 rows"):
        diagnosis.runs_of(np.zeros((10, 1)), records=[4, 5])


@pytest.mark.parametrize("kept, steps", [(0, 499), (6, 399), (250, 499), (400, 499)])
def test_chance_runs_start_at_the_rate_below_the_limit_and_not_one_shorter(kept, steps):
    p = (kept + 1) / (steps + 2)
    length = diagnosis.chance_run(kept, steps)
    assert (1 - p) * p ** (length - 1) < stuck_.STUCK_RATE
    assert length == 1 or (1 - p) * p ** (length - 2) >= stuck_.STUCK_RATE


@pytest.mark.parametrize("frozen, found", [(7, False), (8, True)])
def test_a_tag_frozen_longer_than_in_training_is_found_with_its_span(frozen, found):
    # The training's longest run (7) is the limit: chance alone allows 3.
    runs = diagnosis.runs_of(training(7)[:, None])
    limits = diagnosis.stuck_limits(runs)
    assert diagnosis.chance_run(int(runs.kept[0]), int(runs.steps[0])) - 1 < 7
    assert limits.tolist() == [7]
    x = moving(60, seed=1)
    x[20:20 + frozen] = x[20]
    labels = np.array([f"t{i}" for i in range(60)])
    for chunk in (None, 3, 1):
        got, since = findings(x, limits, chunk, labels=labels)
        if not found:
            assert got == [] and (since == -1).all()
            continue
        (s,) = got
        assert (s.column, s.start, s.end, s.samples, s.value) == (0, 20, 27, 8, x[20])
        assert (s.start_label, s.end_label, s.flagged) == ("t20", "t27", 27)
        # Flagged from the sample the run passes its limit, with where it began.
        assert np.flatnonzero(since[:, 0] >= 0).tolist() == [27]
        assert since[27, 0] == 20


def test_a_column_that_always_moved_is_stuck_once_chance_no_longer_explains_the_run():
    runs = diagnosis.runs_of(moving(500)[:, None])
    (limit,) = diagnosis.stuck_limits(runs).tolist()
    assert runs.longest[0] == 1 and limit == diagnosis.chance_run(0, 499) - 1
    for frozen, count in ((limit, 0), (limit + 1, 1)):
        x = moving(40, seed=2)
        x[10:10 + frozen] = x[10]
        assert len(findings(x, [limit])[0]) == count


def test_runs_end_at_a_value_that_is_no_number_and_at_the_end_of_the_rows():
    x = np.r_[moving(5), [9.0] * 6, np.nan, [9.0] * 6, moving(3) + 20, [4.0] * 5]
    got, since = findings(x, [4])
    assert [(s.start, s.end) for s in got] == [(5, 10), (12, 17), (21, 25)]
    assert since[11, 0] == -1


def test_a_value_held_at_an_end_of_the_training_range_is_told_from_one_frozen_mid_range():
    x = np.column_stack([np.r_[moving(5), [100.0] * 10], np.r_[moving(5), [50.0] * 10],
                         np.r_[moving(5), [-3.0] * 10]])
    got, _ = findings(x, [3, 3, 3], low=[0.0, 0.0, 0.0], high=[100.0, 100.0, 100.0])
    assert {s.column: s.at_limit for s in got} == {0: True, 1: False, 2: True}
    assert {s.at_limit for s in findings(x, [3, 3, 3])[0]} == {None}


def test_a_negative_limit_watches_nothing():
    got, since = findings(np.zeros(20), [-1])
    assert got == [] and (since == -1).all()


def test_memory_stays_a_few_numbers_per_column_however_long_the_run():
    tags = diagnosis.StuckTags([3])
    for _ in range(50):
        tags.advance(np.zeros((1000, 1)))
    assert tags.open_findings() == [0]
    assert tags.found == [] and tags.rows == 50_000
    tags.finish()
    assert [(s.start, s.end) for s in tags.found] == [(0, 49_999)]
    assert math.isclose(tags.found[0].value, 0.0)


@pytest.fixture(scope="module")
def trained(tmp_path_factory):
    import pandas as pd

    from kavelin_monitor import AutoencoderMonitor

    rng = np.random.default_rng(4)
    frame = pd.DataFrame({"flow": np.cumsum(rng.random(120) + 0.1),
                          "valve": np.repeat(rng.random(40), 3),
                          "level": rng.normal(size=120)})
    frame.loc[50, "level"] = np.nan
    with pytest.warns(Warning):
        monitor = AutoencoderMonitor(hidden=(2,), epochs=2, seed=0, lags=1,
                                     missing="drop").fit(frame)
    path = tmp_path_factory.mktemp("stuck") / "model.json"
    monitor.save(path)
    return monitor, path


def test_the_model_file_records_the_training_runs_of_each_source_column(trained):
    import json

    from kavelin_monitor import ModelFile

    monitor, path = trained
    doc = json.loads(path.read_text())
    assert doc["unchanged_runs"] == {"longest": {"flow": 1, "valve": 3, "level": 1},
                                     "kept": {"flow": 0, "valve": 80, "level": 0},
                                     "steps": {"flow": 119, "valve": 119, "level": 119}}
    read, kept = ModelFile.load(path).unchanged_runs, monitor.model_.unchanged_runs
    for name in ("longest", "kept", "steps"):
        assert np.array_equal(getattr(read, name), getattr(kept, name))
    # A file without the entry (every one written before) watches no tag.
    del doc["unchanged_runs"]
    path.with_name("old.json").write_text(json.dumps(doc))
    assert ModelFile.load(path.with_name("old.json")).unchanged_runs is None


@pytest.mark.parametrize("change, message", [
    (lambda e: e["kept"].pop("valve"), "unchanged_runs.kept lacks column 'valve'"),
    (lambda e: e["longest"].update(flow=1.5), "unchanged_runs.longest.flow is 1.5, not a whole"),
    (lambda e: e["kept"].update(flow=200), "unchanged_runs.flow holds a run of 1 and 200 kept"),
    (lambda e: e.update(steps=[1, 2]), "unchanged_runs.steps is a list, not an object"),
])
def test_a_damaged_runs_entry_is_refused_by_name(trained, change, message):
    import json

    from kavelin_monitor import ModelFile, ModelFileError

    _, path = trained
    doc = json.loads(path.read_text())
    change(doc["unchanged_runs"])
    bad = path.with_name("bad.json")
    bad.write_text(json.dumps(doc))
    with pytest.raises(ModelFileError, match=message.replace(".", r"\.")):
        ModelFile.load(bad)


@pytest.mark.parametrize("frozen, leads", [(2 * 4, False), (2 * 4 + 1, True)])
def test_a_stuck_tag_leads_an_alarm_once_stuck_twice_as_long_as_its_limit(frozen, leads):
    x = moving(40, seed=3)
    x[10:10 + frozen] = x[10]
    tags = diagnosis.StuckTags([4])
    since = tags.advance(x[:, None])
    assert since[10 + frozen - 1, 0] == 10               # a finding either way
    lead = tags.leading(since, 0)[:, 0]
    assert (lead[:10 + frozen] >= 0).any() == leads
    if leads:
        assert np.flatnonzero(lead >= 0).tolist() == [10 + 2 * 4]
    # Row by row the same, each row numbered where it lies.
    tags = diagnosis.StuckTags([4])
    rows = [tags.leading(tags.advance(x[i:i + 1, None]), i)[0, 0] for i in range(40)]
    assert rows == lead.tolist()


def test_readings_that_come_in_steps_are_found_but_do_not_lead():
    # A tag now read every sixth sample: runs of 6 against a limit of 2.
    x = np.repeat(np.arange(12.0), 6)
    tags = diagnosis.StuckTags([2])
    since = tags.advance(x[:, None])
    assert (since[5::6, 0] >= 0).all()                    # every step is a finding
    lead = tags.leading(since, 0)[:, 0]
    # Only the first step leads (from its fifth sample), the next ones follow a finding.
    assert np.flatnonzero(lead >= 0).tolist() == [4, 5]
    tags.finish()
    assert len(tags.found) == 12


@pytest.mark.parametrize("frozen, leads", [(2, True), (3, False)])
def test_no_tag_leads_where_half_of_them_are_stuck_at_once(frozen, leads):
    x = np.column_stack([moving(30, seed=s) for s in range(5)])
    x[5:, :frozen] = x[5, :frozen]
    tags = diagnosis.StuckTags([2] * 5)
    lead = tags.leading(tags.advance(x), 0)
    assert (lead[:, :frozen] >= 0).any() == leads


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_rows_fed_one_by_one_find_what_the_whole_table_finds(seed):
    """A row at a time (as a live record brings them) is read by a path of
    its own: the same findings, flags, steps and leads as other chunks."""
    rng = np.random.default_rng(seed)
    x = rng.integers(0, 3, size=(300, 5)).astype(float)   # runs of every length
    x[rng.random(x.shape) < 0.05] = np.nan
    x[40:70, 2] = 7.0
    limits = [0, 2, 5, -1, 9]
    labels = np.array([f"t{i}" for i in range(len(x))])

    def fed(chunk):
        found = []
        tags = diagnosis.StuckTags(limits, sink=found.append)
        since, stepped, lead = [], [], []
        for i in range(0, len(x), chunk):
            flags = tags.advance(x[i:i + chunk], labels[i:i + chunk])
            since.append(flags)
            stepped.append(tags.stepped.copy())
            lead.append(tags.leading(flags, i))
        tags.finish()
        # The whole table is gone through column by column, chunks row by row.
        found.sort(key=lambda s: (s.column, s.start))
        return found, *map(np.concatenate, (since, stepped, lead))

    whole = fed(len(x))
    assert whole[0]
    for chunk in (1, 3):
        got = fed(chunk)
        assert got[0] == whole[0]
        for a, b in zip(got[1:], whole[1:]):
            assert np.array_equal(a, b)
