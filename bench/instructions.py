"""Instructions per call of ours and of the binding floor, counted by callgrind.

    .venv/bin/python bench/instructions.py [--only WORKLOAD ...] [--output FILE]

Each workload runs in processes of its own (counted_workload.py) under
`valgrind --tool=callgrind`, which counts instructions, not seconds: the
counts repeat run after run whatever else the machine does. The ratio
ours / floor is what our code adds to a call; the run fails when a ratio is
above its limit. A change that must cost more raises its limit in the same
commit, and says why.
"""

import argparse
import concurrent.futures
import json
import os
import pathlib
import re
import subprocess
import sys
import tempfile

from names import BUILD_DIR, FLOOR, OURS

HERE = pathlib.Path(__file__).resolve().parent

# Workload: (calls per section, limit on ours / floor[, calls of the floor
# per section, where ours takes too long under callgrind for as many calls
# as the floor needs to average out a stray collection]). The limits sit about
# 1 % above the ratios measured with g++ 12 -O3, valgrind 3.19, CPython 3.12.1
# and pybind11 3.0.1, which repeat to four decimals. The FIFO update is almost
# all binding, so an extra copy of its window adds only 0.6 %: its limit sits
# 0.3 % above.
WORKLOADS = {
    "vector_sum_1e3": (200, 1.043),  # measured 1.0324
    "vector_sum_1e5": (2, 1.044),  # 1.0333
    "average_arithmetic": (2, 1.104),  # 1.0934
    "average_weighted": (2, 1.087),  # 1.0767
    "average_harmonic": (2, 1.205),  # 1.1934
    "average_geometric": (2, 1.919),  # 1.8998
    "fifo": (200, 1.003),  # 0.9997
    "windowed_job": (200, 1.046),  # 1.0354
    # ExactWindow.update of 5 samples at window 300, from a list near 1, near
    # 10**6 and of magnitudes 10**-300 to 10**300, and from a NumPy array,
    # read from its fields rather than through NumPy's buffer export (about
    # 2,000 instructions by itself). The class's members decide where
    # CPython's method cache keeps `update`: adding sum, var and std cost 60
    # to 85 instructions a call in that lookup alone, not in the update
    # (without them the counts are those of before, 1.6262, 1.6269, 2.0508
    # and 1.6145).
    "exact_near_1": (200, 1.665),  # 1.6485
    "exact_near_1e6": (200, 1.666),  # 1.6496
    "exact_mixed": (200, 2.094),  # 2.0729
    "exact_numpy": (200, 1.654),  # 1.6377
    # sondrel_core.rolling over 10**4 values near 10**6 and around 0 at window
    # 300 (min_periods=1, every position computed), against a floor that
    # returns its input. Valgrind computes x87's long double in 64-bit
    # doubles, which rolling() detects, and AVX2 exactly: these count the
    # outputs rounded in lanes, as natively, and the exact comparisons where
    # the lanes leave a result to them (the x87 estimates, which decide the
    # rest natively, are not counted; the history below is of counts before
    # the lanes, when every result took the comparisons). Their floor, about 7,500
    # instructions a call (it takes the keywords times= and min_periods=),
    # is counted over 200 calls, whose own count varies by about 1 % from run
    # to run. Sliding over window bounds, writing only the statistics asked
    # for and skipping NaN cost 8 to 12 % more instructions here than the
    # fused loop before (6,350,610 and 9,486,106 a call then, 7,108,604 and
    # 10,280,577 with every value copied at once); copying the rows a stretch
    # at a time, with each stretch's results through a scratch array, costs
    # 7 % more again (7,589,603 and 10,761,972) and saves a copy of every
    # value (80 MB at 10**7 values). Rolling each stretch's own outputs alone,
    # straight into the results, and listing a span's bounds in tight loops
    # took 7 to 9 % off again (925, 1,344, 937 and 889); calling the exact
    # mean and roots out of line, which keeps them out of the loop where
    # x87's estimates decide and leaves it 6 to 10 % faster there, costs 12
    # to 22 % more here, where they run on every output. Scanning each run
    # for its path without branches took 2 to 3 % off; the exact mean and
    # roots keep their arithmetic inlined (flatten), which the variance's
    # estimate had cost them (+8 %). The pairs path grew the file enough that
    # GCC left each output's work out of the integer loop, at 25
    # instructions an output; inlined again, 3 to 6 % came off (around 0,
    # 1.4 % stays on: 1,469 before). Around 0, squares summed in three
    # parts with no shift per row and outputs queued took 3.6 % off (1,489.54
    # before); the queue has a loop of its own, since one loop shared with
    # the other paths moved GCC's inlining under LTO and cost near 10**6 2 %
    # more (1,020.60). With 1 % missing, 1.2 % more stays on (1,043.41
    # before; natively no change). The mean's estimate inlined into the
    # queued outputs' loop costs around 0 2.4 % more here (1,435.22) and
    # takes 4 to 6 % off natively. Around 0 the deviations are estimated
    # from each sum's estimate where x87 decides, which this count does
    # not see; S, estimated once for the mean and the deviations, moved GCC's
    # layout here by under 1 % either way, and so did their estimates from
    # their halves, without a branch (1,484.14 here; natively 2 % off around
    # 0). S and D' of the narrow loop converted from their halves above
    # 2^64 rather than from their leading bits: near 2.3 % off, the span
    # 1.4 % (natively 4 to 12 % off near 10**6); missing and the pairs path
    # moved by under 1 % either way (1,037.88 and 1,158.62, the count twice
    # each). Moving both bounds of a count window by a row, away from the
    # ends of the rows at step 1, rather than computing them at each output
    # took 5 to 7 % off near, around 0 and with missing values (natively 6 to
    # 9 %). Limits 2.5 % above the count of two runs that agreed (near and
    # around 0 kept lower): a third, in the benchmarks, moved by up to 1 %,
    # as the floor's own count does. Sliding a steady window by one change
    # of the sums per row in and out, (in - out)(in + out) for the squares,
    # took 1 to 2 % off near, around 0 and with missing values (924.54,
    # 1,413.86 and 967.83 before; the estimate of Q from one conversion is
    # not counted here). Rounding the queued outputs in lanes, which decide
    # nearly all of them here, took 36 to 65 % off (911.99, 1,389.92, 939.44
    # and 915.40 before; with 1 % missing some runs keep the comparisons).
    # The lanes computing the divisors of outputs whose n differ, rather than
    # reading them from the cache one output at a time, took 2 to 3 % off near
    # and around 0 (380.60 and 481.98 before), 7 % off the span (503.84) and,
    # with every run of the missing values now queued, 38 % off (599.16).
    # Computing them in the lanes for every queue, rather than broadcasting
    # one n's from the cache, took up to 5 % more off (the span 471.34).
    # Around 0, the sums in pairs in place of the 256-bit sums took 7 % off
    # (469.65 before; natively a fifth), and queuing their windows' sums
    # straight into the lanes' inputs 5 % more (438.22). The queued integer
    # loop out of line took 2.5 % off near (359.73) and 1.4 % off with
    # missing values (367.05), and costs the span 1.4 % more (445.46;
    # natively 3 to 4 % less). The lanes' inputs zeroed once a run rather
    # than once a queue: near 1 % off, missing 2.5 %, the span 2.5 %
    # (350.88, 361.94 and 451.81).
    "rolling_near_1e6": (2, 356, 200),  # 348.19 twice
    "rolling_normal": (2, 424, 200),  # 414.72 twice
    # The same near 10**6 with 1 % missing, and over a span of 300 s of times
    # 0 to 2 s apart (copying a span's rows and times a part at a time rather
    # than whole left this count as it was: 951.97).
    "rolling_missing": (2, 361, 200),  # 355.33 twice
    "rolling_span": (2, 451, 200),  # 443.38 twice
    # Magnitudes 10**-300 to 10**300, on sums in pairs of doubles (3,949 on
    # the exact sums before; moving the bounds by a row at step 1 took 3 %
    # off). Queuing each window's sums, 16 windows at a time, before their
    # outputs are written adds their copies, 3 % (1,107.65 and 1,117.59
    # before): natively the queue takes 8 to 11 % off, as the outputs'
    # roundings overlap, which instructions do not show. Rounding them in
    # lanes, with the values squared by the fused product, took 59 % off
    # (1,141.35 before); summing S and Q side by side in SSE registers 5 %
    # more (470.66 before), and computing every queue's divisors in the lanes
    # 3 % more (447.09). Testing each window's S for exactness, which only
    # data that the integer sums hold pass, costs 1.8 % more (431.55
    # before; natively within 1 %); queuing the windows' sums straight into
    # the lanes' inputs took 5 % off (439.49).
    "rolling_mixed": (2, 428, 200),  # 418.69 twice
    # Integers -50 to 49, whose outputs are rounded one at a time as they
    # come (every S below 2^53), not queued for the lanes: with the roots
    # left out of line, as GCC once left them, 811.36 (natively 30 to 47 %
    # more time). The sum and the mean alone around 0 in pairs moved GCC's
    # layout here by 1.3 % (766.12 before; natively 4 % more).
    "rolling_integers": (2, 795, 200),  # 776.18 twice
}

# The limits of the rolling workloads on a processor without AVX2 and FMA,
# where every result the x87 estimates would decide takes the exact
# comparisons under valgrind: the counts before the lanes.
WITHOUT_LANES = {
    "rolling_near_1e6": 939,
    "rolling_normal": 1_424,
    "rolling_missing": 972,
    "rolling_span": 945,
    "rolling_mixed": 1_170,
}


def has_lanes():
    """Whether this processor has AVX2 and FMA, which the rolling outputs' lanes need."""
    flags = next(
        (
            set(line.split(":", 1)[1].split())
            for line in pathlib.Path("/proc/cpuinfo").read_text().splitlines()
            if line.startswith("flags")
        ),
        set(),
    )
    return {"avx2", "fma"} <= flags


def limit(workload):
    if workload in WITHOUT_LANES and not has_lanes():
        return WITHOUT_LANES[workload]
    return WORKLOADS[workload][1]


def count(workload, implementation, floor_dir):
    """Instructions per call: the section of 2k calls less the section of k."""
    settings = WORKLOADS[workload]
    calls = settings[2] if implementation == FLOOR and len(settings) > 2 else settings[0]
    with tempfile.TemporaryDirectory() as folder:
        profile = pathlib.Path(folder) / "callgrind.out"
        subprocess.run(
            [
                "valgrind",
                "--tool=callgrind",
                "--collect-atstart=no",
                "--toggle-collect=sondrel_counted_section",
                "--dump-after=sondrel_counted_section",
                f"--callgrind-out-file={profile}",
                sys.executable,
                HERE / "probes" / "counted_workload.py",
                workload,
                implementation,
                str(calls),
                floor_dir,
            ],
            env={**os.environ, "PYTHONHASHSEED": "0"},
            check=True,
            capture_output=True,
        )
        k, two_k = (total(pathlib.Path(f"{profile}.{part}")) for part in (1, 2))
    return (two_k - k) / calls


def total(profile):
    return int(re.search(r"^totals: (\d+)", profile.read_text(), re.MULTILINE).group(1))


def measure(workloads, floor_dir):
    """{workload: {"ours", "floor", "ratio", "limit"}}, counted two at a time."""
    jobs = [(w, impl) for w in workloads for impl in (OURS, FLOOR)]
    with concurrent.futures.ThreadPoolExecutor(os.cpu_count()) as pool:
        counts = dict(zip(jobs, pool.map(lambda job: count(*job, floor_dir), jobs)))
    return {
        w: {
            "ours": counts[w, OURS],
            "floor": counts[w, FLOOR],
            "ratio": counts[w, OURS] / counts[w, FLOOR],
            "limit": limit(w),
        }
        for w in workloads
    }


def report(results):
    """The table, and whether every ratio is within its limit."""
    print(f"{'workload':<20} {'ours':>12} {'floor':>12} {'difference':>11} {'ratio':>7} limit")
    for workload, r in results.items():
        verdict = "ok" if r["ratio"] <= r["limit"] else "OVER"
        print(
            f"{workload:<20} {r['ours']:>12,.0f} {r['floor']:>12,.0f}"
            f" {r['ours'] - r['floor']:>11,.0f} {r['ratio']:>7.4f} {r['limit']:.3f} {verdict}"
        )
    over = [w for w, r in results.items() if r["ratio"] > r["limit"]]
    print(
        f"instruction guard: {len(results) - len(over)} within limits, {len(over)} over"
        + (f" ({', '.join(over)})" if over else "")
    )
    return not over


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--only", nargs="+", choices=WORKLOADS, default=list(WORKLOADS))
    parser.add_argument("--floor-dir", type=pathlib.Path, default=BUILD_DIR)
    parser.add_argument("--output", type=pathlib.Path, help="also write the counts as JSON")
    args = parser.parse_args()
    results = measure(args.only, args.floor_dir)
    if args.output:
        args.output.write_text(json.dumps(results, indent=1) + "\n")
    sys.exit(0 if report(results) else 1)


if __name__ == "__main__":
    main()
