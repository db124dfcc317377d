"""Reconstruction-based contributions through the network: what they name,
the closed form against the minimisation, lag copies, and what cannot be
given."""

import numpy as np
import pytest
from scipy import optimize

from kavelin_monitor import diagnosis
from kavelin_monitor.diagnosis import Index, Reconstruction
from kavelin_monitor.stats import shares
from nets import CENTRE, components, pca_network

# One latent direction that x4 dominates: a fault in x4 is mostly absorbed by
# the reconstruction, whose residual then lands on x1..x3 (the smearing).
LOADINGS = components([0.2, 0.2, 0.2, 0.938])
TWO = components([0.2, 0.2, 0.2, 0.938], [1.0, -1.0, 0.0, 0.0])
T2 = dict(t2_mean=np.full(2, 0.5), t2_inverse=np.eye(2) * 50.0)


def stepped(column, size, rows=6, seed=0, width=4):
    rng = np.random.default_rng(seed)
    x = CENTRE + rng.normal(scale=0.002, size=(rows, width))
    x[:, column] += size
    return x


@pytest.mark.parametrize("how", ["linear", "exact"])
def test_a_stepped_column_leads_its_contributions_where_its_share_does_not(how):
    net = pca_network(LOADINGS)
    x = stepped(3, 0.05)
    plain = shares(net.residuals(x).normalised)
    assert (np.argmax(plain, axis=1) != 3).all()
    assert (np.argmin(plain, axis=1) == 3).all()
    found = getattr(Reconstruction(net), how)(x, Index())
    assert (np.argmax(found.values, axis=1) == 3).all()
    assert found.available.all()
    # Reconstructed alone, x4 takes nearly all of Q away; its share does not say so.
    assert (found.fractions()[:, 3] > 0.95).all()
    assert (plain[:, 3] < 0.15).all()


@pytest.mark.parametrize("index", [Index(), Index(0.0, 1.0), Index(1.0, 0.1)],
                         ids=["Q", "T²", "combined"])
def test_the_closed_form_is_the_minimisation_where_the_network_is_nearly_linear(index):
    net = pca_network(TWO, gain=0.05)
    rec = Reconstruction(net, **T2)
    x = stepped(3, 0.05)
    linear, exact = rec.linear(x, index), rec.exact(x, index)
    assert np.allclose(linear.values, exact.values, rtol=1e-4, atol=1e-12)
    assert np.array_equal(linear.index, exact.index)


@pytest.mark.parametrize("index", [Index(), Index(0.0, 1.0), Index(1.0, 0.1)],
                         ids=["Q", "T²", "combined"])
def test_the_minimisation_finds_the_least_statistic_along_each_variable(index):
    # A bent sigmoid: the closed form is off, the minimisation is not.
    rec = Reconstruction(pca_network(TWO, gain=8.0), **T2)
    x = stepped(3, 0.3, rows=2, seed=1)
    exact = rec.exact(x, index)
    before = rec.values(x, index)
    grid = np.linspace(-3.0, 3.0, 60001)
    for i in range(len(x)):
        for j in range(4):
            points = np.repeat(x[i:i + 1], len(grid), axis=0)
            points[:, j] -= grid
            best = grid[np.argmin(rec.values(points, index))]
            least = optimize.minimize_scalar(
                lambda f: rec.values(_moved(x[i], [j], [f]), index)[0],
                bounds=(best - 1e-4, best + 1e-4), method="bounded",
                options={"xatol": 1e-12}).fun
            assert exact.values[i, j] == pytest.approx(before[i] - least, rel=1e-7, abs=1e-12)
    assert not np.allclose(rec.linear(x, index).values, exact.values, rtol=1e-3)


def _moved(row, columns, by):
    out = np.array(row, dtype=float)[None].copy()
    out[0, columns] -= by
    return out


def test_lag_copies_are_one_variable_corrected_together():
    # A lagged network: 4 sources and their copies one row earlier.
    groups = diagnosis.lag_groups(8, 1)
    assert groups.tolist() == [[0, 4], [1, 5], [2, 6], [3, 7]]
    p = components([0.2, 0.2, 0.2, 0.9, 0.2, 0.2, 0.2, 0.9], [1, -1, 0, 0, 1, -1, 0, 0])
    rec = Reconstruction(pca_network(p, gain=2.0), groups=groups)
    x = stepped(3, 0.2, rows=3, width=8)
    x[:, 7] += 0.2
    exact = rec.exact(x, Index())
    assert exact.values.shape == (3, 4)
    assert (np.argmax(exact.values, axis=1) == 3).all()
    before = rec.values(x, Index())
    for i in range(len(x)):
        for v, columns in enumerate(groups):
            least = optimize.minimize(lambda f: rec.values(_moved(x[i], columns, f), Index())[0],
                                      np.zeros(2), method="Nelder-Mead",
                                      options={"xatol": 1e-10, "fatol": 1e-16,
                                               "maxiter": 4000}).fun
            assert exact.values[i, v] == pytest.approx(before[i] - least, rel=1e-5, abs=1e-12)
    # Correcting both copies removes more of Q than either copy alone.
    alone = Reconstruction(pca_network(p, gain=2.0)).exact(x, Index())
    assert (exact.values[:, 3] >= np.maximum(alone.values[:, 3], alone.values[:, 7])).all()
    with pytest.raises(ValueError, match="cannot hold 1 lags"):
        diagnosis.lag_groups(9, 1)


def test_a_contribution_that_cannot_be_given_is_said_and_never_a_number():
    # x1 is a code direction of its own: at the centre the network follows it
    # exactly (Q cannot see it corrected); x4 is in no code direction (T²
    # cannot see it at all).
    p = np.array([[1.0, 0.0], [0.0, 0.7071], [0.0, 0.7071], [0.0, 0.0]])
    rec = Reconstruction(pca_network(p), t2_mean=np.full(2, 0.5), t2_inverse=np.eye(2))
    x = np.array([[CENTRE, 0.52, 0.47, 0.6], [CENTRE + 1e-3, 0.5, 0.5, 0.4],
                  [np.inf, 0.5, 0.5, 0.5]])
    for how in ("linear", "exact"):
        q = getattr(rec, how)(x, Index())
        assert q.status[:2, 0].tolist() == [diagnosis.ABSORBED] * 2
        assert q.status[:2, 1:].tolist() == [[diagnosis.AVAILABLE] * 3] * 2
        assert q.status[2].tolist() == [diagnosis.NOT_A_NUMBER] * 4
        assert np.isnan(q.values[q.status != diagnosis.AVAILABLE]).all()
        assert np.isfinite(q.values[q.status == diagnosis.AVAILABLE]).all()
        t2 = getattr(rec, how)(x[:2], Index(0.0, 1.0))
        assert t2.status[:, 3].tolist() == [diagnosis.ABSORBED] * 2
        assert (t2.status[:, :3] == diagnosis.AVAILABLE).all()
    assert "contribution unavailable" in diagnosis.UNAVAILABLE[diagnosis.ABSORBED]
    # A minimisation stopped after one step has not settled on a bent network.
    bent = Reconstruction(pca_network(TWO, gain=8.0)).exact(stepped(3, 0.3), Index(),
                                                            max_steps=1)
    assert (bent.status == diagnosis.NOT_CONVERGED).any()
    assert np.isnan(bent.values[bent.status == diagnosis.NOT_CONVERGED]).all()


def test_an_index_needs_what_it_weighs():
    rec = Reconstruction(pca_network(LOADINGS))
    x = stepped(3, 0.05)
    for index in (Index(0.0, 0.0), Index(-1.0, 1.0)):
        with pytest.raises(ValueError, match="weights of 0 or more"):
            rec.linear(x, index)
    with pytest.raises(ValueError, match="needs T²'s centre"):
        rec.linear(x, Index(0.0, 1.0))
    assert Index.combined(4.0, None) == Index(0.25, 0.0)
    assert Index.combined(4.0, 10.0) == Index(0.25, 0.1)


@pytest.mark.parametrize("size", [2, 3])
@pytest.mark.parametrize("least", [
    0.0,                              # a direction the correction leaves out
    1e-11,                            # below GROUP_RCOND of the largest: left out too
    "below", "at", "above",           # about the determinant bound of the plain solve
    1e-3, 1.0])
def test_a_group_s_correction_is_the_pseudo_inverse_whichever_way_it_is_solved(size, least):
    from kavelin_monitor.diagnosis import reconstruction

    rng = np.random.default_rng(size)
    vectors, _ = np.linalg.qr(rng.normal(size=(size, size)))
    # One eigenvalue `least`, the others 1: the determinant is `least`, the
    # trace size - 1 + least.
    bound = reconstruction.SOLVE_MARGIN * reconstruction.GROUP_RCOND * (size - 1) ** size
    side = {"below": 0.99, "at": 1.0, "above": 1.01}
    value = bound * side[least] if isinstance(least, str) else least
    curv = (vectors * np.array([value] + [1.0] * (size - 1))) @ vectors.T
    grad = rng.normal(size=size)
    step, fall, trace = reconstruction._solved(grad[None], curv[None])
    expected = np.linalg.pinv(curv, rcond=reconstruction.GROUP_RCOND, hermitian=True) @ grad
    np.testing.assert_allclose(step[0], expected, rtol=1e-6, atol=1e-9)
    assert fall[0] == pytest.approx(grad @ expected, rel=1e-6)
    assert trace[0] == pytest.approx(np.trace(curv))
