#include "libsondrel_core.hpp"

namespace norv_basic_signal {

double vector_sum(const std::vector<double>& values) {
    double sum = 0.0;
    for (const double value : values) {
        sum += value;
    }
    return sum;
}

}  // namespace norv_basic_signal

// The Python binding. Define SONDREL_CORE_NATIVE_ONLY to compile the native
// functions alone, without pybind11 or Python.h.
#ifndef SONDREL_CORE_NATIVE_ONLY
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

namespace py = pybind11;

PYBIND11_MODULE(_sondrel_core, m) {
    m.doc() = "NORV basic signal algorithms (FIFO, average, vector sum)";
    m.def("vector_sum", &norv_basic_signal::vector_sum, "Sum of a vector of doubles");
}
#endif
