// The Python binding of sondrel::rolling and sondrel::rolling_by_key. The
// package's _arrays.py checks and converts the arguments; this file reads the
// buffers it is given and runs the native loops without the GIL, over copies
// that no Python code can reach.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "../rolling.hpp"
#include "buffer_format.hpp"

namespace py = pybind11;

namespace {

// Positions per native call: the GIL is taken back between calls to copy the
// next stretch of samples.
constexpr std::size_t kStretch = std::size_t{1} << 16;

// A one-dimensional buffer of 8-byte items in native order whose type code is
// one of `type_codes`, any stride, held until scope exit.
class Column {
   public:
    Column(const py::handle& object, const std::string& type_codes, const char* what) {
        if (PyObject_GetBuffer(object.ptr(), &view_, PyBUF_STRIDES | PyBUF_FORMAT) != 0) {
            throw py::error_already_set();
        }
        const std::string format = view_.format != nullptr ? view_.format : "B";
        if (view_.ndim != 1 || view_.itemsize != 8 ||
            !sondrel_binding::native_format(format, type_codes)) {
            PyBuffer_Release(&view_);
            throw py::type_error(std::string(what) + " must be a one-dimensional buffer of '" +
                                 type_codes[0] + "'");
        }
    }
    Column(const Column&) = delete;
    Column& operator=(const Column&) = delete;
    ~Column() { PyBuffer_Release(&view_); }

    std::size_t size() const { return static_cast<std::size_t>(view_.shape[0]); }

    // Bytes from one item to the next: ctypes arrays give no strides, even
    // when asked for them, and are then C-contiguous.
    py::ssize_t stride() const {
        return view_.strides != nullptr ? view_.strides[0] : view_.itemsize;
    }

    // Items [begin, end) into `into`, each read once: in one copy when they
    // lie side by side.
    template <typename T>
    void copy(std::size_t begin, std::size_t end, T* into) const {
        const auto* data = static_cast<const char*>(view_.buf);
        const py::ssize_t stride = this->stride();
        if (stride == static_cast<py::ssize_t>(sizeof(T))) {
            std::memcpy(into, data + begin * sizeof(T), (end - begin) * sizeof(T));
            return;
        }
        for (std::size_t i = begin; i < end; ++i) {
            std::memcpy(into + (i - begin), data + static_cast<py::ssize_t>(i) * stride, sizeof(T));
        }
    }

   private:
    Py_buffer view_{};
};

struct Results {
    py::array_t<double> mean, deviation, error;
    explicit Results(std::size_t count)
        : mean(static_cast<py::ssize_t>(count)),
          deviation(static_cast<py::ssize_t>(count)),
          error(static_cast<py::ssize_t>(count)) {}
    sondrel::RollingOutputs outputs(std::size_t at) {
        return {mean.mutable_data() + at, deviation.mutable_data() + at, error.mutable_data() + at};
    }
    py::tuple tuple() const { return py::make_tuple(mean, deviation, error); }
};

// Thrown by the native loops' checkpoint when Python has an exception to
// raise, a KeyboardInterrupt after Ctrl-C, which the caller raises once it
// holds the GIL again.
struct Interrupted : std::exception {
    const char* what() const noexcept override { return "interrupted"; }
};

// Runs the signal handlers between stretches of a native call that runs
// without the GIL.
void checkpoint() {
    const py::gil_scoped_acquire held;
    if (PyErr_CheckSignals() != 0) {
        throw Interrupted{};
    }
}

py::tuple rolling(const py::handle& values, std::size_t window, std::uint64_t ddof) {
    if (window == 0) {
        throw py::value_error("window must be 1 or more, not 0");
    }
    const Column column(values, "d", "values");
    const std::size_t count = column.size();
    window = std::min(window, std::max<std::size_t>(count, 1));  // as long gives the same
    Results results(count);
    // Whole blocks of the native loop (four windows) in each stretch.
    const std::size_t stretch = std::max(4 * window, kStretch);
    std::vector<double> samples(std::min(count, window - 1 + stretch));
    for (std::size_t begin = 0; begin < count; begin += stretch) {
        if (PyErr_CheckSignals() != 0) {
            throw py::error_already_set();
        }
        const std::size_t end = std::min(count, begin + stretch);
        const std::size_t start = begin + 1 > window ? begin + 1 - window : 0;
        column.copy(start, end, samples.data());
        const sondrel::RollingOutputs outputs = results.outputs(begin);
        try {
            const py::gil_scoped_release released;
            sondrel::rolling(samples.data(), end - start, window, ddof, outputs, begin - start,
                             checkpoint);
        } catch (const Interrupted&) {
            throw py::error_already_set();
        }
    }
    return results.tuple();
}

py::tuple rolling_by_key(const py::handle& keys, std::size_t key_count, const py::handle& values,
                         std::size_t window, std::uint64_t ddof) {
    const Column key_column(keys, "QL", "keys");
    const Column value_column(values, "d", "values");
    const std::size_t count = value_column.size();
    if (key_column.size() != count) {
        throw py::value_error("keys and values must be equally long");
    }
    std::vector<std::uint64_t> key_copy(count);
    std::vector<double> value_copy(count);
    key_column.copy(0, count, key_copy.data());
    value_column.copy(0, count, value_copy.data());
    Results results(count);
    const sondrel::RollingOutputs outputs = results.outputs(0);
    try {
        const py::gil_scoped_release released;
        sondrel::rolling_by_key(key_copy.data(), key_count, value_copy.data(), count, window, ddof,
                                outputs, checkpoint);
    } catch (const Interrupted&) {
        throw py::error_already_set();
    }
    return results.tuple();
}

// Positions per path, for the benchmarks: (narrow, wide, exact).
py::tuple paths(const py::handle& values, std::size_t window) {
    const Column column(values, "d", "values");
    std::vector<double> copied(column.size());
    column.copy(0, copied.size(), copied.data());
    const sondrel::RollingPaths counted =
        sondrel::rolling_paths(copied.data(), copied.size(), window);
    return py::make_tuple(counted.narrow, counted.wide, counted.exact);
}

}  // namespace

PYBIND11_MODULE(_rolling, m) {
    m.doc() = "The native loops under sondrel_core.rolling and sondrel_core.rolling_by_key.";
    m.def("rolling", &rolling, py::arg("values"), py::arg("window"), py::arg("ddof"));
    m.def("rolling_by_key", &rolling_by_key, py::arg("keys"), py::arg("key_count"),
          py::arg("values"), py::arg("window"), py::arg("ddof"));
    m.def("paths", &paths, py::arg("values"), py::arg("window"));
}
