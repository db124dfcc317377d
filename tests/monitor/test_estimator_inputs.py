"""What the estimator takes as X: what scikit-learn's estimators take (a
frame of any column labels, an array, a list, object columns of numbers; a
frame fitted and an array scored, and the other way round), everything else
refused with a KavelinError in one line naming what is wrong; and score's
two contracts: scikit-learn's one number, the per-sample table of before."""

import warnings

import numpy as np
import pandas as pd
import pytest
import scipy.sparse
from sklearn.compose import ColumnTransformer
from sklearn.pipeline import make_pipeline

from kavelin_monitor import AutoencoderMonitor, DataError, KavelinError
from plant import COLUMNS, make_frame

SMALL = dict(hidden=(3, 2), epochs=3, batch_size=16, seed=3)
NEW = make_frame(rows=25, seed=8)
ROWS = NEW[COLUMNS].to_numpy()


def _fit(X, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the short training's own warnings
        return AutoencoderMonitor(**SMALL).fit(X, **kwargs)


@pytest.fixture(scope="module")
def by_name():
    return _fit(make_frame())


@pytest.fixture(scope="module")
def by_position():
    return _fit(make_frame()[COLUMNS].to_numpy())


def test_an_array_and_a_frame_of_its_numbers_make_the_same_model(by_name, by_position):
    # The same numbers, the same seed: the same network, whatever the labels.
    frame = make_frame()[COLUMNS]
    numbered = _fit(pd.DataFrame(frame.to_numpy()))
    objects = _fit(frame.astype(object))
    as_lists = _fit(frame.to_numpy().tolist())
    result = by_name.model_.to_document()["result"]
    for other in (by_position, numbered, objects, as_lists):
        assert other.model_.to_document()["result"] == result
    assert by_position.columns_ == as_lists.columns_ == ["c0", "c1", "c2", "c3"]
    assert numbered.columns_ == ["0", "1", "2", "3"]
    assert objects.columns_ == COLUMNS
    # Names only where X named its columns, as scikit-learn has it.
    assert list(by_name.feature_names_in_) == COLUMNS and objects.n_features_in_ == 4
    assert not hasattr(by_position, "feature_names_in_") and by_position.n_features_in_ == 4
    assert not hasattr(numbered, "feature_names_in_")


@pytest.mark.parametrize("scored", [
    ROWS,                                      # an array, by position
    ROWS.tolist(),                             # a list of rows
    pd.DataFrame(ROWS),                        # labels that are numbers: by position
    NEW[COLUMNS].astype(object),               # object columns of numbers, by name
    NEW[COLUMNS[::-1]].assign(note="x"),       # by name, in any order, beside other columns
])
def test_whatever_holds_the_numbers_scores_the_same(by_name, by_position, scored):
    expected = by_name.decision_function(NEW)
    np.testing.assert_array_equal(by_name.decision_function(scored), expected)
    np.testing.assert_array_equal(by_name.predict(scored), by_name.predict(NEW))
    if not isinstance(scored, pd.DataFrame) or scored.shape[1] == 4:
        # Fitted on an array, any frame of four columns is taken by position.
        np.testing.assert_array_equal(by_position.decision_function(scored),
                                      by_position.decision_function(ROWS))
    pd.testing.assert_series_equal(by_name.score_table(scored)["q"],
                                   by_name.score_table(NEW)["q"], check_index=False)


def test_a_frame_with_text_labels_is_taken_by_position_only_by_a_model_without_names(
        by_name, by_position):
    renamed = pd.DataFrame(ROWS, columns=["w", "x", "y", "z"])
    np.testing.assert_array_equal(by_position.predict(renamed), by_position.predict(ROWS))
    with pytest.raises(DataError) as caught:
        by_name.predict(renamed)
    assert str(caught.value) == ("the data lacks columns 'temp', 'pressure', 'flow', 'level' of "
                                 "the model")




FIT_REFUSED = [
    ("repeated names", pd.DataFrame(np.zeros((5, 3)), columns=["a", "b", "a"]),
     "the data has more than one column named 'a': name each column once, so that it is "
     "clear which one is meant"),
    ("labels that repeat as text", pd.DataFrame(np.zeros((5, 2)), columns=[1, "1"]),
     "the data has more than one column named '1': name each column once, so that it is "
     "clear which one is meant"),
    ("a ragged list", [[1.0, 2.0]] * 5 + [[3.0]],
     "the data is a ragged list: row 6 holds 1 value where row 1 holds 2 values"),
    ("a sparse matrix", scipy.sparse.csr_matrix(np.eye(5)),
     "the data is a sparse matrix (csr_matrix): the monitor takes dense rows; give "
     "X.toarray() if it fits in memory"),
    ("a sparse array", scipy.sparse.csr_array(np.eye(5)),
     "the data is a sparse matrix (csr_array): the monitor takes dense rows; give "
     "X.toarray() if it fits in memory"),
    ("one dimension", np.zeros(5),
     "the data is an array of 1 dimension, not a table or a 2-D array; Reshape your data: "
     "X.reshape(1, -1) for a single sample, X.reshape(-1, 1) for a single column"),
    ("three dimensions", np.zeros((2, 2, 2)),
     "the data is an array of 3 dimensions, not a table or a 2-D array"),
    ("a series", pd.Series([1.0, 2.0]),
     "the data is an array of 1 dimension, not a table or a 2-D array; Reshape your data: "
     "X.reshape(1, -1) for a single sample, X.reshape(-1, 1) for a single column"),
    ("complex numbers", np.ones((5, 2)) * 1j,
     "Complex data not supported: the data holds complex numbers"),
    ("a complex column", pd.DataFrame({"a": np.ones(5), "b": np.ones(5) * 1j}),
     "Complex data not supported: column 'b' of the data holds complex numbers"),
    ("no columns", np.zeros((12, 0)),
     "the data has 0 feature(s) (shape=(12, 0)) while a minimum of 1 is required: no column "
     "to monitor"),
    ("a frame of no columns", pd.DataFrame(index=range(3)),
     "the data has 0 feature(s) (shape=(3, 0)) while a minimum of 1 is required: no column "
     "to monitor"),
    ("no rows", np.zeros((0, 3)), "the data has no rows: nothing to train on"),
    ("infinity", np.where(np.arange(40).reshape(10, 4) == 9, -np.inf, 1.0)
     + np.arange(10)[:, None],
     "column 'c1' of the data holds an infinite value in row 3"),
    ("a cell that is no number", np.array([[1.0, {"a": 1}]] * 4, dtype=object),
     "non-numeric column 'c1' in the data"),
    ("a cell of text among numbers",
     np.array([[1.0, 2.5], [2.0, "high"], [3.0, 1.5], [4.0, 0.5]], dtype=object),
     "column 'c1' of the data holds numbers and text (1 cell: 'high', first in row 2); give "
     "na_values=['high'] to read it as missing"),
]


@pytest.mark.parametrize("X, message", [case[1:] for case in FIT_REFUSED],
                         ids=[case[0] for case in FIT_REFUSED])
def test_what_fit_cannot_take_is_refused_in_one_line_naming_it(X, message):
    with pytest.raises(KavelinError) as caught:
        AutoencoderMonitor(**SMALL).fit(X)
    assert isinstance(caught.value, ValueError)
    assert str(caught.value) == message


@pytest.mark.parametrize("method", ["predict", "decision_function", "score_samples",
                                    "score_table", "score"])
@pytest.mark.parametrize("width", [3, 5])
def test_rows_of_another_width_by_position_are_refused_by_every_method(by_name, method, width):
    rows = np.zeros((2, width))
    call = getattr(by_name, method)
    with pytest.raises(DataError) as caught:
        call(rows, None) if method == "score" else call(rows)
    assert str(caught.value) == (f"X has {width} features, but AutoencoderMonitor is expecting "
                                 "4 features as input: the model's columns 'temp', "
                                 "'pressure', 'flow', 'level', in this order")


@pytest.mark.parametrize("X, message", [
    (scipy.sparse.csr_matrix(ROWS), "the data is a sparse matrix (csr_matrix)"),
    (ROWS[0], "the data is an array of 1 dimension, not a table or a 2-D array; Reshape your "
              "data"),
    (NEW.assign(flow=NEW["flow"].astype(object).where(NEW.index != 4, "high")),
     "column 'flow' of the data holds numbers and text (1 cell: 'high', first in row 5)"),
    (NEW.drop(columns="flow"), "the data lacks column 'flow' of the model"),
    (pd.concat([NEW, NEW["flow"]], axis=1), "the data has more than one column named 'flow'"),
])
def test_what_scoring_cannot_take_is_refused_in_one_line(by_name, X, message):
    for call in (by_name.predict, by_name.decision_function, by_name.score_table):
        with pytest.raises(DataError) as caught:
            call(X)
        assert str(caught.value).startswith(message), str(caught.value)


def test_a_missing_value_is_scored_through_the_model(by_name):
    rows = np.where(np.arange(100).reshape(25, 4) == 6, np.nan, ROWS)
    table = by_name.score_table(rows)
    assert table["missing"].tolist() == [0, 1] + [0] * 23
    assert np.isfinite(by_name.decision_function(rows)).all()


def test_one_row_and_no_rows_score(by_name):
    one = by_name.decision_function(ROWS[:1])
    assert one.shape == (1,) and one[0] == by_name.decision_function(ROWS)[0]
    assert by_name.predict(ROWS[:0]).shape == (0,)


# ---------------------------------------------------------------- score

def test_score_with_y_is_one_number_and_without_the_table_it_was(by_name):
    number = by_name.score(NEW, None)
    normalised = by_name.model_.network.residuals(ROWS).normalised
    assert number == pytest.approx(-np.mean(np.sum(normalised ** 2, axis=1)), rel=1e-12)
    assert isinstance(number, float) and by_name.score(ROWS, y=np.zeros(25)) == number
    assert make_pipeline(by_name).score(NEW) == number   # Pipeline.score passes y=None
    with pytest.warns(FutureWarning, match=r"score\(X\) returns the per-sample table for one "
                                           r"more release; call score_table\(X\)") as seen:
        table = by_name.score(NEW)
    assert {w.filename for w in seen} == {__file__}
    pd.testing.assert_frame_equal(table, by_name.score_table(NEW))


def test_a_better_reconstruction_scores_higher(by_name):
    # The same rows with one column pushed off: a worse reconstruction.
    assert by_name.score(NEW.assign(flow=NEW["flow"] + 3.0), None) < by_name.score(NEW, None)


def test_a_column_transformer_that_outputs_frames_keeps_the_names():
    keep = ColumnTransformer([("keep", "passthrough", ["temp", "flow", "level"])],
                             verbose_feature_names_out=False).set_output(transform="pandas")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        pipe = make_pipeline(keep, AutoencoderMonitor(**SMALL)).fit(make_frame())
    assert pipe[-1].columns_ == ["temp", "flow", "level"]
    assert pipe.predict(NEW).shape == (25,)


@pytest.mark.parametrize("params", [
    dict(), dict(persist=(2, 3)), dict(ewma=0.3), dict(lags=2, ewma=0.3, persist=(2, 3)),
])
def test_rows_as_an_array_decide_as_the_scorer_does(params):
    # The array path builds no frame: the same alarm and decision values as
    # the scorer's, warm-up rows, smoothing and persistence included.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        monitor = AutoencoderMonitor(**SMALL, **params).fit(make_frame(rows=120))
    frame = make_frame(rows=40, seed=9)
    frame.loc[20:, "flow"] += 2.0  # some rows in alarm, some not
    scores, decision = monitor.scorer().decide(frame)
    np.testing.assert_array_equal(monitor.decision_function(frame[COLUMNS].to_numpy()), decision)
    np.testing.assert_array_equal(monitor.predict(frame[COLUMNS].to_numpy()),
                                  scores["alarm"].to_numpy().astype(int))
    assert set(monitor.predict(frame)) == {0, 1}
