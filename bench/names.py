"""The benchmark suite's one vocabulary.

Every case, implementation, result key and target is named here, once; the
measuring and the rendering code import these names, and display text is
looked up in LABELS, never used as a key. Renaming a label changes only what
the page shows; renaming a key breaks the renderer's test.
"""

import enum
import pathlib

ROOT = pathlib.Path(__file__).resolve().parent.parent
# Where the `bench` CMake preset puts the binding floor and native_bench.
BUILD_DIR = ROOT / "build" / "bench" / "bench" / "native"
RESULTS = ROOT / "docs" / "benchmarks.json"


class Case(enum.StrEnum):
    """A benchmark case: a key of the results, and a choice of `measure.py --only`."""

    FLOOR = "floor"
    NATIVE = "native"
    INSTRUCTIONS = "instructions"
    SUM = "sum"
    AVERAGE = "average"
    GROWTH = "growth"
    FIFO = "fifo"
    LIVE_WINDOWS = "live_windows"
    WINDOWED_MEANS = "windowed_means"
    STREAM_ACCURACY = "stream_accuracy"
    EXACT_WINDOW = "exact_window"
    SCALE_OUT = "scale_out"
    MEMORY = "memory"
    ACCURACY = "accuracy"
    NIST = "nist"
    ROLLING = "rolling"


# The two sides of the binding-floor and instruction comparisons.
OURS = "ours"
FLOOR = "floor"

# Implementations compared, by case.
VECTOR_SUM = "vector_sum"
BUILTIN_SUM = "builtin_sum"
FSUM = "fsum"
PYTHON_LOOP = "python_loop"
NUMPY_SUM_LIST = "numpy_sum_list"
NUMPY_SUM_ARRAY = "numpy_sum_array"
VECTOR_SUM_ARRAY = "vector_sum_array"
VECTOR_SUM_TOLIST = "vector_sum_tolist"

AVERAGE_ARITHMETIC = "average_arithmetic"
AVERAGE_HARMONIC = "average_harmonic"
AVERAGE_GEOMETRIC = "average_geometric"
FMEAN = "fmean"
FMEAN_PSTDEV = "fmean_pstdev"
GEOMETRIC_MEAN_PSTDEV = "geometric_mean_pstdev"
NUMPY_MEAN_ERROR = "numpy_mean_error"

FIFO_AVERAGE = "fifo_average"
FIFO_ALONE = "fifo_alone"
DEQUE_STATISTICS = "deque_statistics"
NUMPY_CONCATENATE = "numpy_concatenate"
NUMPY_RING = "numpy_ring"
RIVER_ROLLING = "river_rolling"
DEQUE_RUNNING_SUMS = "deque_running_sums"
EXACT_WINDOW = "exact_window"
# The windowed forms whose results depend on the stream's history, and those
# that do not recompute the mean and the standard error from the window, which
# are weighed apart, with their accuracy.
INCREMENTAL = frozenset({RIVER_ROLLING, DEQUE_RUNNING_SUMS})
NOT_RECOMPUTING = INCREMENTAL | {EXACT_WINDOW, FIFO_ALONE}

ONE_PROCESS = "one_process"
DASK_ONE_WORKER = "dask_1"
DASK_TWO_WORKERS = "dask_2"

AVERAGE = "average"
NUMPY_SUM = "numpy_sum"
NUMPY_MEAN = "numpy_mean"
STATISTICS = "statistics"
NUMPY = "numpy"

# The inputs of the accuracy case.
WELL_CONDITIONED = "well_conditioned"
ILL_CONDITIONED = "ill_conditioned"

# The streams of the long-stream accuracy case.
NEAR_ZERO = "near_zero"
LEVEL_1E6 = "level_1e6"
STEP_DOWN = "step_down"

# The windowed-means policies: how long a batch is, by window size.
BATCH_5 = "batch_5"
BATCH_TENTH = "batch_tenth"

LABELS = {
    VECTOR_SUM: "vector_sum",
    BUILTIN_SUM: "sum",
    FSUM: "math.fsum",
    PYTHON_LOOP: "for loop",
    NUMPY_SUM_LIST: "numpy.sum(list)",
    NUMPY_SUM_ARRAY: "numpy.sum(array)",
    VECTOR_SUM_ARRAY: "vector_sum(array)",
    VECTOR_SUM_TOLIST: "vector_sum(array.tolist())",
    AVERAGE_ARITHMETIC: "average (arithmetic)",
    AVERAGE_HARMONIC: "average (harmonic)",
    AVERAGE_GEOMETRIC: "average (geometric)",
    FMEAN: "fmean",
    FMEAN_PSTDEV: "fmean + pstdev",
    GEOMETRIC_MEAN_PSTDEV: "geometric_mean + pstdev",
    NUMPY_MEAN_ERROR: "numpy mean + error",
    FIFO_AVERAGE: "fifo_window_buffer + average",
    FIFO_ALONE: "fifo_window_buffer alone",
    DEQUE_STATISTICS: "deque + statistics.fmean",
    NUMPY_CONCATENATE: "NumPy concatenate + slice",
    NUMPY_RING: "NumPy preallocated ring",
    RIVER_ROLLING: "river rolling mean + var",
    DEQUE_RUNNING_SUMS: "deque + running sums",
    EXACT_WINDOW: "ExactWindow",
    ONE_PROCESS: "one process",
    DASK_ONE_WORKER: "Dask, 1 worker",
    DASK_TWO_WORKERS: "Dask, 2 workers",
    AVERAGE: "average",
    NUMPY_SUM: "numpy.sum",
    NUMPY_MEAN: "numpy.mean",
    STATISTICS: "statistics",
    NUMPY: "numpy",
    WELL_CONDITIONED: "well-conditioned (uniform [0, 1))",
    ILL_CONDITIONED: "ill-conditioned (cancelling magnitudes to 1e16)",
    NEAR_ZERO: "values near 0: N(0, 0.01)",
    LEVEL_1E6: "values near 10⁶: 10⁶ + N(0, 0.01)",
    STEP_DOWN: "a step: 10⁶ + N(0, 0.01), then N(0, 0.01)",
    BATCH_5: "batch 5",
    BATCH_TENTH: "batch of a tenth",
}

# The targets we hold ourselves to: ours / reference at most, by case and row.
TARGETS = {
    (Case.FLOOR, "vector_sum_1e5"): 1.15,
    (Case.FLOOR, "vector_sum_1e6"): 1.15,
    (Case.FLOOR, "average_arithmetic_1e5"): 1.35,
    (Case.FLOOR, "fifo_1024_32"): 1.25,
    (Case.NATIVE, "vector_sum"): 1.1,
    (Case.NATIVE, "fifo_update"): 1.5,
    (Case.LIVE_WINDOWS, "ratio"): 1.5,
    # The exact window: µs per update from Python, ns per sample natively, and
    # ulps from the exact mean and standard error after a long stream.
    (Case.EXACT_WINDOW, "python_update_us"): 1.0,
    (Case.EXACT_WINDOW, "native_ns_per_sample"): 20.0,
    (Case.EXACT_WINDOW, "mean_ulps"): 0.0,
    (Case.EXACT_WINDOW, "standard_error_ulps"): 1.0,
}
