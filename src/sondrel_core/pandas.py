"""Exact rolling statistics where pandas users work: the `exact` accessor.

Importing this module registers `exact` on pandas Series and DataFrames;
`obj.exact.rolling(...)` takes the arguments of pandas' `obj.rolling(...)`
and gives results of the shapes pandas gives, each the exact value rounded
once, whatever came before the window:

    >>> import pandas as pd
    >>> import sondrel_core.pandas
    >>> s = pd.Series([1.0, 2.0, None, 4.0])
    >>> s.exact.rolling(2, min_periods=1).mean().tolist()
    [1.0, 1.5, 2.0, 4.0]

`by=` (a column name or a list of them) rolls each key's rows on their own
and gives the results on the input's index, where pandas'
`groupby(by).rolling(...)` gives them under a MultiIndex of the key and the
index; a row without a key (NaN, None) gets NaN. That form is one step away:

    >>> frame = pd.DataFrame({"key": ["a", "b", "a"], "x": [1.0, 2.0, 3.0]})
    >>> result = frame.exact.rolling(2, min_periods=1, by="key").mean()
    >>> grouped = pd.concat(dict(list(result.groupby(frame["key"]))), names=["key", None])
    >>> grouped["x"].tolist()
    [1.0, 2.0, 2.0]

Needs pandas: ``pip install '.[pandas]'`` from a checkout.
"""

from __future__ import annotations

from collections.abc import Hashable, Sequence
from typing import Any

import numpy as np
import pandas as pd
from pandas.api.types import is_complex_dtype, is_numeric_dtype

from ._arrays import (
    STATISTICS,
    WindowArguments,
    _count,
    rolled,
    rolled_by_key,
    statistic_names,
)

__all__ = ["ExactAccessor", "ExactRolling"]


@pd.api.extensions.register_dataframe_accessor("exact")
@pd.api.extensions.register_series_accessor("exact")
class ExactAccessor:
    """Exact window statistics of a Series or DataFrame: `obj.exact.rolling(...)`."""

    def __init__(self, obj: pd.Series | pd.DataFrame) -> None:
        self._obj = obj

    def rolling(
        self,
        window: Any,
        min_periods: int | None = None,
        center: bool = False,
        on: Hashable | None = None,
        closed: str | None = None,
        step: int | None = None,
        by: Hashable | list[Hashable] | None = None,
    ) -> ExactRolling:
        """As pandas' `rolling()`: a count of rows, or a span ("5min", a
        timedelta) over `on` (a datetime column) or a DatetimeIndex; `by`
        rolls each key's rows on their own."""
        return ExactRolling(self._obj, window, min_periods, center, on, closed, step, by)


class ExactRolling:
    """A window over a Series' or DataFrame's rows; its methods compute the
    statistics, as those of pandas' `Rolling` do."""

    def __init__(
        self,
        obj: pd.Series | pd.DataFrame,
        window: Any,
        min_periods: int | None,
        center: bool,
        on: Hashable | None,
        closed: str | None,
        step: int | None,
        by: Hashable | list[Hashable] | None,
    ) -> None:
        self._obj = obj
        frame = obj if isinstance(obj, pd.DataFrame) else None
        if frame is None and (on is not None or by is not None):
            raise ValueError("on= and by= name a DataFrame's columns; a Series has none")
        by_columns = [] if by is None else list(by) if isinstance(by, list) else [by]
        for name in ([] if on is None else [on]) + by_columns:
            if frame is None or name not in frame.columns:
                raise ValueError(f"on= and by= must name columns, not {name!r}")
        if by_columns and step is not None:
            raise ValueError("step= cannot go with by=, as in pandas' groupby rolling")
        self._on = None if frame is None or on is None else _position(frame, on)
        self._keys = None if frame is None or not by_columns else _group_codes(frame, by_columns)
        self._window = WindowArguments.of(
            window,
            _times(obj, self._on, window),
            len(obj),
            min_periods,
            center,
            closed,
            step,
            1,
            keys=None if self._keys is None else self._keys[0],
        )
        self._rolled = _rolled_columns(obj, on, by_columns)

    def count(self) -> pd.Series | pd.DataFrame:
        return self._one("count")

    def sum(self) -> pd.Series | pd.DataFrame:
        return self._one("sum")

    def mean(self) -> pd.Series | pd.DataFrame:
        return self._one("mean")

    def var(self, ddof: int = 1) -> pd.Series | pd.DataFrame:
        return self._one("var", ddof)

    def std(self, ddof: int = 1) -> pd.Series | pd.DataFrame:
        return self._one("std", ddof)

    def sem(self, ddof: int = 1) -> pd.Series | pd.DataFrame:
        return self._one("sem", ddof)

    def min(self) -> pd.Series | pd.DataFrame:
        return self._one("min")

    def max(self) -> pd.Series | pd.DataFrame:
        return self._one("max")

    def standard_error(self) -> pd.Series | pd.DataFrame:
        """sqrt(D / n / n), D being the sum of squared deviations from the mean."""
        return self._one("standard_error")

    def agg(self, func: str | Sequence[str]) -> pd.Series | pd.DataFrame:
        """Statistics by name: one gives what its method gives; a list gives a
        DataFrame with a column per statistic (a Series' rolling) or per column
        and statistic (a DataFrame's), as pandas names them."""
        if isinstance(func, str):
            return self._one(_statistic(func))
        names = statistic_names([_statistic(name) for name in func])
        results = self._computed(names, self._window)
        if isinstance(self._obj, pd.Series):
            return pd.DataFrame(dict(zip(names, results[0], strict=True)), index=self._index())
        columns = self._obj.columns[self._rolled]
        frame = pd.DataFrame(
            {(i, j): result for i, own in enumerate(results) for j, result in enumerate(own)},
            index=self._index(),
        )
        frame.columns = pd.MultiIndex.from_tuples(
            [(column, name) for column in columns for name in names]
        )
        return frame

    aggregate = agg

    def _one(self, name: str, ddof: int = 1) -> pd.Series | pd.DataFrame:
        window = self._window._replace(ddof=_count(ddof, "ddof", 0))
        results = [own[0] for own in self._computed((name,), window)]
        if isinstance(self._obj, pd.Series):
            return pd.Series(results[0], index=self._index(), name=self._obj.name, copy=False)
        frame = self._obj
        kept = list(self._rolled)
        if self._on is not None:
            kept.append(self._on)
            results.append(_at_outputs(frame.iloc[:, self._on].to_numpy(), self._window.step))
        order = sorted(range(len(kept)), key=kept.__getitem__)
        data = pd.DataFrame(
            {i: results[order[i]] for i in range(len(kept))}, index=self._index(), copy=False
        )
        data.columns = frame.columns[[kept[i] for i in order]]
        return data

    def _computed(self, names: Sequence[str], window: WindowArguments) -> list[list[np.ndarray]]:
        """For each rolled column, the statistics `names`."""
        columns = (
            [self._obj]
            if isinstance(self._obj, pd.Series)
            else [self._obj.iloc[:, i] for i in self._rolled]
        )
        if self._keys is None:
            return [rolled(_float_values(column), window, names) for column in columns]
        return [
            rolled_by_key(self._keys, _float_values(column), window, names) for column in columns
        ]

    def _index(self) -> pd.Index:
        return self._obj.index[:: self._window.step]


def _statistic(name: Any) -> str:
    if not isinstance(name, str) or name not in STATISTICS:
        raise ValueError(
            f"agg takes statistics by name, among {', '.join(STATISTICS)}, not {name!r}"
        )
    return name


def _position(frame: pd.DataFrame, name: Hashable) -> int:
    positions = [i for i, column in enumerate(frame.columns) if column == name]
    if len(positions) != 1:
        raise ValueError(f"on= must name one column, not {len(positions)} named {name!r}")
    return positions[0]


def _times(obj: pd.Series | pd.DataFrame, on: int | None, window: Any) -> Any:
    """The times of a span: those of the `on` column (its position), or a
    DatetimeIndex."""
    if isinstance(window, int | np.integer) and not isinstance(window, bool):
        return None
    if on is not None and isinstance(obj, pd.DataFrame):
        return obj.iloc[:, on]
    if isinstance(obj.index, pd.DatetimeIndex):
        return obj.index
    raise ValueError("a span needs a DatetimeIndex, or on= naming a datetime column")


def _rolled_columns(
    obj: pd.Series | pd.DataFrame, on: Hashable | None, by_columns: list[Hashable]
) -> list[int]:
    """The positions of the columns to roll: all but `on` and the keys."""
    if isinstance(obj, pd.Series):
        _check_numeric(obj.dtype, "values" if obj.name is None else f"{obj.name!r}")
        return [0]
    left_out = {on, *by_columns} - {None}
    positions = [i for i, name in enumerate(obj.columns) if name not in left_out]
    for i in positions:
        _check_numeric(obj.dtypes.iloc[i], f"column {obj.columns[i]!r}")
    return positions


def _check_numeric(dtype: Any, what: str) -> None:
    if not is_numeric_dtype(dtype) or is_complex_dtype(dtype):
        raise pd.errors.DataError(
            f"{what} is {dtype}, not real numbers: select the numeric columns to roll"
        )


def _float_values(column: pd.Series) -> np.ndarray:
    """A column's values as doubles, NA as NaN: float64 ones without a copy."""
    dtype = column.dtype
    if isinstance(dtype, np.dtype) and dtype == np.float64:
        return column.to_numpy()
    return column.to_numpy(dtype=np.float64, na_value=np.nan)


def _at_outputs(values: np.ndarray, step: int) -> np.ndarray:
    return values if step == 1 else values[::step]


def _group_codes(
    frame: pd.DataFrame, by_columns: list[Hashable]
) -> tuple[np.ndarray, int, np.ndarray | None]:
    """Each row's key as a code from 0, as pandas' groupby groups them; rows
    without a key get a code of their own, past the others, and are marked."""
    groups = frame.groupby(by_columns, sort=False, dropna=True).ngroup().to_numpy()
    missing = np.isnan(groups) if groups.dtype.kind == "f" else groups < 0
    count = int(np.nanmax(groups)) + 1 if len(groups) and not missing.all() else 0
    codes = np.where(missing, count, groups).astype(np.uint64)
    if not missing.any():
        return codes, count, None
    return codes, count + 1, missing
