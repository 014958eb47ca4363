"""The conversion rules of every sample-vector parameter, from one table.

vector_sum's arg0, average's values and weights and fifo_window_buffer's
new_samples take the same containers and elements and refuse the same ones.
Each accepted case gives the doubles the native side must see; the result is
checked bit for bit against a plain loop over those doubles.
"""

import array
import itertools

import pytest
from _sondrel_core import average, fifo_window_buffer, vector_sum
from reference import bits, plain_average, plain_sum


class ListSub(list):
    pass


class TupleSub(tuple):
    pass


class SetSub(set):
    pass


class FrozenSub(frozenset):
    pass


class MapSub(map):
    pass


class ZipSub(zip):
    pass


ACCEPTED = [
    pytest.param(lambda: [1.0, 2.0], [1.0, 2.0], id="list"),
    pytest.param(lambda: (1.0, 2.0), [1.0, 2.0], id="tuple"),
    pytest.param(lambda: range(1, 5), [1.0, 2.0, 3.0, 4.0], id="range"),
    pytest.param(lambda: bytearray(b"\x01\x02"), [1.0, 2.0], id="bytearray"),
    pytest.param(lambda: array.array("d", [1.0, 2.0]), [1.0, 2.0], id="array.array"),
    pytest.param(lambda: (x for x in (1.0, 2.0)), [1.0, 2.0], id="generator"),
    pytest.param(lambda: {1.0, 2.0}, [1.0, 2.0], id="set"),
    pytest.param(lambda: frozenset({1.0, 2.0}), [1.0, 2.0], id="frozenset"),
    pytest.param(lambda: {1.0: "a", 2.0: "b"}.keys(), [1.0, 2.0], id="dict keys"),
    pytest.param(lambda: {"a": 1.0, "b": 2.0}.values(), [1.0, 2.0], id="dict values"),
    pytest.param(lambda: map(float, ["1", "2"]), [1.0, 2.0], id="map"),
    pytest.param(lambda: zip(), [], id="empty zip"),
    pytest.param(lambda: ListSub([1.0, 2.0]), [1.0, 2.0], id="list subclass"),
    pytest.param(lambda: TupleSub((1.0, 2.0)), [1.0, 2.0], id="tuple subclass"),
    pytest.param(lambda: SetSub({1.0, 2.0}), [1.0, 2.0], id="set subclass"),
    pytest.param(lambda: FrozenSub({1.0, 2.0}), [1.0, 2.0], id="frozenset subclass"),
    pytest.param(lambda: [True, 2], [1.0, 2.0], id="int and bool elements"),
    pytest.param(lambda: [type("F", (float,), {})(3.0)], [3.0], id="float subclass element"),
    pytest.param(
        lambda: [type("I", (), {"__index__": lambda s: 3})()], [3.0], id="element with __index__"
    ),
]

REFUSED = [
    pytest.param(lambda: "12", id="str"),
    pytest.param(lambda: b"12", id="bytes"),
    pytest.param(lambda: {1.0: 2.0}, id="dict"),
    pytest.param(lambda: None, id="None"),
    pytest.param(lambda: 5.0, id="number"),
    pytest.param(lambda: list, id="class object"),
    pytest.param(lambda: iter([1.0]), id="list iterator"),
    pytest.param(lambda: filter(None, [1.0]), id="filter"),
    pytest.param(lambda: MapSub(float, ["1"]), id="map subclass"),
    pytest.param(lambda: ZipSub(), id="zip subclass"),
    pytest.param(lambda: zip([1.0], [2.0]), id="non-empty zip"),
    pytest.param(lambda: {1.0: 2.0}.items(), id="dict items"),
    pytest.param(lambda: ["1.5"], id="str element"),
    pytest.param(lambda: [1.0, None], id="None element"),
    pytest.param(lambda: [1j], id="complex element"),
    pytest.param(lambda: [[1.0]], id="nested list"),
    pytest.param(lambda: [10**400], id="int too large for a double"),
]

window_ids = (f"sample-vector-{n}" for n in itertools.count())


def companions(length):
    """Values to weigh, as many as the weights."""
    return [float(2 * index + 3) for index in range(length)]


# Each parameter: a call that passes the argument there, and the same call's
# result from plain loops over the doubles the argument should become.
PARAMETERS = {
    "arg0": (lambda v, n: vector_sum(v), plain_sum),
    "values": (lambda v, n: average(v), lambda e: plain_average(e)),
    "weights": (
        lambda v, n: average(companions(n), "weighted", v),
        lambda e: plain_average(companions(len(e)), "weighted", e),
    ),
    "new_samples": (lambda v, n: fifo_window_buffer(v, 0, next(window_ids)), lambda e: e),
}


def canonical(result):
    """A result as the bits of its doubles, whichever function gave it."""
    if isinstance(result, float):
        return bits(result)
    if isinstance(result, list):
        assert all(type(x) is float for x in result)
        return [bits(x) for x in result]
    mean, standard_error = (
        result if isinstance(result, tuple) else (result.mean, result.standard_error)
    )
    return bits(mean), bits(standard_error)


def every_parameter(cases, leave_out=()):
    return [
        pytest.param(*parameter, *case.values, id=f"{name}-{case.id}")
        for name, parameter in PARAMETERS.items()
        for case in cases
        if (name, case.id) not in leave_out
    ]


@pytest.mark.parametrize(("call", "expect", "make", "doubles"), every_parameter(ACCEPTED))
def test_accepted_arguments(call, expect, make, doubles):
    assert canonical(call(make(), len(doubles))) == canonical(expect(doubles))


# For weights, None means no weights.
@pytest.mark.parametrize(
    ("call", "expect", "make"), every_parameter(REFUSED, leave_out={("weights", "None")})
)
def test_refused_arguments(call, expect, make):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(make(), 1)


@pytest.mark.parametrize("make", REFUSED)
def test_a_refused_argument_creates_no_window(make):
    with pytest.raises(TypeError):
        fifo_window_buffer(make(), 0, "refused-vector")
    assert fifo_window_buffer([], 0, "refused-vector") == []
