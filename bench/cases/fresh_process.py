"""Cases measured in fresh processes: how the cost of a call grows with its
size (page faults), and the peak memory of a call."""

import json
import os
import pathlib
import statistics

from processes import probe


def growth_rows(sizes, repeat, hugetlb):
    env = dict(os.environ)
    if hugetlb:
        env["GLIBC_TUNABLES"] = "glibc.malloc.hugetlb=1"
    rows = []
    for count in sizes:
        runs = [json.loads(probe("probe_growth.py", count, env=env)) for _ in range(repeat)]
        rows.append(
            {
                "n": count,
                "faults_per_call": statistics.median(r["faults"] for r in runs),
                "seconds": statistics.median(r["seconds"] for r in runs),
                "ours_to_sum": statistics.median(r["seconds"] / r["sum_seconds"] for r in runs),
            }
        )
    return rows


def transparent_huge_pages():
    path = pathlib.Path("/sys/kernel/mm/transparent_hugepage/enabled")
    return path.read_text().strip() if path.exists() else "unknown"


def growth(build_dir, quick):
    sizes, repeat = ([100_000], 1) if quick else ([100_000, 1_000_000, 10_000_000], 3)
    return {
        "plain": growth_rows(sizes, repeat, hugetlb=False),
        "hugetlb": growth_rows(sizes, repeat, hugetlb=True),
        "transparent_huge_pages": transparent_huge_pages(),
    }


def peak_memory(build_dir, quick):
    repeat = 1 if quick else 3
    return {
        what: statistics.median(int(probe("probe_peak.py", what)) for _ in range(repeat))
        for what in ("vector_sum", "average", "nothing")
    }
