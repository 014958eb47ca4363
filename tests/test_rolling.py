"""rolling() and rolling_by_key() against exact rational arithmetic per window."""

import array
import ctypes
import datetime
import math
import operator
import os
import random
import signal
import threading
from fractions import Fraction
from functools import partial

import numpy as np
import pandas as pd
import pytest
from hypothesis import given
from hypothesis import strategies as st
from reference import bits, exact_window_statistics, rounded_sqrt, same

import sondrel_core
from sondrel_core import ExactWindow, _rolling, rolling, rolling_by_key

INF, NAN = math.inf, math.nan


def expected_at(values, position, window, ddof):
    rows = values[max(0, position - window + 1) : position + 1]
    expected = exact_window_statistics(list(rows), ddof)
    return expected["mean"], expected["std"], expected["standard_error"]


def check_positions(values, window, ddof, positions=None):
    result = rolling(values, window, ddof=ddof, min_periods=1)
    for position in range(len(values)) if positions is None else positions:
        got = (result.mean[position], result.std[position], result.standard_error[position])
        expected = expected_at(values, position, window, ddof)
        assert [bits(x) for x in got] == [bits(x) for x in expected], (position, got, expected)


def seeded(seed, count, draw):
    rng = random.Random(seed)
    return [draw(rng) for _ in range(count)]


# Data where the rounding is hardest: exact ties and near-ties of small windows,
# cancellation, the extremes of the double range, and specials coming and going.
CASES = {
    "small integers (ties)": seeded(1, 120, lambda r: float(r.randint(-3, 3))),
    "halves and quarters": seeded(2, 120, lambda r: r.randint(-8, 8) / 4),
    "near 1e6": seeded(3, 120, lambda r: 1e6 + r.gauss(0, 1)),
    "mixed 1e±300": seeded(4, 80, lambda r: r.choice([-1, 1]) * 10 ** r.uniform(-300, 300)),
    "subnormals": seeded(5, 80, lambda r: r.randint(-5, 5) * 5e-324),
    "cancelling ±1e300": [x for i in range(30) for x in (1e300, float(i), -1e300)],
    "largest doubles": [1.7976931348623157e308, -1.7976931348623157e308, 1.0] * 20,
    "specials in and out": [1.0, 2.0, NAN, 3.0, INF, 4.0, 5.0, -INF, INF, 6.0, 7.0, 8.0, 9.0],
    "one value": [0.1] * 40,
    "zeros": [0.0, -0.0] * 20,
    # integers of 53 bits shifted by up to 52 beside 1 (the 256-bit path):
    # most have set bits both above and below 2^52
    "whole up to 2^105": seeded(
        9,
        120,
        lambda r: (
            1.0
            if r.random() < 0.1
            else r.choice([-1, 1]) * float(r.getrandbits(52) | 1 << 52) * 2.0 ** r.randint(0, 52)
        ),
    ),
    # values near 2^-42, multiples of 2^-70, beside 1 (the 256-bit path): the
    # windows without a 1 sum squares below 2^117 units of the lowest bit,
    # where Q / 2^53 truncated is too coarse to estimate Q
    "2^-42 beside 1": seeded(
        11,
        120,
        lambda r: (
            1.0 if r.random() < 0.1 else r.choice([-1, 1]) * r.randrange(2**27, 2**28) * 2.0**-70
        ),
    ),
    # 1 + N(0, 2^-25) and 1 + N(0, 2^-5) beside 2^-70 (the 256-bit path):
    # windows whose D' is 2^-50 and 2^-10 of nQ, below and about where the
    # lanes take it from S and Q
    "1 + N(0, 2^-25) beside 2^-70": seeded(
        12, 120, lambda r: 2.0**-70 if r.random() < 0.05 else 1 + r.gauss(0, 2**-25)
    ),
    "1 + N(0, 2^-5) beside 2^-70": seeded(
        13, 120, lambda r: 2.0**-70 if r.random() < 0.05 else 1 + r.gauss(0, 2**-5)
    ),
    # ±1e6 beside values near 1e-6 (the 256-bit path): windows of one sign
    # cancel to a variance 1e18 times below their mean's square, those of
    # both signs hardly at all
    "1e6 of both signs beside 1e-6": seeded(
        10,
        120,
        lambda r: (
            r.gauss(0, 1) * 1e-6 if r.random() < 0.1 else r.choice([-1, 1]) * 1e6 + r.gauss(0, 1e-3)
        ),
    ),
}


@pytest.mark.parametrize("window", [1, 2, 3, 5, 8, 10, 1000])
@pytest.mark.parametrize("name", CASES)
def test_every_position_is_exact(name, window):
    for ddof in (0, 1, 2):
        check_positions(CASES[name], window, ddof)


values_drawn = st.lists(
    st.one_of(
        st.integers(-4, 4).map(lambda i: i / 2),
        st.floats(allow_nan=False, allow_infinity=False),
        st.floats(min_value=-1e-300, max_value=1e-300),
        st.sampled_from([NAN, INF, -INF, 1e300, -1e300, 5e-324]),
    ),
    max_size=40,
)


@given(values_drawn, st.integers(1, 8), st.integers(0, 3))
def test_any_values_are_exact(values, window, ddof):
    check_positions(values, window, ddof)


def long_run(seed, count, draw):
    rng = np.random.default_rng(seed)
    return draw(rng, count)


LONG_RUNS = {
    "1e6 + N(0, 1)": lambda rng, n: 1e6 + rng.normal(size=n),
    "N(0, 1)": lambda rng, n: rng.normal(size=n),
    "integers": lambda rng, n: rng.integers(-50, 50, size=n).astype(float),
    "a NaN and a spike": lambda rng, n: np.where(
        np.arange(n) == n // 2, NAN, np.where(np.arange(n) == n // 3, 1e300, rng.normal(size=n))
    ),
    # runs with this share of NaN skip them without a branch
    "1e6 + N(0, 1), 30 % NaN": lambda rng, n: np.where(
        rng.random(n) < 0.3, NAN, 1e6 + rng.normal(size=n)
    ),
}


@pytest.mark.parametrize("name", LONG_RUNS)
@pytest.mark.parametrize("window", [10, 300])
def test_long_runs_are_exact_at_sampled_positions(name, window):
    values = long_run(7, 5000, LONG_RUNS[name]).tolist()
    rng = random.Random(window)
    # Around the stretches of 1024 positions the work is split into, and elsewhere.
    positions = sorted(
        {p for b in (1024, 2048, 3072) for p in range(b - 3, b + 3)}
        | {rng.randrange(len(values)) for _ in range(40)}
        | {len(values) // 2 + k for k in range(-2, window + 2, max(1, window // 4))}
    )
    check_positions(values, window, 1, positions)


def spanning(binades, count=400):
    """Values whose set bits span `binades` binades: multiples of 2^-binades
    of either sign below 8, and 2^0 beside them, the top one. Their range,
    2^binades units of the lowest bit, keeps 4 rows within the 128-bit path."""
    rng = random.Random(binades)
    return [
        1.0 if i % 3 else rng.choice([-1, 1]) * rng.randrange(1, 8, 2) * 2.0**-binades
        for i in range(count)
    ]


# (values, window): data of each path, and a sum whose leading 64 bits lie
# on a tie that a bit 103 binades below settles.
SUMS_ALONE = {
    **{name: (long_run(8, 3000, draw).tolist(), 50) for name, draw in LONG_RUNS.items()},
    "1e±300": (CASES["mixed 1e±300"] * 40, 50),
    "a tie settled far below": ([2.0**53, 1 + 2.0**-50] * 20, 2),
    # integers of up to 2^62 in one instruction, from there to 2^105 in two parts
    **{f"{binades} binades": (spanning(binades), 4) for binades in (61, 62, 104)},
}


@pytest.mark.parametrize("name", SUMS_ALONE)
@pytest.mark.parametrize("statistics", [("sum",), ("mean",), ("sum", "std")])
def test_the_sums_are_exact_with_the_squares_or_without(name, statistics):
    """A call that asks for no deviations sums without the squares. Around 0
    the sums pass 2^64 units of their lowest bit."""
    values, window = SUMS_ALONE[name]
    statistic = statistics[0]
    result = getattr(rolling(values, window, min_periods=1, statistics=statistics), statistic)
    for position in sorted({*range(0, len(values), 97), len(values) - 1, len(values) - 2}):
        rows = values[max(0, position - window + 1) : position + 1]
        expected = exact_window_statistics(rows)[statistic]
        assert bits(result[position]) == bits(expected), position


# (values, window): the variance alone, on each path, and where the scale of
# the integers puts it out of the doubles' normal range (below it, above it).
VARIANCE_ALONE = {
    **{name: (long_run(9, 2000, draw).tolist(), 30) for name, draw in LONG_RUNS.items()},
    "below the normal range": (seeded(6, 400, lambda r: r.randint(-9, 9) * 2.0**-980), 5),
    "above the largest double": (seeded(7, 400, lambda r: r.randint(-9, 9) * 2.0**1000), 5),
    "subnormal and normal": (seeded(8, 400, lambda r: r.randint(1, 9) * 2.0**-1020), 5),
    # a^2 = (2^50 + 1/2 + 2^-54) 2^-1074: rounded to 53 bits first, then to a
    # subnormal, it would tie and go to even, 2^50 units, not 2^50 + 1.
    "rounded twice": ([(2.0**52 + 1) * 2.0**-564, -(2.0**52 + 1) * 2.0**-564] * 5, 2),
    # (a - b)^2 / 2 = (2^-1022 - 1.25 2^-1075): 1 - 2^-53 of the least normal
    # double to 53 bits, whose product by 2^2e ties and rounds up to it; the
    # variance itself rounds to the subnormal below.
    "rounded up to the least normal": ([2.1095373229725996e-154, -4.063390485011956e-171] * 5, 2),
}


@pytest.mark.parametrize("name", VARIANCE_ALONE)
@pytest.mark.parametrize("ddof", [0, 1])
def test_the_variance_is_exact_without_the_roots(name, ddof):
    values, window = VARIANCE_ALONE[name]
    variance = rolling(values, window, ddof=ddof, min_periods=1, statistics="var").var
    for position in range(0, len(values), 3):
        rows = values[max(0, position - window + 1) : position + 1]
        expected = exact_window_statistics(rows, ddof=ddof)["var"]
        assert bits(variance[position]) == bits(expected), position


# (binades, window, the path each position takes: narrow, wide, pairs or exact)
PATH_EDGES = [
    (61, 4, (400, 0, 0, 0)),
    (62, 4, (0, 400, 0, 0)),
    (104, 4, (0, 400, 0, 0)),
    (105, 4, (0, 0, 400, 0)),
]


@pytest.mark.parametrize(("binades", "window", "paths"), PATH_EDGES)
def test_each_side_of_a_paths_edge_is_exact(binades, window, paths):
    values = spanning(binades)
    assert _rolling.paths(np.array(values), window) == paths
    statistics = ("sum", "mean", "var", "std", "sem", "standard_error")
    result = rolling(values, window, ddof=1, statistics=statistics)
    for position in range(window - 1, len(values), 7):
        expected = exact_window_statistics(values[position - window + 1 : position + 1])
        for statistic, got in zip(statistics, result):
            assert bits(got[position]) == bits(expected[statistic]), (statistic, position)


def far_apart(rng, count):
    """1e9 + N(0, 1), every seventh value N(0, 1e-30) instead: 130 binades."""
    values = 1e9 + rng.normal(size=count)
    values[::7] = 1e-30 * rng.normal(size=len(values[::7]))
    return values


def with_nan(values, seed, share=0.1):
    rng = random.Random(seed)
    return [NAN if rng.random() < share else x for x in values]


def odd_or_2_104(rng):
    sign = rng.choice([-1, 1])
    return sign * (2.0**104 if rng.random() < 0.3 else float(rng.getrandbits(52) | 1))


# (values, window): data that the 256-bit sums hold, which a call without
# the variance sums in pairs instead where it rounds in lanes (AVX2 and
# FMA), and so does one for the sum and the mean alone: there S is exact,
# and so are the sum and mean that the lanes leave (ties), and what the
# pairs cannot decide goes on with the integer sums.
IN_PAIRS_EXACTLY = {
    "62 binades": (spanning(62), 4),
    "104 binades": (spanning(104), 4),
    # S / 10 lies on a tie in about 3 % of the windows
    "N(0, 1)": (long_run(24, 3000, LONG_RUNS["N(0, 1)"]).tolist(), 10),
    "N(0, 1), 10 % NaN": (with_nan(long_run(25, 3000, LONG_RUNS["N(0, 1)"]).tolist(), 26), 30),
    # 2^53 + 1 and (2^53 + 1) / 2 tie and go to even
    "ties of the sum and the mean": ([2.0**53, 1.0, 2.0**-10] * 40, 2),
    # S is exactly 0, and the mean +0
    "cancelling to 0": (
        [
            x
            for v in seeded(27, 60, lambda r: r.gauss(0, 2.0 ** r.choice([0, -20])))
            for x in (v, -v)
        ],
        2,
    ),
    # windows whose S has a low that rounds: not exact, and their (n + 2) T
    # lies above 2^104 units
    "2^104 beside odd integers": (seeded(30, 400, odd_or_2_104), 40),
    # 2^104 + 2^51 ties, but (n + 2) T lies above 2^104 units of 1: the
    # pairs cannot tell, and the integer sums go on from there
    "a tie that the pairs cannot tell": ([2.0**104, 2.0**51, 1.0] * 40, 2),
    # D' is 0 in most windows, which no bound in pairs can show
    "1000 and now and then 1e-10": ([1e-10 if i % 50 == 7 else 1000.0 for i in range(600)], 10),
}


@pytest.mark.parametrize("name", IN_PAIRS_EXACTLY)
def test_sums_in_pairs_of_data_that_the_integers_hold_are_exact(name):
    values, window = IN_PAIRS_EXACTLY[name]
    count = len(values)
    assert _rolling.paths(np.array(values), window) == (0, count, 0, 0)
    taken = _rolling.paths(np.array(values), window, variance=False)
    assert taken in {(0, count, 0, 0), (0, 0, count, 0)}
    statistics = ("sum", "mean", "std", "sem", "standard_error")
    result = rolling(values, window, ddof=1, min_periods=1, statistics=statistics)
    sums_alone = rolling(values, window, min_periods=1, statistics=("sum", "mean"))
    for position in range(count):
        rows = values[max(0, position - window + 1) : position + 1]
        expected = exact_window_statistics(rows, ddof=1)
        for statistic, got in zip(statistics, result):
            assert same(got[position], expected[statistic]), (statistic, position)
        for statistic, got in zip(("sum", "mean"), sums_alone):
            assert same(got[position], expected[statistic]), (statistic, "alone", position)


MIXED = CASES["mixed 1e±300"]

# Windows where the low of S's pair rounds twice, to 1, and S is 1 + 2^-53 +
# 2^-60; the windows that the test reads, every fifth, hold these five in two
# orders, since the pair's error depends on them. 1e100 rather than 1e300,
# whose scale would take 2^-60 for 0.
FIVE = [1.0, 2.0**-53, 2.0**-60, -1e100, 1e100]
ROUNDED_TWICE = FIVE[1:] + FIVE * 20 + FIVE[2:] + FIVE * 20

# (values, window): data too far apart for the integer sums, and where the
# estimates of the sums in pairs cannot decide: cancellation to 0, ties,
# sums past the largest double, results below the normal range.
PAIRS = {
    "1e-30 among 1e9": (long_run(21, 2000, far_apart).tolist(), 40),
    "1e±300, 10 % NaN": (with_nan(MIXED * 10, 22), 25),
    "cancelling pairs": ([x for v in MIXED for x in (v, -v)] * 3, 6),
    # 2^53 + 1 ties and goes to even; 2^-100 beside it settles it upward
    "a tie settled far below": ([2.0**53, 1.0, 2.0**-100] * 40, 2),
    "a sum rounded twice in its low": (ROUNDED_TWICE, 5),
    # windows without 2^-200 whose D' cancels to 2^-60 of nQ: the bounds of
    # the roots must carry that of D'
    "1 + N(0, 2^-30) beside 2^-200": (
        seeded(23, 600, lambda r: 2.0**-200 if r.random() < 0.02 else 1 + r.gauss(0, 2**-30)),
        10,
    ),
    "sums past the largest double": ([1.5e308, 1.2e308, -1e-300, 1e-300] * 30, 3),
    "results below the normal range": ([1e-200, -1e-200, 3e-320, 5e-324] * 30, 3),
    # scaled up by 2^1022, the most a double allows: no value may be taken for 0
    "subnormals beside 1e-302": ([3.210064785610481e-302, 1.1125369292536007e-308] * 30, 2),
    # a mean of 2^-1022 - 2^-1074 / 3, which rounds to the subnormal below;
    # scaled, it rounds to 1 - 2^-53, whose product by 2^-1022 ties upward
    "a mean just below the least normal": ([0.0, 0.0, 6.675221575521603e-308] * 10, 3),
}


@pytest.mark.parametrize("name", PAIRS)
@pytest.mark.parametrize("ddof", [0, 1])
def test_sums_in_pairs_are_exact(name, ddof):
    """Each statistic alone too: a window that one statistic cannot decide
    takes the exact sums for all of them."""
    values, window = PAIRS[name]
    assert _rolling.paths(np.array(values), window)[2] > 0
    statistics = ("sum", "mean", "var", "std", "sem", "standard_error")
    together = rolling(values, window, ddof=ddof, min_periods=1, statistics=statistics)
    alone = [
        getattr(rolling(values, window, ddof=ddof, min_periods=1, statistics=s), s)
        for s in statistics
    ]
    for position in range(0, len(values), 5):
        rows = values[max(0, position - window + 1) : position + 1]
        expected = exact_window_statistics(rows, ddof=ddof)
        for statistic, *got in zip(statistics, together, alone):
            assert all(same(x[position], expected[statistic]) for x in got), (statistic, position)


@pytest.mark.parametrize(("window", "paths"), [(2**14, (0, 0, 1, 0)), (2**14 + 1, (0, 0, 0, 1))])
def test_windows_on_each_side_of_2_14_rows_in_pairs_are_exact(window, paths):
    """Beyond 2^14 rows the bounds of the pairs grow too wide, and the exact sums take over."""
    values = spanning(120, count=window + 40)
    assert _rolling.paths(np.array(values), window) == tuple(p * len(values) for p in paths)
    statistics = ("mean", "var", "std", "standard_error")
    result = rolling(values, window, ddof=1, statistics=statistics)
    for position in (window - 1, window + 39):
        expected = exact_window_statistics(values[position - window + 1 : position + 1])
        for statistic, got in zip(statistics, result):
            assert bits(got[position]) == bits(expected[statistic]), (statistic, position)


@pytest.mark.parametrize("window", [2**21 - 1, 2**21])
def test_windows_on_each_side_of_2_21_rows_are_exact(window):
    """From 2^21 rows the cube of n leaves 64 bits, and the exact sums take over."""
    quarters = long_run(17, window + 40, lambda rng, n: rng.integers(-50, 50, n))
    values = quarters / 4
    exact_path = _rolling.paths(values, window)[3]
    assert exact_path == (0 if window < 2**21 else len(values))
    result = rolling(values, window, statistics=("mean", "std", "standard_error"), threads=1)
    for position in (window - 1, window + 39):
        rows = quarters[position - window + 1 : position + 1]
        n, total, squares = window, int(rows.sum()), int((rows * rows).sum())
        deviations = Fraction(n * squares - total * total, 16 * n)  # exact, in quarters
        expected = [
            float(Fraction(total, 4 * n)),
            rounded_sqrt(deviations / (n - 1)),
            rounded_sqrt(deviations / n / n),
        ]
        got = [column[position] for column in result]
        assert [bits(x) for x in got] == [bits(x) for x in expected], position


@pytest.mark.parametrize("name", LONG_RUNS)
@pytest.mark.parametrize("window", [1, 7, 300, 3000])
def test_results_do_not_depend_on_where_the_series_starts(name, window):
    values = long_run(11, 20_000, LONG_RUNS[name])
    start = 12_345
    whole = rolling(values, window)
    tail = rolling(values[start - window + 1 :], window)
    for column in range(3):
        assert whole[column][start:].tobytes() == tail[column][window - 1 :].tobytes()


def test_results_equal_an_exact_window_fed_one_sample_at_a_time():
    values = long_run(13, 3000, LONG_RUNS["1e6 + N(0, 1)"])
    result = rolling(values, 50, min_periods=1)
    window = ExactWindow(50)
    for position, value in enumerate(values.tolist()):
        mean, error = window.update([value])
        assert (bits(mean), bits(error)) == (
            bits(result.mean[position]),
            bits(result.standard_error[position]),
        )


def test_inputs_of_every_kind_give_the_same_results():
    values = [1.0, 2.5, -3.0, 4.25, 1e6, 7.0]
    expected = rolling(np.array(values), 3)
    strided = np.zeros(2 * len(values))
    strided[::2] = values
    inputs = [
        values,
        tuple(values),
        array.array("d", values),
        memoryview(array.array("d", values)),
        (ctypes.c_double * len(values))(*values),  # a buffer without strides
        strided[::2],
        np.array(values, dtype=np.float32).astype(np.float64),
        pd.Series(values, index=list("abcdef")),
        (x for x in values),
    ]
    for values_in in inputs:
        result = rolling(values_in, 3)
        assert all(a.tobytes() == b.tobytes() for a, b in zip(result, expected)), values_in
    assert rolling([1, 2, 4], 2, min_periods=1).mean.tolist() == [1.0, 1.5, 3.0]  # ints convert
    assert rolling([], 5).mean.dtype == np.float64
    # No room is asked for the window's length.
    assert rolling([1.0, 2.0], 2**63 - 1, min_periods=1).mean.tolist() == [1.0, 1.5]
    assert rolling([1.0], 1)._fields == ("mean", "std", "standard_error")
    assert isinstance(rolling([1.0], 1, statistics="max"), sondrel_core.Rolling)


@pytest.mark.parametrize(
    ("arguments", "keywords", "error", "message"),
    [
        ((np.zeros((2, 2)), 2), {}, ValueError, "values must be one-dimensional"),
        ((np.float64(1.0), 2), {}, ValueError, "values must be one-dimensional"),
        (([1.0], 0), {}, ValueError, "window must be 1 or more, not 0"),
        (([1.0], -3), {}, ValueError, "window must be 1 or more"),
        (([1.0], 2.0), {}, TypeError, "window must be an int or a span"),
        (([1.0], True), {}, TypeError, "window must be an int or a span"),
        (([1.0], "2"), {}, ValueError, "window must be a fixed span such as '5min', not '2'"),
        (([1.0], 2**64), {}, ValueError, "window must be below 2**63"),
        (([1.0], 2), {"ddof": -1}, ValueError, "ddof must be 0 or more"),
        (([1.0], 2), {"ddof": 0.5}, TypeError, "ddof must be an int"),
        (([1.0], 2), {"threads": 0}, ValueError, "threads must be 1 or more, not 0"),
        (([1.0], 2), {"threads": 2.0}, TypeError, "threads must be an int"),
        (([1.0], 2), {"threads": True}, TypeError, "threads must be an int"),
    ],
)
def test_bad_arguments_are_refused_clearly(arguments, keywords, error, message):
    with pytest.raises(error, match=message.replace("*", r"\*")):
        rolling(*arguments, **keywords)


# --- threads -----------------------------------------------------------------------------

# A count window's call splits into parts of max(65,536, 4 * window + 1)
# outputs, a span's into parts of 65,536 outputs or more, the keys into a few
# parts per thread of 2**17 rows or more. The
# data take each path in some parts: narrow, 256-bit, pairs (1e±300), and exact
# (an infinity).
THREADED = long_run(13, 1_100_000, LONG_RUNS["1e6 + N(0, 1)"])
THREADED[200_000:210_000] = long_run(14, 10_000, LONG_RUNS["N(0, 1)"])
THREADED[300_000:310_000] = long_run(16, 10_000, lambda rng, n: 10 ** rng.uniform(-300, 300, n))
THREADED[500_000] = INF
THREADED[::997] = NAN
THREADED_TIMES = np.datetime64("2026-01-01", "ns") + np.cumsum(
    long_run(15, len(THREADED), lambda rng, n: rng.integers(0, 2_000, n))
).astype("timedelta64[ms]")
THREADED_CALLS = [
    ("rows, one part", 65_536, {"window": 300}),
    ("rows, a second part of one row", 65_537, {"window": 300}),
    ("rows, three parts", 131_073, {"window": 300}),
    ("rows, a long window", 1_100_000, {"window": 70_000, "min_periods": 1}),
    ("rows, centred and stepped", 1_100_000, {"window": 50, "center": True, "step": 7}),
    ("a span", 1_100_000, {"window": "30s", "times": THREADED_TIMES}),
    (
        "a span, centred, both ends",
        600_000,
        {"window": "1min", "times": THREADED_TIMES[:600_000], "center": True, "closed": "both"},
    ),
]


@pytest.mark.parametrize(
    ("rows", "arguments"), [c[1:] for c in THREADED_CALLS], ids=[c[0] for c in THREADED_CALLS]
)
def test_any_number_of_threads_gives_the_bits_of_one(rows, arguments):
    def run(threads):
        return rolling(
            THREADED[:rows], statistics=sondrel_core.STATISTICS, threads=threads, **arguments
        )

    one = run(1)
    for threads in (2, 3):
        assert [a.tobytes() for a in run(threads)] == [a.tobytes() for a in one], threads


@pytest.mark.parametrize("window", [40, "20s"])
def test_keys_shared_among_threads_give_the_bits_of_one(window):
    keys = long_run(16, len(THREADED), lambda rng, n: rng.integers(0, 300, n))
    keys[:200_000] = 7  # one key longer than a part
    times = {"times": THREADED_TIMES} if isinstance(window, str) else {}

    def run(threads):
        return rolling_by_key(keys, THREADED, window, min_periods=1, threads=threads, **times)

    assert [a.tobytes() for a in run(2)] == [a.tobytes() for a in run(1)]


@pytest.mark.parametrize(
    ("setting", "error"), [("2", None), (" 1 ", None), ("", None), ("0", "not '0'"), ("two", "two")]
)
def test_sondrel_threads_sets_the_default(monkeypatch, setting, error):
    monkeypatch.setenv("SONDREL_THREADS", setting)
    call = partial(rolling, THREADED[:140_000], 20)
    if error is not None:
        with pytest.raises(ValueError, match=f"SONDREL_THREADS must be a whole number.*{error}"):
            call()
        call(threads=1)  # the keyword wins over the variable
        return
    assert [a.tobytes() for a in call()] == [a.tobytes() for a in call(threads=1)]


TIMES = pd.date_range("2026-01-01", periods=3, freq="h")
NOT_REAL = {
    "str": ("123", "str"),
    "str array": (np.array(["1.0"]), "str"),
    "numeric str objects": (np.array(["1.0", 2.0], dtype=object), "str"),
    "bytes objects": ([b"1", 2.0], "bytes"),
    "pandas strings": (pd.Series(["1.0", "2"], dtype="string"), "string"),
    "complex array": (np.array([1j]), "complex"),
    "complex in a list": ([1.0, 2j], "complex"),
    "datetime64": (TIMES.to_numpy(), "datetime64"),
    "timedelta64": (np.array([1, 2], dtype="m8[s]"), "timedelta64"),
    "datetime Series with NaT": (pd.Series([TIMES[0], pd.NaT]), "datetime64"),
    "aware datetime Series": (pd.Series(TIMES.tz_localize("UTC")), "datetime64"),
    "timedelta Series": (pd.Series(pd.to_timedelta([1, 2], unit="s")), "timedelta64"),
    "datetime objects": ([datetime.datetime(2026, 1, 1), 1.0], "datetime"),
    "NaT among floats": (np.array([1.0, pd.NaT], dtype=object), "NaTType"),
}


@pytest.mark.parametrize("name", NOT_REAL)
def test_values_that_are_not_real_numbers_are_refused(name):
    values, named = NOT_REAL[name]
    for call in (lambda: rolling(values, 2), lambda: rolling_by_key([0] * len(values), values, 2)):
        with pytest.raises(TypeError, match=f"values must be real numbers, not {named}"):
            call()


def test_pandas_results_go_back_on_the_series_index():
    series = pd.Series([1.0, 2.0, 4.0], index=pd.date_range("2026-01-01", periods=3))
    frame = pd.DataFrame(rolling(series, 2, min_periods=1)._asdict(), index=series.index)
    assert frame.index.equals(series.index)
    assert frame["mean"].tolist() == [1.0, 1.5, 3.0]


# --- per key ------------------------------------------------------------------------------


def per_key_loop(keys, values, window, ddof):
    """Each key's rows through rolling() alone, put back in row order."""
    out = np.empty((3, len(values)))
    for key in dict.fromkeys(keys):
        rows = [i for i, k in enumerate(keys) if k == key]
        result = rolling([values[i] for i in rows], window, ddof=ddof)
        out[:, rows] = np.array(result)
    return out


KEYED_VALUES = long_run(17, 600, LONG_RUNS["integers"]).tolist()
INT_KEYS = [random.Random(1).randrange(7) - 3 for _ in KEYED_VALUES]
KEY_FORMS = {
    "ints": INT_KEYS,
    "int array": np.array(INT_KEYS, dtype=np.int16),
    "int8 array, -120 to 120": (np.array(INT_KEYS) * 40).astype(np.int8),  # range past int8
    "ints 10**15 apart": np.array(INT_KEYS, dtype=np.int64) * 10**15,  # too far to rank
    "unsigned array": np.array(INT_KEYS, dtype=np.int64).astype(np.uint64),
    "str": [f"sensor-{k}" for k in INT_KEYS],
    "bytes": [f"sensor-{k}".encode() for k in INT_KEYS],
    "str array": np.array([f"ключ-{k}" for k in INT_KEYS]),
    "categorical": pd.Categorical([f"c{k}" for k in INT_KEYS]),
    "categorical series": pd.Series([f"c{k}" for k in INT_KEYS], dtype="category"),
    "int series": pd.Series(INT_KEYS),
}


@pytest.mark.parametrize("form", KEY_FORMS)
@pytest.mark.parametrize(("window", "ddof"), [(1, 0), (4, 1), (50, 2)])
def test_each_key_has_its_own_window(form, window, ddof):
    result = rolling_by_key(KEY_FORMS[form], KEYED_VALUES, window, ddof=ddof)
    expected = per_key_loop(INT_KEYS, KEYED_VALUES, window, ddof)
    assert np.array(result).tobytes() == expected.tobytes()


def test_keys_of_both_signs_past_2_63_stay_apart():
    keys = [-1, 2**63, 2**63 + 1, -1]  # no one NumPy type holds them, and floats would merge
    result = rolling_by_key(keys, [1.0, 2.0, 4.0, 3.0], 10, min_periods=1)
    assert result.mean.tolist() == [1.0, 2.0, 4.0, 2.0]


MISSING_KEYS = {
    "None among str": ["a", None, "a", "b"],
    "NaN among ints": [1, math.nan, 1, 2],
    "pandas NA": pd.Series([1, None, 1, 2], dtype="Int64"),
    "missing category": pd.Series(["a", None, "a", "b"], dtype="category"),
    "missing in a Categorical": pd.Categorical(["a", None, "a", "b"]),
    "NaN in object Series": pd.Series(["a", np.nan, "a", "b"], dtype=object),
}


@pytest.mark.parametrize("name", MISSING_KEYS)
def test_rows_of_a_missing_key_belong_to_no_window(name):
    # As pandas' groupby drops them: NaN results, and no window sees them.
    result = rolling_by_key(MISSING_KEYS[name], [1.0, 100.0, 3.0, 5.0], 10, min_periods=1)
    assert all(math.isnan(x) for x in np.array(result)[:, 1])
    assert result.mean[[0, 2, 3]].tolist() == [1.0, 2.0, 5.0]


def test_a_str_and_its_utf8_bytes_are_one_key():
    keys = ["a", b"a", "é", "é".encode(), "a"]
    result = rolling_by_key(keys, [1.0, 2.0, 3.0, 5.0, 4.0], 10, min_periods=1)
    assert result.mean.tolist() == [1.0, 1.5, 3.0, 4.0, 7 / 3]


@pytest.mark.parametrize(
    ("keys", "values", "error", "message"),
    [
        ([1, 2], [1.0], ValueError, "keys and values must be equally long"),
        ("ab", [1.0, 2.0], TypeError, "keys must be a sequence of keys"),
        ([1.5, 2.5], [1.0, 2.0], TypeError, "keys must be ints, str or bytes, not float"),
        ([1.5, None], [1.0, 2.0], TypeError, "keys must be ints, str or bytes, not float"),
        (["a", 2j], [1.0, 2.0], TypeError, "keys must be ints, str or bytes, not complex"),
        ([1, 2**64], [1.0, 2.0], ValueError, "keys must fit in 64 bits, not 18446744073709551616"),
        ([-(2**63) - 1], [1.0], ValueError, "keys must fit in 64 bits"),
        (np.zeros((2, 1), dtype=int), [1.0, 2.0], ValueError, "keys must be one-dimensional"),
        ([1, 2], np.zeros((2, 1)), ValueError, "values must be one-dimensional"),
    ],
)
def test_bad_keys_are_refused_clearly(keys, values, error, message):
    with pytest.raises(error, match=message):
        rolling_by_key(keys, values, 3)


# --- Ctrl-C -------------------------------------------------------------------------------

NATIVE_ARGUMENTS = {
    "times": None,
    "span": 0,
    "min_periods": 1,
    "center": False,
    "closed": "right",
    "step": 1,
    "ddof": 1,
    "statistics": ["mean", "std"],
    "threads": 1,
}
ON_TWO_THREADS = {**NATIVE_ARGUMENTS, "threads": 2}
LONG_CALLS = {
    "rolling": lambda values: partial(_rolling.rolling, values, 100, **NATIVE_ARGUMENTS),
    # All of it on the exact sums.
    "rolling, window 2**21": lambda values: partial(
        _rolling.rolling, values[:4_000_000], 2**21, **NATIVE_ARGUMENTS
    ),
    "rolling_by_key": lambda values: partial(
        _rolling.rolling_by_key,
        np.zeros(len(values), np.uint64),
        1,
        values,
        100,
        **NATIVE_ARGUMENTS,
    ),
    "rolling on two threads": lambda values: partial(
        _rolling.rolling, values, 100, **ON_TWO_THREADS
    ),
    "rolling_by_key on two threads": lambda values: partial(
        _rolling.rolling_by_key,
        np.arange(len(values), dtype=np.uint64) % 64,
        64,
        values,
        100,
        **ON_TWO_THREADS,
    ),
}


@pytest.mark.usefixtures("sigint_handled")
@pytest.mark.parametrize("name", LONG_CALLS)
def test_ctrl_c_stops_a_long_call(name):
    """SIGINT from a timer thread while the native call runs raises
    KeyboardInterrupt from inside it: the call that would follow it never runs.

    The calls are chained in C (map over operator.call), so that Python runs
    no signal handler between them: had the long call ignored the signal until
    its end, the handler would run only after the mark was made."""
    values = long_run(3, 10_000_000, LONG_RUNS["N(0, 1)"])  # far longer than the timer
    marks = []
    calls = [LONG_CALLS[name](values), partial(marks.append, "after")]
    timer = threading.Timer(0.05, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            list(map(operator.call, calls))
    finally:
        timer.cancel()
    assert marks == []
