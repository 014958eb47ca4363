"""Windows of rows and of time spans, missing values skipped: each statistic
against an exact oracle over pandas' own window bounds, and count, min and
max against pandas bit for bit."""

import datetime
import itertools

import numpy as np
import pandas as pd
import pytest
from pandas._libs.window.indexers import calculate_variable_window_bounds
from pandas.core.indexers.objects import FixedWindowIndexer
from reference import bits, exact_window_statistics

from sondrel_core import STATISTICS, rolling, rolling_by_key

EVERY = list(STATISTICS)
# Without the variance, where the processor has AVX2 and FMA, the results are
# rounded in lanes, and the data around 0 take the sums in pairs.
WITHOUT_VARIANCE = [name for name in STATISTICS if name != "var"]
CLOSED = ("right", "left", "both", "neither")


def readings(count, seed=7, missing=0.15):
    """Values near 1e6 with gaps, a spike, and a constant stretch after it."""
    rng = np.random.default_rng(seed)
    values = 1e6 + rng.standard_normal(count)
    values[rng.random(count) < missing] = np.nan
    values[count // 3] = 5e9
    values[count // 3 + 1 : count // 3 + 6] = 1e6
    return values


def far_apart_readings(count, seed=7):
    """The same, every fifth value N(0, 1e-30) instead: 130 binades apart,
    which the integer sums cannot hold."""
    values = readings(count, seed)
    values[::5] = 1e-30 * np.random.default_rng(seed + 1).standard_normal(len(values[::5]))
    return values


def readings_around_0(count, seed=7):
    """The same less 1e6: multiples of 2^-33 with the spike near 5e9, 66
    binades, which the 256-bit sums hold."""
    return readings(count, seed) - 1e6


READINGS = {
    "near 1e6": readings,
    "1e-30 among them": far_apart_readings,
    "around 0": readings_around_0,
}


def irregular_times(count, seed=7):
    """Sorted times in seconds, with runs of equal times."""
    rng = np.random.default_rng(seed)
    gaps = rng.choice([0, 0, 1, 2, 5], size=count)
    return np.cumsum(gaps).astype("datetime64[s]")


def check_against_oracle(values, result, starts, ends, ddof=1, min_periods=1):
    for k, (start, end) in enumerate(zip(starts, ends, strict=True)):
        expected = exact_window_statistics(list(values[start:end]), ddof, min_periods)
        for name in result._fields:
            got = getattr(result, name)[k]
            assert bits(got) == bits(expected[name]) or (
                np.isnan(got) and np.isnan(expected[name])
            ), (
                name,
                k,
                got,
                expected[name],
            )


def check_against_pandas(result, rolled):
    for name in ("count", "min", "max"):
        expected = getattr(rolled, name)().to_numpy()
        assert np.array_equal(getattr(result, name).view(np.int64), expected.view(np.int64)) or (
            np.array_equal(getattr(result, name), expected, equal_nan=True)
            and np.array_equal(np.signbit(getattr(result, name)), np.signbit(expected))
        ), name


COUNT_WINDOWS = [
    # window, min_periods, center, closed, step
    (1, None, False, "right", None),
    (3, None, False, "right", None),
    (3, 1, False, "right", None),
    (4, 0, False, "right", None),
    (5, 2, True, "right", None),
    (4, 1, True, "both", None),
    (3, 1, False, "left", None),
    (3, 0, False, "neither", None),
    (6, 2, True, "neither", 3),
    (7, 3, False, "both", 2),
    (2, 1, False, "right", 5),
    (500, 1, False, "right", None),  # longer than the data: expanding
    (500, 1, True, "right", None),
]


@pytest.mark.parametrize("statistics", [EVERY, WITHOUT_VARIANCE], ids=["every", "no var"])
@pytest.mark.parametrize("data", READINGS)
@pytest.mark.parametrize(("window", "min_periods", "center", "closed", "step"), COUNT_WINDOWS)
def test_count_windows_against_the_oracle_and_pandas(
    window, min_periods, center, closed, step, data, statistics
):
    values = READINGS[data](90)
    result = rolling(
        values,
        window,
        min_periods=min_periods,
        center=center,
        closed=closed,
        step=step,
        statistics=statistics,
    )
    least = window if min_periods is None else min_periods
    starts, ends = FixedWindowIndexer(window_size=window).get_window_bounds(
        len(values), least, center, closed, step
    )
    check_against_oracle(values, result, starts, ends, min_periods=least)
    rolled = pd.Series(values).rolling(
        window, min_periods=min_periods, center=center, closed=closed, step=step
    )
    check_against_pandas(result, rolled)


@pytest.mark.parametrize(
    ("span", "center", "closed"),
    [
        (span, center, closed)
        for span, center, closed in itertools.product(
            ("0s", "1s", "4s", "9s"), (False, True), CLOSED
        )
    ],
)
@pytest.mark.parametrize("statistics", [EVERY, WITHOUT_VARIANCE], ids=["every", "no var"])
@pytest.mark.parametrize("data", READINGS)
def test_time_spans_against_the_oracle_and_pandas(span, center, closed, data, statistics):
    values = READINGS[data](80)
    times = irregular_times(80)
    result = rolling(values, span, times=times, center=center, closed=closed, statistics=statistics)
    ticks = times.astype("datetime64[ns]").view(np.int64)
    nanoseconds = pd.Timedelta(span).value
    starts, ends = calculate_variable_window_bounds(
        len(values), nanoseconds, 1, center, closed, ticks
    )
    check_against_oracle(values, result, starts, ends)
    frame = pd.DataFrame({"x": values, "t": times})
    rolled = frame.rolling(span, on="t", center=center, closed=closed)["x"]
    check_against_pandas(result, rolled)


@pytest.mark.parametrize(
    "span",
    [
        "90s",
        datetime.timedelta(seconds=90),
        np.timedelta64(90, "s"),
        np.timedelta64(90_000, "ms"),
        pd.Timedelta(seconds=90),
    ],
)
def test_every_form_of_a_span_is_the_same(span):
    values = readings(60)
    times = (irregular_times(60).astype(np.int64) * 30).astype("datetime64[s]")
    expected = rolling(values, "90s", times=times, statistics=EVERY)
    for given_times in (
        times,
        pd.DatetimeIndex(times),
        pd.Series(times),
        times.astype("datetime64[ms]"),
        np.repeat(times, 2)[::2],  # strided: read item by item
    ):
        result = rolling(values, span, times=given_times, statistics=EVERY)
        for name in EVERY:
            assert np.array_equal(getattr(result, name), getattr(expected, name), equal_nan=True)


def test_missing_values_stay_on_the_fast_paths_and_exact():
    """Near 1e6 (128-bit sums), around 0 (256-bit), and mixed magnitudes (the
    exact sums), each with NaN, across many windows."""
    rng = np.random.default_rng(3)
    cases = [
        1e6 + rng.standard_normal(3000),
        rng.standard_normal(3000),
        rng.standard_normal(3000) * 10.0 ** rng.integers(-40, 40, 3000),
    ]
    for values in cases:
        values[rng.random(3000) < 0.1] = np.nan
        result = rolling(values, 40, min_periods=1, statistics=EVERY)
        starts, ends = FixedWindowIndexer(window_size=40).get_window_bounds(
            3000, 1, False, "right", 1
        )
        picked = rng.choice(3000, 120, replace=False)
        for k in picked:
            expected = exact_window_statistics(list(values[starts[k] : ends[k]]))
            for name in EVERY:
                got = getattr(result, name)[k]
                assert bits(got) == bits(expected[name]) or (
                    np.isnan(got) and np.isnan(expected[name])
                )


def test_infinities_are_values():
    values = np.array([1.0, np.inf, 2.0, np.nan, -np.inf, 3.0, 4.0, 5.0])
    result = rolling(values, 3, min_periods=1, statistics=EVERY)
    starts, ends = FixedWindowIndexer(window_size=3).get_window_bounds(8, 1, False, "right", 1)
    check_against_oracle(values, result, starts, ends)
    assert result.sum[1] == np.inf and result.sum[4] == -np.inf and np.isnan(result.std[1])
    assert result.max[1] == np.inf and result.min[4] == -np.inf


def test_a_spans_results_do_not_depend_on_earlier_rows():
    values = readings(300)
    times = irregular_times(300)
    whole = rolling(values, "6s", times=times, statistics=EVERY)
    ticks = times.astype("datetime64[ns]").view(np.int64)
    starts, _ = calculate_variable_window_bounds(300, 6 * 10**9, 1, False, "right", ticks)
    cut = 150
    later = rolling(values[cut:], "6s", times=times[cut:], statistics=EVERY)
    unaffected = np.nonzero(starts[cut:] >= cut)[0]
    assert len(unaffected) > 100
    for name in EVERY:
        assert np.array_equal(
            getattr(later, name)[unaffected], getattr(whole, name)[cut + unaffected], equal_nan=True
        )


@pytest.mark.parametrize("window", [3, "4s"])
def test_each_key_rolls_alone(window):
    rng = np.random.default_rng(5)
    keys = rng.choice(["a", "b", "c"], size=120)
    values = readings(120)
    times = np.sort(irregular_times(120))
    span_times = times if isinstance(window, str) else None
    result = rolling_by_key(keys, values, window, times=span_times, min_periods=1, statistics=EVERY)
    for key in "abc":
        rows = np.nonzero(keys == key)[0]
        alone = rolling(
            values[rows],
            window,
            times=None if span_times is None else times[rows],
            min_periods=1,
            statistics=EVERY,
        )
        for name in EVERY:
            assert np.array_equal(getattr(result, name)[rows], getattr(alone, name), equal_nan=True)


@pytest.mark.parametrize("keys", [2, 70_000])  # codes of one 16-bit digit, and of two
def test_times_need_be_sorted_within_each_key_alone(keys):
    rows = np.arange(2 * keys)
    codes = rows % keys
    times = np.where(rows < keys, keys - codes, 3 * keys - codes).astype("datetime64[s]")
    rolling_by_key(codes, np.ones(len(rows)), "2s", times=times)  # falls between keys only
    times[[keys - 1, 2 * keys - 1]] = times[[2 * keys - 1, keys - 1]]  # and within the last
    with pytest.raises(ValueError, match="times must be sorted"):
        rolling_by_key(codes, np.ones(len(rows)), "2s", times=times)


def test_statistics_come_in_the_order_asked():
    values = readings(30)
    result = rolling(values, 4, statistics=("max", "count", "sem"))
    assert result._fields == ("max", "count", "sem")
    one = rolling(values, 4, statistics="sum")
    assert one._fields == ("sum",)
    assert np.array_equal(one.sum, rolling(values, 4, statistics=EVERY).sum, equal_nan=True)


TIMES = irregular_times(5)
REFUSED = [
    # args, keywords, error, words in the message
    (("5min",), {}, ValueError, "a span needs times"),
    ((3,), {"times": TIMES}, ValueError, "times are for a span"),
    (("5min",), {"times": TIMES[::-1]}, ValueError, "sorted"),
    (("5min",), {"times": TIMES[:4]}, ValueError, "equally long"),
    (
        ("5min",),
        {"times": np.array(["2024-01-01", "NaT"] * 2 + ["NaT"], "datetime64[s]")},
        ValueError,
        "NaT",
    ),
    (("5min",), {"times": np.arange(5.0)}, TypeError, "datetimes"),
    (("1ME",), {"times": TIMES}, ValueError, "fixed span"),
    ((-np.timedelta64(1, "s"),), {"times": TIMES}, ValueError, "negative"),
    ((2.5,), {}, TypeError, "window must be an int or a span"),
    ((0,), {}, ValueError, "window must be 1 or more"),
    ((3,), {"min_periods": 4}, ValueError, "min_periods must be at most"),
    ((3,), {"closed": "middle"}, ValueError, "closed must be one of"),
    ((3,), {"step": 0}, ValueError, "step must be 1 or more"),
    ((3,), {"statistics": ("mean", "median")}, ValueError, "'median'"),
    ((3,), {"statistics": ("mean", "mean")}, ValueError, "must not repeat"),
    ((3,), {"statistics": ()}, ValueError, "one statistic or more"),
    ((3,), {"center": "yes"}, TypeError, "center must be a bool"),
]


@pytest.mark.parametrize(("args", "keywords", "error", "words"), REFUSED)
def test_bad_windows_times_and_statistics_are_refused(args, keywords, error, words):
    with pytest.raises(error, match=words):
        rolling(np.arange(5.0), *args, **keywords)


@pytest.mark.parametrize("window", [5, "6s"])
def test_a_step_keeps_every_kth_position(window):
    values = readings(100)
    times = irregular_times(100)
    span_times = times if isinstance(window, str) else None
    every = rolling(values, window, times=span_times, min_periods=1, statistics=EVERY)
    stepped = rolling(values, window, times=span_times, min_periods=1, step=3, statistics=EVERY)
    for name in EVERY:
        assert np.array_equal(getattr(stepped, name), getattr(every, name)[::3], equal_nan=True)


@pytest.mark.parametrize(("center", "closed"), [(False, "right"), (True, "both"), (False, "left")])
def test_long_spans_are_exact_across_the_parts_edges(center, closed):
    """Span windows are rolled 65,536 outputs at a time or more, each part over
    a copy of its own rows: the windows that straddle a part's edge are whole."""
    count = 200_000
    values = readings(count, missing=0.01)
    times = irregular_times(count)
    result = rolling(values, "20s", times=times, center=center, closed=closed, statistics=EVERY)
    frame = pd.DataFrame({"x": values, "t": times})
    check_against_pandas(result, frame.rolling("20s", on="t", center=center, closed=closed)["x"])
    ticks = times.astype("datetime64[ns]").view(np.int64)
    starts, ends = calculate_variable_window_bounds(count, 20 * 10**9, 1, center, closed, ticks)
    picked = [k + d for k in (1 << 16, 1 << 17, 3 << 16) for d in range(-3, 4)]
    picked += list(np.random.default_rng(2).choice(count, 40, replace=False))
    for k in picked:
        expected = exact_window_statistics(list(values[starts[k] : ends[k]]))
        for name in EVERY:
            got = getattr(result, name)[k]
            assert bits(got) == bits(expected[name]) or (np.isnan(got) and np.isnan(expected[name]))


@pytest.mark.parametrize(
    ("window", "center", "closed", "step"),
    [(7, True, "both", 3), (5, False, "left", 1), (20_000, True, "right", 7)],
)
def test_long_count_windows_are_exact_across_the_copied_stretches(window, center, closed, step):
    """Rows are copied 65,536 outputs (or four windows) at a time: the windows
    that straddle a stretch's edge are whole."""
    count = 200_000
    values = readings(count, missing=0.01)
    kwargs = {"min_periods": 1, "center": center, "closed": closed, "step": step}
    result = rolling(values, window, statistics=EVERY, **kwargs)
    check_against_pandas(result, pd.Series(values).rolling(window, **kwargs))
    starts, ends = FixedWindowIndexer(window_size=window).get_window_bounds(
        count, 1, center, closed, step
    )
    edges = [k + d for k in (1 << 16, 80_001, 1 << 17) for d in range(-2, 3) if k + d < len(starts)]
    for k in edges:
        expected = exact_window_statistics(list(values[starts[k] : ends[k]]))
        for name in ("sum", "mean", "std", "standard_error"):
            got = getattr(result, name)[k]
            assert bits(got) == bits(expected[name]) or (np.isnan(got) and np.isnan(expected[name]))


def test_a_part_with_more_rows_than_the_last_had_room_for_is_whole():
    """Each thread copies a part's rows into room that it keeps from part to
    part and grows when a part needs more: at a window of 60,000 rows the
    first part copies 240,001 rows and the next 300,000, past 2 MiB."""
    count, window = 500_000, 60_000
    values = readings(count, missing=0.01)
    result = rolling(values, window, min_periods=1, statistics=EVERY)
    check_against_pandas(result, pd.Series(values).rolling(window, min_periods=1))
    for k in (240_000, 240_001, 480_002, count - 1):
        expected = exact_window_statistics(list(values[k - window + 1 : k + 1]))
        for name in ("sum", "mean", "std", "standard_error"):
            assert bits(getattr(result, name)[k]) == bits(expected[name]), (k, name)
