"""Train a monitor on scikit-learn's wine data, score a changed copy of it and
save the model: the library in a few lines (also type-checked in CI).

    python examples/monitor.py [MODEL.json]
"""

import sys

import pandas as pd
from sklearn.datasets import load_wine

from kavelin_monitor import AutoencoderMonitor


def main(path: str = "wine-monitor.json") -> int:
    normal: pd.DataFrame = load_wine(as_frame=True).data
    monitor = AutoencoderMonitor(hidden=(6, 3), epochs=300, seed=0).fit(normal)
    changed = normal.assign(ash=normal["ash"] + 3 * normal["ash"].std())
    scores = monitor.score_table(changed)
    print(f"{int(scores['alarm'].sum())} of {len(scores)} changed samples in alarm "
          f"(Q limit {monitor.threshold_:.4g})")
    # scikit-learn's score, one number (larger: the rows are reconstructed better)
    print(f"score {monitor.score(normal, None):.4g} on the normal samples, "
          f"{monitor.score(changed, None):.4g} on the changed ones")
    monitor.save(path)
    print(f"wrote {path}; AutoencoderMonitor.load({path!r}) reads it back")
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
