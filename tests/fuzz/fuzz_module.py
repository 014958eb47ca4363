"""Fuzzes the Python boundary of the extensions against plain Python models.

    bash tools/dev.sh test boundary_fuzzer      (BOUNDARY_FUZZ_SECONDS, default 60)

It runs under a build of the extension itself, binding included, compiled with
coverage instrumentation, AddressSanitizer and UndefinedBehaviorSanitizer.
Each input decodes into a few calls: of the module's five functions, of
ExactWindow's construction, update, values, copies at every pickle protocol,
live __init__ and __setstate__ (with genuine, mutated and made-up states),
and of the rolling statistics' native loop over any buffer.
Their arguments are drawn from every conversion rule: containers, buffers,
elements, window sizes, ids, method names and states. Each argument is
described by a recipe, so the model and the module each get fresh objects of
their own.

A call must return the model's result bit for bit, or raise the model's
exception type. After each call, every window must hold what the model holds:
the FIFO windows their samples, each ExactWindow its state and its exact mean
and standard error, rounded once. Rolling statistics must be, at each
position, the exact ones of its window.
"""

import array
import copy
import ctypes
import decimal
import fractions
import math
import pathlib
import pickle
import struct
import sys

import _exact_window
import _rolling
import _sondrel_core as core
import atheris

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))
from reference import (
    bits,
    exact_window_statistics,
    plain_average,
    plain_sum,
    rounded_sqrt,
)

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


# --- ExactWindow --------------------------------------------------------------------

# The exact sums count units of 2^-1074 (samples) and 2^-2148 (squares).
SUM_SHIFT, SQUARES_SHIFT = 1074, 2148
LARGEST_SCALED = (2**53 - 1) << 2045  # the largest double in units of 2^-1074
SUM_BYTES, SQUARES_BYTES = 272, 536  # the most bytes each sum takes back


def floats_among(items):
    return [item for item in items if type(item) is float]


def doubles_at(raw, offset, count):
    return memoryview(raw)[offset : offset + 8 * count].cast("d")


def big_endian(items):
    values = floats_among(items)
    return (ctypes.c_double.__ctype_be__ * len(values))(*values)


def two_dimensional(items):
    values = [*floats_among(items), 0.5]  # a view cannot be cast to a shape with a 0
    return memoryview(array.array("d", values)).cast("B").cast("d", [1, len(values)])


# Memory as ExactWindow reads it: in place, copied out, or element by element.
BUFFERS = {
    "doubles": lambda items: array.array("d", floats_among(items)),
    "strided doubles": lambda items: memoryview(
        array.array("d", [x for value in floats_among(items) for x in (value, -1.0)])
    )[::2],
    "misaligned doubles": lambda items: doubles_at(
        b"\0" + array.array("d", floats_among(items)).tobytes(), 1, len(floats_among(items))
    ),
    "ctypes doubles": lambda items: memoryview(
        (ctypes.c_double * len(floats_among(items)))(*floats_among(items))
    ),
    "big-endian doubles": big_endian,
    "two-dimensional doubles": two_dimensional,
    "floats": lambda items: array.array(
        "f", [max(-1e38, min(1e38, x)) for x in floats_among(items)]
    ),
}


def consume_exact_samples(data):
    """A samples recipe: a container of CONTAINERS, or a buffer of BUFFERS."""
    kind, numbers, length = consume_samples(data)
    if data.ConsumeIntInRange(0, 3) == 0:
        return (data.PickValueInList(list(BUFFERS)), numbers, None)
    return (kind, numbers, length)


def make_exact_samples(recipe):
    kind, numbers, _ = recipe
    if kind in BUFFERS:
        return BUFFERS[kind]([make_number(number) for number in numbers])
    return make_samples(recipe)


def native_doubles(container):
    try:
        view = memoryview(container)
    except TypeError:
        return None
    if view.ndim == 1 and view.itemsize == 8 and view.format in ("d", "@d", "=d", "<d"):
        return list(struct.unpack(f"<{len(view)}d", view.tobytes()))
    return None


def exact_double(item):
    """One element as PyFloat_AsDouble reads it; errors as it raises them."""
    if type(item) is float:
        return item
    if isinstance(item, (complex, str, bytes, bytearray)):
        raise TypeError
    return float(item)


def exact_samples(container):
    """The doubles ExactWindow.update takes from the container, or its error."""
    if isinstance(container, (str, bytes, bytearray)):
        raise TypeError
    doubles = native_doubles(container)
    if doubles is not None:
        return doubles
    return [exact_double(item) for item in container]


def exact_size(number):
    if isinstance(number, float) or not hasattr(type(number), "__index__"):
        raise TypeError
    value = number.__index__()
    if not isinstance(value, int):
        raise TypeError
    if not 0 <= value < 2**64:
        raise ValueError
    return value


def digits_bytes(value):
    """A natural number as ExactWindow's state writes it: whole 32-bit digits."""
    return value.to_bytes(4 * ((value.bit_length() + 31) // 32), "little")


class ExactModel:
    """A window as ExactWindow's contract defines it: its samples (size 1 or
    more), or the counts and exact sums of every sample (size 0)."""

    def __init__(self, size):
        self.size, self.samples = size, []
        self.count = self.nans = self.positive = self.negative = 0
        self.total = self.squares = 0

    def update(self, batch):
        if self.size:
            self.samples = (self.samples + batch)[-self.size :]
            return
        if self.count + len(batch) >= 2**64:
            raise OverflowError
        self.count += len(batch)
        for x in batch:
            if math.isnan(x):
                self.nans += 1
            elif math.isinf(x):
                self.positive += x > 0
                self.negative += x < 0
            else:
                scaled = fractions.Fraction(x) * 2**SUM_SHIFT
                self.total += int(scaled)
                self.squares += int(scaled * scaled)

    def values(self):
        if not self.size:
            raise ValueError("a window of size 0 keeps no samples")
        return list(self.samples)

    def sums(self):
        if not self.size:
            return self.count, self.nans, self.positive, self.negative, self.total, self.squares
        twin = ExactModel(0)
        twin.update(self.samples)
        return twin.sums()

    def result(self):
        count, nans, positive, negative, total, squares = self.sums()
        if nans or (positive and negative):
            mean = math.nan
        elif positive or negative:
            mean = math.inf if positive else -math.inf
        else:
            mean = float(fractions.Fraction(total, count << SUM_SHIFT)) if count else 0.0
        if nans or positive or negative:
            return mean, math.nan
        if not count:
            return mean, 0.0
        deviations = count * squares - total * total
        return mean, rounded_sqrt(fractions.Fraction(deviations, count**3 << SQUARES_SHIFT))

    def state(self):
        if self.size:
            return (self.size, list(self.samples))
        return (
            0,
            self.count,
            self.nans,
            self.positive,
            self.negative,
            self.total < 0,
            digits_bytes(abs(self.total)),
            digits_bytes(self.squares),
        )


def state_count(value):
    if not isinstance(value, int) or isinstance(value, bool):
        raise TypeError
    if not 0 <= value < 2**64:
        raise ValueError
    return value


def model_from_sums(state):
    if len(state) != 8:
        raise ValueError
    if not isinstance(state[5], bool):
        raise TypeError
    count, nans, positive, negative = (state_count(item) for item in state[1:5])
    if not all(isinstance(item, bytes) for item in state[6:]):
        raise TypeError
    if len(state[6]) > SUM_BYTES or len(state[7]) > SQUARES_BYTES:
        raise ValueError
    total = int.from_bytes(state[6], "little") * (-1 if state[5] else 1)
    squares = int.from_bytes(state[7], "little")
    finite = count - nans - positive - negative
    if finite < 0 or squares > finite * LARGEST_SCALED**2 or total * total > finite * squares:
        raise ValueError
    model = ExactModel(0)
    model.count, model.nans, model.positive, model.negative = count, nans, positive, negative
    model.total, model.squares = total, squares
    return model


def model_from_state(state):
    """The window that __setstate__ makes of the state, or its error."""
    if not isinstance(state, tuple):
        raise TypeError
    if not state:
        raise ValueError
    size = state_count(state[0])
    if size == 0:
        return model_from_sums(state)
    if len(state) != 2:
        raise ValueError
    if not isinstance(state[1], list):
        raise TypeError
    if len(state[1]) > size:
        raise ValueError
    model = ExactModel(size)
    model.update([exact_double(item) for item in state[1]])
    return model


STATE_ITEM_RECIPES = [
    consume_int,
    lambda data: data.ConsumeBool(),
    lambda data: float(data.ConsumeIntInRange(0, 4)),
    lambda data: data.ConsumeBytes(data.ConsumeIntInRange(0, 40)),
    lambda data: b"\xff" * data.PickValueInList([SUM_BYTES, SUM_BYTES + 1, SQUARES_BYTES]),
    lambda data: [consume_float(data) for _ in range(data.ConsumeIntInRange(0, 4))],
    lambda data: "x",
    lambda data: None,
]


def consume_state(data, models):
    """A state: genuine, with one item replaced or added, cut short, or made up."""
    genuine = data.PickValueInList(models).state() if models else ExactModel(0).state()
    choice = data.ConsumeIntInRange(0, 4)
    if choice == 0:
        return genuine
    if choice == 1:
        at = data.ConsumeIntInRange(0, len(genuine))
        return (*genuine[:at], pick(data, STATE_ITEM_RECIPES), *genuine[at + 1 :])
    if choice == 2:
        return genuine[: data.ConsumeIntInRange(0, len(genuine))]
    if choice == 3:
        return list(genuine)
    counts = [data.ConsumeIntInRange(0, 6) for _ in range(4)]
    return (0, *counts, data.ConsumeBool(), data.ConsumeBytes(8), data.ConsumeBytes(16))


COPIES = [
    *(lambda window, p=p: pickle.loads(pickle.dumps(window, p)) for p in range(6)),
    copy.copy,
    copy.deepcopy,
]
EXACT_CALLS = ["new", "update", "update", "update", "values", "copy", "setstate", "init", "reset"]


def exact_length(model):
    """len() of the window, which Python refuses past sys.maxsize, as it
    does for a range that long."""
    length = len(model.samples) if model.size else model.count
    return ("value", length) if length <= sys.maxsize else ("error", OverflowError)


class ExactCalls:
    """Up to three windows, the module's and the model's side by side."""

    def __init__(self):
        self.windows, self.models = [], []

    def call(self, data):
        name = "new" if not self.windows else data.PickValueInList(EXACT_CALLS)
        if name == "new":
            size = consume_size(data)
            return self.new(size)
        at = data.ConsumeIntInRange(0, len(self.windows) - 1)
        window, model = self.windows[at], self.models[at]
        if name == "update":
            recipe = consume_exact_samples(data)
            expected = outcome(lambda: self.updated(model, recipe), ())
            got = outcome(window.update, (make_exact_samples(recipe),))
            return name, recipe, got, expected
        if name == "values":
            expected = outcome(model.values, ())
            got = outcome(window.values, ())
            return name, (), got, expected
        if name == "copy":
            how = data.ConsumeIntInRange(0, len(COPIES) - 1)
            self.windows[at] = COPIES[how](window)
            if how == 0:  # protocol 0 writes floats as text: a NaN keeps no payload
                model.samples = [math.nan if math.isnan(x) else x for x in model.samples]
            return name, how, None, None
        if name == "setstate":
            state = consume_state(data, self.models)
            expected = outcome(model_from_state, (state,))
            got = outcome(window.__setstate__, (copy.deepcopy(state),))
            if expected[0] == "value":
                self.models[at] = expected[1]
                expected = ("value", None)
            return name, state, got, expected
        if name == "init":
            size = consume_size(data)
            expected = outcome(lambda: ExactModel(exact_size(make_number(size))), ())
            got = outcome(window.__init__, (make_number(size),))
            if expected[0] == "value":
                self.models[at] = expected[1]
                expected = ("value", None)
            return name, size, got, expected
        window.reset()
        self.models[at] = ExactModel(model.size)
        return name, (), None, None

    def new(self, size):
        expected = outcome(lambda: ExactModel(exact_size(make_number(size))), ())
        got = outcome(_exact_window.ExactWindow, (make_number(size),))
        if expected[0] == "value" and got[0] == "value":
            if len(self.windows) == 3:
                del self.windows[0], self.models[0]
            self.windows.append(got[1])
            self.models.append(expected[1])
            return "new", size, None, None
        return "new", size, got, expected

    @staticmethod
    def updated(model, recipe):
        model.update(exact_samples(make_exact_samples(recipe)))
        return model.result()

    def check(self):
        for window, model in zip(self.windows, self.models, strict=True):
            assert comparable(window.__getstate__()) == comparable(model.state()), (
                comparable(window.__getstate__()),
                comparable(model.state()),
            )
            assert comparable((window.mean, window.standard_error)) == comparable(model.result())
            assert outcome(len, (window,)) == exact_length(model)


def rolling_model(container, window, ddof, min_periods, statistics):
    """What the native loop gives: each position's exact statistics, NaN
    skipped, for a one-dimensional buffer of native doubles; TypeError for
    anything else and for a negative window, ddof or min_periods, ValueError
    for a window of 0."""
    if window < 0 or ddof < 0 or min_periods < 0:  # refused as the arguments convert
        raise Refused
    if window == 0:
        raise ValueError
    values = native_doubles(container)
    if values is None:
        raise Refused
    rows = [
        exact_window_statistics(values[max(0, i - window + 1) : i + 1], ddof, min_periods)
        for i in range(len(values))
    ]
    return [[row[name] for row in rows] for name in statistics]


def rolling_call(data):
    recipe = consume_exact_samples(data)
    window, ddof = data.ConsumeIntInRange(-1, 12), data.ConsumeIntInRange(-1, 3)
    min_periods = data.ConsumeIntInRange(-1, 3)
    # Without the variance the fast paths round their outputs in lanes.
    statistics = [name for name in _rolling.STATISTICS if name != "var" or data.ConsumeBool()]
    expected = outcome(
        rolling_model, (make_exact_samples(recipe), window, ddof, min_periods, statistics)
    )

    def call():
        results = _rolling.rolling(
            make_exact_samples(recipe),
            window,
            times=None,
            span=0,
            min_periods=min_periods,
            center=False,
            closed="right",
            step=1,
            ddof=ddof,
            statistics=statistics,
            threads=2,
        )
        return [a.tolist() for a in results]

    got = outcome(call, ())
    return "rolling", (recipe, window, ddof, min_periods, statistics), got, expected


def test_one_input(raw):
    data = atheris.FuzzedDataProvider(raw)
    core.reset_all_fifos()
    model = Model()
    exact = ExactCalls()
    for _ in range(data.ConsumeIntInRange(1, 6)):
        if data.ConsumeIntInRange(0, 5) == 0:
            name, recipes, got, expected = rolling_call(data)
            assert comparable(got) == comparable(expected), (name, recipes, got, expected)
            continue
        if data.ConsumeIntInRange(0, 2) == 0:
            name, recipes, got, expected = exact.call(data)
            assert comparable(got) == comparable(expected), (name, recipes, got, expected)
            exact.check()
            continue
        name, recipes = consume_call(data)
        expected = outcome(getattr(model, name), recipes)
        got = outcome(getattr(core, name), module_arguments(name, recipes))
        assert comparable(got) == comparable(expected), (name, recipes, got, expected)
        check_windows(model)


def main():
    for extension in (core, _exact_window, _rolling):
        assert "fuzz-module" in extension.__file__, f"not the sanitized build: {extension.__file__}"
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
