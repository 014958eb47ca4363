"""Timing helpers: medians of repeated runs with their spread, and paired ratios.

Every result is a dict {"median", "low", "high"}: the median over the rounds
and its interquartile range, so that a reader sees how noisy a figure was.
"""

import statistics
import time


def per_call(function, number):
    start = time.perf_counter()
    for _ in range(number):
        function()
    return (time.perf_counter() - start) / number


def calls_for(function, budget=0.02):
    """How many calls of `function` fill about `budget` seconds (at least one)."""
    once = per_call(function, 1)
    return max(1, int(budget / max(once, 1e-9)))


def spread(values):
    """The median of `values` and its interquartile range."""
    values = list(values)
    if len(values) < 2:
        return {"median": values[0], "low": values[0], "high": values[0]}
    low, median, high = statistics.quantiles(values, n=4, method="inclusive")
    return {"median": median, "low": low, "high": high}


def median_time(function, rounds=7, budget=0.02):
    """Seconds per call of `function`."""
    number = calls_for(function, budget)
    return spread(per_call(function, number) for _ in range(rounds))


def ratio(subject, peer, rounds=21, budget=0.02):
    """Seconds per call of each, and the ratio subject / peer round by round.

    The two alternate within each round, so a slow patch of a noisy machine
    falls on both sides of a ratio.
    """
    number = calls_for(peer, budget)
    mine, theirs = [], []
    for _ in range(rounds):
        mine.append(per_call(subject, number))
        theirs.append(per_call(peer, number))
    return {
        "subject": spread(mine),
        "peer": spread(theirs),
        "ratio": spread(a / b for a, b in zip(mine, theirs)),
    }
