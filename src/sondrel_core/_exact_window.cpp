// The Python binding of sondrel::ExactWindow: the class, its conversions and
// its pickling. The window's work is all in exact_window.cpp.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "../exact_window.hpp"

namespace py = pybind11;
using sondrel::ExactWindow;

namespace {

std::size_t window_size(const py::handle& size) {
    if (PyFloat_Check(size.ptr()) || !PyIndex_Check(size.ptr())) {
        throw py::type_error(std::string("size must be an int, not ") +
                             Py_TYPE(size.ptr())->tp_name);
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

// Feeds the samples in one go: a buffer of doubles is read where it lies;
// anything else is converted whole first, so a refused element changes nothing.
void feed(ExactWindow& window, const py::handle& samples) {
    if (PyObject_CheckBuffer(samples.ptr()) && !PyBytes_Check(samples.ptr()) &&
        !PyByteArray_Check(samples.ptr())) {
        const py::buffer_info info = py::reinterpret_borrow<py::buffer>(samples).request();
        if (info.ndim == 1 && info.format == py::format_descriptor<double>::format()) {
            const auto* data = static_cast<const char*>(info.ptr);
            if (info.strides[0] == static_cast<py::ssize_t>(sizeof(double))) {
                window.update(reinterpret_cast<const double*>(data),
                              static_cast<std::size_t>(info.size));
                return;
            }
            std::vector<double> gathered(static_cast<std::size_t>(info.size));
            for (py::ssize_t i = 0; i < info.size; ++i) {
                gathered[static_cast<std::size_t>(i)] =
                    *reinterpret_cast<const double*>(data + i * info.strides[0]);
            }
            window.update(gathered);
            return;
        }
    }
    if (PyUnicode_Check(samples.ptr()) || PyBytes_Check(samples.ptr()) ||
        PyByteArray_Check(samples.ptr())) {
        throw py::type_error(std::string("samples must be numbers, not ") +
                             Py_TYPE(samples.ptr())->tp_name);
    }
    std::vector<double> values;
    const py::iterator elements = py::iter(samples);
    for (const py::handle element : elements) {
        const double value = PyFloat_AsDouble(element.ptr());
        if (value == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            throw py::type_error(std::string("samples must be real numbers, not ") +
                                 Py_TYPE(element.ptr())->tp_name);
        }
        values.push_back(value);
    }
    window.update(values);
}

py::tuple get_state(const ExactWindow& window) {
    if (window.size() != 0) {
        return py::make_tuple(window.size(), window.values());
    }
    const ExactWindow::State state = window.state();
    return py::make_tuple(0, state.count, state.nans, state.positive_infinities,
                          state.negative_infinities, state.sum_negative, py::bytes(state.sum),
                          py::bytes(state.squares));
}

ExactWindow set_state(const py::tuple& state) {
    const auto size = state[0].cast<std::size_t>();
    if (size != 0) {
        ExactWindow window(size);
        window.update(state[1].cast<std::vector<double>>());
        return window;
    }
    return ExactWindow::from_state({state[1].cast<std::uint64_t>(), state[2].cast<std::uint64_t>(),
                                    state[3].cast<std::uint64_t>(), state[4].cast<std::uint64_t>(),
                                    state[5].cast<bool>(), state[6].cast<std::string>(),
                                    state[7].cast<std::string>()});
}

std::string repr(const ExactWindow& window) {
    return "ExactWindow(size=" + std::to_string(window.size()) +
           ", len=" + std::to_string(window.count()) +
           ", mean=" + std::string(py::repr(py::float_(window.mean()))) +
           ", standard_error=" + std::string(py::repr(py::float_(window.standard_error()))) + ")";
}

}  // namespace

PYBIND11_MODULE(_exact_window, m) {
    m.doc() = "Exact sliding windows: the native class behind sondrel_core.ExactWindow";
    py::class_<ExactWindow>(m, "ExactWindow",
                            R"(A sliding window of doubles with an exact mean and standard error.

ExactWindow(size) keeps the newest `size` samples; ExactWindow(0) keeps every
sample's contribution and stores none of the samples. The mean is the exact
mean of the window rounded once; the standard error sqrt(D / n / n), with D the
exact sum of squared deviations from the exact mean, rounded once. Both depend
on the window's contents alone. An empty window gives 0.0 and 0.0.)")
        .def(py::init([](const py::handle& size) { return ExactWindow(window_size(size)); }),
             py::arg("size"))
        .def(
            "update",
            [](ExactWindow& window, const py::handle& samples) {
                feed(window, samples);
                return std::make_tuple(window.mean(), window.standard_error());
            },
            py::arg("samples"),
            "Adds the samples, oldest first, and returns (mean, standard_error).")
        .def_property_readonly("mean", &ExactWindow::mean, "The exact mean, rounded once.")
        .def_property_readonly("standard_error", &ExactWindow::standard_error,
                               "sqrt(D / n / n), rounded once.")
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
        .def(py::pickle(&get_state, &set_state));
}
