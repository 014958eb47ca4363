// Native signal primitives: plain C++, no Python.
//
// Every floating-point sum here starts at +0.0 and adds its terms one at a
// time in index order, so results equal those of a plain sequential loop bit
// for bit. Build with -ffp-contract=off and without -ffast-math to keep it so.
#pragma once

#include <cstdint>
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

// Appends `new_samples` to the process-wide window named `fifo_id` (created
// empty on first use), keeps only its newest `window_size` samples (0 keeps
// them all) and returns a copy of the window. Trimming never gives storage
// back; only a reset does. Safe to call from any thread.
std::vector<double> fifo_window_buffer(const std::vector<double>& new_samples,
                                       std::uint64_t window_size, const std::string& fifo_id);

// Removes the window named `fifo_id`, if there is one. Safe from any thread.
void reset_fifo(const std::string& fifo_id);

// Removes every window. Safe from any thread.
void reset_all_fifos();

}  // namespace norv_basic_signal
