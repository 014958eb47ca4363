#include "window_bounds.hpp"

#include <algorithm>
#include <stdexcept>

namespace sondrel {
namespace {

bool left_closed(Closed closed) { return closed == Closed::left || closed == Closed::both; }
bool right_closed(Closed closed) { return closed == Closed::right || closed == Closed::both; }

__extension__ typedef __int128 i128;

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
    const std::size_t opens_left = left_closed(window.closed) ? 1 : 0;
    const std::size_t opens_right = right_closed(window.closed) ? 0 : 1;
    outputs_ = rows == 0 ? 0 : (rows - 1) / step_ + 1;
    lift_ = length + 1;
    below_ = lift_ + 1 + offset - length - opens_left;
    above_ = lift_ + 1 + offset - opens_right;
    longest_ = std::min(rows, length + opens_left - opens_right);
}

std::size_t ListedBounds::longest(std::size_t first, std::size_t last) const {
    std::size_t longest = 0;
    for (std::size_t k = first; k < last; ++k) {
        longest = std::max(longest, ends_[k] > begins_[k] ? ends_[k] - begins_[k] : 0);
    }
    return longest;
}

// Row j is in row i's window from the left when t_j > t_i - span (>= with
// the left end closed), centred: t_j > t_i - span / 2 (>=); in doubled units,
// so that half a span is whole. Uncentred, the window ends at its own row
// (right end closed) or before the first row of its time; centred, before the
// first row whose time passes t_i + span / 2 (reaches it, with the right end
// open).
SpanBounds span_bounds(const SpanWindow& window, std::size_t rows) {
    if (window.span < 0 || window.step == 0) {
        throw std::invalid_argument("rolling: the span must not be negative, the step 1 or more");
    }
    const std::int64_t* t = window.times;
    const bool left = left_closed(window.closed), right = right_closed(window.closed);
    const i128 reach = window.center ? i128{window.span} : 2 * i128{window.span};
    SpanBounds bounds;
    const std::size_t outputs = rows == 0 ? 0 : (rows - 1) / window.step + 1;
    bounds.begins.reserve(outputs);
    bounds.ends.reserve(outputs);
    std::size_t begin = 0, end = 0;
    for (std::size_t i = 0; i < rows; ++i) {
        while (begin < i && (left ? 2 * (i128{t[i]} - t[begin]) > reach
                                  : 2 * (i128{t[i]} - t[begin]) >= reach)) {
            ++begin;
        }
        if (!window.center) {
            end = right ? i + 1 : (i > 0 && t[end] == t[i] ? end : i);
        } else {
            const i128 bound = 2 * i128{t[i]} + window.span;
            while (end < rows && (right ? 2 * i128{t[end]} <= bound : 2 * i128{t[end]} < bound)) {
                ++end;
            }
        }
        if (i % window.step == 0) {
            bounds.begins.push_back(begin);
            bounds.ends.push_back(end);
        }
    }
    return bounds;
}

}  // namespace sondrel
