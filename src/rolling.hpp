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
// its window's contents alone, not on what came before.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sondrel {

// Caller-owned arrays for the results, each with room for one result per
// position computed.
struct RollingOutputs {
    double* mean;
    double* standard_deviation;
    double* standard_error;
};

// The results for positions `first` to count - 1, written to index
// i - first of each output; the samples before `first` serve only as the
// windows' history. Throws std::invalid_argument for a window of 0 or a
// `first` beyond `count`. The values are read several times: they must not
// change during the call.
void rolling(const double* values, std::size_t count, std::size_t window, std::uint64_t ddof,
             const RollingOutputs& out, std::size_t first = 0);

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
// order; its results go to index i. Throws std::invalid_argument for a key
// out of range, before writing anything. Needs memory for one index per row
// and for four doubles per row of the longest key.
void rolling_by_key(const std::uint64_t* keys, std::size_t key_count, const double* values,
                    std::size_t count, std::size_t window, std::uint64_t ddof,
                    const RollingOutputs& out);

}  // namespace sondrel
