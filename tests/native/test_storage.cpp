// The storage of the FIFO store and of the exact window, observed by counting
// every allocation of the test program through a replacement operator new.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "exact_window.hpp"
#include "helpers.hpp"

// Every allocation of the test program is counted, so that a test can see
// what the FIFO store allocates, holds and gives back.
namespace {
std::atomic<long> g_allocations{0};
std::atomic<long> g_live_bytes{0};
// When not 0, requests for larger blocks fail as if memory had run out.
std::atomic<std::size_t> g_refuse_blocks_above{0};
}  // namespace

void* operator new(std::size_t size) {
    const std::size_t limit = g_refuse_blocks_above.load();
    if (limit != 0 && size > limit) {
        throw std::bad_alloc();
    }
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    g_live_bytes.fetch_add(static_cast<long>(malloc_usable_size(block)), std::memory_order_relaxed);
    return block;
}

// GCC takes a block freed in operator delete for one from operator new; the
// replacement above got it from malloc.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* block) noexcept {
    if (block != nullptr) {
        g_live_bytes.fetch_sub(static_cast<long>(malloc_usable_size(block)),
                               std::memory_order_relaxed);
        std::free(block);
    }
}
#pragma GCC diagnostic pop

void operator delete(void* block, std::size_t) noexcept { operator delete(block); }

namespace {

TEST_F(FifoStore, ReturnsACopyOfExactlyTheWindowsLength) {
    nbs::fifo_window_buffer(std::vector<double>(1000, 1.0), 0, "c");
    const std::vector<double> copy = nbs::fifo_window_buffer({}, 10, "c");
    EXPECT_EQ(copy.size(), 10u);
    EXPECT_EQ(copy.capacity(), 10u);
}

TEST_F(FifoStore, HoldsItsStorageAfterTrimmingUntilReset) {
    const std::vector<double> big(100000, 1.0);
    const std::vector<double> batch(100, 2.0);
    const long window_bytes = static_cast<long>(big.size() * sizeof(double));

    const long before = g_live_bytes.load();
    nbs::fifo_window_buffer(big, 0, "big");
    EXPECT_GE(g_live_bytes.load() - before, window_bytes);

    nbs::fifo_window_buffer({}, 10, "big");
    EXPECT_GE(g_live_bytes.load() - before, window_bytes) << "trimming gave storage back";

    // With storage for the window plus a batch, an update allocates only its copy.
    for (int i = 0; i < 50; ++i) {
        const long allocations = g_allocations.load();
        const std::vector<double> window = nbs::fifo_window_buffer(batch, 10, "big");
        EXPECT_EQ(g_allocations.load() - allocations, 1);
        EXPECT_EQ(window, std::vector<double>(10, 2.0));
    }
    EXPECT_GE(g_live_bytes.load() - before, window_bytes);

    nbs::reset_fifo("other");
    EXPECT_GE(g_live_bytes.load() - before, window_bytes);
    nbs::reset_fifo("big");
    EXPECT_LT(g_live_bytes.load() - before, window_bytes / 100) << "reset kept the storage";
}

TEST_F(FifoStore, ResetAllGivesEveryWindowsStorageBack) {
    const long before = g_live_bytes.load();
    for (const char* id : {"a", "b", "c"}) {
        nbs::fifo_window_buffer(std::vector<double>(10000, 1.0), 5, id);
    }
    EXPECT_GE(g_live_bytes.load() - before, 3L * 10000 * static_cast<long>(sizeof(double)));
    nbs::reset_all_fifos();
    // The hash table may keep its (small) bucket array; the windows are gone.
    EXPECT_LT(g_live_bytes.load() - before, 1000);
}

TEST_F(FifoStore, AFailedGrowthLeavesTheWindowAsItWas) {
    EXPECT_EQ(nbs::fifo_window_buffer({1.0, 2.0}, 0, "w"), (std::vector<double>{1.0, 2.0}));
    const std::vector<double> batch(1000, 3.0);
    g_refuse_blocks_above = 1000;
    EXPECT_THROW(nbs::fifo_window_buffer(batch, 0, "w"), std::bad_alloc);
    g_refuse_blocks_above = 0;
    EXPECT_EQ(nbs::fifo_window_buffer({}, 0, "w"), (std::vector<double>{1.0, 2.0}));
}

TEST_F(FifoStore, AFailedFirstCallLeavesNoHalfWindow) {
    const std::vector<double> batch(1000, 3.0);
    g_refuse_blocks_above = 1000;
    EXPECT_THROW(nbs::fifo_window_buffer(batch, 0, "new"), std::bad_alloc);
    g_refuse_blocks_above = 0;
    EXPECT_EQ(nbs::fifo_window_buffer({}, 0, "new"), std::vector<double>{});
}

// Once its ring is full, an update and the queries allocate nothing: on
// ordinary data, on magnitudes from 1e-300 to 1e300, and on half-integers,
// whose standard errors include some (about 1 in 2,000) that the leading bits
// leave to the exact path.
TEST(ExactWindowStorage, AFullWindowUpdatesAndAnswersWithoutAllocating) {
    const auto ordinary = [](std::size_t i) {
        return 1.0 + 1e-2 * (i % 2 != 0 ? -1.0 : 1.0) * static_cast<double>(i % 11);
    };
    const auto magnitudes = [](std::size_t i) {
        return (i % 2 != 0 ? -1.0 : 1.0) * std::pow(1e300, static_cast<double>(i % 7) / 3.0 - 1.0);
    };
    const auto halves = [](std::size_t i) {
        static std::mt19937 random(1);  // NOLINT(bugprone-random-generator-seed): repeatable
        return i < 300 ? 0.0 : static_cast<double>(static_cast<int>(random() % 9) - 4) / 2;
    };
    for (double (*sample)(std::size_t) : {+ordinary, +magnitudes, +halves}) {
        sondrel::ExactWindow window(300);
        std::vector<double> samples(20300);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            samples[i] = sample(i);
        }
        window.update(samples.data(), 300);
        const long before = g_allocations.load();
        double sink = 0.0;
        for (std::size_t i = 300; i < samples.size(); ++i) {
            window.update(samples.data() + i, 1);
            sink += window.mean() + window.standard_error() + window.standard_deviation(1);
        }
        EXPECT_EQ(g_allocations.load(), before) << samples[301];
        EXPECT_TRUE(std::isfinite(sink));
    }
}

// A ring that cannot grow keeps none of the batch.
TEST(ExactWindowStorage, AFailedGrowthKeepsNoneOfTheBatch) {
    sondrel::ExactWindow window(100000);
    window.update({1.0, 2.0});
    const std::vector<double> batch(5000, 3.0);
    g_refuse_blocks_above = 1000;
    EXPECT_THROW(window.update(batch), std::bad_alloc);
    g_refuse_blocks_above = 0;
    EXPECT_EQ(window.values(), (std::vector<double>{1.0, 2.0}));
    EXPECT_EQ(window.mean(), 1.5);
}

}  // namespace
