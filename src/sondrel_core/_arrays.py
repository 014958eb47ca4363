"""Exact rolling statistics over whole arrays, and per key."""

from __future__ import annotations

import operator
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
    column = _float_column(values, "values")
    return Rolling(*(np.asarray(result) for result in _rolling.rolling(column, window, ddof)))


def rolling_by_key(keys: Any, values: Any, window: int, *, ddof: int = 1) -> Rolling:
    """rolling() for each key on its own, over that key's rows in input order.

    Keys are a 1-D array of integers, a sequence of str or bytes (a str and
    its UTF-8 bytes are one key), or a pandas Categorical (by its codes).
    """
    window, ddof = _checked_window(window, ddof)
    column = _float_column(values, "values")
    codes, key_count = _key_codes(keys)
    if len(codes) != len(column):
        raise ValueError(
            f"keys and values must be equally long, not {len(codes)} and {len(column)}"
        )
    results = _rolling.rolling_by_key(codes, key_count, column, window, ddof)
    return Rolling(*(np.asarray(result) for result in results))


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


def _float_column(values: Any, name: str) -> Any:
    """A 1-D buffer of native doubles: the values themselves when they are one."""
    if isinstance(values, str | bytes | bytearray):
        raise TypeError(f"{name} must be numbers, not {type(values).__name__}")
    try:
        view = memoryview(values)
    except TypeError:
        pass
    else:
        if view.ndim == 1 and view.format in ("d", "=d", "<d"):
            return values
    if isinstance(values, Iterator):
        values = list(values)
    array = np.asarray(values)
    if np.iscomplexobj(array):
        raise TypeError(f"{name} must be real numbers, not complex")
    if array.dtype.kind in "SUV":
        raise TypeError(f"{name} must be numbers, not an array of {array.dtype}")
    if array.ndim != 1:
        raise ValueError(f"{name} must be one-dimensional, not {array.ndim}-dimensional")
    return np.asarray(array, dtype=np.float64)


def _key_codes(keys: Any) -> tuple[np.ndarray, int]:
    """Dense codes 0 .. count - 1 for the keys, and their count."""
    if isinstance(keys, str | bytes):
        raise TypeError("keys must be a sequence of keys, not a single str or bytes")
    if hasattr(keys, "cat"):  # a pandas Series of categories
        keys = keys.cat.codes.to_numpy()
    elif hasattr(keys, "codes") and hasattr(keys, "categories"):  # a pandas Categorical
        keys = np.asarray(keys.codes)
    elif hasattr(keys, "to_numpy"):  # a pandas Series or Index
        keys = keys.to_numpy()
    if not isinstance(keys, np.ndarray):
        keys = list(keys)
        if not all(isinstance(key, int | np.integer) for key in keys):
            return _text_codes(keys)
        keys = np.asarray(keys)
    if keys.ndim != 1:
        raise ValueError(f"keys must be one-dimensional, not {keys.ndim}-dimensional")
    if keys.dtype.kind not in "biu":
        return _text_codes(keys)
    unique, codes = np.unique(keys, return_inverse=True)
    return codes.astype(np.uint64), len(unique)


def _text_codes(keys: Any) -> tuple[np.ndarray, int]:
    seen: dict[bytes, int] = {}
    codes = np.empty(len(keys), dtype=np.uint64)
    for i, key in enumerate(keys):
        if isinstance(key, str):
            key = key.encode("utf-8")
        elif not isinstance(key, bytes):
            raise TypeError(f"keys must be ints, str or bytes, not {type(key).__name__}")
        codes[i] = seen.setdefault(key, len(seen))
    return codes, len(seen)
