// Work shared among threads: every part done once, the first exception
// rethrown after the others stop; a span cursor's part lists what the whole
// one lists there, over all the rows or over its own alone; each thread's
// room for its parts' rows holds every row a part asks room for; and rolling
// on several threads gives the bits of one.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "helpers.hpp"
#include "parallel.hpp"
#include "rolling.hpp"
#include "scratch.hpp"

namespace {

// Checks that work split among threads gives what one thread gives. Parts of run_parts are counted
// as they run, and an exception from a part or from the caller's checkpoint has to end the call
// early and come out with its own type. Span cursors list parts of the outputs, over the full rows
// or over copies of just the rows a part needs, and are compared with one cursor that lists
// everything. Rolling on three threads is then compared with rolling on one, bit for bit.
TEST(Parallel, EveryPartIsDoneOnceOnAnyThreads) {
    for (const std::size_t threads : {std::size_t{1}, std::size_t{2}, std::size_t{5}}) {
        // Atomic, because a part wrongly given to two workers would have its counter raised from
        // two threads at once.
        std::vector<std::atomic<int>> done(1000);
        std::atomic<int> calls_from_others{0};
        sondrel::run_parts(done.size(), threads, nullptr,
                           [&](std::size_t part, std::size_t worker, const sondrel::Checkpoint&) {
                               ++done[part];
                               calls_from_others += worker != 0 ? 1 : 0;
                           });
        for (const std::atomic<int>& count : done) {
            ASSERT_EQ(count.load(), 1);
        }
        // With more threads nothing can be asked of this count, since the system may let worker 0
        // do all the parts.
        if (threads == 1) {
            EXPECT_EQ(calls_from_others.load(), 0);
        }
    }
}

// Sizes below and past 2 MiB, shrinking and growing: under ASan a room
// shorter than asked for fails here.
TEST(Parallel, ARoomHoldsEveryRowAPartAsksFor) {
    sondrel::Scratch<std::int64_t> scratch;
    const std::int64_t* last = nullptr;
    std::size_t largest = 0;
    for (const std::size_t size : {0U, 1U, 1000U, 10U, 240'001U, 300'001U, 262'144U, 700'000U}) {
        std::int64_t* room = scratch.room(size);
        for (std::size_t i = 0; i < size; ++i) {
            room[i] = static_cast<std::int64_t>(i);
        }
        std::int64_t total = 0;
        for (std::size_t i = 0; i < size; ++i) {
            total += room[i];
        }
        EXPECT_EQ(total, static_cast<std::int64_t>(size * (size - (size > 0 ? 1 : 0)) / 2));
        if (size <= largest) {
            EXPECT_EQ(room, last) << size;  // kept, not allocated again
        }
        largest = std::max(largest, size);
        last = room;
    }
}

// Calls a worker's checkpoint until it throws, as it does once another
// worker has thrown.
void wait_until_stopped(const sondrel::Checkpoint& checkpoint) {
    // The exception from checkpoint is the only way out, so this may be called only where some
    // other worker is bound to throw. The yield lets that worker run.
    for (;;) {
        checkpoint();
        std::this_thread::yield();
    }
}

TEST(Parallel, TheFirstErrorStopsTheOthersAndReachesTheCaller) {
    // Parts after the third wait until their checkpoints throw, however the
    // system schedules the threads: the one that took part 3 may otherwise be
    // held off the processor while another does all 100,000.
    std::atomic<std::size_t> begun{0};
    const auto failing_on_part_3 = [&](std::size_t part, std::size_t,
                                       const sondrel::Checkpoint& checkpoint) {
        ++begun;
        // Parts 0 to 2 return at once, so their worker is free to take more and part 3 gets its
        // turn.
        if (part == 3) {
            throw std::runtime_error("part 3");
        }
        if (part > 3) {
            wait_until_stopped(checkpoint);
        }
    };
    EXPECT_THROW(sondrel::run_parts(100'000, 2, nullptr, failing_on_part_3), std::runtime_error);
    // A waiting worker takes no new part, so a count below the total shows that the call stopped
    // instead of running to its end.
    EXPECT_LT(begun.load(), std::size_t{100'000});

    // The calling thread's checkpoint throws at its fifth call; the other
    // threads wait in their parts until then, and then until their own
    // checkpoints throw in turn.
    begun = 0;
    // A plain integer is enough, as this checkpoint runs on the calling thread alone.
    std::size_t checks = 0;
    const sondrel::Checkpoint interrupting = [&checks] {
        if (++checks == 5) {
            throw std::range_error("interrupted");
        }
    };
    const auto slow = [&](std::size_t, std::size_t worker, const sondrel::Checkpoint& checkpoint) {
        ++begun;
        checkpoint();  // a long part checks in its stretches, too
        // Worker 0 does not wait: it returns and takes part after part, and each one checks, which
        // brings it to the fifth check.
        if (worker != 0) {
            wait_until_stopped(checkpoint);
        }
    };
    // The type matters: the exceptions that stop the other workers must not reach the caller in
    // place of range_error.
    EXPECT_THROW(sondrel::run_parts(100'000, 3, interrupting, slow), std::range_error);
    EXPECT_LT(begun.load(), std::size_t{100'000});
}

std::vector<std::int64_t> irregular_times(std::size_t count) {
    std::mt19937_64 random(9);  // NOLINT(bugprone-random-generator-seed)
    std::vector<std::int64_t> times(count);
    std::int64_t now = 0;
    for (std::int64_t& time : times) {
        // Steps of 0 to 3 keep the times from ever going down, as the rows of a span window need,
        // and the average step is 1.5.
        now += static_cast<std::int64_t>(random() % 4);  // ties among them
        time = now;
    }
    return times;
}

// Every output's bounds, listed chunk by chunk.
void list_into(sondrel::SpanCursor cursor, std::vector<std::size_t>& begins,
               std::vector<std::size_t>& ends) {
    while (!cursor.done()) {
        const sondrel::ListedBounds chunk = cursor.next();
        for (std::size_t k = 0; k < chunk.outputs(); ++k) {
            // first() is read after next() and gives the output where the chunk just listed
            // begins. The index counts from the first output of all, so cursors over separate
            // parts can fill the same arrays.
            begins[cursor.first() + k] = chunk.begin(k);
            ends[cursor.first() + k] = chunk.end(k);
        }
    }
}

TEST(Parallel, ASpanCursorsPartListsWhatTheWholeListsThere) {
    const std::vector<std::int64_t> times = irregular_times(3000);
    using sondrel::Closed;
    for (const sondrel::SpanWindow window :
         {sondrel::SpanWindow{times.data(), 10}, sondrel::SpanWindow{times.data(), 0},
          sondrel::SpanWindow{times.data(), 7, true, Closed::both},
          sondrel::SpanWindow{times.data(), 9, false, Closed::neither, 3},
          sondrel::SpanWindow{times.data(), 6, true, Closed::left}}) {
        // One output for every step-th row, starting with row 0: 3,000 rows at step 3 give 2999 /
        // 3 + 1 = 1000.
        const std::size_t outputs = (times.size() - 1) / window.step + 1;
        std::vector<std::size_t> begins(outputs), ends(outputs), part_begins(outputs),
            part_ends(outputs);
        list_into(sondrel::SpanCursor(window, times.size()), begins, ends);
        // 97 does not divide the outputs, so the last part is shorter: 3,000 outputs make 30 full
        // parts and one of 90.
        for (std::size_t first = 0; first < outputs; first += 97) {
            list_into(
                sondrel::SpanCursor(window, times.size(), first, std::min(outputs, first + 97)),
                part_begins, part_ends);
        }
        EXPECT_EQ(part_begins, begins) << window.span;
        EXPECT_EQ(part_ends, ends) << window.span;
        // Refused are a part that ends before it begins and one that runs past the last output.
        EXPECT_THROW(sondrel::SpanCursor(window, times.size(), 5, 4), std::invalid_argument);
        EXPECT_THROW(sondrel::SpanCursor(window, times.size(), 0, outputs + 1),
                     std::invalid_argument);
    }
}

// Each part's bounds, listed by a cursor over a copy of the part's rows
// alone, are what the whole cursor lists there.
void expect_parts_list_the_whole(const sondrel::SpanWindow& window, std::size_t rows,
                                 const std::vector<sondrel::SpanPart>& parts) {
    const std::size_t outputs = (rows - 1) / window.step + 1;
    std::vector<std::size_t> begins(outputs), ends(outputs), part_begins(outputs),
        part_ends(outputs);
    list_into(sondrel::SpanCursor(window, rows), begins, ends);
    std::size_t next = 0;
    for (const sondrel::SpanPart& part : parts) {
        // Parts have to follow each other without gap or overlap; together with the check of next
        // after the loop, they cover all the outputs.
        ASSERT_EQ(part.first, next);
        next = part.last;
        // A real copy, not a pointer into the full array, so a cursor that needs a row outside low
        // to high cannot quietly find it there.
        const std::vector<std::int64_t> held(window.times + part.low, window.times + part.high);
        sondrel::SpanWindow over_held = window;
        over_held.times = held.data();
        // The last argument is the row at which the held times begin. The cursor needs it to find
        // the row of each output, since first and last still count from the start of the whole.
        list_into(sondrel::SpanCursor(over_held, held.size(), part.first, part.last, part.low),
                  part_begins, part_ends);
        for (std::size_t k = part.first; k < part.last; ++k) {
            // Bounds come back relative to the held rows; adding low turns them into rows of the
            // whole.
            part_begins[k] += part.low;
            part_ends[k] += part.low;
        }
        // Output part.first belongs to row part.first * step. Held rows that begin one later would
        // not contain it, so the cursor refuses.
        EXPECT_THROW(sondrel::SpanCursor(over_held, held.size(), part.first, part.last,
                                         part.first * window.step + 1),
                     std::invalid_argument);
    }
    EXPECT_EQ(next, outputs);
    EXPECT_EQ(part_begins, begins) << window.span;
    EXPECT_EQ(part_ends, ends) << window.span;
}

TEST(Parallel, ASpanPartOverItsOwnRowsListsWhatTheWholeListsThere) {
    // Long enough for span_parts to cut the windows of step 1 into several parts. At step 3 there
    // are 50,000 outputs, and one part is accepted. The span of 30,000 covers about 20,000 rows,
    // so its parts share many rows with their neighbours.
    const std::vector<std::int64_t> times = irregular_times(150'000);
    using sondrel::Closed;
    for (const sondrel::SpanWindow window :
         {sondrel::SpanWindow{times.data(), 10}, sondrel::SpanWindow{times.data(), 0},
          sondrel::SpanWindow{times.data(), 7, true, Closed::both},
          sondrel::SpanWindow{times.data(), 9, false, Closed::neither, 3},
          sondrel::SpanWindow{times.data(), 6, true, Closed::left},
          sondrel::SpanWindow{times.data(), 30'000, true, Closed::right}}) {
        const sondrel::SpanCursor whole(window, times.size());
        std::vector<sondrel::SpanPart> short_parts;
        for (std::size_t first = 0; first < whole.outputs(); first += 97) {
            const std::size_t last = std::min(whole.outputs(), first + 97);
            // As times never go down, neither bound moves back from one output to the next, so the
            // rows of the first and last output enclose those of all between.
            short_parts.push_back(
                {first, last, whole.rows_of(first).low, whole.rows_of(last - 1).high});
        }
        expect_parts_list_the_whole(window, times.size(), short_parts);
        const std::vector<sondrel::SpanPart> parts = sondrel::span_parts(window, times.size());
        EXPECT_GT(parts.size(), window.step == 1 ? 1U : 0U) << window.span;
        expect_parts_list_the_whole(window, times.size(), parts);
    }
}

// All nine statistics of a call, one array each.
struct AllStatistics {
    std::vector<std::vector<double>> arrays;
    sondrel::RollingOutputs out;
    explicit AllStatistics(std::size_t count)
        : arrays(sondrel::kStatistics, std::vector<double>(count)) {
        for (std::size_t i = 0; i < sondrel::kStatistics; ++i) {
            // out points into the buffers owned by arrays. A copy of this struct would still write
            // to the original's arrays.
            out.to[i] = arrays[i].data();
        }
    }
};

TEST(Parallel, RollingOnSeveralThreadsGivesTheBitsOfOne) {
    constexpr std::size_t kRows = 400'000;
    std::mt19937_64 random(11);  // NOLINT(bugprone-random-generator-seed)
    std::vector<double> values(kRows);
    std::vector<std::uint64_t> keys(kRows);
    for (std::size_t i = 0; i < kRows; ++i) {
        values[i] = 1e6 + std::normal_distribution<double>(0.0, 1.0)(random);
        keys[i] = random() % 50;
    }
    values[123'456] = std::numeric_limits<double>::infinity();  // a part on the exact sums
    const std::vector<std::int64_t> times = irregular_times(kRows);
    const auto rolled = [&](std::size_t threads, int kind) {
        AllStatistics results(kRows);
        // Between two calls of the same kind, the thread count is the one thing that changes.
        const sondrel::RollingSettings settings{1, 1, threads};
        if (kind == 0) {
            sondrel::rolling(values.data(), kRows, sondrel::CountWindow{1000}, settings,
                             results.out);
        } else if (kind == 1) {
            sondrel::rolling(values.data(), kRows, sondrel::SpanWindow{times.data(), 40}, settings,
                             results.out);
        } else {
            sondrel::rolling_by_key(keys.data(), 50, values.data(), kRows, sondrel::CountWindow{20},
                                    settings, results.out);
        }
        return results.arrays;
    };
    for (const int kind : {0, 1, 2}) {
        const auto one = rolled(1, kind);
        const auto three = rolled(3, kind);
        for (std::size_t s = 0; s < sondrel::kStatistics; ++s) {
            for (std::size_t k = 0; k < kRows; ++k) {
                // Bits are needed because windows that hold the infinity have NaN among their
                // statistics, and NaN never equals itself. ASSERT stops at the first difference
                // instead of printing up to 400,000 for each statistic.
                ASSERT_EQ(bits_of(three[s][k]), bits_of(one[s][k])) << kind << " " << s << " " << k;
            }
        }
    }
}

}  // namespace
