// Which rows each output position of a rolling computation covers: the
// window kinds compute the bounds, and the statistics' kernels slide over
// them whatever the kind.
//
// Output k covers rows begin(k) to end(k) - 1 (none when begin(k) >= end(k)),
// and both bounds never decrease as k grows, so a kernel moves each bound
// forward by any number of rows from one output to the next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sondrel {

// Which ends of a window are inside it.
enum class Closed : std::uint8_t { right, left, both, neither };

// The newest `length` rows up to each position (rows before the first are
// not there); `center` puts the position in the middle, (length - 1) / 2 rows
// after it; outputs are for positions 0, step, 2 step, ...
struct CountWindow {
    std::size_t length = 1;
    bool center = false;
    Closed closed = Closed::right;
    std::size_t step = 1;
};

// The rows whose times lie within `span` before each row's time (times in
// increasing order, span and times in one unit), or around it with `center`.
// With equal times, a row's window ends at that row.
struct SpanWindow {
    const std::int64_t* times = nullptr;
    std::int64_t span = 0;
    bool center = false;
    Closed closed = Closed::right;
    std::size_t step = 1;
};

// Outputs first to last - 1.
struct OutputRange {
    std::size_t first, last;
};

// The bounds of a count window, computed when asked.
class CountBounds {
   public:
    CountBounds(const CountWindow& window, std::size_t rows);
    // The bounds of outputs `first` to `last` - 1 alone, as outputs 0 onwards,
    // over the rows from `from` on, as rows 0 onwards: for a caller that holds
    // a part of the rows at a time. `from` is at most the first one's first
    // row; throws std::invalid_argument otherwise, or for outputs out of range.
    CountBounds part(std::size_t first, std::size_t last, std::size_t from) const;
    std::size_t outputs() const { return outputs_; }
    std::size_t step() const { return step_; }
    std::size_t begin(std::size_t k) const { return clipped((first_ + k) * step_ + below_); }
    std::size_t end(std::size_t k) const { return clipped((first_ + k) * step_ + above_); }
    // The most rows any window holds.
    std::size_t longest(std::size_t, std::size_t) const { return longest_; }
    // Outputs among `first` to `last` - 1 whose windows of two rows or more
    // each lie one row past the one before's, in the rows, when the step is
    // 1: from the second of them on, a kernel moves each bound by one row
    // without computing it. Empty for other steps.
    OutputRange steady(std::size_t first, std::size_t last) const;

   private:
    // Each bound is the position plus an offset, clipped to [0, rows], less
    // `from`; the offsets are kept shifted up by `length + 1` so that they stay
    // unsigned.
    std::size_t clipped(std::size_t shifted) const {
        return (shifted < lift_ ? 0 : shifted - lift_ > rows_ ? rows_ : shifted - lift_) - from_;
    }
    std::size_t rows_, step_, outputs_, lift_, below_, above_, longest_;
    std::size_t first_ = 0, from_ = 0;
};

// Bounds listed output by output: a view of lists that outlive it.
class ListedBounds {
   public:
    ListedBounds(const std::size_t* begins, const std::size_t* ends, std::size_t outputs)
        : begins_(begins), ends_(ends), outputs_(outputs) {}
    std::size_t outputs() const { return outputs_; }
    std::size_t begin(std::size_t k) const { return begins_[k]; }
    std::size_t end(std::size_t k) const { return ends_[k]; }
    std::size_t longest(std::size_t first, std::size_t last) const;

   private:
    const std::size_t* begins_;
    const std::size_t* ends_;
    std::size_t outputs_;
};

// Rows low to high - 1.
struct RowRange {
    std::size_t low, high;
};

// A span window's bounds, listed a chunk of outputs at a time, so that the
// lists take a few windows' room rather than two indices per row. Throws
// std::invalid_argument for a negative span or a step of 0.
class SpanCursor {
   public:
    SpanCursor(const SpanWindow& window, std::size_t rows);
    // The cursor of outputs `first` to `last` - 1 alone, numbered as among
    // all: for one part of a call that threads share. With `from`, for a
    // caller that holds a part of the rows: window.times[0] is then row
    // `from`'s time, `rows` counts the rows from there, which must reach the
    // last output's own row (SpanCursor::rows_of), and the bounds listed are
    // of those rows. Throws std::invalid_argument for outputs out of range.
    SpanCursor(const SpanWindow& window, std::size_t rows, std::size_t first, std::size_t last,
               std::size_t from = 0);
    bool done() const { return next_output_ == outputs_; }
    std::size_t outputs() const { return outputs_; }
    // The rows that output k reads: from its window's first row to past both
    // its window's last row and its own. By bisection over the times.
    RowRange rows_of(std::size_t k) const;
    // The index of the chunk's first output among all.
    std::size_t first() const { return first_; }
    // The next chunk: a multiple of 65,536 outputs that reaches four times
    // its first window's rows past that window; fewer at the end.
    ListedBounds next();

   private:
    void list(std::size_t first, std::size_t count, std::size_t* begins, std::size_t* ends);
    SpanWindow window_;
    std::size_t rows_, outputs_, from_ = 0;
    std::uint64_t left_reach_, right_reach_;
    bool right_closed_;
    std::size_t begin_ = 0, end_ = 0, next_output_ = 0, first_ = 0;
    std::vector<std::size_t> begins_, ends_;
};

}  // namespace sondrel
