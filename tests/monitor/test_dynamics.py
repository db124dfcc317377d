"""Lagged rows, EWMA and persistence give the same result whole, in chunks
and row by row, and refuse settings outside their range."""

import math

import numpy as np
import pytest

from kavelin_monitor import dynamics


def feed(step, record, size):
    """Feed record to step in chunks of size; join what comes back."""
    parts = [step(record[i:i + size]) for i in range(0, len(record), size)]
    return parts


# ---------------------------------------------------------------- lagged rows

RECORD = np.array([[1.0, 10.0], [2.0, 20.0], [3.0, 30.0], [4.0, 40.0],
                   [5.0, 50.0], [6.0, 60.0], [7.0, 70.0]])
# Two lags by hand: each row, then the row before, then the one before that.
BY_HAND = np.array([[3.0, 30.0, 2.0, 20.0, 1.0, 10.0],
                    [4.0, 40.0, 3.0, 30.0, 2.0, 20.0],
                    [5.0, 50.0, 4.0, 40.0, 3.0, 30.0],
                    [6.0, 60.0, 5.0, 50.0, 4.0, 40.0],
                    [7.0, 70.0, 6.0, 60.0, 5.0, 50.0]])


def test_lag_names_say_how_many_rows_earlier():
    assert dynamics.lag_names(["a", "b"], 2) == ["a", "b", "a@t-1", "b@t-1", "a@t-2", "b@t-2"]
    assert dynamics.lag_names(["a"], 0) == ["a"]


def test_lagged_whole_matrix_matches_the_hand_built_table():
    np.testing.assert_array_equal(dynamics.lagged(RECORD, 2), BY_HAND)
    np.testing.assert_array_equal(dynamics.lagged(RECORD, 0), RECORD)
    assert dynamics.lagged(RECORD[:2], 2).shape == (0, 6)


@pytest.mark.parametrize("size", [len(RECORD), 3, 1])
def test_lagger_in_chunks_matches_the_hand_built_table(size):
    lagger = dynamics.Lagger(2)
    parts = feed(lagger.advance, RECORD, size)
    np.testing.assert_array_equal(np.vstack([p for p, _ in parts]), BY_HAND)
    # Warm-up rows: the first two rows of the record and no others.
    assert sum(w for _, w in parts) == 2
    for (rows, warm), start in zip(parts, range(0, len(RECORD), size)):
        assert warm + len(rows) == len(RECORD[start:start + size])
    assert lagger.held == 2


def test_lagger_refuses_a_chunk_of_another_width_and_negative_lags():
    lagger = dynamics.Lagger(1)
    lagger.advance(RECORD[:2])
    with pytest.raises(ValueError, match="3 columns where 2"):
        lagger.advance(np.zeros((1, 3)))
    with pytest.raises(ValueError, match="lags"):
        dynamics.Lagger(-1)


# ---------------------------------------------------------------- EWMA

SERIES = np.array([4.0, 1.0, 7.0, 2.0, 2.0, 9.0, 0.5, 3.0])


def by_hand(x, lam, z):
    out = []
    for v in x:
        z = lam * v + (1 - lam) * z
        out.append(z)
    return np.array(out)


@pytest.mark.parametrize("size", [len(SERIES), 3, 1])
@pytest.mark.parametrize("start", [None, 2.5])
def test_ewma_across_chunks_equals_the_recursion(size, start):
    e = dynamics.Ewma(0.3, start)
    got = np.concatenate(feed(e.advance, SERIES, size))
    want = by_hand(SERIES, 0.3, SERIES[0] if start is None else start)
    np.testing.assert_allclose(got, want, rtol=1e-12)
    assert e.last == pytest.approx(want[-1])


def test_ewma_at_lambda_one_is_the_series_itself():
    np.testing.assert_array_equal(dynamics.ewma(SERIES, 1.0, start=100.0), SERIES)


@pytest.mark.parametrize("lam", [0.0, -0.1, 1.0000001, math.nan])
def test_lambda_outside_zero_to_one_is_refused(lam):
    with pytest.raises(ValueError, match="λ"):
        dynamics.Ewma(lam)


def test_smallest_positive_lambda_is_accepted():
    assert dynamics.check_lambda(1e-9) == 1e-9


# ---------------------------------------------------------------- EWMA limits

def ar1(n, phi, rng):
    e = rng.standard_normal(n)
    x = np.empty(n)
    x[0] = e[0] / math.sqrt(1 - phi * phi)
    for i in range(1, n):
        x[i] = phi * x[i - 1] + e[i]
    return x


def test_variance_factor_of_ar1_has_the_closed_form():
    lam, phi = 0.2, 0.7
    rho = phi ** np.arange(1, 400)
    w = 1 - lam
    want = lam / (2 - lam) * (1 + w * phi) / (1 - w * phi)
    assert dynamics.variance_factor(lam, rho) == pytest.approx(want, rel=1e-9)
    assert dynamics.variance_factor(lam, np.zeros(5)) == pytest.approx(lam / (2 - lam))


def test_limit_that_allows_for_autocorrelation_holds_on_new_data():
    # A positive statistic with strong autocorrelation: the limit from
    # independent samples is far too tight, the one from the autocorrelation
    # holds the confidence on a long new record from the same process.
    rng = np.random.default_rng(7)
    make = lambda n: np.square(1.0 + 0.5 * ar1(n, 0.8, rng))  # noqa: E731
    calibration, new = make(3000), make(40000)
    rates = {}
    for method in ("iid", "ar1", "acf"):
        fit = dynamics.fit_ewma_limit(calibration, 0.1, 0.99, method)
        rates[method] = float(np.mean(fit.start().advance(new) > fit.limit))
    assert rates["iid"] > 0.05
    assert rates["ar1"] < 0.03 and rates["acf"] < 0.03


@pytest.mark.parametrize("rows, short", [(189, True), (190, False)])
def test_calibration_shortfall_at_ten_memories(rows, short):
    # λ = 0.1: memory 19 rows, ten of them 190 rows.
    why = dynamics.calibration_shortfall(rows, 0.1)
    assert (why is not None) == short
    if short:
        assert "190 rows" in why and "19.0 rows" in why


def test_calibration_shortfall_follows_a_longer_correlation_time():
    why = dynamics.calibration_shortfall(300, 0.5, correlation=40.0)
    assert why is not None and "correlation time of 40.0 rows" in why
    assert dynamics.calibration_shortfall(400, 0.5, correlation=40.0) is None


# ---------------------------------------------------------------- persistence

FLAGS = np.array([1, 0, 1, 0, 0, 1, 1, 0, 0, 0, 1], dtype=bool)
# Two of the last three (this one included); the first windows are shorter.
TWO_OF_THREE = np.array([0, 0, 1, 0, 0, 0, 1, 1, 0, 0, 0], dtype=bool)


@pytest.mark.parametrize("size", [len(FLAGS), 3, 1])
def test_persistence_across_chunks(size):
    p = dynamics.Persistence(2, 3)
    got = np.concatenate(feed(p.advance, FLAGS, size))
    np.testing.assert_array_equal(got, TWO_OF_THREE)
    assert got.any() and not got.all()


def test_k_equal_to_n_needs_every_flag_and_one_of_one_is_the_flag():
    run = np.array([1, 1, 1, 0, 1, 1, 1, 1], dtype=bool)
    np.testing.assert_array_equal(dynamics.Persistence(3, 3).advance(run),
                                  [0, 0, 1, 0, 0, 0, 1, 1])
    np.testing.assert_array_equal(dynamics.Persistence(1, 1).advance(run), run)


@pytest.mark.parametrize("k, n", [(4, 3), (0, 3), (1, 0), (True, 3)])
def test_k_of_n_outside_its_range_is_refused(k, n):
    with pytest.raises(ValueError, match="K-of-N"):
        dynamics.Persistence(k, n)


def test_persistence_rate_is_the_binomial_tail():
    p = 0.01
    assert dynamics.persistence_rate(p, 3, 3) == pytest.approx(p ** 3)
    assert dynamics.persistence_rate(p, 1, 5) == pytest.approx(1 - (1 - p) ** 5)
    two_of_three = 3 * p * p * (1 - p) + p ** 3
    assert dynamics.persistence_rate(p, 2, 3) == pytest.approx(two_of_three)
    with pytest.raises(ValueError, match="cannot exceed"):
        dynamics.persistence_rate(p, 4, 3)
