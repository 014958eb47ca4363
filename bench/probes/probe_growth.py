"""Minor page faults and time of one vector_sum call, in a fresh process.

    probe_growth.py N      prints {"faults", "seconds", "sum_seconds"} as JSON

Run by fresh_process.py, once per process, so that the heap starts as a new
process's does.
"""

import json
import random
import resource
import sys
import time

import _sondrel_core as core


def faults_and_seconds(call):
    before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    start = time.perf_counter()
    call()
    seconds = time.perf_counter() - start
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before, seconds


def fastest(call, repeat=5):
    return min((faults_and_seconds(call) for _ in range(repeat)), key=lambda r: r[1])


def main():
    x = [random.random() for _ in range(int(sys.argv[1]))]
    ours = fastest(lambda: core.vector_sum(x))
    peer = fastest(lambda: sum(x))
    print(json.dumps({"faults": ours[0], "seconds": ours[1], "sum_seconds": peer[1]}))


if __name__ == "__main__":
    main()
