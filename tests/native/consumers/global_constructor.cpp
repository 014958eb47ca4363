// A global initialiser that feeds a window before main, while the library's
// own static initialisation may not have run yet.
#include <sondrel_core/libsondrel_core.hpp>
#include <vector>

#include "check.hpp"

namespace nbs = norv_basic_signal;

namespace {
const std::vector<double> g_first_window = nbs::fifo_window_buffer({1.0, 2.0, 3.0}, 2, "early");
}  // namespace

int main() {
    CHECK((g_first_window == std::vector<double>{2.0, 3.0}));
    CHECK((nbs::fifo_window_buffer({4.0}, 2, "early") == std::vector<double>{3.0, 4.0}));
    return 0;
}
