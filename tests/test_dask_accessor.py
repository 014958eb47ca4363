"""The `exact` accessor on Dask: for every partitioning, what the pandas
accessor gives over the whole frame, bit for bit, on the input's divisions;
its refusals come when the call is made."""

import pathlib
import sys

import dask
import dask.dataframe as dd
import distributed
import numpy as np
import pandas as pd
import pytest

import sondrel_core.dask  # noqa: F401  (registers both accessors)

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "examples"))
import dask_windows

rng = np.random.default_rng(11)
ROWS = 150
TIMES = pd.Timestamp("2026-05-01") + pd.to_timedelta(
    np.cumsum(rng.integers(0, 3_000, ROWS)), unit="ms"
)
FRAME = pd.DataFrame(
    {
        "x": 1e6 + rng.normal(size=ROWS),
        "level": rng.integers(-50, 50, ROWS),
        "key": rng.choice(["a", "b", "c"], ROWS),
        "time": TIMES,
    }
)
FRAME.loc[[4, 40, 41, 90], "x"] = np.nan
FRAME.loc[70, "x"] = 1e12  # a spike
FRAME.loc[[10, 77], "key"] = None  # rows of no key

# (name, rolling's arguments); all keep the time column, as pandas keeps `on`
CASES = [
    ("rows", {"window": 9}),
    ("rows, centred", {"window": 8, "center": True, "min_periods": 1}),
    ("rows, stepped, both ends", {"window": 5, "step": 4, "closed": "both"}),
    ("longer than a partition", {"window": 40, "min_periods": 3}),
    ("span", {"window": "5s"}),
    ("span, centred, left end", {"window": "5s", "center": True, "closed": "left"}),
    ("rows by key", {"window": 6, "by": "key", "min_periods": 1}),
    ("span by key", {"window": "7s", "by": "key"}),
]
PARTITIONS = [1, 3, 7, 40, 150]


@pytest.fixture
def synchronous():
    with dask.config.set(scheduler="synchronous"):
        yield


def frame_for(arguments):
    return FRAME if "by" in arguments else FRAME.drop(columns="key")


@pytest.mark.usefixtures("synchronous")
@pytest.mark.parametrize("partitions", PARTITIONS)
@pytest.mark.parametrize(("name", "arguments"), CASES, ids=[case[0] for case in CASES])
def test_every_partitioning_gives_the_pandas_result(name, arguments, partitions):
    frame = frame_for(arguments)
    lazy = dd.from_pandas(frame, npartitions=partitions)
    for method in ("count", "mean", "std", "min"):
        expected = getattr(frame.exact.rolling(**arguments, on="time"), method)()
        result = getattr(lazy.exact.rolling(**arguments, on="time"), method)()
        assert result.divisions == lazy.divisions
        pd.testing.assert_frame_equal(result.compute(), expected, check_exact=True)


def test_two_worker_processes_give_the_pandas_result():
    lazy_results, expected = [], []
    for _, arguments in CASES:
        frame = frame_for(arguments)
        lazy = dd.from_pandas(frame, npartitions=7).exact.rolling(**arguments, on="time")
        lazy_results.append(lazy.agg(["sum", "std", "max"]))
        expected.append(frame.exact.rolling(**arguments, on="time").agg(["sum", "std", "max"]))
    with dask_windows.local_cluster(2) as cluster, distributed.Client(cluster) as client:
        computed = client.compute(lazy_results, sync=True)
    for result, want in zip(computed, expected):
        pd.testing.assert_frame_equal(result, want, check_exact=True)


@pytest.mark.usefixtures("synchronous")
def test_a_series_over_its_datetime_index_and_agg():
    series = FRAME.set_index("time")["x"]
    lazy = dd.from_pandas(series, npartitions=7)
    for arguments in ({"window": "4s"}, {"window": 12, "center": True}):
        expected = series.exact.rolling(**arguments).agg(["mean", "sem"])
        result = lazy.exact.rolling(**arguments).agg(["mean", "sem"])
        pd.testing.assert_frame_equal(result.compute(), expected, check_exact=True)
    expected = series.exact.rolling(10).var(ddof=0)
    pd.testing.assert_series_equal(
        lazy.exact.rolling(10).var(ddof=0).compute(), expected, check_exact=True
    )


LAZY = dd.from_pandas(FRAME.drop(columns="key"), npartitions=3)
X = FRAME["x"]
REFUSALS = [
    (lambda: dd.from_pandas(X + 1j, npartitions=2).exact.rolling(3), "complex128, not real"),
    (lambda: dd.from_pandas(FRAME["time"], npartitions=2).exact.rolling(3), "datetime64"),
    (lambda: dd.from_pandas(X.astype("string"), npartitions=2).exact.rolling(3), "string, not"),
    (lambda: dd.from_pandas(FRAME, npartitions=3).exact.rolling(3), "column 'key' is"),
    (lambda: LAZY.exact.rolling(3, by="key"), "must name columns, not 'key'"),
    (lambda: LAZY.exact.rolling("3s"), "a span needs a DatetimeIndex"),
    (lambda: LAZY.exact.rolling(0, on="time"), "window must be 1 or more"),
    (lambda: LAZY.exact.rolling(3, on="time").std(ddof=-1), "ddof must be 0 or more"),
    (lambda: LAZY.exact.rolling(3, on="time").agg(["mean", "median"]), "agg takes statistics"),
]


@pytest.mark.parametrize(("call", "message"), REFUSALS)
def test_refusals_come_at_call_time(call, message):
    with pytest.raises((ValueError, TypeError, pd.errors.DataError), match=message):
        call()


@pytest.mark.usefixtures("synchronous")
def test_times_out_of_order_across_partitions_are_refused():
    shuffled = pd.concat([FRAME.iloc[75:], FRAME.iloc[:75]]).drop(columns="key")
    lazy = dd.from_pandas(shuffled, npartitions=2, sort=False)
    result = lazy.exact.rolling("5s", on="time").mean()  # no error until computed
    with pytest.raises(ValueError, match="times must be sorted"):
        result.compute()
