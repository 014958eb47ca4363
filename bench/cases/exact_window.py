"""The exact window's own case: its cost from Python and natively, and its
accuracy after a long stream, against its targets."""

import collections
import math
import random

import numpy as np
from processes import native_timings
from reference import exact_mean, exact_standard_error  # the tests' reference, rounded once
from timing import median_time

from sondrel_core import ExactWindow

WINDOWS = [10, 100, 1_000, 10_000, 100_000, 1_000_000]
QUICK_WINDOWS = [10, 1_000]
BATCH = 5


def python_update(window, quick):
    """µs per update(batch of 5) of a full window, from a list and from NumPy."""
    rng = random.Random(window)
    exact = ExactWindow(window)
    exact.update([rng.uniform(0.5, 2.0) for _ in range(window)])
    batch = [rng.uniform(0.5, 2.0) for _ in range(BATCH)]
    array = np.array(batch)
    rounds = 1 if quick else 7
    return {
        "window": window,
        "list": median_time(lambda: exact.update(batch), rounds=rounds),
        "numpy": median_time(lambda: exact.update(array), rounds=rounds),
    }


def native(build_dir):
    """ns per sample of a steady update, and ns per update that also takes the
    mean and the standard error."""
    rows = collections.defaultdict(dict)
    for name, ns in native_timings(build_dir).items():
        operation, shape = name.split("/", 1)
        if operation in ("exact_update", "exact_update_query"):
            rows[shape][operation] = ns
    return [{"shape": shape, **row} for shape, row in rows.items()]


def ulps(got, exact):
    """Units in the last place between `got` and the exact value rounded to
    nearest: 0 for a correctly rounded result."""
    nearest = float(exact)
    return abs(got - nearest) / math.ulp(nearest) if nearest else abs(got)


def long_stream(updates, window=300):
    """Mean and standard error after many updates of 10**6 + noise, in ulps."""
    rng = np.random.default_rng(13)
    exact = ExactWindow(window)
    for _ in range(updates):
        exact.update(1e6 + rng.normal(0.0, 0.01, size=BATCH))
    values = exact.values()
    return {
        "updates": updates,
        "mean_ulps": ulps(exact.mean, exact_mean(values)),
        "standard_error_ulps": ulps(exact.standard_error, exact_standard_error(values)),
    }


def exact_window(build_dir, quick):
    return {
        "batch": BATCH,
        "python": [python_update(w, quick) for w in (QUICK_WINDOWS if quick else WINDOWS)],
        "native": native(build_dir),
        "accuracy": long_stream(1_000 if quick else 1_000_000),
    }
