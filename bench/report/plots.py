"""Draws the benchmark page's plots from the measured JSON.

    .venv/bin/python bench/report/plots.py RESULTS FOLDER

Writes FOLDER/benchmarks.png (an overview) and FOLDER/windowed_means.png.
"""

import argparse
import json
import pathlib
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))  # bench/: names.py
import names as n
from names import LABELS, TARGETS, Case

plt.rcParams.update({"font.size": 9, "axes.titlesize": 10, "legend.fontsize": 8})


# Colour, marker and dash together, so that no two series are told apart by
# colour alone.
SERIES_STYLES = [
    {"color": color, "marker": marker, "linestyle": dash, "markersize": 4}
    for color, marker, dash in zip(
        ["C0", "C1", "C2", "C3", "C4", "C5", "C9", "C8", "0.2"],
        ["o", "s", "^", "D", "v", "P", "X", "*", "h"],
        ["-", "-", "-", "--", "--", "-.", "-.", ":", ":"],
        strict=True,
    )
]


def legend_outside(ax):
    ax.legend(loc="upper left", bbox_to_anchor=(1.01, 1.0), borderaxespad=0.0, frameon=False)


def plot_peers(ax, times, title, subject):
    for index, (peer, series) in enumerate(times.items()):
        sizes = [row["n"] for row in series]
        per_element = [row["seconds"]["median"] / row["n"] for row in series]
        ours = peer == subject
        ax.loglog(
            sizes,
            per_element,
            linewidth=2.2 if ours else 1.1,
            label=LABELS[peer],
            **SERIES_STYLES[index % len(SERIES_STYLES)],
        )
    ax.set(title=title, xlabel="list length n", ylabel="seconds per element")
    ax.grid(True, which="major", alpha=0.3)
    legend_outside(ax)


def plot_fifo(ax, results):
    rows = [r for r in results[Case.FIFO] if r["batch"] == 32]
    windows = [r["window"] for r in rows]
    for label, pick, style in (
        ("fifo_window_buffer", lambda r: r["floor"]["subject"], "-"),
        ("an empty call through the binding (the floor)", lambda r: r["floor"]["peer"], "--"),
        ("deque + list()", lambda r: r["deque"]["peer"], "-"),
    ):
        times = [pick(r)["median"] * 1e6 for r in rows]
        ax.loglog(windows, times, marker="o", linestyle=style, label=label)
    ax.set(title="steady FIFO update, batch 32", xlabel="window", ylabel="µs per update")
    ax.grid(True, which="major", alpha=0.3)
    legend_outside(ax)


def plot_live_windows(ax, results):
    live = results[Case.LIVE_WINDOWS]
    ax.semilogx(
        [r["count"] for r in live],
        [r["ratio"]["median"] for r in live],
        marker="o",
        label="spread over windows / one window",
    )
    target = TARGETS[Case.LIVE_WINDOWS, "ratio"]
    ax.axhline(target, color="tab:red", linewidth=1, label=f"the project's target: {target:g}×")
    ax.set(
        title="FIFO update over many live windows",
        xlabel="live windows",
        ylabel="ours / one window",
        ylim=(0.8, 1.7),
    )
    legend_outside(ax)


def plot_accuracy(ax, results):
    rows = results[Case.ACCURACY]
    keys = [*rows[0]["sum"], *rows[0]["mean"]]
    width = 0.8 / len(rows)
    for i, row in enumerate(rows):
        errors = [e["relative"] for e in [*row["sum"].values(), *row["mean"].values()]]
        positions = [k + i * width for k in range(len(keys))]
        ax.bar(positions, [max(e, 1e-18) for e in errors], width, label=LABELS[row["input"]])
    ax.set_yscale("log")
    ax.set_xticks(
        [k + width / 2 for k in range(len(keys))],
        [LABELS[k] for k in keys],
        rotation=25,
        ha="right",
    )
    ax.set(title=f"relative error, n = {rows[0]['n']:,} (1e-18 = exact)", ylabel="relative error")
    legend_outside(ax)


def plot_nist(ax, results):
    rows = results[Case.NIST]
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
            label=f"{quantity.replace('_', ' ')}: {LABELS[method]}",
        )
    ax.set_xticks([k + 0.42 - width / 2 for k in range(len(rows))], [r["set"] for r in rows])
    ax.set(title="NIST StRD NumAcc: correct digits", ylabel="digits (at most 15)", ylim=(0, 16))
    legend_outside(ax)


def overview(results, path):
    fig, axes = plt.subplots(3, 2, figsize=(15, 13))
    sums, averages = results[Case.SUM]["peers"], results[Case.AVERAGE]["peers"]
    plot_peers(axes[0, 0], sums, "vector_sum and peers", n.VECTOR_SUM)
    plot_peers(axes[0, 1], averages, "average and peers", n.AVERAGE_ARITHMETIC)
    plot_fifo(axes[1, 0], results)
    plot_live_windows(axes[1, 1], results)
    plot_accuracy(axes[2, 0], results)
    plot_nist(axes[2, 1], results)
    machine = results["machine"]
    fig.suptitle(f"CPython {machine['python']}, {machine['cpu']}, {machine['date']}")
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)


def windowed_means(results, path):
    policies = results[Case.WINDOWED_MEANS]["policies"]
    fig, axes = plt.subplots(1, len(policies), figsize=(15, 5.5), sharey=True)
    for ax, (policy, data) in zip(axes, policies.items()):
        windows = [row["window"] for row in data["rows"]]
        for index, key in enumerate(data["rows"][0]["results"]):
            cost = [row["results"][key]["seconds"]["median"] * 1e6 for row in data["rows"]]
            ax.loglog(
                windows,
                cost,
                label=LABELS[key],
                linewidth=2.2 if key in (n.FIFO_AVERAGE, n.FIFO_ALONE) else 1.1,
                **SERIES_STYLES[index % len(SERIES_STYLES)],
            )
        cross = data["crossover"][n.NUMPY_RING]
        if cross:
            ax.axvline(cross, color="0.4", linestyle="--", linewidth=1)
            ax.annotate(
                f"{LABELS[n.FIFO_AVERAGE]}\ncosts what a NumPy ring does\nat {cross:,.0f} samples",
                (cross, 0.02),
                xycoords=("data", "axes fraction"),
                xytext=(4, 0),
                textcoords="offset points",
                fontsize=8,
            )
        ax.set(
            title=f"windowed mean and standard error, {LABELS[policy]}",
            xlabel="window size",
            ylabel="µs per update",
        )
        ax.grid(True, which="major", alpha=0.3)
    legend_outside(axes[-1])
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("results", type=pathlib.Path)
    parser.add_argument("folder", type=pathlib.Path)
    args = parser.parse_args()
    results = json.loads(args.results.read_text())
    overview(results, args.folder / "benchmarks.png")
    windowed_means(results, args.folder / "windowed_means.png")


if __name__ == "__main__":
    main()
