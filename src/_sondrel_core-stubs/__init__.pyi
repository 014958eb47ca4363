"""NORV basic signal algorithms (FIFO, average, vector sum)"""

from collections.abc import Generator, Sequence, Set, ValuesView
from typing import Any, Never, SupportsFloat, SupportsIndex, final, type_check_only

# A sample converts through __float__ or, lacking it, __index__.
type _Sample = SupportsFloat | SupportsIndex
# Sequences, sets, dict key and value views, generators and maps. The module
# refuses bytes too, which typing cannot tell from a sequence of ints.
type _Samples = (
    Sequence[_Sample]
    | Set[_Sample]
    | ValuesView[_Sample]
    | Generator[_Sample, Any, Any]
    | map[_Sample]
)
# A str is taken as its UTF-8 bytes; bytes and bytearray as they are.
type _ByteString = str | bytes | bytearray

def vector_sum(arg0: _Samples, /) -> float:
    """Sum of a vector of doubles"""

def fifo_window_buffer(
    new_samples: _Samples, window_size: SupportsIndex, fifo_id: _ByteString = "default"
) -> list[float]:
    """Update FIFO window and return current buffer"""

# pybind11 gives every class it registers this metaclass, which lives in no
# importable module.
@type_check_only
class _pybind11_type(type): ...

@final
class AverageResult(metaclass=_pybind11_type):
    def __init__(self, never: Never, /) -> None:
        """Instances come only from average()."""
    @property
    def mean(self) -> float: ...
    @property
    def standard_error(self) -> float: ...

def average(
    values: _Samples,
    method: _ByteString = "arithmetic",
    weights: _Samples | None = None,
) -> AverageResult:
    """Compute mean and standard error for a vector of values"""

def reset_fifo(fifo_id: _ByteString) -> None:
    """Reset a single FIFO buffer"""

def reset_all_fifos() -> None:
    """Reset all FIFO buffers"""
