import os
import signal

import pytest
from hypothesis import settings

# CI runs the same examples every time; locally hypothesis explores afresh.
settings.register_profile("ci", derandomize=True, deadline=None, print_blob=True)
settings.register_profile("dev", deadline=None)
settings.load_profile("ci" if os.environ.get("CI") else "dev")


@pytest.fixture
def sigint_handled():
    """Python's own SIGINT handler, for tests that send SIGINT: a runner
    started with SIGINT ignored (a background job of a non-interactive
    shell) has none, and the signal would do nothing."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)
