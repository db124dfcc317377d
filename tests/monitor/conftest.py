"""Fixtures of the monitoring tests: a trained model and the files around it."""

import json

import numpy as np
import pytest

from kavelin_monitor.cli import train
from plant import make_frame


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    root = tmp_path_factory.mktemp("cli")
    frame = make_frame()
    paths = {"root": root, "frame": frame, "data": root / "data.csv"}
    frame.to_csv(paths["data"], index=False)

    def write(name, text):
        paths[name] = root / f"{name}.csv"
        paths[name].write_text(text)

    write("text_only", "a,b\nx,y\nz,w\n")
    write("header_only", "temp,pressure,flow,level\n")
    write("empty", "")
    holes = frame.copy()
    holes.loc[3, "flow"] = np.nan
    holes.to_csv(root / "holes.csv", index=False)
    paths["holes"] = root / "holes.csv"
    frame.drop(columns=["level"]).to_csv(root / "no_level.csv", index=False)
    paths["no_level"] = root / "no_level.csv"

    paths["model"] = root / "model.json"
    # Calibrated on the training rows, so that scoring the data file
    # reproduces the module's statistics of the rows it trained on.
    rc = train.main([str(paths["data"]), "--layer", "4,3,2", "--epochs", "3",
                     "--batch-size", "16", "--seed", "1", "--calibration", "0",
                     "--out", str(paths["model"])])
    assert rc == 0
    document = json.loads(paths["model"].read_text())
    paths["document"] = document

    paths["not_json"] = root / "not_json.json"
    paths["not_json"].write_text("this is no model\n")
    paths["foreign"] = root / "foreign.json"
    paths["foreign"].write_text(json.dumps({"weights": [1, 2], "name": "other"}))
    short = dict(document, columns=document["columns"][:3])
    paths["short_columns"] = root / "short_columns.json"
    paths["short_columns"].write_text(json.dumps(short))
    paths["bare_record"] = root / "bare_record.json"
    paths["bare_record"].write_text(json.dumps(document["result"]))
    return paths


@pytest.fixture(scope="session")
def browser(tmp_path_factory):
    """Headless Chromium for the session (skipped where it is not installed;
    CI installs it)."""
    from browser import MISSING, Browser, chromium

    if chromium() is None:
        pytest.skip(MISSING)
    with Browser(str(tmp_path_factory.mktemp("browser"))) as started:
        yield started
