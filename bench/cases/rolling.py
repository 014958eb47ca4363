"""Rolling statistics over whole arrays: ours against pandas, polars, bottleneck and
numbagg, side by side in one run; the same per key and on Dask; their accuracy
against the exact values; and the peak memory of a call.

Each implementation is one small class with `key` and `run(values, window)`,
checked to agree with ours before it is timed.
"""

import statistics
import time

import bottleneck
import dask.dataframe as dd
import dask_windows  # its local cluster, the same as the other Dask cases'
import distributed
import numbagg
import numpy as np
import pandas as pd
import polars as pl
from processes import probe
from reference import exact_rolling  # the tests' exact reference, rounded once
from timing import spread

import sondrel_core
import sondrel_core.dask  # registers the `exact` accessors, pandas' too
from sondrel_core import _rolling

WINDOWS = [10, 300, 10_000, 1_000_000]
QUICK_WINDOWS = [10, 300]
SIZE, MIXED_SIZE, QUICK_SIZE = 10_000_000, 1_000_000, 100_000
ROUNDS, QUICK_ROUNDS = 3, 1


def near_1e6(rng, count):
    return 1e6 + rng.normal(size=count)


def standard_normal(rng, count):
    return rng.normal(size=count)


def integers(rng, count):
    return rng.integers(-50, 50, size=count).astype(float)


def mixed(rng, count):
    return rng.choice([-1.0, 1.0], size=count) * 10.0 ** rng.uniform(-300, 300, size=count)


def with_missing(share):
    """1e6 + N(0, 1) with a share of the values missing (NaN), at random."""

    def draw(rng, count):
        values = near_1e6(rng, count)
        values[rng.random(count) < share] = np.nan
        return values

    return draw


DATA = {
    "near_1e6": near_1e6,
    "standard_normal": standard_normal,
    "integers": integers,
    "missing_0.1%": with_missing(0.001),
    "missing_10%": with_missing(0.1),
    "mixed": mixed,
}


class Ours:
    key = "ours"

    def run(self, values, window):
        result = sondrel_core.rolling(values, window, min_periods=1, statistics=("mean", "std"))
        return result.mean, result.std


class Pandas:
    key = "pandas"

    def run(self, values, window):
        series = pd.Series(values)
        rolled = series.rolling(window, min_periods=1)
        return rolled.mean().to_numpy(), rolled.std().to_numpy()


class Polars:
    key = "polars"

    def run(self, values, window):
        series = pl.Series(values, nan_to_null=True)  # NaN is a value to polars, null missing
        return (
            series.rolling_mean(window, min_samples=1).to_numpy(),
            series.rolling_std(window, min_samples=1).to_numpy(),
        )


class Bottleneck:
    key = "bottleneck"

    def run(self, values, window):
        return (
            bottleneck.move_mean(values, window, min_count=1),
            bottleneck.move_std(values, window, min_count=1, ddof=1),
        )


class Numbagg:
    key = "numbagg"

    def run(self, values, window):  # compiled by numba at the first call
        return (
            numbagg.move_mean(values, window=window, min_count=1),
            numbagg.move_std(values, window=window, min_count=1),  # ddof 1
        )


IMPLEMENTATIONS = [Ours(), Pandas(), Polars(), Bottleneck(), Numbagg()]


def check_agreement(window=300):
    """Every peer computes the same statistics as ours, up to its rounding, on
    data that their running sums handle well."""
    values = near_1e6(np.random.default_rng(1), 20_000)
    mean, std = Ours().run(values, window)
    for peer in IMPLEMENTATIONS[1:]:
        peer_mean, peer_std = peer.run(values, window)
        scale = np.nanmax(np.abs(values))
        assert np.allclose(peer_mean, mean, rtol=1e-6, atol=1e-9 * scale), peer.key
        assert np.allclose(peer_std[1:], std[1:], rtol=1e-3, atol=1e-6 * scale), peer.key


def timed(values, window, rounds):
    """ns per value of each implementation, alternating within each round, and
    the ratio ours / peer round by round."""
    seconds = {impl.key: [] for impl in IMPLEMENTATIONS}
    for _ in range(rounds):
        for impl in IMPLEMENTATIONS:
            start = time.perf_counter()
            impl.run(values, window)
            seconds[impl.key].append(time.perf_counter() - start)
    per_value = {key: spread(1e9 * s / len(values) for s in runs) for key, runs in seconds.items()}
    ratios = {
        key: spread(a / b for a, b in zip(seconds["ours"], runs))
        for key, runs in seconds.items()
        if key != "ours"
    }
    return {"ns_per_value": per_value, "ratio": ratios}


def paths_share(values, window):
    taken = _rolling.paths(values, window, variance=False)  # as mean and std take them
    counts = dict(zip(("narrow", "wide", "pairs", "exact"), taken))
    total = sum(counts.values())
    return {path: count / total for path, count in counts.items()}


def speed(quick):
    check_agreement()
    rng = np.random.default_rng(2026)
    rows = []
    for name, draw in DATA.items():
        count = QUICK_SIZE if quick else MIXED_SIZE if name == "mixed" else SIZE
        values = draw(rng, count)
        for window in QUICK_WINDOWS if quick else WINDOWS:
            if window >= count:
                continue
            rows.append(
                {
                    "data": name,
                    "count": count,
                    "window": window,
                    "paths": paths_share(values, window),
                    **timed(values, window, QUICK_ROUNDS if quick else ROUNDS),
                }
            )
    return rows


def by_key(quick):
    """rolling_by_key against pandas' groupby().rolling() mean and std."""
    count, keys, window = (20_000, 100, 30) if quick else (2_000_000, 10_000, 30)
    rng = np.random.default_rng(7)
    frame = pd.DataFrame({"key": rng.integers(0, keys, size=count), "value": near_1e6(rng, count)})

    def ours():
        sondrel_core.rolling_by_key(
            frame["key"].to_numpy(),
            frame["value"].to_numpy(),
            window,
            min_periods=1,
            statistics=("mean", "std"),
        )

    def pandas():
        grouped = frame.groupby("key")["value"].rolling(window, min_periods=1)
        grouped.mean()
        grouped.std()

    seconds = {"ours": [], "pandas": []}
    for _ in range(QUICK_ROUNDS if quick else ROUNDS):
        for key, run in (("ours", ours), ("pandas", pandas)):
            start = time.perf_counter()
            run()
            seconds[key].append(time.perf_counter() - start)
    return {
        "count": count,
        "keys": keys,
        "window": window,
        "ns_per_value": {k: spread(1e9 * s / count for s in v) for k, v in seconds.items()},
        "ratio": spread(a / b for a, b in zip(seconds["ours"], seconds["pandas"])),
    }


def dask_partition(index, length):
    """Partition `index` of the Dask case, made where it is computed."""
    values = near_1e6(np.random.default_rng(index), length)
    return pd.Series(values, index=pd.RangeIndex(index * length, (index + 1) * length))


def on_dask(quick):
    """Values per second of the Dask `exact` accessor on 1 and 2 local worker
    processes, against one process's sondrel_core.rolling over the same values.
    Each worker makes its partitions itself, as it would read them from files."""
    partitions, length = (4, 50_000) if quick else (16, 1_250_000)
    window = 300
    count = partitions * length
    values = np.concatenate([dask_partition(i, length).to_numpy() for i in range(partitions)])
    one_process = []
    for _ in range(3):
        start = time.perf_counter()
        sondrel_core.rolling(values, window)
        one_process.append(time.perf_counter() - start)
    rates = {"one_process": count / statistics.median(one_process)}
    for workers in (1, 2):
        with dask_windows.local_cluster(workers) as cluster, distributed.Client(cluster) as client:
            series = dd.from_map(dask_partition, range(partitions), length=length)
            series = client.persist(series)
            distributed.wait(series)
            # Another graph first, whose results Dask cannot hand back for the
            # one timed, so that the workers have imported what both need.
            series.exact.rolling(window).count().map_partitions(len).compute()
            start = time.perf_counter()
            result = series.exact.rolling(window).agg(["mean", "std", "standard_error"])
            result.map_partitions(len).compute()
            rates[f"dask_{workers}"] = count / (time.perf_counter() - start)
    return {"count": count, "partitions": partitions, "window": window, "values_per_second": rates}


# --- time spans and single statistics ------------------------------------------------------

SPANS = ["10s", "5min", "1h", "1D"]


def irregular_times(rng, count):
    """Sorted timestamps with exponential gaps of 1 s on average, in ns."""
    gaps = rng.exponential(1e9, size=count).astype(np.int64)
    return (np.int64(1_767_225_600 * 10**9) + np.cumsum(gaps)).astype("datetime64[ns]")


def spans(quick):
    """Mean plus std over time spans: ours, pandas' rolling(span, on=...) and
    polars' rolling_*_by, side by side in each round."""
    count = QUICK_SIZE if quick else SIZE
    rng = np.random.default_rng(31)
    values, times = near_1e6(rng, count), irregular_times(rng, count)
    frame = pd.DataFrame({"t": times, "x": values})
    polars_frame = pl.DataFrame({"t": times, "x": values})
    rows = []
    for span in SPANS[:2] if quick else SPANS:
        polars_span = span.replace("min", "m").replace("D", "d")

        def ours(span=span):
            sondrel_core.rolling(values, span, times=times, statistics=("mean", "std"))

        def pandas(span=span):
            rolled = frame.rolling(span, on="t")["x"]
            rolled.mean()
            rolled.std()

        def polars(span=polars_span):
            polars_frame.select(
                pl.col("x").rolling_mean_by("t", window_size=span).alias("mean"),
                pl.col("x").rolling_std_by("t", window_size=span).alias("std"),
            )

        rows.append(
            {
                "span": span,
                "count": count,
                **side_by_side({"ours": ours, "pandas": pandas, "polars": polars}, count, quick),
            }
        )
    return rows


def single_statistics(quick):
    """One statistic at a time against pandas' same one, and ours for one
    statistic against ours for all nine, at window 300 near 1e6."""
    count, window = (QUICK_SIZE if quick else SIZE), 300
    values = near_1e6(np.random.default_rng(37), count)
    series = pd.Series(values)
    rows = []
    for name in ("sum", "min", "max", "mean", "var", "std"):
        runs = {
            "ours": lambda name=name: sondrel_core.rolling(values, window, statistics=name),
            "pandas": lambda name=name: getattr(series.rolling(window), name)(),
            "ours_all": lambda: sondrel_core.rolling(
                values, window, statistics=sondrel_core.STATISTICS
            ),
        }
        rows.append(
            {
                "statistic": name,
                "count": count,
                "window": window,
                **side_by_side(runs, count, quick),
            }
        )
    return rows


FRONT_SIZES, QUICK_FRONT_SIZES = [1_000, 100_000, 10_000_000], [1_000, 100_000]
FRAME_ROWS, FRAME_COLUMNS = 1_000_000, 8


def repeated(run, times):
    def runs():
        for _ in range(times):
            run()

    return runs


def front_row(values, window, quick):
    """One size of the fronts' case: enough calls per round to time 10^5 values."""
    series = pd.Series(values)
    calls = max(1, 100_000 // len(values))
    runs = {
        "ours": repeated(lambda: series.exact.rolling(window).std(), calls),
        "array": repeated(lambda: sondrel_core.rolling(values, window, statistics="std"), calls),
        "pandas": repeated(lambda: series.rolling(window).std(), calls),
    }
    return {
        "count": len(values),
        "window": window,
        **side_by_side(runs, len(values) * calls, quick),
    }


def fronts(quick):
    """The pandas accessor's std at window 300 against the array call it wraps
    and against pandas' std, per call at each size; and over a DataFrame of
    8 columns against pandas'."""
    rng, window = np.random.default_rng(41), 300
    sizes = QUICK_FRONT_SIZES if quick else FRONT_SIZES
    rows = [front_row(near_1e6(rng, size), window, quick) for size in sizes]
    frame_rows = QUICK_SIZE if quick else FRAME_ROWS
    frame = pd.DataFrame(near_1e6(rng, (frame_rows, FRAME_COLUMNS)))
    frame.columns = [f"x{i}" for i in range(FRAME_COLUMNS)]
    runs = {
        "ours": lambda: frame.exact.rolling(window).std(),
        "pandas": lambda: frame.rolling(window).std(),
    }
    columns = {"rows": frame_rows, "columns": FRAME_COLUMNS, "window": window}
    return {"series": rows, "frame": {**columns, **side_by_side(runs, frame.size, quick)}}


THREAD_SIZES, QUICK_THREAD_SIZES = [1_000_000, 10_000_000], [200_000]


def on_two_threads(quick):
    """Mean plus std at window 300 near 1e6 on two threads against one,
    alternating, at each size."""
    rng, rows = np.random.default_rng(43), []
    for size in QUICK_THREAD_SIZES if quick else THREAD_SIZES:
        values = near_1e6(rng, size)

        def on(threads, values=values):
            return lambda: sondrel_core.rolling(
                values, 300, statistics=("mean", "std"), threads=threads
            )

        runs = {"ours": on(2), "one": on(1)}
        rows.append({"count": size, "window": 300, **side_by_side(runs, size, quick)})
    return rows


def side_by_side(runs, count, quick):
    """ns per value of each run, alternating within each round, and the ratio
    ours / each other round by round."""
    seconds = {key: [] for key in runs}
    for _ in range(QUICK_ROUNDS if quick else ROUNDS):
        for key, run in runs.items():
            start = time.perf_counter()
            run()
            seconds[key].append(time.perf_counter() - start)
    return {
        "ns_per_value": {k: spread(1e9 * s / count for s in v) for k, v in seconds.items()},
        "ratio": {
            key: spread(a / b for a, b in zip(seconds["ours"], runs_of))
            for key, runs_of in seconds.items()
            if key != "ours"
        },
    }


# --- accuracy -------------------------------------------------------------------------


def relative_error(got, exact):
    """|got - exact| / exact, or |got| when the exact value is 0."""
    return abs(got) if exact == 0 else abs(got - exact) / exact


def accuracy_inputs():
    rng = np.random.default_rng(11)
    spike = np.concatenate([rng.normal(size=400), [1e12], 1.0 + rng.normal(0.0, 1e-3, size=700)])
    held = np.concatenate(
        [1e6 + rng.normal(size=400), [1e15], 1e6 + rng.normal(size=400), np.full(300, 1e6 + 0.1)]
    )
    return {
        "near_1e6": (1e6 + rng.normal(0.0, 0.01, size=20_000), 300),
        "constant_after_a_spike": (held, 300),
        "after_a_spike": (spike, 300),
        "near_1e-9": (1e-9 + rng.normal(0.0, 1e-12, size=20_000), 300),
    }


def accuracy():
    """Relative error of the last window's std, per implementation and input; and
    the largest difference between a window reached from two starting points."""
    rows = []
    for name, (values, window) in accuracy_inputs().items():
        _, exact, _ = exact_rolling(values[-window:].tolist())
        errors = {}
        for impl in IMPLEMENTATIONS:
            _, std = impl.run(values, window)
            errors[impl.key] = relative_error(float(std[-1]), exact)
        rows.append({"input": name, "window": window, "std_relative_error": errors})
    values, window, start = 1e6 + np.random.default_rng(5).normal(size=50_000), 300, 25_000
    history = {}
    for impl in IMPLEMENTATIONS:
        _, whole = impl.run(values, window)
        _, tail = impl.run(values[start - window + 1 :], window)
        difference = np.abs(whole[start:] - tail[window - 1 :]) / np.abs(tail[window - 1 :])
        history[impl.key] = float(np.max(difference))
    return {"inputs": rows, "two_starts": history}


def peak_memory(quick):
    """Extra peak resident bytes of rolling() beyond its three result arrays."""
    count = QUICK_SIZE if quick else SIZE
    return {"count": count, "bytes": int(probe("probe_rolling_peak.py", count))}


def rolling(build_dir, quick):
    return {
        "speed": speed(quick),
        "spans": spans(quick),
        "single": single_statistics(quick),
        "by_key": by_key(quick),
        "dask": on_dask(quick),
        "fronts": fronts(quick),
        "threads": on_two_threads(quick),
        "accuracy": accuracy(),
        "memory": peak_memory(quick),
    }
