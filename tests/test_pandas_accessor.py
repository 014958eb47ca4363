"""The `exact` accessor on pandas Series and DataFrames: the shapes pandas'
rolling gives, with each window's statistics from the exact reference over
the rows pandas' own rolling puts in it (`apply` with raw windows)."""

import doctest

import numpy as np
import pandas as pd
import pytest
from reference import exact_window_statistics

import sondrel_core.pandas  # registers the accessor

rng = np.random.default_rng(7)
ROWS = 41
TIMES = pd.DatetimeIndex(
    np.datetime64("2026-03-01T00:00:00", "ns")
    + np.cumsum(rng.integers(0, 3_000, ROWS)).astype("timedelta64[ms]")
)
VALUES = 1e6 + rng.normal(size=ROWS)
VALUES[[3, 4, 17, 30]] = np.nan
VALUES[20] = 1e9  # a spike that running sums would carry on
SERIES = pd.Series(VALUES, name="pressure")
FRAME = pd.DataFrame(
    {
        "pressure": VALUES,
        "time": TIMES,
        "level": rng.integers(-50, 50, ROWS),
        "key": rng.choice(["north", "south", "east"], ROWS),
    }
)
NUMERIC = FRAME[["pressure", "time", "level"]]

# (name, object, rolling's arguments, grouping column for pandas, or None)
CASES = [
    ("series", SERIES, {"window": 5}, None),
    ("series, min_periods, centred", SERIES, {"window": 6, "min_periods": 1, "center": True}, None),
    ("series, both ends closed, stepped", SERIES, {"window": 5, "closed": "both", "step": 3}, None),
    ("series over a DatetimeIndex", SERIES.set_axis(TIMES), {"window": "4s"}, None),
    ("frame, span on a column", NUMERIC, {"window": "4s", "on": "time"}, None),
    ("frame, rows with a column kept", NUMERIC, {"window": 3, "on": "time"}, None),
    (
        "frame by key",
        FRAME.drop(columns="time"),
        {"window": 4, "min_periods": 2, "by": "key"},
        "key",
    ),
    ("frame by key, span", FRAME, {"window": "6s", "on": "time", "by": "key"}, "key"),
]
METHODS = ["count", "sum", "mean", "var", "std", "sem", "min", "max"]


def expected(obj, arguments, key, method, pandas_own=False):
    """pandas' result for the same call, each window's statistic exact, or
    pandas' own method's."""
    arguments = dict(arguments)
    by = arguments.pop("by", None)
    rolling = (obj.groupby(key) if key else obj).rolling(**arguments)
    if method == "count" or pandas_own:
        result = getattr(rolling, method)()
    else:  # pandas passes the windows of min_periods observations or more
        result = rolling.apply(lambda rows: exact_window_statistics(rows)[method], raw=True)
    if by is not None:  # pandas' (key, index) rows back on the input's index
        result = result.reset_index(level=0, drop=True).reindex(obj.index)
    return result


def assert_same(ours, theirs):
    if isinstance(ours, pd.Series):
        pd.testing.assert_series_equal(ours, theirs, check_exact=True)
    else:
        pd.testing.assert_frame_equal(ours, theirs, check_exact=True)


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize(("name", "obj", "arguments", "key"), CASES, ids=[c[0] for c in CASES])
def test_each_statistic_has_pandas_shape_and_the_exact_value(name, obj, arguments, key, method):
    ours = getattr(obj.exact.rolling(**arguments), method)()
    assert_same(ours, expected(obj, arguments, key, method))


@pytest.mark.parametrize(("name", "obj", "arguments", "key"), CASES, ids=[c[0] for c in CASES])
def test_count_min_and_max_equal_pandas_own(name, obj, arguments, key):
    for method in ("count", "min", "max"):
        ours = getattr(obj.exact.rolling(**arguments), method)()
        assert_same(ours, expected(obj, arguments, key, method, pandas_own=True))


def test_ddof_reaches_the_deviations():
    for method in ("var", "std", "sem"):
        ours = getattr(SERIES.exact.rolling(5, min_periods=1), method)(ddof=0)
        theirs = SERIES.rolling(5, min_periods=1).apply(
            lambda rows, m=method: exact_window_statistics(rows, ddof=0)[m], raw=True
        )
        pd.testing.assert_series_equal(ours, theirs, check_exact=True)


def test_agg_names_its_columns_as_pandas():
    rolling = NUMERIC[["pressure", "level"]].exact.rolling(4)
    theirs = NUMERIC[["pressure", "level"]].rolling(4).agg(["mean", "std"])
    ours = rolling.agg(["mean", "std"])
    assert ours.columns.equals(theirs.columns)
    for statistic in ("mean", "std"):  # each column as the method gives it
        by_method = getattr(rolling, statistic)()
        for column in ("pressure", "level"):
            pd.testing.assert_series_equal(
                ours[(column, statistic)], by_method[column], check_names=False, check_exact=True
            )
    assert SERIES.exact.rolling(4).agg(["count", "max"]).columns.tolist() == ["count", "max"]
    pd.testing.assert_series_equal(
        SERIES.exact.rolling(4).agg("sum"), SERIES.exact.rolling(4).sum()
    )
    with pytest.raises(ValueError, match="agg takes statistics by name"):
        SERIES.exact.rolling(4).agg(["mean", np.mean])


def test_nullable_columns_read_na_as_missing():
    floats = pd.Series([1.5, None, 2.5, 4.0, None, 7.0], dtype="Float64")
    integers = pd.Series([1, None, 3, 4, None, 7], dtype="Int64")
    for nullable in (floats, integers):
        plain = pd.Series(nullable.to_numpy(dtype=float, na_value=np.nan))
        for method in METHODS:
            ours = getattr(nullable.exact.rolling(3, min_periods=1), method)()
            pd.testing.assert_series_equal(
                ours, getattr(plain.exact.rolling(3, min_periods=1), method)(), check_exact=True
            )


def test_rows_without_a_key_get_nan():
    frame = pd.DataFrame({"key": ["a", None, "a", np.nan, "a"], "x": [1.0, 2.0, 3.0, 4.0, 5.0]})
    result = frame.exact.rolling(2, min_periods=1, by="key").mean()
    np.testing.assert_array_equal(result["x"], [1.0, np.nan, 2.0, np.nan, 4.0])


REFUSALS = [
    (
        lambda: FRAME[["pressure", "key"]].exact.rolling(3),
        pd.errors.DataError,
        "column 'key' is str",
    ),
    (lambda: SERIES.exact.rolling(3, on="time"), ValueError, "a Series has none"),
    (lambda: NUMERIC.exact.rolling(3, on="when"), ValueError, "must name columns, not 'when'"),
    (lambda: FRAME.exact.rolling(3, by="key", step=2), ValueError, "step= cannot go with by="),
    (lambda: SERIES.exact.rolling("5s"), ValueError, "a span needs a DatetimeIndex"),
    (lambda: SERIES.set_axis(TIMES[::-1]).exact.rolling("5s"), ValueError, "must be sorted"),
    (lambda: SERIES.exact.rolling(3).std(ddof=-1), ValueError, "ddof must be 0 or more"),
]


@pytest.mark.parametrize(("call", "error", "message"), REFUSALS)
def test_refusals_say_what_is_wrong(call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_the_module_examples_run():
    """The docstring's examples, the MultiIndex recipe among them."""
    results = doctest.testmod(sondrel_core.pandas)
    assert results.failed == 0
    assert results.attempted > 0
