"""One workload of the instruction guard, run under callgrind by instructions.py.

    counted_workload.py WORKLOAD IMPLEMENTATION CALLS FLOOR_DIR

Builds the workload's inputs, makes one call outside any counted section (so
that first-use costs are not counted), then runs CALLS calls and twice CALLS
calls, each inside a counted section of the binding floor: callgrind writes one
profile per section, and the difference of the two is the cost of CALLS calls.
"""

import itertools
import random
import sys

import _sondrel_core


def data(n, start=1):
    """n distinct positive floats, made at C speed: under callgrind, every
    bytecode that builds inputs costs start-up time."""
    return list(map(float, range(start, start + n)))


def workload(name, module):
    """The call that `name` counts, bound to `module`'s functions."""
    if name.startswith("vector_sum_"):
        values = data(int(float(name.removeprefix("vector_sum_"))))
        return lambda: module.vector_sum(values)
    if name.startswith("average_"):
        method = name.removeprefix("average_")
        values, weights = data(100_000), data(100_000, start=7)
        weights = weights if method == "weighted" else None
        return lambda: module.average(values, method, weights)
    if name == "fifo":
        batch = data(32)
        module.fifo_window_buffer(data(1024 + 32, start=100), 1024, "guard")
        return lambda: module.fifo_window_buffer(batch, 1024, "guard")
    if name == "windowed_job":
        batch = data(5)
        module.fifo_window_buffer(data(300, start=100), 300, "guard")
        return lambda: module.average(module.fifo_window_buffer(batch, 300, "guard"))
    if name.startswith("exact_"):
        return exact_update(name.removeprefix("exact_"), module)
    if name == "rolling_span":
        values, times = rolling_values("near_1e6"), rolling_times()
        return lambda: module.rolling(values, "300s", times=times, min_periods=1)
    if name.startswith("rolling_"):
        values = rolling_values(name.removeprefix("rolling_"))
        return lambda: module.rolling(values, 300, min_periods=1)
    raise SystemExit(f"unknown workload {name!r}")


def exact_samples(data_kind, count):
    """Doubles of one kind, the same in every run."""
    rng = random.Random(5)
    if data_kind == "mixed":
        return [rng.choice((-1, 1)) * 10 ** rng.uniform(-300, 300) for _ in range(count)]
    level = 1e6 if data_kind == "near_1e6" else 1.0
    return [level + rng.gauss(0.0, 0.01) for _ in range(count)]


def rolling_values(data_kind):
    """10**4 values near 10**6, around 0, near 10**6 with 1 % missing (NaN),
    of either sign and magnitudes 10**-300 to 10**300, or integers -50 to 49,
    the same in every run."""
    import numpy as np

    rng = np.random.default_rng(5)
    noise = rng.normal(size=10_000)
    if data_kind == "missing":
        values = noise + 1e6
        values[rng.random(10_000) < 0.01] = np.nan
        return values
    if data_kind == "mixed":
        return rng.choice([-1.0, 1.0], 10_000) * 10.0 ** rng.uniform(-300, 300, 10_000)
    if data_kind == "integers":
        return rng.integers(-50, 50, 10_000).astype(float)
    return noise + 1e6 if data_kind == "near_1e6" else noise


def rolling_times():
    """10**4 sorted times, gaps of 0 to 2 s, 1 s on average."""
    import numpy as np

    gaps = np.random.default_rng(6).integers(0, 3, size=10_000)
    return np.cumsum(gaps).astype("datetime64[s]")


def exact_update(kind, module):
    """update() of a batch of 5 into a full window of 300, cycling through 64
    batches: near 1, near 10**6, of mixed magnitudes, or near 1 as a NumPy array."""
    data_kind = "near_1" if kind == "numpy" else kind
    window = module.ExactWindow(300)
    window.update(exact_samples(data_kind, 300))
    samples = exact_samples(data_kind, 5 * 64)
    batches = [samples[i : i + 5] for i in range(0, len(samples), 5)]
    if kind == "numpy":
        import numpy as np

        batches = [np.array(batch) for batch in batches]
    cycle = itertools.cycle(batches)
    return lambda: window.update(next(cycle))


def main():
    name, implementation, calls, floor_dir = sys.argv[1:]
    sys.path.insert(0, floor_dir)
    import _binding_floor

    if implementation == "ours":
        import sondrel_core

        module = sondrel_core if name.startswith(("exact_", "rolling_")) else _sondrel_core
    else:
        module = _binding_floor
    call = workload(name, module)
    call()

    def section(count):
        for _ in range(count):
            call()

    _binding_floor.counted_section(lambda: section(int(calls)))
    _binding_floor.counted_section(lambda: section(2 * int(calls)))


if __name__ == "__main__":
    main()
