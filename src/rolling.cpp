#include "rolling.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "exact_window.hpp"
#include "natural.hpp"

namespace sondrel {
namespace {

__extension__ typedef __int128 i128;

// Positions are computed a block at a time; each block first checks whether
// its samples fit the integer path below.
constexpr std::size_t kShortestBlock = 1024;

// --- the integer path ------------------------------------------------------------------
//
// When every sample of a block's windows is finite and the block's set bits
// span few binades, each sample is an integer X = x / 2^e0 below 2^62 in
// magnitude (e0: the lowest set bit among them), and the sums slide exactly:
// S = ΣX in 128 bits, and Q = ΣX^2 modulo 2^128. The window's D' = nQ - S^2
// = n Σ(X - mean)^2 is at most (n R)^2 / 4 for the range R of the X, so when
// n R < 2^64 it is below 2^126 and the modular arithmetic gives it exactly.
// Each result is then a rounding of S / n or of sqrt(D' / m), times 2^e0:
// a double estimate, confirmed or moved by exact comparisons with the
// rounding boundaries next to it.

// What a block's samples hold: whether all are finite, the exponents of the
// lowest and highest set bits among the non-zero ones, and the extremes.
struct Reach {
    bool finite = true;
    int lowest = INT_MAX;
    int highest = INT_MIN;
    double smallest = std::numeric_limits<double>::infinity();
    double largest = -std::numeric_limits<double>::infinity();
};

Reach reach_of(const double* values, std::size_t count) {
    Reach reach;
    for (std::size_t i = 0; i < count; ++i) {
        const double x = values[i];
        std::uint64_t bits;
        std::memcpy(&bits, &x, sizeof bits);
        const auto biased = static_cast<int>((bits >> 52) & 0x7ff);
        const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
        if (biased == 0x7ff) {
            reach.finite = false;
            return reach;
        }
        reach.smallest = std::min(reach.smallest, x);
        reach.largest = std::max(reach.largest, x);
        if (biased == 0 && fraction == 0) {
            continue;
        }
        const std::uint64_t mantissa = biased == 0 ? fraction : fraction | (std::uint64_t{1} << 52);
        const int unit = biased == 0 ? -1074 : biased - 1075;
        reach.lowest = std::min(reach.lowest, unit + __builtin_ctzll(mantissa));
        reach.highest = std::max(reach.highest, unit + 63 - __builtin_clzll(mantissa));
    }
    return reach;
}

double to_double(u128 value) {
    return static_cast<double>(static_cast<std::uint64_t>(value >> 64)) * 0x1p64 +
           static_cast<double>(static_cast<std::uint64_t>(value));
}

// The rounding of a non-negative value v to a double from a normal estimate
// within a few units in the last place: `compare(mantissa, exponent, offset)`
// gives the sign of v - (4 mantissa + offset) 2^(exponent - 2), which is the
// rounding boundary above (offset 2) or below (-2, or -1 at the start of a
// binade) the double mantissa 2^exponent.
template <typename Compare>
double round_from_estimate(double estimate, Compare compare) {
    constexpr std::uint64_t kHidden = std::uint64_t{1} << 52;
    std::uint64_t bits;
    std::memcpy(&bits, &estimate, sizeof bits);
    std::uint64_t mantissa = (bits & (kHidden - 1)) | kHidden;
    int exponent = static_cast<int>(bits >> 52) - 1075;
    for (;;) {
        const int above = compare(mantissa, exponent, 2);
        if (above > 0) {
            if (++mantissa == 2 * kHidden) {
                mantissa = kHidden;
                ++exponent;
            }
            continue;
        }
        const int below = compare(mantissa, exponent, mantissa == kHidden ? -1 : -2);
        if (below < 0) {
            if (mantissa-- == kHidden) {
                mantissa = 2 * kHidden - 1;
                --exponent;
            }
            continue;
        }
        // On a boundary: ties to even.
        if ((above == 0 || below == 0) && (mantissa & 1U) != 0) {
            mantissa = above == 0 ? mantissa + 1 : mantissa - 1;
        }
        return std::ldexp(static_cast<double>(mantissa), exponent);
    }
}

// The sign of a - b, for a and b given modulo 2^128 whose true difference
// lies within 2^127 of 0.
int sign_of_difference(u128 a, u128 b) {
    const auto difference = static_cast<i128>(a - b);
    return difference > 0 ? 1 : difference < 0 ? -1 : 0;
}

// a * 2^shift modulo 2^128, for a shift of 0 or more.
u128 scaled(u128 a, int shift) { return shift >= 128 ? 0 : a << static_cast<unsigned>(shift); }

// S / n rounded once, for |S| below 2^84 and n below 2^21.
double rounded_quotient(i128 sum, std::uint64_t n, double inverse) {
    if (sum == 0) {
        return 0.0;
    }
    const u128 magnitude = sum < 0 ? static_cast<u128>(-sum) : static_cast<u128>(sum);
    // S / n against (4 m + offset) 2^(e - 2): S 2^(2 - e) against (4 m + offset) n,
    // with the power of two on whichever side keeps both whole.
    const double rounded = round_from_estimate(
        to_double(magnitude) * inverse, [&](std::uint64_t m, int e, int offset) {
            const u128 boundary = static_cast<u128>(4 * m + static_cast<std::uint64_t>(offset)) * n;
            return e <= 2 ? sign_of_difference(scaled(magnitude, 2 - e), boundary)
                          : sign_of_difference(magnitude, scaled(boundary, e - 2));
        });
    return sum < 0 ? -rounded : rounded;
}

// sqrt(D / m) rounded once, for D below 2^126 and m below 2^63. Both sides of
// each comparison are squares near 2^173 at most, computed modulo 2^128:
// the estimate is within a few units, so their difference is below 2^125.
double rounded_root(u128 deviations, std::uint64_t m, double inverse) {
    if (deviations == 0) {
        return 0.0;
    }
    return round_from_estimate(
        std::sqrt(to_double(deviations) * inverse), [&](std::uint64_t mantissa, int e, int offset) {
            const u128 boundary = 4 * mantissa + static_cast<std::uint64_t>(offset);
            const u128 squared = boundary * boundary * m;
            return 2 * e <= 4 ? sign_of_difference(scaled(deviations, 4 - 2 * e), squared)
                              : sign_of_difference(deviations, scaled(squared, 2 * e - 4));
        });
}

// The divisors of a window of n samples and their inverses, for the estimates.
struct Divisors {
    std::uint64_t n = 0, for_deviation = 0, for_error = 0;
    double inverse_n = 0, inverse_deviation = 0, inverse_error = 0;

    Divisors(std::uint64_t count, std::uint64_t ddof)
        : n(count),
          for_deviation(count > ddof ? count * (count - ddof) : 0),
          for_error(count * count * count),
          inverse_n(1.0 / static_cast<double>(count)),
          inverse_deviation(1.0 / static_cast<double>(for_deviation)),
          inverse_error(1.0 / static_cast<double>(for_error)) {}
};

class IntegerBlock {
   public:
    // False when the samples do not fit the integer path.
    bool fits(const double* values, std::size_t count, std::size_t window) {
        if (window >= (std::size_t{1} << 21)) {  // n^3 must stay below 2^63
            return false;
        }
        const Reach reach = reach_of(values, count);
        if (!reach.finite) {
            return false;
        }
        if (reach.lowest > reach.highest) {  // all zeros
            scale_ = unscale_ = 1.0;
            return true;
        }
        // 2^e0 and 2^-e0 are normal doubles, and so are the results: the
        // mean is 0 or at least 2^(e0 - 21), a root 0 or at least 2^(e0 - 32).
        if (reach.lowest < -990 || reach.lowest > 1000 || reach.highest - reach.lowest >= 62) {
            return false;
        }
        unscale_ = std::ldexp(1.0, reach.lowest);
        scale_ = std::ldexp(1.0, -reach.lowest);
        const auto range =
            static_cast<std::uint64_t>(integer(reach.largest) - integer(reach.smallest));
        return static_cast<u128>(range) * window < (u128{1} << 64);
    }

    void run(const double* values, std::size_t history, std::size_t count, std::size_t window,
             std::uint64_t ddof, std::size_t offset, const RollingOutputs& out) {
        for (std::size_t i = 0; i < history; ++i) {
            add(integer(values[i]));
        }
        Divisors divisors(0, ddof);
        for (std::size_t i = history; i < count; ++i) {
            add(integer(values[i]));
            if (i >= window) {
                remove(integer(values[i - window]));
            }
            const std::uint64_t n = std::min<std::uint64_t>(offset + i + 1, window);
            if (n != divisors.n) {
                divisors = Divisors(n, ddof);
            }
            write(divisors, out, i - history);
        }
    }

   private:
    std::int64_t integer(double x) const { return static_cast<std::int64_t>(x * scale_); }
    void add(std::int64_t x) {
        sum_ += x;
        squares_ += static_cast<u128>(static_cast<i128>(x) * x);
    }
    void remove(std::int64_t x) {
        sum_ -= x;
        squares_ -= static_cast<u128>(static_cast<i128>(x) * x);
    }

    void write(const Divisors& divisors, const RollingOutputs& out, std::size_t at) const {
        const u128 magnitude = sum_ < 0 ? static_cast<u128>(-sum_) : static_cast<u128>(sum_);
        const u128 deviations = divisors.n * squares_ - magnitude * magnitude;
        out.mean[at] = rounded_quotient(sum_, divisors.n, divisors.inverse_n) * unscale_;
        out.standard_deviation[at] =
            divisors.for_deviation == 0
                ? std::numeric_limits<double>::quiet_NaN()
                : rounded_root(deviations, divisors.for_deviation, divisors.inverse_deviation) *
                      unscale_;
        out.standard_error[at] =
            rounded_root(deviations, divisors.for_error, divisors.inverse_error) * unscale_;
    }

    double scale_ = 1.0, unscale_ = 1.0;
    i128 sum_ = 0;
    u128 squares_ = 0;
};

// --- the exact path, for every other block ------------------------------------------------

void run_exactly(const double* values, std::size_t history, std::size_t count, std::size_t window,
                 std::uint64_t ddof, const RollingOutputs& out) {
    ExactWindow exact(window);
    exact.update(values, history);
    for (std::size_t i = history; i < count; ++i) {
        exact.update(values + i, 1);
        out.mean[i - history] = exact.mean();
        out.standard_deviation[i - history] = exact.standard_deviation(ddof);
        out.standard_error[i - history] = exact.standard_error();
    }
}

RollingOutputs advanced(const RollingOutputs& out, std::size_t by) {
    return {out.mean + by, out.standard_deviation + by, out.standard_error + by};
}

}  // namespace

void rolling(const double* values, std::size_t count, std::size_t window, std::uint64_t ddof,
             const RollingOutputs& out, std::size_t first) {
    if (window == 0) {
        throw std::invalid_argument("rolling: the window must hold at least one sample");
    }
    if (first > count) {
        throw std::invalid_argument("rolling: the first position is beyond the values");
    }
    // A window longer than the values gives what one as long as them gives.
    window = std::min(window, std::max<std::size_t>(count, 1));
    const std::size_t block = std::max(window, kShortestBlock);
    for (std::size_t begin = first; begin < count;) {
        const std::size_t end = count - begin > block ? begin + block : count;
        // The block's windows reach back window - 1 samples before it.
        const std::size_t start = begin + 1 > window ? begin + 1 - window : 0;
        const RollingOutputs block_out = advanced(out, begin - first);
        IntegerBlock integers;
        if (integers.fits(values + start, end - start, window)) {
            integers.run(values + start, begin - start, end - start, window, ddof, start,
                         block_out);
        } else {
            run_exactly(values + start, begin - start, end - start, window, ddof, block_out);
        }
        begin = end;
    }
}

void rolling_by_key(const std::uint64_t* keys, std::size_t key_count, const double* values,
                    std::size_t count, std::size_t window, std::uint64_t ddof,
                    const RollingOutputs& out) {
    if (window == 0) {
        throw std::invalid_argument("rolling: the window must hold at least one sample");
    }
    // Each key's rows, in input order, by a counting sort.
    std::vector<std::size_t> starts(key_count + 1, 0);
    for (std::size_t i = 0; i < count; ++i) {
        if (keys[i] >= key_count) {
            throw std::invalid_argument("rolling_by_key: a key is not below the count of keys");
        }
        ++starts[keys[i] + 1];
    }
    std::size_t longest = 0;
    for (std::size_t key = 0; key < key_count; ++key) {
        longest = std::max(longest, starts[key + 1]);
        starts[key + 1] += starts[key];
    }
    std::vector<std::size_t> rows(count);
    std::vector<std::size_t> next(starts.begin(), starts.end() - 1);
    for (std::size_t i = 0; i < count; ++i) {
        rows[next[keys[i]]++] = i;
    }
    std::vector<double> scratch(4 * longest);
    const RollingOutputs gathered{scratch.data() + longest, scratch.data() + 2 * longest,
                                  scratch.data() + 3 * longest};
    for (std::size_t key = 0; key < key_count; ++key) {
        const std::size_t length = starts[key + 1] - starts[key];
        const std::size_t* key_rows = rows.data() + starts[key];
        for (std::size_t j = 0; j < length; ++j) {
            scratch[j] = values[key_rows[j]];
        }
        rolling(scratch.data(), length, window, ddof, gathered);
        for (std::size_t j = 0; j < length; ++j) {
            out.mean[key_rows[j]] = gathered.mean[j];
            out.standard_deviation[key_rows[j]] = gathered.standard_deviation[j];
            out.standard_error[key_rows[j]] = gathered.standard_error[j];
        }
    }
}

}  // namespace sondrel
