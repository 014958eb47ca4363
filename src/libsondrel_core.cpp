#include "libsondrel_core.hpp"

#include <cctype>
#include <cmath>
#include <cstddef>
#include <stdexcept>

namespace {

std::string lower_cased(const std::string& name) {
    std::string lower = name;
    for (char& byte : lower) {
        // Through unsigned char: tolower of a negative char is undefined.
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

}  // namespace norv_basic_signal

// The Python binding. Define SONDREL_CORE_NATIVE_ONLY to compile the native
// functions alone, without pybind11 or Python.h.
#ifndef SONDREL_CORE_NATIVE_ONLY
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>

namespace py = pybind11;
using norv_basic_signal::AverageResult;

PYBIND11_MODULE(_sondrel_core, m) {
    m.doc() = "NORV basic signal algorithms (FIFO, average, vector sum)";
    m.def("vector_sum", &norv_basic_signal::vector_sum, "Sum of a vector of doubles");
    py::class_<AverageResult>(m, "AverageResult")
        .def_readonly("mean", &AverageResult::mean)
        .def_readonly("standard_error", &AverageResult::standard_error);
    m.def(
        "average",
        [](const std::vector<double>& values, const std::string& method,
           const std::optional<std::vector<double>>& weights) {
            return norv_basic_signal::average(values, method, weights ? &*weights : nullptr);
        },
        "Compute mean and standard error for a vector of values", py::arg("values"),
        py::arg("method") = "arithmetic", py::arg("weights") = py::none());
}
#endif
