"""Correct use of _sondrel_core and sondrel_core: mypy --strict accepts all of it."""

import array
from decimal import Decimal

import _sondrel_core
import numpy as np
from _sondrel_core import AverageResult, average, fifo_window_buffer, reset_all_fifos, reset_fifo

from sondrel_core import ExactWindow, Rolling, rolling, rolling_by_key

total: float = _sondrel_core.vector_sum([1.0, 2, True])
total = _sondrel_core.vector_sum((1, 2, 3))
total = _sondrel_core.vector_sum(range(5))
total = _sondrel_core.vector_sum(array.array("d", [1.0]))
total = _sondrel_core.vector_sum(bytearray(b"\x01"))
total = _sondrel_core.vector_sum({1.0, 2.0})
total = _sondrel_core.vector_sum(frozenset({1.0}))
total = _sondrel_core.vector_sum({"a": 1.0}.values())
total = _sondrel_core.vector_sum({1.0: "a"}.keys())
total = _sondrel_core.vector_sum(x * 2 for x in range(3))
total = _sondrel_core.vector_sum(map(float, ["1", "2"]))
total = _sondrel_core.vector_sum([Decimal("1.5")])

result: AverageResult = average([1.0, 2.0])
result = average([1.0, 2.0], "harmonic")
result = average(values=[1.0, 2.0], method=b"weighted", weights=(1, 1))
result = average([1.0], bytearray(b"geometric"), None)
mean: float = result.mean
error: float = result.standard_error

window: list[float] = fifo_window_buffer([1.0, 2.0], 10)
window = fifo_window_buffer(new_samples=[1.0], window_size=True, fifo_id=b"sensor")
window = fifo_window_buffer([], 0, bytearray(b"a"))
reset_fifo("sensor")
reset_fifo(b"sensor")
reset_all_fifos()

exact = ExactWindow(300)
mean, error = exact.update([1.0, 2, Decimal("1.5")])
mean, error = exact.update(array.array("d", [1.0]))
count: int = len(exact)
latest: list[float] = exact.values()

rolled: Rolling = rolling(np.array([1.0, 2.0]), 2, ddof=0)
means: np.ndarray = rolled.mean
rolled = rolling_by_key(["a", b"a"], [1.0, 2.0], 5)
rolled = rolling([1.0, 2.0], "5min", times=np.array([0, 60], "M8[s]"), statistics=["count", "max"])
counts: np.ndarray = rolled.count
