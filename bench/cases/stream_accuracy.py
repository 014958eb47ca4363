"""Accuracy over long streams: what each windowed implementation drifts to.

Each stream feeds batches of 5 into a window of 300 for many updates. At a few
checkpoints every implementation's mean and standard error are compared with
the exact values of the window's contents, computed in rational arithmetic.
Ours recomputes from the window at every update, so it cannot drift: it must
equal, bit for bit, a plain two-pass loop over the window.
"""

import collections
import math
import random

import names as n
from reference import exact_mean, exact_standard_error  # the tests' reference, rounded once

from cases import windowed_means as wm

WINDOW = 300
BATCH = 5
IMPLEMENTATIONS = [
    wm.Ours,
    wm.DequeStatistics,
    wm.NumpyCircular,
    wm.RiverRolling,
    wm.DequeRunningSums,
    wm.Exact,
]


def near_zero(rng, update, updates):
    return rng.gauss(0.0, 0.01)


def level_1e6(rng, update, updates):
    return 1e6 + rng.gauss(0.0, 0.01)


def step_down(rng, update, updates):
    """10⁶ + noise for the first half of the stream, then noise around 0."""
    return (1e6 if update < updates // 2 else 0.0) + rng.gauss(0.0, 0.01)


STREAMS = {n.NEAR_ZERO: near_zero, n.LEVEL_1E6: level_1e6, n.STEP_DOWN: step_down}


def two_pass(window):
    """The plain loop: a left-to-right sum, then the squared deviations."""
    total = 0.0
    for value in window:
        total += value
    mean = total / len(window)
    squares = 0.0
    for value in window:
        squares += (value - mean) * (value - mean)
    return mean, math.sqrt(squares / len(window) / len(window))


def relative(got, want):
    return abs(got - want) / abs(want) if want else abs(got)


def run_stream(make_value, updates, checkpoints):
    rng = random.Random(12)
    implementations = [kind(WINDOW, "accuracy") for kind in IMPLEMENTATIONS]
    window = collections.deque(maxlen=WINDOW)
    rows = []
    for update in range(1, updates + 1):
        batch = [make_value(rng, update, updates) for _ in range(BATCH)]
        window.extend(batch)
        got = {impl.key: impl.update(0, batch) for impl in implementations}
        if update in checkpoints:
            mean, error = exact_mean(window), exact_standard_error(window)
            rows.append(
                {
                    "update": update,
                    "errors": {
                        key: {"mean": relative(m, mean), "standard_error": relative(e, error)}
                        for key, (m, e) in got.items()
                    },
                    "ours_equals_two_pass": got[n.FIFO_AVERAGE] == two_pass(window),
                }
            )
    return rows


def stream_accuracy(build_dir, quick):
    updates = 1_000 if quick else 200_000
    checkpoints = {updates // 100, updates // 10, updates // 2 - 1, updates}
    return {
        "window": WINDOW,
        "batch": BATCH,
        "updates": updates,
        "streams": {
            key: run_stream(make_value, updates, checkpoints) for key, make_value in STREAMS.items()
        },
    }
