"""The installed stubs name the parameters that the binding declares.

stubtest cannot see a pybind11 function's parameters, so each stub is held
against the signature line that opens the function's __doc__.
"""

import ast
import pathlib
import re

import _sondrel_core
import pytest

STUB = pathlib.Path(_sondrel_core.__file__).parent / "_sondrel_core-stubs" / "__init__.pyi"
FUNCTIONS = ["vector_sum", "fifo_window_buffer", "average", "reset_fifo", "reset_all_fifos"]


def split_top_level(text):
    """Splits at the commas that are not inside brackets."""
    parts, depth, start = [], 0, 0
    for i, char in enumerate(text):
        depth += char == "["
        depth -= char == "]"
        if char == "," and depth == 0:
            parts.append(text[start:i].strip())
            start = i + 1
    tail = text[start:].strip()
    return [*parts, tail] if tail else parts


def runtime_parameters(name):
    """(name, kind, default) from the signature line; unnamed ones are positional-only."""
    line = getattr(_sondrel_core, name).__doc__.splitlines()[0]
    inside = re.fullmatch(rf"{name}\((.*)\) -> .*", line).group(1)
    parameters = []
    for part in split_top_level(inside):
        declared, _, default = part.partition(" = ")
        param_name = declared.split(":")[0]
        kind = "positional-only" if re.fullmatch(r"arg\d+", param_name) else "positional-or-keyword"
        parameters.append((param_name, kind, ast.literal_eval(default) if default else "<none>"))
    return parameters


def stub_parameters(name):
    tree = ast.parse(STUB.read_text())
    function = next(
        node for node in tree.body if isinstance(node, ast.FunctionDef) and node.name == name
    )
    args = function.args
    assert not (args.vararg or args.kwarg or args.kwonlyargs)
    ordered = [(a, "positional-only") for a in args.posonlyargs]
    ordered += [(a, "positional-or-keyword") for a in args.args]
    defaults = ["<none>"] * (len(ordered) - len(args.defaults))
    defaults += [ast.literal_eval(d) for d in args.defaults]
    return [(a.arg, kind, default) for (a, kind), default in zip(ordered, defaults)]


@pytest.mark.parametrize("name", FUNCTIONS)
def test_stub_parameters_match_the_signature_line(name):
    assert stub_parameters(name) == runtime_parameters(name)


def test_the_stubs_cover_every_public_name():
    tree = ast.parse(STUB.read_text())
    defined = [
        node.name
        for node in tree.body
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)) and not node.name.startswith("_")
    ]
    public = [name for name in vars(_sondrel_core) if not name.startswith("_")]
    assert defined == public
