"""The benchmark-only binaries, built (incrementally) by the `bench` CMake preset."""

import importlib
import os
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD = ROOT / "build" / "bench" / "bench"


def build():
    tools = pathlib.Path(sys.executable).parent
    env = {**os.environ, "PATH": f"{tools}{os.pathsep}{os.environ['PATH']}"}
    for command in (["cmake", "--preset", "bench"], ["cmake", "--build", "--preset", "bench"]):
        subprocess.run(command, cwd=ROOT, env=env, check=True, stdout=subprocess.DEVNULL)


def binding_floor():
    """The extension whose functions take and return what ours do, doing nothing."""
    sys.path.insert(0, str(BUILD))
    return importlib.import_module("_binding_floor")


def native_bench():
    return BUILD / "native_bench"
