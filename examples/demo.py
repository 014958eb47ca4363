"""The demonstration, in two parts.

Part one (rolling_demo.py): a recorded sensor log with gaps and irregular
timestamps, rolled over 5-minute spans by the exact accessor beside pandas'
own rolling; it reports where pandas' results drift and plots them.

Part two: a monitoring stream of four sensor channels, averaged over the
module's named sliding windows. Ten simulated minutes of 10 Hz readings
arrive in two-second batches. Each channel is fed through its own named FIFO
window of the last 30 seconds, and after every batch the window is averaged
by the method that suits the channel:

  temperature  arithmetic mean          slow drift plus noise; a dropout
  pressure     weighted mean            each reading weighted by its confidence,
                                        which falls during a burst of interference
  throughput   harmonic mean            a rate: the harmonic mean is the rate of
                                        the whole window's work
  gain         geometric mean           multiplicative factors

The script prints a short report and saves a plot of the signals, the windowed
means and their standard-error bands. Deterministic: the seeds are fixed.

    bash tools/dev.sh demo      (or, once set up: .venv/bin/python examples/demo.py [FOLDER])
"""

import importlib.util
import math
import pathlib
import random
import sys

import _sondrel_core as core

RATE_HZ = 10
BATCH = 20  # two seconds of readings
WINDOW = 300  # thirty seconds of readings
MINUTES = 10
DROPOUT = (240.0, 290.0)  # seconds without temperature readings
INTERFERENCE = (360.0, 420.0)  # seconds of noisy, low-confidence pressure readings
SLOW = (150.0, 200.0)  # seconds of reduced throughput
# Where each event shows on the plot.
EVENTS = {
    "temperature": (DROPOUT, "dropout"),
    "pressure": (INTERFERENCE, "interference"),
    "throughput": (SLOW, "slow period"),
}


def simulate(seed=2026):
    """Yields (time, {channel: [(value, weight)]}) batch by batch."""
    rng = random.Random(seed)
    for first in range(0, MINUTES * 60 * RATE_HZ, BATCH):
        batch = {"temperature": [], "pressure": [], "throughput": [], "gain": []}
        for i in range(first, first + BATCH):
            t = i / RATE_HZ
            if not DROPOUT[0] <= t < DROPOUT[1]:
                drift = 0.004 * t + 0.8 * math.sin(2 * math.pi * t / 300)
                batch["temperature"].append((21.0 + drift + rng.gauss(0, 0.15), 1.0))
            noisy = INTERFERENCE[0] <= t < INTERFERENCE[1]
            spread = 3.0 if noisy else 0.3
            batch["pressure"].append(
                (101.3 + 0.5 * math.sin(t / 40) + rng.gauss(0, spread), 0.1 if noisy else 1.0)
            )
            slow = 1.0 if SLOW[0] <= t < SLOW[1] else 0.0
            batch["throughput"].append((max(1.0, rng.gauss(120.0 - 70.0 * slow, 12.0)), 1.0))
            batch["gain"].append((math.exp(rng.gauss(0.002 * math.sin(t / 60), 0.01)), 1.0))
        yield (first + BATCH) / RATE_HZ, batch


METHODS = {
    "temperature": "arithmetic",
    "pressure": "weighted",
    "throughput": "harmonic",
    "gain": "geometric",
}


def progress(done, total, width=40):
    """A bar redrawn in place on a terminal, and a line per quarter elsewhere."""
    interactive = sys.stdout.isatty()
    if not interactive and done % (total // 4):
        return
    filled = round(width * done / total)
    bar = f"stream [{'#' * filled}{'.' * (width - filled)}] {done}/{total} batches"
    if interactive:
        print(f"\r{bar}", end="\n" if done == total else "", flush=True)
    else:
        print(bar, flush=True)


def run_stream():
    core.reset_all_fifos()
    batches = MINUTES * 60 * RATE_HZ // BATCH
    raw = {channel: ([], []) for channel in METHODS}
    windowed = {channel: ([], [], []) for channel in METHODS}
    for count, (now, batch) in enumerate(simulate(), start=1):
        for channel, method in METHODS.items():
            readings = batch[channel]
            start = now - BATCH / RATE_HZ
            for k, (value, _) in enumerate(readings):
                raw[channel][0].append(start + k / RATE_HZ)
                raw[channel][1].append(value)
            if not readings:  # a gap in the plotted line
                raw[channel][0].append(start)
                raw[channel][1].append(math.nan)
            values = core.fifo_window_buffer([v for v, _ in readings], WINDOW, channel)
            weights = core.fifo_window_buffer(
                [w for _, w in readings], WINDOW, f"{channel}/weights"
            )
            result = core.average(values, method, weights)
            times, means, errors = windowed[channel]
            times.append(now)
            means.append(result.mean)
            errors.append(result.standard_error)
        progress(count, batches)
    return raw, windowed


def report(windowed):
    print(
        f"\n{'channel':<12} {'method':<11} {'final mean':>12} {'std. error':>11} "
        f"{'lowest mean':>12} {'highest mean':>13}"
    )
    for channel, (_, means, errors) in windowed.items():
        print(
            f"{channel:<12} {METHODS[channel]:<11} {means[-1]:>12.4f} {errors[-1]:>11.4f} "
            f"{min(means):>12.4f} {max(means):>13.4f}"
        )
    temperature_errors = windowed["temperature"][2]
    pressure_errors = windowed["pressure"][2]
    print(
        f"\ntemperature dropout {DROPOUT[0]:.0f}-{DROPOUT[1]:.0f} s: the window keeps its last "
        f"30 s of readings, so the mean holds still."
    )
    print(
        f"pressure interference {INTERFERENCE[0]:.0f}-{INTERFERENCE[1]:.0f} s: the weighted mean "
        f"discounts it; the standard error (unweighted spread) peaks at "
        f"{max(pressure_errors):.3f} kPa against {min(pressure_errors):.3f} outside."
    )
    print(f"largest temperature standard error: {max(temperature_errors):.4f} °C")
    times, means, _ = windowed["throughput"]
    lowest = min(means)
    recovered = next(t for t, m in zip(times, means) if t > SLOW[1] and m > 0.95 * means[0])
    print(
        f"throughput slow period {SLOW[0]:.0f}-{SLOW[1]:.0f} s: the harmonic mean falls to "
        f"{lowest:.1f} items/s and is back within 5 % of its start at {recovered:.0f} s, "
        f"once the window has left the period."
    )


UNITS = {"temperature": "°C", "pressure": "kPa", "throughput": "items/s", "gain": "factor"}


def plot(raw, windowed, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(len(METHODS), 1, figsize=(13, 11), sharex=True)
    for ax, channel in zip(axes, METHODS):
        plot_channel(ax, channel, raw[channel], windowed[channel])
        if channel in EVENTS:
            mark_event(ax, *EVENTS[channel])
    axes[-1].set_xlabel("time (s)")
    fig.suptitle("Sliding 30 s windows of four sensor channels, averaged with _sondrel_core")
    fig.tight_layout()
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=100)


def plot_channel(ax, channel, raw, windowed):
    t_raw, v_raw = raw
    times, means, errors = windowed
    ax.plot(t_raw, v_raw, color="0.85", linewidth=0.5, label="readings", zorder=1)
    low = [m - 2 * e for m, e in zip(means, errors)]
    high = [m + 2 * e for m, e in zip(means, errors)]
    # With 300 readings a window, the band is narrow beside the readings' spread.
    typical = 2 * sorted(errors)[len(errors) // 2]
    ax.fill_between(
        times,
        low,
        high,
        color="tab:orange",
        alpha=0.8,
        linewidth=0,
        zorder=2,
        label=f"± 2 standard errors (typically ± {typical:.2g}: {WINDOW} readings a window)",
    )
    ax.plot(
        times,
        means,
        color="tab:blue",
        linewidth=0.8,
        label=f"{METHODS[channel]} mean, 30 s",
        zorder=3,
    )
    ax.set_ylabel(f"{channel} ({UNITS[channel]})")
    ax.legend(loc="upper left", bbox_to_anchor=(1.01, 1.0), fontsize=8, frameon=False)
    # Fitted to the band, which the readings' spread would flatten to a line.
    ax.set_ylim(*padded(low + high))


def mark_event(ax, span, text):
    """Shades the event's span and names it above the axes, off the data."""
    start, end = span
    ax.axvspan(start, end, color="tab:red", alpha=0.12)
    ax.text(
        (start + end) / 2,
        1.01,
        text,
        transform=ax.get_xaxis_transform(),
        ha="center",
        va="bottom",
        fontsize=9,
        color="tab:red",
    )


def padded(band):
    finite = [b for b in band if not math.isnan(b)]
    low, high = min(finite), max(finite)
    margin = 0.15 * (high - low)
    return low - margin, high + margin


def main():
    default = pathlib.Path(__file__).resolve().parent.parent / "build" / "demo"
    folder = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else default
    for needed in ("matplotlib", "pandas"):
        if importlib.util.find_spec(needed) is None:
            sys.exit(f"demo.py needs {needed}, which is missing: pip install {needed}")
    import rolling_demo

    print("Part one: a recorded log, rolled exactly beside pandas\n")
    rolling_demo.run(folder / "rolling.png")
    print("\nPart two: four live channels through the module's named windows\n")
    path = folder / "stream.png"
    raw, windowed = run_stream()
    report(windowed)
    plot(raw, windowed, path)
    core.reset_all_fifos()
    print(f"\nplot saved to {path}")


if __name__ == "__main__":
    main()
