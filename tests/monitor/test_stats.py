"""The monitoring statistics on plain arrays: Q, T², their limits and the
calibration split, each against an independent computation."""


import numpy as np
import pytest
from scipy import stats

from kavelin_monitor import monitoring, stats as monitor
from kavelin_monitor.monitoring import Segment, fit_limits
from plant import leave_one_out_q


class Warnings(list):
    def __call__(self, text):
        self.append(text)


@pytest.mark.parametrize("scale, q, parts", [
    (None, [0.01 + 0.04, 0.09 + 0.16], [0.09, 0.0, 0.16]),
    # Each residual over its column's scale: (0.1/0.1)² + (0.2/0.2)², ...
    ([0.1, 0.2, 0.4], [1.0 + 1.0, 9.0 + 1.0], [9.0, 0.0, 1.0]),
])
def test_q_and_contributions_by_hand(scale, q, parts):
    residual = np.array([[0.1, -0.2, 0.0], [0.3, 0.0, -0.4]])
    scale = None if scale is None else np.array(scale)
    got = monitor.q_values(residual, scale)
    assert got.tolist() == pytest.approx(q)
    contributions = monitor.contributions(residual, scale)
    assert contributions.sum(axis=1) == pytest.approx(got)
    assert contributions[1].tolist() == pytest.approx(parts)
    shares = monitor.shares(residual, scale)
    assert shares.sum(axis=1) == pytest.approx([1.0, 1.0])
    assert shares[1].tolist() == pytest.approx(np.array(parts) / q[1])


@pytest.mark.parametrize("first, divisor", [
    (0.19, 0.2),   # below the median spread: divided by the median
    (0.2, 0.2),    # at it
    (0.21, 0.21),  # above it: by its own
])
def test_no_column_is_divided_by_less_than_the_median_spread(first, divisor):
    # Three columns of 0.2 hold the median there whatever the first one does.
    spread = np.array([first, 0.2, 0.2, 0.2, 0.4])
    assert monitor.q_scale_floor(spread) == pytest.approx(0.2)
    assert monitor.q_scale(spread).tolist() == pytest.approx([divisor, 0.2, 0.2, 0.2, 0.4])
    # A column of no calibration residual at all is divided by the floor too.
    assert monitor.q_scale(np.array([0.0, 0.2, 0.2, 0.3]))[0] == pytest.approx(0.2)


@pytest.mark.parametrize("spread", [None, [], [0.0, 0.0, 0.1], [0.1, np.nan, 0.2],
                                    [0.1, np.inf, 0.2]])
def test_spreads_without_a_median_above_0_leave_q_undivided(spread):
    spread = None if spread is None else np.array(spread, dtype=float)
    assert monitor.q_scale(spread) is None
    residual = np.array([[0.1, -0.2, 0.3]])
    assert monitor.calibration_q(residual, spread).tolist() == \
        monitor.q_values(residual).tolist()


def test_the_calibration_rows_q_divides_each_row_by_the_spread_of_the_others():
    residual = np.random.default_rng(3).normal(size=(25, 4)) * [0.02, 0.05, 0.1, 0.3]
    spread = np.sqrt(np.mean(residual ** 2, axis=0))
    got = monitor.calibration_q(residual, spread)
    np.testing.assert_allclose(got, leave_one_out_q(residual), rtol=1e-12)
    # Divided by spreads that include themselves, the rows' Q would average
    # exactly the number of undivided-by-the-floor columns' worth: smaller.
    inside = monitor.q_values(residual, monitor.q_scale(spread))
    assert got.mean() > inside.mean()


@pytest.mark.parametrize("g, h", [(0.5, 3.0), (2e-3, 0.7), (10.0, 40.0)])
@pytest.mark.parametrize("confidence", [0.95, 0.99])
def test_box_limit_is_the_quantile_of_the_scaled_chi_square(g, h, confidence):
    # A g·χ²(h) variable has mean g·h and variance 2·g²·h; the limit from
    # those moments is its quantile, here through the gamma distribution.
    got_g, got_h, limit = monitor.box_limit(g * h, 2 * g * g * h, confidence)
    assert (got_g, got_h) == (pytest.approx(g), pytest.approx(h))
    assert stats.gamma.cdf(limit, a=h / 2, scale=2 * g) == pytest.approx(confidence, rel=1e-9)


@pytest.mark.parametrize("k, n", [(1, 12), (2, 30), (5, 7), (3, 1000)])
def test_t2_limit_against_the_beta_form_of_f(k, n):
    confidence = 0.99
    # F(d1, d2) = (d2/d1)·B/(1−B) with B ~ Beta(d1/2, d2/2).
    b = stats.beta.ppf(confidence, k / 2, (n - k) / 2)
    f = (n - k) / k * b / (1 - b)
    expected = k * (n - 1) * (n + 1) / (n * (n - k)) * f
    assert monitor.t2_limit(k, n, confidence) == pytest.approx(expected, rel=1e-9)
    if k == 1:  # F(1, m) is the square of Student's t
        t = stats.t.ppf((1 + confidence) / 2, n - 1)
        assert monitor.t2_limit(1, n, confidence) == pytest.approx((n + 1) / n * t * t)


def test_fit_q_from_calibration_values():
    q = np.random.default_rng(3).chisquare(4, size=200) * 0.01
    warn = Warnings()
    fit = monitor.fit_q(q, 0.99, warn)
    assert warn == []
    mean, var = q.mean(), q.var(ddof=1)
    assert (fit.mean, fit.var, fit.rows) == (pytest.approx(mean), pytest.approx(var), 200)
    g, h = var / (2 * mean), 2 * mean ** 2 / var
    assert fit.limit == pytest.approx(g * stats.chi2.ppf(0.99, h))
    assert fit.empirical_limit == pytest.approx(np.quantile(q, 0.99))


def test_t2_of_codes_by_hand():
    rng = np.random.default_rng(5)
    code = rng.normal(size=(40, 3)) @ np.array([[1.0, 0.3, 0.0], [0.0, 1.0, 0.5], [0, 0, 0.2]])
    warn = Warnings()
    fit = monitor.fit_t2(code, 0.99, warn)
    assert warn == [] and fit.rank == 3 and fit.rows == 40
    inverse = np.linalg.inv(np.cov(code, rowvar=False))
    new = rng.normal(size=(5, 3))
    expected = [float((x - code.mean(0)) @ inverse @ (x - code.mean(0))) for x in new]
    assert monitor.t2_values(new, fit) == pytest.approx(expected, rel=1e-9)
    assert fit.limit == pytest.approx(3 * 39 * 41 / (40 * 37) * stats.f.ppf(0.99, 3, 37))


def test_singular_code_covariance_uses_the_pseudo_inverse_with_a_warning():
    rng = np.random.default_rng(2)
    a = rng.uniform(0.2, 0.8, size=50)
    code = np.column_stack([a, 1 - a, np.full(50, 0.999)])  # one direction of variation
    warn = Warnings()
    fit = monitor.fit_t2(code, 0.99, warn)
    assert len(warn) == 1 and "pseudo-inverse" in warn[0] and "2 of 3" in warn[0]
    assert fit.rank == 1 and np.isfinite(fit.limit)
    assert fit.limit == pytest.approx(monitor.t2_limit(1, 50, 0.99))
    t2 = monitor.t2_values(code, fit)
    assert np.isfinite(t2).all() and t2.mean() == pytest.approx(49 / 50)  # mean T² is k(n-1)/n


@pytest.mark.parametrize("spread", [1.0, 1e-5])
def test_t2_of_codes_that_barely_vary_measures_every_direction(spread):
    """The cut-off of the pseudo-inverse is relative to the largest variance:
    codes that vary by 1e-5 in every direction are full rank, not constant.
    Sixty points on a circle: every row has the same T², so the limit is
    the F limit of 2 directions and 60 rows, 10.32."""
    angle = 2 * np.pi * np.arange(60) / 60
    circle = np.column_stack([np.cos(angle), np.sin(angle)])
    warn = Warnings()
    fit = monitor.fit_t2(0.5 + spread * circle, 0.99, warn)
    assert warn == [] and fit.rank == 2
    assert fit.limit == pytest.approx(10.3233, abs=1e-4)
    # T² does not depend on the codes' scale: a row twice the radius out.
    far = 0.5 + spread * np.array([[2.0, 0.0], [0.0, -2.0]])
    assert monitor.t2_values(far, fit) == pytest.approx([4 / (0.5 * 60 / 59)] * 2, rel=1e-6)


def _leave_one_out_by_hand(code):
    out = []
    for i in range(len(code)):
        rest = np.delete(code, i, axis=0)
        e = code[i] - rest.mean(axis=0)
        out.append(float(e @ np.linalg.inv(np.cov(rest, rowvar=False)) @ e))
    return np.array(out)


@pytest.mark.parametrize("heavy", [False, True])
def test_t2_limit_is_the_larger_of_f_and_the_leave_one_out_fit(heavy):
    rng = np.random.default_rng(11)
    code = rng.normal(size=(30, 2))
    if heavy:  # codes far from normal: a few rows far out
        code = rng.standard_t(1.5, size=(30, 2))
    fit = monitor.fit_t2(code, 0.99, Warnings())
    loo = _leave_one_out_by_hand(code)
    in_sample = monitor.t2_values(code, fit)
    assert monitor.leave_one_out_t2(in_sample, 30) == pytest.approx(loo, rel=1e-9)
    mean, var = loo.mean(), loo.var(ddof=1)
    g, h = var / (2 * mean), 2 * mean ** 2 / var
    assert fit.loo_limit == pytest.approx(g * stats.chi2.ppf(0.99, h), rel=1e-9)
    assert fit.f_limit == pytest.approx(monitor.t2_limit(2, 30, 0.99))
    assert fit.limit == max(fit.f_limit, fit.loo_limit)
    assert (fit.loo_limit > fit.f_limit) == heavy


def test_a_row_alone_in_a_direction_leaves_the_t2_limit_to_f():
    code = np.column_stack([np.random.default_rng(4).normal(size=20), np.zeros(20)])
    code[0, 1] = 1.0  # without row 0 the second direction does not vary
    fit = monitor.fit_t2(code, 0.99, Warnings())
    assert np.isinf(monitor.leave_one_out_t2(monitor.t2_values(code, fit), 20)[0])
    assert fit.loo_limit is None and fit.limit == fit.f_limit == monitor.t2_limit(2, 20, 0.99)


@pytest.mark.parametrize("rows, width, each", [
    (40, 2, 0.99 ** 0.5),   # Q and T²: each at the square root
    (12, 11, 0.99),         # T² left out (12 < 11 + 2): Q alone at the alarm's confidence
    (9, 2, 0.99),           # Q left out (9 < 10): T² alone at it
])
def test_q_and_t2_share_the_alarm_confidence(rows, width, each):
    rng = np.random.default_rng(rows)
    residual, code = rng.normal(size=(rows, 3)) * 0.1, rng.normal(size=(rows, width))
    warn = Warnings()
    fitted = fit_limits([Segment(residual, code)], 0.99, warn)
    q = leave_one_out_q(residual)
    assert fitted.statistic_confidence == pytest.approx(each)
    if fitted.q is not None:
        assert fitted.q.limit == pytest.approx(
            monitor.box_limit(q.mean(), q.var(ddof=1), each)[2])
        assert fitted.q.empirical_limit == pytest.approx(np.quantile(q, each))
    if fitted.t2 is not None:
        assert fitted.t2.f_limit == pytest.approx(monitor.t2_limit(width, rows, each))
    assert len(warn) == (fitted.q is None) + (fitted.t2 is None)
    assert fitted.confidence == 0.99


@pytest.mark.parametrize("what, rows, width, kept", [
    ("q", 9, 3, False), ("q", 10, 3, True),
    ("t2", 4, 3, False), ("t2", 5, 3, True), ("t2", 2, 1, False), ("t2", 3, 1, True),
])
def test_too_few_calibration_rows_leave_the_statistic_out(what, rows, width, kept):
    data = np.random.default_rng(rows).uniform(size=(rows, width))
    warn = Warnings()
    if what == "q":
        fit = monitor.fit_q(monitor.q_values(data), 0.99, warn)
    else:
        fit = monitor.fit_t2(data, 0.99, warn)
    assert (fit is not None) == kept
    if kept:
        assert warn == [] and np.isfinite(fit.limit)
    else:
        assert len(warn) == 1 and "left out" in warn[0] and "\n" not in warn[0]


@pytest.mark.parametrize("what, fill", [("q", 0.0), ("t2", 0.5), ("q", np.nan),
                                        ("t2", np.nan), ("q", np.inf)])
def test_no_variation_or_no_number_leaves_the_statistic_out(what, fill):
    warn = Warnings()
    values = np.random.default_rng(1).uniform(size=(30, 2))
    values[:, :] = fill if fill in (0.0, 0.5) else values
    values[3, 1] = fill
    if what == "q":
        fit = monitor.fit_q(monitor.q_values(values), 0.99, warn)
    else:
        fit = monitor.fit_t2(values, 0.99, warn)
    assert fit is None and len(warn) == 1 and "left out" in warn[0]


def test_fit_keeps_the_per_column_residual_scale():
    residual = np.array([[0.1, 0.0], [-0.1, 0.2], [0.1, 0.0], [-0.1, -0.2]] * 5)
    fitted = fit_limits([Segment(residual, np.random.default_rng(0).uniform(size=(20, 2)))],
                        0.95, Warnings())
    assert fitted.residual_scale.tolist() == pytest.approx([0.1, np.sqrt(0.02)])
    assert fitted.q is not None and fitted.t2 is not None and fitted.confidence == 0.95
    # Q divides by the spreads, none below their median (here their mean).
    floor = (0.1 + np.sqrt(0.02)) / 2
    assert fitted.q_scale.tolist() == pytest.approx([floor, np.sqrt(0.02)])
    scores = monitoring.score_columns(["a", "b"], residual, np.zeros((20, 2)), 1.0, fitted)
    np.testing.assert_allclose(scores["q"], np.sum((residual / fitted.q_scale) ** 2, axis=1))


# ---------------------------------------------------------------- the split

def test_random_split_is_disjoint_repeatable_and_sized():
    first = monitor.split_rows(101, 0.2, seed=4)
    again = monitor.split_rows(101, 0.2, seed=4)
    other = monitor.split_rows(101, 0.2, seed=5)
    assert len(first.calibration) == 20 and len(first.train) == 81
    assert sorted(np.concatenate([first.train, first.calibration]).tolist()) == list(range(101))
    assert (first.calibration == again.calibration).all() and first.seed == 4
    assert not (first.calibration == other.calibration).all()
    assert (np.diff(first.calibration) > 0).all() and (np.diff(first.train) > 0).all()
    # The calibration rows are spread over the file, not one block.
    assert first.calibration.min() < 30 and first.calibration.max() > 70


def test_unseeded_split_records_the_seed_it_drew():
    split = monitor.split_rows(50, 0.3)
    assert isinstance(split.seed, int)
    assert (monitor.split_rows(50, 0.3, seed=split.seed).calibration == split.calibration).all()


@pytest.mark.parametrize("rows, share, tail, calibration", [
    (10, 0.2, True, [8, 9]),
    (10, 0.25, True, [7, 8, 9]),       # 2.5 rounds up
    (3, 0.01, True, [2]),              # any share above 0 holds out one row at least
    (5, 0.0, False, [0, 1, 2, 3, 4]),  # 0: calibrate on the training rows
])
def test_tail_and_zero_shares(rows, share, tail, calibration):
    split = monitor.split_rows(rows, share, tail=tail)
    assert split.calibration.tolist() == calibration
    if share == 0:
        assert split.train.tolist() == calibration and not split.held_out
    else:
        assert split.train.tolist() == list(range(rows - len(calibration))) and split.held_out


@pytest.mark.parametrize("rows, share", [(1, 0.5), (2, 0.9), (10, 1.0), (10, -0.1),
                                         (10, float("nan"))])
def test_impossible_shares_are_refused(rows, share):
    with pytest.raises(ValueError):
        monitor.split_rows(rows, share)


@pytest.mark.parametrize("held_out, fitted", [(9, False), (10, True), (11, True)])
def test_held_out_rows_fit_their_own_t2_limit_from_ten_on(held_out, fitted):
    rng = np.random.default_rng(held_out)
    training, calibration = rng.normal(size=(60, 2)), rng.normal(size=(held_out, 2))
    fit = monitor.fit_t2(calibration, 0.99, Warnings(), reference=training)
    assert fit.calibration_rows == held_out and fit.empirical_limit is not None
    assert (fit.calibration_limit is not None) is fitted
    t2 = monitor.t2_values(calibration, fit)
    if fitted:
        assert fit.calibration_limit == pytest.approx(
            monitor.box_limit(t2.mean(), t2.var(ddof=1), 0.99)[2], rel=1e-12)
    assert fit.limit == max(fit.f_limit, fit.loo_limit or 0.0, fit.calibration_limit or 0.0)
