#include "rolling.hpp"

#include <algorithm>
#include <array>
#include <cfenv>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "exact_window.hpp"
#include "floating_point.hpp"
#include "lanes.hpp"
#include "natural.hpp"
#include "pair_sums.hpp"
#include "parallel.hpp"

namespace sondrel {
namespace {

__extension__ typedef __int128 i128;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// --- the integer paths -----------------------------------------------------------------
//
// When every observation that a run's windows see is finite and their set
// bits span few binades, each one is an integer X = x / 2^e0 (e0: the lowest set
// bit among them), and the sums slide exactly: S = ΣX in 128 bits, and
// Q = ΣX^2 modulo 2^128 (X below 2^62) or 2^256 (X below 2^105). The window's
// D' = nQ - S^2 = n Σ(X - mean)^2 is at most (n R)^2 / 4 for the range R of
// the X, so while that is below the modulus the modular arithmetic gives it
// exactly. Each result is then S / n or sqrt(D' / m) rounded once, times
// 2^e0: a double estimate, confirmed or moved one unit at a time by exact
// comparisons with the rounding boundaries beside it; the sum and the
// variance are rounded from the integers directly. NaN rows are skipped.

// What a run's values hold: how many are NaN, whether the others are all
// finite, the exponents of the lowest and highest set bits among the non-zero
// ones, and the extremes.
struct Reach {
    bool finite = true;
    std::size_t nans = 0;
    int lowest = INT_MAX;
    int highest = INT_MIN;
    double smallest = std::numeric_limits<double>::infinity();
    double largest = -std::numeric_limits<double>::infinity();
};

// Two values at a time, in the compiler's vector types: SSE2 registers on
// x86-64, NEON on ARM.
using Lanes = double __attribute__((vector_size(16)));
using LaneBits = std::uint64_t __attribute__((vector_size(16)));
using LaneCounts = std::int64_t __attribute__((vector_size(16)));  // comparisons give -1 or 0
constexpr std::size_t kLanes = 2;

constexpr std::uint64_t kFractionBits = (std::uint64_t{1} << 52U) - 1;
constexpr std::uint64_t kExponentBits = std::uint64_t{0x7ff} << 52U;

// `value` where `mask` is set, 0 elsewhere: adding it costs fewer
// instructions than choosing between two vectors without SSE4.1's blend.
Lanes masked(LaneCounts mask, Lanes value) {
    return reinterpret_cast<Lanes>(reinterpret_cast<LaneBits>(mask) &
                                   reinterpret_cast<LaneBits>(value));
}

// The lowest set bit of each finite value, as a value: 2^(exponent +
// trailing zeros of the mantissa), that is the exponent field with only the
// fraction's lowest set bit, less the exponent field alone (exact: the two
// lie within a factor of 2; for a subnormal, that bit less 0). A power of two
// is its own lowest bit, 0 gives 0, NaN and infinities NaN. `magnitude` is
// |x|.
Lanes lowest_bits(LaneBits bits, Lanes magnitude) {
    const LaneBits fraction = bits & kFractionBits;
    const LaneBits exponent = bits & kExponentBits;
    const Lanes unit = reinterpret_cast<Lanes>(exponent | (fraction & -fraction)) -
                       reinterpret_cast<Lanes>(exponent);
    return unit + masked(unit == 0.0, magnitude);  // one of the two is 0: exact
}

// A scan without branches: NaN is skipped by comparisons that are false for
// it, and the exponents are read once, from the largest magnitude and the
// least lowest bit.
class ReachLanes {
   public:
    void add(Lanes x) {
        nans_ -= x != x;  // -1 where true
        smallest_ = x < smallest_ ? x : smallest_;
        largest_ = x > largest_ ? x : largest_;
        const auto bits = reinterpret_cast<LaneBits>(x);
        const auto magnitude = reinterpret_cast<Lanes>(bits & (kExponentBits | kFractionBits));
        top_ = magnitude > top_ ? magnitude : top_;
        // Zeros' 0 taken for infinity; NaN, of NaN and infinities, is never
        // less than bottom_.
        const Lanes unit = lowest_bits(bits, magnitude);
        const Lanes above_zeros = unit + masked(unit == 0.0, Lanes{kInfinity, kInfinity});
        bottom_ = above_zeros < bottom_ ? above_zeros : bottom_;
    }
    Reach reach(std::size_t padding_nans) const {
        Reach reach;
        double top = 0.0, bottom = kInfinity;
        for (std::size_t lane = 0; lane < kLanes; ++lane) {
            reach.nans += static_cast<std::size_t>(nans_[lane]);
            reach.smallest = std::min(reach.smallest, smallest_[lane]);
            reach.largest = std::max(reach.largest, largest_[lane]);
            top = std::max(top, top_[lane]);
            bottom = std::min(bottom, bottom_[lane]);
        }
        reach.nans -= padding_nans;
        reach.finite = top != kInfinity;
        if (top != 0.0) {  // some value is neither 0 nor NaN
            reach.lowest = std::ilogb(bottom);
            reach.highest = std::ilogb(top);
        }
        return reach;
    }

   private:
    static constexpr double kInfinity = std::numeric_limits<double>::infinity();
    LaneCounts nans_{};
    Lanes smallest_ = {kInfinity, kInfinity};
    Lanes largest_ = -smallest_;
    Lanes top_{};
    Lanes bottom_ = smallest_;
};

Reach reach_of(const double* values, std::size_t count) {
    ReachLanes lanes;
    std::size_t i = 0;
    for (; i + kLanes <= count; i += kLanes) {
        Lanes x;
        std::memcpy(&x, values + i, sizeof x);
        lanes.add(x);
    }
    if (i == count) {
        return lanes.reach(0);
    }
    // The last few, with the last one again in the lanes left over.
    const double last = values[count - 1];
    Lanes x = {last, last};
    for (std::size_t lane = 0; i + lane < count; ++lane) {
        x[lane] = values[i + lane];
    }
    lanes.add(x);
    return lanes.reach(last != last ? kLanes - (count - i) : 0);
}

Wide as_wide(u128 a) { return {0, a}; }
Wide as_wide(const Wide& a) { return a; }

bool is_zero(u128 a) { return a == 0; }
bool is_zero(const Wide& a) { return a.high == 0 && a.low == 0; }

// A value v as floor(v) modulo 2^128 and whether v has a fraction.
struct Truncated {
    u128 whole;
    bool fraction;
};

// a * 2^shift, for a shift of either sign: above -128 for a below 2^128.
Truncated truncated(u128 a, int shift) {
    if (shift >= 0) {
        const auto by = static_cast<unsigned>(shift);
        return {by >= 128 ? 0 : a << by, false};
    }
    const auto by = static_cast<unsigned>(-shift);
    return {a >> by, (a << (128 - by)) != 0};
}

Truncated truncated(const Wide& a, int shift) {
    if (shift >= 0) {
        const auto by = static_cast<unsigned>(shift);
        return {by >= 128 ? 0 : a.low << by, false};
    }
    const auto by = static_cast<unsigned>(-shift);
    if (by >= 128) {
        const auto rest = by - 128;
        return {rest == 0 ? a.high : a.high >> rest,
                a.low != 0 || (rest != 0 && (a.high << (128 - rest)) != 0)};
    }
    return {(a.low >> by) | (a.high << (128 - by)), (a.low << (128 - by)) != 0};
}

// The sign of v - b, for v = `truncated` and a boundary b given modulo 2^128,
// whose true difference lies within 2^127 of 0.
int sign_against(const Truncated& v, u128 boundary) {
    const auto difference = static_cast<i128>(v.whole - boundary);
    return difference > 0 ? 1 : difference < 0 ? -1 : v.fraction ? 1 : 0;
}

// The rounding of a non-negative value v to a double from a normal estimate
// within a few units in the last place. `against(mantissa, exponent)` gives
// a function of an offset t whose result is the sign of
// v - (4 mantissa + t) 2^(exponent - 2): the rounding boundary above (t = 2)
// or below (-2, or -1 at the start of a binade) the double mantissa 2^exponent.
template <typename Against>
double round_from_estimate(double estimate, Against against) {
    constexpr std::uint64_t kHidden = std::uint64_t{1} << 52;
    std::uint64_t bits;
    std::memcpy(&bits, &estimate, sizeof bits);
    std::uint64_t mantissa = (bits & (kHidden - 1)) | kHidden;
    int exponent = static_cast<int>(bits >> 52) - 1075;
    for (;;) {
        const auto sign_at = against(mantissa, exponent);
        const int above = sign_at(2);
        if (above > 0) {
            if (++mantissa == 2 * kHidden) {
                mantissa = kHidden;
                ++exponent;
            }
            continue;
        }
        const int below = sign_at(mantissa == kHidden ? -1 : -2);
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
        return compose(mantissa, exponent);
    }
}

// sqrt(D / m) rounded once, for D (a u128 or a Wide) below 2^253 and m below
// 2^63: D 2^(4 - 2e) against (4 mantissa + t)^2 m = 16 mantissa^2 m + 8 t
// mantissa m + t^2 m. Both sides are near 2^173 at most and computed modulo
// 2^128: the estimate is within a few units, so their difference is below
// 2^125.
template <typename Natural>
double rounded_root(const Natural& deviations, std::uint64_t m, double estimate) {
    return round_from_estimate(estimate, [&deviations, m](std::uint64_t mantissa, int exponent) {
        const Truncated value = truncated(deviations, 4 - 2 * exponent);
        const u128 product = static_cast<u128>(mantissa) * m;
        const u128 residual = value.whole - 16 * static_cast<u128>(mantissa) * product;
        return [value, residual, product, m](int t) {
            const auto offset = static_cast<u128>(static_cast<i128>(t));
            return sign_against({residual, value.fraction},
                                8 * offset * product + offset * offset * m);
        };
    });
}

// The estimates: with x87's 64-bit long double, relative errors below
// 6 * 2^-64: the conversion of an integer keeps its leading 64 bits, or
// rounds the sum of its halves once, which errs by under 2 * 2^-64 (1 under
// a root), and each of the inverse, the roots and the product rounds once,
// by 2^-64 at most. So the rounding to a double is certain unless the 11
// bits it drops lie within 16 units of half.
// Elsewhere doubles, which leave every result to the exact comparisons.
constexpr bool kExtended = std::numeric_limits<long double>::digits == 64;
using Estimate = std::conditional_t<kExtended, long double, double>;

// 2^k for k from 0 to 192, which both kinds of estimate hold exactly.
struct PowersOfTwo {
    std::array<Estimate, 193> of{};
    PowersOfTwo() noexcept {
        Estimate power = 1;
        for (Estimate& entry : of) {
            entry = power;
            power *= 2;
        }
    }
};
const PowersOfTwo kPowersOfTwo;

// A value from its leading 64 bits, `leading`, and the bits below them:
// one conversion, and a product by a power of two, which is exact.
Estimate from_leading(std::uint64_t leading, int below) {
    return static_cast<Estimate>(leading) * kPowersOfTwo.of[static_cast<std::size_t>(below)];
}

__attribute__((always_inline)) inline Estimate inlined_estimate(u128 value) {
    const int length = bit_length(value);
    if (length <= 64) {
        return static_cast<Estimate>(static_cast<std::uint64_t>(value));
    }
    const auto below = static_cast<unsigned>(length - 64);
    return from_leading(static_cast<std::uint64_t>(value >> below), static_cast<int>(below));
}

// A value below 2^127 from its halves, without a branch or a shift: the high
// half times 2^64, plus 2^63, is exact (2 high + 1 < 2^64 has 64 bits), and
// the low half less 2^63 converts exactly as a signed integer, so that their
// sum rounds once, within 2^-64 of the value relative to it.
__attribute__((always_inline)) inline Estimate halves_estimate(u128 value) {
    const auto high = static_cast<std::int64_t>(value >> 64U);
    const auto low =
        static_cast<std::int64_t>(static_cast<std::uint64_t>(value) ^ (std::uint64_t{1} << 63U));
    return (static_cast<Estimate>(high) * Estimate{0x1p64} + Estimate{0x1p63}) +
           static_cast<Estimate>(low);
}

// The same, out of line, for the sums and deviations of the narrow loop, all
// below 2^127: in one conversion below 2^64.
Estimate to_estimate(u128 value) {
    if ((value >> 64U) == 0) {
        return static_cast<Estimate>(static_cast<std::uint64_t>(value));
    }
    return halves_estimate(value);
}

Estimate to_estimate(const Wide& value) {
    if (value.high == 0) {
        return inlined_estimate(value.low);
    }
    const auto length = static_cast<unsigned>(128 + bit_length(value.high));
    if (length < 192) {  // the deviations of the 256-bit path mostly do
        const unsigned below = length - 64;
        const u128 leading = (value.high << (192 - length)) | (value.low >> below);
        return from_leading(static_cast<std::uint64_t>(leading), static_cast<int>(below));
    }
    return inlined_estimate(value.high) * Estimate{0x1p128} + inlined_estimate(value.low);
}

// Whether the estimates are what the bound above assumes: x87 arithmetic at
// its full 64 bits (another library may have set the precision to 53, and
// valgrind emulates 64-bit doubles), rounding to nearest.
bool estimates_decide() {
    if constexpr (kExtended) {
        volatile Estimate one = 1;  // computed at run time, under the modes in force
        return std::fegetround() == FE_TONEAREST && one + Estimate{0x1p-63} != one;
    }
    return false;
}

// The estimate rounded to a double, and whether that is certainly the
// rounding of the value it estimates, given what estimates_decide() said.
bool certainly_rounded(Estimate estimate, bool decide, double& rounded) {
    rounded = static_cast<double>(estimate);
    if constexpr (kExtended) {
        std::uint64_t significand;  // the first 8 bytes of x87's format
        std::memcpy(&significand, &estimate, sizeof significand);
        const auto dropped = static_cast<int>(significand & 0x7ff);
        return decide && (dropped < 0x400 - 16 || dropped > 0x400 + 16);
    }
    return false;
}

// What a call asks for, and the settings its kernels share.
struct Plan {
    RollingOutputs out;
    RollingSettings settings;
    bool estimates_decide = false;
    bool lanes = false;  // the integer sums' queued outputs may be rounded in lanes
    bool wants(Statistic statistic) const { return out[statistic] != nullptr; }
    // Whether any statistic needs the sums, and any the deviations.
    bool moments() const { return wants(Statistic::sum) || wants(Statistic::mean) || deviations(); }
    bool deviations() const { return wants(Statistic::var) || roots(); }
    bool roots() const {
        return wants(Statistic::std) || wants(Statistic::sem) || wants(Statistic::standard_error);
    }
};

// The roots in the lanes' order (lanes.hpp).
constexpr std::array<Statistic, 3> kLaneRoots = {Statistic::std, Statistic::sem,
                                                 Statistic::standard_error};

// The divisors of the statistics over n observations, D' = n D being the
// integer paths' deviations, and the factors of their estimates; those that
// depend on ddof are 0 while n <= ddof, so that nothing divides by 0.
//   var, std: D' / (n (n - ddof));  sem: D' / (n n (n - ddof));
//   standard_error: D' / n^3.
struct Divisors {
    std::uint64_t n = 0, for_deviation = 0, for_sem = 0, for_error = 0;
    Estimate inverse_n = 0, inverse_deviation = 0, root_inverse_deviation = 0, root_inverse_sem = 0,
             root_inverse_error = 0;

    Divisors() = default;
    Divisors(std::uint64_t count, const Plan& plan)
        : n(count),
          for_deviation(count > plan.settings.ddof ? count * (count - plan.settings.ddof) : 0),
          for_sem(for_deviation * count),
          for_error(count * count * count),
          inverse_n(1 / static_cast<Estimate>(count)) {
        if (for_deviation != 0 && plan.wants(Statistic::var)) {
            inverse_deviation = 1 / static_cast<Estimate>(for_deviation);
        }
        if (for_deviation != 0 && plan.wants(Statistic::std)) {
            root_inverse_deviation = inverse_root(for_deviation);
        }
        if (for_sem != 0 && plan.wants(Statistic::sem)) {
            root_inverse_sem = inverse_root(for_sem);
        }
        if (plan.wants(Statistic::standard_error)) {
            root_inverse_error = inverse_root(for_error);
        }
    }
    static Estimate inverse_root(std::uint64_t divisor) {
        return 1 / std::sqrt(static_cast<Estimate>(divisor));
    }
    // The divisor of D' under each root, in the lanes' order.
    std::array<std::uint64_t, 3> of_roots() const { return {for_deviation, for_sem, for_error}; }
};

// The divisors of the window sizes met so far, a slot per n modulo the
// slots: where windows vary in size (time spans, missing values) n takes a
// few values again and again, and each costs divisions and roots to set up.
class DivisorCache {
   public:
    explicit DivisorCache(const Plan& plan) : plan_(plan), slots_(kSlots) {}
    const Divisors& operator()(std::uint64_t n) {
        Divisors& slot = slots_[n % kSlots];
        if (slot.n != n) {
            slot = Divisors(n, plan_);
        }
        return slot;
    }

   private:
    static constexpr std::size_t kSlots = 256;
    const Plan& plan_;
    std::vector<Divisors> slots_;  // n = 0 marks an empty slot: no window of none asks
};

// a b, which 128 bits hold.
u128 exact_product(std::int64_t a, std::int64_t b) {
    return static_cast<u128>(static_cast<i128>(a) * b);
}

// |s|, below 2^127.
u128 magnitude_of(i128 s) { return s < 0 ? static_cast<u128>(-s) : static_cast<u128>(s); }

// The sums of integers below 2^62: S in 128 bits, Q modulo 2^128.
class NarrowSums {
   public:
    static constexpr bool kSquares = true;
    static constexpr bool kQueued = false;
    static std::int64_t integer(double whole) { return static_cast<std::int64_t>(whole); }
    void add(std::int64_t x) {
        sum_ += x;
        squares_ += exact_product(x, x);
    }
    void remove(std::int64_t x) {
        sum_ -= x;
        squares_ -= exact_product(x, x);
    }
    // in^2 - out^2 = (in - out)(in + out), both factors below 2^63.
    void replace(std::int64_t out, std::int64_t in) {
        sum_ += in - out;
        squares_ += exact_product(in - out, in + out);
    }
    bool negative() const { return sum_ < 0; }
    u128 magnitude() const { return magnitude_of(sum_); }
    u128 deviations(std::uint64_t n) const {
        const u128 magnitude = this->magnitude();
        return n * squares_ - magnitude * magnitude;
    }

   private:
    i128 sum_ = 0;
    u128 squares_ = 0;
};

// A whole double below 2^105 in magnitude as H 2^52 + L, with |H| < 2^53,
// |L| < 2^52 and both of its sign, by double arithmetic that is exact (the
// low part is whole less a truncation of it, within a factor of 2 of it or 0)
// and has no branch: around 0, where the integers' size varies from row to
// row, a test of it mispredicts.
struct SplitWhole {
    explicit SplitWhole(double whole)
        : high(static_cast<std::int64_t>(whole * 0x1p-52)),
          low(static_cast<std::int64_t>(whole - static_cast<double>(high) * 0x1p52)) {}
    std::int64_t high, low;
};

// The sum alone, for a call that asks for no deviations: S in 128 bits,
// and no squares, of integers below 2^62, which convert in one instruction.
class SumsOnly {
   public:
    static constexpr bool kSquares = false;
    static constexpr bool kQueued = false;
    static std::int64_t integer(double whole) { return static_cast<std::int64_t>(whole); }
    void add(std::int64_t x) { sum_ += x; }
    void remove(std::int64_t x) { sum_ -= x; }
    void replace(std::int64_t out, std::int64_t in) { sum_ += in - out; }
    bool negative() const { return sum_ < 0; }
    u128 magnitude() const { return magnitude_of(sum_); }

   private:
    i128 sum_ = 0;
};

// The same for integers below 2^105: the sums of their H and of their L,
// joined once per output.
class LongSumsOnly {
   public:
    static constexpr bool kSquares = false;
    static constexpr bool kQueued = false;
    static SplitWhole integer(double whole) { return SplitWhole(whole); }
    void add(const SplitWhole& x) {
        highs_ += x.high;
        lows_ += x.low;
    }
    void remove(const SplitWhole& x) {
        highs_ -= x.high;
        lows_ -= x.low;
    }
    void replace(const SplitWhole& out, const SplitWhole& in) {
        highs_ += in.high - out.high;
        lows_ += in.low - out.low;
    }
    bool negative() const { return value() < 0; }
    u128 magnitude() const { return magnitude_of(value()); }

   private:
    static constexpr auto kHighUnit = static_cast<std::int64_t>(std::uint64_t{1} << 52U);
    i128 value() const { return highs_ * kHighUnit + lows_; }
    i128 highs_ = 0, lows_ = 0;
};

// The sums of integers below 2^105: S, and Q modulo 2^256. Each
// X = H 2^52 + L squares to H^2 2^104 + HL 2^53 + L^2, whose three parts are
// summed apart, in 128 bits each with no shift per row: they are at least 0
// (H and L share X's sign) and below 2^127 for windows below 2^21 rows. Q
// joins them once per output.
class WideSums {
   public:
    static constexpr bool kSquares = true;
    // Ten registers of sums, which a loop that also rounds each output
    // spills to memory at every row: their outputs are queued.
    static constexpr bool kQueued = true;
    using Term = SplitWhole;
    static Term integer(double whole) { return SplitWhole(whole); }
    void add(const Term& x) {
        sum_.add(x);
        high_squares_ += exact_product(x.high, x.high);
        cross_products_ += exact_product(x.high, x.low);
        low_squares_ += exact_product(x.low, x.low);
    }
    void remove(const Term& x) {
        sum_.remove(x);
        high_squares_ -= exact_product(x.high, x.high);
        cross_products_ -= exact_product(x.high, x.low);
        low_squares_ -= exact_product(x.low, x.low);
    }
    // Four products rather than six: the squares' changes as (in - out)
    // (in + out) of the highs and of the lows, each factor below 2^54.
    void replace(const Term& out, const Term& in) {
        sum_.replace(out, in);
        high_squares_ += exact_product(in.high - out.high, in.high + out.high);
        cross_products_ += exact_product(in.high, in.low) - exact_product(out.high, out.low);
        low_squares_ += exact_product(in.low - out.low, in.low + out.low);
    }
    bool negative() const { return sum_.negative(); }
    u128 magnitude() const { return sum_.magnitude(); }
    // Q as J 2^53 + R, J = ΣH^2 2^51 + ΣHL + floor(ΣL^2 / 2^53) and
    // R = ΣL^2 mod 2^53; `joins` where J, so computed, is Q / 2^53 truncated,
    // below 2^127 (ΣH^2 < 2^75 and ΣHL < 2^125), and at least 2^64.
    struct Joined {
        bool joins;
        u128 whole;
        std::uint64_t rest;
    };
    __attribute__((always_inline)) Joined joined() const {
        const u128 whole = (high_squares_ << 51U) + cross_products_ + (low_squares_ >> 53U);
        const bool fits = ((high_squares_ >> 75U) | (cross_products_ >> 125U)) == 0;
        return {fits && (whole >> 64U) != 0, whole,
                static_cast<std::uint64_t>(low_squares_) & ((std::uint64_t{1} << 53U) - 1)};
    }
    // An estimate of Q within 4 * 2^-64 of it. Where ΣH^2 < 2^75 and
    // ΣHL < 2^125 (as around 0, whose integers lie far below 2^79), Q / 2^53
    // truncated, ΣH^2 2^51 + ΣHL + floor(ΣL^2 / 2^53), lies below 2^127 and
    // within 1 of Q / 2^53, which from 2^64 on is 2^-64 of it: with its
    // conversion, Q is within 2 * 2^-64, from one conversion rather than
    // three (4 % off around 0). Elsewhere each of the three parts converts
    // within 2^-64 and, being at least 0, they add up to Q within 4 * 2^-64.
    __attribute__((always_inline)) Estimate squares_estimate() const {
        const Joined squares = joined();
        if (__builtin_expect(squares.joins, 1)) {
            return halves_estimate(squares.whole) * Estimate{0x1p53};
        }
        return halves_estimate(high_squares_) * Estimate{0x1p104} +
               halves_estimate(cross_products_) * Estimate{0x1p53} + halves_estimate(low_squares_);
    }
    // D' from an estimate of Q and one of S, `sum`, within 2^-64 of it,
    // without their 256-bit join, where S^2 is at most a quarter of nQ (so
    // D' >= 3 nQ / 4 > 0), as around 0; false elsewhere. With Q within
    // 4 * 2^-64, nQ is within 5 * 2^-64, S^2 too, and their difference within
    // (5 * 4/3 + 5 / 3 + 1) 2^-64 < 10 * 2^-64 of D'. A variance then errs by
    // under 12 * 2^-64, a root by under 9: the 16 units that
    // certainly_rounded() asks for still hold.
    __attribute__((always_inline)) bool estimated_deviations(std::uint64_t n, Estimate sum,
                                                             Estimate& estimate) const {
        const Estimate scaled = squares_estimate() * static_cast<Estimate>(n);
        const Estimate squared_sum = sum * sum;
        estimate = scaled - squared_sum;
        return scaled > 0 && 4 * squared_sum <= scaled;
    }
    Wide deviations(std::uint64_t n) const {
        const Wide squares = wrapped_sum(
            wrapped_sum(Wide{0, low_squares_}, {cross_products_ >> 75, cross_products_ << 53}),
            {high_squares_ >> 24, high_squares_ << 104});
        return minus(wrapped_product(squares, n), squared(magnitude()));
    }

   private:
    LongSumsOnly sum_;
    u128 high_squares_ = 0, cross_products_ = 0, low_squares_ = 0;
};

// D' of the 256-bit sums where their estimate of it holds: joined exactly
// only where a result's rounding needs it. It is not 0.
struct WideDeviations {
    const WideSums& sums;
    std::uint64_t n;
};

bool is_zero(const WideDeviations& /*deviations*/) { return false; }

// D' itself, for the exact comparisons.
u128 exact(u128 deviations) { return deviations; }
Wide exact(const Wide& deviations) { return deviations; }
Wide exact(const WideDeviations& deviations) { return deviations.sums.deviations(deviations.n); }

// The exact root, out of line and marked cold as the exact mean and sum
// are: where the estimates decide (x87) it is rare, and kept out of the loop
// it leaves the loop 6 to 10 % faster; elsewhere a call each costs a few
// percent. Flattened, as the exact mean is, so that all of its arithmetic
// inlines into it whatever the loop's size leaves the inliner: elsewhere
// every output runs it.
template <typename Natural>
__attribute__((noinline, cold, flatten)) double exact_root(const Natural& deviations,
                                                           std::uint64_t m, double estimate) {
    return rounded_root(exact(deviations), m, estimate);
}

template <typename Natural>
__attribute__((always_inline)) inline double root(const Natural& deviations, std::uint64_t m,
                                                  Estimate estimate, bool decide) {
    double rounded = 0.0;
    if (__builtin_expect(!certainly_rounded(estimate, decide, rounded), 0)) {
        return exact_root(deviations, m, rounded);
    }
#ifdef SONDREL_CHECK_FAST_PATHS
    require_same(rounded, rounded_root(exact(deviations), m, rounded));
#endif
    return rounded;
}

// The statistics of a window with too few observations: NaN, but for a sum
// over none, 0, once min_periods allows that.
void write_missing(const Plan& plan, std::uint64_t n, std::size_t k) {
    for (std::size_t i = 0; i < kStatistics; ++i) {
        const auto statistic = static_cast<Statistic>(i);
        if (plan.out.to[i] != nullptr && statistic != Statistic::count &&
            statistic != Statistic::min && statistic != Statistic::max) {
            plan.out.to[i][k] = kNaN;
        }
    }
    if (n == 0 && plan.settings.min_periods == 0 && plan.wants(Statistic::sum)) {
        plan.out[Statistic::sum][k] = 0.0;
    }
}

bool too_few(const Plan& plan, std::uint64_t n) { return n == 0 || n < plan.settings.min_periods; }

__attribute__((noinline, cold, flatten)) double exact_mean(u128 sum, std::uint64_t n) {
    return rounded_quotient(sum, n, 0);
}

// The mean: below 2^53, S and n are doubles, whose quotient is S / n rounded
// once; above, the estimate when it decides, the integer quotient otherwise.
// Inlined, so that the estimate's latency overlaps the rest of the output's.
// Where the loop has registers to spare (kRoomy, the queued outputs: 9 % off
// around 0) the caller estimates S inline, once for the mean and the
// deviations; the narrow loop calls the out-of-line to_estimate() here
// (inlined, the estimate cost it 12 % more).
template <bool kRoomy>
__attribute__((always_inline)) inline double mean_of(u128 sum, Estimate sum_estimate,
                                                     const Divisors& divisors, bool decide) {
    double mean = 0.0;
    if (sum < (u128{1} << 53)) {
        mean =
            static_cast<double>(static_cast<std::uint64_t>(sum)) / static_cast<double>(divisors.n);
    } else if (__builtin_expect(!certainly_rounded(
                                    (kRoomy ? sum_estimate : to_estimate(sum)) * divisors.inverse_n,
                                    decide, mean),
                                0)) {
        mean = exact_mean(sum, divisors.n);
    }
#ifdef SONDREL_CHECK_FAST_PATHS
    require_same(mean, rounded_quotient(sum, divisors.n, 0));
#endif
    return mean;
}

// Values x are integers X = x / 2^scale; unscale is 2^scale.
struct Scale {
    int exponent;
    double unscale;
};

// 2^k, for k from -1022 to 1023, from its bits.
double power_of_two(int k) {
    const std::uint64_t bits = static_cast<std::uint64_t>(1023 + k) << 52U;
    double power;
    std::memcpy(&power, &bits, sizeof power);
    return power;
}

// S from 2^64 on: its leading 64 bits, with their last bit set for any set
// bit below them, round as S does: they keep 11 bits below a double's, and
// the last of them stands for all that lies below half of the last one
// kept. Out of line, which keeps the loop of narrow sums as short as it was.
__attribute__((noinline)) double long_sum(u128 magnitude, double unscale) {
    const auto below = static_cast<unsigned>(bit_length(magnitude) - 64);
    const auto leading = static_cast<std::uint64_t>(magnitude >> below) |
                         static_cast<std::uint64_t>((magnitude << (128U - below)) != 0);
    return static_cast<double>(leading) * power_of_two(static_cast<int>(below)) * unscale;
}

// The sum, S 2^scale rounded once: S, or the leading bits of S, convert to
// the nearest double in one instruction (the calls round to nearest), and
// powers of two scale that exactly, the results of the integer paths being
// normal.
inline double sum_of(u128 magnitude, const Scale& scale) {
    const double sum =
        (magnitude >> 64) == 0
            ? static_cast<double>(static_cast<std::uint64_t>(magnitude)) * scale.unscale
            : long_sum(magnitude, scale.unscale);
#ifdef SONDREL_CHECK_FAST_PATHS
    require_same(sum, round_to_double(magnitude, scale.exponent, false));
#endif
    return sum;
}

template <typename Natural>
__attribute__((noinline, cold)) double exact_variance(const Natural& deviations,
                                                      std::uint64_t divisor, int exponent) {
    return rounded_quotient(as_wide(exact(deviations)), divisor, exponent);
}

// The variance, D' / divisor 2^2e, where D' is not 0: the estimate when it
// decides and its product by 2^2e stays normal (so that both factors 2^e
// scale it exactly), the exact quotient otherwise. Normal means above the
// least normal double: a product just below it rounds up to it.
template <typename Natural>
__attribute__((always_inline)) inline double variance(const Natural& deviations, Estimate estimate,
                                                      const Divisors& divisors, const Scale& scale,
                                                      bool decide) {
    constexpr double kLeastNormal = std::numeric_limits<double>::min();
    constexpr double kLargest = std::numeric_limits<double>::max();
    double rounded = 0.0;
    const bool certain = certainly_rounded(estimate * divisors.inverse_deviation, decide, rounded);
    const double once = rounded * scale.unscale;
    const double twice = once * scale.unscale;
    if (__builtin_expect(!certain || !(once > kLeastNormal && once <= kLargest) ||
                             !(twice > kLeastNormal && twice <= kLargest),
                         0)) {
        return exact_variance(deviations, divisors.for_deviation, 2 * scale.exponent);
    }
#ifdef SONDREL_CHECK_FAST_PATHS
    require_same(twice, rounded_quotient(as_wide(exact(deviations)), divisors.for_deviation,
                                         2 * scale.exponent));
#endif
    return twice;
}

// The statistics of the squares where D' is 0: 0, or NaN for those that
// ddof leaves undefined.
void write_zero_deviations(const Plan& plan, bool defined, std::size_t k) {
    for (const Statistic statistic : {Statistic::var, Statistic::std, Statistic::sem}) {
        if (plan.wants(statistic)) {
            plan.out[statistic][k] = defined ? 0.0 : kNaN;
        }
    }
    if (plan.wants(Statistic::standard_error)) {
        plan.out[Statistic::standard_error][k] = 0.0;
    }
}

// The statistics of the squares, from D' = n Q - S^2 and an estimate of it.
template <typename Natural>
__attribute__((always_inline)) inline void write_deviations(const Natural& deviations,
                                                            Estimate estimate,
                                                            const Divisors& divisors,
                                                            const Scale& scale, const Plan& plan,
                                                            std::size_t k) {
    const RollingOutputs& out = plan.out;
    const bool defined = divisors.for_deviation != 0;
    if (is_zero(deviations)) {
        return write_zero_deviations(plan, defined, k);
    }
    if (plan.wants(Statistic::var)) {
        out[Statistic::var][k] =
            defined ? variance(deviations, estimate, divisors, scale, plan.estimates_decide) : kNaN;
    }
    if (!plan.roots()) {
        return;
    }
    const Estimate whole_root = std::sqrt(estimate);
    // Inlined, and so is root(): with more loops in the file GCC left both
    // out of line, and integers -50 to 49, each output rounded as it comes,
    // took 30 to 47 % more time.
    const auto root_of = [&](std::uint64_t divisor,
                             Estimate inverse_root) __attribute__((always_inline)) {
        return divisor == 0
                   ? kNaN
                   : root(deviations, divisor, whole_root * inverse_root, plan.estimates_decide) *
                         scale.unscale;
    };
    if (plan.wants(Statistic::std)) {
        out[Statistic::std][k] = root_of(divisors.for_deviation, divisors.root_inverse_deviation);
    }
    if (plan.wants(Statistic::sem)) {
        out[Statistic::sem][k] = root_of(divisors.for_sem, divisors.root_inverse_sem);
    }
    if (plan.wants(Statistic::standard_error)) {
        out[Statistic::standard_error][k] =
            root_of(divisors.for_error, divisors.root_inverse_error);
    }
}

// The statistics of the squares of `sums`: from the 256-bit sums' own
// estimate of D' where it holds, else from D' joined exactly.
template <typename Sums>
__attribute__((always_inline)) inline void write_squares(const Sums& sums, Estimate sum_estimate,
                                                         const Divisors& divisors,
                                                         const Scale& scale, const Plan& plan,
                                                         std::size_t k) {
    if constexpr (std::is_same_v<Sums, WideSums>) {
        Estimate estimate = 0;
        if (plan.estimates_decide &&
            sums.estimated_deviations(divisors.n, sum_estimate, estimate)) {
            return write_deviations(WideDeviations{sums, divisors.n}, estimate, divisors, scale,
                                    plan, k);
        }
    }
    const auto deviations = sums.deviations(divisors.n);
    write_deviations(deviations, to_estimate(deviations), divisors, scale, plan, k);
}

// Inlined into the loop that calls it, which keeps what it tests in registers.
template <typename Sums>
__attribute__((always_inline)) inline void write(const Sums& sums, const Divisors& divisors,
                                                 const Scale& scale, const Plan& plan,
                                                 std::size_t k) {
    const RollingOutputs& out = plan.out;
    const double sign = sums.negative() ? -1.0 : 1.0;
    const u128 magnitude = sums.magnitude();
    // Where the loop has registers to spare, estimated once for the mean and
    // the deviations.
    const Estimate sum_estimate = Sums::kQueued ? halves_estimate(magnitude) : 0;
    if (plan.wants(Statistic::mean)) {
        out[Statistic::mean][k] =
            sign *
            mean_of<Sums::kQueued>(magnitude, sum_estimate, divisors, plan.estimates_decide) *
            scale.unscale;
    }
    if (plan.wants(Statistic::sum)) {
        out[Statistic::sum][k] = sign * sum_of(magnitude, scale);
    }
    if constexpr (Sums::kSquares) {
        if (plan.deviations()) {
            write_squares(sums, sum_estimate, divisors, scale, plan, k);
        }
    }
}

// Calls the checkpoint, if any, each time another stretch of positions is
// done.
class Stretches {
   public:
    explicit Stretches(const Checkpoint& checkpoint) : checkpoint_(checkpoint) {}
    void done(std::size_t positions) {
        since_ += positions;
        if (since_ >= kStretch && checkpoint_) {
            since_ = 0;
            checkpoint_();
        }
    }

   private:
    static constexpr std::size_t kStretch = std::size_t{1} << 16;
    const Checkpoint& checkpoint_;
    std::size_t since_ = 0;
};

// A run of outputs, first to last - 1, whose windows one pass slides over.
struct Outputs {
    std::size_t first, last;
};

// Outputs of `run` whose bounds each move by one row from the one before's,
// from the second on: a count window's, at step 1, away from the ends of the
// rows. Computing a count window's bounds, clipped to the rows, cost the
// narrow loop 30 instructions an output.
template <typename Bounds>
OutputRange steady_outputs(const Bounds& bounds, const Outputs& run) {
    if constexpr (std::is_same_v<Bounds, CountBounds>) {
        return bounds.steady(run.first, run.last);
    }
    return {run.last, run.last};
}

// Slides a window over the bounds of outputs `run`: add(row) as a row comes
// in, remove(row) as it leaves, reset() when the next window starts beyond
// the last, then at(k) at each output; where both bounds move by one row,
// step(leaving, entering) instead of the two.
// The bounds are taken by value, so that the calls the kernels make cannot be
// assumed to change them: they stay in registers.
template <typename Bounds, typename Add, typename Remove, typename Reset, typename At,
          typename Step>
void slide(const Bounds bounds, const Outputs& run, Add add, Remove remove, Reset reset, At at,
           Step step) {
    std::size_t low = bounds.begin(run.first), high = low;
    const OutputRange steady = steady_outputs(bounds, run);
    for (std::size_t k = run.first; k < run.last; ++k) {
        if (k > steady.first && k < steady.last) {
            step(low++, high++);
        } else {
            const std::size_t end = bounds.end(k);
            const std::size_t begin = std::min(bounds.begin(k), end);
            if (begin >= high) {
                reset();
                low = high = begin;
            }
            for (; high < end; ++high) {
                add(high);
            }
            for (; low < begin; ++low) {
                remove(low);
            }
        }
        at(k);
    }
}

template <typename Bounds, typename Add, typename Remove, typename Reset, typename At>
void slide(const Bounds bounds, const Outputs& run, Add add, Remove remove, Reset reset, At at) {
    slide(bounds, run, add, remove, reset, at, [&](std::size_t leaving, std::size_t entering) {
        add(entering);
        remove(leaving);
    });
}

// The sums at a stretch of outputs, whose statistics are written once the
// stretch is slid over: the loop that slides the sums then keeps them in
// registers, and the one that rounds has the registers to itself.
template <typename Sums>
class OutputQueue {
   public:
    // Whether the queue is full once this output is in.
    bool push(const Sums& sums, std::uint64_t n, std::size_t k) {
        entries_[size_++] = {sums, n, k};
        return size_ == entries_.size();
    }
    // Out of line, whatever the inliner's budget: inlined into the loop that
    // slides the sums, it takes their registers again.
    template <typename Write>
    __attribute__((noinline)) void drain(Write write) {
        for (std::size_t i = 0; i < size_; ++i) {
            write(entries_[i].sums, entries_[i].n, entries_[i].k);
        }
        size_ = 0;
    }
    struct Entry {
        Sums sums;
        std::uint64_t n;
        std::size_t k;
    };
    // The same for a writer given the entries and their number at once.
    template <typename WriteAll>
    void drain_together(WriteAll write_all) {
        write_all(entries_.data(), size_);
        size_ = 0;
    }

   private:
    std::array<Entry, kLaneOutputs> entries_{};
    std::size_t size_ = 0;
};

// How a run's rows hold NaN, which they skip: none; now and then, a branch
// per row that predicts well; or often (over 1 in 16 rows), where it would
// not, and a NaN adds 0 and no observation instead (module A/B, 10^6 values
// near 10^6, without a branch against with one: 10 % NaN 5 to 7 % less,
// 50 % NaN a third; 0.5 to 2 % NaN 4 to 7 % more).
enum class Missing : std::uint8_t { none, few, many };

// The sums of the integers x * to_integer of a window's rows, NaN skipped:
// what slide() adds, removes and resets.
template <typename Sums, Missing kMissing>
struct IntegerWindow {
    void add(std::size_t row) {
        const double x = values[row];
        if (kMissing != Missing::few || x == x) {
            sums.add(integer(x));
            n += observed(x);
        }
    }
    void remove(std::size_t row) {
        const double x = values[row];
        if (kMissing != Missing::few || x == x) {
            sums.remove(integer(x));
            n -= observed(x);
        }
    }
    // One row in and one out as a single change of the sums, which takes
    // fewer products for the squares (replace()) than an add and a remove.
    void step(std::size_t leaving, std::size_t entering) {
        const double out = values[leaving], in = values[entering];
        if (kMissing == Missing::few && (out != out || in != in)) {
            add(entering);
            remove(leaving);
            return;
        }
        sums.replace(integer(out), integer(in));
        n = n + observed(in) - observed(out);
    }
    // 1, or where NaN is often met, 0 for NaN.
    static std::uint64_t observed(double x) { return kMissing != Missing::many || x == x ? 1 : 0; }
    auto integer(double x) const {
        return Sums::integer((kMissing != Missing::many || x == x ? x : 0.0) * to_integer);
    }
    void reset() {
        sums = Sums();
        n = 0;
    }
    const double* values;
    double to_integer;
    Sums sums{};
    std::uint64_t n = 0;
};

// Slides `window` over the bounds of outputs `run`, calling at(k) at each.
template <typename Window, typename Bounds, typename At>
void slide_window(Window& window, const Bounds& bounds, const Outputs& run, At at) {
    slide(
        bounds, run, [&](std::size_t row) { window.add(row); },
        [&](std::size_t row) { window.remove(row); }, [&] { window.reset(); }, at,
        [&](std::size_t leaving, std::size_t entering) { window.step(leaving, entering); });
}

// The statistics at output k of a window of n observations whose sums are
// `sums`, with the divisors of the last size met.
template <typename Sums>
__attribute__((always_inline)) inline void write_at(const Sums& sums, std::uint64_t n,
                                                    std::size_t k, const Plan& plan,
                                                    const Scale& scale, DivisorCache& divisors_of,
                                                    const Divisors*& divisors) {
    if (too_few(plan, n)) {
        return write_missing(plan, n, k);
    }
    if (divisors == nullptr || n != divisors->n) {
        divisors = &divisors_of(n);
    }
    write(sums, *divisors, scale, plan, k);
}

// What the lanes compute for a call.
LaneWork lane_work(const Plan& plan, bool exact_deviations) {
    LaneWork work;
    work.sum = plan.wants(Statistic::sum);
    work.mean = plan.wants(Statistic::mean);
    work.ddof = static_cast<double>(plan.settings.ddof);
    for (std::size_t r = 0; r < kLaneRoots.size(); ++r) {
        work.roots[r] = plan.wants(kLaneRoots[r]);
    }
    work.exact_deviations = exact_deviations;
    return work;
}

// The squares of output i for the lanes: J and R of the 256-bit sums, which
// join to Q; false where they do not (WideSums::Joined).
bool stage_squares(const WideSums& sums, std::uint64_t /*n*/, LaneInputs& in, std::size_t i) {
    const WideSums::Joined squares = sums.joined();
    in.squares_low[i] = static_cast<std::uint64_t>(squares.whole);
    in.squares_high[i] = static_cast<std::uint64_t>(squares.whole >> 64U);
    in.rest[i] = static_cast<double>(squares.rest);
    return squares.joins;
}

// D' of the 128-bit sums, exact.
bool stage_squares(const NarrowSums& sums, std::uint64_t n, LaneInputs& in, std::size_t i) {
    const u128 deviations = sums.deviations(n);
    in.squares_low[i] = static_cast<std::uint64_t>(deviations);
    in.squares_high[i] = static_cast<std::uint64_t>(deviations >> 64U);
    return true;
}

// The lanes' inputs from queued sums; for each output, a bit that says the
// lanes may round it, and one that says S is negative.
struct Staged {
    std::uint32_t eligible = 0, negative = 0;
};

template <typename Entry>
Staged stage(const Entry* entries, std::size_t size, const Plan& plan, LaneInputs& in) {
    Staged staged;
    for (std::size_t i = 0; i < size; ++i) {
        const Entry& entry = entries[i];
        if (too_few(plan, entry.n)) {
            continue;
        }
        const u128 magnitude = entry.sums.magnitude();
        in.sum_low[i] = static_cast<std::uint64_t>(magnitude);
        in.sum_high[i] = static_cast<std::uint64_t>(magnitude >> 64U);
        in.n[i] = static_cast<double>(entry.n);
        const bool eligible = stage_squares(entry.sums, entry.n, in, i);
        staged.eligible |= static_cast<std::uint32_t>(eligible) << i;
        staged.negative |= static_cast<std::uint32_t>(entry.sums.negative()) << i;
    }
    return staged;
}

// The statistics of output i that the lanes made certain.
template <typename Entry>
__attribute__((always_inline)) inline void write_from_lanes(const Entry& entry, std::size_t i,
                                                            bool negative, const LaneInputs& in,
                                                            const LaneResults& results,
                                                            const Plan& plan, const Scale& scale) {
    const RollingOutputs& out = plan.out;
    const double sign = negative ? -1.0 : 1.0;
    const u128 magnitude = (static_cast<u128>(in.sum_high[i]) << 64U) | in.sum_low[i];
#ifdef SONDREL_CHECK_FAST_PATHS
    const Divisors divisors(entry.n, plan);
    if (plan.wants(Statistic::mean)) {
        require_same(results.mean[i], rounded_quotient(magnitude, entry.n, 0));
    }
    for (std::size_t r = 0; r < kLaneRoots.size(); ++r) {
        if (plan.wants(kLaneRoots[r])) {
            require_same(results.roots[r][i],
                         rounded_root(as_wide(entry.sums.deviations(entry.n)),
                                      divisors.of_roots()[r], results.roots[r][i]));
        }
    }
#endif
    if (plan.wants(Statistic::mean)) {
        out[Statistic::mean][entry.k] = sign * results.mean[i] * scale.unscale;
    }
    if (plan.wants(Statistic::sum)) {
        out[Statistic::sum][entry.k] = sign * sum_of(magnitude, scale);
    }
    for (std::size_t r = 0; r < kLaneRoots.size(); ++r) {
        if (plan.wants(kLaneRoots[r])) {
            out[kLaneRoots[r]][entry.k] = results.roots[r][i] * scale.unscale;
        }
    }
}

// The queued outputs of the 128-bit or 256-bit sums, rounded in lanes where
// the lanes are certain; write() writes the others. `in` holds a queue's
// inputs: past its outputs, those of earlier ones, or 0.
template <typename Entry, typename Write>
__attribute__((noinline)) void write_in_lanes(const Entry* entries, std::size_t size,
                                              const Plan& plan, const LaneWork& work,
                                              const Scale& scale, LaneInputs& in, Write write) {
    const Staged staged = stage(entries, size, plan, in);
    LaneResults results;
    round_in_lanes(in, work, (size + 3) & ~std::size_t{3}, results);
    const std::uint32_t certain = staged.eligible & results.certain;
    for (std::size_t i = 0; i < size; ++i) {
        if (((certain >> i) & 1U) != 0) {
            write_from_lanes(entries[i], i, ((staged.negative >> i) & 1U) != 0, in, results, plan,
                             scale);
        } else {
            write(entries[i].sums, entries[i].n, entries[i].k);
        }
    }
}

// A run of outputs in integers x / 2^scale whose sums are queued.
// Out of line: inlined into the driver beside the other loops, the loop that
// skips NaN without a branch kept its sums on the stack and read them back
// wider than it stored them, which stalls each output (10 % NaN: 11 % more
// time than out of line; near 10^6 and 0.1 % NaN within 2 %).
template <typename Sums, Missing kMissing, typename Bounds>
__attribute__((noinline)) void run_queued(const double* values, const Bounds& bounds,
                                          const Outputs& run, const Plan& shared_plan,
                                          DivisorCache& divisors_of, int exponent) {
    const Plan plan = shared_plan;  // a copy that no call can change: kept in registers
    const Scale scale{exponent, std::ldexp(1.0, exponent)};
    IntegerWindow<Sums, kMissing> window{values, std::ldexp(1.0, -exponent)};
    const Divisors* divisors = nullptr;
    const auto write_output = [&](const Sums& sums, std::uint64_t n, std::size_t k) {
        write_at(sums, n, k, plan, scale, divisors_of, divisors);
    };
    OutputQueue<Sums> queue;
    // Zeroed once a run rather than once a queue (near 10^6: 7 to 9 % less).
    LaneInputs in{};
    const LaneWork work = lane_work(plan, std::is_same_v<Sums, NarrowSums>);
    const auto drain = [&] {
        if (plan.lanes) {
            return queue.drain_together([&](const auto* entries, std::size_t size) {
                write_in_lanes(entries, size, plan, work, scale, in, write_output);
            });
        }
        queue.drain(write_output);
    };
    slide_window(window, bounds, run, [&](std::size_t k) __attribute__((always_inline)) {
        if (queue.push(window.sums, window.n, k)) {
            drain();
        }
    });
    drain();
}

// A run of outputs in integers x / 2^scale: queued, for the lanes where
// `queued` says so, and the 256-bit sums' always.
template <typename Sums, Missing kMissing, typename Bounds>
void run_in_integers(const double* values, const Bounds& bounds, const Outputs& run,
                     const Plan& shared_plan, DivisorCache& divisors_of, int exponent,
                     bool queued) {
    if constexpr (Sums::kQueued || std::is_same_v<Sums, NarrowSums>) {
        if (Sums::kQueued || queued) {
            return run_queued<Sums, kMissing>(values, bounds, run, shared_plan, divisors_of,
                                              exponent);
        }
    }
    const Plan plan = shared_plan;  // a copy that no call can change: kept in registers
    const Scale scale{exponent, std::ldexp(1.0, exponent)};
    IntegerWindow<Sums, kMissing> window{values, std::ldexp(1.0, -exponent)};
    const Divisors* divisors = nullptr;
    // Inlined, as the loop it belongs to: GCC left it out of line once the
    // file had grown, at 25 instructions an output.
    slide_window(window, bounds, run, [&](std::size_t k) __attribute__((always_inline)) {
        write_at(window.sums, window.n, k, plan, scale, divisors_of, divisors);
    });
}

// The statistics from the exact sums, for a window of observations.
void write_exactly(const ExactWindow& exact, const Plan& plan, std::size_t k) {
    const std::uint64_t ddof = plan.settings.ddof;
    const RollingOutputs& out = plan.out;
    if (plan.wants(Statistic::sum)) {
        out[Statistic::sum][k] = exact.sum();
    }
    if (plan.wants(Statistic::mean)) {
        out[Statistic::mean][k] = exact.mean();
    }
    if (plan.wants(Statistic::var)) {
        out[Statistic::var][k] = exact.variance(ddof);
    }
    if (plan.wants(Statistic::std)) {
        out[Statistic::std][k] = exact.standard_deviation(ddof);
    }
    if (plan.wants(Statistic::sem)) {
        out[Statistic::sem][k] = exact.standard_error_of_mean(ddof);
    }
    if (plan.wants(Statistic::standard_error)) {
        out[Statistic::standard_error][k] = exact.standard_error();
    }
}

// Tells the checkpoint of each output as it is done: at windows of 2^21 rows
// and more a run holds millions of outputs at a few hundred ns each.
template <typename Bounds>
void run_exactly(const double* values, const Bounds& bounds, const Outputs& run, const Plan& plan,
                 Stretches& stretches) {
    ExactWindow exact(0);
    slide(
        bounds, run,
        [&](std::size_t row) {
            if (values[row] == values[row]) {
                exact.update(values + row, 1);
            }
        },
        [&](std::size_t row) {
            if (values[row] == values[row]) {
                exact.remove(values + row, 1);
            }
        },
        [&] { exact.reset(); },
        [&](std::size_t k) {
            if (too_few(plan, exact.count())) {
                write_missing(plan, exact.count(), k);
            } else {
                write_exactly(exact, plan, k);
            }
            stretches.done(1);
        });
}

// --- the pairs path ----------------------------------------------------------------------
//
// Observations whose set bits span more binades than the integer paths hold
// (1e-300 beside 1e300, say) are scaled by a power of two to below 2^480 and
// summed in pairs of doubles (pair_sums.hpp); each result is the rounding of
// an estimate within a stated bound of the exact value, where the bound shows
// the rounding to be certain, and is computed again from the window's rows
// where it does not (cancellation, a tie, a result out of the normal range):
// in pairs at the window's own scale, then with the exact sums.
// Floating-point sums cannot have a row taken out exactly, so the windows
// slide as two stacks: the rows from the middle on are summed as they come
// in (the back), and each row before it holds its suffix's sums, from it to
// the middle (the front); a window's sums are its first row's suffix joined
// to the back. When a window starts at or past the middle, the back's rows
// from its start become the front. Each row is summed twice, and each
// window's sums are of its own rows alone.

// The longest window of the pairs path: beyond it the bounds, which grow
// with n^2, would leave too many results to the exact sums.
constexpr std::size_t kLongestInPairs = std::size_t{1} << 14;

// The scaling of values for the pairs path: by 2^-scale, where `scale` brings
// the largest magnitude, below 2^(highest + 1), below 2^480, or as near as a
// normal double allows. Values below kFlushed after scaling are taken for 0
// before they are scaled, whose product would otherwise leave the normal
// range; where that threshold lies below the normal range, scaling brings
// every value into it, and none is.
struct PairScaling {
    int scale;
    double to_pairs, unscale, flushed;
    explicit PairScaling(int highest) : scale(std::clamp(highest - 479, -1022, 1023)) {
        to_pairs = power_of_two(-scale);
        unscale = power_of_two(scale);
        flushed = scale - 400 >= -1022 ? power_of_two(scale - 400) : 0.0;
    }
    double operator()(double x) const { return (std::fabs(x) < flushed ? 0.0 : x) * to_pairs; }
};

// A run in pairs: its largest value below 2^(highest + 1), and whether it
// also fits the integer paths, its lowest set bit at 2^lowest.
struct PairRun {
    int highest = 0;
    bool fits_integers = false;
    int lowest = 0;
};

// A run in pairs whose observations are multiples of 2^lowest spanning
// under 105 binades (as the integer paths need). Each error of S's cascade
// is then a multiple of that unit below 2^-52 T, and S's low, their sum,
// a multiple below (n + 1) 2^-52 T: while that stays below 2^53 units, every
// addition to the low is exact, and so is S. (n + 2) T, rounded, below
// 2^(lowest + 104) after scaling says so, with room for T's own rounding.
// Such an S is an integer of those units below 2^104, whose sum and mean
// round exactly as the integer paths round them.
class ExactInPairs {
   public:
    ExactInPairs() = default;  // for runs whose S is never exact
    ExactInPairs(int lowest, const PairScaling& scaled)
        : below_(power_of_two(lowest - scaled.scale + 104)),
          to_units_(power_of_two(scaled.scale - lowest)),
          lowest_(lowest) {}
    bool holds(std::uint64_t n, double absolute) const {
        return static_cast<double>(n + 2) * absolute < below_;
    }
    // The sum and the mean of S, a normalized pair.
    double sum(const Pair& s) const {
        bool negative = false;
        const u128 units = magnitude(s, negative);
        return signed_as(round_to_double(units, lowest_, false), negative);
    }
    double mean(const Pair& s, std::uint64_t n) const {
        bool negative = false;
        const u128 units = magnitude(s, negative);
        return signed_as(rounded_quotient(units, n, lowest_), negative);
    }

   private:
    // |S| in units, and whether S < 0; the high's sign is S's.
    u128 magnitude(const Pair& s, bool& negative) const {
        const auto high = static_cast<u128>(std::fabs(s.high * to_units_));
        const auto low = static_cast<u128>(std::fabs(s.low * to_units_));
        negative = s.high < 0;
        return (s.low < 0) == negative ? high + low : high - low;
    }
    static double signed_as(double magnitude, bool negative) {
        return negative ? -magnitude : magnitude;
    }
    double below_ = 0, to_units_ = 0;
    int lowest_ = 0;
};

// The sums of a stretch of scaled observations: S, the absolute sum T that
// bounds its error, n, and Q where the squares are asked for.
template <bool kSquares>
struct PairSums {
    Cascade sum;
    double absolute = 0;
    std::uint64_t n = 0;
    Cascade squares;

    void add(double x) {
        sum.add(x);
        absolute += std::fabs(x);
        ++n;
        if constexpr (kSquares) {
            squares.add(square(x));
        }
    }
    const PairSums& pairs() const { return *this; }
    PairSums joined(const PairSums& back) const {
        PairSums both = *this;
        both.sum.add(back.sum.sum);
        both.absolute += back.absolute;
        both.n += back.n;
        if constexpr (kSquares) {
            both.squares.add(back.squares.sum);
        }
        return both;
    }
};

#if defined(SONDREL_LANES_BUILT)
// PairSums<true> for the loop built for FMA: S's cascade and Q's side by
// side, their highs in one SSE register and their lows in another, so that a
// value's step is one two_sum of both, and its square the fused product's.
// Lane by lane the same roundings as PairSums' (where PairSums' S adds a
// step's error alone to its low, this adds the error plus 0).
struct FusedPairSums {
    __m128d highs = _mm_setzero_pd(), lows = _mm_setzero_pd();  // S's, then Q's
    double absolute = 0;
    std::uint64_t n = 0;

    __attribute__((always_inline)) void add(double x) {
        const Pair square = fused_square(x);
        add(_mm_set_pd(square.high, x), _mm_set_pd(square.low, 0.0));
        absolute += std::fabs(x);
        ++n;
    }
    __attribute__((always_inline)) FusedPairSums joined(const FusedPairSums& back) const {
        FusedPairSums both = *this;
        both.add(back.highs, back.lows);
        both.absolute += back.absolute;
        both.n += back.n;
        return both;
    }
    __attribute__((always_inline)) PairSums<true> pairs() const {
        PairSums<true> sums;
        sums.sum.sum = {_mm_cvtsd_f64(highs), _mm_cvtsd_f64(lows)};
        sums.squares.sum = {_mm_cvtsd_f64(_mm_unpackhi_pd(highs, highs)),
                            _mm_cvtsd_f64(_mm_unpackhi_pd(lows, lows))};
        sums.absolute = absolute;
        sums.n = n;
        return sums;
    }

   private:
    // Both cascades' steps: two_sum of the highs, and the error plus the
    // terms' lows added to the lows.
    __attribute__((always_inline)) void add(__m128d high, __m128d low) {
        const __m128d sum = _mm_add_pd(highs, high);
        const __m128d high_part = _mm_sub_pd(sum, highs);
        const __m128d error =
            _mm_add_pd(_mm_sub_pd(highs, _mm_sub_pd(sum, high_part)), _mm_sub_pd(high, high_part));
        highs = sum;
        lows = _mm_add_pd(lows, _mm_add_pd(error, low));
    }
};
#endif

// A window's S or Q as an estimate, within cascade_bound() of its value.
Bounded bounded(const Cascade& sum, double absolute, std::uint64_t n, double flushed) {
    return {normalized(sum.sum), cascade_bound(absolute, n, flushed)};
}

// Rounds the estimates of a window's statistics, in scaled units, to the
// statistics, and tells whether every one of them was certain.
class PairRounding {
   public:
    explicit PairRounding(double unscale) : unscale_(unscale) {}
    double once(const Bounded& a) {
        double rounded = 0.0;
        certain_ &= rounded_once(a, rounded);
        return unscaled(rounded);
    }
    double root(const Bounded& a) {
        double rounded = 0.0;
        certain_ &= rounded_root(a, rounded);
        return unscaled(rounded);
    }
    // The variance, in units scaled twice.
    double twice(const Bounded& a) {
        double rounded = 0.0;
        certain_ &= rounded_once(a, rounded);
        return unscaled(unscaled(rounded));
    }
    bool certain() const { return certain_; }
    // r 2^scale, exact while it is normal: above the least normal double,
    // which a product just below it rounds up to. Past the largest double
    // the value lies beyond r less the half unit below it, itself at least
    // the largest double and half a unit: its rounding is the infinity too.
    // Below the normal range a second rounding could differ.
    double unscaled(double rounded) {
        const double value = rounded * unscale_;
        certain_ &= std::fabs(value) > std::numeric_limits<double>::min();
        return value;
    }

   private:
    double unscale_;
    bool certain_ = true;
};

// The divisors of the statistics over n observations, as Divisors' but of
// the values themselves: n; n (n - ddof) and n n (n - ddof), defined where
// n > ddof; n^3; and the factors of their estimates (Divisors).
struct PairDivisors {
    Divisors estimates;
    bool defined = false;
    Divisor of_mean, of_deviation, of_sem, of_error;

    PairDivisors() = default;
    PairDivisors(std::uint64_t count, const Plan& plan)
        : estimates(count, plan),
          defined(estimates.for_deviation != 0),
          of_mean(count),
          of_error(estimates.for_error) {
        if (defined) {
            of_deviation = Divisor(estimates.for_deviation);
            of_sem = Divisor(estimates.for_sem);
        }
    }
};

// Where estimates decide (x87) and a pair lies within 2^-66 of its value,
// the pair as an estimate, times a factor within 3 units of 2^-64 of the
// divisor's inverse (or, for a root, its root times the inverse root's),
// errs by under 6 units of 2^-64 in all, as the integer paths' estimates do:
// `rounded` is then the statistic's rounding where certainly_rounded says so
// and it is a normal double, whose 53 bits the test assumes.
bool estimate_rounds(const Bounded& a, Estimate factor, bool root, double& rounded) {
    if (!(a.bound < std::fabs(a.value.high) * 0x1p-66)) {
        return false;
    }
    const Estimate value = static_cast<Estimate>(a.value.high) + a.value.low;
    return certainly_rounded((root ? std::sqrt(value) : value) * factor, true, rounded) &&
           std::fabs(rounded) > std::numeric_limits<double>::min() &&
           std::fabs(rounded) <= std::numeric_limits<double>::max();
}

template <bool kSquares>
void write_pair_deviations(const PairSums<kSquares>& sums, const Bounded& sum,
                           const PairDivisors& divisors, const Plan& plan, PairRounding& rounding,
                           std::size_t k) {
    const RollingOutputs& out = plan.out;
    const Divisors& estimates = divisors.estimates;
    if (estimates.n == 1) {  // D' is 0, which no estimate shows
        return write_zero_deviations(plan, divisors.defined, k);
    }
    const Bounded squares =
        bounded(sums.squares, sums.squares.sum.high, estimates.n, kFlushed * kFlushed);
    const Bounded deviations = sondrel::deviations(sum, squares, estimates.n);
    double rounded = 0.0;
    const auto estimated = [&](Estimate factor, bool root) {
        return plan.estimates_decide && estimate_rounds(deviations, factor, root, rounded);
    };
    const auto root_over = [&](const Divisor& divisor, Estimate inverse_root) {
        return estimated(inverse_root, true) ? rounding.unscaled(rounded)
                                             : rounding.root(quotient(deviations, divisor));
    };
    if (plan.wants(Statistic::var)) {
        out[Statistic::var][k] = !divisors.defined ? kNaN
                                 : estimated(estimates.inverse_deviation, false)
                                     ? rounding.unscaled(rounding.unscaled(rounded))
                                     : rounding.twice(quotient(deviations, divisors.of_deviation));
    }
    if (plan.wants(Statistic::std)) {
        out[Statistic::std][k] =
            divisors.defined ? root_over(divisors.of_deviation, estimates.root_inverse_deviation)
                             : kNaN;
    }
    if (plan.wants(Statistic::sem)) {
        out[Statistic::sem][k] =
            divisors.defined ? root_over(divisors.of_sem, estimates.root_inverse_sem) : kNaN;
    }
    if (plan.wants(Statistic::standard_error)) {
        out[Statistic::standard_error][k] =
            root_over(divisors.of_error, estimates.root_inverse_error);
    }
}

// Output k from its window's sums; false, with the output partly written,
// where an estimate cannot decide.
template <bool kSquares>
bool write_pairs(const PairSums<kSquares>& sums, PairDivisors& divisors, const Plan& plan,
                 double unscale, const ExactInPairs& exact, std::size_t k) {
    if (too_few(plan, sums.n)) {
        write_missing(plan, sums.n, k);
        return true;
    }
    if (sums.n != divisors.estimates.n) {
        divisors = PairDivisors(sums.n, plan);
    }
    const RollingOutputs& out = plan.out;
    PairRounding rounding(unscale);
    const bool exact_sum = exact.holds(sums.n, sums.absolute);
    const Bounded sum = exact_sum ? Bounded{normalized(sums.sum.sum), 0.0}
                                  : bounded(sums.sum, sums.absolute, sums.n, kFlushed);
    if (plan.wants(Statistic::sum)) {
        out[Statistic::sum][k] = exact_sum ? exact.sum(sum.value) : rounding.once(sum);
    }
    if (plan.wants(Statistic::mean)) {
        double rounded = 0.0;
        out[Statistic::mean][k] =
            exact_sum ? exact.mean(sum.value, sums.n)
            : plan.estimates_decide &&
                    estimate_rounds(sum, divisors.estimates.inverse_n, false, rounded)
                ? rounding.unscaled(rounded)
                : rounding.once(quotient(sum, divisors.of_mean));
    }
    if constexpr (kSquares) {
        write_pair_deviations(sums, sum, divisors, plan, rounding, k);
    }
    return rounding.certain();
}

// Output k from its window's rows alone: in pairs at the window's own scale,
// where the run's took its small values for 0, and with the exact sums where
// that cannot decide either.
template <bool kSquares>
__attribute__((noinline, cold)) void write_window_again(const double* values, std::size_t begin,
                                                        std::size_t end, const Plan& plan,
                                                        std::size_t k) {
    const Reach reach = reach_of(values + begin, end - begin);
    if (reach.lowest <= reach.highest) {  // some value is neither 0 nor NaN
        const PairScaling scaled(reach.highest);
        PairSums<kSquares> sums;
        for (std::size_t row = begin; row < end; ++row) {
            if (values[row] == values[row]) {
                sums.add(scaled(values[row]));
            }
        }
        PairDivisors divisors;
        if (write_pairs(sums, divisors, plan, scaled.unscale, ExactInPairs(), k)) {
            return;
        }
    }
    ExactWindow exact(0);
    for (std::size_t row = begin; row < end; ++row) {
        if (values[row] == values[row]) {
            exact.update(values + row, 1);
        }
    }
    if (too_few(plan, exact.count())) {
        write_missing(plan, exact.count(), k);
    } else {
        write_exactly(exact, plan, k);
    }
}

// Windows of the pairs path whose outputs wait to be written a stretch at a
// time: rounded in lanes where the plan allows, and otherwise, or where the
// lanes cannot tell, one after another, so that each output's long chain of
// dependent operations (the x87 root among them) overlaps the next one's
// rather than the sliding between them.
template <bool kSquares>
class PairWindows {
   public:
    PairWindows(const Plan& plan, const ExactInPairs& exact, double unscale)
        : work_(lane_work(plan, false)), exact_(exact) {
        in_.unscale = unscale;
    }
    // Whether the queue is full once this window is in: its sums go
    // straight to the lanes' inputs, with their bounds.
    bool push(const PairSums<kSquares>& sums, std::size_t k, std::size_t begin, std::size_t end) {
        const std::size_t i = size_++;
        windows_[i] = {k, begin, end, sums.n, sums.absolute};
        in_.sum_high[i] = sums.sum.sum.high;
        in_.sum_low[i] = sums.sum.sum.low;
        in_.sum_bound[i] = exact_.holds(sums.n, sums.absolute)
                               ? 0.0
                               : cascade_bound(sums.absolute, sums.n, kFlushed);
        if constexpr (kSquares) {
            const double squares = sums.squares.sum.high;
            in_.squares_high[i] = squares;
            in_.squares_low[i] = sums.squares.sum.low;
            in_.squares_bound[i] = cascade_bound(squares, sums.n, kFlushed * kFlushed);
        }
        in_.n[i] = static_cast<double>(sums.n);
        return size_ == kLaneOutputs;
    }
    // Writes the queued outputs, in order, and reads again the windows whose
    // estimates cannot decide while the rows they read stay within
    // `rows_left`; returns the first output not done, or `done` where all are.
    std::size_t drain(const double* values, const Plan& plan, PairDivisors& divisors,
                      double unscale, std::size_t& rows_left, std::size_t done) {
        const std::size_t size = std::exchange(size_, 0);
        const std::uint32_t certain = plan.lanes ? round_in_lanes(plan, size) : 0;
        for (std::size_t i = 0; i < size; ++i) {
            const Window& window = windows_[i];
            if (((certain >> i) & 1U) != 0) {
                write_from_lanes(values, window, i, plan);
            } else if (__builtin_expect(
                           !write_pairs(sums_of(i), divisors, plan, unscale, exact_, window.k),
                           0)) {
                const std::size_t rows = window.end - window.begin;
                if (rows > rows_left) {
                    return window.k;
                }
                rows_left -= rows;
                write_window_again<kSquares>(values, window.begin, window.end, plan, window.k);
            }
        }
        return done;
    }

   private:
    struct Window {
        std::size_t k, begin, end;
        std::uint64_t n;
        double absolute;
    };

    // Queued window i's sums, from the lanes' inputs.
    PairSums<kSquares> sums_of(std::size_t i) const {
        PairSums<kSquares> sums;
        sums.sum.sum = {in_.sum_high[i], in_.sum_low[i]};
        sums.absolute = windows_[i].absolute;
        sums.n = windows_[i].n;
        if constexpr (kSquares) {
            sums.squares.sum = {in_.squares_high[i], in_.squares_low[i]};
        }
        return sums;
    }

    // The lanes' results of the first `size` windows; a bit for each that
    // they made certain. Past `size`, the inputs hold earlier windows', or 0.
    __attribute__((noinline)) std::uint32_t round_in_lanes(const Plan& plan, std::size_t size) {
        std::uint32_t eligible = 0;
        for (std::size_t i = 0; i < size; ++i) {
            eligible |= static_cast<std::uint32_t>(!too_few(plan, windows_[i].n)) << i;
        }
        round_pairs_in_lanes(in_, work_, (size + 3) & ~std::size_t{3}, results_);
        return eligible & results_.certain;
    }

    // The statistics of queued window i, which the lanes made certain.
    void write_from_lanes(const double* values, const Window& window, std::size_t i,
                          const Plan& plan) const {
        const RollingOutputs& out = plan.out;
#ifdef SONDREL_CHECK_FAST_PATHS
        ExactWindow exact(0);
        for (std::size_t row = window.begin; row < window.end; ++row) {
            if (values[row] == values[row]) {
                exact.update(values + row, 1);
            }
        }
        const std::uint64_t ddof = plan.settings.ddof;
        const std::array<double, 3> roots = {exact.standard_deviation(ddof),
                                             exact.standard_error_of_mean(ddof),
                                             exact.standard_error()};
        if (plan.wants(Statistic::sum)) {
            require_same(results_.sum[i], exact.sum());
        }
        if (plan.wants(Statistic::mean)) {
            require_same(results_.mean[i], exact.mean());
        }
        for (std::size_t r = 0; r < kLaneRoots.size(); ++r) {
            if (plan.wants(kLaneRoots[r])) {
                require_same(results_.roots[r][i], roots[r]);
            }
        }
#else
        static_cast<void>(values);
#endif
        if (plan.wants(Statistic::sum)) {
            out[Statistic::sum][window.k] = results_.sum[i];
        }
        if (plan.wants(Statistic::mean)) {
            out[Statistic::mean][window.k] = results_.mean[i];
        }
        for (std::size_t r = 0; r < kLaneRoots.size(); ++r) {
            if (plan.wants(kLaneRoots[r])) {
                out[kLaneRoots[r]][window.k] = results_.roots[r][i];
            }
        }
    }

    LaneWork work_;
    ExactInPairs exact_;
    PairLaneInputs in_{};
    std::array<Window, kLaneOutputs> windows_{};
    std::size_t size_ = 0;
    LaneResults results_;
};

// The outputs of a run whose largest value lies below 2^(highest + 1), until
// the rows that undecided outputs read again would outnumber the run's own:
// returns the first output not done (run.last where all are). Where the run
// also fits the integer paths, its lowest set bit at 2^lowest, the first
// output undecided is not done, and the integers take over from it. `front`
// has room for the most rows a window holds.
template <typename Sums, typename Bounds>
__attribute__((always_inline)) inline std::size_t run_in_pairs(
    const double* values, const Bounds bounds, const Outputs& run, const Plan& shared_plan,
    const PairRun& pairs, std::vector<Sums>& front) {
    constexpr bool kSquares = !std::is_same_v<Sums, PairSums<false>>;
    const Plan plan = shared_plan;  // a copy that no call can change: kept in registers
    const PairScaling scaled(pairs.highest);
    std::size_t front_first = 0;
    std::size_t middle = std::min(bounds.begin(run.first), bounds.end(run.first)), high = middle;
    std::size_t rows_left = pairs.fits_integers ? 0 : bounds.end(run.last - 1) - middle;
    Sums back;
    PairDivisors divisors;
    PairWindows<kSquares> queue(
        plan, pairs.fits_integers ? ExactInPairs(pairs.lowest, scaled) : ExactInPairs(),
        scaled.unscale);
    const OutputRange steady = steady_outputs(bounds, run);
    std::size_t begin = 0, end = 0;
    for (std::size_t k = run.first; k < run.last; ++k) {
        if (k > steady.first && k < steady.last) {
            ++begin;
            ++end;
        } else {
            end = bounds.end(k);
            begin = std::min(bounds.begin(k), end);
        }
        if (begin >= high) {
            back = {};
            front_first = middle = high = begin;
        }
        for (; high < end; ++high) {
            if (values[high] == values[high]) {
                back.add(scaled(values[high]));
            }
        }
        if (begin >= middle) {  // the front is used up
            Sums suffix;
            for (std::size_t row = high; row-- > begin;) {
                if (values[row] == values[row]) {
                    suffix.add(scaled(values[row]));
                }
                front[row - begin] = suffix;
            }
            front_first = begin;
            middle = high;
            back = {};
        }
        const Sums sums = begin < middle ? front[begin - front_first].joined(back) : back;
        if (queue.push(sums.pairs(), k, begin, end)) {
            const std::size_t done =
                queue.drain(values, plan, divisors, scaled.unscale, rows_left, k + 1);
            if (done != k + 1) {
                return done;
            }
        }
    }
    return queue.drain(values, plan, divisors, scaled.unscale, rows_left, run.last);
}

template <bool kSquares, typename Bounds>
std::size_t run_in_pairs(const double* values, const Bounds& bounds, const Outputs& run,
                         const Plan& plan, const PairRun& pairs,
                         std::vector<PairSums<kSquares>>& front) {
    return run_in_pairs<PairSums<kSquares>>(values, bounds, run, plan, pairs, front);
}

#if defined(SONDREL_LANES_BUILT)
// The same with the squares, where the processor has FMA and AVX2: the sums
// of each value in one step (FusedPairSums).
template <typename Bounds>
SONDREL_FOR_LANES std::size_t run_in_pairs_fused(const double* values, const Bounds& bounds,
                                                 const Outputs& run, const Plan& plan,
                                                 const PairRun& pairs,
                                                 std::vector<FusedPairSums>& front) {
    return run_in_pairs<FusedPairSums>(values, bounds, run, plan, pairs, front);
}
#endif

// The front of a call's runs in pairs, allocated at the first.
class Front {
   public:
    template <typename Bounds>
    std::size_t run(const double* values, const Bounds& bounds, const Outputs& run,
                    const Plan& plan, const PairRun& pairs) {
        const std::size_t longest = bounds.longest(run.first, run.last);
        if (plan.deviations()) {
#if defined(SONDREL_LANES_BUILT)
            if (has_lanes()) {
                return run_in_pairs_fused(values, bounds, run, plan, pairs, room(fused_, longest));
            }
#endif
            return run_in_pairs(values, bounds, run, plan, pairs, room(with_squares_, longest));
        }
        return run_in_pairs(values, bounds, run, plan, pairs, room(sums_alone_, longest));
    }

   private:
    template <typename Sums>
    static std::vector<Sums>& room(std::vector<Sums>& front, std::size_t longest) {
        if (front.size() < longest) {
            front.resize(longest);
        }
        return front;
    }
    std::vector<PairSums<true>> with_squares_;
    std::vector<PairSums<false>> sums_alone_;
#if defined(SONDREL_LANES_BUILT)
    std::vector<FusedPairSums> fused_;
#endif
};

// --- choosing the path ---------------------------------------------------------------------

enum class Path : std::uint8_t { narrow, wide, sums, long_sums, pairs, exact };

// A run's path; for the integer paths, the exponent of the values' lowest
// set bit, their scale; for the pairs, that of their highest.
struct Choice {
    Path path = Path::narrow;
    int scale = 0;
    int highest = 0;
    Missing missing = Missing::none;
    // Whether a run in pairs also fits the integer sums, at `scale`.
    bool fits_integers = false;
    // Whether the 128-bit sums' outputs are rounded one at a time, as they
    // come, rather than queued for the lanes: where every S lies below 2^53,
    // and the mean is one division (integers -50 to 49: the queue cost 10 to
    // 16 % more).
    bool one_at_a_time = false;
};

// A run on the integer path of its choice, skipping NaN rows where it holds
// some.
template <typename Sums, typename Bounds>
void run_in_integers(const double* values, const Bounds& bounds, const Outputs& run,
                     const Plan& plan, DivisorCache& divisors, const Choice& choice) {
    const bool queued = plan.lanes && !choice.one_at_a_time;
    switch (choice.missing) {
        case Missing::none:
            return run_in_integers<Sums, Missing::none>(values, bounds, run, plan, divisors,
                                                        choice.scale, queued);
        case Missing::few:
            return run_in_integers<Sums, Missing::few>(values, bounds, run, plan, divisors,
                                                       choice.scale, queued);
        case Missing::many:
            return run_in_integers<Sums, Missing::many>(values, bounds, run, plan, divisors,
                                                        choice.scale, queued);
    }
}

// The cheapest path that gives a run's results exactly, from what the rows
// its windows see hold, the most rows one window holds, whether the call
// asks for deviations, which need the squares, and whether its outputs are
// rounded in lanes.
Choice path_for(const double* rows, std::size_t count, std::size_t longest, bool squares,
                bool lanes) {
    const Reach reach = reach_of(rows, count);
    Choice choice;
    choice.missing = reach.nans == 0           ? Missing::none
                     : reach.nans * 16 > count ? Missing::many
                                               : Missing::few;
    if (!reach.finite || longest >= (std::size_t{1} << 21)) {  // n^3 must stay below 2^63
        choice.path = Path::exact;
        return choice;
    }
    if (reach.lowest > reach.highest) {  // all zeros, or none
        return choice;
    }
    const auto beyond = [&] {
        choice.path = longest <= kLongestInPairs ? Path::pairs : Path::exact;
        choice.highest = reach.highest;
        return choice;
    };
    // 2^e0 and 2^-e0 are normal doubles, and so are the results: the mean is
    // 0 or at least 2^(e0 - 21), a root 0 or at least 2^(e0 - 32).
    if (reach.lowest < -990 || reach.lowest > 1000) {
        return beyond();
    }
    choice.scale = reach.lowest;
    const int span = reach.highest - reach.lowest;
    if (!squares) {
        if (span >= 105) {
            return beyond();
        }
        // The sum and the mean alone around 0 in pairs too (N(0, 1): a third
        // to a half less than the 128-bit sums of the integers' halves).
        if (span >= 62 && lanes && longest <= kLongestInPairs) {
            choice.fits_integers = true;
            return beyond();
        }
        choice.path = span < 62 ? Path::sums : Path::long_sums;
        return choice;
    }
    if (span < 62) {
        const double to_integer = std::ldexp(1.0, -choice.scale);
        const auto range =
            static_cast<std::uint64_t>(NarrowSums::integer(reach.largest * to_integer) -
                                       NarrowSums::integer(reach.smallest * to_integer));
        if (static_cast<u128>(range) * longest < (u128{1} << 64)) {
            const double largest = std::max(std::fabs(reach.largest), std::fabs(reach.smallest));
            choice.one_at_a_time = largest * to_integer * static_cast<double>(longest) < 0x1p53;
            return choice;
        }
    }
    if (span >= 105) {
        return beyond();
    }
    // With the lanes, the sums in pairs cost less than the 256-bit sums (N(0, 1),
    // windows of 10 to 10^4: a fifth less), and their S is exact here.
    if (lanes && longest <= kLongestInPairs) {
        choice.fits_integers = true;
        return beyond();
    }
    choice.path = Path::wide;
    return choice;
}

// Outputs are computed a run at a time; each run first checks whether the
// rows its windows see fit the integer paths, and reads the rows of its
// first window again: a run that brings in four times as many rows, or a few
// hundred at least, keeps that to a fifth.
constexpr std::size_t kWindowsPerRun = 4;
constexpr std::size_t kShortestRun = 1024;

// The end of the run from `first`: the first output whose window ends
// `reach` rows or more beyond the first one's, or the last output.
template <typename Bounds>
std::size_t run_end(const Bounds& bounds, std::size_t first) {
    const std::size_t window = bounds.end(first) - std::min(bounds.begin(first), bounds.end(first));
    const std::size_t target = bounds.end(first) + std::max(kWindowsPerRun * window, kShortestRun);
    std::size_t low = first + 1, high = bounds.outputs();
    while (low < high) {
        const std::size_t middle = low + (high - low) / 2;
        if (bounds.end(middle) < target) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return low;
}

// Calls visit(run, choice) for each run of outputs, in order.
template <typename Bounds, typename Visit>
void for_each_run(const double* values, const Bounds& bounds, bool squares, bool lanes,
                  Visit visit) {
    for (std::size_t first = 0; first < bounds.outputs();) {
        const Outputs run{first, run_end(bounds, first)};
        const std::size_t begin = bounds.begin(first);
        const std::size_t end = std::max(bounds.end(run.last - 1), begin);
        visit(run, path_for(values + begin, end - begin, bounds.longest(run.first, run.last),
                            squares, lanes));
        first = run.last;
    }
}

// --- the statistics that need no sums ----------------------------------------------------

// Observations per window; NaN where the window holds fewer than min_periods
// rows, as a count of the rows' non-NaN flags would give.
template <typename Bounds>
void write_counts(const double* values, const Bounds& bounds, const Plan& plan) {
    double* out = plan.out[Statistic::count];
    std::uint64_t n = 0;
    slide(
        bounds, {0, bounds.outputs()}, [&](std::size_t row) { n += values[row] == values[row]; },
        [&](std::size_t row) { n -= values[row] == values[row]; }, [&] { n = 0; },
        [&](std::size_t k) {
            const std::size_t rows = bounds.end(k) - std::min(bounds.begin(k), bounds.end(k));
            out[k] = rows < plan.settings.min_periods ? kNaN : static_cast<double>(n);
        });
}

// The least (or greatest) observation of each window: the rows that may yet
// be one are kept in a queue of increasing (decreasing) values, the newest of
// equal ones replacing the older.
template <bool kGreatest, typename Bounds>
void write_extremes(const double* values, const Bounds& bounds, const Plan& plan,
                    std::vector<std::size_t>& queue) {
    double* out = plan.out[kGreatest ? Statistic::max : Statistic::min];
    std::size_t head = 0, tail = 0;
    std::uint64_t n = 0;
    std::size_t begin = 0;
    slide(
        bounds, {0, bounds.outputs()},
        [&](std::size_t row) {
            const double x = values[row];
            if (x != x) {
                return;
            }
            ++n;
            while (tail > head &&
                   (kGreatest ? values[queue[tail - 1]] <= x : values[queue[tail - 1]] >= x)) {
                --tail;
            }
            queue[tail++] = row;
        },
        [&](std::size_t row) { n -= values[row] == values[row]; }, [&] { head = tail = n = 0; },
        [&](std::size_t k) {
            begin = std::min(bounds.begin(k), bounds.end(k));
            while (head < tail && queue[head] < begin) {
                ++head;
            }
            out[k] = too_few(plan, n) ? kNaN : values[queue[head]];
        });
}

// --- the driver ------------------------------------------------------------------------------

template <typename Bounds>
void roll(const double* values, const Bounds& bounds, const Plan& plan, Stretches& stretches) {
    if (plan.wants(Statistic::count)) {
        write_counts(values, bounds, plan);
    }
    if ((plan.wants(Statistic::min) || plan.wants(Statistic::max)) && bounds.outputs() != 0) {
        const std::size_t last = bounds.outputs() - 1;
        std::vector<std::size_t> queue(bounds.end(last) - std::min(bounds.begin(0), bounds.end(0)));
        if (plan.wants(Statistic::min)) {
            write_extremes<false>(values, bounds, plan, queue);
        }
        if (plan.wants(Statistic::max)) {
            write_extremes<true>(values, bounds, plan, queue);
        }
    }
    if (!plan.moments()) {
        return;
    }
    DivisorCache divisors(plan);
    Front front;
    const auto visit = [&](const Outputs& run, const Choice& choice) {
        switch (choice.path) {
            case Path::narrow:
                run_in_integers<NarrowSums>(values, bounds, run, plan, divisors, choice);
                break;
            case Path::wide:
                run_in_integers<WideSums>(values, bounds, run, plan, divisors, choice);
                break;
            case Path::sums:
                run_in_integers<SumsOnly>(values, bounds, run, plan, divisors, choice);
                break;
            case Path::long_sums:
                run_in_integers<LongSumsOnly>(values, bounds, run, plan, divisors, choice);
                break;
            case Path::pairs: {
                const std::size_t done =
                    front.run(values, bounds, run, plan,
                              {choice.highest, choice.fits_integers, choice.scale});
                if (done == run.last) {
                    break;
                }
                if (choice.fits_integers) {
                    const Outputs rest{done, run.last};
                    if (plan.deviations()) {
                        run_in_integers<WideSums>(values, bounds, rest, plan, divisors, choice);
                    } else {
                        run_in_integers<LongSumsOnly>(values, bounds, rest, plan, divisors, choice);
                    }
                    break;
                }
                stretches.done(done - run.first);
                return run_exactly(values, bounds, {done, run.last}, plan, stretches);
            }
            case Path::exact:
                return run_exactly(values, bounds, run, plan, stretches);
        }
        stretches.done(run.last - run.first);
    };
    for_each_run(values, bounds, plan.deviations(), plan.lanes, visit);
}

// The outputs from output `by` on.
RollingOutputs shifted(RollingOutputs out, std::size_t by) {
    for (double*& to : out.to) {
        to = to == nullptr ? nullptr : to + by;
    }
    return out;
}

// The lanes round to nearest, and leave the variance, whose scaling
// variance() checks, to the estimates.
Plan plan_for(const RollingSettings& settings, const RollingOutputs& out) {
    Plan plan{out, settings, estimates_decide()};
    plan.lanes = has_lanes() && std::fegetround() == FE_TONEAREST && !plan.wants(Statistic::var);
    return plan;
}

// --- sharing a call among threads ------------------------------------------------------
//
// A result depends on its window alone, so a call's outputs split into parts
// that threads compute on their own, each from its part's first window, and
// the bits are those of one thread. Each part computes in the default
// floating-point environment of its own thread.

// Parts of a key's call: a few per thread, for the threads to even out parts
// of unequal cost, and long enough that each reads its first window again
// for a small share of its rows.
std::size_t parts_for(std::size_t rows, std::size_t threads) {
    constexpr std::size_t kShortestPart = std::size_t{1} << 17;
    return threads <= 1 ? 1 : std::max<std::size_t>(1, std::min(2 * threads, rows / kShortestPart));
}

// The outputs of a part on the thread that calls, out of line as the
// floating-point guards that hold around them ask.
__attribute__((noinline)) void roll_part(const double* values, const CountBounds& bounds,
                                         const RollingSettings& settings, const RollingOutputs& out,
                                         Stretches& stretches) {
    roll(values, bounds, plan_for(settings, out), stretches);
}

__attribute__((noinline)) void roll_part(const double* values, SpanCursor cursor,
                                         const RollingSettings& settings, const RollingOutputs& out,
                                         Stretches& stretches) {
    while (!cursor.done()) {
        const ListedBounds chunk = cursor.next();
        roll(values, chunk, plan_for(settings, shifted(out, cursor.first())), stretches);
    }
}

__attribute__((noinline)) void rolling_in_defaults(const double* values, const CountBounds& bounds,
                                                   const RollingSettings& settings,
                                                   const RollingOutputs& out,
                                                   const Checkpoint& checkpoint) {
    const OutputParts parts(bounds);
    if (settings.threads <= 1 || parts.count <= 1) {
        Stretches stretches(checkpoint);
        return roll_part(values, bounds, settings, out, stretches);
    }
    run_parts(parts.count, settings.threads, checkpoint,
              [&](std::size_t part, std::size_t, const Checkpoint& check) {
                  const DefaultFloatingPoint defaults;
                  const std::size_t first = parts.first(part);
                  Stretches stretches(check);
                  roll_part(values, bounds.part(first, parts.last(part), 0), settings,
                            shifted(out, first), stretches);
              });
}

__attribute__((noinline)) void rolling_in_defaults(const double* values, std::size_t count,
                                                   const SpanWindow& window,
                                                   const RollingSettings& settings,
                                                   const RollingOutputs& out,
                                                   const Checkpoint& checkpoint) {
    const SpanCursor whole(window, count);
    const std::vector<SpanPart> parts =
        settings.threads <= 1 ? std::vector<SpanPart>{} : span_parts(window, count);
    if (parts.size() <= 1) {
        Stretches stretches(checkpoint);
        return roll_part(values, whole, settings, out, stretches);
    }
    run_parts(parts.size(), settings.threads, checkpoint,
              [&](std::size_t part, std::size_t, const Checkpoint& check) {
                  const DefaultFloatingPoint defaults;
                  Stretches stretches(check);
                  roll_part(values, SpanCursor(window, count, parts[part].first, parts[part].last),
                            settings, out, stretches);
              });
}

// Each key's rows, in input order, by a counting sort: rows[starts[key]] to
// rows[starts[key + 1] - 1].
struct KeyRows {
    std::vector<std::size_t> starts, rows;
    std::size_t longest = 0;
};

KeyRows key_rows(const std::uint64_t* keys, std::size_t key_count, std::size_t count) {
    KeyRows grouped;
    if (key_count >= grouped.starts.max_size()) {
        throw std::invalid_argument("rolling_by_key: more keys than memory can index");
    }
    grouped.starts.assign(key_count + 1, 0);
    for (std::size_t i = 0; i < count; ++i) {
        if (keys[i] >= key_count) {
            throw std::invalid_argument("rolling_by_key: a key is not below the count of keys");
        }
        ++grouped.starts[keys[i] + 1];
    }
    for (std::size_t key = 0; key < key_count; ++key) {
        grouped.longest = std::max(grouped.longest, grouped.starts[key + 1]);
        grouped.starts[key + 1] += grouped.starts[key];
    }
    grouped.rows.resize(count);
    std::vector<std::size_t> next(grouped.starts.begin(), grouped.starts.end() - 1);
    for (std::size_t i = 0; i < count; ++i) {
        grouped.rows[next[keys[i]]++] = i;
    }
    return grouped;
}

// A key's rows as a window of one kind or the other sees them.
CountBounds bounds_of(const CountWindow& window, std::size_t rows) {
    return CountBounds(window, rows);
}
SpanCursor bounds_of(const SpanWindow& window, std::size_t rows) {
    return SpanCursor(window, rows);
}

// One thread's room for a key's rows: their values, their times for a span
// window, and their results before they go to the rows they belong to.
class KeyRoom {
   public:
    KeyRoom(std::size_t longest, bool with_times, const RollingOutputs& out)
        : values_(longest), times_(with_times ? longest : 0) {
        std::size_t wanted = 0;
        for (const double* to : out.to) {
            wanted += to != nullptr ? longest : 0;
        }
        results_.resize(wanted);
        for (std::size_t i = 0, used = 0; i < kStatistics; ++i) {
            if (out.to[i] != nullptr) {
                out_.to[i] = results_.data() + used;
                used += longest;
            }
        }
    }

    // A key's rows, rolled on the calling thread and written to their rows.
    template <typename Window>
    void roll_key(const std::size_t* rows, std::size_t length, const double* values, Window window,
                  const RollingSettings& settings, const RollingOutputs& out,
                  Stretches& stretches) {
        for (std::size_t j = 0; j < length; ++j) {
            values_[j] = values[rows[j]];
        }
        if constexpr (std::is_same_v<Window, SpanWindow>) {
            for (std::size_t j = 0; j < length; ++j) {
                times_[j] = window.times[rows[j]];
            }
            window.times = times_.data();
        }
        roll_part(values_.data(), bounds_of(window, length), settings, out_, stretches);
        for (std::size_t i = 0; i < kStatistics; ++i) {
            if (out.to[i] != nullptr) {
                for (std::size_t j = 0; j < length; ++j) {
                    out.to[i][rows[j]] = out_.to[i][j];
                }
            }
        }
    }

   private:
    std::vector<double> values_;
    std::vector<std::int64_t> times_;
    std::vector<double> results_;
    RollingOutputs out_;
};

// The first key of each part, and key_count after the last: keys in order,
// a part closed once it holds its share of the rows.
std::vector<std::size_t> key_parts(const KeyRows& grouped, std::size_t threads) {
    const std::size_t key_count = grouped.starts.size() - 1;
    const std::size_t parts = parts_for(grouped.rows.size(), threads);
    const std::size_t share = (grouped.rows.size() + parts - 1) / std::max<std::size_t>(parts, 1);
    std::vector<std::size_t> firsts{0};
    for (std::size_t key = 0; key < key_count; ++key) {
        if (grouped.starts[key + 1] - grouped.starts[firsts.back()] >= share) {
            firsts.push_back(key + 1);
        }
    }
    if (firsts.back() != key_count) {
        firsts.push_back(key_count);
    }
    return firsts;
}

template <typename Window>
__attribute__((noinline)) void rolling_by_key_in_defaults(
    const std::uint64_t* keys, std::size_t key_count, const double* values, std::size_t count,
    const Window& window, const RollingSettings& settings, const RollingOutputs& out,
    const Checkpoint& checkpoint) {
    if (window.step != 1) {
        throw std::invalid_argument("rolling_by_key: the step must be 1");
    }
    const KeyRows grouped = key_rows(keys, key_count, count);
    const std::vector<std::size_t> firsts = key_parts(grouped, settings.threads);
    const bool with_times = std::is_same_v<Window, SpanWindow>;
    const std::size_t parts = firsts.size() - 1;
    std::vector<std::unique_ptr<KeyRoom>> rooms(
        std::max<std::size_t>(std::min(settings.threads, parts), 1));
    run_parts(parts, settings.threads, checkpoint,
              [&](std::size_t part, std::size_t worker, const Checkpoint& check) {
                  const DefaultFloatingPoint defaults;
                  if (!rooms[worker]) {
                      rooms[worker] = std::make_unique<KeyRoom>(grouped.longest, with_times, out);
                  }
                  Stretches stretches(check);
                  for (std::size_t key = firsts[part]; key < firsts[part + 1]; ++key) {
                      const std::size_t start = grouped.starts[key];
                      rooms[worker]->roll_key(grouped.rows.data() + start,
                                              grouped.starts[key + 1] - start, values, window,
                                              settings, out, stretches);
                  }
              });
}

}  // namespace

const std::array<const char*, kStatistics> kStatisticNames = {
    "count", "sum", "mean", "var", "std", "sem", "min", "max", "standard_error"};

void rolling(const double* values, std::size_t count, const CountWindow& window,
             const RollingSettings& settings, const RollingOutputs& out,
             const Checkpoint& checkpoint) {
    const DefaultFloatingPoint defaults;
    rolling_in_defaults(values, CountBounds(window, count), settings, out, checkpoint);
}

void rolling(const double* values, std::size_t count, const SpanWindow& window,
             const RollingSettings& settings, const RollingOutputs& out,
             const Checkpoint& checkpoint) {
    const DefaultFloatingPoint defaults;
    rolling_in_defaults(values, count, window, settings, out, checkpoint);
}

void rolling(const double* values, const CountBounds& bounds, const RollingSettings& settings,
             const RollingOutputs& out, const Checkpoint& checkpoint) {
    const DefaultFloatingPoint defaults;
    rolling_in_defaults(values, bounds, settings, out, checkpoint);
}

void rolling(const double* values, const SpanCursor& part, const RollingSettings& settings,
             const RollingOutputs& out, const Checkpoint& checkpoint) {
    const DefaultFloatingPoint defaults;
    Stretches stretches(checkpoint);
    roll_part(values, part, settings, out, stretches);
}

std::vector<SpanPart> span_parts(const SpanWindow& window, std::size_t rows) {
    constexpr std::size_t kShortest = std::size_t{1} << 16U;
    const SpanCursor whole(window, rows);
    std::vector<SpanPart> parts;
    for (std::size_t first = 0; first < whole.outputs();) {
        const std::size_t low = whole.rows_of(first).low;
        const std::size_t before = first * window.step - low;
        const std::size_t length = std::max(kShortest, 4 * before / window.step + 1);
        const std::size_t last = first + std::min(length, whole.outputs() - first);
        parts.push_back({first, last, low, whole.rows_of(last - 1).high});
        first = last;
    }
    return parts;
}

OutputParts::OutputParts(const CountBounds& bounds)
    : outputs(bounds.outputs()),
      length(std::max(std::size_t{1} << 16U, 4 * bounds.longest(0, 0) / bounds.step() + 1)),
      count((outputs + length - 1) / length) {}

RollingPaths rolling_paths(const double* values, std::size_t count, const CountWindow& window,
                           bool variance) {
    RollingPaths paths;
    const DefaultFloatingPoint defaults;
    const auto tally_of = [&paths](Path path) -> std::size_t& {
        switch (path) {
            case Path::narrow:
                return paths.narrow;
            case Path::wide:
                return paths.wide;
            case Path::pairs:
                return paths.pairs;
            default:
                return paths.exact;
        }
    };
    const auto tally = [&](const Outputs& run, Choice choice) {
        tally_of(choice.path) += run.last - run.first;
    };
    for_each_run(values, CountBounds(window, count), true, has_lanes() && !variance, tally);
    return paths;
}

void rolling_by_key(const std::uint64_t* keys, std::size_t key_count, const double* values,
                    std::size_t count, const CountWindow& window, const RollingSettings& settings,
                    const RollingOutputs& out, const Checkpoint& checkpoint) {
    const DefaultFloatingPoint defaults;
    rolling_by_key_in_defaults(keys, key_count, values, count, window, settings, out, checkpoint);
}

void rolling_by_key(const std::uint64_t* keys, std::size_t key_count, const double* values,
                    std::size_t count, const SpanWindow& window, const RollingSettings& settings,
                    const RollingOutputs& out, const Checkpoint& checkpoint) {
    const DefaultFloatingPoint defaults;
    rolling_by_key_in_defaults(keys, key_count, values, count, window, settings, out, checkpoint);
}

}  // namespace sondrel
