"""ExactWindow on the paths a careless or hostile caller takes: copies at every
pickle protocol, construction without __init__, crafted states, live
re-initialisation, buffers that change while they are read, and failures in
the middle of a batch. Whatever happens, the process lives and every window
is a function of its contents."""

import re
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest
from reference import bits, exact_mean, exact_standard_error

from sondrel_core import ExactWindow

LARGEST = sys.float_info.max


def run_isolated(script):
    """Runs the script in an interpreter of its own, so that an abort fails
    its case instead of the test run; returns what it printed."""
    run = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(script)],
        capture_output=True,
        text=True,
        timeout=120,
        check=False,
    )
    assert (run.returncode, run.stderr) == (0, ""), run.stderr
    return run.stdout.rstrip("\n")


def window_of(size, samples):
    window = ExactWindow(size)
    window.update(samples)
    return window


def assert_same_window(got, expected):
    assert (got.size, len(got), bits(got.mean), bits(got.standard_error)) == (
        expected.size,
        len(expected),
        bits(expected.mean),
        bits(expected.standard_error),
    )
    if expected.size:
        assert got.values() == expected.values()


# --- copies ---------------------------------------------------------------------

COPIES = [
    *(f"pickle.loads(pickle.dumps(window, {protocol}))" for protocol in range(6)),
    "copy.copy(window)",
    "copy.deepcopy(window)",
]
# Among them a window of size 0 whose exact sum needs every digit of its state.
WINDOWS = {
    "size 3": "window.update([1.0, -1e300, 2.5, 1e300])",
    "size 0, largest sums": "window.update(np.full(16_500, sys.float_info.max))",
}


@pytest.mark.parametrize("copy_expression", COPIES)
@pytest.mark.parametrize("fill", WINDOWS.values(), ids=WINDOWS.keys())
def test_every_copy_restores_the_window(copy_expression, fill):
    size = 0 if "full" in fill else 3
    printed = run_isolated(f"""
        import copy, pickle, sys
        import numpy as np
        from sondrel_core import ExactWindow
        window = ExactWindow({size})
        {fill}
        twin = {copy_expression}
        twin.update([7.0]), window.update([7.0])
        print(twin.__getstate__() == window.__getstate__(), repr(twin) == repr(window))
    """)
    assert printed == "True True"


# --- construction -----------------------------------------------------------------

NOT_SAFE = r"is not safe, use sondrel_core\._exact_window\.ExactWindow\.__new__\(\)$"
ONE_ARGUMENT = r"^ExactWindow\(\) takes one argument, size$"
CONSTRUCTIONS = [
    # A window made by __new__ alone, as unpickling starts, is an empty one of size 0.
    (
        "w = ExactWindow.__new__(ExactWindow); print(w.update([1.0, 3.0]), len(w))",
        r"^\(2\.0, 0\.7071067811865476\) 2$",
    ),
    (
        r"w = pickle.loads(b'\x80\x02csondrel_core._exact_window\nExactWindow\n)\x81.');"
        " print(repr(w))",
        r"^ExactWindow\(size=0, len=0, mean=0\.0, standard_error=0\.0\)$",
    ),
    ("object.__new__(ExactWindow)", r"^object\.__new__\(.*" + NOT_SAFE),
    ("ExactWindow.__mro__[1].__new__(ExactWindow)", NOT_SAFE),
    ("ExactWindow.__new__(int)", r"must be ExactWindow, not <class 'int'>$"),
    ("type('Sub', (ExactWindow,), {})", r"is not an acceptable base type$"),
    ("ExactWindow()", ONE_ARGUMENT),
    ("ExactWindow(1, 2)", ONE_ARGUMENT),
    ("ExactWindow(sizes=1)", ONE_ARGUMENT),
    ("ExactWindow.__init__(object(), 3)", r"^expected an ExactWindow, not object$"),
]


@pytest.mark.parametrize(("statement", "printed"), CONSTRUCTIONS)
def test_no_window_is_left_unmade(statement, printed):
    output = run_isolated(f"""
        import pickle
        from sondrel_core import ExactWindow
        try:
            {statement}
        except TypeError as error:
            print(error)
    """)
    assert re.search(printed, output), output


def test_init_and_setstate_on_a_live_window_do_what_they_say():
    window = window_of(3, [1.0, 2.0])
    window.__init__(5)
    assert_same_window(window, ExactWindow(5))
    window.__setstate__((3, [7.0, 8.0, 9.0]))
    assert_same_window(window, window_of(3, [7.0, 8.0, 9.0]))
    window.__init__(size=0)
    window.update([2.0])
    window.__setstate__(window_of(0, [1e300, -2.0]).__getstate__())
    assert_same_window(window, window_of(0, [1e300, -2.0]))


# --- states -------------------------------------------------------------------------


def sums_state(count=2, nans=0, positive=0, negative=0, sign=False, total=3.0, squares=1.0):
    """A size-0 state whose sums are those of windows holding `total` and `squares`."""
    sum_bytes = window_of(0, [abs(total)]).__getstate__()[6]
    squares_bytes = window_of(0, [squares**0.5]).__getstate__()[7]
    return (0, count, nans, positive, negative, sign, sum_bytes, squares_bytes)


BAD_STATES = [
    ("not a tuple", [3, [1.0]], TypeError, "the state must be a tuple, not list"),
    ("empty", (), ValueError, "the state is an empty tuple"),
    ("bool size", (True, [1.0, 2.0]), TypeError, "the size must be an int, not bool"),
    ("negative size", (-1, []), ValueError, "the size must be from 0 to 2\\*\\*64 - 1, not -1"),
    ("size 2**64", (2**64, []), ValueError, "the size must be from 0 to 2\\*\\*64 - 1"),
    ("too many values", (3, [1.0, 2.0, 3.0, 4.0, 5.0]), ValueError, "5 values do not fit"),
    ("extra item", (3, [1.0], None), ValueError, "size 3 has 2 items, not 3"),
    ("str values", (3, "abc"), TypeError, "values must be a list, not str"),
    ("str value", (3, ["a"]), TypeError, "samples must be real numbers, not str"),
    ("sums in a sized shape", (3, *sums_state()[1:]), ValueError, "size 3 has 2 items, not 8"),
    ("values in a size-0 shape", (0, [1.0]), ValueError, "size 0 has 8 items, not 2"),
    ("D < 0", sums_state(total=3.0, squares=1.0), ValueError, "contradict each other"),
    ("sums without samples", sums_state(count=0), ValueError, "larger than its samples allow"),
    ("specials beyond the count", sums_state(count=2, nans=2**64 - 1), ValueError, "more NaN"),
    ("specials add up beyond", sums_state(count=4, nans=2, negative=3), ValueError, "more NaN"),
    ("negative count", sums_state(count=-1), ValueError, "the count must be from 0"),
    ("float count", sums_state(count=2.0), TypeError, "the count must be an int, not float"),
    ("int sign", sums_state(sign=1), TypeError, "sign must be a bool, not int"),
    ("str sum", (*sums_state()[:6], "3", b""), TypeError, "the sum must be bytes, not str"),
    ("sum too long", (*sums_state()[:6], b"\x01" * 4096, b""), ValueError, "too many bytes"),
    (
        "squares beyond their count",
        (0, 1, 0, 0, 0, False, b"", b"\xff" * 530),
        ValueError,
        "larger than its samples allow",
    ),
]


@pytest.mark.parametrize(
    ("state", "error", "message"),
    [case[1:] for case in BAD_STATES],
    ids=[case[0] for case in BAD_STATES],
)
def test_impossible_states_are_refused_and_change_nothing(state, error, message):
    window = window_of(2, [4.0, 5.0])
    with pytest.raises(error, match=message):
        window.__setstate__(state)
    assert_same_window(window, window_of(2, [4.0, 5.0]))


@pytest.mark.parametrize(
    "samples",
    [[3.0, 0.0], [LARGEST] * 7, [-LARGEST, 5e-324, LARGEST], [1.0, float("nan"), float("inf")]],
)
def test_every_state_a_window_gives_is_taken_back(samples):
    window = window_of(0, samples)
    twin = ExactWindow.__new__(ExactWindow)
    twin.__setstate__(window.__getstate__())
    assert_same_window(twin, window)


def test_a_count_at_its_limit_refuses_the_next_batch_whole():
    state = list(window_of(0, [1.0, 2.0]).__getstate__())
    state[1] = 2**64 - 1
    window = ExactWindow.__new__(ExactWindow)
    window.__setstate__(tuple(state))
    with pytest.raises(OverflowError, match="more than 2\\*\\*64 - 1 samples"):
        window.update([float("nan")])
    assert window.__getstate__() == tuple(state)


# --- reading buffers ----------------------------------------------------------------


def test_a_buffer_written_during_updates_leaves_a_consistent_window():
    """Another thread rewrites the batch while it is read (NumPy releases the
    GIL): torn batches are fine, a window that is no longer a function of its
    contents is not. The window is larger than the batch, so that a sample
    read differently into the ring and into the sums would stay wrong."""
    batch = np.zeros(4096)
    stop = threading.Event()

    # One call writes the batch over and over, 0s then 1s, without the GIL.
    rounds = 2000
    target = np.lib.stride_tricks.as_strided(batch, (rounds, batch.size), (0, batch.itemsize))
    source = np.broadcast_to((np.arange(rounds) % 2.0)[:, None], target.shape)

    def rewrite():
        while not stop.is_set():
            np.copyto(target, source)

    writer = threading.Thread(target=rewrite)
    writer.start()
    window = ExactWindow(5000)
    try:
        deadline = time.monotonic() + 2.0
        while time.monotonic() < deadline:
            window.update(batch)
    finally:
        stop.set()
        writer.join()
    contents = window.values()
    assert (bits(window.mean), bits(window.standard_error)) == (
        bits(exact_mean(contents)),
        bits(exact_standard_error(contents)),
    )


def test_a_batch_that_runs_out_of_memory_is_taken_whole_or_not_at_all():
    printed = run_isolated("""
        import resource
        import numpy as np
        from sondrel_core import ExactWindow
        batch_size = 4_000_000
        batch = np.arange(batch_size, dtype=float)
        with open("/proc/self/status") as status:
            used = next(int(line.split()[1]) for line in status if line.startswith("VmSize"))
        limit = used * 1024 + 300 * 2**20
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        window = ExactWindow(10**10)
        try:
            for _ in range(100):
                window.update(batch)
        except MemoryError:
            pass
        else:
            raise SystemExit("no MemoryError under the limit")
        print(len(window) % batch_size, len(window) > 0)
    """)
    assert printed == "0 True"
