"""vector_sum: the plain left-to-right sum, bit for bit, and how arguments convert.

The containers and elements a sample vector takes are in test_sample_vectors.py.
"""

import math

import pytest
from _sondrel_core import fifo_window_buffer, vector_sum
from hypothesis import given, settings
from reference import bits, plain_sum, same
from strategies import sample_vectors

inf, nan = math.inf, math.nan

EDGE_CASES = [
    ([], 0.0),
    ((), 0.0),
    (range(0), 0.0),
    ([-0.0], 0.0),
    ([-0.0, -0.0], 0.0),
    ([1.0, 2.0, 3.0], 6.0),
    ((1, 2, 3), 6.0),
    ([True, 2, 0.5], 3.5),
    ([0.1] * 10, 0.9999999999999999),
    ([1e16, 1.0, -1e16], 0.0),
    ([1e16, -1e16, 1.0], 1.0),
    ([1e308, 1e308, -1e308], inf),
    ([inf, 1.0], inf),
    ([inf, -inf], nan),
    ([nan, 1.0], nan),
    ([5e-324, 5e-324], 1e-323),
    ([2**53, 1], 2.0**53),
]


@pytest.mark.parametrize(("values", "expected"), EDGE_CASES)
def test_edge_cases(values, expected):
    result = vector_sum(values)
    assert type(result) is float
    assert bits(result) == bits(plain_sum(values))
    assert same(result, expected)


@settings(max_examples=3000)
@given(sample_vectors)
def test_equals_a_plain_loop_bit_for_bit(values):
    assert bits(vector_sum(values)) == bits(plain_sum(values))


@pytest.mark.parametrize(
    ("args", "kwargs"),
    [((), {}), (([1.0], [2.0]), {}), ((), {"arg0": [1.0]}), ((), {"values": [1.0]})],
    ids=["no argument", "two arguments", "keyword arg0", "unknown keyword"],
)
def test_arity_and_keywords_are_refused(args, kwargs):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        vector_sum(*args, **kwargs)


def raising_generator(error):
    yield 1.0
    raise error


class BadLength:
    """A sequence whose length cannot be taken."""

    def __getitem__(self, index):
        return 1.0

    def __len__(self):
        raise OSError("no length")


class BadItem:
    """A sequence that fails while it is read."""

    def __getitem__(self, index):
        raise KeyError(index)

    def __len__(self):
        return 2


class HugeLength:
    def __init__(self, length):
        self.length = length

    def __getitem__(self, index):
        raise IndexError(index)

    def __len__(self):
        return self.length


@pytest.mark.parametrize(
    ("values", "error", "message"),
    [
        (raising_generator(ZeroDivisionError("drained")), ZeroDivisionError, "drained"),
        (raising_generator(ValueError("drained")), ValueError, "drained"),
        (BadLength(), OSError, "no length"),
        (BadItem(), KeyError, "0"),
        (HugeLength(2**61), ValueError, "^vector::reserve$"),
        (HugeLength(2**55), MemoryError, None),
    ],
    ids=[
        "generator ZeroDivisionError",
        "generator ValueError",
        "__len__ raises",
        "__getitem__ raises",
        "length beyond max_size",
        "length beyond memory",
    ],
)
def test_errors_of_the_argument_itself_pass_through(values, error, message):
    with pytest.raises(error, match=message) as caught:
        vector_sum(values)
    assert type(caught.value) is error


def raising_number(error, *methods):
    """A number whose named conversion methods record each call, then raise `error`."""

    def raiser(method):
        def convert(self):
            self.calls.append(method)
            raise error

        return convert

    number = type("Number", (), {method: raiser(method) for method in methods})()
    number.calls = []
    return number


def as_element(number):
    return vector_sum([1.0, number])


def as_window_size(number):
    return fifo_window_buffer([1.0], number, "own-error")


# An element's own exception is dropped: the element is tried once more through
# the number protocol, and then the whole argument is refused. A window size's
# is dropped too, after one call.
@pytest.mark.parametrize(
    ("call", "methods", "error", "calls"),
    [
        (as_element, ("__float__",), ValueError("bad"), ["__float__", "__float__"]),
        (as_element, ("__index__",), ValueError("bad"), ["__index__", "__index__"]),
        (as_element, ("__float__",), KeyboardInterrupt(), ["__float__", "__float__"]),
        (as_element, ("__float__", "__index__"), ValueError("bad"), ["__float__", "__float__"]),
        (as_window_size, ("__index__",), KeyboardInterrupt(), ["__index__"]),
        (as_window_size, ("__int__",), ValueError("bad"), ["__int__"]),
    ],
    ids=[
        "element __float__",
        "element __index__",
        "element KeyboardInterrupt",
        "element __float__ before __index__",
        "window_size KeyboardInterrupt",
        "window_size __int__",
    ],
)
def test_a_numbers_own_error_is_a_refusal(call, methods, error, calls):
    number = raising_number(error, *methods)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(number)
    assert number.calls == calls
