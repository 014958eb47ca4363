// The FIFO store under many threads and no interpreter lock: only the
// store's own mutex keeps every update whole.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "libsondrel_core.hpp"

namespace nbs = norv_basic_signal;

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
            if (window[start + i] != tag(first.thread, first.batch, i)) {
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

TEST(FifoThreads, ConcurrentUpdatesNeitherTearNorLoseABatch) {
    nbs::reset_all_fifos();
    std::atomic<bool> feeding{true};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    threads.reserve(kFeeders + 1);
    for (int t = 0; t < kFeeders; ++t) {
        threads.emplace_back([t, &failures] {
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
        });
    }
    // Resets of other windows run alongside and must not disturb these.
    threads.emplace_back([&feeding] {
        while (feeding) {
            nbs::reset_fifo("churn");
            nbs::reset_fifo("no-such-window");
            std::this_thread::yield();
        }
    });
    for (int t = 0; t < kFeeders; ++t) {
        threads[t].join();
    }
    feeding = false;
    threads.back().join();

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
    std::atomic<bool> feeding{true};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    threads.reserve(kFeeders + 1);
    for (int t = 0; t < kFeeders; ++t) {
        threads.emplace_back([t, &failures] {
            for (int b = 0; b < kBatches; ++b) {
                const std::vector<double> batch = batch_of(t, b);
                const std::vector<double> window = nbs::fifo_window_buffer(batch, 0, "shared");
                // The copy is taken under the same lock as the append, so it
                // ends with this very batch, whatever the resets did.
                const bool ends_with_batch =
                    window.size() >= batch.size() &&
                    std::equal(batch.begin(), batch.end(), window.end() - kBatchLength);
                if (!ends_with_batch || !whole_batches(window)) {
                    ++failures;
                }
            }
        });
    }
    threads.emplace_back([&feeding] {
        for (int i = 0; feeding; ++i) {
            if (i % 2 == 0) {
                nbs::reset_fifo("shared");
            } else {
                nbs::reset_all_fifos();
            }
            std::this_thread::yield();
        }
    });
    for (int t = 0; t < kFeeders; ++t) {
        threads[t].join();
    }
    feeding = false;
    threads.back().join();
    EXPECT_EQ(failures.load(), 0);
    nbs::reset_all_fifos();
}

}  // namespace
