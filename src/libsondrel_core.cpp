#include "libsondrel_core.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstddef>
#include <mutex>
#include <new>
#include <stdexcept>
#include <unordered_map>

namespace {

// Builds a T in static storage on the first call and never destroys it, so
// that static constructors and destructors of any translation unit can use it,
// whatever order the program initialises and destroys its statics in.
template <class T>
T& never_destroyed() {
    alignas(T) static unsigned char storage[sizeof(T)];
    static T* const object = new (storage) T();
    return *object;
}

// The FIFO windows by id, shared by every caller in the process. Every access
// holds g_mutex().
std::unordered_map<std::string, std::vector<double>>& g_fifo_store() {
    return never_destroyed<std::unordered_map<std::string, std::vector<double>>>();
}

std::mutex& g_mutex() { return never_destroyed<std::mutex>(); }

std::string lower_cased(const std::string& name) {
    std::string lower = name;
    for (char& byte : lower) {
        // tolower of a negative char is undefined, and no sanitizer notices it on glibc.
        byte = static_cast<char>(std::tolower(static_cast<unsigned char>(byte)));
    }
    return lower;
}

double arithmetic_mean(const std::vector<double>& values, double n) {
    return norv_basic_signal::vector_sum(values) / n;
}

double weighted_mean(const std::vector<double>& values, const std::vector<double>& weights) {
    const double weight_sum = norv_basic_signal::vector_sum(weights);
    if (weight_sum == 0.0) {
        return 0.0;
    }
    double weighted_sum = 0.0;
    for (std::size_t i = 0; i < values.size(); ++i) {
        weighted_sum += weights[i] * values[i];
    }
    return weighted_sum / weight_sum;
}

// Zeros add nothing to the sum of reciprocals but still count in n.
double harmonic_mean(const std::vector<double>& values, double n) {
    double reciprocal_sum = 0.0;
    for (const double value : values) {
        if (value != 0.0) {
            reciprocal_sum += 1.0 / value;
        }
    }
    return reciprocal_sum == 0.0 ? 0.0 : n / reciprocal_sum;
}

double geometric_mean(const std::vector<double>& values, double n) {
    double log_sum = 0.0;
    for (const double value : values) {
        if (value <= 0.0) {
            throw std::invalid_argument("geometric mean is only defined for positive values");
        }
        log_sum += std::log(value);
    }
    return std::exp(log_sum / n);
}

double standard_error(const std::vector<double>& values, double mean, double n) {
    double squared_deviations = 0.0;
    for (const double value : values) {
        const double deviation = value - mean;
        squared_deviations += deviation * deviation;
    }
    return std::sqrt(squared_deviations / n / n);
}

}  // namespace

namespace norv_basic_signal {

double vector_sum(const std::vector<double>& values) {
    double sum = 0.0;
    for (const double value : values) {
        sum += value;
    }
    return sum;
}

AverageResult average(const std::vector<double>& values, const std::string& method,
                      const std::vector<double>* weights) {
    if (values.empty()) {
        return {0.0, 0.0};
    }
    const double n = static_cast<double>(values.size());
    const std::string name = lower_cased(method);
    double mean;
    if (name == "weighted" && weights != nullptr && weights->size() == values.size()) {
        mean = weighted_mean(values, *weights);
    } else if (name == "harmonic") {
        mean = harmonic_mean(values, n);
    } else if (name == "geometric") {
        mean = geometric_mean(values, n);
    } else {
        mean = arithmetic_mean(values, n);
    }
    return {mean, standard_error(values, mean, n)};
}

std::vector<double> fifo_window_buffer(const std::vector<double>& new_samples,
                                       std::uint64_t window_size, const std::string& fifo_id) {
    const std::lock_guard<std::mutex> lock(g_mutex());
    std::vector<double>& window = g_fifo_store()[fifo_id];
    // insert leaves the window as it was if growing it throws.
    window.insert(window.end(), new_samples.begin(), new_samples.end());
    if (window_size != 0 && window.size() > window_size) {
        const auto oldest_kept = window.end() - static_cast<std::ptrdiff_t>(window_size);
        std::copy(oldest_kept, window.end(), window.begin());
        window.resize(static_cast<std::size_t>(window_size));
    }
    return window;
}

void reset_fifo(const std::string& fifo_id) {
    const std::lock_guard<std::mutex> lock(g_mutex());
    g_fifo_store().erase(fifo_id);
}

void reset_all_fifos() {
    const std::lock_guard<std::mutex> lock(g_mutex());
    g_fifo_store().clear();
}

}  // namespace norv_basic_signal

// The Python binding. Define SONDREL_CORE_NATIVE_ONLY to compile the native
// functions alone, without pybind11 or Python.h.
#ifndef SONDREL_CORE_NATIVE_ONLY
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>

namespace py = pybind11;
using norv_basic_signal::AverageResult;

namespace {

// Pickle protocols 0 and 1 copy an object through its first base with a
// built-in __new__, here the binding library's own base type, whose
// allocation throws through C and aborts the process. A __reduce__ of the
// class's own routes every protocol, and copy, to the refusal that protocol 2
// gives.
py::object refuse_pickling(py::handle self) {
    throw py::type_error(std::string("cannot pickle '") + Py_TYPE(self.ptr())->tp_name +
                         "' object");
}

// The inherited __new__ makes an instance whose value was never constructed.
// The class gets a slot of its own, so that calling it gives the usual
// refusal, and a __new__ of its own, so that AverageResult.__new__(...) does
// not reach the base's, whose refusal recommends the very call that failed.
extern "C" PyObject* refuse_construction(PyTypeObject* type, PyObject*, PyObject*) {
    PyErr_Format(PyExc_TypeError, "%s: No constructor defined!", type->tp_name);
    return nullptr;
}

py::object refuse_new(const py::args&, const py::kwargs&) {
    throw py::type_error("_sondrel_core.AverageResult instances come only from average()");
}

}  // namespace

PYBIND11_MODULE(_sondrel_core, m) {
    m.doc() = "NORV basic signal algorithms (FIFO, average, vector sum)";
    m.def("vector_sum", &norv_basic_signal::vector_sum, "Sum of a vector of doubles");
    m.def("fifo_window_buffer", &norv_basic_signal::fifo_window_buffer,
          "Update FIFO window and return current buffer", py::arg("new_samples"),
          py::arg("window_size"), py::arg("fifo_id") = "default");
    py::class_<AverageResult> average_result(m, "AverageResult");
    average_result.def_readonly("mean", &AverageResult::mean)
        .def_readonly("standard_error", &AverageResult::standard_error)
        .def("__reduce__", &refuse_pickling)
        .def_static("__new__", &refuse_new);
    // Setting __new__ made the slot call it: the slot is set after it.
    reinterpret_cast<PyTypeObject*>(average_result.ptr())->tp_new = &refuse_construction;
    PyType_Modified(reinterpret_cast<PyTypeObject*>(average_result.ptr()));
    m.def(
        "average",
        [](const std::vector<double>& values, const std::string& method,
           const std::optional<std::vector<double>>& weights) {
            return norv_basic_signal::average(values, method, weights ? &*weights : nullptr);
        },
        "Compute mean and standard error for a vector of values", py::arg("values"),
        py::arg("method") = "arithmetic", py::arg("weights") = py::none());
    m.def("reset_fifo", &norv_basic_signal::reset_fifo, "Reset a single FIFO buffer",
          py::arg("fifo_id"));
    m.def("reset_all_fifos", &norv_basic_signal::reset_all_fifos, "Reset all FIFO buffers");
}
#endif
