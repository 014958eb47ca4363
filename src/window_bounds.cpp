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

// The bounds of output k, row k * step, after those of the output before.
void SpanCursor::list(std::size_t k) {
    const std::int64_t* t = window_.times;
    const std::size_t i = k * window_.step;
    while (begin_ < i && distance(t[begin_], t[i]) >= left_reach_) {
        ++begin_;
    }
    if (right_closed_ && !window_.center) {
        end_ = i + 1;
    } else if (!window_.center) {
        while (end_ < i && t[end_] < t[i]) {
            ++end_;
        }
    } else {
        while (end_ < rows_ && (t[end_] < t[i] || distance(t[i], t[end_]) < right_reach_)) {
            ++end_;
        }
    }
    begins_.push_back(begin_);
    ends_.push_back(end_);
}

ListedBounds SpanCursor::next() {
    constexpr std::size_t kLeast = std::size_t{1} << 16;
    begins_.clear();
    ends_.clear();
    first_ = next_output_;
    for (; next_output_ < outputs_; ++next_output_) {
        const std::size_t listed = next_output_ - first_;
        if (listed >= kLeast &&
            ends_.back() - ends_.front() >=
                4 * (ends_.front() - std::min(begins_.front(), ends_.front()))) {
            break;
        }
        list(next_output_);
    }
    return {begins_.data(), ends_.data(), begins_.size()};
}

}  // namespace sondrel
