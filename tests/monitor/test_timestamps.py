"""The index column's time stamps: one reading for the whole file, a stamp
that does not read or does not increase named by its row, and a pandas
index stored in Parquet usable as the index column."""

import numpy as np
import pandas as pd
import pytest

from kavelin_monitor.cli import score, train
from kavelin_monitor.errors import DataError
from kavelin_monitor.timestamps import StampOptions, StampReader, shown

TIMES = pd.date_range("2018-01-01 00:05", "2018-01-04 00:00", freq="5min")
DAY_FIRST = TIMES.strftime("%d.%m.%Y %H:%M")


def read(values, options, chunk=100, warn=None):
    reader = StampReader("stamp", "data.csv", options)
    parts = [reader.read(values[i:i + chunk], i) for i in range(0, len(values), chunk)]
    if warn is not None:
        reader.finish(warn)
    return reader, (None if parts[0] is None else np.concatenate(parts))


@pytest.mark.parametrize("options", [StampOptions(dayfirst=True),
                                     StampOptions(date_format="%d.%m.%Y %H:%M")])
def test_day_first_stamps_read_as_the_days_they_are_in_every_chunk(options):
    reader, x = read(np.asarray(DAY_FIRST, dtype=object), options)
    np.testing.assert_array_equal(x, TIMES.to_numpy())
    assert reader.line() == "time stamps in 'stamp': 2018-01-01 00:05:00 to 2018-01-04 00:00:00"


def test_without_a_setting_the_first_stamp_decides_and_every_chunk_follows_it():
    # 01.01 ... 04.01 read month first: the summary shows the 1st of April.
    reader, x = read(np.asarray(DAY_FIRST, dtype=object), StampOptions())
    assert reader.line().endswith("2018-01-01 00:05:00 to 2018-04-01 00:00:00")
    assert len(np.unique(x.astype("datetime64[D]"))) == 4


@pytest.mark.parametrize("options, text", [
    (StampOptions(date_format="%d.%m.%Y %H:%M"),
     "row 150 of data.csv holds '2018-01-01 12:30' in column 'stamp', not a time stamp of "
     "the form date_format='%d.%m.%Y %H:%M'"),
    (StampOptions(),
     "row 150 of data.csv holds '2018-01-01 12:30' in column 'stamp', not a time stamp "
     "read as '%m.%d.%Y %H:%M', as the first stamp was; give date_format"),
])
def test_a_stamp_that_does_not_read_stops_with_its_row(options, text):
    values = np.asarray(DAY_FIRST, dtype=object)
    values[150] = "2018-01-01 12:30"
    with pytest.raises(DataError) as caught:
        read(values, options)
    assert str(caught.value) == text


@pytest.mark.parametrize("where, row, count", [(150, 150, 1), (99, 99, 1), (100, 100, 1)])
def test_stamps_that_do_not_increase_are_named_by_their_first_row(where, row, count):
    values = np.asarray(TIMES.strftime("%Y-%m-%d %H:%M:%S"), dtype=object)
    values[where] = values[where - 1]   # a repeated stamp (chunks of 100: 99 and 100 meet)
    said = []
    read(values, StampOptions(), warn=said.append)
    assert said == [f"the time stamps in 'stamp' of data.csv do not always increase: row {row} "
                    f"holds {values[where]}, not later than {values[where - 1]} before it "
                    f"({count} such row); the chart draws the rows in file order"]
    said.clear()
    read(np.asarray(TIMES.strftime("%Y-%m-%d %H:%M:%S"), dtype=object), StampOptions(),
         warn=said.append)
    assert said == []


@pytest.mark.parametrize("values", [np.arange(10), np.array(["A1", "B7", "C3"], dtype=object)])
def test_identifiers_that_are_not_stamps_are_left_alone(values):
    reader, x = read(values, StampOptions())
    assert x is None and reader.line() is None


def test_stamps_are_shown_as_pandas_prints_them_not_as_numpy_does():
    assert shown(np.datetime64("2018-01-01T03:55:00.000000")) == "2018-01-01 03:55:00"
    assert shown("01.01.2018 03:55") == "01.01.2018 03:55"


def test_a_parquet_datetime_index_is_the_index_column_whole_and_in_chunks(tmp_path, capsys):
    rng = np.random.default_rng(0)
    a = rng.normal(size=len(TIMES))
    frame = pd.DataFrame({"x": a, "y": a + rng.normal(scale=0.1, size=len(a)),
                          "z": rng.normal(size=len(a))},
                         index=pd.DatetimeIndex(TIMES, name="timestamp"))
    data = tmp_path / "data.parquet"
    frame.to_parquet(data)
    model = tmp_path / "m.json"
    assert train.main([str(data), "--index-column", "timestamp", "--hidden", "2", "--epochs",
                       "5", "--seed", "0", "--out", str(model)]) == 0
    out = capsys.readouterr().out
    assert "using the numeric columns (3): x, y, z; not used: timestamp" in out
    assert "time stamps in 'timestamp': 2018-01-01 00:05:00 to 2018-01-04 00:00:00" in out
    scores = tmp_path / "scores.csv"
    assert score.main([str(model), str(data), "--index-column", "timestamp", "--chunk-size",
                       "100", "--out", str(scores)]) == 0
    err = capsys.readouterr().err
    assert "time stamps in 'timestamp': 2018-01-01 00:05:00 to 2018-01-04 00:00:00" in err
    written = pd.read_csv(scores)
    assert written["sample"].tolist() == list(range(len(TIMES)))
    assert pd.to_datetime(written["timestamp"]).tolist() == list(TIMES)


UTC = TIMES.strftime("%Y-%m-%d %H:%M:%S+00:00")
PLUS_ONE = TIMES.tz_localize("UTC").tz_convert("+01:00").strftime("%Y-%m-%d %H:%M:%S+01:00")


@pytest.mark.parametrize("first_in_another, named", [
    (slice(150, None), 150),   # within a chunk of 100: pandas refuses the chunk
    (slice(100, None), 100),   # at a chunk's first row: each chunk reads in one zone
    (slice(0, 1), 1),          # the first stamp alone in its zone: the next row is named
])
def test_stamps_of_more_than_one_time_zone_stop_with_the_first_row_of_another(first_in_another,
                                                                              named):
    values = np.asarray(UTC, dtype=object)
    values[first_in_another] = PLUS_ONE[first_in_another]
    with pytest.raises(DataError) as caught:
        read(values, StampOptions(), chunk=100)
    assert str(caught.value) == (
        f"column 'stamp' of data.csv mixes time zones: row {named} holds '{values[named]}', "
        f"row 0 '{values[0]}'; give every stamp in one zone (such as UTC)")


@pytest.mark.parametrize("stamps", [
    ["2026-01-01 00:00:00", "2026-01-01 00:01:00", "2026-01-01 00:02:30"],
    ["2026-01-01 00:00:00", "2026-1-1 0:3:0", "2026-01-01 00:04:00"],   # not as written
    ["04.01.2018 00:00", "04.01.2018 00:05", "05.01.2018 00:00"],
])
def test_stamps_read_a_few_at_a_time_read_as_all_at_once(stamps):
    """A live record's rows come one or two at a time, and their stamps are
    then read without pandas: the same times as pandas reads."""
    options = StampOptions(dayfirst="." in stamps[0])
    whole = StampReader("time", "f.csv", options).read(np.array(stamps, dtype=object))
    reader = StampReader("time", "f.csv", options)
    one = [reader.read(np.array([s], dtype=object), i)[0] for i, s in enumerate(stamps)]
    assert np.array_equal(np.array(one), whole) and np.array(one).dtype == whole.dtype
    assert (reader.first, reader.last) == (whole[0], whole[-1])
