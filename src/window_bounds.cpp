#include "window_bounds.hpp"

#include <algorithm>
#include <stdexcept>

namespace sondrel {
namespace {

bool left_closed(Closed closed) { return closed == Closed::left || closed == Closed::both; }
bool right_closed(Closed closed) { return closed == Closed::right || closed == Closed::both; }

// How far `to` lies after `from`, for to >= from: below 2^64 whatever the
// two are.
std::uint64_t distance(std::int64_t from, std::int64_t to) {
    return static_cast<std::uint64_t>(to) - static_cast<std::uint64_t>(from);
}

// The first row from `begin` on, up to row i, whose time lies less than
// `reach` before row i's. Four rows are weighed at once, without a branch
// on each: the bound moves by a row or two per output, irregularly, and
// times are sorted, so that the rows that leave come first.
std::size_t advanced(const std::int64_t* t, std::size_t begin, std::size_t i, std::uint64_t reach) {
    const auto leaves = [t, i, reach](std::size_t row) {
        return static_cast<std::size_t>(distance(t[row], t[i]) >= reach);
    };
    while (i - begin >= 4) {
        const std::size_t leaving =
            leaves(begin) + leaves(begin + 1) + leaves(begin + 2) + leaves(begin + 3);
        begin += leaving;
        if (leaving < 4) {
            return begin;
        }
    }
    while (begin < i && leaves(begin) != 0) {
        ++begin;
    }
    return begin;
}

}  // namespace

// Position p covers rows p + 1 + offset - length (one more with the left end
// closed) to p + offset (one less with the right end open), offset being
// (length - 1) / 2 when centred. A length beyond 2 rows + 3 covers what that
// one covers, centred or not, and keeps the sums below from overflowing.
CountBounds::CountBounds(const CountWindow& window, std::size_t rows)
    : rows_(rows), step_(window.step) {
    if (window.length == 0 || window.step == 0) {
        throw std::invalid_argument("rolling: the window and the step must be 1 or more");
    }
    const std::size_t length = std::min(window.length, 2 * rows + 4);
    const std::size_t offset = window.center ? (length - 1) / 2 : 0;
    const std::size_t one_more_left = left_closed(window.closed) ? 1 : 0;
    const std::size_t one_less_right = right_closed(window.closed) ? 0 : 1;
    outputs_ = rows == 0 ? 0 : (rows - 1) / step_ + 1;
    lift_ = length + 1;
    below_ = lift_ + 1 + offset - length - one_more_left;
    above_ = lift_ + 1 + offset - one_less_right;
    longest_ = std::min(rows, length + one_more_left - one_less_right);
}

OutputRange CountBounds::steady(std::size_t first, std::size_t last) const {
    // Both bounds are unclipped where first_ + k + below_ >= lift_ and
    // first_ + k + above_ <= rows_ + lift_.
    if (step_ != 1 || above_ < below_ + 2 || rows_ + lift_ < above_ + first_) {
        return {last, last};
    }
    const std::size_t low =
        std::clamp<std::size_t>(lift_ > below_ + first_ ? lift_ - below_ - first_ : 0, first, last);
    return {low, std::clamp<std::size_t>(rows_ + lift_ - above_ - first_ + 1, low, last)};
}

CountBounds CountBounds::part(std::size_t first, std::size_t last, std::size_t from) const {
    if (first > last || last > outputs_ ||
        (first < last && from > std::min(begin(first), end(first)))) {
        throw std::invalid_argument("rolling: a part of the outputs out of range");
    }
    CountBounds part = *this;
    part.first_ += first;
    part.from_ += from;
    part.outputs_ = last - first;
    return part;
}

std::size_t ListedBounds::longest(std::size_t first, std::size_t last) const {
    std::size_t longest = 0;
    for (std::size_t k = first; k < last; ++k) {
        longest = std::max(longest, ends_[k] > begins_[k] ? ends_[k] - begins_[k] : 0);
    }
    return longest;
}

// Row j is in row i's window from the left when t_j > t_i - span (>= with
// the left end closed), centred: t_j > t_i - span / 2 (>=); so when t_i - t_j
// is below a reach, rounded for half a span. Uncentred, the window ends at its
// own row (right end closed) or before the first row of its time; centred,
// before the first row whose time passes t_i + span / 2 (reaches it, with the
// right end open).
SpanCursor::SpanCursor(const SpanWindow& window, std::size_t rows)
    : window_(window),
      rows_(rows),
      outputs_(window.step == 0 || rows == 0 ? 0 : (rows - 1) / window.step + 1),
      right_closed_(right_closed(window.closed)) {
    if (window.span < 0 || window.step == 0) {
        throw std::invalid_argument("rolling: the span must not be negative, the step 1 or more");
    }
    const auto span = static_cast<std::uint64_t>(window.span);
    // 2 d < span is d < (span + 1) / 2, and 2 d <= span is d < span / 2 + 1.
    const auto half_reach = [span](bool closed) { return closed ? span / 2 + 1 : (span + 1) / 2; };
    const bool left = left_closed(window.closed);
    left_reach_ = window.center ? half_reach(left) : span + (left ? 1 : 0);
    right_reach_ = half_reach(right_closed_);
}

// Starts at output `first` with the bounds of its row's window as the cursor
// would find them from the first row held: the first row within the reach
// before it, and the first row of its time, from which the end moves on as
// from an earlier one.
SpanCursor::SpanCursor(const SpanWindow& window, std::size_t rows, std::size_t first,
                       std::size_t last, std::size_t from)
    : SpanCursor(window, rows) {
    const std::size_t step = window.step;
    const std::size_t first_held = from / step + (from % step != 0 ? 1 : 0);
    const std::size_t past_held = from + rows == 0 ? 0 : (from + rows - 1) / step + 1;
    if (first > last || last > past_held || (first < last && first < first_held)) {
        throw std::invalid_argument("rolling: a part of the outputs out of range");
    }
    outputs_ = last;
    next_output_ = first_ = first;
    from_ = from;
    if (first == last) {
        return;
    }
    const std::int64_t* t = window.times;
    const std::size_t i = first * step - from;
    const std::uint64_t reach = left_reach_;
    begin_ = static_cast<std::size_t>(std::partition_point(t, t + i,
                                                           [t, i, reach](const std::int64_t& row) {
                                                               return distance(row, t[i]) >= reach;
                                                           }) -
                                      t);
    end_ = static_cast<std::size_t>(
        std::partition_point(t, t + i, [t, i](const std::int64_t& row) { return row < t[i]; }) - t);
}

// A centred window's end is the first row after its own that the right
// reach leaves out; any other window ends at or before the row after its own.
RowRange SpanCursor::rows_of(std::size_t k) const {
    const std::int64_t* t = window_.times;
    const std::size_t i = k * window_.step - from_;
    const std::uint64_t left_reach = left_reach_, right_reach = right_reach_;
    const auto low = std::partition_point(t, t + i, [t, i, left_reach](const std::int64_t& row) {
        return distance(row, t[i]) >= left_reach;
    });
    const std::int64_t* high = t + i + 1;
    if (window_.center) {
        high = std::partition_point(high, t + rows_, [t, i, right_reach](const std::int64_t& row) {
            return row < t[i] || distance(t[i], row) < right_reach;
        });
    }
    return {static_cast<std::size_t>(low - t), static_cast<std::size_t>(high - t)};
}

// The bounds of outputs `first` onwards, rows first * step, (first + 1) * step,
// ..., after those of the output before, into begins[0..count) and
// ends[0..count), in one loop that keeps the cursor's state in locals, where
// the stores to the lists cannot change it.
void SpanCursor::list(std::size_t first, std::size_t count, std::size_t* begins,
                      std::size_t* ends) {
    const std::int64_t* t = window_.times;
    const std::size_t step = window_.step;
    const std::uint64_t left_reach = left_reach_, right_reach = right_reach_;
    std::size_t begin = begin_, end = end_;
    for (std::size_t j = 0, i = first * step - from_; j < count; ++j, i += step) {
        begin = advanced(t, begin, i, left_reach);
        if (window_.center) {
            while (end < rows_ && (t[end] < t[i] || distance(t[i], t[end]) < right_reach)) {
                ++end;
            }
        } else if (right_closed_) {
            end = i + 1;
        } else {
            while (end < i && t[end] < t[i]) {
                ++end;
            }
        }
        begins[j] = begin;
        ends[j] = end;
    }
    begin_ = begin;
    end_ = end;
}

// Lists a batch of outputs at a time until there are kLeast of them and they
// reach four times the first window's rows past that window.
ListedBounds SpanCursor::next() {
    constexpr std::size_t kLeast = std::size_t{1} << 16;
    first_ = next_output_;
    std::size_t listed = 0;
    while (next_output_ < outputs_ &&
           (listed < kLeast ||
            ends_[listed - 1] - ends_[0] < 4 * (ends_[0] - std::min(begins_[0], ends_[0])))) {
        const std::size_t count = std::min(kLeast, outputs_ - next_output_);
        if (begins_.size() < listed + count) {
            begins_.resize(listed + count);
            ends_.resize(listed + count);
        }
        list(next_output_, count, begins_.data() + listed, ends_.data() + listed);
        listed += count;
        next_output_ += count;
    }
    return {begins_.data(), ends_.data(), listed};
}

}  // namespace sondrel
