#include "rolling.hpp"

#include <algorithm>
#include <cfenv>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "exact_window.hpp"
#include "floating_point.hpp"
#include "natural.hpp"

namespace sondrel {
namespace {

__extension__ typedef __int128 i128;

// Positions are computed a block at a time; each block first checks whether
// its values fit the integer paths below, and reads the window - 1 values
// before it again: a block of four windows keeps that to a quarter.
constexpr std::size_t kShortestBlock = 1024;
constexpr std::size_t kWindowsPerBlock = 4;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// --- the integer paths -----------------------------------------------------------------
//
// When every value that a block's windows see is finite and their set bits
// span few binades, each value is an integer X = x / 2^e0 (e0: the lowest set
// bit among them), and the sums slide exactly: S = ΣX in 128 bits, and
// Q = ΣX^2 modulo 2^128 (X below 2^62) or 2^256 (X below 2^105). The window's
// D' = nQ - S^2 = n Σ(X - mean)^2 is at most (n R)^2 / 4 for the range R of
// the X, so while that is below the modulus the modular arithmetic gives it
// exactly. Each result is then S / n or sqrt(D' / m) rounded once, times
// 2^e0: a double estimate, confirmed or moved one unit at a time by exact
// comparisons with the rounding boundaries beside it.

// What a block's values hold: whether all are finite, the exponents of the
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
        const Decoded decoded(x);
        if (!decoded.finite()) {
            reach.finite = false;
            return reach;
        }
        reach.smallest = std::min(reach.smallest, x);
        reach.largest = std::max(reach.largest, x);
        if (decoded.is_zero()) {
            continue;
        }
        const std::uint64_t mantissa = decoded.mantissa();
        const int unit = decoded.exponent();
        reach.lowest = std::min(reach.lowest, unit + __builtin_ctzll(mantissa));
        reach.highest = std::max(reach.highest, unit + 63 - __builtin_clzll(mantissa));
    }
    return reach;
}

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

// A / n rounded once, for A below 2^127 and n below 2^21: A 2^(2 - e)
// against (4 m + t) n.
double rounded_quotient(u128 sum, std::uint64_t n, double estimate) {
    return round_from_estimate(estimate, [sum, n](std::uint64_t mantissa, int exponent) {
        const Truncated value = truncated(sum, 2 - exponent);
        const u128 residual = value.whole - static_cast<u128>(4 * mantissa) * n;
        return [value, residual, n](int t) {
            return sign_against({residual, value.fraction}, static_cast<u128>(t) * n);
        };
    });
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
// 5.5 * 2^-64 (a rounding each for the conversion, the inverse, the root and
// the product, and under half one for the root of the conversion), so that
// the rounding to a double is certain unless the 11 bits it drops lie within
// 16 units of half; elsewhere doubles, which leave every result to the
// exact comparisons.
constexpr bool kExtended = std::numeric_limits<long double>::digits == 64;
using Estimate = std::conditional_t<kExtended, long double, double>;

Estimate to_estimate(u128 value) {
    return static_cast<Estimate>(static_cast<std::uint64_t>(value >> 64)) * Estimate{0x1p64} +
           static_cast<Estimate>(static_cast<std::uint64_t>(value));
}

Estimate to_estimate(const Wide& value) {
    return to_estimate(value.high) * Estimate{0x1p128} + to_estimate(value.low);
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

// The divisors of a window of n values, and the factors of the estimates;
// none for n = 0, and none for the deviation while n <= ddof, so that nothing
// divides by 0.
struct Divisors {
    std::uint64_t n = 0, for_deviation = 0, for_error = 0;
    Estimate inverse_n = 0, root_inverse_deviation = 0, root_inverse_error = 0;
    bool estimates_decide = false;

    Divisors() = default;
    Divisors(std::uint64_t count, std::uint64_t ddof, bool decide)
        : n(count),
          for_deviation(count > ddof ? count * (count - ddof) : 0),
          for_error(count * count * count),
          inverse_n(1 / static_cast<Estimate>(count)),
          root_inverse_deviation(
              for_deviation == 0 ? 0 : 1 / std::sqrt(static_cast<Estimate>(for_deviation))),
          root_inverse_error(1 / std::sqrt(static_cast<Estimate>(for_error))),
          estimates_decide(decide) {}
};

// The sums of integers below 2^62: S in 128 bits, Q modulo 2^128.
class NarrowSums {
   public:
    static std::int64_t integer(double whole) { return static_cast<std::int64_t>(whole); }
    void add(std::int64_t x) {
        sum_ += x;
        squares_ += static_cast<u128>(static_cast<i128>(x) * x);
    }
    void remove(std::int64_t x) {
        sum_ -= x;
        squares_ -= static_cast<u128>(static_cast<i128>(x) * x);
    }
    bool negative() const { return sum_ < 0; }
    u128 magnitude() const { return sum_ < 0 ? static_cast<u128>(-sum_) : static_cast<u128>(sum_); }
    u128 deviations(std::uint64_t n) const {
        const u128 magnitude = this->magnitude();
        return n * squares_ - magnitude * magnitude;
    }

   private:
    i128 sum_ = 0;
    u128 squares_ = 0;
};

// The sums of integers below 2^105: S in 128 bits, Q modulo 2^256.
class WideSums {
   public:
    // A whole double below 2^105 in magnitude and its square, from its bits:
    // m 2^s squares to m^2 2^2s, one 64-bit product and a shift, where a
    // square of the 128-bit integer would take four.
    struct Term {
        i128 value;
        Wide square;
    };
    static Term integer(double whole) {
        const Decoded decoded(whole);
        if (decoded.exponent() < 0) {  // below 2^52: the cast is exact and cheap
            const auto value = static_cast<std::int64_t>(whole);
            return {value, {0, static_cast<u128>(static_cast<i128>(value) * value)}};
        }
        const std::uint64_t mantissa = decoded.mantissa();
        const auto shift = static_cast<unsigned>(decoded.exponent());  // below 53
        const auto magnitude = static_cast<i128>(static_cast<u128>(mantissa) << shift);
        const u128 square = static_cast<u128>(mantissa) * mantissa;
        return {decoded.negative() ? -magnitude : magnitude,
                {shift == 0 ? 0 : square >> (128 - 2 * shift), square << (2 * shift)}};
    }
    void add(const Term& x) {
        sum_ += x.value;
        squares_ = wrapped_sum(squares_, x.square);
    }
    void remove(const Term& x) {
        sum_ -= x.value;
        squares_ = minus(squares_, x.square);
    }
    bool negative() const { return sum_ < 0; }
    u128 magnitude() const { return sum_ < 0 ? static_cast<u128>(-sum_) : static_cast<u128>(sum_); }
    Wide deviations(std::uint64_t n) const {
        return minus(wrapped_product(squares_, n), squared(magnitude()));
    }

   private:
    i128 sum_ = 0;
    Wide squares_{0, 0};
};

template <typename Natural>
double root(const Natural& deviations, std::uint64_t m, Estimate estimate, bool decide) {
    double rounded = 0.0;
    if (!certainly_rounded(estimate, decide, rounded)) {
        return rounded_root(deviations, m, rounded);
    }
#ifdef SONDREL_CHECK_FAST_PATHS
    require_same(rounded, rounded_root(deviations, m, rounded));
#endif
    return rounded;
}

template <typename Sums>
void write(const Sums& sums, const Divisors& divisors, double unscale, const RollingOutputs& out,
           std::size_t at) {
    const u128 sum = sums.magnitude();
    double mean = 0.0;
    if (sum != 0 && !certainly_rounded(to_estimate(sum) * divisors.inverse_n,
                                       divisors.estimates_decide, mean)) {
        mean = rounded_quotient(sum, divisors.n, mean);
    }
#ifdef SONDREL_CHECK_FAST_PATHS
    if (sum != 0) {
        require_same(mean, rounded_quotient(sum, divisors.n, mean));
    }
#endif
    out.mean[at] = (sums.negative() ? -mean : mean) * unscale;
    const auto deviations = sums.deviations(divisors.n);
    if (is_zero(deviations)) {
        out.standard_deviation[at] = divisors.for_deviation == 0 ? kNaN : 0.0;
        out.standard_error[at] = 0.0;
        return;
    }
    const Estimate whole_root = std::sqrt(to_estimate(deviations));
    out.standard_deviation[at] =
        divisors.for_deviation == 0
            ? kNaN
            : root(deviations, divisors.for_deviation, whole_root * divisors.root_inverse_deviation,
                   divisors.estimates_decide) *
                  unscale;
    out.standard_error[at] =
        root(deviations, divisors.for_error, whole_root * divisors.root_inverse_error,
             divisors.estimates_decide) *
        unscale;
}

// A block of positions: values[history] to values[count - 1] are the newest
// values of its positions, those before them only history; values[0] is at
// position `offset` of the whole array. Results go to out[0] onwards.
struct Block {
    const double* values;
    std::size_t history, count, offset;
    RollingOutputs out;
};

struct Settings {
    std::size_t window;
    std::uint64_t ddof;
    bool estimates_decide;
};

// A block in integers x / 2^scale.
template <typename Sums>
void run_in_integers(const Block& block, const Settings& settings, int scale) {
    const double to_integer = std::ldexp(1.0, -scale);
    const double unscale = std::ldexp(1.0, scale);
    const double* values = block.values;
    Sums sums;
    for (std::size_t i = 0; i < block.history; ++i) {
        sums.add(Sums::integer(values[i] * to_integer));
    }
    Divisors divisors;
    for (std::size_t i = block.history; i < block.count; ++i) {
        sums.add(Sums::integer(values[i] * to_integer));
        if (i >= settings.window) {
            sums.remove(Sums::integer(values[i - settings.window] * to_integer));
        }
        const std::uint64_t n = std::min<std::uint64_t>(block.offset + i + 1, settings.window);
        if (n != divisors.n) {
            divisors = Divisors(n, settings.ddof, settings.estimates_decide);
        }
        write(sums, divisors, unscale, block.out, i - block.history);
    }
}

enum class Path : std::uint8_t { narrow, wide, exact };

// The cheapest path that gives a block's results exactly, and its e0.
Path path_for(const Block& block, std::size_t window, int& scale) {
    const Reach reach = reach_of(block.values, block.count);
    scale = 0;
    if (!reach.finite || window >= (std::size_t{1} << 21)) {  // n^3 must stay below 2^63
        return Path::exact;
    }
    if (reach.lowest > reach.highest) {  // all zeros
        return Path::narrow;
    }
    // 2^e0 and 2^-e0 are normal doubles, and so are the results: the mean is
    // 0 or at least 2^(e0 - 21), a root 0 or at least 2^(e0 - 32).
    if (reach.lowest < -990 || reach.lowest > 1000) {
        return Path::exact;
    }
    scale = reach.lowest;
    const int span = reach.highest - reach.lowest;
    if (span < 62) {
        const double to_integer = std::ldexp(1.0, -scale);
        const auto range =
            static_cast<std::uint64_t>(NarrowSums::integer(reach.largest * to_integer) -
                                       NarrowSums::integer(reach.smallest * to_integer));
        if (static_cast<u128>(range) * window < (u128{1} << 64)) {
            return Path::narrow;
        }
    }
    return span < 105 ? Path::wide : Path::exact;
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

// --- the exact path, for every other block ------------------------------------------------

// Tells the checkpoint of each position as it is done: at windows of 2^21 and
// more a block holds millions of positions at a few hundred ns each.
void run_exactly(const Block& block, const Settings& settings, Stretches& stretches) {
    ExactWindow exact(settings.window);
    exact.update(block.values, block.history);
    for (std::size_t i = block.history; i < block.count; ++i) {
        exact.update(block.values + i, 1);
        const std::size_t at = i - block.history;
        block.out.mean[at] = exact.mean();
        block.out.standard_deviation[at] = exact.standard_deviation(settings.ddof);
        block.out.standard_error[at] = exact.standard_error();
        stretches.done(1);
    }
}

// Calls visit(block, path, scale) for each block of positions first to
// count - 1, in order.
template <typename Visit>
void for_each_block(const double* values, std::size_t count, std::size_t first, std::size_t window,
                    const RollingOutputs& out, Visit visit) {
    const std::size_t length = std::max(kWindowsPerBlock * window, kShortestBlock);
    for (std::size_t begin = first; begin < count;) {
        const std::size_t end = count - begin > length ? begin + length : count;
        // The block's windows reach back window - 1 values before it.
        const std::size_t start = begin + 1 > window ? begin + 1 - window : 0;
        const std::size_t done = begin - first;
        const RollingOutputs block_out =
            out.mean == nullptr ? out
                                : RollingOutputs{out.mean + done, out.standard_deviation + done,
                                                 out.standard_error + done};
        const Block block{values + start, begin - start, end - start, start, block_out};
        int scale = 0;
        const Path path = path_for(block, window, scale);
        visit(block, path, scale);
        begin = end;
    }
}

// A window longer than the values gives what one as long as them gives.
std::size_t effective(std::size_t window, std::size_t count) {
    if (window == 0) {
        throw std::invalid_argument("rolling: the window must hold at least one sample");
    }
    return std::min(window, std::max<std::size_t>(count, 1));
}

// rolling() in the environment that DefaultFloatingPoint sets: out of line,
// so that none of its arithmetic moves across the guard's register writes.
__attribute__((noinline)) void rolling_in_defaults(const double* values, std::size_t count,
                                                   std::size_t window, std::uint64_t ddof,
                                                   const RollingOutputs& out, std::size_t first,
                                                   Stretches& stretches) {
    window = effective(window, count);
    if (first > count) {
        throw std::invalid_argument("rolling: the first position is beyond the values");
    }
    const Settings settings{window, ddof, estimates_decide()};
    for_each_block(values, count, first, window, out,
                   [&settings, &stretches](const Block& block, Path path, int scale) {
                       switch (path) {
                           case Path::narrow:
                               run_in_integers<NarrowSums>(block, settings, scale);
                               break;
                           case Path::wide:
                               run_in_integers<WideSums>(block, settings, scale);
                               break;
                           case Path::exact:
                               return run_exactly(block, settings, stretches);
                       }
                       stretches.done(block.count - block.history);
                   });
}

__attribute__((noinline)) void rolling_by_key_in_defaults(const std::uint64_t* keys,
                                                          std::size_t key_count,
                                                          const double* values, std::size_t count,
                                                          std::size_t window, std::uint64_t ddof,
                                                          const RollingOutputs& out,
                                                          const Checkpoint& checkpoint) {
    if (window == 0) {
        throw std::invalid_argument("rolling: the window must hold at least one sample");
    }
    // Each key's rows, in input order, by a counting sort.
    std::vector<std::size_t> starts;
    if (key_count >= starts.max_size()) {
        throw std::invalid_argument("rolling_by_key: more keys than memory can index");
    }
    starts.assign(key_count + 1, 0);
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
    Stretches stretches(checkpoint);
    const RollingOutputs gathered{scratch.data() + longest, scratch.data() + 2 * longest,
                                  scratch.data() + 3 * longest};
    for (std::size_t key = 0; key < key_count; ++key) {
        const std::size_t length = starts[key + 1] - starts[key];
        const std::size_t* key_rows = rows.data() + starts[key];
        for (std::size_t j = 0; j < length; ++j) {
            scratch[j] = values[key_rows[j]];
        }
        rolling_in_defaults(scratch.data(), length, window, ddof, gathered, 0, stretches);
        for (std::size_t j = 0; j < length; ++j) {
            out.mean[key_rows[j]] = gathered.mean[j];
            out.standard_deviation[key_rows[j]] = gathered.standard_deviation[j];
            out.standard_error[key_rows[j]] = gathered.standard_error[j];
        }
    }
}

}  // namespace

void rolling(const double* values, std::size_t count, std::size_t window, std::uint64_t ddof,
             const RollingOutputs& out, std::size_t first, const Checkpoint& checkpoint) {
    const DefaultFloatingPoint defaults;
    Stretches stretches(checkpoint);
    rolling_in_defaults(values, count, window, ddof, out, first, stretches);
}

RollingPaths rolling_paths(const double* values, std::size_t count, std::size_t window) {
    RollingPaths paths;
    for_each_block(values, count, 0, effective(window, count), {nullptr, nullptr, nullptr},
                   [&paths](const Block& block, Path path, int) {
                       std::size_t& tally = path == Path::narrow ? paths.narrow
                                            : path == Path::wide ? paths.wide
                                                                 : paths.exact;
                       tally += block.count - block.history;
                   });
    return paths;
}

void rolling_by_key(const std::uint64_t* keys, std::size_t key_count, const double* values,
                    std::size_t count, std::size_t window, std::uint64_t ddof,
                    const RollingOutputs& out, const Checkpoint& checkpoint) {
    const DefaultFloatingPoint defaults;
    rolling_by_key_in_defaults(keys, key_count, values, count, window, ddof, out, checkpoint);
}

}  // namespace sondrel
