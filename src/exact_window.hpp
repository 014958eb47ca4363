// A sliding window whose mean and standard error are exact functions of its
// contents, updated in time proportional to the batch, not the window.
//
// The sum and the sum of squares of the finite samples are held exactly, in
// fixed-point accumulators wide enough for any double and any square of one;
// a sample leaves the window by adding its negation. NaN and infinities are
// counted apart. So, each rounded once, to nearest even:
//   sum()             is the exact sum;
//   mean()            (exact sum) / n;
//   standard_error()  sqrt(D / n / n);
//   variance(ddof)    D / (n - ddof), and
//   standard_deviation(ddof)  sqrt(D / (n - ddof)), both NaN when n <= ddof,
//   standard_error_of_mean(ddof)  sqrt(D / (n - ddof) / n), likewise,
//                     where D = sum of squares - sum * sum / n, exactly;
// all depend on the window's contents alone, not on the order or batching
// that brought them in. An empty window gives 0.0 for the sum, the mean and
// the standard error. With a NaN, or with both infinities, the sum and the
// mean are NaN; with one infinity they are that infinity. The others are NaN
// whenever a NaN or an infinity is in the window. No result depends on the caller's floating-point
// environment: the roots compute in the default one and give the caller's back.
//
// Use one window from one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "exact_sum.hpp"

namespace sondrel {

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
    // For a window of size 0: takes out samples that update() put in (others
    // leave a state that no samples make). Throws std::logic_error for a
    // window of another size, or for more samples than it counts.
    void remove(const double* samples, std::size_t count);

    double sum() const;
    double mean() const;
    double standard_error() const;
    double variance(std::uint64_t ddof) const;
    double standard_deviation(std::uint64_t ddof) const;
    // sqrt(D / (n - ddof) / n), NaN when n <= ddof: standard_error() is this
    // at ddof 0.
    double standard_error_of_mean(std::uint64_t ddof) const;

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
    // The range of exponents that a run of adds wrote at, marked in the sums
    // once for the run.
    struct Exponents {
        int lowest = std::numeric_limits<int>::max();
        int highest = std::numeric_limits<int>::min();
    };
    void add(double x, bool leaving, Exponents& exponents);
    void mark(const Exponents& exponents);
    void slide(const double* samples, std::size_t count, Exponents& exponents);
    void make_room(std::size_t count);
    // Each query first from the accumulators' leading bits, which decide it
    // almost always (the mean always); then, if needed, from every digit.
    bool special(double& result) const;
    bool variance_from_leading_bits(std::uint64_t ddof, double& variance) const;
    double variance_exactly(std::uint64_t ddof) const;
    double mean_from_leading_bits() const;
    double mean_exactly() const;
    double error_in_defaults() const;
    double deviation_in_defaults(std::uint64_t ddof) const;
    double error_of_mean_in_defaults(std::uint64_t ddof) const;
    double root_of_deviations(std::uint64_t first, std::uint64_t second) const;
    bool root_from_leading_bits(std::uint64_t first, std::uint64_t second, double& root) const;
    double root_exactly(std::uint64_t first, std::uint64_t second) const;

    std::size_t size_;
    std::vector<double> ring_;
    std::size_t oldest_ = 0;
    std::uint64_t count_ = 0;
    std::uint64_t nans_ = 0, positive_infinities_ = 0, negative_infinities_ = 0;
    ExactSum sum_, squares_;
};

}  // namespace sondrel
