"""The job the module exists for: windowed means of a stream, against what users
would write instead.

One update feeds a batch into a channel's window and takes the mean and the
standard error sqrt(D / n / n) of the window; channels are fed in turn. Every
implementation starts with full windows and must agree with ours on every
update it is checked on.
"""

import collections
import itertools
import math
import random
import statistics

import _sondrel_core as core
import names as n
import numpy as np
from river import stats, utils
from timing import median_time, ratio

from sondrel_core import ExactWindow

WINDOWS = [10, 30, 100, 300, 1_000, 3_000, 10_000, 30_000, 100_000]
QUICK_WINDOWS = [10, 300]
CHANNELS = 4
# NumPy adds pairwise and statistics.fmean rounds once; ours adds left to right.
TOLERANCE = 1e-9


class Ours:
    key = n.FIFO_AVERAGE

    def __init__(self, window, tag):
        self.window, self.ids = window, [f"{tag}-{c}" for c in range(CHANNELS)]
        for fifo_id in self.ids:
            core.reset_fifo(fifo_id)

    def update(self, channel, batch):
        result = core.average(core.fifo_window_buffer(batch, self.window, self.ids[channel]))
        return result.mean, result.standard_error


class OursListOnly(Ours):
    """Only the window's copy, which is what the interface makes every update pay."""

    key = n.FIFO_ALONE

    def update(self, channel, batch):
        return core.fifo_window_buffer(batch, self.window, self.ids[channel])


class DequeStatistics:
    key = n.DEQUE_STATISTICS

    def __init__(self, window, tag):
        self.rings = [collections.deque(maxlen=window) for _ in range(CHANNELS)]

    def update(self, channel, batch):
        ring = self.rings[channel]
        ring.extend(batch)
        mean = statistics.fmean(ring)
        squares = 0.0
        for value in ring:
            squares += (value - mean) * (value - mean)
        return mean, math.sqrt(squares / len(ring) / len(ring))


class NumpyConcatenate:
    key = n.NUMPY_CONCATENATE

    def __init__(self, window, tag):
        self.window = window
        self.arrays = [np.empty(0) for _ in range(CHANNELS)]

    def update(self, channel, batch):
        joined = np.concatenate((self.arrays[channel], batch))[-self.window :]
        self.arrays[channel] = joined
        return joined.mean(), joined.std() / math.sqrt(joined.size)


class NumpyCircular:
    """A preallocated ring written in place: the fastest NumPy form we could write."""

    key = n.NUMPY_RING

    def __init__(self, window, tag):
        self.buffers = [np.empty(window) for _ in range(CHANNELS)]
        self.next = [0] * CHANNELS
        self.filled = [0] * CHANNELS

    def update(self, channel, batch):
        buffer, start = self.buffers[channel], self.next[channel]
        size = buffer.size
        values = np.asarray(batch)[-size:]
        end = start + values.size
        if end <= size:
            buffer[start:end] = values
        else:
            buffer[start:] = values[: size - start]
            buffer[: end - size] = values[size - start :]
        self.next[channel] = end % size
        self.filled[channel] = min(size, self.filled[channel] + values.size)
        window = buffer[: self.filled[channel]]
        return window.mean(), window.std() / math.sqrt(window.size)


class RiverRolling:
    """river's rolling mean and population variance: O(batch) per update."""

    key = n.RIVER_ROLLING

    def __init__(self, window, tag):
        self.means = [utils.Rolling(stats.Mean, window_size=window) for _ in range(CHANNELS)]
        self.variances = [
            utils.Rolling(stats.Var, window_size=window, ddof=0) for _ in range(CHANNELS)
        ]
        self.window, self.seen = window, [0] * CHANNELS

    def update(self, channel, batch):
        mean, variance = self.means[channel], self.variances[channel]
        for value in batch:
            mean.update(value)
            variance.update(value)
        self.seen[channel] += len(batch)
        count = min(self.window, self.seen[channel])
        return mean.get(), math.sqrt(max(variance.get(), 0.0) / count)


class DequeRunningSums:
    """A running sum and sum of squares, as a user would write them: O(batch)
    per update, but the sum of squares less n times the squared mean cancels
    when the values are far from 0."""

    key = n.DEQUE_RUNNING_SUMS

    def __init__(self, window, tag):
        self.rings = [collections.deque(maxlen=window) for _ in range(CHANNELS)]
        self.sums, self.squares = [0.0] * CHANNELS, [0.0] * CHANNELS

    def update(self, channel, batch):
        ring = self.rings[channel]
        for value in batch:
            if len(ring) == ring.maxlen:
                oldest = ring[0]
                self.sums[channel] -= oldest
                self.squares[channel] -= oldest * oldest
            ring.append(value)
            self.sums[channel] += value
            self.squares[channel] += value * value
        count = len(ring)
        mean = self.sums[channel] / count
        variance = self.squares[channel] / count - mean * mean
        return mean, math.sqrt(max(variance, 0.0) / count)


class Exact:
    """sondrel_core.ExactWindow: O(batch) per update, exact over the window."""

    key = n.EXACT_WINDOW

    def __init__(self, window, tag):
        self.windows = [ExactWindow(window) for _ in range(CHANNELS)]

    def update(self, channel, batch):
        return self.windows[channel].update(batch)


PEERS = [DequeStatistics, NumpyConcatenate, NumpyCircular, RiverRolling, DequeRunningSums, Exact]
# Each peer must agree with ours to this relative tolerance on the benchmark's
# data (NumPy adds pairwise, fmean rounds once, river updates incrementally);
# the running sums are held to it too, and the page says where they fail.
TOLERANCES = {peer.key: TOLERANCE for peer in PEERS} | {n.RIVER_ROLLING: 1e-7}


def stream(batch, count, seed):
    rng = random.Random(seed)
    return [[rng.uniform(0.5, 2.0) for _ in range(batch)] for _ in range(count)]


def driver(implementation, batches):
    """One call feeds the next batch to every channel in turn."""
    position = 0

    def run():
        nonlocal position
        batch = batches[position % len(batches)]
        position += 1
        for channel in range(CHANNELS):
            implementation.update(channel, batch)

    return run


def fill(implementation, window):
    for channel in range(CHANNELS):
        implementation.update(channel, stream(window, 1, seed=channel)[0])


def check_agreement(window, batches):
    """The largest relative difference of each peer from ours over a few updates;
    a peer other than the running sums must stay within its tolerance."""
    reference = Ours(window, "check")
    peers = [peer(window, "check-peer") for peer in PEERS]
    for implementation in [reference, *peers]:
        fill(implementation, window)
    worst = dict.fromkeys(TOLERANCES, 0.0)
    for batch in batches[:5]:
        for channel in range(CHANNELS):
            expected = reference.update(channel, batch)
            for peer in peers:
                got = peer.update(channel, batch)
                for a, b in zip(got, expected):
                    worst[peer.key] = max(worst[peer.key], abs(a - b) / abs(b) if b else abs(a))
    for key, difference in worst.items():
        if key != n.DEQUE_RUNNING_SUMS and difference > TOLERANCES[key]:
            raise AssertionError(f"{key} disagrees at window {window}: {difference:g}")
    return worst


def measure_window(window, batch, rounds):
    batches = stream(batch, 64, seed=window)
    differences = check_agreement(window, batches)
    ours = Ours(window, "ours")
    fill(ours, window)
    rows = {ours.key: {"seconds": per_update(median_time(driver(ours, batches), rounds))}}
    for kind in [OursListOnly, *PEERS]:
        peer = kind(window, "peer")
        fill(peer, window)
        timing = ratio(driver(ours, batches), driver(peer, batches), rounds=rounds)
        rows[kind.key] = {
            "seconds": per_update(timing["peer"]),
            "ours_to_peer": timing["ratio"],
            "difference": differences.get(kind.key, 0.0),
        }
    for fifo_id in ours.ids + [f"peer-{c}" for c in range(CHANNELS)]:
        core.reset_fifo(fifo_id)
    return rows


def per_update(seconds):
    return {key: value / CHANNELS for key, value in seconds.items()}


def crossover(rows, peer):
    """The window size at which ours / peer crosses 1, interpolated on log scales."""
    points = [(row["window"], row["results"][peer]["ours_to_peer"]["median"]) for row in rows]
    for (w0, r0), (w1, r1) in itertools.pairwise(points):
        if r0 <= 1 < r1:
            fraction = math.log(1 / r0) / math.log(r1 / r0)
            return w0 * (w1 / w0) ** fraction
    return None


def fastest_recomputing(results):
    """The quickest form that recomputes the mean and the standard error from the window."""
    complete = {k: v for k, v in results.items() if k not in n.NOT_RECOMPUTING}
    return min(complete, key=lambda k: complete[k]["seconds"]["median"])


def cheaper_than_ours(rows, crossovers, key):
    """Where `key` costs less per update than ours: past its crossover (the window
    size), at "every" window measured, or at "none"."""
    if crossovers[key]:
        return crossovers[key]
    return "every" if rows[0]["results"][key]["ours_to_peer"]["median"] > 1 else "none"


def interpret(rows, crossovers):
    """What a batch policy's rows say: the fastest form that recomputes at each
    window, the smallest window from which that is ours (0: none), and where
    the forms that do not recompute cost less than ours."""
    fastest = {row["window"]: fastest_recomputing(row["results"]) for row in rows}
    ours = [window for window, key in fastest.items() if key == n.FIFO_AVERAGE]
    return {
        "fastest_recomputing": [{"window": w, "key": key} for w, key in fastest.items()],
        "ours_fastest_from": ours[0] if ours else 0,
        "cheaper_than_ours": {
            key: cheaper_than_ours(rows, crossovers, key)
            for key in sorted(n.NOT_RECOMPUTING)
            if key in crossovers
        },
    }


def largest_differences(policies):
    """Each peer's largest relative difference from ours, over every window."""
    rows = [row for policy in policies.values() for row in policy["rows"]]
    keys = [key for key in rows[0]["results"] if key != n.FIFO_AVERAGE]
    return {key: max(row["results"][key]["difference"] for row in rows) for key in keys}


def windowed_means(build_dir, quick):
    windows = QUICK_WINDOWS if quick else WINDOWS
    results = {}
    for policy, batch_of in ((n.BATCH_5, lambda w: 5), (n.BATCH_TENTH, lambda w: w // 10)):
        rows = [
            {
                "window": w,
                "batch": batch_of(w),
                "results": measure_window(w, batch_of(w), 1 if quick else 5 if w >= 30_000 else 9),
            }
            for w in windows
        ]
        crossovers = {
            peer.key: crossover(rows, peer.key)
            for peer in (NumpyConcatenate, NumpyCircular, RiverRolling, DequeRunningSums, Exact)
        }
        results[policy] = {"rows": rows, "crossover": crossovers, **interpret(rows, crossovers)}
    core.reset_all_fifos()
    return {
        "channels": CHANNELS,
        "tolerances": TOLERANCES,
        "policies": results,
        "largest_difference": largest_differences(results),
    }
