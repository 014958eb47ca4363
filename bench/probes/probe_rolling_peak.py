"""Extra peak resident bytes of rolling() over COUNT values, beyond the three
result arrays it returns, in a fresh process.

probe_rolling_peak.py COUNT      prints the bytes
"""

import sys

import numpy as np
from probe_peak import status

import sondrel_core


def main():
    count = int(sys.argv[1])
    values = 1e6 + np.random.default_rng(1).normal(size=count)
    sondrel_core.rolling(values[:1000], 300)  # first-use costs outside the peak
    before = status("VmRSS:")
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")  # resets the peak resident size to the current one
    result = sondrel_core.rolling(values, 300)
    print(status("VmHWM:") - before - sum(array.nbytes for array in result))


if __name__ == "__main__":
    main()
