"""The Python twin of windowed_means.cpp: the same batches, the same output."""

import _sondrel_core as core

WINDOW_SIZE = 4
BATCHES = [
    ("temperature", [21.5, 21.7, 21.6]),
    ("pressure", [101.325, 101.3, 0.1]),
    ("temperature", [21.9, 22.4]),
    ("pressure", [101.2, 1e-3, 101.4, 101.35]),
    ("temperature", [22.8]),
]


def mean_text(method, window):
    result = core.average(window, method)
    return f" {method} {result.mean:.17g} +- {result.standard_error:.17g}"


for name, samples in BATCHES:
    window = core.fifo_window_buffer(samples, WINDOW_SIZE, name)
    print(
        f"{name}: n {len(window)} sum {core.vector_sum(window):.17g}"
        + mean_text("arithmetic", window)
        + mean_text("harmonic", window)
    )
core.reset_all_fifos()
