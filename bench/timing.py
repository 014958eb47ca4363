"""Timing helpers: medians of repeated runs and ratios taken within one run."""

import statistics
import time


def per_call(function, number):
    start = time.perf_counter()
    for _ in range(number):
        function()
    return (time.perf_counter() - start) / number


def compare(subject, peer, number, rounds=21):
    """Median seconds per call of both, and the median of their per-round ratio.

    The two alternate within each round, so a slow patch of a noisy machine
    lands on both sides of a ratio.
    """
    mine, theirs = [], []
    for _ in range(rounds):
        mine.append(per_call(subject, number))
        theirs.append(per_call(peer, number))
    ratio = statistics.median(a / b for a, b in zip(mine, theirs))
    return statistics.median(mine), statistics.median(theirs), ratio
