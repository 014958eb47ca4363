// The exact window from C++: its contract on cases a plain loop gets wrong,
// its special values, and the independence of its results from history.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "exact_window.hpp"
#include "helpers.hpp"

namespace {

using sondrel::ExactSum;
using sondrel::ExactWindow;

// Feeds ExactWindow samples whose plain sums lose digits, overflow or meet infinities, and
// compares its results with values worked out by hand. A window keeps its newest samples up to its
// size, while size 0 sets no limit. States are saved and turned back into windows, or altered
// until from_state has to refuse them. ExactSum, the accumulator, is also driven by itself to
// check its sign and leading bits.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(ExactWindow, EmptyGivesZeros) {
    const ExactWindow window(4);
    // Compared as bits, because -0.0 == 0.0 would let a wrong sign through.
    EXPECT_EQ(bits_of(window.mean()), bits_of(0.0));
    EXPECT_EQ(bits_of(window.standard_error()), bits_of(0.0));
    EXPECT_EQ(window.count(), 0U);
}

TEST(ExactWindow, CancellationThatALoopLoses) {
    ExactWindow window(3);
    window.update({1e300, 1.0, -1e300});
    EXPECT_EQ(window.mean(), 1.0 / 3.0);  // a left-to-right sum gives 0
    // These two updates push out 1e300 and 1.0, leaving -1e300, 1e16 and -1e16, of which the last
    // two cancel.
    window.update({1e16});
    window.update({-1e16});
    EXPECT_EQ(window.mean(), -1e300 / 3.0);
}

TEST(ExactWindow, SumsBeyondTheRangeOfADouble) {
    ExactWindow window(0);
    window.update({1e308, 1e308, 1e308});
    // The sum, 3e308, is past the largest double (about 1.8e308), yet the mean fits.
    EXPECT_EQ(window.mean(), 1e308);
    EXPECT_EQ(window.standard_error(), 0.0);
    window.update({std::numeric_limits<double>::denorm_min()});
    EXPECT_EQ(window.count(), 4U);
}

TEST(ExactWindow, SpecialValuesAreCountedApartAndLeave) {
    ExactWindow window(2);
    window.update({kInf, 1.0});
    EXPECT_EQ(window.mean(), kInf);
    EXPECT_TRUE(std::isnan(window.standard_error()));
    window.update({-kInf});  // the +inf has left: 1.0 and -inf remain
    EXPECT_EQ(window.mean(), -kInf);
    window.update({kInf});
    EXPECT_TRUE(std::isnan(window.mean()));
    window.update({kNaN});
    EXPECT_TRUE(std::isnan(window.mean()));
    window.update({2.0, 4.0});
    EXPECT_EQ(window.mean(), 3.0);
    // Both special values have left. The deviations are -1 and 1, so the squares add to 2, divided
    // by n = 2 twice.
    EXPECT_EQ(window.standard_error(), std::sqrt(2.0 / 4.0));
}

TEST(ExactWindow, ContentsAloneDecide) {
    const std::vector<double> stream = {0.1, 1e-310, -3.5, 1e200, 7.25, -1e200, 0.3, 2.0};
    ExactWindow one_by_one(3);
    for (const double x : stream) {
        one_by_one.update(&x, 1);
    }
    ExactWindow whole(3);
    whole.update(stream);
    ExactWindow fresh(3);
    // Starts from the final three samples alone, so any residue of 1e200 or 1e-310 left behind in
    // one_by_one would show as a difference.
    fresh.update(one_by_one.values());
    for (const ExactWindow* other : {&whole, &fresh}) {
        EXPECT_EQ(bits_of(other->mean()), bits_of(one_by_one.mean()));
        EXPECT_EQ(bits_of(other->standard_error()), bits_of(one_by_one.standard_error()));
    }
    EXPECT_EQ(one_by_one.values(), (std::vector<double>{-1e200, 0.3, 2.0}));
}

TEST(ExactWindow, StateRestoresAWindowOfSizeZero) {
    ExactWindow window(0);
    window.update({-1e300, 3.0, 1e-320, kInf, -2.5});
    const ExactWindow restored = ExactWindow::from_state(window.state());
    EXPECT_EQ(restored.count(), window.count());
    EXPECT_EQ(restored.mean(), window.mean());
    // Adds the opposite infinity to the one already there: the mean is NaN from here on, and a
    // state that forgot either of them would not give that.
    window.update({-kInf});
    ExactWindow again = ExactWindow::from_state(window.state());
    again.update({1.0});
    window.update({1.0});
    EXPECT_TRUE(std::isnan(again.mean()) && std::isnan(window.mean()));
}

TEST(ExactWindow, StateOfTheLargestSumsIsTakenBack) {
    ExactWindow window(0);
    // 16,500 is just over 2^14, so this sum passes 2^1038, far outside the range of a double.
    window.update(std::vector<double>(16500, std::numeric_limits<double>::max()));
    const ExactWindow restored = ExactWindow::from_state(window.state());
    EXPECT_EQ(restored.mean(), std::numeric_limits<double>::max());
    EXPECT_EQ(restored.state().sum, window.state().sum);
}

TEST(ExactWindow, ImpossibleStatesAreRefused) {
    ExactWindow three(0);
    three.update({3.0});
    ExactWindow one(0);
    one.update({1.0});
    ExactWindow::State state = three.state();
    // Two samples with sum 3 and squares 1 would need 2 * 1 - 3 * 3 = -7 to be at least 0, which
    // no real samples achieve.
    state.count = 2;
    state.squares = one.state().squares;  // sum 3 with squares 1: D < 0
    EXPECT_THROW(ExactWindow::from_state(state), std::invalid_argument);
    state = three.state();
    state.nans = 2;  // more specials than samples
    EXPECT_THROW(ExactWindow::from_state(state), std::invalid_argument);
    state = three.state();
    state.sum.assign(4096, '\1');
    EXPECT_THROW(ExactWindow::from_state(state), std::length_error);
}

TEST(ExactWindow, ACountThatWouldWrapRefusesTheBatchWhole) {
    ExactWindow window(0);
    window.update({1.0});
    ExactWindow::State state = window.state();
    // Still a possible state, with sum and squares of 1, so it is accepted; one more sample would
    // wrap the count to 0.
    state.count = std::numeric_limits<std::uint64_t>::max();
    ExactWindow full = ExactWindow::from_state(state);
    EXPECT_THROW(full.update({kNaN}), std::overflow_error);
    EXPECT_EQ(full.count(), state.count);
    // A number here also shows that the refused NaN left no trace.
    EXPECT_EQ(full.mean(), std::ldexp(1.0, -64));  // 1 / (2^64 - 1), rounded
}

// The accumulator on its own: terms far apart, a sign that changes, and the
// leading bits with what lies below them.
TEST(ExactSum, LeadingBitsAndSignOfAnExactSum) {
    ExactSum sum(-1074, 2098);
    sum.add(0, 1, -1074, false);  // 2^-1074
    sum.add(0, 3, 10, true);      // - 3 * 2^10
    EXPECT_TRUE(sum.negative());
    ExactSum::Leading leading = sum.leading();  // 3 * 2^10 - 2^-1074: 0b1011...1 * 2^-116
    // Taking 2^-1074 from binary 11 followed by zeros borrows through all the lower places and
    // gives 1011...1. The 128 bits in high and low end at 2^-116, and the ones below them make the
    // result inexact.
    EXPECT_EQ(leading.high, 0xbfffffffffffffffU);
    EXPECT_EQ(leading.low, ~std::uint64_t{0});
    EXPECT_TRUE(leading.inexact);
    EXPECT_EQ(leading.exponent, 11 - 127);
    sum.add(0, 3, 10, false);  // back to 2^-1074
    EXPECT_FALSE(sum.negative());
    leading = sum.leading();
    // A lone bit is moved to the top of high, so the exponent of the lowest place is 127 less than
    // the bit's own.
    EXPECT_EQ(leading.high, std::uint64_t{1} << 63);
    EXPECT_EQ(leading.low, 0U);
    EXPECT_EQ(leading.exponent, -1074 - 127);
    EXPECT_FALSE(leading.inexact);
}

TEST(ExactWindow, ResetEmpties) {
    ExactWindow window(2);
    window.update({1.0, kNaN});
    window.reset();
    EXPECT_EQ(window.count(), 0U);
    // A count of NaNs that outlived the reset would make this NaN.
    EXPECT_EQ(window.mean(), 0.0);
    EXPECT_TRUE(window.values().empty());
}

}  // namespace
