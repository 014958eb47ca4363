"""Hypothesis strategies for sample vectors that stress double rounding."""

import math

from hypothesis import strategies as st

SPECIAL = [
    0.0,
    -0.0,
    math.inf,
    -math.inf,
    math.nan,
    5e-324,
    -5e-324,
    2.2250738585072014e-308,
    1.7976931348623157e308,
    -1.7976931348623157e308,
    1e16,
    -1e16,
    1.0,
    -1.0,
    0.1,
]

# Ordinary values, huge and tiny magnitudes, subnormals, signed zeros,
# infinities and NaN, in proportions that keep most sums finite.
samples = st.one_of(
    st.floats(min_value=-1e6, max_value=1e6),
    st.floats(allow_nan=True, allow_infinity=True),
    st.floats(min_value=-1e-300, max_value=1e-300, allow_subnormal=True),
    st.sampled_from(SPECIAL),
    st.integers(min_value=-(2**60), max_value=2**60).map(float),
)
sample_vectors = st.lists(samples, max_size=40)
