"""Rolling statistics on Dask equal those of one process, bit for bit."""

import pathlib
import sys

import dask.dataframe as dd
import distributed
import numpy as np
import pandas as pd
import pytest

import sondrel_core.dask as sd
from sondrel_core import rolling, rolling_by_key

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "examples"))
import dask_windows as dw

COLUMNS = ["mean", "std", "standard_error"]
rng = np.random.default_rng(23)
VALUES = np.concatenate([1e6 + rng.normal(size=700), rng.normal(size=300)])
VALUES[500] = np.nan
SERIES = pd.Series(VALUES, index=pd.RangeIndex(0, 2 * len(VALUES), 2), name="reading")
FRAME = pd.DataFrame(
    {
        "sensor": rng.integers(0, 9, size=len(VALUES)),
        "reading": VALUES,
        "time": rng.permutation(len(VALUES)),
    },
    index=SERIES.index,
)


def as_bytes(frame_or_result):
    return [np.asarray(frame_or_result[column]).tobytes() for column in COLUMNS]


@pytest.mark.parametrize("partitions", [1, 3, 7, 200])
@pytest.mark.parametrize("window", [1, 4, 60, 400])
def test_series_over_any_partitioning(partitions, window):
    result = sd.rolling(dd.from_pandas(SERIES, npartitions=partitions), window, ddof=0)
    computed = result.compute(scheduler="sync")
    assert computed.index.equals(SERIES.index)
    assert list(computed.columns) == COLUMNS
    assert as_bytes(computed) == as_bytes(rolling(VALUES, window, ddof=0)._asdict())


@pytest.mark.parametrize("partitions", [1, 3, 7])
@pytest.mark.parametrize("order", [None, "time"])
def test_keyed_rows_spread_over_partitions(partitions, order):
    frame = dd.from_pandas(FRAME, npartitions=partitions)
    computed = sd.rolling_by_key(frame, "sensor", "reading", 25, order=order).compute(
        scheduler="sync"
    )
    ordered = FRAME if order is None else FRAME.sort_values(order)
    expected = rolling_by_key(ordered["sensor"].to_numpy(), ordered["reading"].to_numpy(), 25)
    expected = pd.DataFrame(expected._asdict(), index=ordered.index)
    assert as_bytes(computed.sort_index()) == as_bytes(expected.sort_index())


def test_two_worker_processes_give_the_one_process_result():
    with dw.local_cluster(2) as cluster, distributed.Client(cluster) as client:
        series = sd.rolling(dd.from_pandas(SERIES, npartitions=7), 60)
        keyed = sd.rolling_by_key(dd.from_pandas(FRAME, npartitions=5), "sensor", "reading", 25)
        computed_series, computed_keyed = client.compute([series, keyed], sync=True)
    assert as_bytes(computed_series) == as_bytes(rolling(VALUES, 60)._asdict())
    expected = rolling_by_key(FRAME["sensor"].to_numpy(), VALUES, 25)
    assert as_bytes(computed_keyed.sort_index()) == as_bytes(expected._asdict())


def test_bad_arguments_fail_before_any_task_runs():
    series = dd.from_pandas(SERIES, npartitions=2)
    with pytest.raises(ValueError, match="window must be 1 or more"):
        sd.rolling(series, 0)
    with pytest.raises(TypeError, match="ddof must be an int"):
        sd.rolling_by_key(dd.from_pandas(FRAME, npartitions=2), "sensor", "reading", 3, ddof=1.0)


REFUSED_AT_CALL_TIME = {
    "complex": (lambda: sd.rolling(dd.from_pandas(SERIES + 1j, npartitions=2), 3), TypeError),
    "datetimes": (
        lambda: sd.rolling(dd.from_pandas(pd.Series(pd.date_range("2026", periods=4)), 2), 3),
        TypeError,
    ),
    "strings": (
        lambda: sd.rolling(dd.from_pandas(SERIES.astype("string"), npartitions=2), 3),
        TypeError,
    ),
    "a pandas Series": (lambda: sd.rolling(SERIES, 3), TypeError),
    "complex values by key": (
        lambda: sd.rolling_by_key(
            dd.from_pandas(FRAME.assign(reading=FRAME["reading"] * 1j), npartitions=2),
            "sensor",
            "reading",
            3,
        ),
        TypeError,
    ),
    "float keys": (
        lambda: sd.rolling_by_key(
            dd.from_pandas(FRAME.assign(sensor=FRAME["sensor"] / 2), npartitions=2),
            "sensor",
            "reading",
            3,
        ),
        TypeError,
    ),
    "no such column": (
        lambda: sd.rolling_by_key(dd.from_pandas(FRAME, npartitions=2), "sensor", "nope", 3),
        KeyError,
    ),
}


@pytest.mark.parametrize("name", REFUSED_AT_CALL_TIME)
def test_what_one_process_refuses_is_refused_at_call_time(name):
    call, error = REFUSED_AT_CALL_TIME[name]
    with pytest.raises(error):
        call()


def test_missing_keys_are_no_key_on_dask_as_in_one_process():
    keys = pd.Series([f"s{k}" for k in FRAME["sensor"]], index=FRAME.index, dtype="category")
    keys[::7] = None
    frame = FRAME.assign(sensor=keys)
    computed = sd.rolling_by_key(dd.from_pandas(frame, npartitions=4), "sensor", "reading", 25)
    expected = rolling_by_key(frame["sensor"], frame["reading"], 25)
    assert as_bytes(computed.compute(scheduler="sync").sort_index()) == as_bytes(expected._asdict())
    assert np.isnan(expected.mean[::7]).all()
