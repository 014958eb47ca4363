// Exact rolling statistics over a whole array: for each output position, the
// statistics asked for over the rows its window covers (window_bounds.hpp),
// each rounded once from its exact value.
//
// NaN takes its row in a window but is not an observation: n counts the
// others, and a window of fewer than `min_periods` observations gives NaN for
// every statistic but the count. With D the exact sum of squared deviations
// of the observations from their exact mean:
//   count           n (a double);
//   sum             the exact sum, 0 for no observations;
//   mean            sum / n;
//   var, std        D / (n - ddof) and its root, NaN where n <= ddof;
//   sem             sqrt(D / (n - ddof) / n), NaN where n <= ddof;
//   min, max        the least and the greatest observation;
//   standard_error  sqrt(D / n / n).
// Infinities are observations: the sum and the mean are that infinity (NaN
// with both signs in the window), the deviations' statistics NaN while one is
// in the window. The mean and every deviation statistic are NaN for no
// observations. Each result depends on its window's contents alone, not on
// what came before, nor on the caller's floating-point environment (rounding
// mode, x87 precision, flush-to-zero, unmasked exceptions): the calls compute
// in the default one and give the caller's back, its exception flags as they
// were.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "window_bounds.hpp"

namespace sondrel {

enum class Statistic : std::uint8_t {
    count,
    sum,
    mean,
    var,
    std,
    sem,
    min,
    max,
    standard_error,
};
constexpr std::size_t kStatistics = 9;
// Their names, in the order above.
extern const std::array<const char*, kStatistics> kStatisticNames;

// Caller-owned arrays for the statistics asked for, each with room for one
// result per output position; nullptr for those not asked for, which are not
// computed.
struct RollingOutputs {
    std::array<double*, kStatistics> to{};
    double*& operator[](Statistic statistic) { return to[static_cast<std::size_t>(statistic)]; }
    double* operator[](Statistic statistic) const {
        return to[static_cast<std::size_t>(statistic)];
    }
};

// `threads`: how many threads a call may share its outputs among, the
// calling thread one of them. Results are the same bits whatever the count.
// A call too short for two parts runs on the calling thread alone: a count
// window's parts are OutputParts' parts, a span window's span_parts(), the
// keys' parts 131,072 rows or more.
struct RollingSettings {
    std::uint64_t min_periods = 1;
    std::uint64_t ddof = 1;
    std::size_t threads = 1;
};

// Called from the calling thread between stretches of about 65,536 positions,
// in the default floating-point environment, so that a long call can be
// stopped: an exception it throws leaves the call and reaches the caller,
// with the outputs partly written, once the call's other threads have
// stopped too.
using Checkpoint = std::function<void()>;

// The statistics for each output position of the window over `values`, rows
// 0 to count - 1. The values, and a span window's times, are read several
// times: they must not change during the call. Throws std::invalid_argument
// for a window of 0 rows, a step of 0 or a negative span. Needs memory for
// two indices per output of a span window's chunk (65,536 outputs or four
// windows' rows), one index per row for min and max, 56 bytes per row of a
// window where observations span more than 105 binades, and a few kilobytes
// where the exact sums compute.
void rolling(const double* values, std::size_t count, const CountWindow& window,
             const RollingSettings& settings, const RollingOutputs& out,
             const Checkpoint& checkpoint = nullptr);
void rolling(const double* values, std::size_t count, const SpanWindow& window,
             const RollingSettings& settings, const RollingOutputs& out,
             const Checkpoint& checkpoint = nullptr);

// The same over a count window's bounds, or a part of them (CountBounds::part),
// values[0] being their row 0 and out[0] their output 0: for a caller that
// holds a part of the rows at a time.
void rolling(const double* values, const CountBounds& bounds, const RollingSettings& settings,
             const RollingOutputs& out, const Checkpoint& checkpoint = nullptr);

// The parts of a count window's outputs, as threads share them: parts of
// `length` outputs, the last one shorter, where `length` is at least 65,536
// and enough that a part reads its first window's rows again for a fifth of
// its own rows at most. Part i holds outputs first(i) to last(i) - 1.
struct OutputParts {
    explicit OutputParts(const CountBounds& bounds);
    std::size_t first(std::size_t part) const { return part * length; }
    std::size_t last(std::size_t part) const {
        return first(part) + length < outputs ? first(part) + length : outputs;
    }
    std::size_t outputs, length, count;
};

// The same over a part of a span window's outputs (the cursor of a SpanPart),
// values[0] being the row of the cursor's times[0], out[0] output 0 of all.
void rolling(const double* values, const SpanCursor& part, const RollingSettings& settings,
             const RollingOutputs& out, const Checkpoint& checkpoint = nullptr);

// A part of a span window's outputs, first to last - 1, for a caller that
// holds a part of the rows at a time: their windows and rows lie among rows
// low to high - 1.
struct SpanPart {
    std::size_t first, last, low, high;
};

// A span window's outputs in parts of 65,536 or more, each long enough that
// it holds its first window's rows before that window's own row for a
// quarter of its own rows at most. Reads the times by bisection.
std::vector<SpanPart> span_parts(const SpanWindow& window, std::size_t rows);

// How many positions of a count window rolling() computes on each of its
// paths, for a call that asks for the deviations and, unless `variance` is
// false, for the variance: on integer sums of 128 bits, of 256 bits, on sums
// in pairs of doubles (observations that span more than 105 binades, in
// windows of up to 2^14 rows; from 62 binades on too where the call rounds
// its results in lanes, without the variance on a processor with AVX2 and
// FMA), and on exact sums, which cost several times more (infinities, wider
// windows of such observations, windows of 2^21 rows or more). For
// benchmarks and the curious.
struct RollingPaths {
    std::size_t narrow = 0, wide = 0, pairs = 0, exact = 0;
};
RollingPaths rolling_paths(const double* values, std::size_t count, const CountWindow& window,
                           bool variance = true);

// rolling() for each key on its own: row i belongs to key keys[i], from 0 to
// key_count - 1, whose windows see only that key's rows, in input order (a
// span window's times with them); output i is row i's, with a step of 1.
// Needs memory for two indices per key (2 * 8 * key_count bytes, whether or
// not a key has rows), one index per row, and a few doubles per row of the
// longest key. Before writing anything, throws std::invalid_argument for a
// key out of range, a key_count too large to index, or a step other than 1,
// and std::bad_alloc when that memory cannot be had.
void rolling_by_key(const std::uint64_t* keys, std::size_t key_count, const double* values,
                    std::size_t count, const CountWindow& window, const RollingSettings& settings,
                    const RollingOutputs& out, const Checkpoint& checkpoint = nullptr);
void rolling_by_key(const std::uint64_t* keys, std::size_t key_count, const double* values,
                    std::size_t count, const SpanWindow& window, const RollingSettings& settings,
                    const RollingOutputs& out, const Checkpoint& checkpoint = nullptr);

}  // namespace sondrel
