"""Cases timed call by call: ours against the binding floor, the hardware bound
and the Python peers a user would reach for."""

import collections
import importlib
import math
import random
import statistics
import sys

import _sondrel_core as core
import names as n
import numpy as np
from processes import native_timings
from timing import median_time, ratio

SIZES = [1, 10, 100, 1_000, 10_000, 100_000, 1_000_000, 10_000_000]
QUICK_SIZES = [10, 1_000]
STATISTICS_CAP = 1_000_000
METHODS = ["arithmetic", "weighted", "harmonic", "geometric"]


def data(count, seed=1):
    rng = random.Random(seed)
    return [rng.uniform(0.5, 2.0) for _ in range(count)]


def binding_floor(build_dir):
    """The extension whose functions take and return what ours do, doing
    nothing; its signature lines must equal ours, or its ratios mean nothing."""
    sys.path.insert(0, str(build_dir))
    floor = importlib.import_module("_binding_floor")
    for name in ("vector_sum", "fifo_window_buffer", "average"):
        ours = getattr(core, name).__doc__.splitlines()[0].replace("_sondrel_core.", "")
        theirs = getattr(floor, name).__doc__.splitlines()[0].replace("_binding_floor.", "")
        if ours != theirs:
            sys.exit(f"the binding floor's {name} has drifted:\n  {theirs}\n  ours: {ours}")
    return floor


# --- our share of a call: against the binding floor ------------------------------------


def against_floor(floor, name, *args, rounds):
    ours, theirs = getattr(core, name), getattr(floor, name)
    return ratio(lambda: ours(*args), lambda: theirs(*args), rounds=rounds)


def floor_ratios(build_dir, quick):
    floor = binding_floor(build_dir)
    rounds = 3 if quick else 21
    size = 1_000 if quick else 100_000
    rows = []
    for count in [1_000] if quick else [1_000, 100_000, 1_000_000]:
        timing = against_floor(floor, "vector_sum", data(count), rounds=rounds)
        rows.append({"key": f"vector_sum_1e{round(math.log10(count))}", "n": count, **timing})
    x, w = data(size), data(size, seed=2)
    for method in METHODS:
        weights = w if method == "weighted" else None
        timing = against_floor(floor, "average", x, method, weights, rounds=rounds)
        key = f"average_{method}_1e{round(math.log10(size))}"
        rows.append({"key": key, "n": size, **timing})
    core.fifo_window_buffer(data(1024 + 32), 1024, "bench")
    timing = against_floor(
        floor, "fifo_window_buffer", data(32, seed=3), 1024, "bench", rounds=rounds
    )
    rows.append({"key": "fifo_1024_32", "window": 1024, "batch": 32, **timing})
    core.reset_all_fifos()
    return rows


def native_bounds(build_dir, quick):
    """Nanoseconds per operation of the native core, beside its hardware bound
    (a few seconds, so the same in quick mode)."""
    ns = native_timings(build_dir)
    bound_of = {"vector_sum": "dependent_adds", "fifo_update": "fifo_bound"}
    rows = []
    for name, value in ns.items():
        operation, size = name.split("/", 1)
        if operation in bound_of:
            bound = ns[f"{bound_of[operation]}/{size}"]
            rows.append({"operation": operation, "size": size, "ours_ns": value, "bound_ns": bound})
    return rows


# --- Python-level peers ------------------------------------------------------------------


def plain_loop_sum(values):
    total = 0.0
    for value in values:
        total += value
    return total


def sum_peers(x, count):
    array = np.asarray(x)
    return {
        n.VECTOR_SUM: lambda: core.vector_sum(x),
        n.BUILTIN_SUM: lambda: sum(x),
        n.FSUM: lambda: math.fsum(x),
        n.PYTHON_LOOP: lambda: plain_loop_sum(x),
        n.NUMPY_SUM_LIST: lambda: np.sum(x),
        n.NUMPY_SUM_ARRAY: lambda: np.sum(array),
        # An array is read element by element, like any sequence.
        n.VECTOR_SUM_ARRAY: lambda: core.vector_sum(array),
        n.VECTOR_SUM_TOLIST: lambda: core.vector_sum(array.tolist()),
    }


def numpy_mean_and_error(x, count):
    a = np.asarray(x)
    mean = a.mean()
    return mean, math.sqrt(((a - mean) ** 2).sum() / count / count)


def average_peers(x, count):
    root_n = math.sqrt(count)
    peers = {
        n.AVERAGE_ARITHMETIC: lambda: core.average(x, "arithmetic"),
        n.AVERAGE_HARMONIC: lambda: core.average(x, "harmonic"),
        n.AVERAGE_GEOMETRIC: lambda: core.average(x, "geometric"),
    }
    if count <= STATISTICS_CAP:
        peers[n.FMEAN] = lambda: statistics.fmean(x)
        peers[n.FMEAN_PSTDEV] = lambda: (statistics.fmean(x), statistics.pstdev(x) / root_n)
        peers[n.GEOMETRIC_MEAN_PSTDEV] = lambda: statistics.pstdev(x, statistics.geometric_mean(x))
    peers[n.NUMPY_MEAN_ERROR] = lambda: numpy_mean_and_error(x, count)
    return peers


def peer_times(make_peers, subject, quick):
    """Per peer, the time per call and ours / peer at each size, paired round by round."""
    times = collections.defaultdict(list)
    for count in QUICK_SIZES if quick else SIZES:
        peers = make_peers(data(count), count)
        rounds = 1 if quick else 3 if count >= 1_000_000 else 7
        ours = peers[subject]
        for name, call in peers.items():
            timing = ratio(ours, call, rounds=rounds) if name != subject else None
            times[name].append(
                {
                    "n": count,
                    "seconds": timing["peer"] if timing else median_time(call, rounds=rounds),
                    "ours_to_peer": timing["ratio"] if timing else None,
                }
            )
    return {"statistics_cap": STATISTICS_CAP, "peers": dict(times)}


def sum_case(build_dir, quick):
    return peer_times(sum_peers, n.VECTOR_SUM, quick)


def average_case(build_dir, quick):
    return peer_times(average_peers, n.AVERAGE_ARITHMETIC, quick)


# --- FIFO updates ---------------------------------------------------------------------------


def fifo_row(floor, window, batch_length, rounds):
    """A steady update of a full window: ours against the floor's and a deque's."""
    batch = data(batch_length, seed=4)
    core.reset_fifo("bench")
    core.fifo_window_buffer(data(window + batch_length), window, "bench")
    ring = collections.deque(data(window), maxlen=window)

    def deque_update():
        ring.extend(batch)
        return list(ring)

    def ours():
        return core.fifo_window_buffer(batch, window, "bench")

    return {
        "window": window,
        "batch": batch_length,
        "floor": against_floor(floor, "fifo_window_buffer", batch, window, "bench", rounds=rounds),
        "deque": ratio(ours, deque_update, rounds=rounds),
    }


def fifo_case(build_dir, quick):
    floor = binding_floor(build_dir)
    shapes = [(64, 32)] if quick else [(w, b) for w in (64, 1024, 16384) for b in (1, 32, 1024)]
    rows = [fifo_row(floor, w, b, rounds=1 if quick else 11) for w, b in shapes]
    core.reset_all_fifos()
    return rows


def update_all(ids, batch, window):
    for fifo_id in ids:
        core.fifo_window_buffer(batch, window, fifo_id)


def live_windows(build_dir, quick, window=1024, batch_length=32):
    """Updates spread at random over `count` full windows, against as many updates
    of one window, timed alternately with them in the same store."""
    counts = (1, 10) if quick else (1, 10, 100, 1_000, 10_000, 100_000)
    batch, fill, updates = data(batch_length, seed=5), data(window + batch_length), 5_000
    core.reset_all_fifos()
    ids, rows = [], []
    for count in counts:
        while len(ids) < count:
            ids.append(f"window-{len(ids)}")
            core.fifo_window_buffer(fill, window, ids[-1])
        spread = [ids[i % count] for i in range(updates)]
        random.Random(count).shuffle(spread)
        hot = [ids[0]] * updates
        timing = ratio(
            lambda order=spread: update_all(order, batch, window),
            lambda order=hot: update_all(order, batch, window),
            rounds=1 if quick else 9,
            budget=0,
        )
        per_update = {k: v / updates for k, v in timing["subject"].items()}
        rows.append({"count": count, "per_update": per_update, "ratio": timing["ratio"]})
    core.reset_all_fifos()
    return rows
