"""The estimation of missing values through the network, on arrays: the
box-constrained solve, the decoder as an affine map, when the present
cells pin the code down, and the reference ratios of the limits."""

import numpy as np
import pytest
from scipy.optimize import lsq_linear

from kavelin_monitor.missing.estimate import Completion, box_least_squares, decoder_affine
from kavelin_monitor.network import Network


def _network(width=6, hidden=4, code=3, seed=0):
    rng = np.random.default_rng(seed)
    shapes = [(hidden, width), (code, hidden), (hidden, code), (width, hidden)]
    return Network(weights=tuple(rng.normal(size=s) for s in shapes),
                   biases=tuple(rng.normal(size=s[0]) for s in shapes),
                   min_=rng.normal(size=width), scale_=rng.uniform(0.5, 2.0, size=width))


@pytest.mark.parametrize("seed", range(8))
def test_the_box_solve_is_the_bounded_least_squares_optimum(seed):
    rng = np.random.default_rng(seed)
    k, m = int(rng.integers(1, 7)), 12
    A = rng.normal(size=(m, k))
    targets = 3 * rng.normal(size=(20, m))     # many solutions on the bounds
    got = box_least_squares(A.T @ A, targets @ A)
    want = np.array([lsq_linear(A, y, bounds=(0, 1), tol=1e-13).x for y in targets])
    np.testing.assert_allclose(got, want, atol=1e-7)
    assert ((got >= 0) & (got <= 1)).all()


def test_the_decoder_is_the_affine_map_it_is_solved_with():
    net = _network()
    A, a = decoder_affine(net)
    codes = np.random.default_rng(1).uniform(size=(5, net.code_width))
    half = len(net.weights) // 2
    h = codes
    for w, b in zip(net.weights[half:], net.biases[half:]):
        h = h @ w.T + b
    np.testing.assert_allclose(codes @ A.T + a, h, rtol=1e-12, atol=1e-12)


def test_a_code_the_network_made_is_found_again_from_part_of_the_row():
    """A row on the model's surface (its reconstruction of a code) with
    cells missing: the best code of the present cells, without a prior, is
    that code, and the missing cells are its reconstruction."""
    net = _network(width=8, hidden=5, code=3)
    A, a = decoder_affine(net)
    code = np.array([[0.2, 0.7, 0.45]])
    scaled = code @ A.T + a
    x = net.unscale(scaled)
    x[0, [1, 4]] = np.nan
    done = Completion(net).complete(x)
    assert done.estimable.all() and list(done.missing) == [2]
    np.testing.assert_allclose(done.scaled, scaled, rtol=1e-9, atol=1e-9)
    assert np.isnan(done.normalised[0, [1, 4]]).all()


@pytest.mark.parametrize("present, estimable", [(3, False), (4, True), (8, True)])
def test_the_present_cells_must_outnumber_the_code_s_directions(present, estimable):
    net = _network(width=8, hidden=5, code=3)
    completion = Completion(net)
    assert completion.rank == 3
    mask = np.arange(8) < present
    assert completion.estimable(mask) is estimable
    x = np.where(mask, 1.0, np.nan)[None, :]
    done = completion.complete(x)
    assert bool(done.estimable[0]) is estimable
    if not estimable:
        assert np.isnan(done.code).all() and np.isnan(done.normalised).all()


def test_a_present_cell_that_moves_nothing_cannot_pin_the_code():
    """Cells whose rows of A are all zero carry no information on the code:
    enough of them present is still too few."""
    net = _network(width=8, hidden=5, code=3)
    weights = list(net.weights)
    weights[-1] = weights[-1].copy()
    weights[-1][:5] = 0.0                   # columns 0-4 do not depend on the code
    net = Network(tuple(weights), net.biases, net.min_, net.scale_)
    completion = Completion(net)
    assert not completion.estimable(np.array([1, 1, 1, 1, 1, 1, 0, 0], dtype=bool))
    assert completion.estimable(np.array([0, 0, 0, 1, 1, 1, 1, 1], dtype=bool))


def test_reference_ratios_are_one_for_nothing_missing_and_cached_per_pattern():
    net = _network(width=8, hidden=5, code=3)
    rng = np.random.default_rng(2)
    A, a = decoder_affine(net)
    reference = net.unscale(rng.uniform(size=(200, 3)) @ A.T + a
                            + rng.normal(scale=0.05, size=(200, 8)))
    calls = []

    def statistics(normalised, code):
        calls.append(1)
        return {"q": np.nansum(normalised ** 2, axis=1)}

    completion = Completion(net, reference=reference, statistics=statistics,
                            quantile=lambda v: float(np.quantile(v, 0.99)))
    assert completion.ratios(np.ones(8, dtype=bool)) == {"q": 1.0}
    mask = np.array([1, 1, 1, 1, 1, 1, 0, 0], dtype=bool)
    first = completion.ratios(mask)
    assert 0 < first["q"] < 1            # Q over fewer cells is smaller
    before = len(calls)
    assert completion.ratios(mask) == first and len(calls) == before
    assert completion.ratios(np.arange(8) < 3) is None   # too few to pin the code


def _runs(found):
    return [(s.column, s.first, s.last, s.ended) for s in found]


@pytest.mark.parametrize("chunk", [1, 2, 3, 7, 40])
def test_spans_longer_than_the_limit_are_found_however_the_rows_are_cut(chunk):
    from kavelin_monitor.missing.spans import Spans

    missing = np.zeros((40, 2), dtype=bool)
    missing[5:8, 0] = True       # 3 samples: at the limit, no finding
    missing[10:14, 0] = True     # 4: one past it
    missing[20:40, 1] = True     # to the end
    missing[0:4, 1] = True       # from the start
    labels = np.arange(100, 140)
    spans = Spans(["a", "b"], limit=3)
    for start in range(0, 40, chunk):
        spans.add(missing[start:start + chunk], labels[start:start + chunk])
    spans.finish()
    assert sorted(_runs(spans.found)) == [("a", 10, 13, True), ("b", 0, 3, True),
                                          ("b", 20, 39, False)]
    by_column = {s.column + str(s.first): s for s in spans.found}
    assert (by_column["a10"].first_label, by_column["a10"].last_label) == (110, 113)
    assert by_column["b20"].samples == 20 and by_column["b0"].first_label == 100
