"""Command-line tools around :func:`kavelin.ae_train`.

``kavelin-train`` fits an autoencoder to the numeric columns of a CSV or
Parquet file and writes the result record as a JSON model file;
``kavelin-score`` scores new data against that model with NumPy alone.
"""
