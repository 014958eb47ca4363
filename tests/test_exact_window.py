"""ExactWindow against exact rational arithmetic over the window's contents."""

import array
import copy
import ctypes
import itertools
import math
import pickle
import sys
from fractions import Fraction

import _sondrel_core as core
import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st
from reference import (
    bits,
    exact_mean,
    exact_rolling,
    exact_standard_error,
    exact_sum,
    exact_variance,
    plain_average,
    rounded_sqrt,
    same,
)

from sondrel_core import ExactWindow

INF, NAN = math.inf, math.nan


def check_exact(window, result):
    assert bits(result[0]) == bits(exact_mean(window))
    assert bits(result[1]) == bits(exact_standard_error(window))


def check_sum_var_std(contents, window):
    assert same(window.sum, exact_sum(contents))
    for ddof in (0, 1, 2):
        assert same(window.var(ddof), exact_variance(contents, ddof)), ddof
        std = exact_rolling(contents, ddof)[1] if contents else NAN
        assert same(window.std(ddof), std), ddof


finite = st.one_of(
    st.floats(allow_nan=False, allow_infinity=False),
    st.floats(min_value=-1e-300, max_value=1e-300, allow_nan=False),  # subnormals and tiny
    st.sampled_from([1e300, -1e300, 1e-300, 5e-324, -5e-324, 1.0, 0.1, -0.0, 1e16, 3.0]),
)
# Pairs that cancel, and runs of one value.
batches = st.lists(
    st.one_of(
        st.lists(finite, max_size=6),
        finite.map(lambda x: [x, -x]),
        st.tuples(finite, st.integers(1, 5)).map(lambda t: [t[0]] * t[1]),
    ),
    max_size=12,
)


@given(size=st.integers(0, 7), stream=batches)
def test_every_update_is_exact_over_the_window(size, stream):
    window, contents = ExactWindow(size), []
    for batch in stream:
        contents = (contents + batch)[-size:] if size else contents + batch
        check_exact(contents, window.update(batch))
        check_sum_var_std(contents, window)
        assert len(window) == len(contents)
        if size:
            assert window.values() == contents


@given(size=st.integers(1, 7), stream=batches, cuts=st.lists(st.integers(0, 60), max_size=6))
def test_the_result_is_a_function_of_the_contents_alone(size, stream, cuts):
    samples = [x for batch in stream for x in batch]
    one_by_one = ExactWindow(size)
    for x in samples:
        one_by_one.update([x])
    rebatched = ExactWindow(size)
    edges = sorted({0, len(samples), *(c for c in cuts if c < len(samples))})
    for start, end in itertools.pairwise(edges):
        rebatched.update(samples[start:end])
    fresh = ExactWindow(size)
    fresh.update(one_by_one.values())
    restored = pickle.loads(pickle.dumps(one_by_one))
    for other in (rebatched, fresh, restored, copy.deepcopy(one_by_one)):
        assert (bits(other.mean), bits(other.standard_error)) == (
            bits(one_by_one.mean),
            bits(one_by_one.standard_error),
        )
        assert other.values() == one_by_one.values()


@given(st.lists(finite, max_size=30))
def test_a_window_of_size_0_keeps_every_sample_and_pickles_exactly(samples):
    window = ExactWindow(0)
    window.update(samples)
    check_exact(samples, (window.mean, window.standard_error))
    restored = pickle.loads(pickle.dumps(window))
    assert len(restored) == len(samples)
    assert restored.update([2.5]) == window.update([2.5])


def test_agrees_with_average_where_that_is_well_conditioned():
    rng = np.random.default_rng(3)
    window = ExactWindow(300)
    for _ in range(50):
        window.update(rng.uniform(0.5, 2.0, size=7))
        plain = core.average(window.values())
        assert window.mean == pytest.approx(plain.mean, rel=4 * 2**-52)
        assert window.standard_error == pytest.approx(plain.standard_error, rel=1e-12)


def test_long_streams_near_a_large_level_stay_exact():
    """Where running sums lose every digit: values 1e6 + small noise."""
    rng = np.random.default_rng(4)
    window = ExactWindow(300)
    for _ in range(2_000):
        window.update(1e6 + rng.normal(0.0, 0.01, size=5))
    check_exact(window.values(), (window.mean, window.standard_error))
    assert window.standard_error == pytest.approx(plain_average(window.values())[1], rel=1e-8)


@pytest.mark.parametrize(
    ("batch", "mean", "error"),
    [
        ([NAN, 1.0], NAN, NAN),
        ([INF, 1.0], INF, NAN),
        ([-INF, 1.0], -INF, NAN),
        ([INF, -INF], NAN, NAN),
        ([1e308, 1e308], 1e308, 0.0),  # the sum overflows a double; the mean does not
        ([5e-324, 0.0], 5e-324 / 2, 5e-324 / 2),  # 2.5e-324 rounds to even: 0
        ([-0.0], 0.0, 0.0),
        ([], 0.0, 0.0),
    ],
    ids=["nan", "inf", "-inf", "both infinities", "overflowing sum", "subnormal", "-0.0", "empty"],
)
def test_special_values(batch, mean, error):
    window = ExactWindow(4)
    got_mean, got_error = window.update(batch)
    assert bits(got_mean) == bits(mean) or (math.isnan(got_mean) and math.isnan(mean))
    assert bits(got_error) == bits(error) or (math.isnan(got_error) and math.isnan(error))


SPECIAL_WINDOWS = {
    "nan": [NAN, 1.0],
    "inf": [INF, 1.0],
    "-inf": [-INF, 1.0],
    "both infinities": [INF, -INF],
    "sum past the largest": [1e308, 1e308],
    "sum below the least": [-1e308, -1e308, 1.0],
    "subnormal": [5e-324, 0.0],
    "-0.0": [-0.0],
    "empty": [],
    "one": [1.0],
    "cancelling": [1e16, 1.0, -1e16],
}


@pytest.mark.parametrize("name", SPECIAL_WINDOWS)
def test_sum_variance_and_deviation_of_special_windows(name):
    window = ExactWindow(4)
    window.update(SPECIAL_WINDOWS[name])
    check_sum_var_std(SPECIAL_WINDOWS[name], window)


def test_specials_leave_with_their_samples():
    window = ExactWindow(2)
    window.update([NAN, INF, -INF])
    assert window.update([1.0, 3.0]) == (2.0, math.sqrt(0.5))


def test_a_window_of_one_and_reset():
    window = ExactWindow(1)
    assert window.update([0.1, 0.7]) == (0.7, 0.0)
    window.reset()
    assert (len(window), window.mean, window.standard_error, window.values()) == (0, 0.0, 0.0, [])
    with pytest.raises(ValueError, match="size 0 keeps no samples"):
        ExactWindow(0).values()


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda xs: np.array(xs), id="numpy"),
        pytest.param(lambda xs: np.array(xs + xs)[::2], id="numpy-strided"),
        pytest.param(lambda xs: array.array("d", xs), id="array-d"),
        pytest.param(lambda xs: memoryview(array.array("d", xs)), id="memoryview"),
        pytest.param(lambda xs: array.array("f", xs), id="array-f"),
        pytest.param(lambda xs: tuple(xs), id="tuple"),
        pytest.param(lambda xs: (x for x in xs), id="generator"),
        pytest.param(lambda xs: [Fraction(x) for x in xs], id="fractions"),
        pytest.param(lambda xs: memoryview((ctypes.c_double * len(xs))(*xs)), id="ctypes-view"),
        pytest.param(lambda xs: (ctypes.c_double * len(xs))(*xs), id="ctypes"),  # no strides
        pytest.param(lambda xs: np.array(xs, dtype=">f8"), id="big-endian"),
        pytest.param(lambda xs: np.array(xs, dtype=np.float32), id="float32"),
        pytest.param(
            lambda xs: memoryview(bytearray(b"\0" + np.array(xs).tobytes()))[1:].cast("d"),
            id="misaligned",
        ),
    ],
)
def test_accepted_samples(make):
    samples = [0.5, 1.25, 2.0]
    window = ExactWindow(8)
    check_exact(samples, window.update(make(samples)))


@pytest.mark.parametrize(
    ("size", "error", "message"),
    [
        (-1, ValueError, "size must be 0 or more, not -1"),
        (2**64, ValueError, "size must be below 2\\*\\*64"),
        (2.0, TypeError, "size must be an int, not float"),
        ("3", TypeError, "size must be an int, not str"),
        (None, TypeError, "size must be an int, not NoneType"),
    ],
)
def test_refused_sizes(size, error, message):
    with pytest.raises(error, match=message):
        ExactWindow(size)


class Interrupting:
    def __float__(self):
        raise KeyboardInterrupt


@pytest.mark.parametrize(
    ("samples", "error"),
    [
        ([1.0, "2"], TypeError),
        ([1.0, None], TypeError),
        ([1.0, 1j], TypeError),
        ([np.complex128(1.0)], TypeError),
        (np.array([1.0 + 2.0j]), TypeError),
        ("12", TypeError),
        (b"12", TypeError),
        (3.0, TypeError),
        ([10**400], OverflowError),
        ([1.0, Interrupting()], KeyboardInterrupt),
        (np.array(["2026-01-01"], dtype="M8[ns]"), TypeError),
        (np.array([1], dtype="m8[s]"), TypeError),
        (np.array(["1.0"]), TypeError),
    ],
    ids=[
        "str element",
        "None",
        "complex",
        "numpy complex",
        "complex array",
        "str",
        "bytes",
        "number",
        "huge int",
        "raising __float__",
        "datetime64 array",
        "timedelta64 array",
        "str array",
    ],
)
def test_refused_samples_change_nothing(samples, error):
    """What is not a real number is a TypeError; an element's own error
    (float() of it raising) reaches the caller as raised."""
    window = ExactWindow(3)
    window.update([4.0, 5.0])
    with pytest.raises(error):
        window.update(samples)
    assert window.values() == [4.0, 5.0]
    assert window.mean == 4.5


def test_repr_names_the_state():
    window = ExactWindow(5)
    window.update([1.0, 1.0, 3.0, 3.0])
    assert repr(window) == "ExactWindow(size=5, len=4, mean=2.0, standard_error=0.5)"


# Where the fast paths give up: ties of the mean, standard errors that are
# exact or near a rounding boundary, sums that cancel to a few digits.
halves = st.integers(-8, 8).map(lambda k: k / 2)


@given(size=st.integers(1, 8), stream=st.lists(st.lists(halves, max_size=5), max_size=20))
def test_ties_of_small_integers_and_halves(size, stream):
    window, contents = ExactWindow(size), []
    for batch in stream:
        contents = (contents + batch)[-size:]
        check_exact(contents, window.update(batch))


@pytest.mark.parametrize(
    ("size", "samples"),
    [
        (2, [1.0, 1.0 + 2**-52]),  # mean halfway between two doubles: to even
        (2, [1.0 + 2**-52, 1.0 + 2**-51]),
        (4, [0.0, 2.0, 0.0, 2.0]),  # standard error exactly 0.5
        (8, [3.0] * 8),  # standard error 0
        (3, [2.0**-1074, 2.0**-1074, 0.0]),  # subnormal mean and error
        (4, [1e300, 1.0, -1e300, 2.0]),  # the sum cancels to a few digits
        (5, [1e300, 0.5, -1e300, 0.25, -0.125]),
        (6, [1e300, 1e-300, -1e300, 1e-300, 3.0, -3.0]),
        (2, [sys.float_info.max, -sys.float_info.max]),
        (3, [1e16, 1.0, -1e16]),
    ],
)
def test_constructed_ties_and_cancellations(size, samples):
    window = ExactWindow(size)
    check_exact(samples[-size:], window.update(samples))


@pytest.mark.parametrize("count", [2**21 - 1, 2**21, 2**21 + 1])
def test_counts_across_the_cube_limit(count):
    """From 2**21 samples on, n**3 no longer fits 64 bits and the standard
    error takes its exact path; ones and twos, counted, give the reference."""
    ones = count // 3
    window = ExactWindow(0)
    window.update(np.concatenate([np.ones(ones), np.full(count - ones, 2.0)]))
    mean = Fraction(ones + 2 * (count - ones), count)
    deviations = ones * (1 - mean) ** 2 + (count - ones) * (2 - mean) ** 2
    assert bits(window.mean) == bits(float(mean))
    assert bits(window.standard_error) == bits(rounded_sqrt(deviations / count / count))
