// Rolling statistics from C++: each position against an exact window fed the
// same samples, on data for the integer path and data for the exact one;
// missing values; spans; the floating-point environment; the checkpoint; the
// errors.
#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include "exact_window.hpp"
#include "helpers.hpp"
#include "pair_sums.hpp"
// For has_lanes(): the core's own functions that this file does not call
// are no fault here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#include "lanes.hpp"
#pragma GCC diagnostic pop
#include "rolling.hpp"

namespace {

using sondrel::CountWindow;
using sondrel::ExactWindow;
using sondrel::RollingOutputs;
using sondrel::Statistic;

// Compares rolling and rolling_by_key with ExactWindow, or with a second rolling call that must
// agree, bit for bit. Results owns the output arrays, rolled runs one call over windows of rows,
// and seeded generators supply data that lead to the different summing paths. Some tests build the
// expected values from an unbounded ExactWindow for each position, so that missing values can be
// left out. The rest cover parts, keys, refused arguments, interruption and changed floating-point
// control registers.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Results {
    std::vector<double> mean, deviation, error;
    explicit Results(std::size_t count) : mean(count), deviation(count), error(count) {}
    // The pointers lead into this object's vectors, so it has to outlive the call and keep its
    // vectors in place until then. Statistics that are not set here are not computed into
    // anything.
    RollingOutputs outputs() {
        RollingOutputs out;
        out[Statistic::mean] = mean.data();
        out[Statistic::std] = deviation.data();
        out[Statistic::standard_error] = error.data();
        return out;
    }
};

// Every position filled, from the first.
sondrel::RollingSettings settings(std::uint64_t ddof) { return {1, ddof}; }

Results rolled(const std::vector<double>& values, std::size_t window, std::uint64_t ddof) {
    Results results(values.size());
    sondrel::rolling(values.data(), values.size(), CountWindow{window}, settings(ddof),
                     results.outputs());
    return results;
}

void expect_as_exact_window(const std::vector<double>& values, std::size_t window,
                            std::uint64_t ddof) {
    const Results results = rolled(values, window, ddof);
    // Drops its oldest sample by itself once full, so after sample i it holds the same rows as
    // position i, including the shorter windows at the start.
    ExactWindow exact(window);
    for (std::size_t i = 0; i < values.size(); ++i) {
        exact.update(&values[i], 1);
        ASSERT_EQ(bits_of(results.mean[i]), bits_of(exact.mean())) << i;
        ASSERT_EQ(bits_of(results.deviation[i]), bits_of(exact.standard_deviation(ddof))) << i;
        ASSERT_EQ(bits_of(results.error[i]), bits_of(exact.standard_error())) << i;
    }
}

std::vector<double> drawn(std::size_t count, double (*draw)(std::mt19937_64&)) {
    // A fixed seed, so that a failure repeats.
    std::mt19937_64 random(5);  // NOLINT(bugprone-random-generator-seed)
    std::vector<double> values(count);
    for (double& value : values) {
        value = draw(random);
    }
    return values;
}

// Deviations of about 1 on a base of a million: squares near 1e12 leave few digits for the
// variance when they are rounded. These values take the narrow path.
double near_million(std::mt19937_64& random) {
    return 1e6 + std::normal_distribution<double>(0.0, 1.0)(random);
}
// With just seven possible values, short windows are often all equal and have a deviation of
// exactly 0.
double small_integer(std::mt19937_64& random) {
    return static_cast<double>(std::uniform_int_distribution<int>(-3, 3)(random));
}
// Values close to 0 have much smaller exponents than the rest, which puts this data on the wide
// path.
double standard_normal(std::mt19937_64& random) {
    return std::normal_distribution<double>(0.0, 1.0)(random);
}
// 1e-300 to 1e300 of either sign: the pairs path.
double mixed_magnitude(std::mt19937_64& random) {
    const double sign = std::uniform_int_distribution<int>(0, 1)(random) == 0 ? -1.0 : 1.0;
    return sign * std::pow(10.0, std::uniform_real_distribution<double>(-300.0, 300.0)(random));
}

// Values near 2^-12 with 53 bits down to 2^-64, and now and then 2^-70,
// which sets the integers' unit, or 1 (the 256-bit path): the squares of a
// window of the first alone sum to just above 2^117 units, where the
// estimates of the sums of squares lean most on their low bits.
double near_squares_threshold(std::mt19937_64& random) {
    switch (random() % 64) {
        case 0:
            return 1.0;
        case 1:
            return 0x1p-70;
        default:
            break;
    }
    const auto units = std::uniform_int_distribution<std::uint64_t>(
        std::uint64_t{1} << 52U, std::uint64_t{3} << 51U)(random);
    return (random() % 2 == 0 ? -1.0 : 1.0) * std::ldexp(static_cast<double>(units), -64);
}

TEST(Rolling, EqualsAnExactWindowAtEveryPosition) {
    for (auto draw : {near_million, small_integer, standard_normal, mixed_magnitude}) {
        const std::vector<double> values = drawn(3000, draw);
        for (const std::size_t window : {1U, 2U, 3U, 8U, 300U, 2500U}) {
            // With ddof 5, windows of 1, 2 and 3 never hold more samples than ddof, and longer
            // ones do so from the sixth row on, so the divisor n - ddof is also tried at zero and
            // below.
            for (const std::uint64_t ddof : {0U, 1U, 5U}) {
                expect_as_exact_window(values, window, ddof);
            }
        }
    }
}

// 10^e of either sign, e uniform from `low` to `high`, a NaN or a 0 now and
// then: observations that span far more binades than the integer sums hold.
std::vector<double> spread(std::size_t count, double low, double high) {
    std::mt19937_64 random(11);  // NOLINT(bugprone-random-generator-seed)
    std::uniform_real_distribution<double> exponent(low, high);
    std::vector<double> values(count);
    for (double& value : values) {
        value = (random() % 2 == 0 ? -1.0 : 1.0) * std::pow(10.0, exponent(random));
        // About one value in 23 becomes NaN, and about one in 31 of the others becomes 0. The
        // second draw is made only if the first did not choose NaN.
        value = random() % 23 == 0 ? kNaN : random() % 31 == 0 ? 0.0 : value;
    }
    return values;
}

// The sums' statistics of each position's observations, exactly: sum, mean,
// var, std, sem, standard_error; NaN for none.
std::vector<std::vector<double>> exact_sums(const std::vector<double>& values, std::size_t window,
                                            std::uint64_t ddof) {
    std::vector<std::vector<double>> expected;
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Size 0, so nothing is dropped: a window limited by count would keep older samples in
        // place of the NaNs that are skipped.
        ExactWindow exact(0);
        // For i = 9 and window 7 this starts at row 3 and takes rows 3 to 9. The comparison comes
        // first because the unsigned difference would wrap for the early rows.
        for (std::size_t j = i + 1 > window ? i + 1 - window : 0; j <= i; ++j) {
            if (!std::isnan(values[j])) {
                exact.update(&values[j], 1);
            }
        }
        if (exact.count() == 0) {
            expected.emplace_back(6, kNaN);
            continue;
        }
        // The order has to match the array of statistics in the test below, which looks up
        // expected[i][s] by position.
        expected.push_back({exact.sum(), exact.mean(), exact.variance(ddof),
                            exact.standard_deviation(ddof), exact.standard_error_of_mean(ddof),
                            exact.standard_error()});
    }
    return expected;
}

// Each of the sums' statistics alone and all together, since a window that
// one of them cannot decide takes the exact sums for all: the whole range,
// sums and variances past the largest double, subnormals and results below
// the normal range, and pairs that cancel.
TEST(Rolling, SumsInPairsEqualTheExactSumsForEachStatistic) {
    std::vector<double> cancelling = spread(300, -300, 300);
    for (std::size_t i = 1; i < cancelling.size(); i += 2) {
        // Each odd row is the negative of the row before it, so a window of 2 that ends on an odd
        // row sums to exactly 0 while its squares stay large.
        cancelling[i] = -cancelling[i - 1];
    }
    const Statistic sums[] = {Statistic::sum, Statistic::mean, Statistic::var,
                              Statistic::std, Statistic::sem,  Statistic::standard_error};
    for (const auto& values :
         {spread(400, -300, 300), spread(400, 290, 308), spread(400, -323, -290), cancelling}) {
        for (const std::size_t window : {2U, 7U, 60U}) {
            for (const std::uint64_t ddof : {0U, 1U}) {
                const auto expected = exact_sums(values, window, ddof);
                // Values 0 to 5 ask for one statistic each, and the extra round, alone == 6, asks
                // for all of them; hence <= and not <.
                for (std::size_t alone = 0; alone <= std::size(sums); ++alone) {
                    std::vector<std::vector<double>> results(std::size(sums));
                    RollingOutputs out;
                    for (std::size_t s = 0; s < std::size(sums); ++s) {
                        if (alone == std::size(sums) || s == alone) {
                            // Statistics that are not asked for keep an empty vector, which the
                            // checking loop below then passes over.
                            results[s].resize(values.size());
                            out[sums[s]] = results[s].data();
                        }
                    }
                    sondrel::rolling(values.data(), values.size(), CountWindow{window},
                                     settings(ddof), out);
                    for (std::size_t s = 0; s < std::size(sums); ++s) {
                        for (std::size_t i = 0; i < results[s].size(); ++i) {
                            ASSERT_EQ(bits_of(results[s][i]), bits_of(expected[i][s]))
                                << sondrel::kStatisticNames[static_cast<std::size_t>(sums[s])]
                                << " at " << i << ", window " << window << ", ddof " << ddof;
                        }
                    }
                }
            }
        }
    }
}

// Values as the pairs path scales them, 2^-400 to 2^480, a quarter of them
// with fractions near all ones, whose halves carry into the exponent.
double scaled_value(std::mt19937_64& random) {
    constexpr std::uint64_t kFraction = (std::uint64_t{1} << 52U) - 1;
    const std::uint64_t bits = random();
    const std::uint64_t fraction = (bits & 3U) == 0 ? kFraction - (bits >> 48U) : bits & kFraction;
    const double x = 1 + std::ldexp(static_cast<double>(fraction), -52);
    return std::ldexp((bits >> 63U) != 0 ? -x : x,
                      std::uniform_int_distribution<int>(-400, 479)(random));
}

// The sums in pairs square each value by the fused product where the
// processor has one, and by Dekker's product elsewhere: both must give the
// same pair.
TEST(Rolling, SquaresInPairsAreTheSameWithOrWithoutAFusedProduct) {
    for (const double x : drawn(200000, scaled_value)) {
        const sondrel::Pair dekker = sondrel::square(x), fused = sondrel::fused_square(x);
        ASSERT_EQ(bits_of(dekker.high), bits_of(fused.high)) << x;
        ASSERT_EQ(bits_of(dekker.low), bits_of(fused.low)) << x;
    }
}

TEST(Rolling, InfinitiesLeaveWithTheirWindow) {
    std::vector<double> values = drawn(3000, near_million);
    values[2000] = std::numeric_limits<double>::infinity();
    expect_as_exact_window(values, 10, 1);
    const Results results = rolled(values, 10, 1);
    // Row 2000 is in the ten-row windows that end at rows 2000 to 2009. The one ending at 2010
    // begins at 2001, and its result must be finite again.
    EXPECT_TRUE(std::isnan(results.deviation[2009]));
    EXPECT_FALSE(std::isnan(results.deviation[2010]));
}

TEST(Rolling, MissingValuesAreSkipped) {
    std::vector<double> values = drawn(3000, near_million);
    for (std::size_t i = 0; i < values.size(); ++i) {
        // A window of 10 rows then holds one or two NaNs once full, so the number of samples
        // changes between 8 and 9 as it moves.
        if (i % 7 == 3) {
            values[i] = kNaN;
        }
    }
    const Results results = rolled(values, 10, 1);
    for (std::size_t i = 0; i < values.size(); ++i) {
        ExactWindow exact(0);
        // The window counts rows, not samples: a skipped NaN still takes up one of the ten places.
        for (std::size_t j = i + 1 > 10 ? i - 9 : 0; j <= i; ++j) {
            if (!std::isnan(values[j])) {
                exact.update(&values[j], 1);
            }
        }
        ASSERT_EQ(bits_of(results.mean[i]), bits_of(exact.mean())) << i;
        ASSERT_EQ(bits_of(results.error[i]), bits_of(exact.standard_error())) << i;
    }
}

// Times 10 apart and a span just short of 10 windows' worth cover what a
// window of rows covers.
TEST(Rolling, ASpanOverEvenTimesEqualsAWindowOfRows) {
    const std::vector<double> values = drawn(5000, standard_normal);
    std::vector<std::int64_t> times(values.size());
    for (std::size_t i = 0; i < times.size(); ++i) {
        times[i] = 10 * static_cast<std::int64_t>(i);
    }
    for (const std::size_t window : {1U, 30U, 2000U}) {
        const Results by_rows = rolled(values, window, 1);
        Results by_span(values.size());
        sondrel::SpanWindow span;
        span.times = times.data();
        // For 30 rows the span is 299: the row 290 back is inside and the one 300 back is outside.
        // No time falls on the edge itself, so which ends are closed makes no difference.
        span.span = 10 * static_cast<std::int64_t>(window) - 1;
        sondrel::rolling(values.data(), values.size(), span, settings(1), by_span.outputs());
        for (std::size_t i = 0; i < values.size(); ++i) {
            ASSERT_EQ(bits_of(by_span.mean[i]), bits_of(by_rows.mean[i])) << window << " " << i;
            ASSERT_EQ(bits_of(by_span.deviation[i]), bits_of(by_rows.deviation[i])) << i;
        }
    }
}

// A few results of each window lie within 2^-65 of a rounding boundary
// here, where an estimate that drops the squares' low bits errs.
TEST(Rolling, EqualsAnExactWindowJustAboveTheSquaresThreshold) {
    const std::vector<double> values = drawn(200000, near_squares_threshold);
    for (const std::size_t window : {2U, 3U, 5U}) {
        expect_as_exact_window(values, window, 1);
    }
}

TEST(Rolling, EachKindOfDataTakesItsPath) {
    const std::vector<double> near = drawn(3000, near_million);
    const std::vector<double> normal = drawn(3000, standard_normal);
    const std::vector<double> mixed = drawn(3000, mixed_magnitude);
    std::vector<double> with_nan = near, with_infinity = near;
    with_nan[2500] = kNaN;
    with_infinity[2500] = std::numeric_limits<double>::infinity();
    const auto paths = [](const std::vector<double>& values, std::size_t window = 10,
                          bool variance = true) {
        const sondrel::RollingPaths counted =
            sondrel::rolling_paths(values.data(), values.size(), CountWindow{window}, variance);
        return std::vector<std::size_t>{counted.narrow, counted.wide, counted.pairs, counted.exact};
    };
    EXPECT_EQ(paths(near), (std::vector<std::size_t>{3000, 0, 0, 0}));
    EXPECT_EQ(paths(normal), (std::vector<std::size_t>{0, 3000, 0, 0}));
    // Without the variance, where the outputs are rounded in lanes, windows
    // of up to 2^14 rows around 0 take the sums in pairs.
    const std::vector<std::size_t> in_pairs{0, 0, 3000, 0}, wide{0, 3000, 0, 0};
    EXPECT_EQ(paths(normal, 10, false), sondrel::has_lanes() ? in_pairs : wide);
    EXPECT_EQ(paths(normal, 2500, false), sondrel::has_lanes() ? in_pairs : wide);
    EXPECT_EQ(paths(drawn(20000, standard_normal), 16385, false)[1], 20000U);
    EXPECT_EQ(paths(with_nan), (std::vector<std::size_t>{3000, 0, 0, 0}));
    EXPECT_EQ(paths(mixed), (std::vector<std::size_t>{0, 0, 3000, 0}));
    EXPECT_EQ(paths(mixed, 2500), (std::vector<std::size_t>{0, 0, 3000, 0}));
    const std::vector<std::size_t> counted = paths(with_infinity);
    EXPECT_EQ(counted[0] + counted[3], 3000U);
    EXPECT_GT(counted[3], 0U);  // the run that sees it
}

TEST(Rolling, ResultsDependOnTheWindowAlone) {
    const std::vector<double> values = drawn(5000, near_million);
    const Results whole = rolled(values, 40, 1);
    const std::vector<double> later(values.begin() + 3961, values.end());
    const Results tail = rolled(later, 40, 1);
    // Starts at 39, the first full window of the tail, which covers rows 3961 to 4000 of the
    // whole. Earlier ones are cut short by the start of the tail and would rightly differ.
    for (std::size_t i = 39; i < tail.mean.size(); ++i) {
        ASSERT_EQ(bits_of(tail.mean[i]), bits_of(whole.mean[3961 + i]));
        ASSERT_EQ(bits_of(tail.error[i]), bits_of(whole.error[3961 + i]));
    }
}

// A caller that holds a part of the rows at a time gets the whole call's
// results, part by part, for any window, centred and stepped ones among them.
TEST(Rolling, PartsOverTheirOwnRowsEqualTheWhole) {
    const std::vector<double> values = drawn(3000, near_million);
    for (const CountWindow window : {CountWindow{40}, CountWindow{41, true, sondrel::Closed::both},
                                     CountWindow{25, false, sondrel::Closed::left, 7}}) {
        const sondrel::CountBounds bounds(window, values.size());
        Results whole(bounds.outputs()), parts(bounds.outputs());
        sondrel::rolling(values.data(), bounds, settings(1), whole.outputs());
        for (std::size_t first = 0; first < bounds.outputs(); first += 97) {
            const std::size_t last = std::min(bounds.outputs(), first + 97);
            // Takes the lower of the two bounds, so that the copied rows begin no later than
            // either.
            const std::size_t from = std::min(bounds.begin(first), bounds.end(first));
            const std::vector<double> rows(values.begin() + static_cast<std::ptrdiff_t>(from),
                                           values.end());
            RollingOutputs out = parts.outputs();
            for (double*& to : out.to) {
                // Moves each array that is in use on to the part's first output, where rolling
                // writes its results from index 0. Null pointers mark statistics not asked for and
                // must stay null.
                to = to == nullptr ? nullptr : to + first;
            }
            // The bounds of outputs first to last are renumbered to count from row from, which is
            // index 0 of the copied rows.
            sondrel::rolling(rows.data(), bounds.part(first, last, from), settings(1), out);
        }
        for (std::size_t k = 0; k < bounds.outputs(); ++k) {
            ASSERT_EQ(bits_of(parts.mean[k]), bits_of(whole.mean[k])) << window.length << " " << k;
            ASSERT_EQ(bits_of(parts.error[k]), bits_of(whole.error[k])) << k;
        }
        EXPECT_THROW(bounds.part(5, 4, 0), std::invalid_argument);
        EXPECT_THROW(bounds.part(0, bounds.outputs() + 1, 0), std::invalid_argument);
        // Refused because the held rows would begin after the end of the window they are meant to
        // contain.
        EXPECT_THROW(bounds.part(100, 101, bounds.end(100) + 1), std::invalid_argument);
    }
}

// Where the kernels move both bounds by a row without computing them, each
// does move by one row from the output before, over windows of two rows or
// more, whole or in parts; and a plain window is steady away from the ends.
TEST(Rolling, ASteadyStretchMovesEachBoundByOneRow) {
    using sondrel::Closed;
    for (const std::size_t rows : {0U, 1U, 3U, 100U}) {
        for (const CountWindow window :
             {CountWindow{1}, CountWindow{2}, CountWindow{5}, CountWindow{5, true},
              CountWindow{2, false, Closed::neither}, CountWindow{3, true, Closed::left},
              CountWindow{4, true, Closed::both}, CountWindow{200},
              CountWindow{5, false, Closed::right, 2}}) {
            const sondrel::CountBounds whole(window, rows);
            for (const std::size_t first : {0U, 1U, 4U, 60U}) {
                if (first > whole.outputs()) {
                    continue;
                }
                const std::size_t from = first < whole.outputs() ? whole.begin(first) : 0;
                const sondrel::CountBounds part = whole.part(first, whole.outputs(), from);
                const sondrel::OutputRange steady = part.steady(0, part.outputs());
                ASSERT_LE(steady.first, steady.last);
                ASSERT_LE(steady.last, part.outputs());
                for (std::size_t k = steady.first + 1; k < steady.last; ++k) {
                    ASSERT_EQ(part.begin(k), part.begin(k - 1) + 1) << window.length << " " << k;
                    ASSERT_EQ(part.end(k), part.end(k - 1) + 1) << window.length << " " << k;
                    ASSERT_GE(part.end(k - 1) - part.begin(k - 1), 2U) << window.length;
                }
            }
        }
    }
    const auto steady = [](const CountWindow& window) {
        const sondrel::OutputRange range = sondrel::CountBounds(window, 100).steady(0, 100);
        return std::make_pair(range.first, range.last);
    };
    EXPECT_EQ(steady(CountWindow{5}), std::make_pair(std::size_t{4}, std::size_t{100}));
    EXPECT_EQ(steady(CountWindow{5, true}), std::make_pair(std::size_t{2}, std::size_t{98}));
}

TEST(Rolling, ByKeyEqualsEachKeyAlone) {
    const std::vector<double> values = drawn(2000, near_million);
    std::vector<std::uint64_t> keys(values.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        // Squares modulo 7 are 0, 1, 2 or 4, so keys 3, 5 and 6 have no rows at all; for them the
        // loop below runs rolled on an empty vector.
        keys[i] = (i * i) % 7;
    }
    Results keyed(values.size());
    sondrel::rolling_by_key(keys.data(), 7, values.data(), values.size(), CountWindow{30},
                            settings(1), keyed.outputs());
    for (std::uint64_t key = 0; key < 7; ++key) {
        std::vector<double> own;
        std::vector<std::size_t> rows;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (keys[i] == key) {
                own.push_back(values[i]);
                // Remembers where each sample stood, since keyed results are written at the row of
                // the sample and not grouped by key.
                rows.push_back(i);
            }
        }
        const Results alone = rolled(own, 30, 1);
        for (std::size_t j = 0; j < rows.size(); ++j) {
            ASSERT_EQ(bits_of(keyed.mean[rows[j]]), bits_of(alone.mean[j]));
            ASSERT_EQ(bits_of(keyed.deviation[rows[j]]), bits_of(alone.deviation[j]));
        }
    }
}

TEST(Rolling, RefusesWhatItCannotDo) {
    const std::vector<double> values{1.0, 2.0};
    Results results(2);
    EXPECT_THROW(sondrel::rolling(values.data(), 2, CountWindow{0}, settings(1), results.outputs()),
                 std::invalid_argument);
    EXPECT_THROW(
        sondrel::rolling(values.data(), 2, CountWindow{1, false, sondrel::Closed::right, 0},
                         settings(1), results.outputs()),
        std::invalid_argument);
    const std::int64_t times[] = {0, 1};
    EXPECT_THROW(sondrel::rolling(values.data(), 2, sondrel::SpanWindow{times, -1}, settings(1),
                                  results.outputs()),
                 std::invalid_argument);
    // With two keys the valid ones are 0 and 1. The first row is good and the second is not, so a
    // check made row by row while writing would already have changed the output.
    const std::vector<std::uint64_t> keys{0, 2};
    // Marker values that show whether a refused call has written anything.
    results.mean = {7.0, 7.0};
    EXPECT_THROW(sondrel::rolling_by_key(keys.data(), 2, values.data(), 2, CountWindow{1},
                                         settings(1), results.outputs()),
                 std::invalid_argument);
    const std::vector<std::uint64_t> good_keys{0, 1};
    // The keys are good here; the step of 2 is what has to be refused, because keyed windows give
    // one result for each row.
    EXPECT_THROW(sondrel::rolling_by_key(good_keys.data(), 2, values.data(), 2,
                                         CountWindow{1, false, sondrel::Closed::right, 2},
                                         settings(1), results.outputs()),
                 std::invalid_argument);
    EXPECT_EQ(results.mean, (std::vector<double>{7.0, 7.0}));  // nothing written
    // Counts of keys whose indices cannot be stored, one of which would wrap.
    const std::uint64_t key = 0;
    // The single row has the valid key 0, which leaves the count as the sole reason for refusing.
    for (const std::size_t key_count : {SIZE_MAX, SIZE_MAX / 2}) {
        EXPECT_THROW(sondrel::rolling_by_key(&key, key_count, values.data(), 1, CountWindow{1},
                                             settings(1), results.outputs()),
                     std::invalid_argument);
    }
    EXPECT_EQ(results.mean, (std::vector<double>{7.0, 7.0}));
}

TEST(Rolling, ACheckpointThatThrowsStopsTheCall) {
    const std::vector<double> values = drawn(300'000, near_million);
    // All rows share one key, so a checkpoint called merely between keys would not be reached
    // often enough.
    std::vector<std::uint64_t> keys(values.size(), 0);
    Results results(values.size());
    int calls = 0;
    const sondrel::Checkpoint stop = [&calls] {
        if (++calls == 2) {
            throw std::runtime_error("stop");
        }
    };
    EXPECT_THROW(sondrel::rolling(values.data(), values.size(), CountWindow{100}, settings(1),
                                  results.outputs(), stop),
                 std::runtime_error);
    // Shows that the checkpoint is called more than once in a long run, and not again after it has
    // thrown.
    EXPECT_EQ(calls, 2);
    calls = 0;
    EXPECT_THROW(sondrel::rolling_by_key(keys.data(), 1, values.data(), values.size(),
                                         CountWindow{100}, settings(1), results.outputs(), stop),
                 std::runtime_error);
    EXPECT_EQ(calls, 2);
}

#if defined(__x86_64__)
// The x87 control word and MXCSR, set and read directly: <cfenv> sets the
// rounding mode alone.
struct Controls {
    // The widths are fixed by the instructions: fnstcw stores 16 bits and stmxcsr stores 32.
    std::uint16_t x87;
    std::uint32_t sse;
};

Controls controls() {
    Controls now{};
    __asm__ volatile("fnstcw %0" : "=m"(now.x87));
    __asm__ volatile("stmxcsr %0" : "=m"(now.sse));
    return now;
}

void set_controls(const Controls& to) {
    // Both units have to be set, because on x86-64 double arithmetic normally runs on SSE and long
    // double on the x87.
    __asm__ volatile("fldcw %0" : : "m"(to.x87));
    __asm__ volatile("ldmxcsr %0" : : "m"(to.sse));
}

TEST(Rolling, ResultsDoNotDependOnTheFloatingPointEnvironment) {
    // Near-ties, subnormals, and a window long enough for wide roots.
    std::vector<double> values = drawn(3000, near_million);
    for (std::size_t i = 0; i < 200; ++i) {
        values[i] = static_cast<double>(static_cast<int>(i % 7) - 3) * 0.25;
        // Small multiples of the smallest subnormal, which a processor told to treat denormals as
        // zero would read as 0.
        values[1000 + i] = static_cast<double>(static_cast<int>(i % 11) - 5) * 5e-324;
    }
    std::vector<double> long_window(40'000, 0.0);
    // Only the last position has both the 1 and the 2 in its window, which spans all 40,000 rows;
    // that is the one compared at the end.
    long_window[long_window.size() - 2] = 1.0;
    long_window.back() = 2.0;
    const Results expected = rolled(values, 30, 1);
    const Results expected_long = rolled(long_window, long_window.size(), 1);
    // Read before anything is changed, so that each round can put the caller's settings back.
    const Controls defaults = controls();
    const struct {
        const char* name;
        Controls set;
    } environments[] = {
        {"upward", {0x0b7f, 0x5f80}},
        {"toward zero", {0x0f7f, 0x7f80}},
        {"x87 at 24 bits", {0x007f, 0x1f80}},
        {"x87 at 53 bits", {0x027f, 0x1f80}},
        {"flush to zero, denormals are zero", {0x037f, 0x9fc0}},
        {"every trap but inexact", {0x0360, 0x0280}},
    };
    for (const auto& environment : environments) {
        set_controls(environment.set);
        const Results got = rolled(values, 30, 1);
        const Results got_long = rolled(long_window, long_window.size(), 1);
        // Read straight after the two calls and before the defaults return, to see whether rolling
        // restored what it found. Checks and their messages wait until after the restore, so they
        // do not run in the changed environment.
        const Controls after = controls();
        set_controls(defaults);
        EXPECT_EQ(after.x87, environment.set.x87) << environment.name;
        // The low six bits of MXCSR are sticky exception flags, which ordinary arithmetic may
        // raise; the control bits above them must be unchanged.
        EXPECT_EQ(after.sse & ~0x3fU, environment.set.sse) << environment.name;
        for (std::size_t i = 0; i < values.size(); ++i) {
            ASSERT_EQ(bits_of(got.mean[i]), bits_of(expected.mean[i])) << environment.name << i;
            ASSERT_EQ(bits_of(got.deviation[i]), bits_of(expected.deviation[i]))
                << environment.name << i;
            ASSERT_EQ(bits_of(got.error[i]), bits_of(expected.error[i])) << environment.name << i;
        }
        EXPECT_EQ(bits_of(got_long.error.back()), bits_of(expected_long.error.back()))
            << environment.name;
    }
}
#endif

}  // namespace
