"""Plain Python reference computations and helpers shared by the tests."""

import struct


def bits(x: float) -> bytes:
    """The IEEE-754 bytes of x, so that NaN equals NaN and -0.0 differs from 0.0."""
    return struct.pack("<d", x)


def plain_sum(values) -> float:
    total = 0.0
    for value in values:
        total += float(value)
    return total
