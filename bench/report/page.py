"""Writes the benchmark page from the measured JSON, and the README's figures.

    .venv/bin/python bench/report/page.py RESULTS PAGE [--readme README]

One function per section of the page. Every ratio is ours / peer: below 1 we
are faster. A median is followed by the interquartile range of its rounds.
With --readme, the blocks of README between `<!-- rendered: NAME -->` and
`<!-- end rendered -->` are written from the same results, so the README
copies no figure by hand.
"""

import argparse
import json
import math
import pathlib
import re
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))  # bench/: names.py
import names as n
from names import LABELS, TARGETS, Case


def spread(figure, digits=2):
    return f"{figure['median']:.{digits}f} ({figure['low']:.{digits}f}–{figure['high']:.{digits}f})"


def micro(seconds):
    return f"{seconds * 1e6:,.2f}"


def verdict(value, case, key):
    target = TARGETS.get((case, key))
    if target is None:
        return ""
    return f"{'met' if value <= target else 'MISSED'} (≤ {target})"


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    return lines + ["| " + " | ".join(map(str, row)) + " |" for row in rows]


def at(times, peer, count):
    """The row of `peer` measured nearest to `count` elements (quick runs
    measure fewer sizes)."""
    return min(times[peer], key=lambda row: abs(math.log(row["n"] / count)))


def power(count):
    exponent = round(math.log10(count))
    return f"10{str(exponent).translate(SUPERSCRIPTS)}" if count == 10**exponent else f"{count:,}"


SUPERSCRIPTS = str.maketrans("0123456789", "⁰¹²³⁴⁵⁶⁷⁸⁹")


def ratio_at(times, peer, count, text):
    """Ours / peer nearest `count` elements, saying where: 1.5x `sum` at 10^3."""
    row = at(times, peer, count)
    return f"{row['ours_to_peer']['median']:.2g}× {text} at {power(row['n'])}"


def header(results):
    m = results["machine"]
    return [
        "# Benchmarks",
        "",
        "Written by `.venv/bin/nox -s bench`: `bench/measure.py` measures into",
        "[benchmarks.json](benchmarks.json), `bench/report/page.py` writes this page and",
        "`bench/report/plots.py` its plots. Every ratio is ours / peer (below 1, we are faster),",
        "measured alternately in the same run; a median is followed by the interquartile",
        "range of its rounds.",
        "",
        f"Measured on CPython {m['python']}, pybind11 {m['pybind11']}, NumPy {m['numpy']};",
        f"{m['cpu']}, {m['cores']} cores, {m['platform']}; {m['date']}.",
    ]


def when_to_use_which(results):
    s, a = results[Case.SUM]["peers"], results[Case.AVERAGE]["peers"]
    fifo = min(results[Case.FIFO], key=lambda r: (r["window"] != 1024, r["batch"] != 32))
    ill = next(row for row in results[Case.ACCURACY] if row["input"] == n.ILL_CONDITIONED)
    policy = results[Case.WINDOWED_MEANS]["policies"][n.BATCH_5]
    cross = policy["crossover"][n.NUMPY_RING]
    rows = [
        (
            "sum of a list of floats",
            f"{ratio_at(s, n.BUILTIN_SUM, 1_000, '`sum`')},"
            f" {ratio_at(s, n.BUILTIN_SUM, 1_000_000, '`sum`')};"
            f" {ratio_at(s, n.PYTHON_LOOP, 1_000_000, 'a Python loop')}",
            "you need the bits a plain C loop gives; otherwise `sum` or `math.fsum` is faster"
            " and more exact",
        ),
        (
            "sum of a NumPy array",
            ratio_at(s, n.NUMPY_SUM_ARRAY, 1_000_000, "`numpy.sum(a)`"),
            "never for speed: `numpy.sum` reads the array in place",
        ),
        (
            "mean and standard error of a list",
            f"{ratio_at(a, n.FMEAN_PSTDEV, 1_000, '`fmean` + `pstdev`')},"
            f" {ratio_at(a, n.FMEAN, 1_000, '`fmean` alone')},"
            f" {ratio_at(a, n.NUMPY_MEAN_ERROR, 1_000_000, 'NumPy on a list')}",
            "you want the mean and its standard error of a list in one call; `fmean`"
            " rounds its mean correctly",
        ),
        (
            "windowed means of a stream, per update",
            f"the fastest form that recomputes from the window, from {smallest_win(policy):,}"
            f" samples per window to the crossover with NumPy at about {cross or 0:,.0f};"
            " incremental forms cost less at large windows, and drift (below)",
            "windows are between those sizes and results must not depend on the stream's"
            " history; a `deque` with `statistics` below, a NumPy ring above",
        ),
        (
            "exact windowed mean and standard error, at any window",
            f"`ExactWindow`: {exact_cost(results)} per update from Python at every window"
            f" from {exact_windows(results)}; mean {exact_accuracy(results)}",
            "results must be exact and reproducible whatever the stream's history, or the"
            " window is large",
        ),
        (
            "a sliding window alone",
            f"{fifo['deque']['ratio']['median']:.1f}× `deque` + `list()`"
            f" (window {fifo['window']:,})",
            "windows must be shared by id across a process, or reach C++ too",
        ),
        (
            "sums whose terms cancel",
            f"`vector_sum` {relative(ill['sum'][n.VECTOR_SUM])} relative error,"
            f" `sum` {relative(ill['sum'][n.BUILTIN_SUM])}",
            "only when a plain loop's result is what must be reproduced",
        ),
    ]
    return [
        "",
        "## When to use which",
        "",
        *table(["task", "this module, measured", "choose this module when"], rows),
        "",
        "Windowed means of a stream, cost against accuracy:",
        "",
        *trade_table(results),
        "",
        trade_sentence(results),
    ]


def relative(error):
    return f"{error['relative']:.0e}" if error["relative"] else "exact"


INCREMENTAL = {n.RIVER_ROLLING, n.DEQUE_RUNNING_SUMS}
NOT_RECOMPUTING = INCREMENTAL | {n.EXACT_WINDOW, n.FIFO_ALONE}


def fastest_of(results):
    """The quickest implementation that recomputes the mean and the standard
    error from the window (incremental and exact forms are weighed apart, with
    their accuracy)."""
    complete = {k: v for k, v in results.items() if k not in NOT_RECOMPUTING}
    return min(complete, key=lambda k: complete[k]["seconds"]["median"])


def smallest_win(policy):
    """The smallest window at which ours is the fastest complete implementation."""
    return next(
        (row["window"] for row in policy["rows"] if fastest_of(row["results"]) == n.FIFO_AVERAGE),
        0,
    )


def windowed_section(results):
    job = results[Case.WINDOWED_MEANS]
    out = [
        "",
        "## Windowed means of a stream",
        "",
        f"One update feeds a batch into one of {job['channels']} channels' windows and takes the",
        "mean and standard error of that window. Microseconds per update; the last column",
        "is ours / the preallocated NumPy ring. The first five recompute over the window on",
        "every update; river's rolling statistics and a deque with a running sum and sum of",
        "squares update incrementally, at a cost that does not grow with the window.",
        f"Each agrees with ours to a relative {job['tolerances'][n.NUMPY_RING]:g} (NumPy adds",
        f"pairwise, `fmean` rounds once), river to {job['tolerances'][n.RIVER_ROLLING]:g};"
        " the running sums differed by up to",
        f"{largest_difference(job, n.DEQUE_RUNNING_SUMS):.1e} on these values, which lie"
        " between 0.5 and 2 (see [long streams](#accuracy-over-long-streams) for where they",
        "fail). pandas' `rolling` is left out: it recomputes over a whole series, offline.",
    ]
    for policy, data in job["policies"].items():
        keys = list(data["rows"][0]["results"])
        rows = [
            [f"{row['window']:,}", f"{row['batch']:,}"]
            + [micro(row["results"][k]["seconds"]["median"]) for k in keys]
            + [spread(row["results"][n.NUMPY_RING]["ours_to_peer"])]
            for row in data["rows"]
        ]
        out += ["", f"**{LABELS[policy]}**", ""]
        out += table(["window", "batch", *(LABELS[k] for k in keys), "ours / NumPy ring"], rows)
        out += ["", crossover_sentence(data)]
    out += [
        "",
        f"- Windows from about {smallest_win(job['policies'][n.BATCH_5]):,} samples to the"
        " crossover: use this module;",
        "  it beats NumPy, whose fixed cost per call dominates there, and a `deque`.",
        "- Past the crossover: keep a preallocated NumPy ring; our update returns the whole",
        "  window as new Python floats, which `average` then converts back.",
        "- Only the window needed: `fifo_window_buffer` alone shows what the returned copy",
        "  costs, most of ours at large windows.",
        "- The smallest windows, tens of samples: a `deque` with `statistics.fmean` is as",
        "  fast or faster; every form takes a few microseconds there.",
        "- Incremental forms (river, running sums) cost the same at every window, and win",
        "  past their crossover, at the price in accuracy and reproducibility measured in",
        "  the next section.",
        "",
        "![cost per update against window size](windowed_means.png)",
    ]
    return out


def largest_difference(job, key):
    return max(
        row["results"][key]["difference"]
        for policy in job["policies"].values()
        for row in policy["rows"]
    )


def crossover_sentence(data):
    parts = [
        f"{LABELS[k]}: {value:,.0f} samples" for k, value in data["crossover"].items() if value
    ]
    fastest = [f"{r['window']:,}: {LABELS[fastest_of(r['results'])]}" for r in data["rows"]]
    return (
        "Measured crossover, where ours / peer passes 1: "
        + ("; ".join(parts) or "none in the range")
        + ". Fastest form that recomputes, at each window: "
        + "; ".join(fastest)
        + "."
    )


def scale_out_rows(results):
    job = results[Case.SCALE_OUT]
    keys = list(job["rows"][0]["results"])
    rows = []
    for row in job["rows"]:
        cells = [f"{row['window']:,}"]
        for k in keys:
            r = row["results"][k]
            cells.append(f"{r['updates_per_second']:,.0f} / {r['cpu_per_update'] * 1e6:,.1f}")
        rows.append(cells)
    return table(["window", *(f"{LABELS[k]}: updates/s / CPU µs" for k in keys)], rows)


def scale_out_verdict(results):
    """Where two workers outrun one process, and what the routing process costs."""
    job = results[Case.SCALE_OUT]
    if n.DASK_TWO_WORKERS not in job["rows"][0]["results"]:
        return "Only one worker was measured."
    wins = [
        row["window"]
        for row in job["rows"]
        if row["results"][n.DASK_TWO_WORKERS]["updates_per_second"]
        > row["results"][n.ONE_PROCESS]["updates_per_second"]
    ]
    routing = max(r["results"][n.DASK_TWO_WORKERS]["routing_cpu_per_update"] for r in job["rows"])
    where = f"from a window of {min(wins):,} samples" if wins else "at none of the windows measured"
    return (
        f"Two workers outrun one process {where}. The routing process spends up to"
        f" {routing * 1e6:,.1f} µs of CPU per update whatever the window (packing, Dask's"
        " messages, its scheduler): scaling out pays when the work per update is larger"
        " than that. Another machine adds its cores to the workers' side; the routing"
        f" side stays one process, which bounds the rate at about {1 / routing:,.0f} updates/s."
    )


def scale_out_section(results):
    job = results[Case.SCALE_OUT]
    return [
        "",
        "## Many processes: the windowed job on Dask",
        "",
        f"[examples/dask_windows.py](../examples/dask_windows.py): {job['streams']} streams,"
        f" batches of {job['batch']}, rounds of up to 1,024 updates, local worker processes on",
        "this machine's cores, against one process running the same job with the module.",
        "Updates per second, and CPU microseconds per update summed over every process",
        "(the routing process with its scheduler, and the workers).",
        "",
        *scale_out_rows(results),
        "",
        scale_out_verdict(results),
    ]


def final_errors(results, stream):
    """Each implementation's largest relative error at the stream's checkpoints."""
    rows = results[Case.STREAM_ACCURACY]["streams"][stream]
    return {
        key: {q: max(row["errors"][key][q] for row in rows) for q in ("mean", "standard_error")}
        for key in rows[0]["errors"]
    }


def exact_cost(results):
    rows = results[Case.EXACT_WINDOW]["python"]
    low = min(r["list"]["median"] for r in rows)
    high = max(r["list"]["median"] for r in rows)
    return f"{micro(low)}–{micro(high)} µs"


def exact_windows(results):
    rows = results[Case.EXACT_WINDOW]["python"]
    return f"{rows[0]['window']:,} to {rows[-1]['window']:,}"


def exact_accuracy(results):
    a = results[Case.EXACT_WINDOW]["accuracy"]
    return (
        f"{a['mean_ulps']:g} ulp and standard error {a['standard_error_ulps']:.2g} ulp from the"
        f" exact values after {a['updates']:,} updates"
    )


def exact_targets(results):
    job = results[Case.EXACT_WINDOW]
    accuracy = job["accuracy"]
    after = f"after {accuracy['updates']:,} updates"
    rows = [
        (
            "update from Python, batch of 5, every window",
            "python_update_us",
            "µs",
            max(r["list"]["median"] for r in job["python"]) * 1e6,
        ),
        (
            "native update, per sample",
            "native_ns_per_sample",
            "ns",
            max(r["exact_update"] for r in job["native"]),
        ),
        (f"mean {after}", "mean_ulps", "ulp", accuracy["mean_ulps"]),
        (f"standard error {after}", "standard_error_ulps", "ulp", accuracy["standard_error_ulps"]),
    ]
    cells = []
    for what, key, unit, value in rows:
        target = TARGETS[Case.EXACT_WINDOW, key]
        met = "met" if value <= target else "MISSED"
        cells.append([what, f"{value:.3g} {unit}", f"≤ {target:g} {unit}: {met}"])
    return table(["measure", "measured", "target"], cells)


def exact_update_rows(job):
    """Per window: µs per update() from a list and from a NumPy array."""
    return [
        [f"{r['window']:,}", micro(r["list"]["median"]), micro(r["numpy"]["median"])]
        for r in job["python"]
    ]


def exact_user_table(results):
    """For the README: what an update costs, and how exact it is."""
    job = results[Case.EXACT_WINDOW]
    header = ["window", "µs per update, from a list", "µs per update, from a NumPy array"]
    return [
        *table(header, exact_update_rows(job)),
        "",
        f"Each update adds a batch of {job['batch']} and returns the mean and the standard"
        f" error. Mean {exact_accuracy(results)}. The table at the top of this page sets"
        " `ExactWindow` beside river and running sums.",
    ]


def exact_section(results):
    job = results[Case.EXACT_WINDOW]
    rows = exact_update_rows(job)
    native_rows = [
        [
            r["shape"].replace("/", ", batch "),
            f"{r['exact_update']:.1f}",
            f"{r['exact_update_query']:,.0f}",
        ]
        for r in job["native"]
    ]
    return [
        "",
        "## Exact windows",
        "",
        "`sondrel_core.ExactWindow` keeps exact fixed-point sums of the window's values and",
        "of their squares, so an update costs the batch, whatever the window, and the mean and",
        "standard error are rounded once from the exact values. Targets:",
        "",
        *exact_targets(results),
        "",
        f"Microseconds per `update()` of a batch of {job['batch']} into a full window, which",
        "returns the mean and the standard error, from a list and from a NumPy array (read",
        "in place):",
        "",
        *table(["window", "list (µs)", "NumPy array (µs)"], rows),
        "",
        "Natively (`bench/native/native_bench.cpp`): nanoseconds per sample of a steady",
        "update, and per update that also takes the mean and the standard error, as",
        "`update()` does:",
        "",
        *table(["window", "update (ns per sample)", "update, mean and error (ns)"], native_rows),
    ]


ROLLING_DATA = {
    "near_1e6": "10⁶ + N(0, 1)",
    "standard_normal": "N(0, 1)",
    "integers": "integers −50 to 49",
    "mixed": "±10^U(−300, 300)",
}
ROLLING_INPUTS = {
    "near_1e6": "10⁶ + N(0, 0.01)",
    "constant_after_a_spike": "10⁶ + 0.1 held for the whole window, after a spike of 10¹⁵"
    " (the exact std is 0: the error shown is the std itself)",
    "after_a_spike": "1 + N(0, 0.001), after a spike of 10¹²",
    "near_1e-9": "10⁻⁹ + N(0, 10⁻¹²)",
}
ROLLING_PEERS = ["pandas", "polars", "bottleneck"]


def rolling_speed_rows(job):
    """Per input and window: ns per value of each, and ours / each peer."""
    rows = []
    for r in job["speed"]:
        ns = r["ns_per_value"]
        paths = r["paths"]
        rows.append(
            [
                ROLLING_DATA[r["data"]],
                f"{r['window']:,}",
                f"{ns['ours']['median']:.0f}",
                *(f"{ns[p]['median']:.0f}" for p in ROLLING_PEERS),
                *(f"{r['ratio'][p]['median']:.2f}" for p in ROLLING_PEERS),
                f"{100 * paths['exact']:.0f} %",
            ]
        )
    return rows


def rolling_speed_header():
    return [
        "values",
        "window",
        "ours (ns per value)",
        *(f"{p} (ns)" for p in ROLLING_PEERS),
        *(f"ours / {p}" for p in ROLLING_PEERS),
        "exact path",
    ]


def rolling_ratio_range(job, data, peer):
    ratios = [r["ratio"][peer]["median"] for r in job["speed"] if r["data"] == data]
    return f"{min(ratios):.2f}–{max(ratios):.2f}"


def rolling_user_table(results):
    """For the README: what rolling() costs beside pandas, polars and bottleneck."""
    job = results[Case.ROLLING]
    counts = {ROLLING_DATA[r["data"]]: r["count"] for r in job["speed"]}
    sizes = ", ".join(f"{count:,} of {data}" for data, count in counts.items())
    return [
        *table(rolling_speed_header(), rolling_speed_rows(job)),
        "",
        f"ns per value for the mean and the standard deviation (ours gives the standard"
        f" error too) over {sizes} values, each figure the median of rounds that alternate"
        " the four. The last column is the share of positions left to the exact sums.",
    ]


def dask_verdict(rates):
    """Whether two workers beat one process, where the partitions already lie."""
    gain = rates["dask_2"] / rates["one_process"]
    if gain > 1:
        return f"two workers, each on partitions it holds, compute {gain:.1f}× as fast"
    return f"the transfers cost more than two workers gain: {gain:.2f}× one process's rate"


def rolling_section(results):
    job = results[Case.ROLLING]
    keyed, dask, memory = job["by_key"], job["dask"], job["memory"]
    rates = dask["values_per_second"]
    accuracy_rows = [
        [
            ROLLING_INPUTS[r["input"]],
            *(f"{r['std_relative_error'][k]:.1e}" for k in ["ours", *ROLLING_PEERS]),
        ]
        for r in job["accuracy"]["inputs"]
    ]
    starts = job["accuracy"]["two_starts"]
    accuracy_rows.append(
        [
            "the same window reached from two starting points",
            *(f"{starts[k]:.1e}" for k in ["ours", *ROLLING_PEERS]),
        ]
    )
    return [
        "",
        "## Rolling statistics over arrays",
        "",
        "`sondrel_core.rolling(values, window)` against pandas'"
        " `s.rolling(w, min_periods=1).mean()` and `.std()`, polars' `rolling_mean` and"
        " `rolling_std` (`min_samples=1`) and bottleneck's `move_mean` and `move_std`"
        " (`min_count=1`), each measured in the same rounds (`bench/cases/rolling.py`):",
        "",
        *table(rolling_speed_header(), rolling_speed_rows(job)),
        "",
        f"Per key: `rolling_by_key` over {keyed['count']:,} rows of {keyed['keys']:,} keys at"
        f" window {keyed['window']} costs {keyed['ns_per_value']['ours']['median']:.0f} ns per"
        f" row, pandas' `groupby(key)[value].rolling(w)` mean and std"
        f" {keyed['ns_per_value']['pandas']['median']:.0f} (ours / pandas"
        f" {spread(keyed['ratio'])}).",
        "",
        f"On Dask ({dask['count']:,} values in {dask['partitions']} partitions, window"
        f" {dask['window']}, worker processes on this machine): {rates['dask_1'] / 1e6:.1f}"
        f" million values per second on one worker and {rates['dask_2'] / 1e6:.1f} on two,"
        f" against {rates['one_process'] / 1e6:.1f} million for `rolling` in one process"
        f" ({dask_verdict(rates)}). No cluster of several machines was measured.",
        "",
        f"Memory: beyond its three result arrays, `rolling` over {memory['count']:,} values"
        f" raised the peak resident size by {memory['bytes'] / 1e6:.1f} MB"
        " (`bench/probes/probe_rolling_peak.py`, a fresh process).",
        "",
        "Relative error of the last window's standard deviation against the exact value:",
        "",
        *table(["input, window 300", "ours", *ROLLING_PEERS], accuracy_rows),
    ]


def stream_accuracy_section(results):
    job = results[Case.STREAM_ACCURACY]
    out = [
        "",
        "## Accuracy over long streams",
        "",
        f"{job['updates']:,} updates of {job['batch']} values into a window of"
        f" {job['window']}; at a few checkpoints, each",
        "implementation's mean and standard error against the exact values of the window's",
        "contents (rational arithmetic, rounded once). Largest relative error over the",
        "checkpoints:",
    ]
    for stream in job["streams"]:
        errors = final_errors(results, stream)
        cells = [
            [LABELS[key], f"{e['mean']:.1e}", f"{e['standard_error']:.1e}"]
            for key, e in errors.items()
        ]
        out += ["", f"**{LABELS[stream]}**", ""]
        out += table(["implementation", "mean", "standard error"], cells)
    identical = all(row["ours_equals_two_pass"] for rows in job["streams"].values() for row in rows)
    out += [
        "",
        "Ours recomputes from the window on every update, so its result is a function of the",
        "window's contents alone:",
        (
            "at every checkpoint it equals, bit for bit, a plain two-pass loop over the window,"
            if identical
            else "it DIFFERED from a plain two-pass loop at a checkpoint,"
        ),
        "whatever came before; so does `ExactWindow`, exact to the last bit. river and the",
        "running sums carry state from the whole stream: their results depend on its",
        "history. The running sums cancel in",
        "Σx² − n·mean² when the values sit far from 0, and after a step down they keep the",
        "rounding errors of the large values they once held; river's updates drift far less.",
    ]
    return out


def trade_table(results):
    """Cost per update by window and error after a long stream, per implementation."""
    policy = results[Case.WINDOWED_MEANS]["policies"][n.BATCH_5]
    windows = [row["window"] for row in policy["rows"]]
    shown = [w for w in windows if w in (30, 300, 3_000, 30_000)] or windows
    level, step = final_errors(results, n.LEVEL_1E6), final_errors(results, n.STEP_DOWN)
    rows = []
    for key in level:
        seconds = {
            row["window"]: row["results"][key]["seconds"]["median"] for row in policy["rows"]
        }
        rows.append(
            [
                LABELS[key],
                *(micro(seconds[w]) for w in shown),
                f"{level[key]['standard_error']:.0e}",
                f"{step[key]['standard_error']:.0e}",
                "the whole stream" if key in INCREMENTAL else "the window alone",
            ]
        )
    header_cells = [
        "implementation",
        *(f"µs per update, window {w:,}" for w in shown),
        "SE error near 10⁶",
        "SE error after a step",
        "result depends on",
    ]
    return table(header_cells, rows)


def where_cheaper(policy, key):
    """Where `key` costs less per update than ours: past the crossover, at
    every window measured, or at none."""
    crossover = policy["crossover"][key]
    if crossover:
        return f"beyond about {crossover:,.0f} samples per window"
    first = policy["rows"][0]["results"][key]["ours_to_peer"]["median"]
    return "at every window measured" if first > 1 else "at no window measured"


def trade_sentence(results):
    policy = results[Case.WINDOWED_MEANS]["policies"][n.BATCH_5]
    updates = results[Case.STREAM_ACCURACY]["updates"]
    return (
        f"Per update (batch 5), river's rolling statistics cost less than ours"
        f" {where_cheaper(policy, n.RIVER_ROLLING)}, and running sums"
        f" {where_cheaper(policy, n.DEQUE_RUNNING_SUMS)}. They pay in accuracy and"
        f" reproducibility: after {updates:,} updates their results depend on the stream's"
        " history, the running sums lose most digits of the standard error on values near 10⁶,"
        " and river drifts from the exact value, where ours stays a plain loop's result over"
        " the window. `sondrel_core.ExactWindow` has neither cost: O(batch) per update, and"
        " a mean and standard error exact to the last bit over the window; it costs less than"
        f" ours {where_cheaper(policy, n.EXACT_WINDOW)}."
    )


def peer_section(results, case, title, subject, note):
    job = results[case]
    times = job["peers"]
    sizes = [row["n"] for row in times[subject]]
    rows = []
    for peer, series in times.items():
        cells = [micro(row["seconds"]["median"]) for row in series]
        cells += [""] * (len(sizes) - len(cells))
        last = series[-1]["ours_to_peer"] if peer != subject else None
        rows.append([LABELS[peer], *cells, spread(last) if last else "", f"{series[-1]['n']:,}"])
    return [
        "",
        f"## {title}",
        "",
        "Microseconds per call on a list of floats (`statistics` stops at "
        f"{job['statistics_cap']:,}); the last columns give ours / peer at the largest size.",
        "",
        *table(["peer", *(f"{size:,}" for size in sizes), "ours / peer", "at n"], rows),
        "",
        note,
    ]


SUM_NOTE = (
    "What bounds them: `sum` and `fsum` read the list's float objects in place, while every"
    " call of ours first copies the list into a vector of doubles (pybind11's conversion,"
    " most of our time). An ndarray is read one NumPy scalar at a time, so `a.tolist()`"
    " is faster up to about 10⁵ elements. `numpy.sum` on a ready array reads contiguous"
    " doubles with pairwise SIMD additions that a left-to-right sum may not use."
)
AVERAGE_NOTE = (
    "What bounds them: `fmean` makes one pass over the float objects; `pstdev` computes in"
    " exact fractions, which makes the `statistics` pairs slow; ours copies the list once,"
    " then makes two passes over contiguous doubles; NumPy pays its list conversion."
)


def growth_section(results):
    job = results[Case.GROWTH]
    plain = {row["n"]: row for row in job["plain"]}
    huge = {row["n"]: row for row in job["hugetlb"]}
    rows = [
        [
            f"{size:,}",
            f"{plain[size]['faults_per_call']:,.0f}",
            f"{8 * size / 4096:,.0f}",
            f"{plain[size]['ours_to_sum']:.2f}",
            f"{huge[size]['faults_per_call']:,.0f}",
            f"{huge[size]['ours_to_sum']:.2f}",
        ]
        for size in plain
    ]
    return [
        "",
        "## How the cost grows with size",
        "",
        "Each call copies the list into a new vector of n doubles. glibc reuses heap memory",
        "for blocks below its mmap threshold, which adapts up to 32 MiB, but serves a larger",
        "block with a fresh `mmap` on every call: at 10⁷ elements (80 MB) each call touches",
        "8n bytes of new pages, one minor page fault per 4 KiB page, which bounds the faults",
        "per call, and `vector_sum` / `sum` grows. Setting",
        "`GLIBC_TUNABLES=glibc.malloc.hugetlb=1` in the environment makes",
        "glibc ask for transparent huge pages for such blocks (2 MiB pages, here with the",
        f"kernel's setting `{job['transparent_huge_pages']}`), which cuts the faults. The",
        "module never changes the process's allocator settings itself; this is the user's",
        "choice. Faults per call from `resource.getrusage` (`ru_minflt`), fresh process each:",
        "",
        *table(
            [
                "n",
                "faults per call",
                "pages of 4 KiB in 8n bytes",
                "ours / `sum`",
                "faults with hugetlb=1",
                "ours / `sum` with hugetlb=1",
            ],
            rows,
        ),
    ]


def fifo_section(results):
    rows = [
        [
            f"{r['window']:,}",
            f"{r['batch']:,}",
            micro(r["floor"]["subject"]["median"]),
            spread(r["floor"]["ratio"], 3),
            micro(r["deque"]["peer"]["median"]),
            spread(r["deque"]["ratio"]),
        ]
        for r in results[Case.FIFO]
    ]
    return [
        "",
        "## FIFO updates",
        "",
        "A steady update (the window already full) against the binding floor and against",
        "`collections.deque(maxlen=window)` extended by the batch and turned into a list.",
        "",
        *table(
            ["window", "batch", "ours (µs)", "ours / floor", "deque + list (µs)", "ours / deque"],
            rows,
        ),
        "",
        "What bounds them: both copy the window into a new list of floats; the deque hands over"
        " the float objects it holds, while ours must make a new float for every sample of the"
        " window, which is the binding floor's cost as well.",
    ]


def accuracy_section(results):
    first = results[Case.ACCURACY][0]
    keys = [*first["sum"], *first["mean"]]
    rows = [
        [LABELS[row["input"]], f"{row['condition']:.3g}"]
        + [
            f"{e['ulps']:,.1f} ulp ({e['relative']:.1e})"
            for e in [*row["sum"].values(), *row["mean"].values()]
        ]
        for row in results[Case.ACCURACY]
    ]
    nist = results[Case.NIST]
    methods = list(nist[0]["mean"])
    nist_rows = [
        [row["set"], f"{row['n']:,}"]
        + [f"{v:.1f}" for v in row["mean"].values()]
        + [f"{v:.1f}" for v in row["standard_error"].values()]
        for row in nist
    ]
    return [
        "",
        "## Accuracy",
        "",
        "Error against the correctly rounded result (`math.fsum` for the sum, exact rational",
        f"arithmetic for the mean), n = {first['n']:,}, in units in the last place and, in",
        "brackets, relative. `vector_sum` and `average` add left to right like a plain loop;",
        "built-in `sum` compensates (since 3.12), `numpy.sum` adds pairwise, `fmean` rounds",
        "once.",
        "",
        *table(["input", "condition number", *(LABELS[k] for k in keys)], rows),
        "",
        "Correct significant digits (at most 15) on NIST's StRD univariate sets NumAcc1 to",
        "NumAcc4, generated from their published definitions, against their certified mean",
        "and the standard error derived from their certified standard deviation s,",
        "s·√(n − 1) / n. `statistics` is `fmean` with `pstdev`, NumPy `mean` with `std`.",
        "NumAcc3 and NumAcc4 bound every implementation alike: their decimal values have no",
        "exact binary form, so deviations of 0.1 around 10⁶ and 10⁷ carry relative errors of",
        "about 10⁻⁹ and 10⁻⁸ before any arithmetic is done.",
        "",
        *table(
            [
                "set",
                "n",
                *(f"mean: {LABELS[m]}" for m in methods),
                *(f"error: {LABELS[m]}" for m in methods),
            ],
            nist_rows,
        ),
    ]


def memory_section(results):
    vector_bytes = 8 * 1_000_000
    rows = [
        [what, f"{extra:,.0f}", f"{extra / vector_bytes:.2f}"]
        for what, extra in results[Case.MEMORY].items()
    ]
    return [
        "",
        "## Peak memory",
        "",
        "Extra peak resident memory of one call on a list of 10⁶ floats, in a fresh process,",
        "against the 8,000,000 bytes of one temporary vector of doubles.",
        "",
        *table(["call", "extra peak (bytes)", "in vectors of 10⁶ doubles"], rows),
    ]


def instructions_section(results):
    counts = results[Case.INSTRUCTIONS]
    floor = {row["key"]: row for row in results[Case.FLOOR]}
    rows = []
    for workload, r in counts.items():
        wall = floor.get(FLOOR_ROW_OF.get(workload))
        rows.append(
            [
                workload,
                f"{r['ours']:,.0f}",
                f"{r['floor']:,.0f}",
                f"{r['ratio']:.4f}",
                f"{r['limit']:.3f}",
                spread(wall["ratio"], 3) if wall else "",
            ]
        )
    return [
        "",
        "## For maintainers: instructions per call, guarded",
        "",
        "Instructions per call of ours and of the binding floor, counted by callgrind",
        "(`bench/instructions.py`), beside the wall-clock ratio of the next section where",
        "one was timed. The test job's `instruction_guard` step fails when a ratio passes",
        "its limit. It guards the counts, not the clock: counts repeat to four decimals",
        "run after run, on a loaded machine too, while wall-clock ratios of the same call",
        "ranged from 1.1 to 2.8 on these shared machines, and an extra copy of a window",
        "(+0.6 % instructions) is lost in that noise. Counts miss what the clock sees of",
        "caches and page faults: those stay on this page.",
        "",
        *table(
            ["workload", "ours", "floor", "ours / floor", "limit", "wall clock ours / floor"],
            rows,
        ),
    ]


FLOOR_ROW_OF = {
    "vector_sum_1e3": "vector_sum_1e3",
    "vector_sum_1e5": "vector_sum_1e5",
    **{
        f"average_{m}": f"average_{m}_1e5"
        for m in ("arithmetic", "weighted", "harmonic", "geometric")
    },
    "fifo": "fifo_1024_32",
}


def floor_input(row):
    if "n" in row:
        return f"n = {row['n']:,}"
    return f"window {row['window']:,}, batch {row['batch']:,}"


def floor_section(results):
    rows = [
        [
            row["key"],
            floor_input(row),
            micro(row["subject"]["median"]),
            micro(row["peer"]["median"]),
            spread(row["ratio"], 3),
            verdict(row["ratio"]["median"], Case.FLOOR, row["key"]),
        ]
        for row in results[Case.FLOOR]
    ]
    return [
        "",
        "## For maintainers: our share of a call, against the binding floor",
        "",
        "The floor is a benchmark-only extension built with the same pybind11 and flags, whose",
        "functions take and return the same types without doing the work; its signature lines",
        "are checked against ours before measuring. The ratio is what our code adds.",
        "",
        *table(["case", "input", "ours (µs)", "floor (µs)", "ours / floor", "target"], rows),
    ]


def native_section(results):
    rows = [
        [
            r["operation"],
            r["size"],
            f"{r['ours_ns']:,.1f}",
            f"{r['bound_ns']:,.1f}",
            f"{r['ours_ns'] / r['bound_ns']:.3f}",
            verdict(r["ours_ns"] / r["bound_ns"], Case.NATIVE, r["operation"]),
        ]
        for r in results[Case.NATIVE]
    ]
    live_rows = results[Case.LIVE_WINDOWS]
    live = [
        [f"{r['count']:,}", micro(r["per_update"]["median"]), spread(r["ratio"], 3)]
        for r in live_rows
    ]
    largest = max(r["ratio"]["median"] for r in live_rows)
    return [
        "",
        "## For maintainers: native level, against the hardware bound",
        "",
        "`vector_sum` is bounded by one dependent double addition per element; a steady FIFO",
        "update by one block move of the window plus allocating and copying the result.",
        "",
        *table(["operation", "size", "ours (ns)", "bound (ns)", "ours / bound", "target"], rows),
        "",
        "Updates (window 1,024, batch 32) spread at random over many live windows, against as",
        "many updates of one window, timed alternately in the same store:",
        "",
        *table(["live windows", "µs per update", "ours / one window"], live),
        "",
        f"Largest ratio: {largest:.3f} ({verdict(largest, Case.LIVE_WINDOWS, 'ratio')}).",
    ]


def page(results):
    sections = [
        header(results),
        when_to_use_which(results),
        windowed_section(results),
        stream_accuracy_section(results),
        exact_section(results),
        rolling_section(results),
        scale_out_section(results),
        peer_section(
            results, Case.SUM, "`vector_sum` against Python peers", n.VECTOR_SUM, SUM_NOTE
        ),
        peer_section(
            results,
            Case.AVERAGE,
            "`average` against Python peers",
            n.AVERAGE_ARITHMETIC,
            AVERAGE_NOTE,
        ),
        growth_section(results),
        fifo_section(results),
        accuracy_section(results),
        memory_section(results),
        instructions_section(results),
        floor_section(results),
        native_section(results),
        ["", "![benchmarks](benchmarks.png)", ""],
    ]
    return "\n".join(line for section in sections for line in section)


# --- the README's figures -------------------------------------------------------------


def numpy_users_table(results):
    times = results[Case.SUM]["peers"]
    sizes = [row["n"] for row in times[n.VECTOR_SUM] if row["n"] >= 1_000]
    keys = [n.VECTOR_SUM_ARRAY, n.VECTOR_SUM_TOLIST, n.VECTOR_SUM, n.NUMPY_SUM_ARRAY]
    header_cells = [
        "`vector_sum(a)`",
        "`vector_sum(a.tolist())`",
        "`vector_sum(x)`, a list",
        "`numpy.sum(a)`",
    ]
    rows = [
        [power(size), *(duration(at(times, k, size)["seconds"]["median"]) for k in keys)]
        for size in sizes
    ]
    return table(["n", *header_cells], rows)


def duration(seconds):
    """Two significant digits, in ms or µs: "7.7 µs", "110 µs", "37 ms"."""
    value, unit = (seconds * 1e3, "ms") if seconds >= 1e-3 else (seconds * 1e6, "µs")
    decimals = max(0, 1 - math.floor(math.log10(value)))
    return f"{round(value, decimals):,.{decimals}f} {unit}"


def windowed_crossover(results):
    crossovers = [
        policy["crossover"][n.NUMPY_RING]
        for policy in results[Case.WINDOWED_MEANS]["policies"].values()
        if policy["crossover"][n.NUMPY_RING]
    ]
    if not crossovers:
        return ["No crossover with NumPy was measured."]
    low, high = f"{min(crossovers):,.0f}", f"{max(crossovers):,.0f}"
    up_to, by_batch = (low, "") if low == high else (f"{low} to {high}", " (by batch size)")
    return [
        f"For windowed means of a stream, an update here beats a NumPy ring up to"
        f" {up_to} samples per window{by_batch} and loses beyond,"
        " since every update returns the window as Python floats."
    ]


README_BLOCKS = {
    "numpy-users": numpy_users_table,
    "windowed-trade": lambda results: [*trade_table(results), "", trade_sentence(results)],
    "exact-cost": exact_user_table,
    "rolling-cost": rolling_user_table,
    "windowed-crossover": windowed_crossover,
    "scale-out": lambda results: [*scale_out_rows(results), "", scale_out_verdict(results)],
}
BLOCK = re.compile(r"(<!-- rendered: ([\w-]+) -->\n)(.*?)(<!-- end rendered -->)", re.DOTALL)


def render_readme(readme_text, results):
    def block(match):
        lines = README_BLOCKS[match.group(2)](results)
        return match.group(1) + "\n".join(lines) + "\n" + match.group(4)

    return BLOCK.sub(block, readme_text)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("results", type=pathlib.Path)
    parser.add_argument("page", type=pathlib.Path)
    parser.add_argument("--readme", type=pathlib.Path)
    args = parser.parse_args()
    results = json.loads(args.results.read_text())
    args.page.write_text(page(results))
    if args.readme:
        args.readme.write_text(render_readme(args.readme.read_text(), results))


if __name__ == "__main__":
    main()
