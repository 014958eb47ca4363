"""What the cases run in processes of their own: the scripts of probes/, and
native_bench, whose timings several cases read from one run."""

import functools
import json
import pathlib
import subprocess
import sys

PROBES = pathlib.Path(__file__).resolve().parent / "probes"


def probe(script, *args, env=None):
    """The standard output of probes/`script` run with `args` in a fresh process."""
    command = [sys.executable, PROBES / script, *map(str, args)]
    return subprocess.run(command, env=env, capture_output=True, text=True, check=True).stdout


@functools.cache
def native_timings(build_dir):
    """{name: ns} of one run of native_bench, in the order it measured them."""
    out = subprocess.run(
        [build_dir / "native_bench"], capture_output=True, text=True, check=True
    ).stdout
    return {entry["name"]: entry["ns"] for entry in map(json.loads, out.splitlines())}
