"""Exact rolling statistics for arrays, pandas and Dask, and exact sliding
windows for live streams: each result is the exact value rounded once,
whatever came before the window.

rolling() gives the statistics over every position's window of an array,
missing values skipped, over windows of rows or time spans, as pandas'
rolling() defines them; rolling_by_key() gives them for each key's rows on
their own. `import sondrel_core.pandas` (or `sondrel_core.dask`) adds the
`exact` accessor: `frame.exact.rolling("5min", on="time").mean()`.

An ExactWindow keeps the newest samples of a stream and gives their mean and
standard error exact to the last bit, updated in time proportional to the
batch, whatever the window's size:

    >>> from sondrel_core import ExactWindow
    >>> window = ExactWindow(3)
    >>> window.update([1.0, 2.0, 3.0, 4.0])
    (3.0, 0.4714045207910317)
"""

from ._arrays import STATISTICS, Rolling, rolling, rolling_by_key
from ._exact_window import ExactWindow

__all__ = ["STATISTICS", "ExactWindow", "Rolling", "rolling", "rolling_by_key"]
