"""Accuracy cases: errors against exact results, and NIST's NumAcc sets."""

import math
import random
import statistics
from fractions import Fraction

import _sondrel_core as core
import names as n
import numpy as np


def accuracy_inputs(count):
    rng = random.Random(6)
    well = [rng.random() for _ in range(count)]
    ill = []
    for _ in range(count // 2):
        big = rng.uniform(1, 10) * 10.0 ** rng.randint(0, 15)
        ill += [big, -big * (1 + rng.uniform(-1e-9, 1e-9))]
    rng.shuffle(ill)
    return {n.WELL_CONDITIONED: well, n.ILL_CONDITIONED: ill}


def error(result, exact):
    """Units in the last place of the exact value, and the relative error."""
    result, exact = float(result), float(exact)
    difference = abs(result - exact)
    return {
        "ulps": difference / math.ulp(exact) if exact else difference,
        "relative": difference / abs(exact) if exact else difference,
    }


def accuracy(build_dir, quick):
    count = 1_000 if quick else 100_000
    rows = []
    for key, x in accuracy_inputs(count).items():
        array = np.asarray(x)
        exact_sum = math.fsum(x)
        exact_mean = sum(map(Fraction, x)) / len(x)
        sums = {
            n.VECTOR_SUM: core.vector_sum(x),
            n.BUILTIN_SUM: sum(x),
            n.NUMPY_SUM: np.sum(array),
        }
        means = {
            n.AVERAGE: core.average(x).mean,
            n.FMEAN: statistics.fmean(x),
            n.NUMPY_MEAN: np.mean(array),
        }
        rows.append(
            {
                "input": key,
                "n": count,
                "condition": math.fsum(map(abs, x)) / abs(exact_sum),
                "sum": {name: error(value, exact_sum) for name, value in sums.items()},
                "mean": {name: error(value, exact_mean) for name, value in means.items()},
            }
        )
    return rows


def nist_numacc(build_dir, quick):
    """The univariate sets NumAcc1 to NumAcc4 of NIST's StRD, from their definitions.

    Each is a first value, then values alternating below and above it. The
    certified mean is the first value and the certified sample standard
    deviation s; the standard error of this module's definition, sqrt(D/n)/sqrt(n)
    with D = s^2 (n - 1), is s sqrt(n - 1) / n.
    """
    sets = {
        "NumAcc1": ([10000001, 10000003, 10000002], "10000002", "1"),
        "NumAcc2": (alternating("1.2", "1.1", "1.3"), "1.2", "0.1"),
        "NumAcc3": (alternating("1000000.2", "1000000.1", "1000000.3"), "1000000.2", "0.1"),
        "NumAcc4": (alternating("10000000.2", "10000000.1", "10000000.3"), "10000000.2", "0.1"),
    }
    rows = []
    for name, (values, mean, deviation) in sets.items():
        x = [float(v) for v in values]
        count = len(x)
        certified_mean = Fraction(mean)
        certified_error = Fraction(deviation) * Fraction(math.sqrt(count - 1)) / count
        result = core.average(x)
        results = {
            n.AVERAGE: (result.mean, result.standard_error),
            n.STATISTICS: (statistics.fmean(x), statistics.pstdev(x) / math.sqrt(count)),
            n.NUMPY: (np.mean(x), np.std(x) / math.sqrt(count)),
        }
        rows.append(
            {
                "set": name,
                "n": count,
                "mean": {k: digits(v[0], certified_mean) for k, v in results.items()},
                "standard_error": {k: digits(v[1], certified_error) for k, v in results.items()},
            }
        )
    return rows


def alternating(first, below, above, pairs=500):
    return [first] + [below, above] * pairs


def digits(value, certified):
    """Correct significant digits: -log10 of the relative error, capped at 15."""
    relative = abs(Fraction(float(value)) - certified) / abs(certified)
    return 15.0 if relative == 0 else min(15.0, -math.log10(relative))
