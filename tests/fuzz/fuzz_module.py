"""Fuzzes the module's Python boundary against a plain Python model of it.

    bash tools/dev.sh test boundary_fuzzer      (BOUNDARY_FUZZ_SECONDS, default 60)

It runs under a build of the extension itself, binding included, compiled with
coverage instrumentation, AddressSanitizer and UndefinedBehaviorSanitizer.
Each input decodes into a few calls of the five functions. Their arguments are
drawn from every conversion rule: containers, elements, window sizes, ids and
method names. Each argument is described by a recipe, so the model and the
module each get fresh objects of their own.

A call must return the model's result bit for bit, or raise the model's
exception type. After each call, every window must hold what the model holds.
"""

import array
import decimal
import fractions
import math
import pathlib
import struct
import sys

import _sondrel_core as core
import atheris

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))
from reference import bits, plain_average, plain_sum

MAX_VECTOR = 2**60 - 1  # std::vector<double>::max_size() with libstdc++ on x86-64
IDS = ["a", "A", "", "\0", "é", b"a", bytearray(b"\xc3\xa9"), b"\xff", b"a\0b"]
METHODS = [
    "arithmetic",
    "weighted",
    "WEIGHTED",
    "harmonic",
    "GeoMetric",
    "geometric",
    "median",
    "",
    " harmonic",
    "harmonic\0",
    b"harmonic",
    bytearray(b"geometric"),
    b"weighted\xff",
]
SPECIAL_FLOATS = [0.0, -0.0, math.inf, -math.inf, math.nan, 5e-324, 1e308, -1.0, 0.5, 1e16]


class Refused(Exception):
    """The binding layer's TypeError for an argument that does not convert."""


# --- numbers: each recipe is (kind, value) ------------------------------------


class FloatSubclass(float):
    pass


def raising(method):
    def convert(self):
        raise ZeroDivisionError(method)

    return type("Raising", (), {method: convert})()


def lying(method, result):
    return type("Lying", (), {method: lambda self: result})()


NUMBER_MAKERS = {
    "float": float,
    "float subclass": FloatSubclass,
    "int": int,
    "bool": bool,
    "fraction": lambda value: fractions.Fraction(*value),
    "decimal": decimal.Decimal,
    "raising __float__": lambda _: raising("__float__"),
    "raising __index__": lambda _: raising("__index__"),
    "raising __int__": lambda _: raising("__int__"),
    "__float__ lies": lambda value: lying("__float__", value),
    "__index__": lambda value: lying("__index__", value),
    "none": lambda _: None,
    "str": str,
    "complex": lambda value: complex(value, 1.0),
    "nested": lambda value: [value],
}


def make_number(recipe):
    kind, value = recipe
    return NUMBER_MAKERS[kind](value)


def consume_float(data):
    if data.ConsumeBool():
        return data.PickValueInList(SPECIAL_FLOATS)
    return struct.unpack("<d", data.ConsumeBytes(8).ljust(8, b"\0"))[0]


def pick(data, recipes):
    """Chooses one recipe, then consumes only the bytes that it needs."""
    return recipes[data.ConsumeIntInRange(0, len(recipes) - 1)](data)


INT_RECIPES = [
    lambda data: data.ConsumeIntInRange(-5, 100),
    lambda data: 2**53 + data.ConsumeIntInRange(0, 3),
    lambda data: -(2**63),
    lambda data: 2**64 - 1 + data.ConsumeIntInRange(-1, 1),
    lambda data: 10**308 * data.ConsumeIntInRange(1, 20),
    lambda data: data.ConsumeInt(16),
]


def consume_int(data):
    return pick(data, INT_RECIPES)


# The rarer kinds of number, one recipe each.
OTHER_NUMBER_RECIPES = [
    lambda data: ("bool", data.ConsumeBool()),
    lambda data: ("float subclass", consume_float(data)),
    lambda data: ("fraction", (data.ConsumeIntInRange(-9, 9), data.ConsumeIntInRange(1, 7))),
    lambda data: (
        "decimal",
        data.PickValueInList(["2.5", "-0", "NaN", "sNaN", "Infinity", "1e400", "3.7"]),
    ),
    lambda data: ("raising __float__", None),
    lambda data: ("raising __index__", None),
    lambda data: ("raising __int__", None),
    lambda data: ("__float__ lies", data.PickValueInList([3, "x", None])),
    lambda data: ("__index__", data.PickValueInList([3.5, "x"])),
    lambda data: ("__index__", consume_int(data)),
    lambda data: ("none", None),
    lambda data: ("str", "1.5"),
    lambda data: ("complex", 2.0),
    lambda data: ("nested", 1.0),
]


def consume_number(data):
    """A number recipe, mostly plain floats and ints."""
    choice = data.ConsumeIntInRange(0, 30)
    if choice < 12:
        return ("float", consume_float(data))
    if choice < 17:
        return ("int", consume_int(data))
    return pick(data, OTHER_NUMBER_RECIPES)


def model_double(number):
    """How one element converts: through __float__, else __index__."""
    if isinstance(number, float):
        return float(number)
    if isinstance(number, (str, bytes, bytearray)):
        raise Refused
    try:
        return float(number)
    except Exception as error:
        raise Refused from error


# --- containers of numbers ------------------------------------------------------


class LyingLength:
    """A sequence whose __len__ may lie or raise; it iterates its items."""

    def __init__(self, items, length):
        self.items, self.length = items, length

    def __len__(self):
        if self.length is None:
            raise OSError("no length")
        return self.length

    def __getitem__(self, index):
        return self.items[index]


def generator(items, fail):
    yield from items
    if fail:
        raise KeyError("drained")


# kind: (how the module reads it, how to make it from its items)
CONTAINERS = {
    "list": ("sequence", list),
    "tuple": ("sequence", tuple),
    "range": ("sequence", lambda items: range(len(items))),
    "bytearray": ("sequence", lambda items: bytearray(range(len(items)))),
    "array": ("sequence", lambda items: array.array("d", [float(i) for i in range(len(items))])),
    "set": ("drained", set),
    "frozenset": ("drained", frozenset),
    "dict keys": ("drained", lambda items: dict.fromkeys(items).keys()),
    "dict values": ("drained", lambda items: {i: item for i, item in enumerate(items)}.values()),
    "dict items": ("drained", lambda items: dict(enumerate(items)).items()),
    "generator": ("drained", lambda items: generator(items, False)),
    "failing generator": ("drained", lambda items: generator(items, True)),
    "map": ("drained", lambda items: map(lambda item: item, items)),
    "zip": ("drained", lambda items: zip(items, items)),
    "empty zip": ("drained", lambda items: zip()),
    "nested list": ("sequence", lambda items: [list(items)]),
    "str": ("refused", lambda items: "12"),
    "bytes": ("refused", lambda items: b"12"),
    "dict": ("refused", lambda items: dict(enumerate(items))),
    "none": ("refused", lambda items: None),
    "number": ("refused", lambda items: 5.0),
    "iterator": ("refused", lambda items: iter(list(items))),
    "filter": ("refused", lambda items: filter(None, list(items))),
}
HASHABLE_KINDS = {"set", "frozenset", "dict keys"}


def consume_samples(data):
    """A sample-vector recipe: (container kind, number recipes, reported length)."""
    kind = data.PickValueInList(list(CONTAINERS) + ["list"] * 8 + ["lying length"])
    count = data.ConsumeIntInRange(0, 12)
    numbers = [consume_number(data) for _ in range(count)]
    if kind in HASHABLE_KINDS:
        # Elements hashed by identity would iterate in a different order in the
        # model's copy and the module's.
        numbers = [n for n in numbers if n[0] in ("float", "int", "bool", "fraction")]
    if kind == "lying length":
        length = data.PickValueInList([None, 0, count, count + 1, max(count - 1, 0), 2**61])
        return (kind, numbers, length)
    return (kind, numbers, None)


def make_samples(recipe):
    kind, numbers, length = recipe
    items = [make_number(number) for number in numbers]
    if kind == "lying length":
        return LyingLength(items, length)
    return CONTAINERS[kind][1](items)


def model_samples(recipe):
    """The vector the module converts the container into, or its error."""
    kind = recipe[0]
    container = make_samples(recipe)
    protocol = "sequence" if kind == "lying length" else CONTAINERS[kind][0]
    if protocol == "refused":
        raise Refused
    if protocol == "drained":
        container = tuple(container)
    elif len(container) > MAX_VECTOR:
        raise ValueError("vector::reserve")
    return [model_double(item) for item in container]


# --- window sizes and strings ------------------------------------------------------


SIZE_RECIPES = [
    lambda data: ("int", consume_int(data)),
    lambda data: ("bool", data.ConsumeBool()),
    lambda data: ("float", float(data.ConsumeIntInRange(0, 4))),
    lambda data: ("decimal", data.PickValueInList(["3.7", "-0.5", "NaN", "1e30"])),
    lambda data: ("fraction", (data.ConsumeIntInRange(-9, 30), data.ConsumeIntInRange(1, 4))),
    lambda data: ("__index__", data.ConsumeIntInRange(-2, 8)),
    lambda data: ("raising __index__", None),
]


def consume_size(data):
    if data.ConsumeIntInRange(0, 12) < 6:
        return ("int", data.ConsumeIntInRange(0, 16))
    return pick(data, SIZE_RECIPES)


def model_size(number):
    """How the window size converts: an int, or an int() of another number."""
    if isinstance(number, (float, str, bytes, bytearray)) or number is None:
        raise Refused
    try:
        value = int(number)
    except Exception as error:
        raise Refused from error
    if not 0 <= value < 2**64:
        raise Refused
    return value


NAME_RECIPES = [
    lambda data: data.ConsumeUnicode(4),
    lambda data: data.ConsumeBytes(4),
    lambda data: bytearray(data.ConsumeBytes(3)),
    lambda data: None,
]


def consume_name(data, pool):
    if data.ConsumeIntInRange(0, 9) < 6:
        return data.PickValueInList(pool)
    return pick(data, NAME_RECIPES)


def model_bytes(name):
    if isinstance(name, str):
        try:
            return name.encode()
        except UnicodeEncodeError as error:
            raise Refused from error
    if isinstance(name, (bytes, bytearray)):
        return bytes(name)
    raise Refused


# --- calls ----------------------------------------------------------------------


class Model:
    """The windows as a dict of lists, and each call's expected outcome."""

    def __init__(self):
        self.windows = {}

    def vector_sum(self, samples):
        return plain_sum(model_samples(samples))

    def average(self, samples, method, weights):
        values = model_samples(samples)
        name = model_bytes(method)
        # None, whether given as a recipe or by the "none" container, is no weights.
        vector = None if weights is None or weights[0] == "none" else model_samples(weights)
        return plain_average(values, name, vector)

    def fifo_window_buffer(self, samples, size, fifo_id):
        batch = model_samples(samples)
        window_size = model_size(make_number(size))
        window = self.windows.setdefault(model_bytes(fifo_id), [])
        window.extend(batch)
        if window_size and len(window) > window_size:
            del window[: len(window) - window_size]
        return list(window)

    def reset_fifo(self, fifo_id):
        self.windows.pop(model_bytes(fifo_id), None)

    def reset_all_fifos(self):
        self.windows.clear()


def consume_call(data):
    """(function name, argument recipes)."""
    name = data.PickValueInList(
        ["vector_sum", "average", "fifo_window_buffer", "fifo_window_buffer", "reset_fifo"]
        + ["reset_all_fifos"] * (data.ConsumeIntInRange(0, 9) == 0)
    )
    if name == "vector_sum":
        return name, (consume_samples(data),)
    if name == "average":
        weights = consume_samples(data) if data.ConsumeBool() else None
        return name, (consume_samples(data), consume_name(data, METHODS), weights)
    if name == "fifo_window_buffer":
        return name, (consume_samples(data), consume_size(data), consume_name(data, IDS))
    if name == "reset_fifo":
        return name, (consume_name(data, IDS),)
    return name, ()


def module_arguments(name, recipes):
    """Fresh objects for the module's call, one argument per recipe."""
    if name == "vector_sum":
        return (make_samples(recipes[0]),)
    if name == "average":
        samples, method, weights = recipes
        return (make_samples(samples), method, None if weights is None else make_samples(weights))
    if name == "fifo_window_buffer":
        samples, size, fifo_id = recipes
        return (make_samples(samples), make_number(size), fifo_id)
    return recipes


def outcome(function, arguments):
    """('value', result) or ('error', exception type)."""
    try:
        return ("value", function(*arguments))
    except Refused:
        return ("error", TypeError)
    except Exception as error:
        return ("error", type(error))


def comparable(result):
    if isinstance(result, float):
        return bits(result)
    if isinstance(result, (list, tuple)):
        return [comparable(item) for item in result]
    if isinstance(result, core.AverageResult):
        return [bits(result.mean), bits(result.standard_error)]
    return result


def check_windows(model):
    for fifo_id in IDS:
        key = model_bytes(fifo_id)
        window = core.fifo_window_buffer([], 0, fifo_id)
        expected = model.windows.setdefault(key, [])
        assert comparable(window) == comparable(expected), (fifo_id, window, expected)


def test_one_input(raw):
    data = atheris.FuzzedDataProvider(raw)
    core.reset_all_fifos()
    model = Model()
    for _ in range(data.ConsumeIntInRange(1, 6)):
        name, recipes = consume_call(data)
        expected = outcome(getattr(model, name), recipes)
        got = outcome(getattr(core, name), module_arguments(name, recipes))
        assert comparable(got) == comparable(expected), (name, recipes, got, expected)
        check_windows(model)


def main():
    assert "fuzz-module" in core.__file__, f"not the sanitized build: {core.__file__}"
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
