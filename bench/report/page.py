"""Writes the measured figures into the benchmark page, the README and the
reference pages that show figures.

    .venv/bin/python bench/report/page.py RESULTS DOCUMENT ...

Each document is its own template: its prose is written there, and each
table or sentence that states a measured figure stands between
`<!-- rendered: NAME -->` and `<!-- end rendered -->`, which this writes
afresh, in place, from the results: no figure is copied by hand. One
function per block, named in BLOCKS. Every ratio is ours / peer: below 1 we
are faster. A median is followed by the interquartile range of its rounds.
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


def machine(results):
    m = results["machine"]
    return [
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
            f"the fastest form that recomputes from the window, from"
            f" {policy['ours_fastest_from']:,}"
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
    return table(["task", "this module, measured", "choose this module when"], rows)


def relative(error):
    return f"{error['relative']:.0e}" if error["relative"] else "exact"


def windowed_intro(results):
    job = results[Case.WINDOWED_MEANS]
    return [
        f"One update feeds a batch into one of {job['channels']} channels' windows and takes the",
        "mean and standard error of that window. Microseconds per update; the last column",
        "is ours / the preallocated NumPy ring. The first five recompute over the window on",
        "every update; river's rolling statistics and a deque with a running sum and sum of",
        "squares update incrementally, at a cost that does not grow with the window.",
        f"Each agrees with ours to a relative {job['tolerances'][n.NUMPY_RING]:g} (NumPy adds",
        f"pairwise, `fmean` rounds once), river to {job['tolerances'][n.RIVER_ROLLING]:g};"
        " the running sums differed by up to",
        f"{job['largest_difference'][n.DEQUE_RUNNING_SUMS]:.1e} on these values, which lie"
        " between 0.5 and 2 (see [long streams](#accuracy-over-long-streams) for where they",
        "fail). pandas' `rolling` is left out: it recomputes over a whole series, offline.",
    ]


def windowed_tables(results):
    out = []
    for policy, data in results[Case.WINDOWED_MEANS]["policies"].items():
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
    return out[1:]


def windowed_where(results):
    smallest = results[Case.WINDOWED_MEANS]["policies"][n.BATCH_5]["ours_fastest_from"]
    return [
        f"- Windows from about {smallest:,} samples to the crossover: use this module;",
        "  it beats NumPy, whose fixed cost per call dominates there, and a `deque`.",
    ]


def crossover_sentence(data):
    parts = [
        f"{LABELS[k]}: {value:,.0f} samples" for k, value in data["crossover"].items() if value
    ]
    fastest = [f"{r['window']:,}: {LABELS[r['key']]}" for r in data["fastest_recomputing"]]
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
    if "routing_cpu_per_update" not in job:
        return "Only one worker was measured."
    start, routing = job["two_workers_outrun_from"], job["routing_cpu_per_update"]
    where = f"from a window of {start:,} samples" if start else "at none of the windows measured"
    return (
        f"Two workers outrun one process {where}. The routing process spends up to"
        f" {routing * 1e6:,.1f} µs of CPU per update whatever the window (packing, Dask's"
        " messages, its scheduler): scaling out pays when the work per update is larger"
        " than that. Another machine adds its cores to the workers' side; the routing"
        f" side stays one process, which bounds the rate at about {1 / routing:,.0f} updates/s."
    )


def scale_out_intro(results):
    job = results[Case.SCALE_OUT]
    return [
        f"[examples/dask_windows.py](../examples/dask_windows.py): {job['streams']} streams,"
        f" batches of {job['batch']}, rounds of up to 1,024 updates, local worker processes on",
        "this machine's cores, against one process running the same job with the module.",
        "Updates per second, and CPU microseconds per update summed over every process",
        "(the routing process with its scheduler, and the workers).",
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


def exact_python_intro(results):
    return [
        f"Microseconds per `update()` of a batch of {results[Case.EXACT_WINDOW]['batch']} into"
        " a full window, which",
        "returns the mean and the standard error, from a list and from a NumPy array (read",
        "in place):",
    ]


def exact_python(results):
    rows = exact_update_rows(results[Case.EXACT_WINDOW])
    return table(["window", "list (µs)", "NumPy array (µs)"], rows)


def exact_native(results):
    rows = [
        [
            r["shape"].replace("/", ", batch "),
            f"{r['exact_update']:.1f}",
            f"{r['exact_update_query']:,.0f}",
        ]
        for r in results[Case.EXACT_WINDOW]["native"]
    ]
    return table(["window", "update (ns per sample)", "update, mean and error (ns)"], rows)


ROLLING_DATA = {
    "near_1e6": "10⁶ + N(0, 1)",
    "standard_normal": "N(0, 1)",
    "integers": "integers −50 to 49",
    "missing_0.1%": "10⁶ + N(0, 1), 0.1 % NaN",
    "missing_10%": "10⁶ + N(0, 1), 10 % NaN",
    "mixed": "±10^U(−300, 300)",
}
ROLLING_INPUTS = {
    "near_1e6": "10⁶ + N(0, 0.01)",
    "constant_after_a_spike": "10⁶ + 0.1 held for the whole window, after a spike of 10¹⁵"
    " (the exact std is 0: the error shown is the std itself)",
    "after_a_spike": "1 + N(0, 0.001), after a spike of 10¹²",
    "near_1e-9": "10⁻⁹ + N(0, 10⁻¹²)",
}
ROLLING_PEERS = ["pandas", "polars", "bottleneck", "numbagg"]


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
                f"{100 * paths.get('pairs', 0):.0f} %",
                f"{100 * paths['exact']:.0f} %",
            ]
        )
    return rows


def rolling_user_table(results):
    """For the README: what rolling() costs beside pandas, polars, bottleneck and numbagg."""
    job = results[Case.ROLLING]
    counts = {ROLLING_DATA[r["data"]]: r["count"] for r in job["speed"]}
    sizes = ", ".join(f"{count:,} of {data}" for data, count in counts.items())
    return [
        *rolling_speed(results),
        "",
        f"ns per value for the mean and the standard deviation (NaN skipped, `min_periods=1`)"
        f" over {sizes} values, each figure the median of rounds that alternate the five."
        " The last two columns are the shares of positions summed in pairs of doubles"
        " and left to the exact sums.",
    ]


def dask_verdict(rates):
    """Whether two workers beat one process, where the partitions already lie."""
    gain = rates["dask_2"] / rates["one_process"]
    if gain > 1:
        return f"two workers, each on partitions it holds, compute {gain:.1f}× as fast"
    return f"the transfers cost more than two workers gain: {gain:.2f}× one process's rate"


def rolling_speed(results):
    """Per input and window: ns per value of ours and of each peer, and the ratios."""
    header_cells = [
        "values",
        "window",
        "ours (ns per value)",
        *(f"{p} (ns)" for p in ROLLING_PEERS),
        *(f"ours / {p}" for p in ROLLING_PEERS),
        "pairs path",
        "exact path",
    ]
    return table(header_cells, rolling_speed_rows(results[Case.ROLLING]))


def rolling_spans(results):
    """Mean plus std over time spans: ours beside pandas and polars."""
    rows = results[Case.ROLLING]["spans"]
    peers = ["pandas", "polars"]
    header_cells = [
        "span",
        "ours (ns per row)",
        *(f"{p} (ns)" for p in peers),
        *(f"ours / {p}" for p in peers),
    ]
    body = [
        [
            r["span"],
            f"{r['ns_per_value']['ours']['median']:.0f}",
            *(f"{r['ns_per_value'][p]['median']:.0f}" for p in peers),
            *(f"{r['ratio'][p]['median']:.2f}" for p in peers),
        ]
        for r in rows
    ]
    return [
        *table(header_cells, body),
        "",
        f"Time spans: the mean and the standard deviation over {rows[0]['count']:,} rows"
        " whose timestamps lie exponential gaps of 1 s apart on average: ours"
        " (`rolling(values, span, times=...)`), pandas' `rolling(span, on=...)` and polars'"
        " `rolling_mean_by` with `rolling_std_by`, alternating in each round.",
    ]


def rolling_single(results):
    """One statistic alone: ours against pandas' same one, and against ours for all."""
    rows = results[Case.ROLLING]["single"]
    header_cells = [
        "statistic",
        "ours (ns per value)",
        "pandas (ns)",
        "ours, all nine (ns)",
        "ours / pandas",
        "ours / ours for all nine",
    ]
    body = [
        [
            f"`{r['statistic']}`",
            f"{r['ns_per_value']['ours']['median']:.0f}",
            f"{r['ns_per_value']['pandas']['median']:.0f}",
            f"{r['ns_per_value']['ours_all']['median']:.0f}",
            f"{r['ratio']['pandas']['median']:.2f}",
            f"{r['ratio']['ours_all']['median']:.2f}",
        ]
        for r in rows
    ]
    return [
        *table(header_cells, body),
        "",
        f"One statistic at a time over {rows[0]['count']:,} values near 10⁶ at window"
        f" {rows[0]['window']}: ours computes only what it is asked for.",
    ]


def rolling_by_key(results):
    keyed = results[Case.ROLLING]["by_key"]
    return [
        f"Per key: `rolling_by_key` over {keyed['count']:,} rows of {keyed['keys']:,} keys at"
        f" window {keyed['window']} costs {keyed['ns_per_value']['ours']['median']:.0f} ns per"
        f" row, pandas' `groupby(key)[value].rolling(w)` mean and std"
        f" {keyed['ns_per_value']['pandas']['median']:.0f} (ours / pandas"
        f" {spread(keyed['ratio'])})."
    ]


def rolling_dask(results):
    dask = results[Case.ROLLING]["dask"]
    rates = dask["values_per_second"]
    return [
        f"On Dask (the accessor's mean, std and standard error over {dask['count']:,} values"
        f" in {dask['partitions']} partitions, window {dask['window']}, worker processes on"
        f" this machine): {rates['dask_1'] / 1e6:.1f}"
        f" million values per second on one worker and {rates['dask_2'] / 1e6:.1f} on two,"
        f" against {rates['one_process'] / 1e6:.1f} million for `rolling` in one process"
        f" ({dask_verdict(rates)}). No cluster of several machines was measured."
    ]


def per_call(row, key):
    """µs per call of `key` in a row of the fronts' case."""
    return row["ns_per_value"][key]["median"] * row["count"] / 1e3


def own_cost(microseconds):
    """The accessor's time beyond the array call's; below zero, the noise was larger."""
    return f"{microseconds:,.0f}" if microseconds > 0 else "none measurable"


def rolling_fronts(results):
    """The pandas accessor against the array call it wraps and against pandas."""
    fronts = results[Case.ROLLING]["fronts"]
    header_cells = [
        "rows",
        "`s.exact.rolling(300).std()` (µs)",
        "`sondrel_core.rolling(...)` (µs)",
        "`s.rolling(300).std()` (µs)",
        "the accessor's own cost per call (µs)",
        "accessor / pandas",
    ]
    body = [
        [
            power(r["count"]),
            f"{per_call(r, 'ours'):,.0f}",
            f"{per_call(r, 'array'):,.0f}",
            f"{per_call(r, 'pandas'):,.0f}",
            own_cost(per_call(r, "ours") - per_call(r, "array")),
            f"{r['ratio']['pandas']['median']:.2f}",
        ]
        for r in fronts["series"]
    ]
    frame = fronts["frame"]
    return [
        *table(header_cells, body),
        "",
        "µs per call over values near 10⁶, medians of rounds that alternate the three. A"
        f" DataFrame of {frame['rows']:,} rows and {frame['columns']} columns:"
        f" `frame.exact.rolling({frame['window']}).std()` costs"
        f" {frame['ns_per_value']['ours']['median']:.0f} ns per value, pandas'"
        f" {frame['ns_per_value']['pandas']['median']:.0f} (ours / pandas"
        f" {frame['ratio']['pandas']['median']:.2f}).",
    ]


def rolling_threads(results):
    """Two threads against one, at each size."""
    rows = results[Case.ROLLING]["threads"]
    speed_ups = ", ".join(
        f"{1 / r['ratio']['one']['median']:.2f}× at {power(r['count'])} values"
        f" ({r['ns_per_value']['one']['median']:.0f} ns per value on one,"
        f" {r['ns_per_value']['ours']['median']:.0f} on two)"
        for r in rows
    )
    return [
        f"On two threads (`threads=2`, the mean and the standard deviation at window"
        f" {rows[0]['window']} near 10⁶, alternating with one thread): {speed_ups}."
        " Every other figure on this page is of one thread."
    ]


def rolling_memory(results):
    memory = results[Case.ROLLING]["memory"]
    return [
        f"Memory: beyond its three result arrays, `rolling` over {memory['count']:,} values"
        f" raised the peak resident size by {memory['bytes'] / 1e6:.1f} MB"
        " (`bench/probes/probe_rolling_peak.py`, a fresh process)."
    ]


def error(value):
    return "NaN" if math.isnan(value) else f"{value:.1e}"


def rolling_accuracy(results):
    accuracy = results[Case.ROLLING]["accuracy"]
    rows = [
        [
            ROLLING_INPUTS[r["input"]],
            *(error(r["std_relative_error"][k]) for k in ["ours", *ROLLING_PEERS]),
        ]
        for r in accuracy["inputs"]
    ]
    starts = accuracy["two_starts"]
    rows.append(
        [
            "the same window reached from two starting points",
            *(error(starts[k]) for k in ["ours", *ROLLING_PEERS]),
        ]
    )
    lines = table(["input, window 300", "ours", *ROLLING_PEERS], rows)
    if any("NaN" in row for row in rows):
        lines += [
            "",
            "NaN: that std is NaN, the variance of its running sums being negative there.",
        ]
    return lines


def stream_accuracy_intro(results):
    job = results[Case.STREAM_ACCURACY]
    return [
        f"{job['updates']:,} updates of {job['batch']} values into a window of"
        f" {job['window']}; at a few checkpoints, each",
        "implementation's mean and standard error against the exact values of the window's",
        "contents (rational arithmetic, rounded once). Largest relative error over the",
        "checkpoints:",
    ]


def stream_accuracy_tables(results):
    out = []
    for stream in results[Case.STREAM_ACCURACY]["streams"]:
        errors = final_errors(results, stream)
        cells = [
            [LABELS[key], f"{e['mean']:.1e}", f"{e['standard_error']:.1e}"]
            for key, e in errors.items()
        ]
        out += ["", f"**{LABELS[stream]}**", ""]
        out += table(["implementation", "mean", "standard error"], cells)
    return out[1:]


def stream_accuracy_verdict(results):
    streams = results[Case.STREAM_ACCURACY]["streams"]
    identical = all(row["ours_equals_two_pass"] for rows in streams.values() for row in rows)
    return [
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
                "the whole stream" if key in n.INCREMENTAL else "the window alone",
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
    """Where `key` costs less per update than ours, as the case found it."""
    where = policy["cheaper_than_ours"][key]
    if where == "every":
        return "at every window measured"
    if where == "none":
        return "at no window measured"
    return f"beyond about {where:,.0f} samples per window"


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


def peer_intro(results, case):
    return [
        "Microseconds per call on a list of floats (`statistics` stops at "
        f"{results[case]['statistics_cap']:,}); the last columns give ours / peer at the"
        " largest size."
    ]


def peer_table(results, case, subject):
    times = results[case]["peers"]
    sizes = [row["n"] for row in times[subject]]
    rows = []
    for peer, series in times.items():
        cells = [micro(row["seconds"]["median"]) for row in series]
        cells += [""] * (len(sizes) - len(cells))
        last = series[-1]["ours_to_peer"] if peer != subject else None
        rows.append([LABELS[peer], *cells, spread(last) if last else "", f"{series[-1]['n']:,}"])
    return table(["peer", *(f"{size:,}" for size in sizes), "ours / peer", "at n"], rows)


def growth_intro(results):
    setting = results[Case.GROWTH]["transparent_huge_pages"]
    return [
        "Each call copies the list into a new vector of n doubles. glibc reuses heap memory",
        "for blocks below its mmap threshold, which adapts up to 32 MiB, but serves a larger",
        "block with a fresh `mmap` on every call: at 10⁷ elements (80 MB) each call touches",
        "8n bytes of new pages, one minor page fault per 4 KiB page, which bounds the faults",
        "per call, and `vector_sum` / `sum` grows. Setting",
        "`GLIBC_TUNABLES=glibc.malloc.hugetlb=1` in the environment makes",
        "glibc ask for transparent huge pages for such blocks (2 MiB pages, here with the",
        f"kernel's setting `{setting}`), which cuts the faults. The",
        "module never changes the process's allocator settings itself; this is the user's",
        "choice. Faults per call from `resource.getrusage` (`ru_minflt`), fresh process each:",
    ]


def growth(results):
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
    header_cells = [
        "n",
        "faults per call",
        "pages of 4 KiB in 8n bytes",
        "ours / `sum`",
        "faults with hugetlb=1",
        "ours / `sum` with hugetlb=1",
    ]
    return table(header_cells, rows)


def fifo(results):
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
    header_cells = ["window", "batch", "ours (µs)", "ours / floor", "deque + list (µs)"]
    return table([*header_cells, "ours / deque"], rows)


def accuracy_intro(results):
    count = results[Case.ACCURACY][0]["n"]
    return [
        "Error against the correctly rounded result (`math.fsum` for the sum, exact rational",
        f"arithmetic for the mean), n = {count:,}, in units in the last place and, in",
        "brackets, relative. `vector_sum` and `average` add left to right like a plain loop;",
        "built-in `sum` compensates (since 3.12), `numpy.sum` adds pairwise, `fmean` rounds",
        "once.",
    ]


def accuracy(results):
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
    return table(["input", "condition number", *(LABELS[k] for k in keys)], rows)


def nist(results):
    nist_results = results[Case.NIST]
    methods = list(nist_results[0]["mean"])
    rows = [
        [row["set"], f"{row['n']:,}"]
        + [f"{v:.1f}" for v in row["mean"].values()]
        + [f"{v:.1f}" for v in row["standard_error"].values()]
        for row in nist_results
    ]
    header_cells = [
        "set",
        "n",
        *(f"mean: {LABELS[m]}" for m in methods),
        *(f"error: {LABELS[m]}" for m in methods),
    ]
    return table(header_cells, rows)


def memory(results):
    vector_bytes = 8 * 1_000_000
    rows = [
        [what, f"{extra:,.0f}", f"{extra / vector_bytes:.2f}"]
        for what, extra in results[Case.MEMORY].items()
    ]
    return table(["call", "extra peak (bytes)", "in vectors of 10⁶ doubles"], rows)


def instructions(results):
    floor = {row["key"]: row for row in results[Case.FLOOR]}
    rows = []
    for workload, r in results[Case.INSTRUCTIONS].items():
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
    header_cells = ["workload", "ours", "floor", "ours / floor", "limit"]
    return table([*header_cells, "wall clock ours / floor"], rows)


def clock_noise(results):
    """How far one call's wall-clock ratio moved between the rounds of this run."""
    widest = max(results[Case.FLOOR], key=lambda row: row["ratio"]["high"] - row["ratio"]["low"])
    ratio = widest["ratio"]
    share = (ratio["high"] - ratio["low"]) / ratio["median"]
    return [
        "The clock does not repeat even within one run: the middle half of this run's rounds"
        f" put {widest['key']}'s wall-clock ratio anywhere from {ratio['low']:.3f} to"
        f" {ratio['high']:.3f} ({100 * share:.0f} % of its median), a noise in which a change"
        " of one per cent, such as an extra copy of a window, is lost."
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


def floor(results):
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
    return table(["case", "input", "ours (µs)", "floor (µs)", "ours / floor", "target"], rows)


def native(results):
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
    return table(["operation", "size", "ours (ns)", "bound (ns)", "ours / bound", "target"], rows)


def live_windows(results):
    rows = [
        [f"{r['count']:,}", micro(r["per_update"]["median"]), spread(r["ratio"], 3)]
        for r in results[Case.LIVE_WINDOWS]
    ]
    return table(["live windows", "µs per update", "ours / one window"], rows)


def live_windows_largest(results):
    largest = max(r["ratio"]["median"] for r in results[Case.LIVE_WINDOWS])
    return [f"Largest ratio: {largest:.3f} ({verdict(largest, Case.LIVE_WINDOWS, 'ratio')})."]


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


# Every block of the documents, by the name its marks give it, in the order of
# the benchmark page; those it does not show come last.
BLOCKS = {
    "machine": machine,
    "when-to-use-which": when_to_use_which,
    "windowed-trade": lambda results: [*trade_table(results), "", trade_sentence(results)],
    "windowed-intro": windowed_intro,
    "windowed-tables": windowed_tables,
    "windowed-where": windowed_where,
    "stream-accuracy-intro": stream_accuracy_intro,
    "stream-accuracy-tables": stream_accuracy_tables,
    "stream-accuracy-verdict": stream_accuracy_verdict,
    "exact-targets": exact_targets,
    "exact-python-intro": exact_python_intro,
    "exact-python": exact_python,
    "exact-native": exact_native,
    "rolling-speed": rolling_speed,
    "rolling-spans": rolling_spans,
    "rolling-single": rolling_single,
    "rolling-by-key": rolling_by_key,
    "rolling-dask": rolling_dask,
    "rolling-fronts": rolling_fronts,
    "rolling-threads": rolling_threads,
    "rolling-memory": rolling_memory,
    "rolling-accuracy": rolling_accuracy,
    "scale-out-intro": scale_out_intro,
    "scale-out": lambda results: [*scale_out_rows(results), "", scale_out_verdict(results)],
    "sum-intro": lambda results: peer_intro(results, Case.SUM),
    "sum": lambda results: peer_table(results, Case.SUM, n.VECTOR_SUM),
    "average-intro": lambda results: peer_intro(results, Case.AVERAGE),
    "average": lambda results: peer_table(results, Case.AVERAGE, n.AVERAGE_ARITHMETIC),
    "growth-intro": growth_intro,
    "growth": growth,
    "fifo": fifo,
    "accuracy-intro": accuracy_intro,
    "accuracy": accuracy,
    "nist": nist,
    "memory": memory,
    "clock-noise": clock_noise,
    "instructions": instructions,
    "floor": floor,
    "native": native,
    "live-windows": live_windows,
    "live-windows-largest": live_windows_largest,
    "numpy-users": numpy_users_table,
    "exact-cost": exact_user_table,
    "rolling-cost": rolling_user_table,
    "windowed-crossover": windowed_crossover,
}
BLOCK = re.compile(r"(<!-- rendered: ([\w-]+) -->\n)(.*?)(<!-- end rendered -->)", re.DOTALL)


def render(text, results):
    """`text` with every block between its marks written afresh from `results`."""

    def block(match):
        lines = BLOCKS[match.group(2)](results)
        return match.group(1) + "\n".join(lines) + "\n" + match.group(4)

    return BLOCK.sub(block, text)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("results", type=pathlib.Path)
    parser.add_argument("documents", type=pathlib.Path, nargs="+")
    args = parser.parse_args()
    results = json.loads(args.results.read_text())
    for document in args.documents:
        document.write_text(render(document.read_text(), results))


if __name__ == "__main__":
    main()
