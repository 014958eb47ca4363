"""Exact sliding windows for streams of doubles.

An ExactWindow keeps the newest samples of a stream and gives their mean and
standard error exact to the last bit, updated in time proportional to the
batch, whatever the window's size:

    >>> from sondrel_core import ExactWindow
    >>> window = ExactWindow(3)
    >>> window.update([1.0, 2.0, 3.0, 4.0])
    (3.0, 0.4714045207910317)

rolling() gives exact rolling statistics over a whole array, missing values
skipped, over windows of rows or time spans, as pandas' rolling() defines
them; rolling_by_key() gives them for each key's rows on its own.
"""

from ._arrays import STATISTICS, Rolling, rolling, rolling_by_key
from ._exact_window import ExactWindow

__all__ = ["STATISTICS", "ExactWindow", "Rolling", "rolling", "rolling_by_key"]
