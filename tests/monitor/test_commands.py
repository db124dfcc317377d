"""kavelin-train and kavelin-score, driven as a user drives them."""

import io
import json
import os
import subprocess
import sys
from importlib import metadata
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

import kavelin
import torch
from PIL import Image

from kavelin_monitor import modelfile, training
from kavelin_monitor.modelfile import ModelFile
from kavelin_monitor.network import Network
from kavelin_monitor.cli import score, train
from plant import COLUMNS

LAYER = [4, 3, 2]
REPORT_SIZE = (1100, 420)
CHART_SIZE = (1100, 840)


def scores_of(tmp_path, model, data, *extra):
    out = tmp_path / "scores.csv"
    assert score.main([str(model), str(data), "--out", str(out), *extra]) == 0
    return pd.read_csv(out, index_col="sample")


def test_scoring_the_training_data_reproduces_the_module_residuals(files, tmp_path, capsys):
    result = files["document"]["result"]
    assert files["document"]["columns"] == COLUMNS
    scores = scores_of(tmp_path, files["model"], files["data"])

    x = files["frame"][COLUMNS].to_numpy()
    errors = scores[[f"error_{c}" for c in COLUMNS]].to_numpy()
    # The module's reconstruction passes through float32: compare on the
    # scale of each column's values.
    magnitude = np.abs(x).max(axis=0)
    for stat, key in [(np.max, "pre_max"), (np.min, "pre_min"), (np.mean, "pre_ave"),
                      (lambda e, axis: 3 * np.std(e, axis=axis), "pre_s")]:
        ours = stat(errors, axis=0)
        for i, name in enumerate(COLUMNS):
            assert ours[i] == pytest.approx(result[key][i], rel=1e-5, abs=1e-6 * magnitude[i]), \
                (key, name)
    residual0 = scores["residual_temp"].to_numpy()
    assert 3 * np.sqrt(np.mean(residual0 ** 2)) == pytest.approx(result["spe"], rel=1e-4)
    assert (scores["out_of_limit"] == (np.abs(residual0) > result["spe"])).all()

    # Columns are found by name: reordered columns and an extra one change nothing.
    shuffled = files["frame"][["level", "flow", "batch", "temp", "pressure"]].assign(extra=1.0)
    shuffled.to_csv(tmp_path / "shuffled.csv", index=False)
    again = scores_of(tmp_path, files["model"], tmp_path / "shuffled.csv")
    pd.testing.assert_frame_equal(again, scores)


@pytest.mark.parametrize("layer", [[3, 1], [6, 2], [5, 4, 3, 2]])
def test_numpy_forward_equals_torch_forward_code_and_reconstruction(layer):
    torch.manual_seed(3)
    net = kavelin.AutoEncoder(layer)
    net.eval()
    params = [p.data.numpy().tolist() for p in net.parameters()]
    network = Network(weights=tuple(np.array(w) for w in params[0::2]),
                      biases=tuple(np.array(b) for b in params[1::2]),
                      min_=np.zeros(layer[0]), scale_=np.ones(layer[0]))
    assert network.shape_fault() is None and network.layer == layer
    x = np.random.default_rng(0).uniform(-0.5, 1.5, size=(50, layer[0]))
    expected = [t.detach().numpy() for t in net(torch.from_numpy(x).float())]
    for got, want in zip(network.forward(x), expected):
        np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-5)
    np.testing.assert_array_equal(network.reconstruct(x), network.forward(x)[1])


def test_model_file_round_trips(files, tmp_path):
    x = files["frame"][COLUMNS].to_numpy()
    torch.manual_seed(0)
    _mms, params, spe, r2, record = kavelin.ae_train(LAYER, x, 2, 32)
    path = tmp_path / "model.json"
    written = ModelFile(result=modelfile.plain(record), columns=COLUMNS, layer=LAYER, epochs=2,
                        batch_size=32, seed=0, versions=modelfile.library_versions())
    written.save(path)
    document = json.loads(path.read_text())
    # Reading and writing again are inverses, and so is saving the copy.
    assert ModelFile.from_document(document).to_document() == document
    written.save(tmp_path / "again.json")
    assert (tmp_path / "again.json").read_text() == path.read_text()

    assert list(document["result"]) == list(record)
    assert document["result"] == modelfile.plain(record)
    assert document["result"]["spe"] == float(spe) and document["result"]["r2"] == r2
    assert (document["columns"], document["layer"], document["epochs"],
            document["batch_size"], document["seed"]) == (COLUMNS, LAYER, 2, 32, 0)
    # The installed distribution's version, as pip shows it: torch.__version__
    # carries a local build suffix (+cu130) that the distribution may not.
    assert document["versions"]["torch"] == metadata.version("torch")

    model = ModelFile.load(path)
    net = model.network
    for got, want in zip(net.weights + net.biases, params["weights"] + params["bias"]):
        np.testing.assert_array_equal(got, want)
    np.testing.assert_array_equal(net.scale_, record["mms"]["scale_"])
    assert (model.spe, model.columns) == (float(spe), COLUMNS)


def _interrupt_third_dumps(monkeypatch):
    real, calls = json.dumps, []

    def dumps(*args, **kwargs):
        calls.append(1)
        if len(calls) == 3:  # part of the file is written by now
            raise KeyboardInterrupt
        return real(*args, **kwargs)
    monkeypatch.setattr(json, "dumps", dumps)


def _fail_rename(monkeypatch):
    def replace(src, dst, **kwargs):
        raise OSError(28, "No space left on device")
    monkeypatch.setattr(os, "replace", replace)


@pytest.mark.parametrize("sabotage, status, message", [
    (_interrupt_third_dumps, 130, "kavelin-train: interrupted"),
    (_fail_rename, 2, "kavelin-train: error: cannot write"),
])
def test_interrupted_write_leaves_no_partial_file(files, tmp_path, monkeypatch, capsys,
                                                  sabotage, status, message):
    out = tmp_path / "model.json"
    out.write_text("previous model\n")
    sabotage(monkeypatch)
    rc = train.main([str(files["data"]), "--layer", "4,2", "--epochs", "1", "--out", str(out)])
    assert rc == status
    assert capsys.readouterr().err.strip().splitlines()[-1].startswith(message)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["model.json"]
    assert out.read_text() == "previous model\n"


def test_progress_lines_feed_the_loss_curve_and_are_echoed_with_verbose(files, capsys):
    x = files["frame"][COLUMNS].to_numpy()
    run = training.train_restarts(LAYER, x, 3, 16, [0], None, verbose=True)
    lines = capsys.readouterr().out.splitlines()
    assert run.epochs == [0, 1, 2]
    assert lines == [f"epoch {e + 1}/3: loss {loss:.4f}" for e, loss in zip(run.epochs,
                                                                              run.losses)]

    training.train_restarts(LAYER, x, 3, 16, [0], None, verbose=False)
    assert capsys.readouterr().out == ""


def test_seed_makes_training_repeatable(files, tmp_path):
    runs = []
    for name in ("a.json", "b.json"):
        assert train.main([str(files["data"]), "--layer", "4,2", "--epochs", "2", "--seed", "5",
                           "--out", str(tmp_path / name)]) == 0
        runs.append(json.loads((tmp_path / name).read_text())["result"]["filepath"])
    assert runs[0] == runs[1]


TRAIN_ERRORS = [
    (["{data}", "--layer", "2,1", "--columns", "temp,batch", "--out", "{out}"], "non-numeric column 'batch'"),
    (["{data}", "--layer", "2,1", "--columns", "temp,nope", "--out", "{out}"], "has no column 'nope'"),
    (["{text_only}", "--layer", "2,1", "--out", "{out}"], "has no numeric columns"),
    (["{header_only}", "--layer", "4,2", "--out", "{out}"], "has no rows"),
    (["{empty}", "--layer", "4,2", "--out", "{out}"], "the file is empty"),
    (["{root}/missing.csv", "--layer", "4,2", "--out", "{out}"], "no such file"),
    (["{data}", "--layer", "3,2", "--out", "{out}"], "--layer starts with width 3 but 4 columns"),
    (["{data}", "--layer", "4,x", "--out", "{out}"], "--layer needs two or more positive widths"),
    (["{data}", "--layer", "4", "--out", "{out}"], "--layer needs two or more positive widths"),
    (["{data}", "--layer", "4,2", "--epochs", "0", "--out", "{out}"], "--epochs needs a whole number"),
    (["{data}", "--layer", "4,2", "--batch-size", "-3", "--out", "{out}"], "--batch-size needs"),
    (["{data}", "--layer", "4,2", "--threads", "0", "--out", "{out}"], "--threads needs"),
    (["{data}", "--layer", "4,2"], "--out MODEL.json is required"),
    (["{data}", "--out", "{out}"], "--hidden or --layer is required"),
    (["{data}", "--hidden", "3,0", "--out", "{out}"], "--hidden needs one or more positive widths"),
    (["{data}", "--hidden", "2", "--layer", "4,2", "--out", "{out}"], "not allowed with argument"),
    (["{data}", "--hidden", "2", "--seed", "-1", "--out", "{out}"], "--seed needs a whole number"),
    (["{data}", "--hidden", "2", "--restarts", "0", "--out", "{out}"], "--restarts needs"),
    (["{data}", "--hidden", "2", "--quiet", "--verbose", "--out", "{out}"], "not allowed with argument"),
    (["--demo", "{data}"], "--demo takes no DATA"),
    (["{data}", "--layer", "4,2", "--out", "{out}", "--bogus"], "unrecognized arguments: --bogus"),
    (["{data}", "--layer", "4,2", "--out", "{root}/no/such/dir/m.json", "--epochs", "1"], "cannot write"),
]

SCORE_ERRORS = [
    (["{not_json}", "{data}"], "is not a kavelin model (not a JSON file)"),
    (["{foreign}", "{data}"], "is not a kavelin model"),
    (["{root}/absent.json", "{data}"], "absent.json: no such file"),
    (["{model}", "{no_level}"], "lacks column 'level' of the model"),
    (["{model}", "{root}/absent.csv"], "no such file"),
    (["{model}", "{header_only}"], "header_only.csv has no rows"),
    (["{short_columns}", "{data}"], "width mismatch"),
    (["{bare_record}", "{no_level}"], "width mismatch: the model takes 4 columns"),
]


def _fill(argv, files, tmp_path):
    names = {k: v for k, v in files.items() if isinstance(v, Path)}
    return [a.format(out=tmp_path / "out.json", **names) for a in argv]


def _assert_one_line_error(rc, err, prog, fragment):
    assert rc == 2
    lines = err.strip().splitlines()
    assert len(lines) == 1, err
    assert lines[0].startswith(f"{prog}: error: ") and fragment in lines[0], lines[0]


@pytest.mark.parametrize("prog, main, argv, fragment",
                         [("kavelin-train", train.main, *case) for case in TRAIN_ERRORS]
                         + [("kavelin-score", score.main, *case) for case in SCORE_ERRORS])
def test_bad_input_is_one_line_and_exit_status_2(files, tmp_path, capsys, prog, main, argv,
                                                 fragment):
    rc = main(_fill(argv, files, tmp_path))
    captured = capsys.readouterr()
    _assert_one_line_error(rc, captured.err, prog, fragment)
    assert "Traceback" not in captured.out + captured.err
    assert not (tmp_path / "out.json").exists()


def test_bare_result_record_scores_by_position_to_stdout(files, tmp_path, capsys):
    by_name = scores_of(tmp_path, files["model"], files["data"])
    capsys.readouterr()
    files["frame"][COLUMNS].to_csv(tmp_path / "numeric.csv", index=False)
    assert score.main([str(files["bare_record"]), str(tmp_path / "numeric.csv")]) == 0
    captured = capsys.readouterr()
    by_position = pd.read_csv(io.StringIO(captured.out), index_col="sample")
    # A bare record holds no Q or T² limits: their columns are missing and the
    # alarm is the first-column check alone.
    assert not {"q_out", "t2", "t2_out"} & set(by_position.columns)
    assert (by_position["alarm"] == by_position["out_of_limit"]).all()
    # Nor the residuals' spreads: its Q is of the normalised residuals as
    # they are, not divided as the model's is.
    residuals = by_position[[f"residual_{c}" for c in COLUMNS]].to_numpy()
    np.testing.assert_allclose(by_position["q"], np.sum(residuals ** 2, axis=1), rtol=1e-12)
    pd.testing.assert_frame_equal(by_position.drop(columns=["alarm", "q"]),
                                  by_name[by_position.columns].drop(columns=["alarm", "q"]))
    assert "beyond the SPE limit" in captured.err


@pytest.mark.parametrize("module, argv, fragment", [
    ("kavelin_monitor.cli.score", ["{not_json}", "{data}"], "not a kavelin model"),
    ("kavelin_monitor.cli.train", ["{data}", "--layer", "2,1", "--columns", "temp,nope", "--out", "{out}"],
     "has no column 'nope'"),
])
def test_bad_input_in_a_real_process(files, tmp_path, module, argv, fragment):
    import kavelin_monitor

    path = [os.path.dirname(os.path.dirname(kavelin_monitor.__file__)),
            os.path.dirname(kavelin.__file__), os.environ.get("PYTHONPATH", "")]
    done = subprocess.run([sys.executable, "-m", module, *_fill(argv, files, tmp_path)],
                          capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, PYTHONPATH=os.pathsep.join(path)))
    prog = "kavelin-" + module.rsplit(".", 1)[1]
    _assert_one_line_error(done.returncode, done.stderr, prog, fragment)
    assert done.stdout == ""


def _assert_picture(path, size=REPORT_SIZE):
    with Image.open(path) as image:
        assert image.format == "PNG"
        assert image.size == size
        # A blank or nearly blank canvas has only a handful of colours.
        colours = image.convert("RGB").getcolors(maxcolors=4096)
        assert colours is None or len(colours) > 50


def test_demo_writes_model_and_report(tmp_path, monkeypatch, capsys):
    from sklearn.datasets import load_wine

    monkeypatch.chdir(tmp_path)
    assert train.main(["--demo", "--epochs", "3"]) == 0
    out = capsys.readouterr().out
    assert "wine" in out and "SPE limit" in out and "R²" in out
    assert sorted(p.name for p in tmp_path.iterdir()) == ["demo-model.json", "demo-report.png"]
    document = json.loads((tmp_path / "demo-model.json").read_text())
    assert document["columns"] == list(load_wine().feature_names)
    assert document["layer"][0] == 13 and document["seed"] == 0
    _assert_picture(tmp_path / "demo-report.png")


def test_training_report_and_control_chart_are_drawn(files, tmp_path):
    report, chart = tmp_path / "report.png", tmp_path / "chart.png"
    assert train.main([str(files["data"]), "--layer", "4,2", "--epochs", "5", "--batch-size", "16",
                       "--out", str(tmp_path / "m.json"), "--plot", str(report)]) == 0
    scores_of(tmp_path, tmp_path / "m.json", files["data"], "--plot", str(chart))
    _assert_picture(report)
    _assert_picture(chart, CHART_SIZE)
