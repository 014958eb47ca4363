"""Total energy of a simulated day of power readings, summed by _sondrel_core.

A meter samples a household's power draw once a second. The energy used is the
sum of the readings (watt-seconds); `vector_sum` adds them left to right, so
the figure equals what a plain C loop over the same readings gives, bit for bit.
"""

import math
import random

import _sondrel_core

SECONDS_PER_DAY = 24 * 60 * 60


def simulated_power_readings(seed: int = 7) -> list[float]:
    """Watts, one reading a second: base load, a daily cycle, appliances, noise."""
    rng = random.Random(seed)
    readings = []
    appliance_until = -1
    appliance_watts = 0.0
    for second in range(SECONDS_PER_DAY):
        if second > appliance_until and rng.random() < 1 / 1800:
            appliance_until = second + rng.randint(60, 1800)
            appliance_watts = rng.choice([800.0, 1200.0, 2000.0])
        daily_cycle = 150.0 * (1 - math.cos(2 * math.pi * second / SECONDS_PER_DAY))
        appliance = appliance_watts if second <= appliance_until else 0.0
        readings.append(120.0 + daily_cycle + appliance + rng.gauss(0.0, 5.0))
    return readings


def main() -> None:
    readings = simulated_power_readings()
    total = _sondrel_core.vector_sum(readings)
    exact = math.fsum(readings)
    print(f"readings:               {len(readings):,} (one a second for a day)")
    print(f"energy (vector_sum):    {total / 3.6e6:.6f} kWh  ({total!r} J)")
    print(f"correctly rounded sum:  {exact!r} J")
    print(f"rounding error of the left-to-right sum: {total - exact:+.3e} J")


if __name__ == "__main__":
    main()
