"""Renders docs/benchmarks.json into docs/benchmarks.md and its plots.

    .venv/bin/python bench/render.py      (measure.py writes the JSON)

One function per section of the page. Every ratio is ours / peer: below 1 we
are faster. A median is followed by the interquartile range of its rounds.
"""

import json
import pathlib

DOCS = pathlib.Path(__file__).resolve().parent.parent / "docs"

# The targets we hold ourselves to, ours / reference at most.
TARGETS = {
    ("floor", "vector_sum", "n = 100,000"): 1.15,
    ("floor", "vector_sum", "n = 1,000,000"): 1.15,
    ("floor", "average (arithmetic)", "n = 100,000"): 1.35,
    ("floor", "fifo_window_buffer", "window 1,024, batch 32"): 1.25,
    ("native", "vector_sum"): 1.1,
    ("native", "fifo_update"): 1.5,
    ("live windows",): 1.5,
}


def spread(figure, digits=2):
    return f"{figure['median']:.{digits}f} ({figure['low']:.{digits}f}–{figure['high']:.{digits}f})"


def micro(seconds):
    return f"{seconds * 1e6:,.2f}"


def verdict(value, *key):
    target = TARGETS.get(key)
    if target is None:
        return ""
    return f"{'met' if value <= target else 'MISSED'} (≤ {target})"


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    return lines + ["| " + " | ".join(map(str, row)) + " |" for row in rows]


def at(times, peer, n):
    return next(row for row in times[peer] if row["n"] == n)


def header(results):
    m = results["machine"]
    return [
        "# Benchmarks",
        "",
        "Written by `bash tools/dev.sh bench`: `bench/measure.py` measures into",
        "[benchmarks.json](benchmarks.json) and `bench/render.py` writes this page and its",
        "plots. Every ratio is ours / peer (below 1, we are faster), measured alternately",
        "in the same run; a median is followed by the interquartile range of its rounds.",
        "",
        f"Measured on CPython {m['python']}, pybind11 {m['pybind11']}, NumPy {m['numpy']};",
        f"{m['cpu']}, {m['cores']} cores, {m['platform']}; {m['date']}.",
    ]


def when_to_use_which(results):
    s, a = results["sum"], results["average"]

    def ratio_at(times, peer, n):
        return f"{at(times, peer, n)['ours_to_peer']['median']:.2g}×"

    fifo = next(r for r in results["fifo"] if r["window"] == 1024 and r["batch"] == 32)
    accuracy = {row["input"]: row for row in results["accuracy"]}
    ill = next(v for k, v in accuracy.items() if k.startswith("ill"))
    policy = results["windowed_means"]["policies"]["batch 5"]
    cross = policy["crossover"]["NumPy preallocated ring"]
    rows = [
        (
            "sum of a list of floats",
            f"{ratio_at(s, 'sum', 1_000)} `sum` at 10³,"
            f" {ratio_at(s, 'sum', 1_000_000)} at 10⁶;"
            f" {ratio_at(s, 'for loop', 1_000_000)} a Python loop",
            "you need the bits a plain C loop gives; otherwise `sum` or `math.fsum` is faster"
            " and more exact",
        ),
        (
            "sum of a NumPy array",
            f"{ratio_at(s, 'numpy.sum(array)', 1_000_000)} `numpy.sum(a)` at 10⁶",
            "never for speed: `numpy.sum` reads the array in place",
        ),
        (
            "mean and standard error of a list",
            f"{ratio_at(a, 'fmean + pstdev', 1_000)} `fmean` + `pstdev` at 10³,"
            f" {ratio_at(a, 'fmean', 1_000)} `fmean` alone,"
            f" {ratio_at(a, 'numpy mean + error', 1_000_000)} NumPy on a list at 10⁶",
            "you want the mean and its standard error of a list in one call; `fmean`"
            " rounds its mean correctly",
        ),
        (
            "windowed means of a stream, per update",
            f"fastest from {smallest_win(policy):,} samples per window to the crossover"
            f" with NumPy at about {cross:,.0f}",
            "windows are between those sizes; a `deque` with `statistics` below, a NumPy"
            " ring above",
        ),
        (
            "a sliding window alone",
            f"{fifo['deque']['ratio']['median']:.1f}× `deque` + `list()` (window 1,024)",
            "windows must be shared by id across a process, or reach C++ too",
        ),
        (
            "sums whose terms cancel",
            f"`vector_sum` {relative(ill['sum']['vector_sum'])} relative error,"
            f" `sum` {relative(ill['sum']['sum'])}",
            "only when a plain loop's result is what must be reproduced",
        ),
    ]
    return [
        "",
        "## When to use which",
        "",
        *table(["task", "this module, measured", "choose this module when"], rows),
    ]


def relative(error):
    return f"{error['relative']:.0e}" if error["relative"] else "exact"


def smallest_win(policy):
    """The smallest window at which ours is the fastest complete implementation."""
    return next(
        row["window"]
        for row in policy["rows"]
        if fastest_of(row["results"]) == "fifo_window_buffer + average"
    )


def windowed_section(results):
    job = results["windowed_means"]
    out = [
        "",
        "## Windowed means of a stream",
        "",
        f"One update feeds a batch into one of {job['channels']} channels' windows and takes the",
        "mean and standard error of that window. Microseconds per update; the last column",
        "is ours / the preallocated NumPy ring. Every implementation agrees with ours to a",
        f"relative {job['tolerance']:g} (NumPy adds pairwise, `fmean` rounds once). pandas'",
        "`rolling` is left out: it recomputes over a whole series, offline, not per update.",
    ]
    for policy, data in job["policies"].items():
        names = list(data["rows"][0]["results"])
        rows = [
            [f"{row['window']:,}", f"{row['batch']:,}"]
            + [micro(row["results"][n]["seconds"]["median"]) for n in names]
            + [spread(row["results"]["NumPy preallocated ring"]["ours_to_peer"])]
            for row in data["rows"]
        ]
        out += ["", f"**{policy}**", ""]
        out += table(["window", "batch", *names, "ours / NumPy ring"], rows)
        out += ["", crossover_sentence(data)]
    out += [
        "",
        f"- Windows from about {smallest_win(job['policies']['batch 5']):,} samples to the"
        " crossover: use this module;",
        "  it beats NumPy, whose fixed cost per call dominates there, and a `deque`.",
        "- Past the crossover: keep a preallocated NumPy ring; our update returns the whole",
        "  window as new Python floats, which `average` then converts back.",
        "- Only the window needed: `fifo_window_buffer` alone shows what the returned copy",
        "  costs, most of ours at large windows.",
        "- The smallest windows, tens of samples: a `deque` with `statistics.fmean` is as",
        "  fast or faster; every form takes a few microseconds there.",
        "",
        "![cost per update against window size](windowed_means.png)",
    ]
    return out


def crossover_sentence(data):
    parts = [f"{name}: {value:,.0f} samples" for name, value in data["crossover"].items() if value]
    fastest = [f"{r['window']:,}: {fastest_of(r['results'])}" for r in data["rows"]]
    return (
        "Measured crossover, where ours / NumPy passes 1: "
        + ("; ".join(parts) or "none in the range")
        + ". Fastest at each window: "
        + "; ".join(fastest)
        + "."
    )


def fastest_of(results):
    """The quickest implementation that gives the mean and the standard error."""
    complete = {k: v for k, v in results.items() if k != "fifo_window_buffer alone"}
    return min(complete, key=lambda k: complete[k]["seconds"]["median"])


def peer_section(results, key, title, subject, bound_note):
    times = results[key]
    sizes = [row["n"] for row in times[subject]]
    rows = []
    for peer, series in times.items():
        cells = [micro(row["seconds"]["median"]) for row in series]
        cells += [""] * (len(sizes) - len(cells))
        last = series[-1]["ours_to_peer"] if peer != subject else None
        rows.append([peer, *cells, spread(last) if last else "", f"{series[-1]['n']:,}"])
    return [
        "",
        f"## {title}",
        "",
        "Microseconds per call on a list of floats (`statistics` stops at "
        f"{results['statistics_cap']:,}); the last columns give ours / peer at the largest size.",
        "",
        *table(["peer", *(f"{n:,}" for n in sizes), "ours / peer", "at n"], rows),
        "",
        bound_note,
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
    plain = {row["n"]: row for row in results["growth"]}
    huge = {row["n"]: row for row in results["growth_hugetlb"]}
    rows = [
        [
            f"{n:,}",
            f"{plain[n]['faults_per_call']:,.0f}",
            f"{8 * n / 4096:,.0f}",
            f"{plain[n]['ours_to_sum']:.2f}",
            f"{huge[n]['faults_per_call']:,.0f}",
            f"{huge[n]['ours_to_sum']:.2f}",
        ]
        for n in plain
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
        f"kernel's setting `{results['transparent_huge_pages']}`), which cuts the faults. The",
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
        for r in results["fifo"]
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


def floor_section(results):
    rows = [
        [
            r["function"],
            r["input"],
            micro(r["subject"]["median"]),
            micro(r["peer"]["median"]),
            spread(r["ratio"], 3),
            verdict(r["ratio"]["median"], "floor", r["function"], r["input"]),
        ]
        for r in results["floor"]
    ]
    return [
        "",
        "## For maintainers: our share of a call, against the binding floor",
        "",
        "The floor is a benchmark-only extension built with the same pybind11 and flags, whose",
        "functions take and return the same types without doing the work; its signature lines",
        "are checked against ours before measuring. The ratio is what our code adds.",
        "",
        *table(["function", "input", "ours (µs)", "floor (µs)", "ours / floor", "target"], rows),
    ]


def native_section(results):
    rows = [
        [
            r["operation"],
            r["size"],
            f"{r['ours_ns']:,.1f}",
            f"{r['bound_ns']:,.1f}",
            f"{r['ours_ns'] / r['bound_ns']:.3f}",
            verdict(r["ours_ns"] / r["bound_ns"], "native", r["operation"]),
        ]
        for r in results["native"]
    ]
    live = [
        [f"{r['count']:,}", micro(r["per_update"]["median"]), spread(r["ratio"], 3)]
        for r in results["live_windows"]
    ]
    largest = max(r["ratio"]["median"] for r in results["live_windows"])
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
        f"Largest ratio: {largest:.3f} ({verdict(largest, 'live windows')}).",
    ]


def memory_section(results):
    vector_bytes = 8 * 1_000_000
    rows = [
        [what, f"{extra:,.0f}", f"{extra / vector_bytes:.2f}"]
        for what, extra in results["memory"].items()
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


def accuracy_section(results):
    first = results["accuracy"][0]
    names = [*first["sum"], *first["mean"]]
    rows = [
        [row["input"], f"{row['condition']:.3g}"]
        + [
            f"{e['ulps']:,.1f} ulp ({e['relative']:.1e})"
            for e in [*row["sum"].values(), *row["mean"].values()]
        ]
        for row in results["accuracy"]
    ]
    nist = [
        [row["set"], f"{row['n']:,}"]
        + [f"{v:.1f}" for v in row["mean"].values()]
        + [f"{v:.1f}" for v in row["standard_error"].values()]
        for row in results["nist"]
    ]
    methods = list(results["nist"][0]["mean"])
    return [
        "",
        "## Accuracy",
        "",
        "Error against the correctly rounded result (`math.fsum` for the sum, exact rational",
        "arithmetic for the mean), n = 100,000, in units in the last place and, in brackets,",
        "relative. `vector_sum` and `average` add left to right like a plain loop; built-in",
        "`sum` compensates (since 3.12), `numpy.sum` adds pairwise, `fmean` rounds once.",
        "",
        *table(["input", "condition number", *names], rows),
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
            ["set", "n", *(f"mean: {m}" for m in methods), *(f"error: {m}" for m in methods)],
            nist,
        ),
    ]


# --- plots -------------------------------------------------------------------------------


def pyplot():
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    plt.rcParams.update({"font.size": 9, "axes.titlesize": 10, "legend.fontsize": 8})
    return plt


def legend_outside(ax):
    ax.legend(loc="upper left", bbox_to_anchor=(1.01, 1.0), borderaxespad=0.0, frameon=False)


def plot_peers(ax, times, title, subject):
    for peer, series in times.items():
        sizes = [row["n"] for row in series]
        per_element = [row["seconds"]["median"] / row["n"] for row in series]
        ours = peer.startswith(subject.split(" ")[0])
        ax.loglog(
            sizes, per_element, marker="o", markersize=3, linewidth=2.2 if ours else 1.1, label=peer
        )
    ax.set(title=title, xlabel="list length n", ylabel="seconds per element")
    ax.grid(True, which="major", alpha=0.3)
    legend_outside(ax)


def plot_fifo(ax, results):
    rows = [r for r in results["fifo"] if r["batch"] == 32]
    windows = [r["window"] for r in rows]
    for label, pick, style in (
        ("fifo_window_buffer", lambda r: r["floor"]["subject"], "-"),
        ("binding floor", lambda r: r["floor"]["peer"], "--"),
        ("deque + list()", lambda r: r["deque"]["peer"], "-"),
    ):
        times = [pick(r)["median"] * 1e6 for r in rows]
        ax.loglog(windows, times, marker="o", linestyle=style, label=label)
    ax.set(title="steady FIFO update, batch 32", xlabel="window", ylabel="µs per update")
    ax.grid(True, which="major", alpha=0.3)
    legend_outside(ax)


def plot_accuracy(ax, results):
    rows = results["accuracy"]
    names = [*rows[0]["sum"], *rows[0]["mean"]]
    width = 0.8 / len(rows)
    for i, row in enumerate(rows):
        errors = [e["relative"] for e in [*row["sum"].values(), *row["mean"].values()]]
        positions = [k + i * width for k in range(len(names))]
        ax.bar(positions, [max(e, 1e-18) for e in errors], width, label=row["input"])
    ax.set_yscale("log")
    ax.set_xticks([k + width / 2 for k in range(len(names))], names, rotation=25, ha="right")
    ax.set(title="relative error, n = 100,000 (1e-18 = exact)", ylabel="relative error")
    legend_outside(ax)


def plot_nist(ax, results):
    rows = results["nist"]
    methods = list(rows[0]["mean"])
    bars = [(quantity, m) for quantity in ("mean", "standard_error") for m in methods]
    width = 0.84 / len(bars)
    for i, (quantity, method) in enumerate(bars):
        positions = [k + i * width for k in range(len(rows))]
        ax.bar(
            positions,
            [row[quantity][method] for row in rows],
            width,
            color=f"C{methods.index(method)}",
            hatch="//" if quantity == "standard_error" else None,
            edgecolor="white",
            label=f"{quantity.replace('_', ' ')}: {method}",
        )
    ax.set_xticks([k + 0.42 - width / 2 for k in range(len(rows))], [r["set"] for r in rows])
    ax.set(title="NIST StRD NumAcc: correct digits", ylabel="digits (at most 15)", ylim=(0, 16))
    legend_outside(ax)


def write_overview_plot(results):
    plt = pyplot()
    fig, axes = plt.subplots(3, 2, figsize=(15, 13))
    plot_peers(axes[0, 0], results["sum"], "vector_sum and peers", "vector_sum")
    plot_peers(axes[0, 1], results["average"], "average and peers", "average")
    plot_fifo(axes[1, 0], results)
    live = results["live_windows"]
    axes[1, 1].semilogx(
        [r["count"] for r in live],
        [r["ratio"]["median"] for r in live],
        marker="o",
        label="spread over windows / one window",
    )
    axes[1, 1].axhline(TARGETS[("live windows",)], color="tab:red", linewidth=1, label="target")
    axes[1, 1].set(
        title="FIFO update over many live windows",
        xlabel="live windows",
        ylabel="ours / one window",
        ylim=(0.8, 1.7),
    )
    legend_outside(axes[1, 1])
    plot_accuracy(axes[2, 0], results)
    plot_nist(axes[2, 1], results)
    machine = results["machine"]
    fig.suptitle(f"CPython {machine['python']}, {machine['cpu']}, {machine['date']}")
    fig.tight_layout()
    fig.savefig(DOCS / "benchmarks.png", dpi=100)


def write_windowed_plot(results):
    plt = pyplot()
    policies = results["windowed_means"]["policies"]
    fig, axes = plt.subplots(1, len(policies), figsize=(15, 5.5), sharey=True)
    for ax, (policy, data) in zip(axes, policies.items()):
        windows = [row["window"] for row in data["rows"]]
        for name in data["rows"][0]["results"]:
            cost = [row["results"][name]["seconds"]["median"] * 1e6 for row in data["rows"]]
            ax.loglog(
                windows,
                cost,
                marker="o",
                markersize=3,
                label=name,
                linewidth=2.2 if name.startswith("fifo") else 1.1,
            )
        cross = data["crossover"]["NumPy preallocated ring"]
        if cross:
            ax.axvline(cross, color="0.4", linestyle="--", linewidth=1)
            ax.annotate(
                f"crossover {cross:,.0f}",
                (cross, 0.02),
                xycoords=("data", "axes fraction"),
                xytext=(4, 0),
                textcoords="offset points",
                fontsize=8,
            )
        ax.set(
            title=f"windowed mean and standard error, {policy}",
            xlabel="window size",
            ylabel="µs per update",
        )
        ax.grid(True, which="major", alpha=0.3)
    legend_outside(axes[-1])
    fig.tight_layout()
    fig.savefig(DOCS / "windowed_means.png", dpi=100)


def main():
    results = json.loads((DOCS / "benchmarks.json").read_text())
    sections = [
        header(results),
        when_to_use_which(results),
        windowed_section(results),
        peer_section(results, "sum", "`vector_sum` against Python peers", "vector_sum", SUM_NOTE),
        peer_section(
            results,
            "average",
            "`average` against Python peers",
            "average (arithmetic)",
            AVERAGE_NOTE,
        ),
        growth_section(results),
        fifo_section(results),
        accuracy_section(results),
        memory_section(results),
        floor_section(results),
        native_section(results),
        ["", "![benchmarks](benchmarks.png)", ""],
    ]
    (DOCS / "benchmarks.md").write_text("\n".join(line for s in sections for line in s))
    write_overview_plot(results)
    write_windowed_plot(results)


if __name__ == "__main__":
    main()
