"""Exact rolling gives the same bits whatever floating-point environment the
process is in, raises no exception flag, and leaves the environment as it was.

Each environment runs in a process of its own (fp_probe.py): setting it here
would change every later test.
"""

import pathlib
import pickle
import platform
import subprocess
import sys

import numpy as np
import pytest
from fp_probe import ENVIRONMENTS, data, results
from reference import bits

pytestmark = pytest.mark.skipif(
    platform.machine() != "x86_64" or platform.libc_ver()[0] != "glibc",
    reason="sets the environment through glibc's x86-64 fenv_t",
)

PROBE = pathlib.Path(__file__).with_name("fp_probe.py")


def as_bits(result) -> list[bytes]:
    if isinstance(result, np.ndarray):
        return [bits(x) for x in result.tolist()]
    return [bits(x) for pair in result for x in pair]


@pytest.fixture(scope="module")
def expected():
    return [as_bits(result) for result in results(data())]


@pytest.mark.parametrize("environment", ENVIRONMENTS)
def test_results_do_not_depend_on_the_environment(environment, expected):
    probe = subprocess.run(
        [sys.executable, str(PROBE), environment], capture_output=True, timeout=300, check=False
    )
    assert probe.returncode == 0, (probe.returncode, probe.stderr.decode()[-2000:])
    report = pickle.loads(probe.stdout)
    assert report["changed"]  # the environment was really set
    assert report["kept"], "the calls changed the caller's environment"
    assert report["raised"] == 0, f"the calls raised exception flags {report['raised']:#x}"
    got = [as_bits(result) for result in report["results"]]
    assert len(got) == len(expected)
    for index, (a, b) in enumerate(zip(got, expected)):
        assert a == b, (environment, index, next(i for i in range(len(a)) if a[i] != b[i]))
