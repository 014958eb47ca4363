"""Exact statistics on Dask.

Importing this package registers the `exact` accessor on Dask Series and
DataFrames (frames.py), as sondrel_core.pandas does on pandas ones, and
gives the live streams' router (streams.py). Needs dask:
``pip install '.[dask]'`` from a checkout.
"""

from .frames import DaskExactAccessor, DaskExactRolling
from .streams import (
    LostWindows,
    Result,
    SchedulerLost,
    StreamId,
    WindowKeeper,
    WindowRouter,
    connect,
    owner,
    stream_key,
)

__all__ = [
    "DaskExactAccessor",
    "DaskExactRolling",
    "LostWindows",
    "Result",
    "SchedulerLost",
    "StreamId",
    "WindowKeeper",
    "WindowRouter",
    "connect",
    "owner",
    "stream_key",
]
