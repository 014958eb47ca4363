"""Measures every benchmark and writes docs/benchmarks.json; render.py draws it.

    bash tools/dev.sh bench          (or: .venv/bin/nox -s bench)

Each comparison is a ratio, ours / peer, of two things measured alternately in
this same run, since the machines are noisy; each median comes with the
interquartile range of its rounds.
"""

import collections
import datetime
import json
import math
import os
import pathlib
import platform
import random
import statistics
import subprocess
import sys
import textwrap
from fractions import Fraction

import _sondrel_core as core
import binaries
import numpy as np
import pybind11
from timing import median_time, ratio
from windowed_means import windowed_means

RESULTS = pathlib.Path(__file__).resolve().parent.parent / "docs" / "benchmarks.json"
SIZES = [1, 10, 100, 1_000, 10_000, 100_000, 1_000_000, 10_000_000]
STATISTICS_CAP = 1_000_000
METHODS = ["arithmetic", "weighted", "harmonic", "geometric"]


def data(n, seed=1):
    rng = random.Random(seed)
    return [rng.uniform(0.5, 2.0) for _ in range(n)]


def progress(message):
    print(message, file=sys.stderr, flush=True)


def machine():
    cpu = next(
        (
            line.split(":", 1)[1].strip()
            for line in pathlib.Path("/proc/cpuinfo").read_text().splitlines()
            if line.startswith("model name")
        ),
        platform.processor(),
    )
    return {
        "python": platform.python_version(),
        "pybind11": pybind11.__version__,
        "numpy": np.__version__,
        "cpu": cpu,
        "cores": os.cpu_count(),
        "platform": platform.platform(),
        "date": datetime.date.today().isoformat(),
    }


# --- our share of a call: against the binding floor ----------------------------


def check_floor_signatures(floor):
    """The floor must take and return exactly what ours do, or its ratios mean nothing."""
    for name in ("vector_sum", "fifo_window_buffer", "average"):
        ours = getattr(core, name).__doc__.splitlines()[0]
        theirs = getattr(floor, name).__doc__.splitlines()[0].replace("_binding_floor.", "")
        if ours.replace("_sondrel_core.", "") != theirs:
            sys.exit(f"the binding floor's {name} has drifted:\n  {theirs}\n  ours: {ours}")


def against_floor(floor, name, *args, rounds=21):
    ours, theirs = getattr(core, name), getattr(floor, name)
    return ratio(lambda: ours(*args), lambda: theirs(*args), rounds=rounds)


def floor_ratios(floor):
    rows = []
    for n in (1_000, 100_000, 1_000_000):
        timing = against_floor(floor, "vector_sum", data(n))
        rows.append({"function": "vector_sum", "input": f"n = {n:,}", **timing})
    x, w = data(100_000), data(100_000, seed=2)
    for method in METHODS:
        weights = w if method == "weighted" else None
        timing = against_floor(floor, "average", x, method, weights)
        rows.append({"function": f"average ({method})", "input": "n = 100,000", **timing})
    core.fifo_window_buffer(data(1024 + 32), 1024, "bench")
    timing = against_floor(floor, "fifo_window_buffer", data(32, seed=3), 1024, "bench")
    rows.append({"function": "fifo_window_buffer", "input": "window 1,024, batch 32", **timing})
    core.reset_all_fifos()
    return rows


def native_bounds(native_bench):
    out = subprocess.run([native_bench], capture_output=True, text=True, check=True).stdout
    ns = {entry["name"]: entry["ns"] for entry in map(json.loads, out.splitlines())}
    bound_of = {"vector_sum": "dependent_adds", "fifo_update": "fifo_bound"}
    rows = []
    for name, value in ns.items():
        operation, size = name.split("/", 1)
        if operation in bound_of:
            bound = ns[f"{bound_of[operation]}/{size}"]
            rows.append({"operation": operation, "size": size, "ours_ns": value, "bound_ns": bound})
    return rows


# --- Python-level peers ----------------------------------------------------------


def plain_loop_sum(values):
    total = 0.0
    for value in values:
        total += value
    return total


def sum_peers(x, n):
    array = np.asarray(x)
    return {
        "vector_sum": lambda: core.vector_sum(x),
        "sum": lambda: sum(x),
        "math.fsum": lambda: math.fsum(x),
        "for loop": lambda: plain_loop_sum(x),
        "numpy.sum(list)": lambda: np.sum(x),
        "numpy.sum(array)": lambda: np.sum(array),
        # An array is read element by element, like any sequence.
        "vector_sum(array)": lambda: core.vector_sum(array),
        "vector_sum(array.tolist())": lambda: core.vector_sum(array.tolist()),
    }


def numpy_mean_and_error(x, n):
    a = np.asarray(x)
    mean = a.mean()
    return mean, math.sqrt(((a - mean) ** 2).sum() / n / n)


def average_peers(x, n):
    root_n = math.sqrt(n)
    peers = {
        f"average ({method})": (lambda method=method: core.average(x, method))
        for method in ("arithmetic", "harmonic", "geometric")
    }
    if n <= STATISTICS_CAP:
        peers["fmean"] = lambda: statistics.fmean(x)
        peers["fmean + pstdev"] = lambda: (statistics.fmean(x), statistics.pstdev(x) / root_n)
        peers["geometric_mean + pstdev"] = lambda: statistics.pstdev(
            x, statistics.geometric_mean(x)
        )
    peers["numpy mean + error"] = lambda: numpy_mean_and_error(x, n)
    return peers


def peer_times(make_peers, subject):
    """Per peer, the time per call and ours / peer at each size, paired round by round."""
    times = collections.defaultdict(list)
    for n in SIZES:
        progress(f"  n = {n:,}")
        peers = make_peers(data(n), n)
        rounds = 3 if n >= 1_000_000 else 7
        ours = peers[subject]
        for name, call in peers.items():
            timing = ratio(ours, call, rounds=rounds) if name != subject else None
            times[name].append(
                {
                    "n": n,
                    "seconds": timing["peer"] if timing else median_time(call, rounds=rounds),
                    "ours_to_peer": timing["ratio"] if timing else None,
                }
            )
    return dict(times)


# --- how the cost grows with size: page faults --------------------------------------

GROWTH_SCRIPT = textwrap.dedent("""
    import json, random, resource, sys, time
    import _sondrel_core as core

    def faults_and_seconds(call):
        before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
        start = time.perf_counter()
        call()
        seconds = time.perf_counter() - start
        return resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before, seconds

    def fastest(call, repeat=5):
        return min((faults_and_seconds(call) for _ in range(repeat)), key=lambda r: r[1])

    n = int(sys.argv[1])
    x = [random.random() for _ in range(n)]
    ours = fastest(lambda: core.vector_sum(x))
    peer = fastest(lambda: sum(x))
    print(json.dumps({"faults": ours[0], "seconds": ours[1], "sum_seconds": peer[1]}))
""")


def growth(hugetlb):
    """Minor page faults and time of one vector_sum call, in a fresh process."""
    env = dict(os.environ)
    if hugetlb:
        env["GLIBC_TUNABLES"] = "glibc.malloc.hugetlb=1"
    rows = []
    for n in (100_000, 1_000_000, 10_000_000):
        runs = [
            json.loads(
                subprocess.run(
                    [sys.executable, "-c", GROWTH_SCRIPT, str(n)],
                    env=env,
                    capture_output=True,
                    text=True,
                    check=True,
                ).stdout
            )
            for _ in range(3)
        ]
        rows.append(
            {
                "n": n,
                "faults_per_call": statistics.median(r["faults"] for r in runs),
                "seconds": statistics.median(r["seconds"] for r in runs),
                "ours_to_sum": statistics.median(r["seconds"] / r["sum_seconds"] for r in runs),
            }
        )
    return rows


def transparent_huge_pages():
    path = pathlib.Path("/sys/kernel/mm/transparent_hugepage/enabled")
    return path.read_text().strip() if path.exists() else "unknown"


# --- FIFO updates ---------------------------------------------------------------------


def fifo_row(floor, window, batch_length):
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
        "floor": against_floor(floor, "fifo_window_buffer", batch, window, "bench", rounds=11),
        "deque": ratio(ours, deque_update, rounds=11),
    }


def fifo_peers(floor):
    rows = [fifo_row(floor, w, b) for w in (64, 1024, 16384) for b in (1, 32, 1024)]
    core.reset_all_fifos()
    return rows


def update_all(ids, batch, window):
    for fifo_id in ids:
        core.fifo_window_buffer(batch, window, fifo_id)


def live_windows(counts=(1, 10, 100, 1_000, 10_000, 100_000), window=1024, batch_length=32):
    """Updates spread at random over `count` full windows, against as many updates
    of one window, timed alternately with them in the same store."""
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
            rounds=9,
            budget=0,
        )
        per_update = {k: v / updates for k, v in timing["subject"].items()}
        rows.append({"count": count, "per_update": per_update, "ratio": timing["ratio"]})
    core.reset_all_fifos()
    return rows


# --- peak memory -----------------------------------------------------------------------

PEAK_SCRIPT = textwrap.dedent("""
    import random, sys
    import _sondrel_core as core

    def status(field):
        for line in open("/proc/self/status"):
            if line.startswith(field):
                return int(line.split()[1]) * 1024

    x = [random.random() for _ in range(1_000_000)]
    call = {"vector_sum": lambda: core.vector_sum(x), "average": lambda: core.average(x),
            "nothing": lambda: None}[sys.argv[1]]
    before = status("VmRSS:")
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")  # resets the peak resident size to the current one
    call()
    print(status("VmHWM:") - before)
""")


def peak_memory():
    """Extra peak resident bytes of one call on 10**6 floats, in a fresh process."""

    def extra(what):
        command = [sys.executable, "-c", PEAK_SCRIPT, what]
        return int(subprocess.run(command, capture_output=True, text=True, check=True).stdout)

    return {
        what: statistics.median(extra(what) for _ in range(3))
        for what in ("vector_sum", "average", "nothing")
    }


# --- accuracy ---------------------------------------------------------------------------


def accuracy_inputs(n=100_000):
    rng = random.Random(6)
    well = [rng.random() for _ in range(n)]
    ill = []
    for _ in range(n // 2):
        big = rng.uniform(1, 10) * 10.0 ** rng.randint(0, 15)
        ill += [big, -big * (1 + rng.uniform(-1e-9, 1e-9))]
    rng.shuffle(ill)
    return {
        "well-conditioned (uniform [0, 1))": well,
        "ill-conditioned (cancelling magnitudes to 1e16)": ill,
    }


def error(result, exact):
    """Units in the last place of the exact value, and the relative error."""
    result, exact = float(result), float(exact)
    difference = abs(result - exact)
    return {
        "ulps": difference / math.ulp(exact) if exact else difference,
        "relative": difference / abs(exact) if exact else difference,
    }


def accuracy():
    rows = []
    for label, x in accuracy_inputs().items():
        array = np.asarray(x)
        exact_sum = math.fsum(x)
        exact_mean = sum(map(Fraction, x)) / len(x)
        sums = {
            "vector_sum": core.vector_sum(x),
            "sum": sum(x),
            "numpy.sum": np.sum(array),
        }
        means = {
            "average": core.average(x).mean,
            "statistics.fmean": statistics.fmean(x),
            "numpy.mean": np.mean(array),
        }
        rows.append(
            {
                "input": label,
                "condition": math.fsum(map(abs, x)) / abs(exact_sum),
                "sum": {name: error(value, exact_sum) for name, value in sums.items()},
                "mean": {name: error(value, exact_mean) for name, value in means.items()},
            }
        )
    return rows


def nist_numacc():
    """The univariate sets NumAcc1 to NumAcc4 of NIST's StRD, from their definitions.

    Each is a first value, then values alternating below and above it. The
    certified mean is the first value and the certified sample standard
    deviation s; the standard error of this module's definition, sqrt(D/n)/sqrt(n)
    with D = s^2 (n - 1), is s sqrt(n - 1) / n.
    """
    sets = {
        "NumAcc1": ([10000001, 10000003, 10000002], "10000002", "1"),
        "NumAcc2": (alternating("1.2", "1.1", "1.3"), "1.2", "0.1"),
        "NumAcc3": (alternating("1000000.2", "1000000.1", "1000000.3"), "1000000.2", "0.1"),
        "NumAcc4": (alternating("10000000.2", "10000000.1", "10000000.3"), "10000000.2", "0.1"),
    }
    rows = []
    for name, (values, mean, deviation) in sets.items():
        x = [float(v) for v in values]
        n = len(x)
        certified_mean = Fraction(mean)
        certified_error = Fraction(deviation) * Fraction(math.sqrt(n - 1)) / n
        results = {
            "average": core.average(x),
            "statistics": (statistics.fmean(x), statistics.pstdev(x) / math.sqrt(n)),
            "numpy": (np.mean(x), np.std(x) / math.sqrt(n)),
        }
        rows.append(
            {
                "set": name,
                "n": n,
                "mean": {k: digits(mean_of(v), certified_mean) for k, v in results.items()},
                "standard_error": {
                    k: digits(error_of(v), certified_error) for k, v in results.items()
                },
            }
        )
    return rows


def alternating(first, below, above, pairs=500):
    return [first] + [below, above] * pairs


def mean_of(result):
    return result.mean if isinstance(result, core.AverageResult) else result[0]


def error_of(result):
    return result.standard_error if isinstance(result, core.AverageResult) else result[1]


def digits(value, certified):
    """Correct significant digits: -log10 of the relative error, capped at 15."""
    relative = abs(Fraction(float(value)) - certified) / abs(certified)
    return 15.0 if relative == 0 else min(15.0, -math.log10(relative))


# --- all of it ----------------------------------------------------------------------------


def main():
    binaries.build()
    floor = binaries.binding_floor()
    check_floor_signatures(floor)
    results = {"machine": machine()}
    steps = [
        ("floor", lambda: floor_ratios(floor)),
        ("native", lambda: native_bounds(binaries.native_bench())),
        ("sum", lambda: peer_times(sum_peers, "vector_sum")),
        ("average", lambda: peer_times(average_peers, "average (arithmetic)")),
        ("growth", lambda: growth(hugetlb=False)),
        ("growth_hugetlb", lambda: growth(hugetlb=True)),
        ("transparent_huge_pages", transparent_huge_pages),
        ("fifo", lambda: fifo_peers(floor)),
        ("live_windows", live_windows),
        ("windowed_means", windowed_means),
        ("memory", peak_memory),
        ("accuracy", accuracy),
        ("nist", nist_numacc),
    ]
    for name, measure in steps:
        progress(name)
        results[name] = measure()
    results["statistics_cap"] = STATISTICS_CAP
    RESULTS.write_text(json.dumps(results, indent=1) + "\n")
    progress(f"wrote {RESULTS}")


if __name__ == "__main__":
    main()
