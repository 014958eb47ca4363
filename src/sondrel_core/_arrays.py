"""Exact rolling statistics over whole arrays, and per key."""

from __future__ import annotations

import collections
import datetime
import math
import operator
import os
import sys
from collections.abc import Iterator, Sequence
from typing import Any, NamedTuple

import numpy as np

from . import _rolling

STATISTICS: tuple[str, ...] = _rolling.STATISTICS
"""The statistics that rolling() computes, by name."""

DEFAULT_STATISTICS = ("mean", "std", "standard_error")


class Rolling(tuple):  # type: ignore[type-arg]
    """What rolling() returns: a named tuple of float64 arrays, one per
    statistic asked for, in the order asked; only those are its fields."""

    __slots__ = ()
    _fields: tuple[str, ...]
    count: np.ndarray  # type: ignore[assignment]
    sum: np.ndarray
    mean: np.ndarray
    var: np.ndarray
    std: np.ndarray
    sem: np.ndarray
    min: np.ndarray
    max: np.ndarray
    standard_error: np.ndarray

    def _asdict(self) -> dict[str, np.ndarray]:
        return dict(zip(self._fields, self, strict=True))


def rolling(
    values: Any,
    window: Any,
    *,
    times: Any = None,
    min_periods: int | None = None,
    center: bool = False,
    closed: str | None = None,
    step: int | None = None,
    ddof: int = 1,
    statistics: Sequence[str] | str = DEFAULT_STATISTICS,
    threads: int | None = None,
) -> Rolling:
    """The statistics asked for over each position's window, as pandas' rolling() has them.

    `window` is a count of rows, or a span (an offset string such as "5min",
    a datetime.timedelta, numpy.timedelta64 or pandas Timedelta) over
    `times`, sorted datetimes as long as the values. NaN is skipped, and a
    window of fewer than `min_periods` observations gives NaN. Returns a
    named tuple of float64 arrays, one per statistic in the order asked,
    each result the exact value rounded once, whatever came before the window.
    A long call shares its work among `threads` threads (by default
    SONDREL_THREADS, or the cores the process may run on); the results are
    the same bits on any number.
    """
    column = float_column(values, "values")
    window_arguments = WindowArguments.of(
        window, times, len(column), min_periods, center, closed, step, ddof, threads=threads
    )
    names = statistic_names(statistics)
    return _result_type(names)(*rolled(column, window_arguments, names))


def rolled(
    column: Any, window_arguments: WindowArguments, names: Sequence[str]
) -> list[np.ndarray]:
    """The statistics `names` over a column of doubles, its window checked."""
    results = _rolling.rolling(column, **window_arguments.arguments(), statistics=list(names))
    return [np.asarray(result) for result in results]


def rolling_by_key(
    keys: Any,
    values: Any,
    window: Any,
    *,
    times: Any = None,
    min_periods: int | None = None,
    center: bool = False,
    closed: str | None = None,
    ddof: int = 1,
    statistics: Sequence[str] | str = DEFAULT_STATISTICS,
    threads: int | None = None,
) -> Rolling:
    """rolling() for each key on its own, over that key's rows in input order.

    Keys are a 1-D array of integers, a sequence of ints, str or bytes (a
    str and its UTF-8 bytes are one key), or a pandas Categorical (by its
    codes). A missing key (None, NaN, pandas' NA or NaT, a missing category)
    is no key, as pandas' groupby drops it: its rows' results are NaN. Each
    key's times, with a span, must be sorted among that key's rows.
    """
    column = float_column(values, "values")
    codes, key_count, missing = key_codes(keys)
    if len(codes) != len(column):
        raise ValueError(
            f"keys and values must be equally long, not {len(codes)} and {len(column)}"
        )
    window_arguments = WindowArguments.of(
        window, times, len(column), min_periods, center, closed, None, ddof, codes, threads
    )
    names = statistic_names(statistics)
    return _result_type(names)(
        *rolled_by_key((codes, key_count, missing), column, window_arguments, names)
    )


def rolled_by_key(
    keys: tuple[np.ndarray, int, np.ndarray | None],
    column: Any,
    window_arguments: WindowArguments,
    names: Sequence[str],
) -> list[np.ndarray]:
    """rolled() for each key on its own, keys as key_codes() gives them."""
    codes, key_count, missing = keys
    results = [
        np.asarray(result)
        for result in _rolling.rolling_by_key(
            codes, key_count, column, **window_arguments.arguments(), statistics=list(names)
        )
    ]
    if missing is not None:
        for result in results:
            result[missing] = np.nan
    return results


_RESULT_TYPES: dict[tuple[str, ...], type[Rolling]] = {}


def _result_type(names: tuple[str, ...]) -> type[Rolling]:
    """A Rolling whose fields are `names`, made once per tuple of names."""
    if names not in _RESULT_TYPES:
        named_tuple: Any = collections.namedtuple  # a class made at run time, not a declaration
        fields = named_tuple("Rolling", names)
        _RESULT_TYPES[names] = type(
            "Rolling", (fields, Rolling), {"__slots__": (), "_asdict": fields._asdict}
        )
    return _RESULT_TYPES[names]


def statistic_names(statistics: Any) -> tuple[str, ...]:
    names = (statistics,) if isinstance(statistics, str) else tuple(statistics)
    if not names:
        raise ValueError("statistics must name one statistic or more")
    for name in names:
        if name not in STATISTICS:
            raise ValueError(f"statistics must be among {', '.join(STATISTICS)}, not {name!r}")
    if len(set(names)) != len(names):
        raise ValueError(f"statistics must not repeat a name: {', '.join(names)}")
    return names


_CLOSED = ("right", "left", "both", "neither")


class WindowArguments(NamedTuple):
    """A window as the native loops take it: rows, or a span over times."""

    length: int
    times: np.ndarray | None
    span: int
    min_periods: int
    center: bool
    closed: str
    step: int
    ddof: int
    threads: int

    @classmethod
    def of(
        cls,
        window: Any,
        times: Any,
        rows: int,
        min_periods: Any,
        center: Any,
        closed: Any,
        step: Any,
        ddof: Any,
        keys: np.ndarray | None = None,
        threads: Any = None,
    ) -> WindowArguments:
        if not isinstance(center, bool | np.bool_):
            raise TypeError(f"center must be a bool, not {type(center).__name__}")
        if closed is None:
            closed = "right"
        if closed not in _CLOSED:
            raise ValueError(f"closed must be one of {', '.join(_CLOSED)}, not {closed!r}")
        step = 1 if step is None else _count(step, "step", 1)
        ddof = _count(ddof, "ddof", 0)
        threads = thread_count(threads)
        if isinstance(window, int | np.integer) and not isinstance(window, bool | np.timedelta64):
            length = _count(window, "window", 1)
            if times is not None:
                raise ValueError("times are for a span: a window of rows needs none")
            least = length if min_periods is None else _count(min_periods, "min_periods", 0)
            if least > length:
                raise ValueError(f"min_periods must be at most the window, {length}, not {least}")
            return cls(length, None, 0, least, bool(center), closed, step, ddof, threads)
        span_ns = _span_nanoseconds(window)
        if times is None:
            raise ValueError("a span needs times= (sorted datetimes, one per value)")
        ticks, span = _times_and_span(times, span_ns, rows, keys)
        least = 1 if min_periods is None else _count(min_periods, "min_periods", 0)
        return cls(1, ticks, span, least, bool(center), closed, step, ddof, threads)

    def arguments(self) -> dict[str, Any]:
        fields = self._asdict()
        fields["window"] = fields.pop("length")
        return fields


def thread_count(threads: Any) -> int:
    """The threads a call may share its work among: `threads`, or by default
    SONDREL_THREADS, or the cores this process may run on."""
    if threads is not None:
        return _count(threads, "threads", 1)
    setting = os.environ.get("SONDREL_THREADS", "").strip()
    if not setting:
        return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else 1
    if not setting.isdecimal() or int(setting) < 1:
        raise ValueError(f"SONDREL_THREADS must be a whole number of 1 or more, not {setting!r}")
    return min(int(setting), 2**63 - 1)


def _span_nanoseconds(window: Any) -> int:
    """A span in nanoseconds: an offset string, timedelta, numpy.timedelta64 or
    pandas Timedelta."""
    if isinstance(window, str):
        try:
            import pandas
        except ImportError:
            raise TypeError("a window given as text needs pandas to read it") from None
        try:
            return int(pandas.tseries.frequencies.to_offset(window).nanos)
        except ValueError:
            raise ValueError(
                f"window must be a fixed span such as '5min', not {window!r}"
            ) from None
    if hasattr(window, "to_timedelta64"):  # a pandas Timedelta
        window = window.to_timedelta64()
    if isinstance(window, np.timedelta64):
        if np.isnat(window):
            raise ValueError("window must be a span, not NaT")
        unit = np.datetime_data(window.dtype)[0]
        if unit in ("Y", "M", "generic"):
            raise ValueError(f"window must be a fixed span, not one in {unit!r}")
        return int(window.astype("timedelta64[ns]").astype(np.int64))
    if isinstance(window, datetime.timedelta):
        return (window.days * 86_400 + window.seconds) * 10**9 + window.microseconds * 1000
    raise TypeError(
        f"window must be an int or a span (an offset string, timedelta or Timedelta), "
        f"not {type(window).__name__}"
    )


def _times_and_span(
    times: Any, span_ns: int, rows: int, keys: np.ndarray | None
) -> tuple[np.ndarray, int]:
    """The times as int64 ticks of one unit, checked, and the span in it."""
    if span_ns < 0:
        raise ValueError("window must not be a negative span")
    stamps = _datetimes(times)
    if len(stamps) != rows:
        raise ValueError(f"times and values must be equally long, not {len(stamps)} and {rows}")
    if np.isnat(stamps).any():
        raise ValueError("times must not hold NaT")
    unit = np.datetime_data(stamps.dtype)[0]
    tick = np.array(1, dtype=f"timedelta64[{unit}]")
    tick_ns = int(tick.astype("timedelta64[ns]").astype(np.int64))
    if span_ns % tick_ns != 0:
        stamps = _as_nanoseconds(stamps)
        tick_ns = 1
    ticks = stamps.view(np.int64)
    _check_sorted(ticks, keys)
    return ticks, span_ns // tick_ns


def _datetimes(times: Any) -> np.ndarray:
    if hasattr(times, "dt") or type(times).__name__ == "DatetimeIndex":
        import pandas

        index = pandas.DatetimeIndex(times)
        if index.tz is not None:
            index = index.tz_convert("UTC").tz_localize(None)
        times = index.to_numpy()
    stamps = np.asarray(times)
    if stamps.ndim != 1:
        raise ValueError(f"times must be one-dimensional, not {stamps.ndim}-dimensional")
    if stamps.dtype.kind != "M":
        raise TypeError(f"times must be datetimes (datetime64), not {stamps.dtype}")
    unit = np.datetime_data(stamps.dtype)[0]
    if unit in ("Y", "M", "generic"):
        raise ValueError(f"times must be in fixed units, not {unit!r}")
    return stamps


def _as_nanoseconds(stamps: np.ndarray) -> np.ndarray:
    bounds = np.array(["1678-01-01", "2262-04-11"], dtype="datetime64[D]")
    if len(stamps) and (stamps.min() < bounds[0] or stamps.max() > bounds[1]):
        raise ValueError("times beyond 1678 to 2262 need a span in whole units of theirs")
    return stamps.astype("datetime64[ns]")


def _check_sorted(ticks: np.ndarray, keys: np.ndarray | None) -> None:
    if keys is not None:  # sorted within each key's rows
        order = _stable_order(keys)
        keys, ticks = keys[order], ticks[order]
        falls = (ticks[1:] < ticks[:-1]) & (keys[1:] == keys[:-1])
    else:
        falls = ticks[1:] < ticks[:-1]
    if falls.any():
        raise ValueError("times must be sorted in increasing order")


def _stable_order(codes: np.ndarray) -> np.ndarray:
    """The rows in the order of their codes, each code's rows in input order.
    NumPy's stable sort of 16-bit integers is a radix sort, several times
    faster than its sort of wider ones: the codes are sorted 16 bits at a
    time, the lowest first."""
    codes = codes.astype(np.uint64, copy=False)
    highest = int(codes.max()) if len(codes) else 0
    order = np.argsort(_digit(codes, 0), kind="stable")
    shift = 16
    while highest >> shift:
        order = order[np.argsort(_digit(codes[order], shift), kind="stable")]
        shift += 16
    return order


def _digit(codes: np.ndarray, shift: int) -> np.ndarray:
    return ((codes >> np.uint64(shift)) & np.uint64(0xFFFF)).astype(np.uint16)


def _count(value: Any, name: str, least: int) -> int:
    if isinstance(value, bool | float) or not hasattr(value, "__index__"):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    number = operator.index(value)
    if number < least:
        raise ValueError(f"{name} must be {least} or more, not {number}")
    if number >= 2**63:
        raise ValueError(f"{name} must be below 2**63, not {number}")
    return number


def float_column(values: Any, name: str) -> Any:
    """A 1-D buffer of native doubles: the values themselves when they are one."""
    if isinstance(values, str | bytes | bytearray):
        raise TypeError(f"{name} must be real numbers, not {type(values).__name__}")
    check_real_dtype(getattr(values, "dtype", None), name)
    try:
        view = memoryview(values)
    except (TypeError, ValueError):  # NumPy exports no datetimes
        pass
    else:
        if view.ndim == 1 and view.format in ("d", "=d", "<d"):
            return values
    if isinstance(values, Iterator):
        values = list(values)
    array = np.asarray(values)
    check_real_dtype(array.dtype, name)
    if array.dtype.kind == "O":
        for kind in {type(value) for value in array.flat}:
            if _not_real(kind):
                raise TypeError(f"{name} must be real numbers, not {kind.__name__}")
    if array.ndim != 1:
        raise ValueError(f"{name} must be one-dimensional, not {array.ndim}-dimensional")
    return np.asarray(array, dtype=np.float64)


def check_real_dtype(dtype: Any, name: str) -> None:
    """Refuses a NumPy or pandas column type whose values are not real numbers
    (complex, datetimes, timedeltas, text); object columns are checked by value."""
    if dtype is None:
        return
    kind = getattr(dtype, "kind", "O")
    named = {"c": "complex", "U": "str", "S": "bytes"}.get(kind, str(dtype))
    if kind in "cMmSUV" or type(dtype).__name__ == "StringDtype":
        raise TypeError(f"{name} must be real numbers, not {named}")


_NOT_REAL = (
    str,
    bytes,
    bytearray,
    complex,
    np.complexfloating,
    datetime.date,
    datetime.timedelta,
    np.datetime64,
    np.timedelta64,
)


def _not_real(kind: type) -> bool:
    # pandas' NaT is an instance of neither datetimes nor timedeltas.
    return issubclass(kind, _NOT_REAL) or kind.__name__ == "NaTType"


def key_codes(keys: Any) -> tuple[np.ndarray, int, np.ndarray | None]:
    """Dense codes 0 .. count - 1 for the keys, their count, and which rows'
    keys are missing (None when none are): those rows have the code count."""
    if isinstance(keys, str | bytes):
        raise TypeError("keys must be a sequence of keys, not a single str or bytes")
    if hasattr(keys, "cat"):  # a pandas Series of categories
        keys = keys.array
    if hasattr(keys, "codes") and hasattr(keys, "categories"):  # a pandas Categorical
        codes = np.asarray(keys.codes)
        return _with_missing(codes[codes >= 0], codes < 0, _integer_codes)
    if hasattr(keys, "isna") and hasattr(keys, "to_numpy"):  # a pandas Series or Index
        missing = np.asarray(keys.isna())
        present = keys[~missing] if missing.any() else keys
        return _with_missing(present.to_numpy(), missing, _array_codes)
    if not isinstance(keys, np.ndarray):
        keys = np.asarray(list(keys) if isinstance(keys, Iterator) else keys, dtype=object)
    if keys.ndim != 1:
        raise ValueError(f"keys must be one-dimensional, not {keys.ndim}-dimensional")
    if keys.dtype.kind == "O":
        missing = _missing_objects(keys)
        return _with_missing(keys[~missing], missing, _array_codes)
    return (*_array_codes(keys), None)


def _with_missing(present: np.ndarray, missing: np.ndarray, coder: Any) -> Any:
    """The codes of the present keys, spread over all rows, missing ones last."""
    codes, count = coder(present)
    if not missing.any():
        return codes, count, None
    spread = np.full(len(missing), count, dtype=np.uint64)
    spread[~missing] = codes
    return spread, count + 1, missing


def _missing_objects(keys: np.ndarray) -> np.ndarray:
    pandas = sys.modules.get("pandas")  # pandas' NA and NaT exist only once it is imported
    if pandas is not None:
        return np.asarray(pandas.isna(keys), dtype=bool)
    return np.array([k is None or (isinstance(k, float) and math.isnan(k)) for k in keys], bool)


def _array_codes(keys: np.ndarray) -> tuple[np.ndarray, int]:
    if keys.dtype.kind == "O":
        keys = _as_integers(keys)
    if keys.dtype.kind in "biu":
        return _integer_codes(keys)
    return _hashed_codes(keys)


def _as_integers(keys: np.ndarray) -> np.ndarray:
    """Python ints in an array of int64 or uint64 where one of them holds them
    all; any other keys as they are."""
    if not all(isinstance(key, int | np.integer) for key in keys):
        return keys
    for key in keys:
        if not -(2**63) <= key < 2**64:
            raise ValueError(f"keys must fit in 64 bits, not {key}")
    integers = np.asarray(keys.tolist())
    # Keys of both signs and from 2**63 up fit no one type: NumPy makes them
    # floats, which would merge neighbours.
    return integers if integers.dtype.kind in "iu" else keys


def _integer_codes(keys: np.ndarray) -> tuple[np.ndarray, int]:
    """Codes in the keys' order: by their ranks among the integers of their
    range where that range is short beside the keys, else by sorting."""
    if len(keys) == 0:
        return _sorted_codes(keys)
    wide = keys.astype(np.uint64 if keys.dtype.kind == "u" else np.int64)
    low, high = int(wide.min()), int(wide.max())
    if high - low >= max(2 * len(keys), 1 << 16):
        return _sorted_codes(keys)
    offsets = (wide - wide.dtype.type(low)).astype(np.intp)
    present = np.zeros(high - low + 1, dtype=bool)
    present[offsets] = True
    ranks = np.cumsum(present, dtype=np.intp) - 1
    return ranks.astype(np.uint64)[offsets], int(ranks[-1]) + 1


def _sorted_codes(keys: np.ndarray) -> tuple[np.ndarray, int]:
    # By a stable argsort: np.unique's sort computes in doubles, which an
    # unmasked inexact exception in the caller's environment would trap.
    order = np.argsort(keys, kind="stable")
    ordered = keys[order]
    starts = np.empty(len(keys), dtype=bool)
    starts[:1] = True
    np.not_equal(ordered[1:], ordered[:-1], out=starts[1:])
    codes = np.empty(len(keys), dtype=np.uint64)
    codes[order] = np.cumsum(starts) - 1
    return codes, int(np.count_nonzero(starts))


def _hashed_codes(keys: Any) -> tuple[np.ndarray, int]:
    seen: dict[Any, int] = {}
    codes = np.empty(len(keys), dtype=np.uint64)
    for i, key in enumerate(keys):
        if isinstance(key, str):
            key = key.encode("utf-8")
        elif not isinstance(key, bytes | int | np.integer):
            raise TypeError(f"keys must be ints, str or bytes, not {type(key).__name__}")
        codes[i] = seen.setdefault(key, len(seen))
    return codes, len(seen)
