// The native core seen from C++: results and exceptions, including what
// Python cannot observe.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "helpers.hpp"

namespace {

// Pins vector_sum, average and fifo_window_buffer to values worked out by hand, comparing bits
// where the sign of a zero matters. Sums and averages depend on their arguments alone. The FIFO
// test works on a store shared by the whole process, so it runs on the FifoStore fixture, and its
// calls build on one another in order.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(VectorSum, AddsLeftToRightFromPositiveZero) {
    EXPECT_EQ(bits_of(nbs::vector_sum({})), bits_of(0.0));
    EXPECT_EQ(bits_of(nbs::vector_sum({-0.0, -0.0})), bits_of(0.0));
    // Doubles near 1e16 lie 2 apart, so 1e16 + 1 rounds back to 1e16 and the 1 is lost; in the
    // next line the large terms cancel first and it survives.
    EXPECT_EQ(nbs::vector_sum({1e16, 1.0, -1e16}), 0.0);
    EXPECT_EQ(nbs::vector_sum({1e16, -1e16, 1.0}), 1.0);
    EXPECT_EQ(nbs::vector_sum(std::vector<double>(10, 0.1)), 0.9999999999999999);
    // The second addition already overflows, and infinity minus 1e308 stays infinity.
    EXPECT_EQ(nbs::vector_sum({1e308, 1e308, -1e308}), kInf);
    EXPECT_TRUE(std::isnan(nbs::vector_sum({kInf, -kInf})));
}

TEST(Average, NullWeightsUnderWeightedGiveTheArithmeticMean) {
    const std::vector<double> values{1.0, 2.0, 3.0, 4.0};
    const nbs::AverageResult weighted = nbs::average(values, "weighted", nullptr);
    const nbs::AverageResult arithmetic = nbs::average(values, "arithmetic", nullptr);
    EXPECT_EQ(weighted.mean, 2.5);
    EXPECT_EQ(bits_of(weighted.standard_error), bits_of(arithmetic.standard_error));
    const std::vector<double> weights{4.0, 3.0, 2.0, 1.0};
    // (4 + 6 + 6 + 4) / 10 = 2, against 2.5 without weights.
    EXPECT_EQ(nbs::average(values, "weighted", &weights).mean, 2.0);
}

TEST(Average, LeavesTheCallersMethodNameUnchanged) {
    const std::string method = "HarMonic";
    const nbs::AverageResult result = nbs::average({1.0, 2.0}, method, nullptr);
    EXPECT_EQ(method, "HarMonic");
    EXPECT_EQ(result.mean, 2.0 / 1.5);
}

TEST(Average, GeometricMeanThrowsInvalidArgumentWithItsMessage) {
    for (const double bad : {0.0, -0.0, -1.0, -kInf}) {
        try {
            // The NaN stands before the bad value to show that the check goes on past it.
            nbs::average({2.0, kNaN, bad}, "geometric", nullptr);
            FAIL() << "no exception for " << bad;
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), "geometric mean is only defined for positive values");
        }
    }
}

TEST(Average, MethodBytesAboveAsciiSelectTheArithmeticMean) {
    const std::vector<double> values{1.0, 2.0, 4.0};
    const double arithmetic = nbs::average(values, "arithmetic", nullptr).mean;
    // The first literal is split because \xC8 directly before ARMONIC would take the A as a third
    // hex digit.
    for (const std::string& method :
         {std::string("\xC8"
                      "ARMONIC"),
          std::string("harmonic\xFF"), std::string("\x80\x81\xFE\xFF"), std::string(1, '\0')}) {
        // For 1, 2, 4 the arithmetic mean is 7/3, the harmonic 12/7 and the geometric 2, so a name
        // matched by mistake would be seen.
        EXPECT_EQ(nbs::average(values, method, nullptr).mean, arithmetic);
    }
}

TEST(Average, EmptyValuesNeverFail) {
    const std::vector<double> weights{1.0};
    const nbs::AverageResult result = nbs::average({}, "geometric", &weights);
    EXPECT_EQ(bits_of(result.mean), bits_of(0.0));
    EXPECT_EQ(bits_of(result.standard_error), bits_of(0.0));
}

TEST_F(FifoStore, TrimsToTheNewestSamples) {
    EXPECT_EQ(nbs::fifo_window_buffer({1, 2, 3}, 3, "d"), (std::vector<double>{1, 2, 3}));
    EXPECT_EQ(nbs::fifo_window_buffer({4, 5}, 3, "d"), (std::vector<double>{3, 4, 5}));
    // An empty batch still trims to the new size: {3, 4, 5} becomes {5}.
    EXPECT_EQ(nbs::fifo_window_buffer({}, 1, "d"), (std::vector<double>{5}));
    // The id with a NUL names a window of its own, which starts empty; the next call finds "d"
    // still holding 5.
    EXPECT_EQ(nbs::fifo_window_buffer({}, 0, std::string("d\0", 2)), std::vector<double>{});
    EXPECT_EQ(nbs::fifo_window_buffer({6}, std::numeric_limits<std::uint64_t>::max(), "d"),
              (std::vector<double>{5, 6}));
}

}  // namespace
