"""Networks built by hand for the diagnosis tests: an autoencoder that is
principal components in all but its sigmoid, so that what a contribution
must be is known in closed form."""

import numpy as np

from kavelin_monitor.network import Network

CENTRE = 0.5


def components(*loadings):
    """Orthonormal columns spanning the given loading vectors."""
    q, _ = np.linalg.qr(np.column_stack([np.asarray(v, dtype=float) for v in loadings]))
    return q * np.sign(np.diag(q))


def pca_network(p, gain=0.05, centre=CENTRE):
    """The code σ(gain·Pᵀ(s − centre)) and the reconstruction
    centre + P·(code − ½)·4/gain, on an identity scaler: for a small gain the
    reconstruction is the projection onto P's columns (sigmoid ≈ ½ + h/4),
    for a large one the sigmoid bends."""
    p = np.asarray(p, dtype=float)
    n, k = p.shape
    centre = np.full(n, centre)
    enc_w = gain * p.T
    enc_b = -enc_w @ centre
    dec_w = 4.0 * p / gain
    dec_b = centre - dec_w @ np.full(k, 0.5)
    return Network((enc_w, dec_w), (enc_b, dec_b), np.zeros(n), np.ones(n))
