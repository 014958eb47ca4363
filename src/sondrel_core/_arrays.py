"""Exact rolling statistics over whole arrays, and per key."""

from __future__ import annotations

import datetime
import math
import operator
import sys
from collections.abc import Iterator
from typing import Any, NamedTuple

import numpy as np

from . import _rolling


class Rolling(NamedTuple):
    """The rolling mean, standard deviation and standard error at each position."""

    mean: np.ndarray
    std: np.ndarray
    standard_error: np.ndarray


def rolling(values: Any, window: int, *, ddof: int = 1) -> Rolling:
    """The mean, std and standard error over the newest `window` values at each position.

    Position i covers ``values[max(0, i - window + 1) : i + 1]``; each result
    is rounded once from its exact value, whatever came before the window.
    A pandas Series gives arrays; ``pandas.DataFrame(result._asdict(),
    index=series.index)`` puts them back on its index.
    """
    window, ddof = _checked_window(window, ddof)
    column = float_column(values, "values")
    return Rolling(*(np.asarray(result) for result in _rolling.rolling(column, window, ddof)))


def rolling_by_key(keys: Any, values: Any, window: int, *, ddof: int = 1) -> Rolling:
    """rolling() for each key on its own, over that key's rows in input order.

    Keys are a 1-D array of integers, a sequence of ints, str or bytes (a
    str and its UTF-8 bytes are one key), or a pandas Categorical (by its
    codes). A missing key (None, NaN, pandas' NA or NaT, a missing category)
    is no key, as pandas' groupby drops it: its rows' results are NaN.
    """
    window, ddof = _checked_window(window, ddof)
    column = float_column(values, "values")
    codes, key_count, missing = _key_codes(keys)
    if len(codes) != len(column):
        raise ValueError(
            f"keys and values must be equally long, not {len(codes)} and {len(column)}"
        )
    results = [
        np.asarray(result)
        for result in _rolling.rolling_by_key(codes, key_count, column, window, ddof)
    ]
    if missing is not None:
        for result in results:
            result[missing] = np.nan
    return Rolling(*results)


def _checked_window(window: Any, ddof: Any) -> tuple[int, int]:
    return _count(window, "window", 1), _count(ddof, "ddof", 0)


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


def _key_codes(keys: Any) -> tuple[np.ndarray, int, np.ndarray | None]:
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
