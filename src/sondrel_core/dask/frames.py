"""Exact rolling on Dask Series and DataFrames: the `exact` accessor.

`obj.exact.rolling(...)` on a Dask Series or DataFrame takes the arguments of
the pandas accessor (sondrel_core.pandas) and gives Dask objects that
compute to what it gives, bit for bit, for every partitioning: a result
depends on its window's rows alone, so each partition is computed with the
rows of earlier partitions that its windows reach (the window's rows, or
those within the span; per key with `by=`) and, centred, those of later
ones. Results keep the input's partitions and divisions. Arguments are
checked when the call is made, on the input's meta; times out of order
across partitions are refused when computed.
"""

from typing import Any

import dask
import dask.dataframe as dd
import numpy as np
import pandas as pd
from dask.dataframe.extensions import register_dataframe_accessor, register_series_accessor

from .. import pandas as _pandas_front  # noqa: F401  (registers the pandas accessor)

__all__ = ["DaskExactAccessor", "DaskExactRolling"]


@register_dataframe_accessor("exact")
@register_series_accessor("exact")
class DaskExactAccessor:
    """Exact window statistics of a Dask Series or DataFrame."""

    def __init__(self, obj: dd.Series | dd.DataFrame) -> None:
        self._obj = obj

    def rolling(
        self,
        window: Any,
        min_periods: int | None = None,
        center: bool = False,
        on: Any = None,
        closed: str | None = None,
        step: int | None = None,
        by: Any = None,
    ) -> "DaskExactRolling":
        """As the pandas accessor's rolling(), lazily."""
        arguments = {
            "min_periods": min_periods,
            "center": center,
            "on": on,
            "closed": closed,
            "step": step,
            "by": by,
        }
        return DaskExactRolling(self._obj, window, arguments)


class DaskExactRolling:
    """A window over a Dask Series' or DataFrame's rows; its methods are the
    pandas accessor's, returning Dask objects."""

    def __init__(self, obj: dd.Series | dd.DataFrame, window: Any, arguments: dict[str, Any]):
        self._obj = obj
        self._window = window
        self._arguments = arguments
        self._meta = obj._meta.exact.rolling(window, **arguments)  # every refusal, now
        self._reach = _Reach.of(window, arguments)

    def count(self) -> Any:
        return self._apply("count")

    def sum(self) -> Any:
        return self._apply("sum")

    def mean(self) -> Any:
        return self._apply("mean")

    def var(self, ddof: int = 1) -> Any:
        return self._apply("var", ddof=ddof)

    def std(self, ddof: int = 1) -> Any:
        return self._apply("std", ddof=ddof)

    def sem(self, ddof: int = 1) -> Any:
        return self._apply("sem", ddof=ddof)

    def min(self) -> Any:
        return self._apply("min")

    def max(self) -> Any:
        return self._apply("max")

    def standard_error(self) -> Any:
        return self._apply("standard_error")

    def agg(self, func: Any) -> Any:
        return self._apply("agg", func=func)

    aggregate = agg

    def _apply(self, method: str, **options: Any) -> Any:
        meta = getattr(self._meta, method)(**options)
        parts = self._obj.to_delayed()
        before = [(0, None)]
        for part in parts[:-1]:
            before.append(dask.delayed(_carried)(before[-1], part, self._reach))
        after: list[Any] = [None] * len(parts)
        if self._arguments["center"]:
            for i in range(len(parts) - 2, -1, -1):
                after[i] = dask.delayed(_leading)(parts[i + 1], after[i + 1], self._reach)
        arguments = dict(self._arguments, step=None)
        step = self._arguments["step"] or 1
        outputs = [
            dask.delayed(_part_result)(
                before[i], part, after[i], self._window, arguments, step, method, options
            )
            for i, part in enumerate(parts)
        ]
        return dd.from_delayed(outputs, meta=meta, divisions=self._obj.divisions)


class _Reach:
    """Which rows of its neighbours a partition's windows can see: a count of
    rows, or the rows within a span of its times; per key with `by`."""

    def __init__(self, rows: int | None, span: pd.Timedelta | None, on: Any, by: list[Any]):
        self.rows, self.span, self.on, self.by = rows, span, on, by

    @classmethod
    def of(cls, window: Any, arguments: dict[str, Any]) -> "_Reach":
        by = arguments["by"]
        by = [] if by is None else list(by) if isinstance(by, list) else [by]
        if isinstance(window, int | np.integer) and not isinstance(window, bool):
            return cls(int(window) + 1, None, None, by)  # one more for a closed left end
        return cls(None, pd.Timedelta(window), arguments["on"], by)

    def last(self, rows: Any) -> Any:
        """The rows that windows after them can reach."""
        return self._within_reach(rows, of_newest=True)

    def first(self, rows: Any) -> Any:
        """The rows that windows centred before them can reach."""
        return self._within_reach(rows, of_newest=False)

    def _within_reach(self, rows: Any, of_newest: bool) -> Any:
        """The rows within reach of the newest (or oldest) end of `rows`, per
        key with `by`."""
        if self.rows is not None:
            ends = rows.groupby(self.by, sort=False) if self.by else rows
            return ends.tail(self.rows) if of_newest else ends.head(self.rows)
        times, span = self._times(rows), self._span()
        if self.by:
            grouped = times.groupby(self._keys(rows), sort=False)
            end = grouped.transform("max") if of_newest else grouped.transform("min")
        else:
            end = times.max() if of_newest else times.min()
        near = times >= end - span if of_newest else times <= end + span
        return rows[near.to_numpy()]

    def _span(self) -> pd.Timedelta:
        if self.span is None:
            raise TypeError("a window of rows reaches by rows, not by a span")
        return self.span

    def _times(self, rows: Any) -> pd.Series:
        if self.on is not None:
            return rows[self.on]
        return pd.Series(rows.index, index=rows.index)

    def _keys(self, rows: Any) -> Any:
        return [rows[column] for column in self.by]


def _joined(pieces: list[Any]) -> Any:
    present = [piece for piece in pieces if piece is not None]
    return present[0] if len(present) == 1 else pd.concat(present)


def _carried(before: tuple[int, Any], part: Any, reach: _Reach) -> tuple[int, Any]:
    """The rows before the next partition, and the rows of earlier ones that
    its windows can reach."""
    rows_before, last = before  # the partition trimmed first: no copy of it whole
    return rows_before + len(part), reach.last(_joined([last, reach.last(part)]))


def _leading(part: Any, after: Any, reach: _Reach) -> Any:
    """The rows of the partitions after the one before `part` that its
    centred windows can reach."""
    return reach.first(_joined([reach.first(part), after]))


def _part_result(
    before: tuple[int, Any],
    part: Any,
    after: Any,
    window: Any,
    arguments: dict[str, Any],
    step: int,
    method: str,
    options: dict[str, Any],
) -> Any:
    rows_before, last = before
    joined = _joined([last, part, after])
    result = getattr(joined.exact.rolling(window, **arguments), method)(**options)
    start = 0 if last is None else len(last)
    own = result.iloc[start : start + len(part)]
    if step == 1:
        return own
    return own.iloc[np.flatnonzero((rows_before + np.arange(len(part))) % step == 0)]
