// Sums in pairs of doubles, internal, included by rolling.cpp alone: the
// arithmetic of the path for observations whose set bits span too many
// binades for the integer paths (and, where the outputs are rounded in lanes,
// for those that span 62 binades or more), with a bound on each estimate's
// error, and the rounding of an estimate to a double where the bound shows
// it to be the rounding of the exact value.
//
// Rounding to nearest, each operation is exact or rounds by at most u = 2^-53
// of its result, as long as nothing overflows and nothing leaves the normal
// range: the caller scales the values to below 2^480 in magnitude and takes
// those below 2^-400 for 0 (kFlushed), and windows hold at most 2^14 of
// them, so no sum, square or product below reaches 2^1000, and the squares
// and their parts stay normal (below it, every operation would also take a
// slow path in hardware). Where cancellation leaves a difference small
// enough that a product of it underflows, kSlack, in each bound that a
// product enters, covers the bits lost.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace sondrel {
namespace {

// An unevaluated sum high + low.
struct Pair {
    double high = 0, low = 0;
};

// a + b exactly, as its rounding and the rounding's error (Knuth).
inline Pair two_sum(double a, double b) {
    const double sum = a + b;
    const double b_part = sum - a;
    return {sum, (a - (sum - b_part)) + (b - b_part)};
}

// A pair with high the rounding of high + low.
inline Pair normalized(const Pair& a) { return two_sum(a.high, a.low); }

// a as the rounding of its leading 26 bits and the rest, whose magnitude is at
// most half a unit of the 26th bit: both have 26 significant bits at most,
// so that products of them, and of them by integers below 2^26, are exact.
// From the bits, where Veltkamp's product would overflow above 2^996.
inline Pair halves(double a) {
    constexpr std::uint64_t kRest = (std::uint64_t{1} << 27U) - 1;
    std::uint64_t bits;
    std::memcpy(&bits, &a, sizeof bits);
    bits = (bits + (std::uint64_t{1} << 26U)) & ~kRest;  // a carry moves to the exponent
    double head;
    std::memcpy(&head, &bits, sizeof head);
    return {head, a - head};
}

// x^2 exactly (Dekker's product), for 0 and for |x| from 2^-400, whose last
// bit lies at 2^-452 or above: every bit of the square and of its parts lies
// in the normal range.
inline Pair square(double x) {
    const Pair parts = halves(x);
    const double product = x * x;
    return {product, ((parts.high * parts.high - product) + 2 * parts.high * parts.low) +
                         parts.low * parts.low};
}

// The same by the fused product, whose remainder is the square's error: for
// callers built for FMA, into which it is always inlined (elsewhere std::fma
// is a call into the C library).
__attribute__((always_inline)) inline Pair fused_square(double x) {
    const double product = x * x;
    return {product, std::fma(x, x, -product)};
}

// A sum of terms added one at a time: high the running rounded sum, low the
// sum of its roundings' errors and of the terms' lows. For k terms of
// absolute sum T, low holds at most (k + 1) u T, and each step of it rounds
// by u of that: high + low is within 2 u^2 (k + 1)^2 T of the sum.
struct Cascade {
    Pair sum;
    void add(double x) {
        const Pair step = two_sum(sum.high, x);
        sum.high = step.high;
        sum.low += step.low;
    }
    void add(const Pair& x) {
        const Pair step = two_sum(sum.high, x.high);
        sum.high = step.high;
        sum.low += step.low + x.low;
    }
};

// The bound on the distance of a window's S or Q, summed as two cascades and
// joined, from the sum of its terms: each within `flushed` of the exact one
// (values taken for 0, and their squares), of absolute sum T (Q itself for
// the squares) over n rows, the cascades are within 2 u^2 (n + 2)^2 T of
// their sum, and the bound is 2^4 times that, plus (n + 2) flushed, which
// covers T's and the bound's own roundings.
inline double cascade_bound(double absolute, std::uint64_t n, double flushed) {
    const auto rows = static_cast<double>(n + 2);
    return (absolute * 0x1p-101 * rows + flushed) * rows;
}

// A pair and a bound on its distance from the value it estimates.
struct Bounded {
    Pair value;
    double bound;
};

// Scaled values below this are taken for 0, each a change of less than it.
constexpr double kFlushed = 0x1p-400;

// Covers the bits that a product below the normal range loses.
constexpr double kSlack = 0x1p-900;

// A divisor d from 1 to 2^48, its inverse, and its leading 26 bits and the
// rest, whose products by the halves of a double are exact.
struct Divisor {
    double value = 0, inverse = 0, high = 0, low = 0;
    Divisor() = default;
    explicit Divisor(std::uint64_t d)
        : value(static_cast<double>(d)),
          inverse(1 / value),
          high(static_cast<double>(d & ~kLowBits)),
          low(static_cast<double>(d & kLowBits)) {}

   private:
    static constexpr std::uint64_t kLowBits = (std::uint64_t{1} << 22U) - 1;
};

// a / d for a normalized pair: q = high / d, within 2u, and the remainder
// a - q d, from products of q's halves and of d's parts, which are exact. The
// first two differences are exact (Sterbenz: one of them cancels to a - q d
// to within 2^-25 of a); the others round by u of under 2^-24 |a| each, and
// the remainder's quotient by 2u of itself, so the result is within 2^-74
// |q| of a / d beside a's own bound over d.
inline Bounded quotient(const Bounded& a, const Divisor& d) {
    const double q = a.value.high * d.inverse;
    const Pair q_parts = halves(q);
    double remainder = a.value.high - q_parts.high * d.high;
    remainder -= q_parts.high * d.low;
    remainder -= q_parts.low * d.high;
    remainder -= q_parts.low * d.low;
    remainder += a.value.low;
    return {normalized({q, remainder * d.inverse}),
            a.bound * d.inverse * (1 + 0x1p-50) + std::fabs(q) * 0x1p-74 + kSlack};
}

// D' = n Q - S^2 from estimates of S and Q over n observations, up to 2^14:
// the halves of Q's high times n, and S's high squared, are exact pairs, and
// the terms left round by u of under 2^-24 (n Q + S^2) each. S's low
// squared, under u^2 S^2, is left out.
inline Bounded deviations(const Bounded& sum, const Bounded& squares, std::uint64_t n) {
    const auto count = static_cast<double>(n);
    const Pair q_parts = halves(squares.value.high);
    const Pair s_squared = square(sum.value.high);
    const double cross = 2 * sum.value.high * sum.value.low;
    Pair d = two_sum(q_parts.high * count, -s_squared.high);
    d.low += (q_parts.low * count - s_squared.low) + (squares.value.low * count - cross);
    const double magnitude = squares.value.high * count + s_squared.high;
    const double s_bound = (3 * std::fabs(sum.value.high) + sum.bound) * sum.bound;
    return {normalized(d), count * squares.bound + s_bound + magnitude * 0x1p-74 + kSlack};
}

// Half the distance from a normal double to the doubles beside it, away
// from 0 (`away`) and toward it (`toward`, half as far from a power of two;
// at the least normal double that is less than it is, which only narrows
// what the callers accept). False where that half is not normal itself, for
// 0, for subnormals, infinities and NaN.
inline bool half_units(double x, double& away, double& toward) {
    constexpr std::uint64_t kFraction = (std::uint64_t{1} << 52U) - 1;
    constexpr std::uint64_t kExponent = std::uint64_t{0x7ff} << 52U;
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    const std::uint64_t exponent = bits & kExponent;
    if (exponent <= (std::uint64_t{53} << 52U) || exponent == kExponent) {
        return false;
    }
    const std::uint64_t half = exponent - (std::uint64_t{53} << 52U);  // 2^(e - 53)
    std::memcpy(&away, &half, sizeof away);
    toward = (bits & kFraction) == 0 ? away / 2 : away;
    return true;
}

// Whether the high of a normalized estimate, the rounding of the estimate, is
// the rounding of the value it estimates, off a tie: whether the value's
// distance from it, low within the bound, stays below half a unit on each
// side. The slack of 2^-50 |low| covers the comparisons' own rounding.
inline bool rounded_once(const Bounded& a, double& rounded) {
    rounded = a.value.high;
    double away = 0, toward = 0;
    if (!half_units(rounded, away, toward)) {
        return false;
    }
    const double offset = rounded < 0 ? -a.value.low : a.value.low;
    const double margin = a.bound + std::fabs(offset) * 0x1p-50;
    return offset + margin < away && margin - offset < toward;
}

// v - c^2 for the value v of a normalized pair and c near its root: with
// c^2 an exact pair, high less its high is exact (Sterbenz) and the rest
// round by u of under 2^-50 v.
inline double offset_from_square(const Pair& v, double c) {
    const Pair c_squared = square(c);
    return ((v.high - c_squared.high) - c_squared.low) + v.low;
}

// Whether the root of the value a estimates rounds to c: whether v - c^2
// lies between -(2c toward - toward^2) and 2c away + away^2, which follows
// from (c - toward)^2 < v < (c + away)^2, by more than a's bound. Where c is
// normal, `step` is 1 where the root lies beyond the half unit above c, -1
// beyond the half unit below, 0 otherwise.
inline bool root_rounds_to(const Bounded& a, double c, int& step) {
    double away = 0, toward = 0;
    step = 0;
    if (!half_units(c, away, toward)) {
        return false;
    }
    const double offset = offset_from_square(a.value, c);
    const double up = 2 * c * away + away * away;
    const double down = 2 * c * toward - toward * toward;
    step = offset >= up ? 1 : -offset >= down ? -1 : 0;
    const double margin = a.bound + (std::fabs(offset) + up) * 0x1p-50 + kSlack;
    return offset + margin < up && margin - offset < down;
}

// The same for the root of a positive value v. The root of high alone misses
// the shift that low makes about a time in eight, by a unit at most: its
// offset tells which way.
inline bool rounded_root(const Bounded& a, double& rounded) {
    if (!(a.value.high > 0)) {
        return false;
    }
    rounded = std::sqrt(a.value.high);
    int step = 0;
    if (__builtin_expect(root_rounds_to(a, rounded, step), 1)) {
        return true;
    }
    if (step == 0) {
        return false;
    }
    rounded = std::nextafter(rounded, step * std::numeric_limits<double>::infinity());
    return root_rounds_to(a, rounded, step);
}

}  // namespace
}  // namespace sondrel
