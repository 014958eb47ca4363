// libFuzzer harness of the exact window against a slow exact model: after
// every batch, GMP's rationals over the window's contents must show that the
// mean is the exact mean and the standard error sqrt(D / n / n), each
// rounded to nearest. The library is built with SONDREL_CHECK_FAST_PATHS
// here, so that every query also checks its fast path against the exact one.
// Batches of small half-integers aim at ties, where the fast paths give up.
// Then rolling statistics over every sample fed, asked for together and each
// alone, must equal, at each position, those of an exact window fed one
// sample at a time.
#include <gmp.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <vector>

#include "exact_window.hpp"
#include "rolling.hpp"

namespace {

// An exact rational, freed on scope exit.
struct Rational {
    mpq_t value;
    Rational() { mpq_init(value); }
    explicit Rational(double x) : Rational() { mpq_set_d(value, x); }
    Rational(const Rational&) = delete;
    Rational& operator=(const Rational&) = delete;
    ~Rational() { mpq_clear(value); }
};

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// The gap above |x|, or below it at the largest double.
double ulp(double x) {
    const double magnitude = std::fabs(x);
    const double above = std::nextafter(magnitude, std::numeric_limits<double>::infinity());
    return std::isinf(above) ? magnitude - std::nextafter(magnitude, 0.0) : above - magnitude;
}

// |exact - got| <= bound * ulp(got), in exact arithmetic.
bool within(const Rational& exact, double got, double bound) {
    Rational difference(got);
    mpq_sub(difference.value, difference.value, exact.value);
    mpq_abs(difference.value, difference.value);
    Rational allowed(ulp(got));
    Rational factor(bound);
    mpq_mul(allowed.value, allowed.value, factor.value);
    return mpq_cmp(difference.value, allowed.value) <= 0;
}

void check(const sondrel::ExactWindow& window, const std::deque<double>& contents) {
    std::size_t specials = 0;
    for (const double x : contents) {
        specials += std::isfinite(x) ? 0 : 1;
    }
    if (specials != 0) {
        require(std::isnan(window.standard_error()));
        return;
    }
    if (contents.empty()) {
        require(window.mean() == 0.0 && window.standard_error() == 0.0);
        return;
    }
    Rational sum, squares, n;
    for (const double x : contents) {
        Rational term(x);
        mpq_add(sum.value, sum.value, term.value);
        mpq_mul(term.value, term.value, term.value);
        mpq_add(squares.value, squares.value, term.value);
    }
    mpq_set_ui(n.value, contents.size(), 1);
    Rational mean;
    mpq_div(mean.value, sum.value, n.value);
    // Rounded to nearest: within half an ulp of the result.
    require(within(mean, window.mean(), 0.5));
    require(std::isinf(window.sum()) || within(sum, window.sum(), 0.5));
    // (D / n^2) = (squares - sum * mean) / n^2; rounded to nearest, the
    // result r must satisfy (r - ulp / 2)^2 <= D / n^2 <= (r + ulp / 2)^2.
    Rational variance;
    mpq_mul(variance.value, sum.value, mean.value);
    mpq_sub(variance.value, squares.value, variance.value);
    mpq_div(variance.value, variance.value, n.value);
    require(std::isinf(window.variance(0)) || within(variance, window.variance(0), 0.5));
    mpq_div(variance.value, variance.value, n.value);
    const double error = window.standard_error();
    // The gaps to the neighbours, halved: below a power of two the one
    // under it is half as wide.
    const double below = error - std::nextafter(error, 0.0);
    const double above = std::nextafter(error, std::numeric_limits<double>::infinity()) - error;
    Rational low(error), high(error), gap_below(below), gap_above(above);
    mpq_div_2exp(gap_below.value, gap_below.value, 1);  // halved exactly, subnormal gaps too
    mpq_div_2exp(gap_above.value, gap_above.value, 1);
    mpq_sub(low.value, low.value, gap_below.value);
    mpq_add(high.value, high.value, gap_above.value);
    if (mpq_sgn(low.value) < 0) {
        mpq_set_ui(low.value, 0, 1);
    }
    mpq_mul(low.value, low.value, low.value);
    mpq_mul(high.value, high.value, high.value);
    require(mpq_cmp(low.value, variance.value) <= 0 && mpq_cmp(variance.value, high.value) <= 0);
}

bool same_bits(double a, double b) {
    std::uint64_t a_bits, b_bits;
    std::memcpy(&a_bits, &a, sizeof a);
    std::memcpy(&b_bits, &b, sizeof b);
    return a_bits == b_bits;
}

// The statistics of every position, all of them in one call (statistic ==
// kStatistics), or one alone: a window that one statistic leaves to the exact
// sums takes them for all.
std::vector<std::vector<double>> rolled(const std::vector<double>& samples, std::size_t window,
                                        std::uint64_t ddof, std::size_t statistic) {
    std::vector<std::vector<double>> results(sondrel::kStatistics);
    sondrel::RollingOutputs outputs;
    for (std::size_t s = 0; s < sondrel::kStatistics; ++s) {
        if (statistic == sondrel::kStatistics || s == statistic) {
            results[s].resize(samples.size());
            outputs.to[s] = results[s].data();
        }
    }
    sondrel::rolling(samples.data(), samples.size(), sondrel::CountWindow{window}, {1, ddof},
                     outputs);
    return results;
}

// Each position's window against an exact window of its observations alone:
// NaN rows skipped, and NaN for a window of none.
void check_rolling(const std::vector<double>& samples, std::size_t window, std::uint64_t ddof) {
    std::vector<std::vector<std::vector<double>>> calls;
    for (std::size_t statistic = 0; statistic <= sondrel::kStatistics; ++statistic) {
        calls.push_back(rolled(samples, window, ddof, statistic));
    }
    for (std::size_t i = 0; i < samples.size(); ++i) {
        sondrel::ExactWindow exact(0);
        double least = 0.0, greatest = 0.0;
        for (std::size_t j = i + 1 > window ? i + 1 - window : 0; j <= i; ++j) {
            if (!std::isnan(samples[j])) {
                least = exact.count() == 0 || samples[j] <= least ? samples[j] : least;
                greatest = exact.count() == 0 || samples[j] >= greatest ? samples[j] : greatest;
                exact.update(&samples[j], 1);
            }
        }
        const double nan = std::numeric_limits<double>::quiet_NaN();
        const bool none = exact.count() == 0;
        const double expected[] = {static_cast<double>(exact.count()),
                                   none ? nan : exact.sum(),
                                   none ? nan : exact.mean(),
                                   none ? nan : exact.variance(ddof),
                                   none ? nan : exact.standard_deviation(ddof),
                                   none ? nan : exact.standard_error_of_mean(ddof),
                                   none ? nan : least,
                                   none ? nan : greatest,
                                   none ? nan : exact.standard_error()};
        for (const auto& results : calls) {
            for (std::size_t s = 0; s < sondrel::kStatistics; ++s) {
                if (!results[s].empty()) {
                    require(same_bits(results[s][i], expected[s]) ||
                            (std::isnan(results[s][i]) && std::isnan(expected[s])));
                }
            }
        }
    }
}

}  // namespace

// Input: a window size byte, then batches: a length byte and that many
// samples, doubles of 8 bytes each, or when the length byte's top bit is set,
// half-integers of one signed byte each.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const std::size_t window_size = data[0] % 9;
    sondrel::ExactWindow window(window_size);
    std::deque<double> contents;
    std::vector<double> fed;
    std::size_t at = 1;
    while (at < size) {
        const std::size_t wanted = data[at] % 8;
        const std::size_t width = (data[at] & 0x80U) != 0 ? 1 : 8;
        ++at;
        const std::size_t length = std::min(wanted, (size - at) / width);
        std::vector<double> batch(length);
        for (std::size_t i = 0; i < length; ++i) {
            if (width == 1) {
                batch[i] = static_cast<std::int8_t>(data[at + i]) / 2.0;
            } else {
                std::memcpy(&batch[i], data + at + 8 * i, 8);
            }
        }
        at += width * length;
        window.update(batch);
        fed.insert(fed.end(), batch.begin(), batch.end());
        contents.insert(contents.end(), batch.begin(), batch.end());
        while (window_size != 0 && contents.size() > window_size) {
            contents.pop_front();
        }
        check(window, contents);
        if (window_size != 0) {
            require(window.values() == std::vector<double>(contents.begin(), contents.end()) ||
                    std::any_of(contents.begin(), contents.end(),
                                [](double x) { return std::isnan(x); }));
        }
    }
    check_rolling(fed, window_size == 0 ? 3 : window_size, data[0] / 9 % 3);
    return 0;
}
