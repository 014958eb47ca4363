#include "exact_window.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "floating_point.hpp"
#include "natural.hpp"

namespace sondrel {
namespace {

// Finite doubles are m * 2^e with m below 2^53 and e from -1074 to 971; their
// squares m^2 * 2^(2e), below 2^106 * 2^1942. Each accumulator keeps 64 bits of
// headroom above its largest term, enough for 2^64 terms.
constexpr int kSumLowest = -1074;
constexpr int kSumHighestBit = 971 + 53 - kSumLowest;
constexpr int kSquaresLowest = 2 * kSumLowest;
constexpr int kSquaresHighestBit = 2 * 971 + 106 - kSquaresLowest;
// Samples per stretch of adds between the sums' checks of their room.
constexpr std::size_t kStretch = std::size_t{1} << 20;

// --- the fast path of the standard error -----------------------------------------------

// lower <= D / 2^unit <= upper, for the root below.
struct Radicand {
    u128 lower, upper;
    int unit;
};

// The bits of a width made of two below 2^a and 2^b; 0 stands for none.
int width_of_both(int a, int b) { return a == 0 || b == 0 ? a + b : std::max(a, b) + 1; }

// U / 2^cut rounded up, and a lower bound on D / 2^cut for a D less than
// 2^width below U (width 0: D = U), the cut leaving `kept` bits or fewer and
// an even unit. False when the bounds are too far apart to decide anything.
bool cut_to(const Wide& upper, int width, int kept, Radicand& out) {
    int cut = bit_length(upper) - kept;
    if ((out.unit + cut) % 2 != 0) {
        ++cut;
    }
    out.unit += cut;
    const int below = std::max(width - cut, 0);  // W / 2^cut < 2^below
    if (below > 120) {
        return false;
    }
    bool lost = false;
    Wide top = upper;
    if (cut >= 0) {
        top = shift_right(upper, cut, lost);
    } else {
        shift_left(top, -cut);
    }
    const u128 slack = width == 0 ? 0 : u128{1} << static_cast<unsigned>(below);
    out.upper = top.low + (lost ? 1 : 0);
    out.lower = top.low > slack ? top.low - slack : 0;
    return true;
}

// Bounds on D = n Q - S^2 from the leading bits of S and Q. With S = (s + f)
// 2^e, 0 <= f < 1, S^2 lies in [s^2, s^2 + 2s + 1) 2^(2e); with
// Q = (q + g) 2^e', n Q lies in [n q, n q + n) 2^e' (n q alone when g = 0).
// On one scale, the upper ends less s^2 give U exactly, and D lies less than
// W below it, W being the two ranges' widths and what putting s^2 on the
// scale drops. False when the terms cannot be put on one scale in 256 bits,
// which a reachable state never asks.
bool deviation_bounds(const ExactSum::Leading& sum, const ExactSum::Leading& squares,
                      std::uint64_t n, int kept, Radicand& out) {
    Wide scaled = product(static_cast<u128>(squares.high) << 64 | squares.low, n);  // < 2^192
    int scaled_width = 0;
    if (squares.inexact) {
        add(scaled, {0, n});
        scaled_width = 64 - __builtin_clzll(n);
    }
    Wide square{0, 0};
    int square_width = 0;
    if (sum.high != 0) {
        const u128 top_sum = static_cast<u128>(sum.high) << 64 | sum.low;
        square = product(top_sum, top_sum);
        square_width = sum.inexact ? 129 : 0;  // 2s + 1 < 2^129
    }
    // The scale of S^2 when n Q, shifted up to it, fits 256 bits: nothing is
    // dropped then. Otherwise that of n Q, 62 bits up, with S^2 rounded down
    // to it.
    const int gap = squares.exponent - 2 * sum.exponent;
    if (sum.high != 0 && gap >= 0 && bit_length(scaled) + gap <= 256) {
        shift_left(scaled, gap);
        scaled_width += scaled_width != 0 ? gap : 0;
        out.unit = 2 * sum.exponent;
    } else {
        constexpr int kHeadroom = 62;
        shift_left(scaled, kHeadroom);
        scaled_width += scaled_width != 0 ? kHeadroom : 0;
        out.unit = squares.exponent - kHeadroom;
        const int shift = 2 * sum.exponent - out.unit;
        if (sum.high != 0 && shift >= 0) {
            if (!shift_left(square, shift)) {
                return false;
            }
            square_width += square_width != 0 ? shift : 0;
        } else if (sum.high != 0) {
            bool lost = false;
            square = shift_right(square, -shift, lost);
            if (square_width != 0 || lost) {
                square_width = std::max(square_width + shift, 0) + 1;
            }
        }
    }
    if (less(scaled, square)) {
        return false;
    }
    return cut_to(minus(scaled, square), width_of_both(scaled_width, square_width), kept, out);
}

// sqrt(D / divisor) from bounds on D, when both bounds round to one double,
// for a divisor below 2^63 and bounds of 61 + bits(divisor) bits or fewer, so
// that the radicands in units of an even power of two are below 2^127. The
// upper one's root is rounded, and the result stands when the lower radicand
// lies above the square of the rounding boundary below it.
bool root_of_bounds(const Radicand& deviations, std::uint64_t divisor, double& root) {
    if (deviations.upper == 0) {
        root = 0.0;
        return true;
    }
    bool exact = false;
    const u128 upper_radicand = divided_by(deviations.upper, divisor, exact) + (exact ? 0 : 1);
    u128 upper_root = integer_sqrt(upper_radicand);
    if (upper_root * upper_root < upper_radicand) {
        ++upper_root;
    }
    const int exponent = (deviations.unit - 64) / 2;
    const Rounding rounding = round_bits(upper_root, exponent, false);
    if (rounding.kept == 0) {  // the upper bound already rounds to 0
        root = 0.0;
        return true;
    }
    if (rounding.dropped < 3) {
        return false;
    }
    // The double below the result is half as far when the result starts a
    // binade, unless that binade is the lowest normal one.
    const bool binade_start = rounding.precision == 53 && rounding.kept == (u128{1} << 52) &&
                              rounding.value > std::numeric_limits<double>::min();
    const auto dropped = static_cast<unsigned>(rounding.dropped);
    const u128 boundary =
        (rounding.kept << dropped) - (u128{1} << (dropped - (binade_start ? 2 : 1)));
    // lower 2^64 / divisor > boundary^2, in integers.
    const u128 lower = deviations.lower;
    if (!less(product(boundary * boundary, divisor), {lower >> 64, lower << 64})) {
        return false;
    }
    root = rounding.value;
    return true;
}

// --- the exact path of the standard error ----------------------------------------------

// An accumulator's magnitude as digits times 2^exponent, in place.
Natural magnitude_of(const ExactSum& sum, int& exponent) {
    Natural digits(Natural::kCapacity, 0);
    digits.resize(sum.magnitude(digits.data(), digits.size(), exponent));
    return digits;
}

// D = n * squares - sum^2, both terms scaled to the lower of their two
// exponents, as digits times 2^exponent.
Natural deviations_exactly(const ExactSum& sum, const ExactSum& squares, std::uint64_t n,
                           int& exponent) {
    int sum_exponent = 0, squares_exponent = 0;
    const Natural s = magnitude_of(sum, sum_exponent);
    const Natural q = magnitude_of(squares, squares_exponent);
    exponent = std::min(squares_exponent, 2 * sum_exponent);
    return minus(times(shifted_left(q, squares_exponent - exponent), n),
                 shifted_left(squared(s), 2 * sum_exponent - exponent));
}

// The divisor n * first * second of the roots below, when it fits 63 bits.
bool divisor_of(std::uint64_t n, std::uint64_t first, std::uint64_t second,
                std::uint64_t& divisor) {
    if ((n | first | second) < (std::uint64_t{1} << 21)) {  // the usual case, checked cheaply
        divisor = n * first * second;
        return true;
    }
    std::uint64_t partial = 0;
    return !__builtin_mul_overflow(n, first, &partial) &&
           !__builtin_mul_overflow(partial, second, &divisor) && divisor < (std::uint64_t{1} << 63);
}

// The divisor n * first * second, when it fits 63 bits, and bounds on
// D = n Q - S^2 from the sums' leading bits, cut for it; both bounds 0 where
// there are no squares, so no sum either. False where they cannot be formed.
__attribute__((always_inline)) inline bool leading_bounds(const ExactSum& sum,
                                                          const ExactSum& squares, std::uint64_t n,
                                                          std::uint64_t first, std::uint64_t second,
                                                          std::uint64_t& divisor,
                                                          Radicand& deviations) {
    if (!divisor_of(n, first, second, divisor)) {
        return false;
    }
    const ExactSum::Leading leading_squares = squares.leading();
    if (leading_squares.high == 0) {
        deviations = {0, 0, 0};
        return true;
    }
    const int divisor_bits = 64 - __builtin_clzll(divisor);
    return deviation_bounds(sum.leading(), leading_squares, n, 61 + divisor_bits, deviations);
}

// floor(D 2^scale / (n * first * second)) for D = deviations * 2^exponent,
// scaled by a power of two that leaves the root's exponent whole and the
// quotient, below 2^128, with 123 bits or more, so that floor(sqrt(.)) of it
// has 61 or more.
u128 divided_by_factors(const Natural& deviations, int exponent, const std::uint64_t (&factors)[3],
                        int& root_exponent, bool& inexact) {
    int factor_bits = 0;
    for (const std::uint64_t factor : factors) {
        factor_bits += 64 - __builtin_clzll(factor);
    }
    int scale = 124 + factor_bits - bit_length(deviations);
    if ((exponent - scale) % 2 != 0) {
        ++scale;
    }
    Natural scaled =
        scale >= 0 ? shifted_left(deviations, scale) : shifted_right(deviations, -scale, inexact);
    std::uint64_t divisor = 0;
    if (divisor_of(factors[0], factors[1], factors[2], divisor)) {  // one division
        scaled = divided(scaled, divisor, inexact);
    } else {
        for (const std::uint64_t factor : factors) {
            scaled = divided(scaled, factor, inexact);
        }
    }
    u128 value = 0;
    for (std::size_t i = scaled.size(); i-- > 0;) {
        value = (value << 32) | scaled[i];
    }
    root_exponent = (exponent - scale) / 2;
    return value;
}

// sqrt(radicand) * 2^exponent, plus a fraction of a unit of the radicand
// when `inexact`, rounded once.
double rounded_root(u128 radicand, int exponent, bool inexact) {
    const std::uint64_t root = integer_sqrt(radicand);
    inexact = inexact || static_cast<u128>(root) * root != radicand;
    Natural root_digits = {static_cast<std::uint32_t>(root),
                           static_cast<std::uint32_t>(root >> 32)};
    trim(root_digits);
    return rounded(root_digits, exponent, inexact);
}

}  // namespace

// --- ExactWindow --------------------------------------------------------------------------

ExactWindow::ExactWindow(std::size_t size)
    : size_(size), sum_(kSumLowest, kSumHighestBit), squares_(kSquaresLowest, kSquaresHighestBit) {}

// Inlined into the loops that call it: a call per sample and side costs
// about a tenth of the update.
__attribute__((always_inline)) inline void ExactWindow::add(double x, bool leaving,
                                                            Exponents& exponents) {
    const Decoded decoded(x);
    const bool negative = decoded.negative();
    if (!decoded.finite()) {
        const std::uint64_t step = leaving ? ~std::uint64_t{0} : 1;  // -1 or +1, modulo 2^64
        (decoded.is_nan() ? nans_ : negative ? negative_infinities_ : positive_infinities_) += step;
        return;
    }
    if (decoded.is_zero()) {  // +0.0 or -0.0
        return;
    }
    const std::uint64_t mantissa = decoded.mantissa();
    const int exponent = decoded.exponent();
    sum_.add_unmarked(0, mantissa, exponent, negative != leaving);
    const u128 square = static_cast<u128>(mantissa) * mantissa;
    squares_.add_unmarked(static_cast<std::uint64_t>(square >> 64),
                          static_cast<std::uint64_t>(square), 2 * exponent, leaving);
    exponents.lowest = std::min(exponents.lowest, exponent);
    exponents.highest = std::max(exponents.highest, exponent);
}

void ExactWindow::mark(const Exponents& exponents) {
    if (exponents.lowest <= exponents.highest) {
        sum_.mark(exponents.lowest, exponents.highest, 53);
        squares_.mark(2 * exponents.lowest, 2 * exponents.highest, 106);
    }
}

void ExactWindow::update(const double* samples, std::size_t count) {
    // Whatever can fail is done before the window changes.
    if (size_ == 0 && count > std::numeric_limits<std::uint64_t>::max() - count_) {
        throw std::overflow_error("exact window: more than 2**64 - 1 samples");
    }
    if (size_ != 0) {
        make_room(count);
        if (count >= size_) {
            // Only the batch's newest `size_` samples stay.
            reset();
            samples += count - size_;
            count = size_;
        }
    }
    // Each sample adds to each sum at most twice, coming in and going out;
    // the sums make room for that a stretch of samples at a time.
    for (std::size_t start = 0; start < count; start += kStretch) {
        const std::size_t length = std::min(kStretch, count - start);
        sum_.make_room(2 * length);
        squares_.make_room(2 * length);
        Exponents exponents;
        if (size_ == 0) {
            for (std::size_t i = start; i < start + length; ++i) {
                add(samples[i], false, exponents);
            }
        } else {
            slide(samples + start, length, exponents);
        }
        mark(exponents);
    }
    if (size_ == 0) {
        count_ += count;
    }
}

void ExactWindow::remove(const double* samples, std::size_t count) {
    if (size_ != 0 || count > count_) {
        throw std::logic_error("exact window: removing samples it does not hold");
    }
    for (std::size_t start = 0; start < count; start += kStretch) {
        const std::size_t length = std::min(kStretch, count - start);
        sum_.make_room(length);
        squares_.make_room(length);
        Exponents exponents;
        for (std::size_t i = start; i < start + length; ++i) {
            add(samples[i], true, exponents);
        }
        mark(exponents);
    }
    count_ -= count;
}

void ExactWindow::slide(const double* samples, std::size_t count, Exponents& exponents) {
    // Each sample is read once, into x: the batch may be memory that another
    // thread or process writes meanwhile, and what enters the ring must be
    // what enters the sums.
    std::size_t i = 0;
    for (; i < count && ring_.size() < size_; ++i) {
        const double x = samples[i];
        ring_.push_back(x);
        ++count_;
        add(x, false, exponents);
    }
    for (; i < count; ++i) {
        const double x = samples[i];
        add(ring_[oldest_], true, exponents);
        ring_[oldest_] = x;
        oldest_ = oldest_ + 1 == size_ ? 0 : oldest_ + 1;
        add(x, false, exponents);
    }
}

// Reserves the ring's room for `count` more samples, growing it geometrically
// as push_back would, so that an allocation that fails does so before the
// batch changes anything.
void ExactWindow::make_room(std::size_t count) {
    const std::size_t needed = std::min(size_, ring_.size() + std::min(count, size_));
    if (needed > ring_.capacity()) {
        ring_.reserve(std::min(size_, std::max(needed, 2 * ring_.capacity())));
    }
}

// The sum and the mean where NaN or an infinity decides them.
bool ExactWindow::special(double& result) const {
    if (nans_ != 0 || (positive_infinities_ != 0 && negative_infinities_ != 0)) {
        result = std::numeric_limits<double>::quiet_NaN();
        return true;
    }
    if (positive_infinities_ != 0 || negative_infinities_ != 0) {
        result = positive_infinities_ != 0 ? std::numeric_limits<double>::infinity()
                                           : -std::numeric_limits<double>::infinity();
        return true;
    }
    return false;
}

// The leading 128 bits T of the sum, with the bits below as the sticky bit,
// round as the sum does: T has 65 bits or more.
double ExactWindow::sum() const {
    double result = 0.0;
    if (special(result)) {
        return result;
    }
    const ExactSum::Leading sum = sum_.leading();
    if (sum.high == 0) {
        return 0.0;
    }
    const double magnitude =
        round_to_double(static_cast<u128>(sum.high) << 64 | sum.low, sum.exponent, sum.inexact);
    return sum_.negative() ? -magnitude : magnitude;
}

double ExactWindow::mean() const {
    double special_mean = 0.0;
    if (special(special_mean)) {
        return special_mean;
    }
    const double mean = mean_from_leading_bits();
#ifdef SONDREL_CHECK_FAST_PATHS
    require_same(mean, mean_exactly());
#endif
    return mean;
}

// The leading 128 bits T of the sum decide the mean: with S = (T + f) 2^e,
// 0 <= f < 1, and T = q n + r, S / n lies in [q, q + 1) 2^e, equal to q 2^e
// only when r = f = 0. q has 64 bits or more, so every rounding boundary of
// the result is an integer, and q with r or f as the sticky bit rounds
// exactly as S / n does.
double ExactWindow::mean_from_leading_bits() const {
    const ExactSum::Leading sum = sum_.leading();
    if (count_ == 0 || sum.high == 0) {
        return 0.0;
    }
    const u128 top = static_cast<u128>(sum.high) << 64 | sum.low;
    std::uint64_t remainder = 0;
    const u128 quotient = divided(top, count_, remainder);
    const bool sticky = sum.inexact || remainder != 0;
    const double magnitude = round_to_double(quotient, sum.exponent, sticky);
    return sum_.negative() ? -magnitude : magnitude;
}

double ExactWindow::mean_exactly() const {
    int exponent = 0;
    const Natural sum = magnitude_of(sum_, exponent);
    if (count_ == 0 || sum.empty()) {
        return 0.0;
    }
    // Enough quotient bits to round once: 66 or more.
    const int n_bits = 64 - __builtin_clzll(count_);
    const int shift = std::max(0, 66 + n_bits - bit_length(sum));
    bool inexact = false;
    const Natural quotient = divided(shifted_left(sum, shift), count_, inexact);
    const double magnitude = rounded(quotient, exponent - shift, inexact);
    return sum_.negative() ? -magnitude : magnitude;
}

// sqrt(D / (n * first * second)) rounded once: D / n is the sum of squared
// deviations from the mean.
// Inlined into its two callers, so that each folds its own divisor: a call
// costs the standard error about 40 instructions.
__attribute__((always_inline)) inline double ExactWindow::root_of_deviations(
    std::uint64_t first, std::uint64_t second) const {
    if (nans_ != 0 || positive_infinities_ != 0 || negative_infinities_ != 0) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    if (count_ == 0) {
        return 0.0;
    }
    double root = 0.0;
    if (!root_from_leading_bits(first, second, root)) {
        return root_exactly(first, second);
    }
#ifdef SONDREL_CHECK_FAST_PATHS
    require_same(root, root_exactly(first, second));
#endif
    return root;
}

// From the leading 128 bits of the sum S and of the squares Q: bounds on
// D = n Q - S^2, then on the root; the result when both bounds round to the
// same double, and false when they do not (D cancels to a few bits, or the
// root lies too near a rounding boundary).
__attribute__((always_inline)) inline bool ExactWindow::root_from_leading_bits(std::uint64_t first,
                                                                               std::uint64_t second,
                                                                               double& root) const {
    std::uint64_t divisor = 0;
    Radicand deviations{};
    return leading_bounds(sum_, squares_, count_, first, second, divisor, deviations) &&
           root_of_bounds(deviations, divisor, root);
}

// The roots estimate in doubles, so they compute in the default environment;
// the mean is integers alone. Both roots out of line even under link-time
// optimisation: each is large, and inlined into a caller's loop it would
// crowd that loop's registers; and no arithmetic of theirs may move across
// the guard.
double ExactWindow::standard_error() const {
    const DefaultFloatingPoint defaults;
    return error_in_defaults();
}

double ExactWindow::standard_deviation(std::uint64_t ddof) const {
    if (count_ <= ddof) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    const DefaultFloatingPoint defaults;
    return deviation_in_defaults(ddof);
}

double ExactWindow::standard_error_of_mean(std::uint64_t ddof) const {
    if (count_ <= ddof) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    const DefaultFloatingPoint defaults;
    return error_of_mean_in_defaults(ddof);
}

__attribute__((noinline)) double ExactWindow::error_of_mean_in_defaults(std::uint64_t ddof) const {
    return root_of_deviations(count_ - ddof, count_);
}

__attribute__((noinline)) double ExactWindow::error_in_defaults() const {
    return root_of_deviations(count_, count_);
}

__attribute__((noinline)) double ExactWindow::deviation_in_defaults(std::uint64_t ddof) const {
    return root_of_deviations(count_ - ddof, 1);
}

// (n Q - S^2) / n / (n - ddof), with n Q - S^2 = n D: from the bounds on it
// that the roots use, where both round alike, and from every digit
// otherwise. Integers alone, so no guard of the environment is needed.
double ExactWindow::variance(std::uint64_t ddof) const {
    if (count_ <= ddof || nans_ != 0 || positive_infinities_ != 0 || negative_infinities_ != 0) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    double variance = 0.0;
    if (!variance_from_leading_bits(ddof, variance)) {
        return variance_exactly(ddof);
    }
#ifdef SONDREL_CHECK_FAST_PATHS
    require_same(variance, variance_exactly(ddof));
#endif
    return variance;
}

// With lower <= (n Q - S^2) / 2^unit <= upper, the quotient by the divisor
// lies between lower 2^64 / divisor and upper 2^64 / divisor, in units of
// 2^(unit - 64): both ends with 55 bits or more, so that their floors and
// whether they are whole round as they do, and rounding keeps their order.
bool ExactWindow::variance_from_leading_bits(std::uint64_t ddof, double& variance) const {
    std::uint64_t divisor = 0;
    Radicand deviations{};
    if (!leading_bounds(sum_, squares_, count_, count_ - ddof, 1, divisor, deviations)) {
        return false;
    }
    if (deviations.upper == 0) {
        variance = 0.0;
        return true;
    }
    bool lower_whole = false, upper_whole = false;
    const u128 lower = divided_by(deviations.lower, divisor, lower_whole);
    const u128 upper = divided_by(deviations.upper, divisor, upper_whole);
    if (bit_length(lower) < 55) {
        return false;
    }
    const int exponent = deviations.unit - 64;
    variance = round_to_double(lower, exponent, !lower_whole);
    return variance == round_to_double(upper, exponent, !upper_whole);
}

double ExactWindow::variance_exactly(std::uint64_t ddof) const {
    int exponent = 0;
    const Natural deviations = deviations_exactly(sum_, squares_, count_, exponent);
    if (deviations.empty()) {
        return 0.0;
    }
    // Enough quotient bits to round once: 66 or more.
    const std::uint64_t factors[] = {count_, count_ - ddof};
    int factor_bits = 0;
    for (const std::uint64_t factor : factors) {
        factor_bits += 64 - __builtin_clzll(factor);
    }
    const int shift = std::max(0, 66 + factor_bits - bit_length(deviations));
    bool inexact = false;
    Natural quotient = shifted_left(deviations, shift);
    for (const std::uint64_t factor : factors) {
        quotient = divided(quotient, factor, inexact);
    }
    return rounded(quotient, exponent - shift, inexact);
}

double ExactWindow::root_exactly(std::uint64_t first, std::uint64_t second) const {
    int exponent = 0;
    const Natural deviations = deviations_exactly(sum_, squares_, count_, exponent);
    if (deviations.empty()) {
        return 0.0;
    }
    bool inexact = false;
    int root_exponent = 0;
    const u128 radicand =
        divided_by_factors(deviations, exponent, {count_, first, second}, root_exponent, inexact);
    return rounded_root(radicand, root_exponent, inexact);
}

std::vector<double> ExactWindow::values() const {
    std::vector<double> out;
    out.reserve(ring_.size());
    for (std::size_t i = 0; i < ring_.size(); ++i) {
        const std::size_t at = oldest_ + i;
        out.push_back(ring_[at < ring_.size() ? at : at - ring_.size()]);
    }
    return out;
}

void ExactWindow::reset() {
    ring_.clear();
    oldest_ = 0;
    count_ = 0;
    nans_ = positive_infinities_ = negative_infinities_ = 0;
    sum_.clear();
    squares_.clear();
}

ExactWindow::State ExactWindow::state() const {
    return {count_,          nans_,           positive_infinities_, negative_infinities_,
            sum_.negative(), sum_.to_bytes(), squares_.to_bytes()};
}

namespace {

// Whether feeding samples could have made the state: its specials are among
// its samples, and the sums of its n finite samples, S in units of 2^-1074
// and Q in units of 2^-2148, keep Q <= n * (largest square) and
// S^2 <= n * Q (Cauchy-Schwarz: D >= 0). So the sums fit their accumulators,
// no counter can wrap before the count does, and the standard error is real.
void check_state(const ExactWindow::State& state) {
    const std::uint64_t specials[] = {state.nans, state.positive_infinities,
                                      state.negative_infinities};
    std::uint64_t finite = state.count;
    for (const std::uint64_t special : specials) {
        if (special > finite) {
            throw std::invalid_argument("exact window state: more NaN and infinities than samples");
        }
        finite -= special;
    }
    const Natural sum = from_little_endian(state.sum);
    const Natural squares = from_little_endian(state.squares);
    const u128 largest_mantissa = (std::uint64_t{1} << 53) - 1;
    const u128 largest_square = largest_mantissa * largest_mantissa;
    const Natural largest_square_digits = {static_cast<std::uint32_t>(largest_square),
                                           static_cast<std::uint32_t>(largest_square >> 32),
                                           static_cast<std::uint32_t>(largest_square >> 64),
                                           static_cast<std::uint32_t>(largest_square >> 96)};
    // The largest double is (2^53 - 1) * 2^971: (2^53 - 1) * 2^2045 units of
    // 2^-1074, whose square is (2^53 - 1)^2 * 2^4090 units of 2^-2148.
    if (less(shifted_left(times(largest_square_digits, finite), 2 * 2045), squares)) {
        throw std::invalid_argument(
            "exact window state: the sum of squares is larger than its samples allow");
    }
    if (less(times(squares, finite), squared(sum))) {
        throw std::invalid_argument(
            "exact window state: the sum and the sum of squares contradict each other");
    }
}

}  // namespace

ExactWindow ExactWindow::from_state(const State& state) {
    ExactWindow window(0);
    // Each accumulator refuses more bytes than it holds, before any
    // arithmetic on them.
    window.sum_.from_bytes(state.sum, state.sum_negative);
    window.squares_.from_bytes(state.squares, false);
    check_state(state);
    window.count_ = state.count;
    window.nans_ = state.nans;
    window.positive_infinities_ = state.positive_infinities;
    window.negative_infinities_ = state.negative_infinities;
    return window;
}

}  // namespace sondrel
