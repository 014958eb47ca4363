"""Runs every benchmark and writes docs/benchmarks.md and docs/benchmarks.png.

    bash tools/dev.sh bench          (or: .venv/bin/python bench/run.py)

Every figure is a median of repeated runs, and each comparison is a ratio of
two things measured alternately in this same run, since the machines are noisy.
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
import numpy as np
import pybind11
from timing import median_time, ratio

DOCS = pathlib.Path(__file__).resolve().parent.parent / "docs"
SIZES = [1, 10, 100, 1_000, 10_000, 100_000, 1_000_000, 10_000_000]
STATISTICS_CAP = 1_000_000
METHODS = ["arithmetic", "weighted", "harmonic", "geometric"]


def data(n, seed=1):
    rng = random.Random(seed)
    return [rng.uniform(0.5, 2.0) for _ in range(n)]


def progress(message):
    print(message, file=sys.stderr, flush=True)


# --- our share: each function against the binding floor -----------------------


def against_floor(floor, name, *args, rounds=21):
    """Times ours and the floor's function `name` on the same arguments."""
    ours, theirs = getattr(core, name), getattr(floor, name)
    return ratio(lambda: ours(*args), lambda: theirs(*args), rounds=rounds)


def floor_ratios(floor):
    rows = []
    for n in (1_000, 100_000, 1_000_000):
        x = data(n)
        rows.append(
            (
                "vector_sum",
                f"n = {n:,}",
                1.15 if n >= 100_000 else None,
                *against_floor(floor, "vector_sum", x),
            )
        )
    x, w = data(100_000), data(100_000, seed=2)
    for method in METHODS:
        weights = w if method == "weighted" else None
        rows.append(
            (
                f"average ({method})",
                "n = 100,000",
                1.35 if method == "arithmetic" else None,
                *against_floor(floor, "average", x, method, weights),
            )
        )
    batch = data(32, seed=3)
    core.fifo_window_buffer(data(1024 + 32), 1024, "bench")
    rows.append(
        (
            "fifo_window_buffer",
            "window 1,024, batch 32",
            1.25,
            *against_floor(floor, "fifo_window_buffer", batch, 1024, "bench"),
        )
    )
    core.reset_all_fifos()
    return rows


# --- Python-level peers ----------------------------------------------------------


def plain_loop_sum(values):
    total = 0.0
    for value in values:
        total += value
    return total


def sum_peers(x, array):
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


def average_peers(x, n):
    import statistics as st

    root_n = math.sqrt(n)
    peers = {
        f"average ({method})": (lambda method=method: core.average(x, method))
        for method in ("arithmetic", "harmonic", "geometric")
    }
    if n <= STATISTICS_CAP:
        peers.update(
            {
                "fmean": lambda: st.fmean(x),
                "fmean + pstdev": lambda: (st.fmean(x), st.pstdev(x) / root_n),
                "harmonic_mean + pstdev": lambda: st.pstdev(x, st.harmonic_mean(x)) / root_n,
                "geometric_mean + pstdev": lambda: st.pstdev(x, st.geometric_mean(x)) / root_n,
            }
        )

    def numpy_mean_and_error():
        a = np.asarray(x)
        mean = a.mean()
        return mean, math.sqrt(((a - mean) ** 2).sum() / n / n)

    peers["numpy mean + error"] = numpy_mean_and_error
    return peers


def peer_times(make_peers):
    """{peer: {n: seconds per call}} over SIZES."""
    times = collections.defaultdict(dict)
    for n in SIZES:
        progress(f"  n = {n:,}")
        x = data(n)
        for name, call in make_peers(x, n).items():
            rounds = 3 if n >= 1_000_000 else 7
            times[name][n] = median_time(call, rounds=rounds)
    return times


def fifo_row(floor, window, batch_length):
    """A steady update of a full window: ours, the floor's and a deque's."""
    batch = data(batch_length, seed=4)
    core.reset_fifo("bench")
    core.fifo_window_buffer(data(window + batch_length), window, "bench")
    ring = collections.deque(data(window), maxlen=window)

    def deque_update():
        ring.extend(batch)
        return list(ring)

    t_ours, t_floor, to_floor = against_floor(
        floor, "fifo_window_buffer", batch, window, "bench", rounds=11
    )
    _, t_deque, to_deque = ratio(
        lambda: core.fifo_window_buffer(batch, window, "bench"), deque_update, rounds=11
    )
    return window, batch_length, t_ours, t_floor, to_floor, t_deque, to_deque


def fifo_peers(floor):
    rows = [
        fifo_row(floor, window, batch_length)
        for window in (64, 1024, 16384)
        for batch_length in (1, 32, 1024)
    ]
    core.reset_all_fifos()
    return rows


def fifo_over_live_windows(
    counts=(1, 10, 100, 1_000, 10_000, 100_000), window=1024, batch_length=32, updates=5_000
):
    """{count: (seconds per update, ratio)} for updates spread at random over
    `count` full windows; the ratio is to as many updates of one window, timed
    alternately with them in the same store."""
    batch = data(batch_length, seed=5)
    fill = data(window + batch_length)
    core.reset_all_fifos()
    ids = []
    result = {}
    for count in counts:
        while len(ids) < count:
            ids.append(f"window-{len(ids)}")
            core.fifo_window_buffer(fill, window, ids[-1])
        spread = [ids[i % count] for i in range(updates)]
        random.Random(count).shuffle(spread)
        hot = [ids[0]] * updates
        t_spread, _, to_hot = ratio(
            lambda order=spread: update_all(order, batch, window),
            lambda order=hot: update_all(order, batch, window),
            rounds=9,
            budget=0,
        )
        result[count] = (t_spread / updates, to_hot)
    core.reset_all_fifos()
    return result


def update_all(ids, batch, window):
    for fifo_id in ids:
        core.fifo_window_buffer(batch, window, fifo_id)


# --- native level -----------------------------------------------------------------


def native_ratios(native_bench):
    out = subprocess.run([native_bench], capture_output=True, text=True, check=True).stdout
    ns = {entry["name"]: entry["ns"] for entry in map(json.loads, out.splitlines())}
    rows = []
    for name, value in ns.items():
        kind, size = name.split("/", 1)
        bound = {"vector_sum": "dependent_adds", "fifo_update": "fifo_bound"}.get(kind)
        if bound:
            target = 1.1 if kind == "vector_sum" else 1.5
            rows.append((kind, size, value, ns[f"{bound}/{size}"], target))
    return rows


# --- peak memory ------------------------------------------------------------------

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
        out = subprocess.run(
            [sys.executable, "-c", PEAK_SCRIPT, what], capture_output=True, text=True, check=True
        ).stdout
        return int(out)

    return {
        what: statistics.median(extra(what) for _ in range(3))
        for what in ("vector_sum", "average", "nothing")
    }


# --- accuracy ---------------------------------------------------------------------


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


def ulps(result, exact):
    return abs(result - exact) / math.ulp(exact) if exact else abs(result)


def accuracy():
    rows = []
    for label, x in accuracy_inputs().items():
        array = np.asarray(x)
        exact_sum = math.fsum(x)
        exact_mean = float(sum(map(Fraction, x)) / len(x))
        condition = math.fsum(map(abs, x)) / abs(exact_sum)
        rows.append(
            (
                label,
                condition,
                {
                    "vector_sum": ulps(core.vector_sum(x), exact_sum),
                    "sum": ulps(sum(x), exact_sum),
                    "numpy.sum": ulps(float(np.sum(array)), exact_sum),
                },
                {
                    "average": ulps(core.average(x).mean, exact_mean),
                    "statistics.fmean": ulps(statistics.fmean(x), exact_mean),
                    "numpy.mean": ulps(float(np.mean(array)), exact_mean),
                },
            )
        )
    return rows


# --- the report ---------------------------------------------------------------------


def machine():
    model = next(
        (
            line.split(":", 1)[1].strip()
            for line in pathlib.Path("/proc/cpuinfo").read_text().splitlines()
            if line.startswith("model name")
        ),
        platform.processor(),
    )
    return (
        f"CPython {platform.python_version()}, pybind11 {pybind11.__version__}, "
        f"numpy {np.__version__}; {model}, {os.cpu_count()} cores, {platform.platform()}; "
        f"{datetime.date.today()}"
    )


def verdict(value, target):
    if target is None:
        return ""
    return f"{'met' if value <= target else 'MISSED'} (≤ {target})"


def microseconds(seconds):
    return f"{seconds * 1e6:,.2f}"


def write_markdown(results):
    out = [
        "# Benchmarks",
        "",
        "Written by `bash tools/dev.sh bench`. Times are medians of repeated runs; every",
        "ratio compares two things measured alternately in the same run.",
        "",
        f"Measured on: {results['machine']}.",
        "",
        "## Our share of a call: against the binding floor",
        "",
        "The floor is a benchmark-only extension built with the same pybind11 and flags,",
        "whose functions take and return the same types without doing the work. The",
        "ratio is what our code adds to what the binding must do anyway.",
        "",
        "| function | input | ours (µs) | floor (µs) | ours / floor | target |",
        "|---|---|---:|---:|---:|---|",
    ]
    for name, size, target, t_ours, t_floor, r in results["floor"]:
        out.append(
            f"| {name} | {size} | {microseconds(t_ours)} | {microseconds(t_floor)} "
            f"| {r:.3f} | {verdict(r, target)} |"
        )

    out += [
        "",
        "## Native level: against the hardware bound",
        "",
        "`vector_sum` is bounded by one dependent double addition per element (a loop",
        "of dependent adds with no memory traffic); a steady FIFO update by one block",
        "move of the window plus allocating and copying the result.",
        "",
        "| operation | size | ours (ns) | bound (ns) | ours / bound | target |",
        "|---|---|---:|---:|---:|---|",
    ]
    for kind, size, ns, bound, target in results["native"]:
        out.append(
            f"| {kind} | {size} | {ns:,.1f} | {bound:,.1f} | {ns / bound:.3f} "
            f"| {verdict(ns / bound, target)} |"
        )

    bounds = {
        "sum": "What bounds them: `sum` and `fsum` read the list's float objects in place,"
        " while every call of ours first copies the list into a vector of doubles"
        " (pybind11's conversion, most of our time); `numpy.sum` on a list pays a"
        " slower conversion, and on a ready array reads contiguous doubles with"
        " pairwise SIMD additions that a left-to-right sum may not use.",
        "average": "What bounds them: `fmean` makes one pass over the float objects;"
        " `pstdev` computes in exact fractions, which is what makes the"
        " `statistics` pairs slow; ours copies the list once and then makes"
        " two passes over contiguous doubles, and NumPy pays its list conversion.",
    }
    for title, key, subject in (
        ("`vector_sum` against Python peers", "sum", "vector_sum"),
        ("`average` against Python peers", "average", "average (arithmetic)"),
    ):
        times = results[key]
        peers = list(times)
        out += [
            "",
            f"## {title}",
            "",
            "Microseconds per call on a list of floats "
            f"(`statistics` capped at {STATISTICS_CAP:,}); the last column is "
            f"{subject} / peer at n = 1,000,000.",
            "",
            "| peer | " + " | ".join(f"{n:,}" for n in SIZES) + " | ratio at 10^6 |",
            "|---|" + "---:|" * (len(SIZES) + 1),
        ]
        for peer in peers:
            cells = [microseconds(times[peer][n]) if n in times[peer] else "" for n in SIZES]
            at = times[peer].get(1_000_000)
            cell = f"{times[subject][1_000_000] / at:.2f}" if at else ""
            out.append(f"| {peer} | " + " | ".join(cells) + f" | {cell} |")
        out += ["", bounds[key]]

    out += [
        "",
        "## FIFO updates",
        "",
        "A steady update (the window already full) against the floor and against",
        "`collections.deque(maxlen=window)` extended by the batch and turned into a list.",
        "",
        "| window | batch | ours (µs) | floor (µs) | ours / floor | deque + list (µs) "
        "| ours / deque |",
        "|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for window, batch, t_ours, t_floor, to_floor, t_deque, to_deque in results["fifo"]:
        out.append(
            f"| {window:,} | {batch:,} | {microseconds(t_ours)} | {microseconds(t_floor)} "
            f"| {to_floor:.3f} | {microseconds(t_deque)} | {to_deque:.2f} |"
        )
    live = results["live"]
    out += [
        "",
        "What bounds them: both copy the window into a new list of floats; the deque"
        " hands over the float objects it holds, while ours must make a new float for"
        " every sample of the window, which is the binding floor's cost as well.",
        "",
        "Cost per update (window 1,024, batch 32) spread at random over many live windows,"
        " against as many updates of one window, timed alternately in the same store:",
        "",
        "| live windows | µs per update | ratio to one window |",
        "|---:|---:|---:|",
    ]
    out += [f"| {count:,} | {microseconds(t)} | {r:.3f} |" for count, (t, r) in live.items()]
    spread = max(r for _, r in live.values())
    out += ["", f"Largest ratio: {spread:.3f} ({verdict(spread, 1.5)})."]

    memory = results["memory"]
    vector_bytes = 8 * 1_000_000
    out += [
        "",
        "## Peak memory",
        "",
        "Extra peak resident memory of one call on a list of 10^6 floats, in a fresh",
        "process, against the 8,000,000 bytes of one temporary vector of doubles.",
        "",
        "| call | extra peak (bytes) | in vectors of 10^6 doubles |",
        "|---|---:|---:|",
    ]
    out += [
        f"| {what} | {extra:,.0f} | {extra / vector_bytes:.2f} |" for what, extra in memory.items()
    ]

    out += [
        "",
        "## Accuracy",
        "",
        "Error in units in the last place of the correctly rounded result (`math.fsum`",
        "for the sum, exact rational arithmetic for the mean), n = 100,000. `vector_sum`",
        "and `average` add left to right like a plain loop; built-in `sum` compensates",
        "(since 3.12), `numpy.sum` adds pairwise, `fmean` divides a correctly rounded sum.",
        "",
        "| input | condition number | sum: "
        + " | ".join(results["accuracy"][0][2])
        + " | mean: "
        + " | ".join(results["accuracy"][0][3])
        + " |",
        "|---|---:|" + "---:|" * 6,
    ]
    for label, condition, sums, means in results["accuracy"]:
        out.append(
            f"| {label} | {condition:.3g} | "
            + " | ".join(f"{v:,.1f}" for v in sums.values())
            + " | "
            + " | ".join(f"{v:,.1f}" for v in means.values())
            + " |"
        )
    out += ["", "![benchmarks](benchmarks.png)", ""]
    (DOCS / "benchmarks.md").write_text("\n".join(out))


def write_plot(results):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(2, 2, figsize=(13, 9.5))
    for ax, key, title in (
        (axes[0, 0], "sum", "vector_sum and peers"),
        (axes[0, 1], "average", "average and peers"),
    ):
        for peer, times in results[key].items():
            sizes = sorted(times)
            ax.loglog(
                sizes,
                [times[n] / n for n in sizes],
                marker="o",
                markersize=3,
                label=peer,
                linewidth=2.5 if peer.startswith(("vector_sum", "average")) else 1.2,
            )
        ax.set(title=title, xlabel="list length n", ylabel="seconds per element")
        ax.legend(fontsize=7)
        ax.grid(True, which="major", alpha=0.3)

    ax = axes[1, 0]
    labels = [f"{name}\n{size}" for name, size, *_ in results["floor"]]
    values = [row[5] for row in results["floor"]]
    ax.bar(range(len(values)), values, color="tab:blue")
    for i, row in enumerate(results["floor"]):
        if row[2]:
            ax.hlines(row[2], i - 0.4, i + 0.4, colors="tab:red")
    ax.axhline(1.0, color="black", linewidth=0.8)
    ax.set_xticks(range(len(values)), labels, fontsize=6, rotation=30, ha="right")
    ax.set(title="our share: time / binding floor (red: target)", ylabel="ratio")

    ax = axes[1, 1]
    live = results["live"]
    ax.semilogx(list(live), [r for _, r in live.values()], marker="o", label="fifo_window_buffer")
    ax.axhline(1.5, color="tab:red", linewidth=1, label="target")
    ax.set(
        title="FIFO update (1,024 / 32) over live windows, against one window",
        xlabel="live windows",
        ylabel="time / time of updates to one window",
        ylim=(0, 2),
    )
    ax.legend(fontsize=8)
    fig.suptitle(results["machine"], fontsize=8)
    fig.tight_layout()
    fig.savefig(DOCS / "benchmarks.png", dpi=110)


def main():
    import build

    build.build()
    floor = build.binding_floor()
    results = {"machine": machine()}
    progress("binding floor")
    results["floor"] = floor_ratios(floor)
    progress("native bounds")
    results["native"] = native_ratios(build.native_bench())
    progress("vector_sum peers")
    results["sum"] = peer_times(lambda x, n: sum_peers(x, np.asarray(x)))
    progress("average peers")
    results["average"] = peer_times(average_peers)
    progress("fifo")
    results["fifo"] = fifo_peers(floor)
    results["live"] = fifo_over_live_windows()
    progress("peak memory")
    results["memory"] = peak_memory()
    progress("accuracy")
    results["accuracy"] = accuracy()
    DOCS.mkdir(exist_ok=True)
    write_markdown(results)
    write_plot(results)
    print((DOCS / "benchmarks.md").read_text())


if __name__ == "__main__":
    main()
