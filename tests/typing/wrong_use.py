"""Wrong use of _sondrel_core and sondrel_core: every marked line must be an error under
mypy --strict, whose warn_unused_ignores turns an accepted line into a failure."""

from _sondrel_core import AverageResult, average, fifo_window_buffer, reset_fifo, vector_sum

from sondrel_core import ExactWindow, rolling

vector_sum("abc")  # type: ignore[arg-type]
vector_sum(None)  # type: ignore[arg-type]
vector_sum(5.0)  # type: ignore[arg-type]
vector_sum({1.0: 2.0})  # type: ignore[arg-type]
vector_sum([1.0, None])  # type: ignore[list-item]
vector_sum(["1.5"])  # type: ignore[list-item]
vector_sum(arg0=[1.0])  # type: ignore[call-arg]
vector_sum()  # type: ignore[call-arg]
vector_sum([1.0], [2.0])  # type: ignore[call-arg]

fifo_window_buffer([1.0], 2.0)  # type: ignore[arg-type]
fifo_window_buffer([1.0], "3")  # type: ignore[arg-type]
fifo_window_buffer([1.0], 3, None)  # type: ignore[arg-type]
fifo_window_buffer([1.0], 3, 5)  # type: ignore[arg-type]
fifo_window_buffer([1.0])  # type: ignore[call-arg]
reset_fifo()  # type: ignore[call-arg]
reset_fifo(None)  # type: ignore[arg-type]

average([1.0], None)  # type: ignore[arg-type]
average([1.0], weights="ab")  # type: ignore[arg-type]
average([1.0], mode="harmonic")  # type: ignore[call-arg]

AverageResult()  # type: ignore[call-arg]
result = average([1.0])
result.mean = 2.0  # type: ignore[misc]
text: str = result.mean  # type: ignore[assignment]
window: list[int] = fifo_window_buffer([1.0], 1)  # type: ignore[assignment]

ExactWindow(2.5)  # type: ignore[arg-type]
ExactWindow(3).update(["1.0"])  # type: ignore[list-item]


class CountedWindow(ExactWindow):  # type: ignore[misc]
    pass


median = rolling([1.0], 2).median  # type: ignore[attr-defined]
