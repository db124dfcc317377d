"""The streaming scorer: chunks give the whole-file result, the index column
passes through, and the scoring API runs unchanged on a distributed table."""

import io
import os
import sys
import threading

import numpy as np
import pandas as pd
import pytest

from kavelin_monitor import Scorer
from kavelin_monitor.cli import score, train

from plant import COLUMNS, make_frame

ROWS, CHUNK = 230, 40


@pytest.fixture(scope="module")
def scored(tmp_path_factory):
    root = tmp_path_factory.mktemp("scoring")
    frame = make_frame(rows=ROWS, seed=11)
    frame.insert(0, "time", pd.date_range("2026-01-01", periods=ROWS, freq="min")
                 .strftime("%Y-%m-%d %H:%M:%S"))
    train_csv = root / "train.csv"
    frame.iloc[:80].to_csv(train_csv, index=False)
    model = root / "model.json"
    assert train.main([str(train_csv), "--layer", "4,2", "--epochs", "2", "--seed", "3",
                       "--index-column", "time", "--out", str(model)]) == 0
    frame.loc[150:160, "temp"] += 40.0  # a disturbance the model has not seen
    data = root / "new.csv"
    frame.to_csv(data, index=False)
    return {"root": root, "frame": frame, "model": model, "data": data}


def _whole(scored):
    scorer = Scorer.load(scored["model"], index_column="time")
    return scorer.score(pd.read_csv(scored["data"]))


@pytest.mark.parametrize("fmt", ["csv", "parquet"])
@pytest.mark.parametrize("alarms_only", [False, True])
def test_chunks_give_the_whole_file_result(scored, tmp_path, capsys, fmt, alarms_only):
    out = tmp_path / f"scores.{fmt}"
    argv = [str(scored["model"]), str(scored["data"]), "--out", str(out), "--format", fmt,
            "--chunk-size", str(CHUNK), "--time-column", "time"]
    assert score.main(argv + (["--alarms-only"] if alarms_only else [])) == 0
    got = pd.read_csv(out, index_col="sample") if fmt == "csv" \
        else pd.read_parquet(out).set_index("sample")
    whole = _whole(scored)
    assert 0 < whole["alarm"].sum() < ROWS  # both kinds of row are there
    if alarms_only:
        whole = whole[whole["alarm"]]
    assert list(got.columns) == ["time", "missing", *[f"error_{c}" for c in COLUMNS],
                                 *[f"residual_{c}" for c in COLUMNS], "q", "q_out", "t2",
                                 "t2_out", "out_of_limit", "alarm", "stuck"]
    pd.testing.assert_frame_equal(got, whole, check_dtype=False, check_index_type=False)
    assert got["time"].tolist() == whole["time"].tolist()
    err = capsys.readouterr().err
    assert f"{ROWS} samples" in err and f"alarms {int(_whole(scored)['alarm'].sum())} (" in err


def test_summary_only_and_standard_input(scored, monkeypatch, capsys):
    content = scored["data"].read_bytes()
    monkeypatch.setattr(sys, "stdin", io.TextIOWrapper(io.BytesIO(content)))
    assert score.main([str(scored["model"]), "-", "--summary-only", "--chunk-size", "50"]) == 0
    captured = capsys.readouterr()
    alarms = int(_whole(scored)["alarm"].sum())
    assert captured.out == ""
    assert (f"\nkavelin-score: {ROWS} samples of standard input; alarms {alarms} ("
            in "\n" + captured.err)

    monkeypatch.setattr(sys, "stdin", io.TextIOWrapper(io.BytesIO(content)))
    assert score.main([str(scored["model"]), "-", "--index-column", "time"]) == 0
    got = pd.read_csv(io.StringIO(capsys.readouterr().out), index_col="sample")
    pd.testing.assert_frame_equal(got, _whole(scored), check_dtype=False)


@pytest.mark.parametrize("argv, fragment", [
    (["--summary-only", "--out", "{root}/s.csv"], "--summary-only writes no scores"),
    (["--summary-only", "--alarms-only"], "not allowed with argument"),
    (["--index-column", "when"], "has no index column 'when'"),
    (["--chunk-size", "0"], "--chunk-size needs a whole number"),
])
def test_bad_scoring_options(scored, capsys, argv, fragment):
    argv = [a.format(root=scored["root"]) for a in argv]
    rc = score.main([str(scored["model"]), str(scored["data"]), *argv])
    err = capsys.readouterr().err.strip().splitlines()
    assert rc == 2 and len(err) == 1 and fragment in err[0], err


@pytest.mark.parametrize("fmt, target", [("csv", "file"), ("parquet", "file"),
                                         ("parquet", "fifo")])
def test_a_bad_cell_in_a_later_chunk_names_its_row_and_leaves_no_output(scored, tmp_path,
                                                                        capsys, fmt, target):
    frame = scored["frame"].astype({"flow": object})
    frame.loc[170, "flow"] = "4.1.2"
    data = tmp_path / "bad.csv"
    frame.to_csv(data, index=False)
    out = tmp_path / "scores"
    if target == "fifo":
        os.mkfifo(out)
        received = []
        reader = threading.Thread(target=lambda: received.append(out.read_bytes()), daemon=True)
        reader.start()
    else:
        out.write_text("previous scores\n")
    rc = score.main([str(scored["model"]), str(data), "--out", str(out), "--format", fmt,
                     "--chunk-size", str(CHUNK)])
    err = capsys.readouterr().err.strip().splitlines()
    assert rc == 2 and len(err) == 1
    assert (f"column 'flow' of {data} holds numbers and text (1 cell: '4.1.2', first in row 171)"
            in err[0])
    assert sorted(p.name for p in tmp_path.iterdir()) == ["bad.csv", "scores"]
    if target == "fifo":
        reader.join(timeout=30)
        # What came through is not a whole Parquet file: no footer after the failure.
        assert received and received[0].startswith(b"PAR1")
        assert not received[0].endswith(b"PAR1")
    else:
        assert out.read_text() == "previous scores\n"


def test_the_index_column_is_never_a_process_variable(scored, tmp_path):
    document_columns = Scorer.load(scored["model"]).model.columns
    assert document_columns == COLUMNS
    # A bare result record takes the numeric columns by position, the index column aside.
    import json

    bare = tmp_path / "bare.json"
    bare.write_text(json.dumps(json.loads(scored["model"].read_text())["result"]))
    numbered = scored["frame"][COLUMNS].assign(step=np.arange(ROWS))[["step", *COLUMNS]]
    scores = Scorer.load(bare, index_column="step").score(numbered)
    # A bare record holds no Q or T² limits: the columns of the first-column
    # check are those of the model file's scores.
    assert scores["step"].tolist() == list(range(ROWS))
    # Nor the spreads Q divides by: its Q is of the residuals as they are.
    residuals = scores[[f"residual_{c}" for c in COLUMNS]].to_numpy()
    np.testing.assert_allclose(scores["q"], np.sum(residuals ** 2, axis=1), rtol=1e-12)
    scores = scores.drop(columns=["step", "alarm", "q"])
    expected = _whole(scored)[scores.columns]
    pd.testing.assert_frame_equal(scores, expected)


def test_scoring_api_on_a_dask_cluster(scored, tmp_path):
    dd = pytest.importorskip("dask.dataframe")
    distributed = pytest.importorskip("distributed")

    folder = tmp_path / "parquet"
    folder.mkdir()
    frame = scored["frame"]
    for i, part in enumerate(np.array_split(np.arange(ROWS), 3)):
        frame.iloc[part].reset_index(drop=True).to_parquet(folder / f"part-{i}.parquet")

    scorer = Scorer.load(scored["model"], index_column="time")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, host="127.0.0.1",
                                  dashboard_address=None, processes=True) as cluster, \
            distributed.Client(cluster):
        ddf = dd.read_parquet(folder)
        result = ddf.map_partitions(scorer.score, meta=scorer.meta(ddf.dtypes["time"]))
        got = result.compute()
    assert got.index.nunique() < len(got)  # each partition numbers its own rows
    got = got.sort_values("time").reset_index(drop=True)
    expected = _whole(scored).reset_index(drop=True)
    pd.testing.assert_frame_equal(got, expected, check_dtype=False)


def test_parquet_in_chunks_numbers_every_sample_once(scored, tmp_path, capsys):
    data = tmp_path / "new.parquet"
    scored["frame"].to_parquet(data, index=False)
    out = tmp_path / "scores.csv"
    assert score.main([str(scored["model"]), str(data), "--out", str(out), "--chunk-size",
                       str(CHUNK), "--index-column", "time"]) == 0
    got = pd.read_csv(out, index_col="sample")
    assert got.index.tolist() == list(range(ROWS))
    pd.testing.assert_frame_equal(got, _whole(scored), check_dtype=False)
    assert f"{ROWS} samples" in capsys.readouterr().err


@pytest.mark.parametrize("chunk", [CHUNK, ROWS])
def test_the_largest_residual_of_the_summary_is_over_every_chunk(scored, tmp_path, capsys,
                                                                 chunk):
    whole = _whole(scored)
    largest = whole["residual_temp"].abs()
    # The disturbance is in a middle chunk, not the last.
    assert largest.idxmax() // CHUNK < (ROWS - 1) // CHUNK
    assert score.main([str(scored["model"]), str(scored["data"]), "--summary-only",
                       "--chunk-size", str(chunk), "--index-column", "time"]) == 0
    assert f"(largest |residual| {largest.max():.4g})" in capsys.readouterr().err
