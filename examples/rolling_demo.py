"""Part one of the demonstration: a recorded sensor log rolled over 5-minute
spans by the exact accessor, beside pandas' own rolling.

Six hours of pressure readings about a second apart, at irregular times:
readings missing here and there, a 12-minute dropout with none, and one
glitch (a reading of 9.9e8, as a stuck converter sends). The report shows
what a user of pandas' rolling cannot see: its standard deviation after the
glitch carries an error of many units in the last place, and the same
window gives another result when the log starts later. Ours is the exact
value rounded once, from any start. Deterministic: the seed is fixed.
"""

import numpy as np
import pandas as pd

import sondrel_core.pandas  # noqa: F401  (registers the accessor)

SPAN = "5min"
GLITCH_AT = 2 * 3600.0  # seconds into the log
DROPOUT = (4 * 3600.0, 4 * 3600.0 + 720.0)
LATER_START = 3 * 3600.0  # the second reading of the log starts here


def recorded_log(seed=2026, hours=6):
    """A DataFrame of `time` and `pressure` (kPa), as a logger wrote it."""
    rng = np.random.default_rng(seed)
    seconds = np.cumsum(rng.exponential(1.0, int(hours * 3600 * 1.05)))
    seconds = seconds[
        (seconds < hours * 3600) & ~((seconds >= DROPOUT[0]) & (seconds < DROPOUT[1]))
    ]
    pressure = 101.3 + 0.4 * np.sin(seconds / 900) + rng.normal(0, 0.05, len(seconds))
    pressure[rng.random(len(seconds)) < 0.01] = np.nan
    pressure[np.searchsorted(seconds, GLITCH_AT)] = 9.9e8
    times = pd.Timestamp("2026-03-02 06:00") + pd.to_timedelta(seconds, unit="s")
    return pd.DataFrame({"time": times, "pressure": pressure})


def rolled(log):
    """The 5-minute mean and std, ours and pandas', from the log's start and
    from LATER_START."""
    later = log[log["time"] >= log["time"].iloc[0] + pd.Timedelta(seconds=LATER_START)]
    results = {}
    for start, frame in (("start", log), ("later", later)):
        ours = frame.exact.rolling(SPAN, on="time")
        theirs = frame.rolling(SPAN, on="time")["pressure"]
        results["ours", start] = ours.std()["pressure"].to_numpy()
        results["pandas", start] = theirs.std().to_numpy()
        results["ours mean", start] = ours.mean()["pressure"].to_numpy()
    return later.index.to_numpy(), results


def units_off(values, exact):
    """How many units in the last place of the exact value each value lies from it."""
    with np.errstate(invalid="ignore"):
        return np.abs(values - exact) / np.spacing(exact)


def report(log, later_rows, results):
    seconds = (log["time"] - log["time"].iloc[0]).dt.total_seconds().to_numpy()
    off = units_off(results["pandas", "start"], results["ours", "start"])
    print(
        f"log: {len(log):,} readings over 6 h, {int(log['pressure'].isna().sum())} missing, "
        f"a {(DROPOUT[1] - DROPOUT[0]) / 60:.0f}-minute dropout, a glitch of 9.9e8 at 2 h"
    )
    print(
        f"pandas' {SPAN} std lies up to {np.nanmax(off):,.0f} units in the last place from the "
        f"exact value (median {np.nanmedian(off):,.0f}): the running sums cancel digits on "
        f"values near 101 that vary by 0.05. Ours is the exact value rounded once."
    )
    # The windows that lie wholly after the later start: the same rows either way.
    whole = seconds[later_rows] >= LATER_START + pd.Timedelta(SPAN).total_seconds()
    same = {
        name: np.mean(results[name, "later"][whole] == results[name, "start"][later_rows][whole])
        for name in ("pandas", "ours")
    }
    print(
        f"the same windows, the log read from 3 h on: pandas gives the same std for "
        f"{same['pandas']:.0%} of them, ours for {same['ours']:.0%}."
    )
    return seconds, off


def plot(log, seconds, off, later_rows, results, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    hours = seconds / 3600
    fig, (readings, error, restart) = plt.subplots(3, 1, figsize=(13, 10), sharex=True)
    readings.plot(hours, log["pressure"], ".", color="0.75", markersize=1.5, label="readings")
    readings.plot(hours, results["ours mean", "start"], color="tab:blue", label=f"{SPAN} mean")
    readings.set_ylim(100.6, 102.0)  # the glitch lies far above
    readings.annotate(
        "glitch: 9.9e8",
        (GLITCH_AT / 3600, 102.0),
        (GLITCH_AT / 3600 + 0.2, 101.85),
        arrowprops={"arrowstyle": "->"},
    )
    readings.axvspan(DROPOUT[0] / 3600, DROPOUT[1] / 3600, color="tab:red", alpha=0.12)
    readings.set_ylabel("pressure (kPa)")
    readings.legend(loc="lower left", frameon=False)
    error.semilogy(hours, off, color="tab:red", linewidth=0.6, label="pandas")
    error.axhline(
        0.5, color="tab:blue", label="ours: 0, the exact value rounded once (drawn at 0.5)"
    )
    error.set_ylabel(f"{SPAN} std: units in the\nlast place off the exact")
    error.legend(loc="lower right", frameon=False)
    moved = units_off(results["pandas", "later"], results["pandas", "start"][later_rows])
    # Only the windows wholly after the later start hold the same rows.
    moved[seconds[later_rows] < LATER_START + pd.Timedelta(SPAN).total_seconds()] = np.nan
    restart.semilogy(
        hours[later_rows],
        np.where(moved == 0, np.nan, moved),
        ".",
        color="tab:red",
        markersize=1.5,
        label="pandas: another std than from the log's start",
    )
    restart.axhline(
        0.5, color="tab:blue", label="ours: 0, the same bits at every window (drawn at 0.5)"
    )
    restart.set_ylabel("the log read from 3 h on:\nunits in the last place moved")
    restart.set_xlabel("hours into the log")
    restart.legend(loc="upper right", frameon=False)
    fig.suptitle(f"A recorded log rolled over {SPAN} spans: the exact accessor beside pandas")
    fig.tight_layout()
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=100)


def run(path):
    log = recorded_log()
    later_rows, results = rolled(log)
    seconds, off = report(log, later_rows, results)
    plot(log, seconds, off, later_rows, results, path)
    print(f"plot saved to {path}")
