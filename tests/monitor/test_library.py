"""The library a user drives from Python: the estimator fits, scores and
saves a monitor, behaves as scikit-learn's estimators do, and its errors
are the library's own, naming no option of the commands."""

import pickle
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.exceptions import NotFittedError
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import FunctionTransformer

import kavelin_monitor
from kavelin_monitor import AutoencoderMonitor, DataError, KavelinError, ModelFile, Scorer
from kavelin_monitor.cli import score, train
from kavelin_monitor.scoring import ScoreStream
from plant import COLUMNS, make_frame

SMALL = dict(hidden=(3, 2), epochs=4, batch_size=16, seed=3)


@pytest.fixture(scope="module")
def fitted():
    return AutoencoderMonitor(**SMALL).fit(make_frame())


def test_fits_scores_and_saves_without_a_file(fitted):
    assert fitted.columns_ == COLUMNS and fitted.n_features_in_ == 4 and fitted.seed_ == 3
    scores = fitted.score_table(make_frame(rows=30, seed=2))
    assert len(scores) == 30 and {"q", "q_out", "t2", "t2_out", "alarm"} <= set(scores)
    document = fitted.model_.to_document()
    again = ModelFile.from_document(document)
    assert again.to_document() == document
    pd.testing.assert_frame_equal(Scorer(again).score(make_frame(rows=30, seed=2)), scores)


def test_scores_equal_the_command_s_on_the_same_model_and_data(fitted, tmp_path):
    model, data, out = tmp_path / "m.json", tmp_path / "new.csv", tmp_path / "s.csv"
    fitted.save(model)
    frame = make_frame(rows=50, seed=5)
    frame.to_csv(data, index=False)
    assert score.main([str(model), str(data), "--out", str(out)]) == 0
    from_command = pd.read_csv(out, index_col="sample")
    from_library = AutoencoderMonitor.load(model).score_table(pd.read_csv(data))
    pd.testing.assert_frame_equal(from_library, from_command, check_dtype=False,
                                  check_exact=False, rtol=1e-15, atol=0)


def test_training_in_python_equals_the_command(tmp_path):
    data, model = tmp_path / "d.csv", tmp_path / "m.json"
    make_frame().to_csv(data, index=False)
    assert train.main([str(data), "--hidden", "3,2", "--epochs", "4", "--batch-size", "16",
                       "--seed", "3", "--quiet", "--out", str(model)]) == 0
    by_command = ModelFile.load(model).to_document()
    by_library = AutoencoderMonitor(**SMALL).fit(pd.read_csv(data)).model_.to_document()
    for entry in ("versions", "warnings"):
        by_command.pop(entry), by_library.pop(entry)
    # The one record is named as each was given: a file, or the data.
    records = [doc["monitoring"]["calibration"].pop("records") for doc in (by_command,
                                                                            by_library)]
    assert [r[0].pop("name") for r in records] == [str(data), "the data"]
    assert records[0] == records[1]
    assert by_library == by_command


def test_decision_function_and_predict_agree_with_the_scores(fitted):
    frame = make_frame(rows=40, seed=9)
    frame.loc[20:, "flow"] += 5.0  # some rows in alarm, some not
    scores = fitted.score_table(frame)
    mon = fitted.model_.monitoring
    assert mon.alarm_flags == ("q_out", "t2_out")
    # The alarm is Q or T² beyond its limit: the decision is the larger of
    # their ratios to their limits, and the threshold 1.
    decision = fitted.decision_function(frame)
    np.testing.assert_allclose(decision, np.maximum(scores["q"] / mon.q.limit,
                                                    scores["t2"] / mon.t2.limit), rtol=1e-15)
    np.testing.assert_array_equal(fitted.score_samples(frame), -decision)
    predicted = fitted.predict(frame)
    np.testing.assert_array_equal(predicted, scores["alarm"].to_numpy().astype(int))
    assert fitted.threshold_ == 1.0
    np.testing.assert_array_equal(predicted, (decision > fitted.threshold_).astype(int))
    assert set(predicted) == {0, 1}
    # Q alone beyond its limit in some rows, T² alone in others: each is in the alarm.
    q_only = scores["q_out"] & ~scores["t2_out"]
    t2_only = scores["t2_out"] & ~scores["q_out"]
    assert predicted[q_only.to_numpy()].all() and predicted[t2_only.to_numpy()].all()


def test_an_array_is_scored_by_position(fitted):
    frame = make_frame(rows=20, seed=4)
    np.testing.assert_array_equal(fitted.predict(frame[COLUMNS].to_numpy()),
                                  fitted.predict(frame))
    with pytest.raises(ValueError, match="X has 5 features, but AutoencoderMonitor is expecting 4"):
        fitted.predict(np.zeros((3, 5)))


def test_clone_params_and_pickle(fitted):
    params = fitted.get_params()
    assert params["hidden"] == (3, 2) and params["epochs"] == 4
    copy = clone(fitted)
    assert copy.get_params() == params and not hasattr(copy, "model_")
    copy.set_params(epochs=7, hidden=(2,))
    assert (copy.epochs, copy.hidden) == (7, (2,))
    back = pickle.loads(pickle.dumps(fitted))
    frame = make_frame(rows=10, seed=1)
    pd.testing.assert_frame_equal(back.score_table(frame), fitted.score_table(frame))
    with pytest.raises(NotFittedError):
        AutoencoderMonitor().predict(frame)


def test_hidden_auto_is_kept_as_given_and_sizes_the_layers_at_fit():
    # Two factors drive the four columns: a code of 2 after a layer of 3.
    monitor = AutoencoderMonitor(hidden="auto", epochs=2, batch_size=16, seed=0)
    assert monitor.get_params()["hidden"] == "auto" and clone(monitor).hidden == "auto"
    monitor.fit(make_frame())
    assert monitor.model_.layer == [4, 3, 2] and monitor.hidden == "auto"


def test_in_a_pipeline(fitted):
    pipe = make_pipeline(FunctionTransformer(lambda f: f[COLUMNS]), clone(fitted))
    pipe.fit(make_frame())
    assert pipe.predict(make_frame(rows=12, seed=6)).shape == (12,)


def test_load_keeps_the_parameters_it_was_trained_with(fitted, tmp_path):
    fitted.save(tmp_path / "m.json")
    loaded = AutoencoderMonitor.load(tmp_path / "m.json")
    assert loaded.get_params() == fitted.get_params()
    assert loaded.warnings_ == fitted.warnings_


@pytest.mark.parametrize("call, kind, words", [
    (lambda: AutoencoderMonitor(**SMALL).fit(make_frame().assign(
        flow=lambda f: f["flow"].where(f.index % 2 == 1),
        level=lambda f: f["level"].where(f.index % 2 == 0))), DataError,
     "every row of the data has a missing value (the most in 'flow', 40 of 80 rows)"),
    (lambda: AutoencoderMonitor(**SMALL).fit(make_frame(), columns=["temp", "nope"]), DataError,
     "the data has no column 'nope'"),
    (lambda: AutoencoderMonitor(**dict(SMALL, calibration=0.999)).fit(make_frame(rows=5)),
     ValueError, "calibration=0.999: only 5 rows"),
    (lambda: AutoencoderMonitor(hidden=(0,)).fit(make_frame()), ValueError, "hidden needs"),
    (lambda: kavelin_monitor.ReadOptions(sep="ab"), ValueError, "sep needs one character"),
    (lambda: ModelFile.from_document({"format": "kavelin-model", "format_version": 99}),
     ValueError, "newer kavelin"),
])
def test_library_errors_are_values_errors_that_name_no_option(call, kind, words):
    with pytest.raises(kind) as caught:
        call()
    assert isinstance(caught.value, KavelinError)
    assert words in str(caught.value) and "--" not in str(caught.value)


def test_warnings_reach_a_python_user_as_warnings():
    from kavelin_monitor import KavelinWarning

    with pytest.warns(KavelinWarning, match=r"R² is .*train longer \(epochs\)") as seen:
        fitted = AutoencoderMonitor(**SMALL).fit(make_frame())
    assert any(w.startswith("R² is ") for w in fitted.warnings_)
    assert {w.filename for w in seen} == {__file__}  # the user's own line


def test_the_package_and_the_estimator_import_no_heavy_library_and_help_needs_no_torch():
    code = ("import sys, kavelin_monitor, kavelin_monitor.cli.score as s\n"
            "assert 'torch' not in sys.modules, 'torch'\n"
            "print(kavelin_monitor.__version__)\n"
            "try:\n    s.main(['--help'])\nexcept SystemExit:\n    pass\n"
            "assert 'torch' not in sys.modules, 'torch after --help'\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[0] == kavelin_monitor.__version__
    done = subprocess.run([sys.executable, "-c", "import sys, kavelin_monitor\n"
                                                 "assert 'pandas' not in sys.modules"],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    # The estimator itself takes none of the heavy libraries along: each is
    # imported by the step that needs it (benchmarks/library_cost.py times it).
    done = subprocess.run([sys.executable, "-c",
                           "import sys\nfrom kavelin_monitor import AutoencoderMonitor\n"
                           "print(sorted({'sklearn', 'scipy', 'pandas', 'torch', 'pyarrow', "
                           "'matplotlib'} & {m.split('.')[0] for m in sys.modules}))"],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0 and done.stdout.strip() == "[]", (done.stdout, done.stderr)


@pytest.mark.parametrize("main, prog", [(train.main, "kavelin-train"),
                                        (score.main, "kavelin-score")])
def test_version(main, prog, capsys):
    with pytest.raises(SystemExit) as done:
        main(["--version"])
    assert done.value.code == 0
    assert capsys.readouterr().out.strip() == f"{prog} {kavelin_monitor.__version__}"


def test_debug_shows_the_traceback_of_an_unexpected_failure(files, tmp_path, monkeypatch,
                                                           capsys):

    def broken(self, *rows):
        raise RuntimeError("something unforeseen")

    monkeypatch.setattr(ScoreStream, "decide_values", broken)
    argv = [str(files["model"]), str(files["data"]), "--out", str(tmp_path / "s.csv")]
    assert score.main(argv) == 2
    err = capsys.readouterr().err.splitlines()
    assert err == ["kavelin-score: error: RuntimeError: something unforeseen"]
    assert score.main([*argv, "--debug"]) == 2
    err = capsys.readouterr().err
    assert "Traceback (most recent call last)" in err and "in broken" in err
    assert err.splitlines()[-1] == "kavelin-score: error: RuntimeError: something unforeseen"


def test_python_m_runs_both_commands(files, tmp_path):
    out = tmp_path / "s.csv"
    done = subprocess.run([sys.executable, "-m", "kavelin_monitor", "score", str(files["model"]),
                           str(files["data"]), "--out", str(out)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert len(pd.read_csv(out)) == len(files["frame"])
    done = subprocess.run([sys.executable, "-m", "kavelin_monitor", "nothing"],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 2 and "train" in done.stderr


def test_one_monitor_per_unit_fitted_in_parallel_on_a_cluster():
    distributed = pytest.importorskip("distributed")
    units = {f"unit{i}": make_frame(rows=60, seed=i) for i in range(3)}
    # Worker processes, one thread each: the module trains one call per interpreter at a time.
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
        futures = client.map(lambda frame: AutoencoderMonitor(**SMALL).fit(frame),
                             list(units.values()))
        monitors = dict(zip(units, client.gather(futures)))
    for name, monitor in monitors.items():
        alone = AutoencoderMonitor(**SMALL).fit(units[name])
        assert monitor.model_.to_document()["result"] == alone.model_.to_document()["result"]
