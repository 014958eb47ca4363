// The FIFO store under many threads and no interpreter lock: only the
// store's own mutex keeps every update whole.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "helpers.hpp"

namespace {

constexpr int kFeeders = 8;
constexpr int kBatches = 500;
constexpr int kBatchLength = 8;

// Sample i of batch b of thread t carries all three, so any sample tells
// where it came from.
double tag(int thread, int batch, int index) { return thread * 1e6 + batch * 1e2 + index; }

struct Tag {
    int thread;
    int batch;
    int index;
};

Tag untag(double sample) {
    const auto value = static_cast<std::int64_t>(sample);
    return {static_cast<int>(value / 1000000), static_cast<int>(value / 100 % 10000),
            static_cast<int>(value % 100)};
}

std::vector<double> batch_of(int thread, int batch) {
    std::vector<double> samples;
    samples.reserve(kBatchLength);
    for (int i = 0; i < kBatchLength; ++i) {
        samples.push_back(tag(thread, batch, i));
    }
    return samples;
}

// A window made of whole batches, each thread's in increasing order.
::testing::AssertionResult whole_batches(const std::vector<double>& window) {
    if (window.size() % kBatchLength != 0) {
        return ::testing::AssertionFailure() << "length " << window.size();
    }
    std::map<int, int> last_batch;
    for (std::size_t start = 0; start < window.size(); start += kBatchLength) {
        const Tag first = untag(window[start]);
        for (int i = 0; i < kBatchLength; ++i) {
            if (window[start + static_cast<std::size_t>(i)] != tag(first.thread, first.batch, i)) {
                return ::testing::AssertionFailure() << "torn batch at " << start;
            }
        }
        auto found = last_batch.find(first.thread);
        if (found != last_batch.end() && found->second >= first.batch) {
            return ::testing::AssertionFailure() << "batches out of order at " << start;
        }
        last_batch[first.thread] = first.batch;
    }
    return ::testing::AssertionSuccess();
}

// Runs feed(t) on kFeeders threads while one more thread calls reset(i) with
// i = 0, 1, 2, ... until the feeders are done.
template <typename Feed, typename Reset>
void run_alongside(Feed feed, Reset reset) {
    std::atomic<bool> feeding{true};
    std::vector<std::thread> feeders;
    feeders.reserve(kFeeders);
    for (int t = 0; t < kFeeders; ++t) {
        feeders.emplace_back(feed, t);
    }
    std::thread resetter([&] {
        for (int i = 0; feeding; ++i) {
            reset(i);
            std::this_thread::yield();
        }
    });
    for (std::thread& feeder : feeders) {
        feeder.join();
    }
    feeding = false;
    resetter.join();
}

TEST(FifoThreads, ConcurrentUpdatesNeitherTearNorLoseABatch) {
    nbs::reset_all_fifos();
    std::atomic<int> failures{0};
    const auto feed = [&failures](int t) {
        const std::string own = "own-" + std::to_string(t);
        std::vector<double> model;
        for (int b = 0; b < kBatches; ++b) {
            const std::vector<double> batch = batch_of(t, b);
            nbs::fifo_window_buffer(batch, 0, "shared");
            model.insert(model.end(), batch.begin(), batch.end());
            if (model.size() > 24) {
                model.erase(model.begin(), model.end() - 24);
            }
            if (nbs::fifo_window_buffer(batch, 24, own) != model) {
                ++failures;
            }
            nbs::fifo_window_buffer(batch, std::uint64_t{5} * kBatchLength, "churn");
        }
    };
    // Resets of other windows run alongside and must not disturb these.
    run_alongside(feed, [](int) {
        nbs::reset_fifo("churn");
        nbs::reset_fifo("no-such-window");
    });

    EXPECT_EQ(failures.load(), 0);
    const std::vector<double> shared = nbs::fifo_window_buffer({}, 0, "shared");
    ASSERT_EQ(shared.size(), static_cast<std::size_t>(kFeeders) * kBatches * kBatchLength);
    EXPECT_TRUE(whole_batches(shared));
    std::map<int, int> batches_per_thread;
    for (std::size_t start = 0; start < shared.size(); start += kBatchLength) {
        ++batches_per_thread[untag(shared[start]).thread];
    }
    for (int t = 0; t < kFeeders; ++t) {
        EXPECT_EQ(batches_per_thread[t], kBatches) << "thread " << t;
    }
    nbs::reset_all_fifos();
}

TEST(FifoThreads, ResetsAreAtomicWithUpdates) {
    nbs::reset_all_fifos();
    std::atomic<int> failures{0};
    const auto feed = [&failures](int t) {
        for (int b = 0; b < kBatches; ++b) {
            const std::vector<double> batch = batch_of(t, b);
            const std::vector<double> window = nbs::fifo_window_buffer(batch, 0, "shared");
            // The copy is taken under the same lock as the append, so it ends
            // with this very batch, whatever the resets did.
            const bool ends_with_batch =
                window.size() >= batch.size() &&
                std::equal(batch.begin(), batch.end(), window.end() - kBatchLength);
            if (!ends_with_batch || !whole_batches(window)) {
                ++failures;
            }
        }
    };
    run_alongside(feed, [](int i) {
        if (i % 2 == 0) {
            nbs::reset_fifo("shared");
        } else {
            nbs::reset_all_fifos();
        }
    });
    EXPECT_EQ(failures.load(), 0);
    nbs::reset_all_fifos();
}

}  // namespace
