// A sliding window whose mean and standard error are exact functions of its
// contents, updated in time proportional to the batch, not the window.
//
// The sum and the sum of squares of the finite samples are held exactly, in
// fixed-point accumulators wide enough for any double and any square of one;
// a sample leaves the window by adding its negation. NaN and infinities are
// counted apart. So:
//   mean()            is (exact sum) / n rounded once, to nearest even;
//   standard_error()  is sqrt(D / n / n) rounded once, where
//                     D = sum of squares - sum * sum / n, exactly;
// both depend on the window's contents alone, not on the order or batching
// that brought them in. An empty window gives 0.0 and 0.0. With a NaN, or with
// both infinities, the mean is NaN; with one infinity it is that infinity. The
// standard error is NaN whenever a NaN or an infinity is in the window.
//
// Use one window from one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sondrel {

// An exact sum of terms m * 2^e (m an integer below 2^128, e at least the
// accumulator's lowest exponent), in 32-bit digits held in 64-bit words so
// that carries wait until the value is read.
class ExactSum {
   public:
    ExactSum(int lowest_exponent, int highest_bit);

    void add(unsigned long long high, unsigned long long low, int exponent, bool negative);
    void clear();

    // The value as a sign and a magnitude: little-endian 32-bit digits without
    // leading or trailing zero digits, in units of 2^exponent.
    struct Scaled {
        std::vector<std::uint32_t> digits;
        int exponent;
    };
    bool negative() const;
    Scaled magnitude() const;

    // The magnitude as little-endian bytes, and back: the exact state.
    std::string to_bytes() const;
    void from_bytes(const std::string& bytes, bool negative);

   private:
    void normalize() const;

    // The value is (negated_ ? -1 : 1) * sum of digits_[i] * 2^(32 i + lowest).
    // Only digits from lowest_digit_ to highest_digit_ were touched.
    int lowest_exponent_;
    mutable std::vector<std::int64_t> digits_;
    mutable bool negated_ = false;
    mutable bool dirty_ = false;
    mutable std::size_t lowest_digit_;
    mutable std::size_t highest_digit_ = 0;
    mutable std::size_t adds_since_normalized_ = 0;
};

class ExactWindow {
   public:
    // size >= 1 keeps the newest `size` samples; 0 keeps every sample and
    // stores none of them.
    explicit ExactWindow(std::size_t size);

    // Takes the batch whole or, when it throws, not at all: std::bad_alloc
    // when the ring cannot grow, std::overflow_error when a window of size 0
    // would count 2^64 samples or more.
    void update(const double* samples, std::size_t count);
    void update(const std::vector<double>& samples) { update(samples.data(), samples.size()); }

    double mean() const;
    double standard_error() const;

    std::size_t size() const { return size_; }
    // Samples in the window: at most size(), or all so far when size() is 0.
    std::uint64_t count() const { return count_; }
    // The samples in the window, oldest first (none when size() is 0).
    std::vector<double> values() const;
    void reset();

    // The exact state of a window of size 0, for saving and restoring it;
    // a window of another size is restored by feeding it values().
    // from_state takes whatever state() gives, and throws
    // std::invalid_argument for a state that no samples could have made.
    struct State {
        std::uint64_t count;
        std::uint64_t nans, positive_infinities, negative_infinities;
        bool sum_negative;
        std::string sum, squares;
    };
    State state() const;
    static ExactWindow from_state(const State& state);

   private:
    void add(double x, bool negative);
    void make_room(std::size_t count);

    std::size_t size_;
    std::vector<double> ring_;
    std::size_t oldest_ = 0;
    std::uint64_t count_ = 0;
    std::uint64_t nans_ = 0, positive_infinities_ = 0, negative_infinities_ = 0;
    ExactSum sum_, squares_;
};

}  // namespace sondrel
