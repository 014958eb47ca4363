"""FIFO windows: named, process-wide sliding windows of samples."""

import decimal
import importlib
import math
import sys
import threading

import _sondrel_core
import pytest
from _sondrel_core import fifo_window_buffer, reset_all_fifos, reset_fifo
from hypothesis import given, settings
from hypothesis import strategies as st
from reference import bits
from strategies import samples


@pytest.fixture(autouse=True)
def empty_store():
    reset_all_fifos()
    yield
    reset_all_fifos()


DEFAULT = object()  # a feed that leaves fifo_id out


def feed(samples, size, fifo_id, expected=None):
    return ("feed", samples, size, fifo_id, expected)


def reset(fifo_id):
    return ("reset", fifo_id)


RESET_ALL = ("reset_all",)

SCENARIOS = {
    "an empty batch creates an empty window": [feed([], 5, "x", []), feed([], 0, "x", [])],
    "size 0 grows without bound": [
        feed([1, 2, 3], 0, "a", [1, 2, 3]),
        feed([4], 0, "a", [1, 2, 3, 4]),
    ],
    "a size not below the length drops nothing": [
        feed([1, 2], 5, "b", [1, 2]),
        feed([3], 3, "b", [1, 2, 3]),
    ],
    "a long batch keeps its own newest": [feed([1, 2, 3, 4, 5], 3, "c", [3, 4, 5])],
    "the oldest samples go first": [
        feed([1, 2, 3], 3, "d", [1, 2, 3]),
        feed([4, 5], 3, "d", [3, 4, 5]),
    ],
    "an empty batch still trims; dropped samples never come back": [
        feed([1, 2, 3, 4], 0, "e", [1, 2, 3, 4]),
        feed([], 2, "e", [3, 4]),
        feed([], 10, "e", [3, 4]),
        feed([], 0, "e", [3, 4]),
    ],
    "size 1 keeps the newest sample": [feed([1, 2], 1, "f", [2]), feed([3], 1, "f", [3])],
    "True is a size of 1": [feed([1, 2], True, "g", [2])],
    "a numeric object converts like int()": [
        feed([1, 2, 3, 4], decimal.Decimal("2.7"), "h", [3, 4])
    ],
    "the largest size keeps all": [feed([1, 2], 2**64 - 1, "i", [1, 2])],
    "the default id is one window": [
        feed([1], 0, DEFAULT, [1]),
        feed([2], 0, DEFAULT, [1, 2]),
        feed([3], 0, "default", [1, 2, 3]),
        reset("default"),
        feed([4], 0, DEFAULT, [4]),
    ],
    "an unknown id resets to nothing and creates nothing": [
        reset("no-such-window"),
        feed([], 0, "no-such-window", []),
    ],
    "a reset id starts empty": [feed([1, 2], 3, "a", [1, 2]), reset("a"), feed([7], 3, "a", [7])],
    "reset_all empties every id": [
        RESET_ALL,
        feed([1], 0, "a", [1]),
        feed([2], 0, "b", [2]),
        RESET_ALL,
        feed([], 0, "a", []),
        feed([], 0, "b", []),
    ],
    "ids are independent": [
        feed([1], 0, "x", [1]),
        feed([2], 0, "y", [2]),
        reset("x"),
        feed([3], 0, "y", [2, 3]),
        feed([4], 0, "x", [4]),
    ],
    "ids compare by exact bytes": [
        feed([1], 0, "a", [1]),
        feed([2], 0, b"a", [1, 2]),
        feed([3], 0, bytearray(b"a"), [1, 2, 3]),
        feed([4], 0, "A", [4]),
        feed([5], 0, "", [5]),
        feed([6], 0, "a\x00", [6]),
        feed([7], 0, b"a\x00", [6, 7]),
        feed([8], 0, "a ", [8]),
        feed([], 0, "a", [1, 2, 3]),
    ],
    "a str id is its UTF-8 bytes": [feed([1], 0, "é", [1]), feed([2], 0, "é".encode(), [1, 2])],
}


def as_key(fifo_id):
    fifo_id = "default" if fifo_id is DEFAULT else fifo_id
    return fifo_id.encode() if isinstance(fifo_id, str) else bytes(fifo_id)


def run_step(step, model):
    """Runs one step on the module and on a dict of lists; a feed's results must agree."""
    kind, *args = step
    if kind == "reset_all":
        assert reset_all_fifos() is None
        model.clear()
    elif kind == "reset":
        assert reset_fifo(args[0]) is None
        model.pop(as_key(args[0]), None)
    else:
        new_samples, size, fifo_id, expected = args
        window = model.setdefault(as_key(fifo_id), [])
        window.extend(map(float, new_samples))
        if int(size):
            del window[: -int(size)]
        id_argument = () if fifo_id is DEFAULT else (fifo_id,)
        result = fifo_window_buffer(new_samples, size, *id_argument)
        assert type(result) is list and all(type(x) is float for x in result)
        assert list(map(bits, result)) == list(map(bits, window)), step
        if expected is not None:
            assert result == [float(x) for x in expected], step


@pytest.mark.parametrize("steps", SCENARIOS.values(), ids=SCENARIOS.keys())
def test_scenarios(steps):
    model = {}
    for step in steps:
        run_step(step, model)


def test_special_values_pass_bit_for_bit():
    values = [math.nan, math.inf, -math.inf, -0.0, 5e-324, -math.nan]
    assert list(map(bits, fifo_window_buffer(values, 0, "v"))) == list(map(bits, values))
    assert list(map(bits, fifo_window_buffer([], 3, "v"))) == list(map(bits, values[3:]))


def test_returned_lists_share_nothing_with_the_window():
    first = fifo_window_buffer([1.0, 2.0], 0, "s")
    first.append(99.0)
    second = fifo_window_buffer([3.0], 2, "s")
    assert first == [1.0, 2.0, 99.0] and second == [2.0, 3.0]
    assert fifo_window_buffer([], 0, "s") == [2.0, 3.0]


REFUSED = [
    (([1.0], 2.0, "r"), "float size"),
    (([1.0], -1, "r"), "negative size"),
    (([1.0], 2**64, "r"), "size of 2**64"),
    (([1.0], None, "r"), "None size"),
    (([1.0], "3", "r"), "str size"),
    (([1.0], 1, None), "None id"),
    (([1.0], 1, 5), "int id"),
    (([1.0], 1, "r\ud800"), "lone surrogate id"),
    (([None], 1, "r"), "bad sample"),
    (("ab", 1, "r"), "str samples"),
    (([1.0],), "missing size"),
]


@pytest.mark.parametrize("args", [a for a, _ in REFUSED], ids=[i for _, i in REFUSED])
def test_refused_arguments_create_no_window(args):
    fifo_window_buffer([5.0], 0, "r")
    with pytest.raises(TypeError, match="incompatible function arguments"):
        fifo_window_buffer(*args)
    assert fifo_window_buffer([], 0, "r") == [5.0]
    assert fifo_window_buffer([], 0, "r\ud800".encode("utf-8", "surrogatepass")) == []


@pytest.mark.parametrize(
    ("function", "args"),
    [(reset_fifo, ()), (reset_fifo, (None,)), (reset_fifo, ("a", "b")), (reset_all_fifos, (1,))],
)
def test_reset_arguments_are_checked(function, args):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        function(*args)


def test_windows_survive_a_reimport():
    fifo_window_buffer([1.0, 2.0], 0, "kept")
    del sys.modules["_sondrel_core"]
    again = importlib.import_module("_sondrel_core")
    assert again is _sondrel_core
    assert again.fifo_window_buffer([3.0], 0, "kept") == [1.0, 2.0, 3.0]


IDS = ["a", b"a", bytearray(b"a"), "b", "", b"\x00", "a\x00b", b"a\x00b", DEFAULT]
SIZES = [0, 1, 3, 7, 50]
operations = st.one_of(
    st.builds(feed, st.lists(samples, max_size=12), st.sampled_from(SIZES), st.sampled_from(IDS)),
    st.builds(reset, st.sampled_from([i for i in IDS if i is not DEFAULT])),
    st.just(RESET_ALL),
)


@settings(max_examples=200)
@given(st.lists(operations, max_size=150))
def test_against_a_dict_of_lists(steps):
    reset_all_fifos()
    model: dict[bytes, list[float]] = {}
    for step in steps:
        run_step(step, model)


def test_threads_never_tear_or_lose_a_batch():
    threads, batches, batch_len, own_size = 6, 300, 5, 17

    def sample(thread, batch, index):
        return float(thread * 1_000_000 + batch * 100 + index)

    def work(thread):
        own_model: list[float] = []
        for batch in range(batches):
            new = [sample(thread, batch, i) for i in range(batch_len)]
            fifo_window_buffer(new, 0, "shared")
            own_model = (own_model + new)[-own_size:]
            assert fifo_window_buffer(new, own_size, f"own-{thread}") == own_model

    workers = [threading.Thread(target=work, args=(t,)) for t in range(threads)]
    old_interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()
    finally:
        sys.setswitchinterval(old_interval)

    shared = fifo_window_buffer([], 0, "shared")
    assert len(shared) == threads * batches * batch_len
    batches_seen = [shared[i : i + batch_len] for i in range(0, len(shared), batch_len)]
    order: dict[int, list[int]] = {t: [] for t in range(threads)}
    for chunk in batches_seen:
        thread, batch = divmod(int(chunk[0]) // 100, 10_000)
        assert chunk == [sample(thread, batch, i) for i in range(batch_len)]
        order[thread].append(batch)
    assert all(order[t] == list(range(batches)) for t in range(threads))
    assert len({chunk[0] for chunk in batches_seen}) == threads * batches
