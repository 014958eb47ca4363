"""The module frame: import, names, docstrings, symbols and refused interpreters."""

import glob
import importlib
import os
import re
import subprocess
import sys
import textwrap

import _sondrel_core
import pytest

MODULE_DOC = "NORV basic signal algorithms (FIFO, average, vector sum)"

# name -> (signature line, docstring)
FUNCTIONS = {
    "vector_sum": (
        "vector_sum(arg0: collections.abc.Sequence[typing.SupportsFloat]) -> float",
        "Sum of a vector of doubles",
    ),
    "average": (
        "average(values: collections.abc.Sequence[typing.SupportsFloat], "
        "method: str = 'arithmetic', "
        "weights: collections.abc.Sequence[typing.SupportsFloat] | None = None) "
        "-> _sondrel_core.AverageResult",
        "Compute mean and standard error for a vector of values",
    ),
    "fifo_window_buffer": (
        "fifo_window_buffer(new_samples: collections.abc.Sequence[typing.SupportsFloat], "
        "window_size: typing.SupportsInt, fifo_id: str = 'default') -> list[float]",
        "Update FIFO window and return current buffer",
    ),
    "reset_fifo": ("reset_fifo(fifo_id: str) -> None", "Reset a single FIFO buffer"),
    "reset_all_fifos": ("reset_all_fifos() -> None", "Reset all FIFO buffers"),
}
NAMES = [
    "vector_sum",
    "fifo_window_buffer",
    "AverageResult",
    "average",
    "reset_fifo",
    "reset_all_fifos",
]


def test_module_docstring():
    assert _sondrel_core.__doc__ == MODULE_DOC


def test_names_in_registration_order():
    assert [name for name in vars(_sondrel_core) if not name.startswith("__")] == NAMES


@pytest.mark.parametrize("name", FUNCTIONS)
def test_function_doc_is_signature_then_docstring(name):
    signature, doc = FUNCTIONS[name]
    assert getattr(_sondrel_core, name).__doc__ == f"{signature}\n\n{doc}\n"


def test_reimport_and_reload_give_the_same_objects():
    module, function = _sondrel_core, _sondrel_core.vector_sum
    del sys.modules["_sondrel_core"]
    again = importlib.import_module("_sondrel_core")
    assert again is module and again.vector_sum is function
    assert importlib.reload(again) is module and module.vector_sum is function
    assert [name for name in vars(module) if not name.startswith("__")] == NAMES


def test_only_the_init_function_is_exported():
    nm = subprocess.run(
        ["nm", "-D", "--defined-only", _sondrel_core.__file__],
        capture_output=True,
        text=True,
        check=True,
    )
    assert [line.split()[-1] for line in nm.stdout.splitlines()] == ["PyInit__sondrel_core"]


def test_no_fused_multiply_add_in_the_build():
    # Fusing would skip the rounding of each product; a build for a CPU with
    # FMA and contraction on would emit these.
    code = subprocess.run(
        ["objdump", "-d", _sondrel_core.__file__], capture_output=True, text=True, check=True
    ).stdout
    assert not re.search(r"\bvfn?m(add|sub)", code)


def other_pythons():
    pyenv_root = os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))
    found = {}
    for minor in ("3.11", "3.13"):
        candidates = sorted(glob.glob(f"{pyenv_root}/versions/{minor}.*/bin/python{minor}"))
        found[minor] = candidates[-1] if candidates else None
    return found


LOAD_INTO_OTHER_PYTHON = textwrap.dedent("""
    import importlib.machinery, importlib.util, os, sys
    # Lazy binding lets the loader reach the init function, which refuses
    # this interpreter before anything 3.12-specific is resolved.
    sys.setdlopenflags(os.RTLD_LAZY)
    path = sys.argv[1]
    loader = importlib.machinery.ExtensionFileLoader("_sondrel_core", path)
    spec = importlib.util.spec_from_file_location("_sondrel_core", path, loader=loader)
    try:
        importlib.util.module_from_spec(spec)
    except ImportError as error:
        print(sys.version)
        print(error)
    else:
        print("imported")
""")


@pytest.mark.parametrize("minor", ["3.11", "3.13"])
def test_other_interpreter_versions_are_refused(minor):
    python = other_pythons()[minor]
    if python is None:
        pytest.skip(f"no CPython {minor} under pyenv on this machine")
    out = subprocess.run(
        [python, "-c", LOAD_INTO_OTHER_PYTHON, _sondrel_core.__file__],
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    version, message = out.rstrip("\n").split("\n", 1)
    assert version.startswith(minor + ".")
    assert message == (
        "Python version mismatch: module was compiled for Python 3.12, "
        f"but the interpreter version is incompatible: {version}."
    )


IMPORT_IN_SUBINTERPRETER = textwrap.dedent("""
    import os
    import _xxsubinterpreters as interpreters

    read_end, write_end = os.pipe()
    interp = interpreters.create()  # isolated: enforces extension compatibility
    interpreters.run_string(interp, f'''
    import os
    try:
        import _sondrel_core
    except ImportError as error:
        os.write({write_end}, str(error).encode())
    else:
        os.write({write_end}, b"imported")
    ''')
    interpreters.destroy(interp)
    os.close(write_end)
    print(os.read(read_end, 4096).decode())

    import _sondrel_core
    print(_sondrel_core.vector_sum([1.0, 2.0]))
""")


def test_subinterpreters_are_refused_and_the_main_one_still_works():
    out = subprocess.run(
        [sys.executable, "-c", IMPORT_IN_SUBINTERPRETER], capture_output=True, text=True, check=True
    ).stdout
    assert out.splitlines() == [
        "module _sondrel_core does not support loading in subinterpreters",
        "3.0",
    ]
