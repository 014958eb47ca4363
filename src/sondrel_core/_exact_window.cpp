// The Python binding of sondrel::ExactWindow: the class, its conversions and
// its pickling. The window's work is all in exact_window.cpp.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "../exact_window.hpp"
#include "buffer_format.hpp"

namespace py = pybind11;
using sondrel::ExactWindow;

namespace {

std::string type_name(const py::handle& object) { return Py_TYPE(object.ptr())->tp_name; }

// A count of a state: an int, not a bool, from 0 to 2**64 - 1.
std::uint64_t state_count(const py::handle& value, const char* what) {
    if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr())) {
        throw py::type_error(std::string(what) + " must be an int, not " + type_name(value));
    }
    const auto number = py::reinterpret_borrow<py::int_>(value);
    if (number < py::int_(0) || number > py::int_(std::numeric_limits<std::uint64_t>::max())) {
        throw py::value_error(std::string(what) + " must be from 0 to 2**64 - 1, not " +
                              std::string(py::repr(number)));
    }
    return number.cast<std::uint64_t>();
}

std::size_t window_size(const py::handle& size) {
    if (PyFloat_Check(size.ptr()) || !PyIndex_Check(size.ptr())) {
        throw py::type_error("size must be an int, not " + type_name(size));
    }
    const py::int_ value = py::reinterpret_steal<py::int_>(PyNumber_Index(size.ptr()));
    if (value.ptr() == nullptr) {
        throw py::error_already_set();
    }
    if (value < py::int_(0)) {
        throw py::value_error("size must be 0 or more, not " + std::string(py::repr(value)));
    }
    if (value > py::int_(std::numeric_limits<std::size_t>::max())) {
        throw py::value_error("size must be below 2**64, not " + std::string(py::repr(value)));
    }
    return value.cast<std::size_t>();
}

// --- samples ----------------------------------------------------------------------

using sondrel_binding::native_format;
using sondrel_binding::type_code;

bool complex_format(const std::string& format) { return type_code(format).rfind('Z', 0) == 0; }

// A view of a buffer, released on scope exit.
struct BufferView {
    Py_buffer view{};
    bool held = false;
    explicit BufferView(PyObject* object) {
        if (PyObject_GetBuffer(object, &view, PyBUF_STRIDES | PyBUF_FORMAT) != 0) {
            throw py::error_already_set();
        }
        held = true;
    }
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;
    ~BufferView() {
        if (held) {
            PyBuffer_Release(&view);
        }
    }
};

// A one-dimensional buffer of doubles is read where it lies when it is
// contiguous and aligned; otherwise its doubles are copied out byte-wise
// first. Returns false for any other object.
bool feed_buffer(ExactWindow& window, const py::handle& samples) {
    if (!PyObject_CheckBuffer(samples.ptr()) || PyBytes_Check(samples.ptr()) ||
        PyByteArray_Check(samples.ptr())) {
        return false;
    }
    std::unique_ptr<BufferView> buffer;
    try {
        buffer = std::make_unique<BufferView>(samples.ptr());
    } catch (py::error_already_set& error) {
        // NumPy exports no datetimes: read them one by one, to be refused by type.
        if (error.matches(PyExc_ValueError)) {
            return false;
        }
        throw;
    }
    const Py_buffer& view = buffer->view;
    const std::string format = view.format != nullptr ? view.format : "B";
    if (complex_format(format)) {
        throw py::type_error("samples must be real numbers, not a buffer of complex numbers");
    }
    if (view.ndim != 1 || view.itemsize != sizeof(double) || !native_format(format, "d")) {
        return false;
    }
    const auto* data = static_cast<const char*>(view.buf);
    const auto count = static_cast<std::size_t>(view.shape[0]);
    // ctypes arrays give no strides, even when asked for them, and are then
    // C-contiguous.
    const py::ssize_t stride = view.strides != nullptr ? view.strides[0] : view.itemsize;
    if (stride == static_cast<py::ssize_t>(sizeof(double)) &&
        reinterpret_cast<std::uintptr_t>(data) % alignof(double) == 0) {
        window.update(reinterpret_cast<const double*>(data), count);
        return true;
    }
    std::vector<double> gathered(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::memcpy(&gathered[i], data + static_cast<py::ssize_t>(i) * stride, sizeof(double));
    }
    window.update(gathered);
    return true;
}

// An exact NumPy array of native doubles, one-dimensional, contiguous and
// aligned, is read from NumPy's array fields (through pybind11's mirrors of
// NumPy's structs): NumPy's buffer export alone costs about 2,000
// instructions a call. The type's name is compared first, so that NumPy's C
// API is looked up only once an array has been given, and NumPy is never
// imported here. Subclasses (masked arrays among them) take the buffer path.
bool feed_ndarray(ExactWindow& window, const py::handle& samples) {
    PyTypeObject* type = Py_TYPE(samples.ptr());
    if (std::strcmp(type->tp_name, "numpy.ndarray") != 0 ||
        type != py::detail::npy_api::get().PyArray_Type_) {
        return false;
    }
    const auto* array = py::detail::array_proxy(samples.ptr());
    const auto* descriptor = py::detail::array_descriptor_proxy(array->descr);
    const char native = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? '<' : '>';
    if (array->nd != 1 || descriptor->type_num != py::detail::npy_api::NPY_DOUBLE_ ||
        (descriptor->byteorder != '=' && descriptor->byteorder != native) ||
        array->strides[0] != static_cast<py::ssize_t>(sizeof(double)) ||
        reinterpret_cast<std::uintptr_t>(array->data) % alignof(double) != 0) {
        return false;
    }
    window.update(reinterpret_cast<const double*>(array->data),
                  static_cast<std::size_t>(array->dimensions[0]));
    return true;
}

// One element as a double. A TypeError says which element type was refused
// (with the element's own error as its cause); any other error of the
// element's own, an int too large for a double or an interrupt in __float__,
// reaches the caller as it was raised.
double element_value(const py::handle& element) {
    if (PyFloat_CheckExact(element.ptr())) {
        return PyFloat_AS_DOUBLE(element.ptr());
    }
    // NumPy's datetimes and timedeltas would convert to their ticks.
    const char* name = Py_TYPE(element.ptr())->tp_name;
    if (PyComplex_Check(element.ptr()) || std::strcmp(name, "numpy.datetime64") == 0 ||
        std::strcmp(name, "numpy.timedelta64") == 0) {
        throw py::type_error(std::string("samples must be real numbers, not ") + name);
    }
    const double value = PyFloat_AsDouble(element.ptr());
    if (value == -1.0 && PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            py::raise_from(PyExc_TypeError,
                           ("samples must be real numbers, not " + type_name(element)).c_str());
        }
        throw py::error_already_set();
    }
    return value;
}

// A list or tuple of floats alone is read straight from its items, a small
// one into a buffer on the stack. Returns false, having read nothing that
// matters, at the first item that is not a float: the general path then
// converts the whole sequence.
bool feed_floats(ExactWindow& window, const py::handle& samples) {
    if (!PyList_CheckExact(samples.ptr()) && !PyTuple_CheckExact(samples.ptr())) {
        return false;
    }
    const auto count = static_cast<std::size_t>(PySequence_Fast_GET_SIZE(samples.ptr()));
    PyObject** items = PySequence_Fast_ITEMS(samples.ptr());
    constexpr std::size_t kSmall = 64;
    double small[kSmall];
    std::vector<double> large(count > kSmall ? count : 0);
    double* values = count > kSmall ? large.data() : small;
    for (std::size_t i = 0; i < count; ++i) {
        if (!PyFloat_CheckExact(items[i])) {
            return false;
        }
        values[i] = PyFloat_AS_DOUBLE(items[i]);
    }
    window.update(values, count);
    return true;
}

// Feeds the samples in one go: a buffer of doubles is read where it lies;
// anything else is converted whole first, so a refused element changes nothing.
void feed(ExactWindow& window, const py::handle& samples) {
    if (feed_floats(window, samples) || feed_ndarray(window, samples) ||
        feed_buffer(window, samples)) {
        return;
    }
    if (PyUnicode_Check(samples.ptr()) || PyBytes_Check(samples.ptr()) ||
        PyByteArray_Check(samples.ptr())) {
        throw py::type_error("samples must be numbers, not " + type_name(samples));
    }
    std::vector<double> values;
    const py::iterator elements = py::iter(samples);
    for (const py::handle element : elements) {
        values.push_back(element_value(element));
    }
    window.update(values);
}

// --- state ------------------------------------------------------------------------

// A window of size 0 keeps its exact sums; any other keeps its samples.
py::tuple get_state(const ExactWindow& window) {
    if (window.size() != 0) {
        return py::make_tuple(window.size(), window.values());
    }
    const ExactWindow::State state = window.state();
    return py::make_tuple(0, state.count, state.nans, state.positive_infinities,
                          state.negative_infinities, state.sum_negative, py::bytes(state.sum),
                          py::bytes(state.squares));
}

std::string state_bytes(const py::handle& value, const char* what) {
    if (!PyBytes_Check(value.ptr())) {
        throw py::type_error(std::string(what) + " must be bytes, not " + type_name(value));
    }
    return value.cast<std::string>();
}

ExactWindow window_from_sums(const py::tuple& state) {
    if (state.size() != 8) {
        throw py::value_error("the state of a window of size 0 has 8 items, not " +
                              std::to_string(state.size()));
    }
    if (!PyBool_Check(state[5].ptr())) {
        throw py::type_error("the sum's sign must be a bool, not " + type_name(state[5]));
    }
    return ExactWindow::from_state(
        {state_count(state[1], "the count"), state_count(state[2], "the count of NaN"),
         state_count(state[3], "the count of +inf"), state_count(state[4], "the count of -inf"),
         state[5].cast<bool>(), state_bytes(state[6], "the sum"),
         state_bytes(state[7], "the sum of squares")});
}

ExactWindow window_from_values(std::size_t size, const py::tuple& state) {
    if (state.size() != 2) {
        throw py::value_error("the state of a window of size " + std::to_string(size) +
                              " has 2 items, not " + std::to_string(state.size()));
    }
    if (!PyList_Check(state[1].ptr())) {
        throw py::type_error("the window's values must be a list, not " + type_name(state[1]));
    }
    const auto values = py::reinterpret_borrow<py::list>(state[1]);
    if (values.size() > size) {
        throw py::value_error(std::to_string(values.size()) +
                              " values do not fit a window of size " + std::to_string(size));
    }
    ExactWindow window(size);
    feed(window, values);
    return window;
}

// The window that __getstate__'s tuple describes; TypeError or ValueError,
// naming the item, for anything that __getstate__ could not have given.
ExactWindow window_from_state(const py::handle& state) {
    if (!PyTuple_Check(state.ptr())) {
        throw py::type_error("the state must be a tuple, not " + type_name(state));
    }
    const auto items = py::reinterpret_borrow<py::tuple>(state);
    if (items.empty()) {
        throw py::value_error("the state is an empty tuple");
    }
    const std::uint64_t size = state_count(items[0], "the size");
    return size == 0 ? window_from_sums(items) : window_from_values(size, items);
}

// --- the instance ---------------------------------------------------------------------

py::detail::value_and_holder holder_of(const py::handle& self) {
    if (!py::isinstance<ExactWindow>(self)) {
        throw py::type_error("expected an ExactWindow, not " + type_name(self));
    }
    return reinterpret_cast<py::detail::instance*>(self.ptr())
        ->get_value_and_holder(py::detail::get_type_info(typeid(ExactWindow)));
}

// Puts `window` into `self` in place of the one it holds, as __init__ and
// __setstate__ say. The binding library ignores an __init__ or __setstate__
// of its own on an instance that already holds its value, without a word, so
// these two are bound here instead. Every instance holds a window from the
// start (see new_instance); the other branch is for one that the binding
// library allocated some other way.
void put(const py::handle& self, ExactWindow&& window) {
    py::detail::value_and_holder v_h = holder_of(self);
    if (v_h.holder_constructed()) {
        *v_h.value_ptr<ExactWindow>() = std::move(window);
        return;
    }
    v_h.value_ptr() = new ExactWindow(std::move(window));
    v_h.type->init_instance(v_h.inst, nullptr);
}

// Every way of making an instance, ExactWindow(size), ExactWindow.__new__ and
// unpickling (whose NEWOBJ calls the slot directly), starts from an empty
// window of size 0, which __init__ or __setstate__ then replace: no instance
// is ever without its window. Since the slot is not the binding library's,
// Python refuses to let a base class's __new__ (object's, or the binding
// library's) make an ExactWindow.
py::object new_empty(const py::handle& cls) {
    if (!cls.is(py::type::of<ExactWindow>())) {
        throw py::type_error("ExactWindow.__new__(X): X must be ExactWindow, not " +
                             std::string(py::repr(cls)));
    }
    return py::cast(ExactWindow(0));
}

extern "C" PyObject* new_instance(PyTypeObject* type, PyObject*, PyObject*) {
    try {
        return new_empty(reinterpret_cast<PyObject*>(type)).release().ptr();
    } catch (py::error_already_set& error) {
        error.restore();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    }
    return nullptr;
}

// Every protocol, copy and deepcopy go through ExactWindow.__new__ and
// __setstate__: protocols 0 and 1 would otherwise copy through the binding
// library's base type, which aborts the process.
py::tuple reduce(const ExactWindow& window) {
    return py::make_tuple(py::module_::import("copyreg").attr("__newobj__"),
                          py::make_tuple(py::type::of<ExactWindow>()), get_state(window));
}

std::string repr(const ExactWindow& window) {
    return "ExactWindow(size=" + std::to_string(window.size()) +
           ", len=" + std::to_string(window.count()) +
           ", mean=" + std::string(py::repr(py::float_(window.mean()))) +
           ", standard_error=" + std::string(py::repr(py::float_(window.standard_error()))) + ")";
}

// The one argument of ExactWindow(size), by position or by name, parsed here
// so that a wrong call is told in one line.
py::object size_argument(const py::args& args, const py::kwargs& kwargs) {
    const bool by_name = kwargs.size() == 1 && kwargs.contains("size");
    if (args.size() + kwargs.size() != 1 || (!kwargs.empty() && !by_name)) {
        throw py::type_error("ExactWindow() takes one argument, size");
    }
    return by_name ? py::object(kwargs["size"]) : py::object(args[0]);
}

}  // namespace

PYBIND11_MODULE(_exact_window, m) {
    m.doc() = "Exact sliding windows: the native class behind sondrel_core.ExactWindow";
    py::class_<ExactWindow> cls(
        m, "ExactWindow", py::is_final(),
        R"(A sliding window of doubles with an exact mean and standard error.

ExactWindow(size) keeps the newest `size` samples; ExactWindow(0) keeps every
sample's contribution and stores none of the samples. The mean is the exact
mean of the window rounded once; the standard error sqrt(D / n / n), with D the
exact sum of squared deviations from the exact mean, rounded once. Both depend
on the window's contents alone. An empty window gives 0.0 and 0.0.)");
    cls.def(
           "update",
           [](ExactWindow& window, const py::handle& samples) {
               feed(window, samples);
               return std::make_tuple(window.mean(), window.standard_error());
           },
           py::arg("samples"),
           "Adds the samples, oldest first, and returns (mean, standard_error).")
        .def_property_readonly("sum", &ExactWindow::sum, "The exact sum, rounded once.")
        .def_property_readonly("mean", &ExactWindow::mean, "The exact mean, rounded once.")
        .def_property_readonly("standard_error", &ExactWindow::standard_error,
                               "sqrt(D / n / n), rounded once.")
        .def("var", &ExactWindow::variance, py::arg("ddof") = 1,
             "D / (n - ddof), rounded once; NaN while n <= ddof.")
        .def("std", &ExactWindow::standard_deviation, py::arg("ddof") = 1,
             "sqrt(D / (n - ddof)), rounded once; NaN while n <= ddof.")
        .def_property_readonly("size", &ExactWindow::size, "The window size; 0 keeps every sample.")
        .def("__len__", [](const ExactWindow& window) { return window.count(); })
        .def(
            "values",
            [](const ExactWindow& window) {
                if (window.size() == 0) {
                    throw py::value_error("a window of size 0 keeps no samples");
                }
                return window.values();
            },
            "The samples in the window, oldest first, as a new list.")
        .def("reset", &ExactWindow::reset, "Empties the window.")
        .def("__repr__", &repr)
        .def("__getstate__", &get_state)
        .def("__reduce__", &reduce)
        .def_static("__new__", &new_empty, py::arg("cls"));
    py::setattr(cls, "__init__",
                py::cpp_function(
                    [](const py::handle& self, const py::args& args, const py::kwargs& kwargs) {
                        put(self, ExactWindow(window_size(size_argument(args, kwargs))));
                    },
                    py::name("init"), py::is_method(cls),
                    "ExactWindow(size): an empty window of this size. Called on a live window, "
                    "empties it and gives it this size."));
    py::setattr(
        cls, "__setstate__",
        py::cpp_function([](const py::handle& self,
                            const py::handle& state) { put(self, window_from_state(state)); },
                         py::name("setstate"), py::is_method(cls), py::arg("state"),
                         "Makes the window the one that __getstate__ described."));
    // Setting __new__ made the slot call it: the slot is set after it.
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    type->tp_new = &new_instance;
    PyType_Modified(type);
}
