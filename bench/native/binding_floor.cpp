// The binding floor: functions with exactly the argument and result types of
// _sondrel_core that skip the work, so that a benchmark can tell pybind11's
// share of a call (converting arguments, building results) from ours.
// Built only for benchmarks, never installed.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace py = pybind11;

namespace {

struct FloorResult {
    double mean;
    double standard_error;
};

double sum_floor(const std::vector<double>& values) { return values.empty() ? 0.0 : values[0]; }

FloorResult average_floor(const std::vector<double>& values, const std::string& method,
                          const std::optional<std::vector<double>>& weights) {
    const double first = values.empty() ? 0.0 : values[0];
    return {first, static_cast<double>(method.size() + (weights ? weights->size() : 0))};
}

std::vector<double> fifo_floor(const std::vector<double>& new_samples, std::uint64_t window_size,
                               const std::string& fifo_id) {
    const double first = new_samples.empty() ? 0.0 : new_samples[0];
    return std::vector<double>(static_cast<std::size_t>(window_size),
                               first + static_cast<double>(fifo_id.size()));
}

// ExactWindow.update's signature: a Python object in, (mean, error) out.
struct FloorWindow {
    std::tuple<double, double> update(const py::handle& samples) const {
        return {static_cast<double>(Py_REFCNT(samples.ptr())), 0.0};
    }
};

// rolling's signature: values and a window in, three arrays out (here the
// values, three times).
py::tuple rolling_floor(const py::object& values, const py::object& window, const py::object& times,
                        const py::object& min_periods) {
    return py::make_tuple(values, values,
                          window.is(times) || min_periods.is_none() ? py::none() : values);
}

}  // namespace

// Runs `section`, a Python callable. Under callgrind with
// --toggle-collect=sondrel_counted_section and --dump-after=sondrel_counted_section
// only what runs inside is counted, and each call writes a profile of its
// own, so that a benchmark can count the instructions of a stretch of Python.
// Exported so that the name survives stripping.
extern "C" __attribute__((visibility("default"), noinline)) PyObject* sondrel_counted_section(
    PyObject* section) {
    return PyObject_CallNoArgs(section);
}

PYBIND11_MODULE(_binding_floor, m) {
    m.def("counted_section", [](const py::function& section) {
        PyObject* result = sondrel_counted_section(section.ptr());
        if (result == nullptr) {
            throw py::error_already_set();
        }
        return py::reinterpret_steal<py::object>(result);
    });
    m.def("vector_sum", &sum_floor);
    m.def("fifo_window_buffer", &fifo_floor, py::arg("new_samples"), py::arg("window_size"),
          py::arg("fifo_id") = "default");
    py::class_<FloorResult>(m, "AverageResult")
        .def_readonly("mean", &FloorResult::mean)
        .def_readonly("standard_error", &FloorResult::standard_error);
    m.def("average", &average_floor, py::arg("values"), py::arg("method") = "arithmetic",
          py::arg("weights") = py::none());
    py::class_<FloorWindow>(m, "ExactWindow")
        .def(py::init([](std::size_t) { return FloorWindow{}; }), py::arg("size"))
        .def("update", &FloorWindow::update, py::arg("samples"));
    m.def("rolling", &rolling_floor, py::arg("values"), py::arg("window"), py::kw_only(),
          py::arg("times") = py::none(), py::arg("min_periods") = py::none());
}
