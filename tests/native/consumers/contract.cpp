// The headers' promises as a C++ user relies on them: results, exceptions,
// the window operations and the exact window, through the installed package.
#include <cmath>
#include <cstring>
#include <limits>
#include <sondrel_core/exact_window.hpp>
#include <sondrel_core/libsondrel_core.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "check.hpp"

namespace nbs = norv_basic_signal;

namespace {
// -0.0 == 0.0 holds, so the sign bit must be tested too.
bool is_positive_zero(double x) { return x == 0.0 && !std::signbit(x); }

void check_statistics() {
    CHECK(is_positive_zero(nbs::vector_sum({-0.0})));
    // Doubles near 1e16 lie 2 apart, so 1e16 + 1.0 rounds back to 1e16 and the result is 0.0, not
    // the exact 1.0.
    CHECK(nbs::vector_sum({1e16, 1.0, -1e16}) == 0.0);
    const nbs::AverageResult empty = nbs::average({}, "geometric", nullptr);
    CHECK(is_positive_zero(empty.mean) && is_positive_zero(empty.standard_error));
    const std::vector<double> values{1.0, 2.0, 3.0, 4.0};
    const std::vector<double> too_few_weights{1.0};
    // 2.5 is the plain mean, 10 / 4: one weight for four values neither throws nor changes it.
    CHECK(nbs::average(values, "WEIGHTED", &too_few_weights).mean == 2.5);
    // The squared deviations from 2.5 add up to 5, here divided by n * n = 16.
    CHECK(nbs::average(values, "median", nullptr).standard_error == std::sqrt(5.0 / 16.0));
    try {
        nbs::average({1.0, 0.0}, "geometric", nullptr);
        CHECK(false);
    } catch (const std::invalid_argument& error) {
        CHECK(std::strcmp(error.what(), "geometric mean is only defined for positive values") == 0);
    }
}

void check_windows() {
    using Window = std::vector<double>;
    CHECK(nbs::fifo_window_buffer({1.0, 2.0, 3.0, 4.0, 5.0}, 3, "c") == (Window{3.0, 4.0, 5.0}));
    // An empty batch still applies the new size, dropping 3.0; growing it to 10 next cannot bring
    // that back.
    CHECK(nbs::fifo_window_buffer({}, 2, "c") == (Window{4.0, 5.0}));
    CHECK(nbs::fifo_window_buffer({}, 10, "c") == (Window{4.0, 5.0}));
    // Size 0 sets no limit. Were the name cut at its NUL, the next line would find 1.0 already
    // under "a".
    CHECK(nbs::fifo_window_buffer({1.0}, 0, std::string("a\0b", 3)) == (Window{1.0}));
    CHECK(nbs::fifo_window_buffer({2.0}, 0, "a") == (Window{2.0}));
    CHECK(nbs::fifo_window_buffer({}, 0, "") == (Window{}));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Window special = nbs::fifo_window_buffer({nan, -0.0}, 0, "v");
    // NaN equals nothing and -0.0 equals 0.0, so comparing whole windows would not do here.
    CHECK(std::isnan(special[0]) && std::signbit(special[1]));
    nbs::reset_fifo("c");
    nbs::reset_fifo("never-fed");
    CHECK(nbs::fifo_window_buffer({7.0}, 3, "c") == (Window{7.0}));
    nbs::reset_all_fifos();
    CHECK(nbs::fifo_window_buffer({}, 0, "a") == (Window{}));
    nbs::reset_all_fifos();
}
void check_exact_window() {
    sondrel::ExactWindow window(3);
    window.update({1e16, 1.0, -1e16});
    CHECK(window.mean() == 1.0 / 3.0);  // a left-to-right sum loses the 1.0
    window.update({2.0, 4.0});
    CHECK((window.values() == std::vector<double>{-1e16, 2.0, 4.0}));
    // Fed only the three rows left, this window must agree exactly: the evicted 1e16 and 1.0 may
    // leave no trace in the other's results.
    sondrel::ExactWindow all(0);
    all.update(window.values());
    CHECK(all.mean() == window.mean() && all.standard_error() == window.standard_error());
}
}  // namespace

int main() {
    check_statistics();
    check_windows();
    check_exact_window();
    return 0;
}
