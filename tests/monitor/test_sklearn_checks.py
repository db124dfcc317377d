"""scikit-learn's own estimator checks on AutoencoderMonitor: every check
the estimator meets runs, and those it does not are listed with the reason
beside the estimator (SKLEARN_CHECKS_NOT_MET). A few epochs of a small
network: the whole set takes about two seconds."""

import warnings

from sklearn.utils.estimator_checks import parametrize_with_checks

from kavelin_monitor import AutoencoderMonitor
from kavelin_monitor.estimator import SKLEARN_CHECKS_NOT_MET

with warnings.catch_warnings():
    # The checks warn of an estimator that is not a subclass of BaseEstimator;
    # this one keeps the protocol without importing scikit-learn.
    warnings.filterwarnings("ignore", message="Estimator AutoencoderMonitor does not inherit")
    CHECKS = parametrize_with_checks(
        [AutoencoderMonitor(hidden=(3, 2), epochs=3, seed=0)],
        expected_failed_checks=lambda estimator: SKLEARN_CHECKS_NOT_MET)


@CHECKS
def test_scikit_learn_estimator_check(estimator, check):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the short training's own warnings
        check(estimator)
