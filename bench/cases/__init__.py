"""The benchmark cases, one module each, that measure.py runs.

Two folders outside bench/ go on the path here, once: tests/, for the tests'
exact reference (reference.py), and examples/, for the local Dask cluster of
dask_windows.py, which the Dask cases share.
"""

import sys

from names import ROOT

sys.path[:0] = [str(ROOT / "tests"), str(ROOT / "examples")]
