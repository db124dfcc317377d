#!/usr/bin/env python
"""Draw the README's control chart and contribution chart again.

    python scripts/readme-pictures.py            # into docs/

Trains the demo model (kavelin-train --demo) in a temporary folder, scores
scikit-learn's wine data with a step of three standard deviations in `ash`
(the third column) from sample 120 on, and writes
docs/monitoring-control-chart.png and docs/monitoring-contributions.png.
Run it whenever the statistics or the charts change.
"""

import os
import shutil
import subprocess
import sys
import tempfile

from sklearn.datasets import load_wine

DOCS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "docs")
STEP_FROM, STEP_SIZE = 120, 3.0


def command(name):
    found = shutil.which(name, path=os.path.dirname(sys.executable)) or shutil.which(name)
    if found is None:
        sys.exit(f"readme-pictures: {name} is not installed")
    return found


def main():
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run([command("kavelin-train"), "--demo", "--quiet"], cwd=tmp, check=True)
        frame = load_wine(as_frame=True).frame.drop(columns="target")
        frame.loc[STEP_FROM:, "ash"] += STEP_SIZE * frame["ash"].std()
        frame.to_csv(os.path.join(tmp, "wine-ash-step.csv"), index=False)
        subprocess.run([command("kavelin-score"), "demo-model.json", "wine-ash-step.csv",
                        "--summary-only", "--plot", "chart.png", "--contributions", "parts.png"],
                       cwd=tmp, check=True)
        shutil.copyfile(os.path.join(tmp, "chart.png"), os.path.join(DOCS, "monitoring-control-chart.png"))
        shutil.copyfile(os.path.join(tmp, "parts.png"), os.path.join(DOCS, "monitoring-contributions.png"))


if __name__ == "__main__":
    main()
