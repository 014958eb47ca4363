// A plugin that keeps one window of the library it was linked with.
#include <cstddef>
#include <sondrel_core/libsondrel_core.hpp>

extern "C" __attribute__((visibility("default"))) std::size_t plugin_feed(double sample) {
    return norv_basic_signal::fifo_window_buffer({sample}, 0, "plugin").size();
}
