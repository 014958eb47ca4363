// Feeds a few batches through two named windows and prints, after each batch,
// the window's sum and its arithmetic and harmonic means with their standard
// errors. windowed_means.py does the same through the Python module, and its
// output is identical to the last bit.
#include <cstdint>
#include <cstdio>
#include <sondrel_core/libsondrel_core.hpp>
#include <string>
#include <vector>

namespace nbs = norv_basic_signal;

namespace {

struct Batch {
    std::string window;
    std::vector<double> samples;
};

void print_mean(const char* method, const nbs::AverageResult& result) {
    std::printf(" %s %.17g +- %.17g", method, result.mean, result.standard_error);
}

}  // namespace

int main() {
    const std::uint64_t window_size = 4;
    const std::vector<Batch> batches = {
        {"temperature", {21.5, 21.7, 21.6}},
        {"pressure", {101.325, 101.3, 0.1}},
        {"temperature", {21.9, 22.4}},
        {"pressure", {101.2, 1e-3, 101.4, 101.35}},
        {"temperature", {22.8}},
    };
    for (const Batch& batch : batches) {
        const std::vector<double> window =
            nbs::fifo_window_buffer(batch.samples, window_size, batch.window);
        std::printf("%s: n %zu sum %.17g", batch.window.c_str(), window.size(),
                    nbs::vector_sum(window));
        print_mean("arithmetic", nbs::average(window, "arithmetic", nullptr));
        print_mean("harmonic", nbs::average(window, "harmonic", nullptr));
        std::printf("\n");
    }
    nbs::reset_all_fifos();
    return 0;
}
