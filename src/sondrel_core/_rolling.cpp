// The Python binding of sondrel::rolling and sondrel::rolling_by_key. The
// package's _arrays.py checks and converts the arguments; this file reads the
// buffers it is given and runs the native loops without the GIL, over copies
// that no Python code can reach.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "../parallel.hpp"
#include "../rolling.hpp"
#include "../scratch.hpp"
#include "buffer_format.hpp"

namespace py = pybind11;

namespace {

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
        if (begin == end) {  // an empty buffer may have no memory at all
            return;
        }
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

    // The items themselves where they lie side by side and aligned, else a
    // copy of them in `copy`.
    template <typename T>
    const T* items(std::vector<T>& copy) const {
        if (stride() == static_cast<py::ssize_t>(sizeof(T)) &&
            reinterpret_cast<std::uintptr_t>(view_.buf) % alignof(T) == 0) {
            return static_cast<const T*>(view_.buf);
        }
        copy.resize(size());
        this->copy(0, size(), copy.data());
        return copy.data();
    }

   private:
    Py_buffer view_{};
};

// The window as the package's rolling() passes it: `length` rows, or, with
// times, a span in their unit.
struct WindowArguments {
    std::size_t length;
    py::object times;
    std::int64_t span;
    bool center;
    std::string closed;
    std::size_t step;
};

sondrel::Closed closed_from(const std::string& name) {
    if (name == "right") {
        return sondrel::Closed::right;
    }
    if (name == "left") {
        return sondrel::Closed::left;
    }
    if (name == "both") {
        return sondrel::Closed::both;
    }
    if (name == "neither") {
        return sondrel::Closed::neither;
    }
    throw py::value_error("closed must be 'right', 'left', 'both' or 'neither', not '" + name +
                          "'");
}

sondrel::Statistic statistic_from(const std::string& name) {
    for (std::size_t i = 0; i < sondrel::kStatistics; ++i) {
        if (name == sondrel::kStatisticNames[i]) {
            return static_cast<sondrel::Statistic>(i);
        }
    }
    throw py::value_error("no statistic is named '" + name + "'");
}

// One result array per statistic asked for, in the order asked.
class Results {
   public:
    Results(const std::vector<std::string>& names, std::size_t outputs) {
        for (const std::string& name : names) {
            const sondrel::Statistic statistic = statistic_from(name);
            if (outputs_[statistic] != nullptr) {
                throw py::value_error("statistics must not repeat '" + name + "'");
            }
            arrays_.emplace_back(static_cast<py::ssize_t>(outputs));
            outputs_[statistic] = arrays_.back().mutable_data();
        }
    }
    const sondrel::RollingOutputs& outputs() const { return outputs_; }
    py::tuple tuple() const { return py::cast(arrays_); }

   private:
    std::vector<py::array_t<double>> arrays_;
    sondrel::RollingOutputs outputs_;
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

// A column's items copied once, out of reach of Python code that could
// change them while the native loops read them several times.
template <typename T>
std::vector<T> copied(const Column& column) {
    std::vector<T> copy(column.size());
    column.copy(0, copy.size(), copy.data());
    return copy;
}

// Runs the native call over copies of the columns without the GIL, and
// returns the results.
template <typename Call>
py::tuple computed(const WindowArguments& window, const std::vector<std::string>& statistics,
                   std::size_t rows, Call call) {
    std::vector<std::int64_t> times;
    if (!window.times.is_none()) {
        const Column column(window.times, "ql", "times");
        if (column.size() != rows) {
            throw py::value_error("times and values must be equally long");
        }
        times = copied<std::int64_t>(column);
    }
    const sondrel::Closed closed = closed_from(window.closed);
    const std::size_t step = std::max<std::size_t>(window.step, 1);
    Results results(statistics, rows == 0 ? 0 : (rows - 1) / step + 1);
    try {
        const py::gil_scoped_release released;
        if (window.times.is_none()) {
            call(sondrel::CountWindow{window.length, window.center, closed, window.step},
                 results.outputs());
        } else {
            call(sondrel::SpanWindow{times.data(), window.span, window.center, closed, window.step},
                 results.outputs());
        }
    } catch (const Interrupted&) {
        throw py::error_already_set();
    }
    return results.tuple();
}

// Shares the parts among the threads without the GIL, raising Python's
// exception where a checkpoint found one.
template <typename Part>
void run_parts_without_gil(std::size_t parts, std::size_t threads, const Part& part) {
    try {
        const py::gil_scoped_release released;
        sondrel::run_parts(parts, threads, checkpoint, part);
    } catch (const Interrupted&) {
        throw py::error_already_set();
    }
}

// A count window's outputs a part at a time, each over a copy of the rows
// its windows see, so that no copy of all the values is made: their fresh
// pages would cost about as much as the statistics. Each part computes its
// own outputs alone, straight into the results, on one of the call's
// threads, which copy and compute without the GIL.
py::tuple rolling_by_parts(const Column& column, const sondrel::CountWindow& kind,
                           const sondrel::RollingSettings& settings,
                           const std::vector<std::string>& statistics) {
    const sondrel::CountBounds bounds(kind, column.size());
    Results results(statistics, bounds.outputs());
    const sondrel::OutputParts parts(bounds);
    sondrel::RollingSettings one_thread = settings;
    one_thread.threads = 1;
    std::vector<sondrel::Scratch<double>> samples(
        std::max<std::size_t>(std::min(settings.threads, parts.count), 1));
    const auto part = [&](std::size_t index, std::size_t worker, const sondrel::Checkpoint& check) {
        const std::size_t first = parts.first(index);
        const std::size_t last = parts.last(index);
        const std::size_t low = std::min(bounds.begin(first), bounds.end(first));
        const std::size_t high = std::max(bounds.end(last - 1), low);
        double* const rows = samples[worker].room(high - low);
        column.copy(low, high, rows);
        sondrel::RollingOutputs into = results.outputs();
        for (double*& to : into.to) {
            to = to == nullptr ? nullptr : to + first;
        }
        sondrel::rolling(rows, bounds.part(first, last, low), one_thread, into, check);
    };
    run_parts_without_gil(parts.count, settings.threads, part);
    return results.tuple();
}

// A span window's outputs a part at a time, as a count window's are, each
// over copies of the rows and the times its windows see. The parts are found
// with the GIL held, by bisection over the times.
py::tuple rolling_spans_by_parts(const Column& column, const WindowArguments& window,
                                 const sondrel::RollingSettings& settings,
                                 const std::vector<std::string>& statistics) {
    const Column times(window.times, "ql", "times");
    if (times.size() != column.size()) {
        throw py::value_error("times and values must be equally long");
    }
    sondrel::SpanWindow kind{nullptr, window.span, window.center, closed_from(window.closed),
                             window.step};
    const std::size_t step = std::max<std::size_t>(window.step, 1);
    Results results(statistics, column.size() == 0 ? 0 : (column.size() - 1) / step + 1);
    std::vector<std::int64_t> scattered;
    kind.times = times.items(scattered);
    const std::vector<sondrel::SpanPart> parts = sondrel::span_parts(kind, column.size());
    sondrel::RollingSettings one_thread = settings;
    one_thread.threads = 1;
    struct Room {
        sondrel::Scratch<double> values;
        sondrel::Scratch<std::int64_t> times;
    };
    std::vector<Room> rooms(std::max<std::size_t>(std::min(settings.threads, parts.size()), 1));
    const auto part = [&](std::size_t index, std::size_t worker, const sondrel::Checkpoint& check) {
        const sondrel::SpanPart& held = parts[index];
        const std::size_t rows = held.high - held.low;
        double* const values = rooms[worker].values.room(rows);
        std::int64_t* const row_times = rooms[worker].times.room(rows);
        column.copy(held.low, held.high, values);
        times.copy(held.low, held.high, row_times);
        sondrel::SpanWindow over_copy = kind;
        over_copy.times = row_times;
        const sondrel::SpanCursor cursor(over_copy, rows, held.first, held.last, held.low);
        sondrel::rolling(values, cursor, one_thread, results.outputs(), check);
    };
    run_parts_without_gil(parts.size(), settings.threads, part);
    return results.tuple();
}

py::tuple rolling(const py::handle& values, const WindowArguments& window,
                  const sondrel::RollingSettings& settings,
                  const std::vector<std::string>& statistics) {
    const Column column(values, "d", "values");
    if (window.times.is_none()) {
        const sondrel::CountWindow kind{window.length, window.center, closed_from(window.closed),
                                        window.step};
        return rolling_by_parts(column, kind, settings, statistics);
    }
    return rolling_spans_by_parts(column, window, settings, statistics);
}

py::tuple rolling_by_key(const py::handle& keys, std::size_t key_count, const py::handle& values,
                         const WindowArguments& window, const sondrel::RollingSettings& settings,
                         const std::vector<std::string>& statistics) {
    const std::vector<double> samples = copied<double>(Column(values, "d", "values"));
    const std::vector<std::uint64_t> key_copy = copied<std::uint64_t>(Column(keys, "QL", "keys"));
    if (key_copy.size() != samples.size()) {
        throw py::value_error("keys and values must be equally long");
    }
    return computed(window, statistics, samples.size(),
                    [&](const auto& kind, const sondrel::RollingOutputs& outputs) {
                        sondrel::rolling_by_key(key_copy.data(), key_count, samples.data(),
                                                samples.size(), kind, settings, outputs,
                                                checkpoint);
                    });
}

// Positions per path of a count window, for the benchmarks: (narrow, wide,
// pairs, exact), for a call that asks for the variance or not.
py::tuple paths(const py::handle& values, std::size_t window, bool variance) {
    const std::vector<double> samples = copied<double>(Column(values, "d", "values"));
    const sondrel::RollingPaths counted = sondrel::rolling_paths(
        samples.data(), samples.size(), sondrel::CountWindow{window}, variance);
    return py::make_tuple(counted.narrow, counted.wide, counted.pairs, counted.exact);
}

// The arguments of both functions after the values and the keys.
py::tuple run(bool by_key, const py::handle& keys, std::size_t key_count, const py::handle& values,
              std::size_t length, const py::object& times, std::int64_t span,
              std::uint64_t min_periods, bool center, const std::string& closed, std::size_t step,
              std::uint64_t ddof, const std::vector<std::string>& statistics, std::size_t threads) {
    if (times.is_none() && length == 0) {  // before the values are read, as for every window
        throw py::value_error("window must be 1 or more, not 0");
    }
    const WindowArguments window{length, times, span, center, closed, step};
    const sondrel::RollingSettings settings{min_periods, ddof, std::max<std::size_t>(threads, 1)};
    try {
        return by_key ? rolling_by_key(keys, key_count, values, window, settings, statistics)
                      : rolling(values, window, settings, statistics);
    } catch (const std::invalid_argument& error) {
        throw py::value_error(error.what());
    }
}

}  // namespace

PYBIND11_MODULE(_rolling, m) {
    m.doc() = "The native loops under sondrel_core.rolling and sondrel_core.rolling_by_key.";
    m.attr("STATISTICS") = py::tuple(py::cast(std::vector<std::string>(
        sondrel::kStatisticNames.begin(), sondrel::kStatisticNames.end())));
    m.def(
        "rolling",
        [](const py::handle& values, std::size_t window, const py::object& times, std::int64_t span,
           std::uint64_t min_periods, bool center, const std::string& closed, std::size_t step,
           std::uint64_t ddof, const std::vector<std::string>& statistics, std::size_t threads) {
            return run(false, py::none(), 0, values, window, times, span, min_periods, center,
                       closed, step, ddof, statistics, threads);
        },
        py::arg("values"), py::arg("window"), py::arg("times"), py::arg("span"),
        py::arg("min_periods"), py::arg("center"), py::arg("closed"), py::arg("step"),
        py::arg("ddof"), py::arg("statistics"), py::arg("threads"));
    m.def(
        "rolling_by_key",
        [](const py::handle& keys, std::size_t key_count, const py::handle& values,
           std::size_t window, const py::object& times, std::int64_t span,
           std::uint64_t min_periods, bool center, const std::string& closed, std::size_t step,
           std::uint64_t ddof, const std::vector<std::string>& statistics, std::size_t threads) {
            return run(true, keys, key_count, values, window, times, span, min_periods, center,
                       closed, step, ddof, statistics, threads);
        },
        py::arg("keys"), py::arg("key_count"), py::arg("values"), py::arg("window"),
        py::arg("times"), py::arg("span"), py::arg("min_periods"), py::arg("center"),
        py::arg("closed"), py::arg("step"), py::arg("ddof"), py::arg("statistics"),
        py::arg("threads"));
    m.def("paths", &paths, py::arg("values"), py::arg("window"), py::arg("variance") = true);
}
