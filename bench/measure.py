"""Measures the benchmark cases and writes them as JSON; page.py and plots.py draw it.

    .venv/bin/nox -s bench                       build, measure every case, render
    .venv/bin/python bench/measure.py [--only CASE ...] [--quick] [--output FILE]

The binaries of the `bench` CMake preset (the binding floor, native_bench) must
be built first; the nox session does that. Each comparison is a ratio, ours /
peer, of two things measured alternately in this same run, since the machines
are noisy; each median comes with the interquartile range of its rounds. With
--only, the cases named replace theirs in an existing output file. --quick runs
every case small and once: a check that it runs, not a measurement.
"""

import argparse
import datetime
import json
import os
import pathlib
import platform
import sys

import instructions
import numpy as np
import pybind11
from cases import (
    accuracy,
    exact_window,
    fresh_process,
    peers,
    rolling,
    scale_out,
    stream_accuracy,
    windowed_means,
)
from names import BUILD_DIR, RESULTS, Case


def instruction_counts(build_dir, quick):
    workloads = ["vector_sum_1e3"] if quick else list(instructions.WORKLOADS)
    return instructions.measure(workloads, build_dir)


CASES = {
    Case.FLOOR: peers.floor_ratios,
    Case.NATIVE: peers.native_bounds,
    Case.INSTRUCTIONS: instruction_counts,
    Case.SUM: peers.sum_case,
    Case.AVERAGE: peers.average_case,
    Case.GROWTH: fresh_process.growth,
    Case.FIFO: peers.fifo_case,
    Case.LIVE_WINDOWS: peers.live_windows,
    Case.WINDOWED_MEANS: windowed_means.windowed_means,
    Case.STREAM_ACCURACY: stream_accuracy.stream_accuracy,
    Case.EXACT_WINDOW: exact_window.exact_window,
    Case.SCALE_OUT: scale_out.scale_out,
    Case.MEMORY: fresh_process.peak_memory,
    Case.ACCURACY: accuracy.accuracy,
    Case.NIST: accuracy.nist_numacc,
    Case.ROLLING: rolling.rolling,
}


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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--only", nargs="+", type=Case, choices=list(Case), default=list(Case))
    parser.add_argument("--quick", action="store_true", help="every case small, once")
    parser.add_argument("--output", type=pathlib.Path, default=RESULTS)
    parser.add_argument("--build-dir", type=pathlib.Path, default=BUILD_DIR)
    args = parser.parse_args()
    # Every call on one thread, as its peers run, but where a case asks for
    # more; the probes and Dask's workers inherit it.
    os.environ["SONDREL_THREADS"] = "1"
    results = json.loads(args.output.read_text()) if args.output.exists() else {}
    results["machine"] = machine()
    for case in args.only:
        print(case, file=sys.stderr, flush=True)
        results[case] = CASES[case](args.build_dir, args.quick)
    args.output.write_text(json.dumps(results, indent=1) + "\n")
    print(f"wrote {args.output}", file=sys.stderr)


if __name__ == "__main__":
    main()
