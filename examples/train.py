"""Train an autoencoder on the wine data bundled with scikit-learn and save the result record.

    python examples/train.py [OUTPUT]

Prints a progress line per epoch, then the SPE limit and the R² accuracy, and writes the result
record (scaler data, weights, statistics, SPE limit, R²) as JSON to OUTPUT (default wine-model.json).
"""
import argparse
import json
import warnings

import numpy as np
import torch
from sklearn.datasets import load_wine

import kavelin

# 13 measured variables, squeezed through 10 down to a code of 6 and back.
LAYER = [13, 10, 6]
EPOCHS = 300
BATCH_SIZE = 4


def plain(value):
    """NumPy scalars (the SPE limit is one) as the host numbers JSON knows."""
    if isinstance(value, np.generic):
        return value.item()
    raise TypeError(f"{type(value).__name__} is not JSON serialisable")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("output", nargs="?", default="wine-model.json", help="where to write the result record")
    args = parser.parse_args()

    # The SPE loss module is built with the legacy keywords reduce/size_average, which
    # PyTorch still honours but announces as deprecated; the notice says nothing about the run.
    warnings.filterwarnings("ignore", message="size_average and reduce args", category=UserWarning)

    wine = load_wine()  # 178 samples, shipped with scikit-learn: nothing is downloaded
    torch.manual_seed(0)  # initial weights and batch order, so a rerun gives the same model
    mms, model, spe, r2, result = kavelin.ae_train(LAYER, wine.data, EPOCHS, BATCH_SIZE)

    with open(args.output, "w") as f:
        json.dump(result, f, indent=1, default=plain)

    print()
    print(f"trained on {wine.data.shape[0]} samples of {wine.data.shape[1]} variables, layers {LAYER}")
    print(f"SPE limit: {spe:.4f}")
    print(f"R2:        {r2:.4f}")
    print(f"result record written to {args.output}")


if __name__ == "__main__":
    main()
