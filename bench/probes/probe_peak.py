"""Extra peak resident bytes of one call on 10**6 floats, in a fresh process.

probe_peak.py vector_sum|average|nothing      prints the bytes
"""

import random
import sys

import _sondrel_core as core


def status(field):
    with open("/proc/self/status") as lines:
        for line in lines:
            if line.startswith(field):
                return int(line.split()[1]) * 1024
    raise LookupError(field)


def main():
    x = [random.random() for _ in range(1_000_000)]
    calls = {
        "vector_sum": lambda: core.vector_sum(x),
        "average": lambda: core.average(x),
        "nothing": lambda: None,
    }
    call = calls[sys.argv[1]]
    before = status("VmRSS:")
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")  # resets the peak resident size to the current one
    call()
    print(status("VmHWM:") - before)


if __name__ == "__main__":
    main()
