"""kavelin-train on trainings that should not be trusted: its warnings,
--strict, strict JSON, seeds, restarts and progress on long runs."""

import contextlib
import io
import re
import sys
import warnings

import numpy as np
import pytest

import kavelin

from kavelin_monitor import AutoencoderMonitor, checks, progress, training
from kavelin_monitor.modelfile import ModelFile
from kavelin_monitor.cli import train
from plant import COLUMNS, make_frame, strict_json


def warning_lines(err):
    return [line for line in err.splitlines() if line.startswith("kavelin-train: warning: ")]


def _rows(count):
    return lambda frame: frame.head(count)


def _constant_level(frame):
    return frame.assign(level=0.75)


def _constant_flow_and_level(frame):
    return frame.assign(level=0.75, flow=2.0)


def _keep_constant(monkeypatch):
    return ["--keep-constant"]


def _falling_lines(monkeypatch):
    """The real training, but progress lines of a loss that falls to the end."""
    real = kavelin.ae_train

    def ae_train(layer, data, epochs, batch_size):
        with contextlib.redirect_stdout(io.StringIO()):
            result = real(layer, data, epochs, batch_size)
        for epoch in range(epochs):
            print(('Epoch: ', epoch, f" loss: {1.0 / (epoch + 1):.4f}"))
        return result
    monkeypatch.setattr(kavelin, "ae_train", ae_train)


# (case, rows of the frame, patch (which may return more arguments), epochs,
# warnings that must be among those given)
DEGENERATE = [
    ("one row", _rows(1), None, 2,
     ["only 1 training row for layer 4,2: a model worth using needs at least 40",
      "R² cannot be computed from fewer than two rows",
      "written as null in the model file: result.r2"]),
    ("two rows", _rows(2), None, 2, ["only 2 training rows for layer 4,2"]),
    ("one epoch", None, None, 1,
     ["R² is -", "below 0: the reconstruction is worse than each column's mean",
      "of 'temp' is above 0.5 on its 0-1 scale"]),
    ("still falling", None, _falling_lines, 20,
     ["the loss was still falling at the last epoch", "more --epochs"]),
    ("constant column kept", _constant_level, _keep_constant, 2,
     ["column 'level' is constant (0.75) in the training data"]),
    ("constant columns kept", _constant_flow_and_level, _keep_constant, 2,
     ["2 columns are constant in the training data: 'flow' (2), 'level' (0.75); nothing can "
      "be learnt from them"]),
]


@pytest.mark.parametrize("case, rows, patch, epochs, expected", DEGENERATE,
                         ids=[case[0] for case in DEGENERATE])
def test_degenerate_training_warns_and_strict_writes_nothing(tmp_path, capsys, monkeypatch,
                                                             case, rows, patch, epochs,
                                                             expected):
    frame = make_frame()
    if rows is not None:
        frame = rows(frame)
    data = tmp_path / "data.csv"
    frame.to_csv(data, index=False)
    extra = (patch(monkeypatch) if patch is not None else None) or []
    out = tmp_path / "model.json"
    # Calibrated on the training rows: every row of the data is a training row.
    argv = [str(data), "--hidden", "2", "--epochs", str(epochs), "--seed", "1", "--calibration",
            "0", "--out", str(out), *extra]

    assert train.main(argv) == 0
    err = capsys.readouterr().err
    given = warning_lines(err)
    for fragment in expected:
        assert any(fragment in line for line in given), (fragment, err)
    assert len(given) == len(set(given))
    # Library warnings are restated, never shown with their source location.
    assert ".py:" not in err and "Warning:" not in err
    document = strict_json(out.read_text())
    assert document["warnings"] == [line.split(": warning: ", 1)[1] for line in given]

    out.unlink()
    assert train.main([*argv, "--strict"]) == 3
    err = capsys.readouterr().err
    # Warnings about the data itself stop a strict run before training.
    refused = warning_lines(err)
    assert refused and refused == given[:len(refused)]
    assert err.splitlines()[-1] == (f"kavelin-train: --strict: {len(refused)} warning"
                                    f"{'s' if len(refused) > 1 else ''}; no model written")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["data.csv"]


def test_a_sound_training_gives_no_warning_and_passes_strict(tmp_path, capsys, monkeypatch):
    """The checks stay quiet on a good model: a stand-in for the module
    returns a trained record with a settled loss (and R² and SPE limit
    within bounds)."""
    frame = make_frame()
    data = tmp_path / "data.csv"
    frame.to_csv(data, index=False)
    real = kavelin.ae_train

    def ae_train(layer, x, epochs, batch_size):
        with contextlib.redirect_stdout(io.StringIO()):
            result = list(real(layer, x, 3000, batch_size))
        assert result[4]["spe"] < 0.5
        result[4] = dict(result[4], r2=0.93)
        for epoch in range(epochs):
            print(('Epoch: ', epoch, f" loss: {0.02 + 0.001 * (epoch % 2):.4f}"))
        return tuple(result)
    monkeypatch.setattr(kavelin, "ae_train", ae_train)

    out = tmp_path / "model.json"
    assert train.main([str(data), "--hidden", "2", "--epochs", "30", "--seed", "1", "--strict",
                       "--out", str(out)]) == 0
    assert warning_lines(capsys.readouterr().err) == []
    assert strict_json(out.read_text())["warnings"] == []


@pytest.mark.parametrize("losses, falls", [
    (list(np.linspace(1.0, 0.5, 100)), True),
    # Flat but noisy, as the loss of single mini-batches is: no warning.
    (list(0.02 * (1 + 0.1 * np.random.default_rng(4).standard_normal(800))), False),
    # Falling by 1 % over the last tenth: below the threshold.
    (list(np.concatenate([np.full(90, 1.0), np.full(10, 0.99)])), False),
    ([0.5, 0.3, 0.2], True),
    ([0.5], False),
])
def test_loss_still_falling_is_told_from_noise(losses, falls):
    assert (checks.falling_share(losses) is not None) == falls


def _fall(level, fall, noise):
    """A loss curve of 100 epochs at `level` whose last tenth lies `fall`
    lower, the last two tenths off by ±noise in turn (shares of level)."""
    wobble = noise * level * np.array([1.0, -1.0] * 5)
    return [level] * 80 + list(level + wobble) + list(level * (1 - fall) + wobble)


# With ±noise in turn over tenths of 10 epochs the noise term is
# noise·sqrt(2/9) = 0.471·noise; the fall must pass 2 of them and FALL_SHARE.
@pytest.mark.parametrize("fall, noise, falls", [
    (0.05, 0.02, True),     # a clear fall under 2 % noise (2 terms: 1.9 %)
    (0.05, 0.05, True),     # 2 terms: 4.7 %
    (0.05, 0.055, False),   # 2 terms: 5.2 %, more than the fall
    (0.0201, 0.0, True),    # just past FALL_SHARE, no noise
    (0.0199, 0.0, False),   # just short of it
])
@pytest.mark.parametrize("level", [1e-3, 1.0, 1e3])
def test_the_noise_of_a_falling_loss_is_a_standard_error_of_its_share(level, fall, noise,
                                                                     falls):
    # The same curve at any level of loss gives the same answer.
    share = checks.falling_share(_fall(level, fall, noise))
    assert (share is not None) == falls
    if falls:
        assert share == pytest.approx(fall)


@pytest.mark.parametrize("rows, warns", [(129, True), (130, False), (131, False)])
def test_the_rows_per_unit_threshold_at_its_boundary(rows, warns):
    given = []
    checks.check_data(np.random.default_rng(0).normal(size=(rows, 13)),
                      [f"c{i}" for i in range(13)], [13, 6, 3], given.append)
    assert bool(given) == warns
    if warns:
        assert given == ["only 129 training rows for layer 13,6,3: a model worth using needs "
                         "at least 130 (10 per unit of the widest layer)"]


@pytest.mark.parametrize("r2, spe, expected", [
    (0.4999, 0.1, ["R² is 0.5, below 0.5"]),
    (0.5, 0.1, []),
    (-0.01, 0.1, ["R² is -0.01, below 0"]),
    (0.0, 0.1, ["R² is 0, below 0.5"]),
    (0.9, 0.5, []),
    (0.9, 0.5001, ["the SPE limit 0.5 of 'temp' is above 0.5"]),
    (None, None, []),
])
def test_r2_and_spe_limit_thresholds_at_their_boundaries(r2, spe, expected):
    given = []
    checks.check_result({"r2": r2, "spe": spe}, COLUMNS, [1.0] * 20, given.append)
    assert len(given) == len(expected)
    for line, start in zip(given, expected):
        assert line.startswith(start), line


def test_an_infinity_in_the_result_is_written_as_null_with_a_warning(tmp_path, capsys,
                                                                    monkeypatch):
    frame = make_frame()
    frame.to_csv(tmp_path / "data.csv", index=False)
    real = kavelin.ae_train

    def ae_train(layer, x, epochs, batch_size):
        result = list(real(layer, x, epochs, batch_size))
        record = dict(result[4])
        record["pre_max"] = [float("inf"), *list(record["pre_max"])[1:]]
        record["r2"] = float("-inf")
        result[4] = record
        return tuple(result)
    monkeypatch.setattr(kavelin, "ae_train", ae_train)
    out = tmp_path / "model.json"
    assert train.main([str(tmp_path / "data.csv"), "--hidden", "2", "--epochs", "1",
                       "--seed", "1", "--out", str(out)]) == 0
    err = capsys.readouterr().err
    assert ("not a finite number, written as null in the model file: result.pre_max, "
            "result.r2") in err
    document = strict_json(out.read_text())
    assert document["result"]["pre_max"][0] is None and document["result"]["r2"] is None
    ModelFile.load(out).save(tmp_path / "again.json")
    assert (tmp_path / "again.json").read_text() == out.read_text()


def test_library_warnings_are_restated_once_in_the_tools_words(tmp_path, capsys,
                                                               monkeypatch):
    real = kavelin.ae_train

    def ae_train(*args):
        for _ in range(3):
            warnings.warn("something odd\n  happened", RuntimeWarning)
        return real(*args)
    monkeypatch.setattr(kavelin, "ae_train", ae_train)
    make_frame().to_csv(tmp_path / "data.csv", index=False)
    assert train.main([str(tmp_path / "data.csv"), "--hidden", "2", "--epochs", "2", "--seed",
                       "1", "--out", str(tmp_path / "m.json")]) == 0
    err = capsys.readouterr().err
    assert err.count("warned: something odd happened") == 1
    # torch's notice about the legacy loss keywords says nothing a user can act on.
    assert "size_average" not in err and "test_cli_training" not in err


def _header_seed(out):
    match = re.search(r"seed (\d+) \(drawn; --seed \1 repeats this run\)", out)
    assert match, out
    return int(match.group(1))


def test_drawn_seed_is_printed_recorded_and_repeats_the_run(tmp_path, capsys):
    make_frame().to_csv(tmp_path / "data.csv", index=False)
    common = [str(tmp_path / "data.csv"), "--hidden", "3,2", "--epochs", "2"]
    assert train.main([*common, "--out", str(tmp_path / "a.json")]) == 0
    seed = _header_seed(capsys.readouterr().out)
    first = strict_json((tmp_path / "a.json").read_text())
    assert first["seed"] == seed and first["layer"] == [4, 3, 2]

    assert train.main([*common, "--seed", str(seed), "--out", str(tmp_path / "b.json")]) == 0
    assert "(drawn;" not in capsys.readouterr().out
    again = strict_json((tmp_path / "b.json").read_text())
    assert again["result"] == first["result"]


def test_restarts_keep_the_seed_with_the_lowest_reconstruction_error(tmp_path, capsys):
    make_frame().to_csv(tmp_path / "data.csv", index=False)
    # Calibrated on the training rows, so that another seed trains on the same rows.
    common = [str(tmp_path / "data.csv"), "--hidden", "2", "--epochs", "3", "--calibration", "0"]
    assert train.main([*common, "--seed", "11", "--restarts", "4",
                       "--out", str(tmp_path / "best.json")]) == 0
    out = capsys.readouterr().out
    document = strict_json((tmp_path / "best.json").read_text())
    restarts = document["restarts"]
    assert restarts["seeds"] == training.restart_seeds(11, 4) and restarts["seeds"][0] == 11
    assert len(set(restarts["seeds"])) == 4 and len(restarts["errors"]) == 4
    best = int(np.argmin(restarts["errors"]))
    assert restarts["chosen_seed"] == restarts["seeds"][best]
    assert document["seed"] == 11

    # The kept model is the chosen seed's own run, and its error is the one recorded.
    x = make_frame()[COLUMNS].to_numpy()
    model = ModelFile.from_document(document, "best.json")
    assert training.reconstruction_error(document["result"], x) == \
        pytest.approx(restarts["errors"][best], rel=1e-12)
    assert train.main([*common, "--seed", str(restarts["chosen_seed"]),
                       "--out", str(tmp_path / "one.json")]) == 0
    assert strict_json((tmp_path / "one.json").read_text())["result"] == document["result"]
    assert document["result"]["spe"] == restarts["limits"][best] == model.spe
    assert f"restarts: 4 from seed 11; reconstruction error on the training data (80 rows) " \
           f"{min(restarts['errors']):.4g} to {max(restarts['errors']):.4g}" in out


class _SlowFake:
    """kavelin.ae_train as on a long table: every epoch takes `seconds` on a
    fake clock, and a progress line starts each of them."""

    def __init__(self, seconds):
        self.seconds, self.now = seconds, 1000.0

    def clock(self):
        return self.now

    def __call__(self, layer, data, epochs, batch_size):
        self.now += 2.5  # setting up before the first mini-batch
        for epoch in range(epochs):
            print(('Epoch: ', epoch, f" loss: {1.0 / (epoch + 1):.4f}"))
            self.now += self.seconds
        return None, None, 0.1, 0.9, {"spe": 0.1, "r2": 0.9}


class _Terminal(io.StringIO):
    def isatty(self):
        return True


@pytest.mark.parametrize("stream, quiet, plain", [
    (io.StringIO, False, True),
    (_Terminal, False, False),
    (io.StringIO, True, False),
])
def test_progress_on_a_slow_fake(monkeypatch, stream, quiet, plain):
    fake = _SlowFake(seconds=7.0)
    monkeypatch.setattr(kavelin, "ae_train", fake)
    monkeypatch.setattr(progress, "clock", fake.clock)
    err = stream()
    monkeypatch.setattr(sys, "stderr", err)
    run = training.train_restarts([4, 2], np.zeros((3, 4)), 40, 64, [0], None, quiet=quiet)
    assert run.epochs == list(range(40)) and len(run.losses) == 40

    # The library's lines name no command: only the commands name themselves.
    text = err.getvalue()
    assert "kavelin-train" not in text
    estimate = "the first epoch took 7.0 s; 40 epochs should take about 4 min 40 s\n"
    assert (estimate in text) == (not quiet)
    lines = re.findall(r"^epoch (\d+)/40, loss (\S+), (.+) elapsed, about (.+) remaining$",
                       text, re.MULTILINE)
    if not plain:
        assert lines == []
        return
    started = [int(epoch) - 1 for epoch, *_ in lines]
    # A line when 30 s have passed since the last one (or the start), no sooner.
    times = [2.5 + 7.0 * e for e in started]
    assert len(lines) >= 8
    assert times[0] >= 30 and min(np.diff(times)) >= 30 and max(np.diff(times)) < 30 + 7
    epoch, loss, elapsed, remaining = lines[2]
    e = int(epoch) - 1
    assert float(loss) == pytest.approx(1.0 / (e + 1), abs=1e-4)
    assert elapsed == progress.duration(2.5 + 7.0 * e)
    assert remaining == progress.duration((40 - e) * (2.5 + 7.0 * e) / e)


@pytest.mark.parametrize("seconds, shown", [
    (-1, "0 ms"), (0.0071, "7 ms"), (0.0949, "95 ms"), (0.095, "0.1 s"), (0.4, "0.4 s"),
    (9.94, "9.9 s"), (9.96, "10 s"), (10.4, "10 s"),
    (59.6, "1 min 00 s"), (192, "3 min 12 s"), (4 * 3600 + 3 * 60 + 20, "4 h 03 min"),
])
def test_durations_read_as_a_reader_wants(seconds, shown):
    assert progress.duration(seconds) == shown


def test_summary_shows_each_columns_residuals_beside_its_range(tmp_path, capsys):
    frame = make_frame()
    frame.to_csv(tmp_path / "data.csv", index=False)
    assert train.main([str(tmp_path / "data.csv"), "--hidden", "2", "--epochs", "2", "--seed",
                       "3", "--calibration", "0", "--out", str(tmp_path / "m.json")]) == 0
    out = capsys.readouterr().out
    result = strict_json((tmp_path / "m.json").read_text())["result"]
    assert "mean of 3·std" not in out
    for i, name in enumerate(COLUMNS):
        row = next(line for line in out.splitlines() if line.startswith(f"  {name} "))
        low, high = frame[name].min(), frame[name].max()
        share = result["pre_s"][i] / (high - low)
        assert f"{low:.4g} to {high:.4g}" in row and row.endswith(f"{share:.1%}"), row
        assert f"{result['pre_s'][i]:.4g}" in row


def test_quiet_says_errors_warnings_and_one_result_line(tmp_path, capsys):
    make_frame(rows=30).to_csv(tmp_path / "data.csv", index=False)   # too few rows: a warning
    out = tmp_path / "m.json"
    assert train.main([str(tmp_path / "data.csv"), "--hidden", "2", "--epochs", "3", "--seed",
                       "1", "--quiet", "--out", str(out)]) == 0
    said = capsys.readouterr()
    lines = said.out.splitlines()
    assert len(lines) == 1 and lines[0].startswith(f"kavelin-train: wrote {out}; layer 4,2; R² ")
    assert "Q limit" in lines[0] and lines[0].endswith("warnings") or "warning" in lines[0]
    assert any(line.startswith("kavelin-train: warning: only ") for line in said.err.splitlines())


def test_the_command_names_itself_before_the_estimate_and_the_library_does_not(
        tmp_path, capsys, monkeypatch):
    monkeypatch.setattr(progress, "ESTIMATE_FROM", 0.0)  # an estimate for any run
    make_frame().to_csv(tmp_path / "data.csv", index=False)
    assert train.main([str(tmp_path / "data.csv"), "--hidden", "2", "--epochs", "3", "--seed",
                       "1", "--out", str(tmp_path / "m.json")]) == 0
    err = capsys.readouterr().err
    assert re.search(r"^kavelin-train: the first epoch took .+; 3 epochs should take about ",
                     err, re.MULTILINE), err
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the short run's own warnings
        AutoencoderMonitor(hidden=(2,), epochs=3, seed=1).fit(make_frame(), progress=True)
    err = capsys.readouterr().err
    assert re.search(r"^the first epoch took .+; 3 epochs should take about ", err,
                     re.MULTILINE), err
    assert "kavelin" not in err
