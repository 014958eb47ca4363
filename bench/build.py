"""Builds (incrementally) the benchmark-only binaries in build/bench."""

import importlib
import pathlib
import subprocess
import sys

import pybind11

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD = ROOT / "build" / "bench"


def configure():
    bin_dir = pathlib.Path(sys.executable).parent
    subprocess.run(
        [
            bin_dir / "cmake",
            "-S",
            ROOT,
            "-B",
            BUILD,
            "-G",
            "Ninja",
            f"-DCMAKE_MAKE_PROGRAM={bin_dir / 'ninja'}",
            f"-Dpybind11_DIR={pybind11.get_cmake_dir()}",
            f"-DPython_EXECUTABLE={sys.executable}",
            "-DCMAKE_BUILD_TYPE=Release",
            "-DSONDREL_BENCH=ON",
            "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON",
        ],
        check=True,
        stdout=subprocess.DEVNULL,
    )


def build():
    configure()
    cmake = pathlib.Path(sys.executable).parent / "cmake"
    subprocess.run(
        [cmake, "--build", BUILD, "--target", "_binding_floor", "native_bench"],
        check=True,
        stdout=subprocess.DEVNULL,
    )


def binding_floor():
    """The extension whose functions take and return what ours do, doing nothing."""
    sys.path.insert(0, str(BUILD / "bench"))
    return importlib.import_module("_binding_floor")


def native_bench():
    return BUILD / "bench" / "native_bench"


if __name__ == "__main__":
    configure()
