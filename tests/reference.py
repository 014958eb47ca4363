"""Plain Python reference computations and helpers shared by the tests."""

import math
import struct


def bits(x: float) -> bytes:
    """The IEEE-754 bytes of x, so that NaN equals NaN and -0.0 differs from 0.0."""
    return struct.pack("<d", x)


def plain_sum(values) -> float:
    total = 0.0
    for value in values:
        total += float(value)
    return total


def same(result: float, expected: float) -> bool:
    """Bit equality, except that any NaN matches an expected NaN."""
    return math.isnan(result) if math.isnan(expected) else bits(result) == bits(expected)


def _exp(x: float) -> float:
    # math.exp raises OverflowError where the C library returns infinity.
    try:
        return math.exp(x)
    except OverflowError:
        return math.inf


def _ascii_lower(name) -> bytes:
    # tolower in the C and UTF-8 locales changes A-Z alone.
    raw = name.encode() if isinstance(name, str) else bytes(name)
    return bytes(byte + 32 if 65 <= byte <= 90 else byte for byte in raw)


def plain_average(values, method="arithmetic", weights=None) -> tuple[float, float]:
    """(mean, standard_error) computed with plain loops in index order."""
    values = [float(value) for value in values]
    if not values:
        return 0.0, 0.0
    n = float(len(values))
    name = _ascii_lower(method)
    if name == b"weighted" and weights is not None and len(weights) == len(values):
        weights = [float(weight) for weight in weights]
        weight_sum = plain_sum(weights)
        if weight_sum == 0.0:
            mean = 0.0
        else:
            weighted_sum = 0.0
            for weight, value in zip(weights, values):
                weighted_sum += weight * value
            mean = weighted_sum / weight_sum
    elif name == b"harmonic":
        reciprocal_sum = 0.0
        for value in values:
            if value != 0.0:
                reciprocal_sum += 1.0 / value
        mean = 0.0 if reciprocal_sum == 0.0 else n / reciprocal_sum
    elif name == b"geometric":
        log_sum = 0.0
        for value in values:
            if value <= 0.0:
                raise ValueError("geometric mean is only defined for positive values")
            log_sum += math.log(value)
        mean = _exp(log_sum / n)
    else:
        mean = plain_sum(values) / n
    squared_deviations = 0.0
    for value in values:
        deviation = value - mean
        squared_deviations += deviation * deviation
    return mean, math.sqrt(squared_deviations / n / n)
