// Native signal primitives: plain C++, no Python.
//
// Every floating-point sum here starts at +0.0 and adds its terms one at a
// time in index order, so results equal those of a plain sequential loop bit
// for bit. Build with -ffp-contract=off and without -ffast-math to keep it so.
#pragma once

#include <string>
#include <vector>

namespace norv_basic_signal {

struct AverageResult {
    double mean;
    double standard_error;
};

// Left-to-right sum of `values`, starting from +0.0.
double vector_sum(const std::vector<double>& values);

// Mean of `values` under the method named by `method` ("arithmetic",
// "weighted", "harmonic" or "geometric", compared case-insensitively; any
// other name gives the arithmetic mean), with the standard error
// sqrt(D / n / n) of the values around that mean. `weights` may be null; the
// weighted mean needs exactly one weight per value and otherwise falls back
// to the arithmetic mean. Throws std::invalid_argument when the geometric
// mean meets a value that is not positive.
AverageResult average(const std::vector<double>& values, const std::string& method,
                      const std::vector<double>* weights);

}  // namespace norv_basic_signal
