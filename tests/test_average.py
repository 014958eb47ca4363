"""average and AverageResult: four means and a standard error, bit for bit."""

import math
import re
import subprocess
import sys
import textwrap

import _sondrel_core
import pytest
from _sondrel_core import AverageResult, average
from hypothesis import assume, given, settings
from hypothesis import strategies as st
from reference import bits, plain_average, same
from strategies import sample_vectors, samples

inf, nan = math.inf, math.nan
GEOMETRIC_ERROR = "geometric mean is only defined for positive values"
METHODS = ["arithmetic", "weighted", "harmonic", "geometric"]

# values, method, weights, expected mean, expected standard error
EDGE_CASES = [
    ([], "arithmetic", None, 0.0, 0.0),
    ([], "geometric", [1.0, 2.0], 0.0, 0.0),
    ([], "median", None, 0.0, 0.0),
    ([], "weighted", [], 0.0, 0.0),
    ([7.5], "arithmetic", None, 7.5, 0.0),
    ([1, 2, 3, 4], "arithmetic", None, 2.5, math.sqrt(5 / 16)),
    ([1, 2, 3, 4], "weighted", [4, 3, 2, 1], 2.0, math.sqrt(6 / 16)),
    ([2, 4], "weighted", [0, 0], 0.0, math.sqrt(5)),
    ([1, 2, 3, 4], "weighted", [1, -1, 1, -1], 0.0, math.sqrt(30 / 16)),
    ([1, 2, 3, 4], "weighted", None, 2.5, math.sqrt(5 / 16)),
    ([1, 2, 3, 4], "weighted", [1, 2], 2.5, math.sqrt(5 / 16)),
    ([1, 2, 3, 4], "arithmetic", [4, 3, 2, 1], 2.5, math.sqrt(5 / 16)),
    ([1, 2, 3, 4], "weighted", [1, nan, 1, 1], nan, nan),
    ([nan, 2.0], "weighted", [1, -1], 0.0, nan),
    ([1, 0], "harmonic", None, 2.0, math.sqrt(5 / 4)),
    ([0.0, -0.0], "harmonic", None, 0.0, 0.0),
    ([1, -1], "harmonic", None, 0.0, 1 / math.sqrt(2)),
    ([inf], "harmonic", None, 0.0, inf),
    ([-1, -2], "harmonic", None, -4 / 3, math.sqrt(5 / 36)),
    ([1, nan], "harmonic", None, nan, nan),
    ([1, nan], "arithmetic", None, nan, nan),
    ([4, 16], "geometric", None, 8.0, math.sqrt(20)),
    ([1, nan], "geometric", None, nan, nan),
    ([2, inf], "geometric", None, inf, nan),
    ([1, 2], "median", None, 1.5, math.sqrt(1 / 8)),
    ([1, 2], "", None, 1.5, math.sqrt(1 / 8)),
    ([1, 2], " harmonic", None, 1.5, math.sqrt(1 / 8)),
    ([1, 2], "harmonic ", None, 1.5, math.sqrt(1 / 8)),
    ([1, 2], "HARMONIC", None, 4 / 3, math.sqrt((1 / 9 + 4 / 9) / 4)),
]


@pytest.mark.parametrize(("values", "method", "weights", "mean", "standard_error"), EDGE_CASES)
def test_edge_cases(values, method, weights, mean, standard_error):
    result = average(values, method, weights)
    assert close(result.mean, mean) and close(result.standard_error, standard_error), (
        result.mean,
        result.standard_error,
    )
    assert (bits(result.mean), bits(result.standard_error)) == tuple(
        map(bits, plain_average(values, method, weights))
    )


def close(result, expected):
    if math.isnan(expected) or math.isinf(expected) or expected == 0.0:
        return same(result, expected)
    return math.isclose(result, expected, rel_tol=1e-15)


def check_against_reference(values, method, weights):
    try:
        expected = plain_average(values, method, weights)
    except ValueError as error:
        with pytest.raises(ValueError, match=f"^{error}$"):
            average(values, method, weights)
        return
    result = average(values, method, weights)
    assert (bits(result.mean), bits(result.standard_error)) == tuple(map(bits, expected))


@settings(max_examples=3000)
@given(
    values=sample_vectors,
    method=st.sampled_from([*METHODS, "WeIgHtEd", "median"]),
    weights=st.none() | sample_vectors,
    matching_weights=st.booleans(),
)
def test_equals_plain_loops_bit_for_bit(values, method, weights, matching_weights):
    if matching_weights and weights is not None:
        weights = (weights * (len(values) // max(len(weights), 1) + 1))[: len(values)]
    check_against_reference(values, method, weights)


@settings(max_examples=2000)
@given(
    values=st.lists(st.floats(min_value=1e-300, max_value=1e300) | samples, min_size=1, max_size=30)
)
def test_geometric_mean_of_mostly_positive_values(values):
    check_against_reference(values, "geometric", None)


# Products and squares whose rounding a fused multiply-add would skip:
# (1 + a*2^-27) * (1 + b*2^-27) needs more than 53 bits, so fusing it into the
# running sum changes the last bits of the weighted mean and of the error.
near_one = st.integers(min_value=1, max_value=2**26).map(lambda k: 1.0 + k * 2.0**-27)


@settings(max_examples=500)
@given(data=st.lists(st.tuples(near_one, near_one), min_size=2, max_size=20))
def test_products_are_rounded_before_they_are_added(data):
    values = [value for value, _ in data]
    weights = [weight for _, weight in data]
    assume(len(set(values)) > 1)
    for method in METHODS:
        check_against_reference(values, method, weights)


def test_fma_sensitive_case_is_exact():
    values, weights = [1.0 + 2.0**-27, 1.0 - 2.0**-27, 3.0], [1.0 + 2.0**-26, 1.0, -1.0]
    result = average(values, "weighted", weights)
    assert (bits(result.mean), bits(result.standard_error)) == tuple(
        map(bits, plain_average(values, "weighted", weights))
    )


@pytest.mark.parametrize(
    ("method", "same_as"),
    [
        ("HARMONIC", "harmonic"),
        ("GeoMetric", "geometric"),
        ("Weighted", "weighted"),
        (b"harmonic", "harmonic"),
        (bytearray(b"harmonic"), "harmonic"),
        (b"GEOMETRIC", "geometric"),
        ("ARITHMETIC", "arithmetic"),
        ("HÄRMONIC", "arithmetic"),
        ("harmonic\x00", "arithmetic"),
        (b"\xff\xfe\x80harmonic", "arithmetic"),
        (bytes(range(128, 256)), "arithmetic"),
        ("gé", "arithmetic"),
    ],
)
def test_method_names(method, same_as):
    values, weights = [1.0, 2.0, 4.0], [3.0, 2.0, 1.0]
    got, want = average(values, method, weights), average(values, same_as, weights)
    assert (bits(got.mean), bits(got.standard_error)) == (
        bits(want.mean),
        bits(want.standard_error),
    )


@pytest.mark.parametrize("bad", [0.0, -0.0, -1.0, -inf, -5e-324])
@pytest.mark.parametrize("position", [0, 1, 3])
def test_geometric_mean_refuses_values_that_are_not_positive(bad, position):
    values = [2.0, nan, 3.0, 4.0]
    values[position] = bad
    with pytest.raises(ValueError) as caught:
        average(values, "geometric")
    assert str(caught.value) == GEOMETRIC_ERROR


def test_geometric_mean_accepts_nan():
    assert math.isnan(average([nan, 1.0], "geometric").mean)


def test_results_are_read_only_records():
    result = average([1.0, 2.0])
    assert type(result) is AverageResult
    assert [name for name in vars(AverageResult) if not name.startswith("_")] == [
        "mean",
        "standard_error",
    ]
    for field in ("mean", "standard_error"):
        with pytest.raises(AttributeError):
            setattr(result, field, 1.0)
        with pytest.raises(AttributeError):
            delattr(result, field)
    with pytest.raises(AttributeError):
        result.extra = 1
    assert not hasattr(result, "__dict__")
    other = average([1.0, 2.0])
    assert other is not result and (other.mean, other.standard_error) == (1.5, math.sqrt(1 / 8))


NOT_PICKLABLE = "^" + re.escape("cannot pickle '_sondrel_core.AverageResult' object") + "$"
ONLY_FROM_AVERAGE = r"^_sondrel_core\.AverageResult instances come only from average\(\)$"

# Ways to copy or make a result without average(). Each runs in an interpreter
# of its own, so that an abort fails its case instead of the test run.
COPY_AND_CONSTRUCTION = [
    *((f"pickle.dumps(result, {protocol})", NOT_PICKLABLE) for protocol in range(6)),
    *((f"result.__reduce_ex__({protocol})", NOT_PICKLABLE) for protocol in range(6)),
    ("result.__reduce__()", NOT_PICKLABLE),
    ("copy.copy(result)", NOT_PICKLABLE),
    ("copy.deepcopy(result)", NOT_PICKLABLE),
    ("AverageResult()", r"^_sondrel_core\.AverageResult: No constructor defined!$"),
    ("AverageResult.__new__(AverageResult)", ONLY_FROM_AVERAGE),
    ("type(result).__new__(type(result))", ONLY_FROM_AVERAGE),
    ("AverageResult.__new__(AverageResult, 1.0, 2.0)", ONLY_FROM_AVERAGE),
    ("object.__new__(AverageResult)", r"^object\.__new__\(_sondrel_core\.AverageResult\) is not"),
    ("type('Sub', (AverageResult,), {})()", ONLY_FROM_AVERAGE),
]


@pytest.mark.parametrize(("expression", "message"), COPY_AND_CONSTRUCTION)
def test_copies_and_constructions_are_refused_without_an_abort(expression, message):
    script = textwrap.dedent(f"""
        import copy, pickle
        from _sondrel_core import AverageResult, average
        result = average([1.0])
        try:
            {expression}
        except TypeError as error:
            print(error)
    """)
    run = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=60, check=False
    )
    assert (run.returncode, run.stderr) == (0, ""), run.stderr
    assert re.search(message, run.stdout.rstrip("\n")), run.stdout


@pytest.mark.parametrize(
    ("args", "kwargs"),
    [
        (("12",), {}),
        ((None,), {}),
        (([1.0, None],), {}),
        (([1.0], None), {}),
        (([1.0], 1), {}),
        (([1.0], ["harmonic"]), {}),
        (([1.0], "\ud800"), {}),
        (([1.0], "arithmetic", "ab"), {}),
        (([1.0], "arithmetic", [None]), {}),
        (([1.0], "arithmetic", 5), {}),
        (([1.0],), {"weights": [1j]}),
        (([1.0],), {"mode": "harmonic"}),
        ((), {}),
        (([1.0], "arithmetic", None, None), {}),
    ],
)
def test_refused_arguments(args, kwargs):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        average(*args, **kwargs)


def test_keywords_and_defaults():
    by_keyword = average(values=[1, 2], method="weighted", weights=(1, 1))
    assert (by_keyword.mean, by_keyword.standard_error) == (1.5, math.sqrt(1 / 8))
    assert average([1.0, 2.0], weights=None).mean == 1.5


def test_average_is_annotated_with_the_registered_class():
    first_line = _sondrel_core.average.__doc__.splitlines()[0]
    assert first_line.endswith("-> _sondrel_core.AverageResult")
