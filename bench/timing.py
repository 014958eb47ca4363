"""Timing helpers: medians of repeated runs, and ratios taken within one run."""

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


def median_time(function, rounds=7, budget=0.02):
    number = calls_for(function, budget)
    return statistics.median(per_call(function, number) for _ in range(rounds))


def ratio(subject, peer, rounds=21, budget=0.02):
    """Median per-call time of each, and the median of their per-round ratio.

    The two alternate within each round, so a slow patch of a noisy machine
    falls on both sides of a ratio.
    """
    number = calls_for(peer, budget)
    mine, theirs = [], []
    for _ in range(rounds):
        mine.append(per_call(subject, number))
        theirs.append(per_call(peer, number))
    return (
        statistics.median(mine),
        statistics.median(theirs),
        statistics.median(a / b for a, b in zip(mine, theirs)),
    )
