// Exact rolling statistics over a whole array: at each position, the mean,
// standard deviation and standard error of the newest `window` samples up to
// it, each rounded once from its exact value, as ExactWindow gives them.
//
// Position i covers values[max(0, i - window + 1)] .. values[i], so its n is
// min(i + 1, window). With D the exact sum of squared deviations from the
// exact mean:
//   mean                Σx / n;
//   standard_deviation  sqrt(D / (n - ddof)), NaN where n <= ddof;
//   standard_error      sqrt(D / n / n).
// NaN and infinities follow ExactWindow's rules while they are in the window,
// and the results are exact again once they have left. Each result depends on
// its window's contents alone, not on what came before, nor on the caller's
// floating-point environment (rounding mode, x87 precision, flush-to-zero,
// unmasked exceptions): the calls compute in the default one and give the
// caller's back, its exception flags as they were.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace sondrel {

// Caller-owned arrays for the results, each with room for one result per
// position computed.
struct RollingOutputs {
    double* mean;
    double* standard_deviation;
    double* standard_error;
};

// Called from the calling thread between stretches of about 65,536 positions,
// in the default floating-point environment, so that a long call can be
// stopped: an exception it throws leaves the call and reaches the caller,
// with the outputs partly written.
using Checkpoint = std::function<void()>;

// The results for positions `first` to count - 1, written to index
// i - first of each output; the samples before `first` serve only as the
// windows' history. Throws std::invalid_argument for a window of 0 or a
// `first` beyond `count`. The values are read several times: they must not
// change during the call. Needs memory for one window of doubles where the
// exact sums compute, a few kilobytes otherwise.
void rolling(const double* values, std::size_t count, std::size_t window, std::uint64_t ddof,
             const RollingOutputs& out, std::size_t first = 0,
             const Checkpoint& checkpoint = nullptr);

// How many positions rolling() computes on each of its paths: on integer
// sums of 128 bits, of 256 bits, and on the exact window's sums, which cost
// several times more (values that are not finite or span more than 105
// binades, windows of 2^21 or more). For benchmarks and the curious.
struct RollingPaths {
    std::size_t narrow = 0, wide = 0, exact = 0;
};
RollingPaths rolling_paths(const double* values, std::size_t count, std::size_t window);

// rolling() for each key on its own: row i belongs to the window of key
// keys[i], from 0 to key_count - 1, which sees only that key's rows, in input
// order; its results go to index i. Needs memory for two indices per key
// (2 * 8 * key_count bytes, whether or not a key has rows), one index per
// row, and four doubles per row of the longest key. Before writing anything,
// throws std::invalid_argument for a key out of range or a key_count too
// large to index, and std::bad_alloc when that memory cannot be had.
void rolling_by_key(const std::uint64_t* keys, std::size_t key_count, const double* values,
                    std::size_t count, std::size_t window, std::uint64_t ddof,
                    const RollingOutputs& out, const Checkpoint& checkpoint = nullptr);

}  // namespace sondrel
