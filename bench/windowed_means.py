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
import numpy as np
from timing import median_time, ratio

WINDOWS = [10, 30, 100, 300, 1_000, 3_000, 10_000, 30_000, 100_000]
CHANNELS = 4
# NumPy adds pairwise and statistics.fmean rounds once; ours adds left to right.
TOLERANCE = 1e-9


class Ours:
    name = "fifo_window_buffer + average"

    def __init__(self, window, tag):
        self.window, self.ids = window, [f"{tag}-{c}" for c in range(CHANNELS)]
        for fifo_id in self.ids:
            core.reset_fifo(fifo_id)

    def update(self, channel, batch):
        result = core.average(core.fifo_window_buffer(batch, self.window, self.ids[channel]))
        return result.mean, result.standard_error


class OursListOnly(Ours):
    """Only the window's copy, which is what the interface makes every update pay."""

    name = "fifo_window_buffer alone"

    def update(self, channel, batch):
        return core.fifo_window_buffer(batch, self.window, self.ids[channel])


class DequeStatistics:
    name = "deque + statistics.fmean"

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
    name = "NumPy concatenate + slice"

    def __init__(self, window, tag):
        self.window = window
        self.arrays = [np.empty(0) for _ in range(CHANNELS)]

    def update(self, channel, batch):
        joined = np.concatenate((self.arrays[channel], batch))[-self.window :]
        self.arrays[channel] = joined
        return joined.mean(), joined.std() / math.sqrt(joined.size)


class NumpyCircular:
    """A preallocated ring written in place: the fastest NumPy form we could write."""

    name = "NumPy preallocated ring"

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


PEERS = [DequeStatistics, NumpyConcatenate, NumpyCircular]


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
    """Every implementation gives our mean and standard error on a few updates."""
    reference = Ours(window, "check")
    peers = [peer(window, "check-peer") for peer in PEERS]
    for implementation in [reference, *peers]:
        fill(implementation, window)
    for batch in batches[:5]:
        for channel in range(CHANNELS):
            mean, error = reference.update(channel, batch)
            for peer in peers:
                got = peer.update(channel, batch)
                if not all(
                    math.isclose(a, b, rel_tol=TOLERANCE) for a, b in zip(got, (mean, error))
                ):
                    raise AssertionError(f"{peer.name} disagrees at window {window}: {got}")


def measure_window(window, batch):
    batches = stream(batch, 64, seed=window)
    check_agreement(window, batches)
    ours = Ours(window, "ours")
    fill(ours, window)
    rounds = 5 if window >= 30_000 else 9
    rows = {ours.name: {"seconds": per_update(median_time(driver(ours, batches), rounds))}}
    for kind in [OursListOnly, *PEERS]:
        peer = kind(window, "peer")
        fill(peer, window)
        timing = ratio(driver(ours, batches), driver(peer, batches), rounds=rounds)
        rows[kind.name] = {"seconds": per_update(timing["peer"]), "ours_to_peer": timing["ratio"]}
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


def windowed_means():
    results = {}
    for policy, batch_of in (("batch 5", lambda w: 5), ("batch of a tenth", lambda w: w // 10)):
        rows = [
            {"window": w, "batch": batch_of(w), "results": measure_window(w, batch_of(w))}
            for w in WINDOWS
        ]
        results[policy] = {
            "rows": rows,
            "crossover": {
                peer.name: crossover(rows, peer.name) for peer in (NumpyConcatenate, NumpyCircular)
            },
        }
    core.reset_all_fifos()
    return {"channels": CHANNELS, "tolerance": TOLERANCE, "policies": results}
