"""The Python twin of rolling_readings.cpp: the same readings, the same output."""

from sondrel_core import rolling

READINGS = [1e6 + 0.1, 1e6 + 0.2, 1e6 + 0.3, 1e6 - 0.4, 1e6, 7.5, 7.5, 7.5]

result = rolling(READINGS, 3, ddof=1)
for i, (mean, std, error) in enumerate(zip(*result)):
    print(f"{i}: mean {mean:.17g} std {std:.17g} standard error {error:.17g}")
