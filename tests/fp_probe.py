"""Exact rolling under a floating-point environment that a process may be left in.

    python fp_probe.py ENVIRONMENT

sets ENVIRONMENT (a key of ENVIRONMENTS) through the C library, computes
results(), sets the default environment again and prints, as one pickle on
standard output: the results, the exception flags the calls raised, and
whether the environment's controls were the same after the calls. The tests
run it in a process of its own, since the environment belongs to the whole
process.
"""

import ctypes
import ctypes.util
import pickle
import struct
import sys
from typing import Any

import numpy as np

import sondrel_core

libm = ctypes.CDLL(ctypes.util.find_library("m"))

# glibc's x86-64 fenv_t: the x87 control word at byte 0, MXCSR at byte 28.
FE_INVALID, FE_DENORMAL, FE_DIVBYZERO, FE_OVERFLOW, FE_UNDERFLOW, FE_INEXACT = 1, 2, 4, 8, 16, 32
FE_ALL = 0x3F
FE_DFL_ENV = ctypes.c_void_p(-1)
X87_PRECISION, MXCSR_FTZ, MXCSR_DAZ = 0x300, 0x8000, 0x40


def controls() -> tuple[int, int]:
    """The x87 control word and MXCSR without its flags."""
    env = (ctypes.c_uint8 * 32)()
    libm.fegetenv(env)
    return struct.unpack_from("<H", env, 0)[0], struct.unpack_from("<I", env, 28)[0] & ~FE_ALL


def set_controls(x87_clear=0, x87_set=0, sse_clear=0, sse_set=0) -> None:
    env = (ctypes.c_uint8 * 32)()
    libm.fegetenv(env)
    x87, sse = controls()
    struct.pack_into("<H", env, 0, (x87 & ~x87_clear) | x87_set)
    struct.pack_into("<I", env, 28, (sse & ~sse_clear) | sse_set)
    libm.fesetenv(env)


def trap(exceptions: int) -> None:
    """Unmasks exceptions in both units; the denormal operand one directly."""
    libm.feenableexcept(exceptions & ~FE_DENORMAL)
    if exceptions & FE_DENORMAL:
        set_controls(x87_clear=FE_DENORMAL, sse_clear=FE_DENORMAL << 7)


ENVIRONMENTS = {
    "rounding upward": lambda: libm.fesetround(0x800),
    "rounding downward": lambda: libm.fesetround(0x400),
    "rounding toward zero": lambda: libm.fesetround(0xC00),
    "x87 precision 24": lambda: set_controls(x87_clear=X87_PRECISION),
    "x87 precision 53": lambda: set_controls(x87_clear=X87_PRECISION, x87_set=0x200),
    "flush to zero": lambda: set_controls(sse_set=MXCSR_FTZ),
    "denormals are zero": lambda: set_controls(sse_set=MXCSR_DAZ),
    "flush to zero, denormals are zero": lambda: set_controls(sse_set=MXCSR_FTZ | MXCSR_DAZ),
    "trap invalid": lambda: trap(FE_INVALID),
    "trap denormal operand": lambda: trap(FE_DENORMAL),
    "trap divide by zero": lambda: trap(FE_DIVBYZERO),
    "trap overflow": lambda: trap(FE_OVERFLOW),
    "trap underflow": lambda: trap(FE_UNDERFLOW),
    "trap inexact": lambda: trap(FE_INEXACT),
}


def data() -> dict[str, np.ndarray]:
    rng = np.random.default_rng(29)
    long_window = np.zeros(30_000)
    long_window[-2:] = [1.0, 2.0]
    return {
        "1e6 + N(0, 1)": 1e6 + rng.normal(size=3000),
        "N(0, 1)": rng.normal(size=3000),
        "near ties": rng.integers(-8, 9, size=3000) / 4,
        "subnormal": np.concatenate(
            [[-6.31135940211487e-309, 8.49664234096275e-309], rng.integers(-9, 10, 500) * 5e-324]
        ),
        "mixed 1e±300": rng.choice([-1, 1], 600) * 10 ** rng.uniform(-300, 300, 600),
        "specials": np.array([1.0, np.nan, 2.0, np.inf, 3.0, -np.inf, 4.0, 5.0, 6.0, 7.0]),
        "zeros, then 1 and 2": long_window,
    }


EVERY = {"min_periods": 1, "statistics": sondrel_core.STATISTICS}


def results(data: dict[str, np.ndarray]) -> list[Any]:
    """Every entry point over every kind of data: arrays of results, and lists
    of ExactWindow's (mean, standard error), which NumPy would read into an
    array by arithmetic that the environment traps."""
    out = []
    for values in data.values():
        for window in (3, 300, len(values)):
            for ddof in (0, 1):
                out.extend(sondrel_core.rolling(values, window, ddof=ddof, **EVERY))
        times = np.arange(len(values)).astype("datetime64[s]")
        out.extend(sondrel_core.rolling(values, np.timedelta64(40, "s"), times=times, **EVERY))
        keys = np.arange(len(values)) % 3
        out.extend(sondrel_core.rolling_by_key(keys, values, 40))
        exact = sondrel_core.ExactWindow(50)
        out.append([exact.update(values[i : i + 7]) for i in range(0, 700, 7)])
    return out


def main(name: str) -> None:
    values = data()  # NumPy computes them in the environment in force
    results(values)  # the first calls import and set up what later ones reuse
    before = controls()
    libm.feclearexcept(FE_ALL)
    ENVIRONMENTS[name]()
    inside = controls()
    got = results(values)
    raised = libm.fetestexcept(FE_ALL)
    after = controls()
    libm.fesetenv(FE_DFL_ENV)
    report = {
        "results": got,
        "raised": raised,
        "kept": after == inside,
        "changed": inside != before,
    }
    sys.stdout.buffer.write(pickle.dumps(report))


if __name__ == "__main__":
    main(sys.argv[1])
