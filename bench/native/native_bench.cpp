// Native timings of the core against hardware bounds measured in the same run.
// Prints one JSON object per line: {"name", "ns"} with ns the median time of
// one call. Built with the module's flags; the benchmarks read its output.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "exact_window.hpp"
#include "floating_point.hpp"
#include "libsondrel_core.hpp"

namespace nbs = norv_basic_signal;

namespace {

std::ptrdiff_t offset(std::size_t count) { return static_cast<std::ptrdiff_t>(count); }

// Keeps results alive so that the compiler cannot drop the work.
volatile double g_sink;

template <typename Work>
double median_ns_per_call(Work work, int calls, int rounds = 31) {
    std::vector<double> times;
    for (int round = 0; round < rounds; ++round) {
        const auto start = std::chrono::steady_clock::now();
        for (int call = 0; call < calls; ++call) {
            work();
        }
        const std::chrono::duration<double, std::nano> spent =
            std::chrono::steady_clock::now() - start;
        times.push_back(spent.count() / calls);
    }
    const auto middle = times.begin() + rounds / 2;
    std::nth_element(times.begin(), middle, times.end());
    return *middle;
}

void report(const std::string& name, double ns) {
    std::printf("{\"name\": \"%s\", \"ns\": %.3f}\n", name.c_str(), ns);
}

// One dependent double addition per element, with no memory traffic: the
// latency bound that any left-to-right sum must pay.
double dependent_adds(std::size_t n, double step) {
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        sum += step;
    }
    return sum;
}

void bench_vector_sum(std::size_t n) {
    std::vector<double> values(n);
    for (std::size_t i = 0; i < n; ++i) {
        values[i] = 1.0 / static_cast<double>(i + 1);
    }
    volatile double step = 0.5;
    const int calls = static_cast<int>(std::max<std::size_t>(1, 2'000'000 / n));
    const std::string size = std::to_string(n);
    report("vector_sum/" + size,
           median_ns_per_call([&] { g_sink = nbs::vector_sum(values); }, calls));
    report("dependent_adds/" + size,
           median_ns_per_call([&] { g_sink = dependent_adds(n, step); }, calls));
}

// The bound of a steady FIFO update: the block move that trims the window and
// the allocation and copy of the result.
void bench_fifo(std::size_t window, std::size_t batch_length) {
    const std::vector<double> batch(batch_length, 0.25);
    nbs::reset_all_fifos();
    nbs::fifo_window_buffer(std::vector<double>(window + batch_length, 0.5), window, "bench");
    std::vector<double> storage(window + batch_length, 0.5);
    const std::string name = std::to_string(window) + "/" + std::to_string(batch_length);
    const auto update = [&] { g_sink = nbs::fifo_window_buffer(batch, window, "bench").back(); };
    const auto bound = [&] {
        std::copy(batch.begin(), batch.end(), storage.begin() + offset(window));
        std::copy(storage.begin() + offset(batch_length), storage.end(), storage.begin());
        const std::vector<double> copy(storage.data(), storage.data() + window);
        g_sink = copy.back();
    };
    report("fifo_update/" + name, median_ns_per_call(update, 20000));
    report("fifo_bound/" + name, median_ns_per_call(bound, 20000));
    nbs::reset_all_fifos();
}

// The exact window's steady update, per sample, and per call when the mean
// and the standard error are taken after it, as Python's update() does.
void bench_exact(std::size_t window, std::size_t batch_length) {
    sondrel::ExactWindow exact(window);
    std::vector<double> fill(window);
    for (std::size_t i = 0; i < window; ++i) {
        fill[i] = 0.5 + 1.5 / static_cast<double>(i + 1);
    }
    exact.update(fill);
    const std::vector<double> batch(fill.begin(), fill.begin() + offset(batch_length));
    const std::string name = std::to_string(window) + "/" + std::to_string(batch_length);
    const double per_update = median_ns_per_call([&] { exact.update(batch); }, 20000);
    report("exact_update/" + name, per_update / static_cast<double>(batch_length));
    const auto update_and_query = [&] {
        exact.update(batch);
        g_sink = exact.mean() + exact.standard_error();
    };
    report("exact_update_query/" + name, median_ns_per_call(update_and_query, 20000));
}

// What computing in the default floating-point environment adds to each
// native call of the exact paths: the guard around one multiplication, in the
// default environment and in one that it must change and give back (x87 at
// 53 bits, flush-to-zero), against the multiplication alone.
void bench_environment() {
    volatile double factor = 1.5;
    const auto bare = [&] { g_sink = factor * factor; };
    const auto guarded = [&] {
        const sondrel::DefaultFloatingPoint defaults;
        g_sink = factor * factor;
    };
    report("environment/bare", median_ns_per_call(bare, 200000));
    report("environment/guard-in-default", median_ns_per_call(guarded, 200000));
#if defined(__x86_64__)
    std::uint16_t x87 = 0;
    std::uint32_t sse = 0;
    __asm__ volatile("fnstcw %0" : "=m"(x87));
    __asm__ volatile("stmxcsr %0" : "=m"(sse));
    const auto lowered = static_cast<std::uint16_t>((x87 & 0xfcffU) | 0x200U);
    const std::uint32_t flushing = sse | 0x8000U;
    __asm__ volatile("fldcw %0" : : "m"(lowered));
    __asm__ volatile("ldmxcsr %0" : : "m"(flushing));
    report("environment/guard-in-changed", median_ns_per_call(guarded, 200000));
    __asm__ volatile("fldcw %0" : : "m"(x87));
    __asm__ volatile("ldmxcsr %0" : : "m"(sse));
#endif
}

}  // namespace

int main() {
    bench_environment();
    for (const std::size_t n : {std::size_t{1000}, std::size_t{100000}, std::size_t{1000000}}) {
        bench_vector_sum(n);
    }
    for (const std::size_t window : {std::size_t{64}, std::size_t{1024}, std::size_t{16384}}) {
        bench_fifo(window, 32);
        bench_exact(window, 32);
    }
    return 0;
}
