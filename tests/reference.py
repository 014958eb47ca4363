"""Plain Python reference computations and helpers shared by the tests."""

import math
import struct
from fractions import Fraction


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


def exact_mean(window) -> float:
    """The mean of the window's values, computed exactly and rounded once."""
    return float(sum(map(Fraction, window)) / len(window)) if window else 0.0


def rounded_sqrt(value: Fraction) -> float:
    """sqrt(value) rounded once to the nearest double.

    The root is taken in integers with 60 or more bits: where it is not exact
    it lies strictly between two integers R and R + 1, and no rounding
    boundary of a double falls between them, so R + 1/2 rounds as it does.
    """
    if value == 0:
        return 0.0
    p, q = value.numerator, value.denominator
    shift = max(0, (122 - p.bit_length() + q.bit_length()) // 2)
    scaled, remainder = divmod(p << (2 * shift), q)
    root = math.isqrt(scaled)
    if remainder == 0 and root * root == scaled:
        return _rounded(Fraction(root, 1 << shift))
    return _rounded(Fraction(2 * root + 1, 1 << (shift + 1)))


def _rounded(value: Fraction) -> float:
    """The nearest double, an infinity where the rounding passes the largest one."""
    try:
        return float(value)
    except OverflowError:
        return math.inf if value > 0 else -math.inf


def exact_standard_error(window) -> float:
    """sqrt(D / n / n) of the exact D, rounded once to the nearest double."""
    if not window:
        return 0.0
    values = list(map(Fraction, window))
    n = len(values)
    mean = sum(values) / n
    return rounded_sqrt(sum((x - mean) ** 2 for x in values) / n / n)


def exact_rolling(window, ddof=1) -> tuple[float, float, float]:
    """(mean, std, standard error) of the window's values, each exact and rounded
    once; NaN and infinities as an exact window treats them."""
    nans = sum(math.isnan(x) for x in window)
    positive = sum(x == math.inf for x in window)
    negative = sum(x == -math.inf for x in window)
    n = len(window)
    if nans or (positive and negative):
        return math.nan, math.nan, math.nan
    if positive or negative:
        return (math.inf if positive else -math.inf), math.nan, math.nan
    values = list(map(Fraction, window))
    mean = sum(values) / n
    deviations = sum((x - mean) ** 2 for x in values)
    std = rounded_sqrt(deviations / (n - ddof)) if n > ddof else math.nan
    return float(mean), std, rounded_sqrt(deviations / n / n)


def exact_sum(window) -> float:
    """The sum of the window's values, exact and rounded once; NaN and
    infinities as an exact window treats them."""
    if any(math.isnan(x) for x in window) or {math.inf, -math.inf} <= set(window):
        return math.nan
    if math.inf in window or -math.inf in window:
        return math.inf if math.inf in window else -math.inf
    return _rounded(sum(map(Fraction, window), Fraction(0)))


def exact_variance(window, ddof=1) -> float:
    """D / (n - ddof) of the exact D, rounded once; NaN where n <= ddof or a
    value is not finite."""
    if len(window) <= ddof or not all(math.isfinite(x) for x in window):
        return math.nan
    values = list(map(Fraction, window))
    mean = sum(values) / len(values)
    return _rounded(sum((x - mean) ** 2 for x in values) / (len(values) - ddof))


def _newest_extreme(values, better):
    """The least (or greatest) value, the newest of equal ones, as pandas keeps it."""
    found = values[0]
    for x in values[1:]:
        if better(x, found) or x == found:
            found = x
    return found


def exact_window_statistics(rows, ddof=1, min_periods=1) -> dict[str, float]:
    """The nine rolling statistics of one window's rows, NaN skipped, each exact
    and rounded once."""
    observed = [x for x in rows if not math.isnan(x)]
    n = len(observed)
    result = {"count": float(n) if len(rows) >= min_periods else math.nan}
    names = ("sum", "mean", "var", "std", "sem", "min", "max", "standard_error")
    if n == 0 or n < min_periods:
        result.update(dict.fromkeys(names, math.nan))
        if n == 0 and min_periods == 0:
            result["sum"] = 0.0
        return result
    result["min"] = _newest_extreme(observed, lambda a, b: a < b)
    result["max"] = _newest_extreme(observed, lambda a, b: a > b)
    infinities = {x for x in observed if math.isinf(x)}
    if infinities:
        total = math.nan if len(infinities) == 2 else infinities.pop()
        result.update(sum=total, mean=total, var=math.nan, std=math.nan, sem=math.nan)
        result["standard_error"] = math.nan
        return result
    values = list(map(Fraction, observed))
    total = sum(values, Fraction(0))
    mean = total / n
    deviations = sum((x - mean) ** 2 for x in values)
    defined = n > ddof
    result["sum"] = _rounded(total)
    result["mean"] = float(mean)
    result["var"] = _rounded(deviations / (n - ddof)) if defined else math.nan
    result["std"] = rounded_sqrt(deviations / (n - ddof)) if defined else math.nan
    result["sem"] = rounded_sqrt(deviations / (n - ddof) / n) if defined else math.nan
    result["standard_error"] = rounded_sqrt(deviations / n / n)
    return result
