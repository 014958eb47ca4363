// A global object, constructed before the library's own statics, whose
// destructor reads a window after main has returned.
#include <sondrel_core/libsondrel_core.hpp>
#include <vector>

#include "check.hpp"

namespace nbs = norv_basic_signal;

namespace {
struct ReadsWindowAtExit {
    ReadsWindowAtExit() = default;
    ReadsWindowAtExit(const ReadsWindowAtExit&) = delete;
    ReadsWindowAtExit& operator=(const ReadsWindowAtExit&) = delete;
    ~ReadsWindowAtExit() {
        CHECK((nbs::fifo_window_buffer({}, 0, "late") == std::vector<double>{1.0, 2.0}));
        nbs::reset_all_fifos();
    }
} g_reads_window_at_exit;
}  // namespace

int main() {
    nbs::fifo_window_buffer({1.0, 2.0}, 0, "late");
    return 0;
}
