#include "exact_window.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace sondrel {
namespace {

__extension__ typedef unsigned __int128 u128;

// Finite doubles are m * 2^e with m below 2^53 and e from -1074 to 971; their
// squares m^2 * 2^(2e), below 2^106 * 2^1942. Each accumulator keeps 64 bits of
// headroom above its largest term, enough for 2^64 terms.
constexpr int kSumLowest = -1074;
constexpr int kSumHighestBit = 971 + 53 - kSumLowest;
constexpr int kSquaresLowest = 2 * kSumLowest;
constexpr int kSquaresHighestBit = 2 * 971 + 106 - kSquaresLowest;
constexpr std::int64_t kDigitBase = 4294967296;  // 2^32

// floor(digit / 2^32): the carry out of a digit, negative ones included.
std::int64_t floor_digits(std::int64_t digit) {
    return digit >= 0 ? digit / kDigitBase : -((-digit + kDigitBase - 1) / kDigitBase);
}

// Digits absorb under 2^33 per add, so 2^29 adds fit in their 64-bit words.
constexpr std::size_t kAddsBeforeCarrying = std::size_t{1} << 29;

// A natural number in little-endian 32-bit digits, without leading zeros.
using Natural = std::vector<std::uint32_t>;

void trim(Natural& a) {
    while (!a.empty() && a.back() == 0) {
        a.pop_back();
    }
}

int bit_length(const Natural& a) {
    if (a.empty()) {
        return 0;
    }
    int top = 0;
    for (std::uint32_t digit = a.back(); digit != 0; digit >>= 1) {
        ++top;
    }
    return static_cast<int>(32 * (a.size() - 1)) + top;
}

bool bit(const Natural& a, int index) {
    if (index < 0 || index >= bit_length(a)) {
        return false;
    }
    return ((a[static_cast<std::size_t>(index / 32)] >> static_cast<unsigned>(index % 32)) & 1U) !=
           0;
}

// Whether any bit below `index` is set.
bool any_below(const Natural& a, int index) {
    const int whole = std::min(index / 32, static_cast<int>(a.size()));
    for (int i = 0; i < whole; ++i) {
        if (a[static_cast<std::size_t>(i)] != 0) {
            return true;
        }
    }
    return whole < static_cast<int>(a.size()) && index % 32 != 0 &&
           (a[static_cast<std::size_t>(whole)] &
            ((1U << static_cast<unsigned>(index % 32)) - 1U)) != 0;
}

Natural shifted_left(const Natural& a, int bits) {
    Natural out(a.size() + static_cast<std::size_t>(bits / 32) + 1, 0);
    const auto within = static_cast<unsigned>(bits % 32);
    for (std::size_t i = 0; i < a.size(); ++i) {
        const std::uint64_t moved = static_cast<std::uint64_t>(a[i]) << within;
        const std::size_t at = i + static_cast<std::size_t>(bits / 32);
        out[at] |= static_cast<std::uint32_t>(moved);
        out[at + 1] |= static_cast<std::uint32_t>(moved >> 32);
    }
    trim(out);
    return out;
}

// a >> bits; `lost` is set when a set bit was shifted out.
Natural shifted_right(const Natural& a, int bits, bool& lost) {
    lost = lost || any_below(a, bits);
    const std::size_t whole = static_cast<std::size_t>(bits / 32);
    if (whole >= a.size()) {
        return {};
    }
    const auto within = static_cast<unsigned>(bits % 32);
    Natural out(a.size() - whole, 0);
    for (std::size_t i = 0; i < out.size(); ++i) {
        std::uint64_t pair = a[i + whole];
        if (i + whole + 1 < a.size()) {
            pair |= static_cast<std::uint64_t>(a[i + whole + 1]) << 32;
        }
        out[i] = static_cast<std::uint32_t>(pair >> within);
    }
    trim(out);
    return out;
}

Natural times(const Natural& a, std::uint64_t factor) {
    Natural out(a.size() + 2, 0);
    u128 carry = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const u128 product = (i < a.size() ? static_cast<u128>(a[i]) * factor : 0) + carry;
        out[i] = static_cast<std::uint32_t>(product);
        carry = product >> 32;
    }
    trim(out);
    return out;
}

Natural squared(const Natural& a) {
    Natural out(2 * a.size() + 1, 0);
    for (std::size_t i = 0; i < a.size(); ++i) {
        std::uint64_t carry = 0;
        for (std::size_t j = 0; j < a.size(); ++j) {
            const std::uint64_t sum = static_cast<std::uint64_t>(a[i]) * a[j] + out[i + j] + carry;
            out[i + j] = static_cast<std::uint32_t>(sum);
            carry = sum >> 32;
        }
        for (std::size_t k = i + a.size(); carry != 0; ++k) {
            const std::uint64_t sum = static_cast<std::uint64_t>(out[k]) + carry;
            out[k] = static_cast<std::uint32_t>(sum);
            carry = sum >> 32;
        }
    }
    trim(out);
    return out;
}

bool less(const Natural& a, const Natural& b) {
    if (a.size() != b.size()) {
        return a.size() < b.size();
    }
    return std::lexicographical_compare(a.rbegin(), a.rend(), b.rbegin(), b.rend());
}

Natural from_little_endian(const std::string& bytes) {
    Natural out((bytes.size() + 3) / 4, 0);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const std::uint32_t byte = static_cast<unsigned char>(bytes[i]);
        out[i / 4] |= byte << (8 * (i % 4));
    }
    trim(out);
    return out;
}

// a - b, for a >= b.
Natural minus(const Natural& a, const Natural& b) {
    Natural out(a.size(), 0);
    std::int64_t borrow = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        std::int64_t difference = static_cast<std::int64_t>(a[i]) - borrow -
                                  (i < b.size() ? static_cast<std::int64_t>(b[i]) : 0);
        borrow = difference < 0 ? 1 : 0;
        out[i] = static_cast<std::uint32_t>(difference + borrow * kDigitBase);
    }
    trim(out);
    return out;
}

// floor(a / divisor); `inexact` is set when the remainder is not 0.
Natural divided(const Natural& a, std::uint64_t divisor, bool& inexact) {
    Natural out(a.size(), 0);
    u128 remainder = 0;
    for (std::size_t i = a.size(); i-- > 0;) {
        const u128 current = (remainder << 32) | a[i];
        out[i] = static_cast<std::uint32_t>(current / divisor);
        remainder = current % divisor;
    }
    inexact = inexact || remainder != 0;
    trim(out);
    return out;
}

// a * 2^exponent, plus a fraction below one unit of a when `inexact`,
// rounded to the nearest double, ties to even; subnormals included.
double rounded(const Natural& a, int exponent, bool inexact) {
    const int length = bit_length(a);
    if (length == 0) {
        return 0.0;
    }
    // The leading bit's weight is 2^(length - 1 + exponent); below 2^-1022 the
    // precision shrinks with it.
    const int leading = length - 1 + exponent;
    const int precision = leading >= -1022 ? 53 : 53 - (-1022 - leading);
    if (precision < 0) {
        return 0.0;  // below half the smallest subnormal
    }
    const int dropped = length - precision;
    if (dropped <= 0) {
        const std::uint64_t high = a.size() > 1 ? std::uint64_t{a[1]} << 32 : 0;
        return std::ldexp(static_cast<double>(high | a[0]), exponent);
    }
    bool lost = false;
    const Natural kept_digits = shifted_right(a, dropped, lost);
    std::uint64_t kept = 0;
    for (std::size_t i = kept_digits.size(); i-- > 0;) {
        kept = (kept << 32) | kept_digits[i];
    }
    const bool half = bit(a, dropped - 1);
    const bool below_half = any_below(a, dropped - 1) || inexact;
    if (half && (below_half || (kept & 1U) != 0)) {
        ++kept;
    }
    return std::ldexp(static_cast<double>(kept), exponent + dropped);
}

// floor(sqrt(value)) for value below 2^128.
std::uint64_t integer_sqrt(u128 value) {
    if (value == 0) {
        return 0;
    }
    // Newton's iteration from above: the double estimate is within 2^12 of the
    // root, so starting 2^13 higher (capped at 2^64 - 1) overestimates it.
    const double estimate = std::sqrt(static_cast<double>(value));
    const u128 largest = std::numeric_limits<std::uint64_t>::max();
    u128 root = estimate >= 1.8e19 ? largest : static_cast<u128>(estimate) + 8192;
    root = std::min(root, largest);
    while (true) {
        const u128 next = (root + value / root) / 2;
        if (next >= root) {
            break;
        }
        root = next;
    }
    return static_cast<std::uint64_t>(root);
}

struct Decomposed {
    std::uint64_t mantissa;  // below 2^53
    int exponent;            // at least -1074
    bool negative;
};

Decomposed decompose(double x) {
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    const int biased = static_cast<int>((bits >> 52) & 0x7ff);
    const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
    if (biased == 0) {
        return {fraction, kSumLowest, (bits >> 63) != 0};
    }
    return {fraction | (std::uint64_t{1} << 52), biased - 1075, (bits >> 63) != 0};
}

}  // namespace

// --- ExactSum ---------------------------------------------------------------------------

ExactSum::ExactSum(int lowest_exponent, int highest_bit)
    : lowest_exponent_(lowest_exponent),
      digits_(static_cast<std::size_t>((highest_bit + 64) / 32 + 2), 0),
      lowest_digit_(digits_.size()) {}

void ExactSum::add(unsigned long long high, unsigned long long low, int exponent, bool negative) {
    const int position = exponent - lowest_exponent_;
    const std::size_t first = static_cast<std::size_t>(position / 32);
    const auto within = static_cast<unsigned>(position % 32);
    const bool subtract = negative != negated_;
    const std::uint64_t chunks[4] = {low & 0xffffffffU, low >> 32, high & 0xffffffffU, high >> 32};
    std::size_t last = first;
    for (std::size_t j = 0; j < 4; ++j) {
        if (chunks[j] == 0) {
            continue;
        }
        const std::uint64_t moved = chunks[j] << within;
        const auto low_part = static_cast<std::int64_t>(moved & 0xffffffffU);
        const auto high_part = static_cast<std::int64_t>(moved >> 32);
        digits_[first + j] += subtract ? -low_part : low_part;
        digits_[first + j + 1] += subtract ? -high_part : high_part;
        last = first + j + 1;
    }
    lowest_digit_ = std::min(lowest_digit_, first);
    highest_digit_ = std::max(highest_digit_, last);
    dirty_ = true;
    if (++adds_since_normalized_ == kAddsBeforeCarrying) {
        normalize();
    }
}

void ExactSum::clear() {
    std::fill(digits_.begin(), digits_.end(), 0);
    negated_ = false;
    dirty_ = false;
    lowest_digit_ = digits_.size();
    highest_digit_ = 0;
    adds_since_normalized_ = 0;
}

// Carries the touched digits into [0, 2^32), keeping the sign apart: the one
// form of the value, whatever order its terms came in. The value of the
// touched digits fits in two digits more (2^64 terms at most).
void ExactSum::normalize() const {
    if (!dirty_) {
        return;
    }
    dirty_ = false;
    adds_since_normalized_ = 0;
    if (lowest_digit_ > highest_digit_) {
        return;
    }
    const std::size_t top = std::min(highest_digit_ + 2, digits_.size() - 1);
    const auto carry_through = [&] {
        for (std::size_t i = lowest_digit_; i < top; ++i) {
            const std::int64_t carry = floor_digits(digits_[i]);
            digits_[i] -= carry * kDigitBase;
            digits_[i + 1] += carry;
        }
    };
    carry_through();
    if (digits_[top] < 0) {
        for (std::size_t i = lowest_digit_; i <= top; ++i) {
            digits_[i] = -digits_[i];
        }
        negated_ = !negated_;
        carry_through();
    }
    while (lowest_digit_ <= top && digits_[lowest_digit_] == 0) {
        ++lowest_digit_;
    }
    highest_digit_ = top;
    while (highest_digit_ > lowest_digit_ && digits_[highest_digit_] == 0) {
        --highest_digit_;
    }
    if (lowest_digit_ > top) {  // the value is 0
        negated_ = false;
        lowest_digit_ = digits_.size();
        highest_digit_ = 0;
    }
}

bool ExactSum::negative() const {
    normalize();
    return negated_;
}

ExactSum::Scaled ExactSum::magnitude() const {
    normalize();
    Scaled out{{}, lowest_exponent_};
    if (lowest_digit_ > highest_digit_) {
        return out;
    }
    out.digits.reserve(highest_digit_ - lowest_digit_ + 1);
    for (std::size_t i = lowest_digit_; i <= highest_digit_; ++i) {
        out.digits.push_back(static_cast<std::uint32_t>(digits_[i]));
    }
    out.exponent = lowest_exponent_ + 32 * static_cast<int>(lowest_digit_);
    return out;
}

std::string ExactSum::to_bytes() const {
    const Scaled value = magnitude();
    const Natural digits = shifted_left(value.digits, value.exponent - lowest_exponent_);
    std::string bytes(4 * digits.size(), '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>((digits[i / 4] >> (8 * (i % 4))) & 0xffU);
    }
    return bytes;
}

void ExactSum::from_bytes(const std::string& bytes, bool negative) {
    // Every digit but the top one, which only takes carries: as many as 2^64
    // terms of the largest size can fill, which is what to_bytes can write.
    if (bytes.size() > 4 * (digits_.size() - 1)) {
        throw std::length_error("exact sum: too many bytes");
    }
    clear();
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const std::uint64_t byte = static_cast<unsigned char>(bytes[i]);
        digits_[i / 4] += static_cast<std::int64_t>(byte << (8 * (i % 4)));
    }
    if (!bytes.empty()) {
        lowest_digit_ = 0;
        highest_digit_ = (bytes.size() - 1) / 4;
        negated_ = negative;
        dirty_ = true;
    }
}

// --- ExactWindow --------------------------------------------------------------------------

ExactWindow::ExactWindow(std::size_t size)
    : size_(size), sum_(kSumLowest, kSumHighestBit), squares_(kSquaresLowest, kSquaresHighestBit) {}

void ExactWindow::add(double x, bool negative) {
    const std::uint64_t step = negative ? ~std::uint64_t{0} : 1;  // -1 or +1, modulo 2^64
    if (std::isnan(x)) {
        nans_ += step;
    } else if (std::isinf(x)) {
        (x > 0 ? positive_infinities_ : negative_infinities_) += step;
    } else if (x != 0.0) {
        const Decomposed d = decompose(x);
        sum_.add(0, d.mantissa, d.exponent, d.negative != negative);
        const u128 square = static_cast<u128>(d.mantissa) * d.mantissa;
        squares_.add(static_cast<unsigned long long>(square >> 64),
                     static_cast<unsigned long long>(square), 2 * d.exponent, negative);
    }
}

void ExactWindow::update(const double* samples, std::size_t count) {
    // Each sample is read once, into x: the batch may be memory that another
    // thread or process writes meanwhile, and what enters the ring must be
    // what enters the sums.
    if (size_ == 0) {
        if (count > std::numeric_limits<std::uint64_t>::max() - count_) {
            throw std::overflow_error("exact window: more than 2**64 - 1 samples");
        }
        for (std::size_t i = 0; i < count; ++i) {
            const double x = samples[i];
            add(x, false);
        }
        count_ += count;
        return;
    }
    // Whatever can fail is done before the window changes.
    make_room(count);
    if (count >= size_) {
        // Only the batch's newest `size_` samples stay.
        reset();
        samples += count - size_;
        count = size_;
    }
    for (std::size_t i = 0; i < count; ++i) {
        const double x = samples[i];
        if (ring_.size() < size_) {
            ring_.push_back(x);
            ++count_;
        } else {
            add(ring_[oldest_], true);
            ring_[oldest_] = x;
            oldest_ = oldest_ + 1 == size_ ? 0 : oldest_ + 1;
        }
        add(x, false);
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

double ExactWindow::mean() const {
    if (nans_ != 0 || (positive_infinities_ != 0 && negative_infinities_ != 0)) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    if (positive_infinities_ != 0 || negative_infinities_ != 0) {
        return positive_infinities_ != 0 ? std::numeric_limits<double>::infinity()
                                         : -std::numeric_limits<double>::infinity();
    }
    const ExactSum::Scaled sum = sum_.magnitude();
    if (count_ == 0 || sum.digits.empty()) {
        return 0.0;
    }
    // Enough quotient bits to round once: 66 or more.
    const int n_bits = 64 - __builtin_clzll(count_);
    const int shift = std::max(0, 66 + n_bits - bit_length(sum.digits));
    bool inexact = false;
    const Natural quotient = divided(shifted_left(sum.digits, shift), count_, inexact);
    const double magnitude = rounded(quotient, sum.exponent - shift, inexact);
    return sum_.negative() ? -magnitude : magnitude;
}

double ExactWindow::standard_error() const {
    if (nans_ != 0 || positive_infinities_ != 0 || negative_infinities_ != 0) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    if (count_ == 0) {
        return 0.0;
    }
    // D / n^2 = (n * squares - sum^2) / n^3, both terms scaled to the lower of
    // their two exponents.
    const ExactSum::Scaled squares = squares_.magnitude();
    const ExactSum::Scaled sum = sum_.magnitude();
    const int exponent = std::min(squares.exponent, 2 * sum.exponent);
    const Natural deviations =
        minus(times(shifted_left(squares.digits, squares.exponent - exponent), count_),
              shifted_left(squared(sum.digits), 2 * sum.exponent - exponent));
    if (deviations.empty()) {
        return 0.0;
    }
    // Scale by a power of two that leaves the exponent even, so that the
    // quotient, below 2^128, has 123 bits or more; floor(sqrt(.)) of it has
    // 61 or more, rounded once.
    const int n_bits = 64 - __builtin_clzll(count_);
    int scale = 124 + 3 * n_bits - bit_length(deviations);
    if ((exponent - scale) % 2 != 0) {
        ++scale;
    }
    bool inexact = false;
    Natural scaled =
        scale >= 0 ? shifted_left(deviations, scale) : shifted_right(deviations, -scale, inexact);
    if (count_ < (std::uint64_t{1} << 21)) {  // n^3 fits in 64 bits: one division
        scaled = divided(scaled, count_ * count_ * count_, inexact);
    } else {
        for (int i = 0; i < 3; ++i) {
            scaled = divided(scaled, count_, inexact);
        }
    }
    u128 value = 0;
    for (std::size_t i = scaled.size(); i-- > 0;) {
        value = (value << 32) | scaled[i];
    }
    const std::uint64_t root = integer_sqrt(value);
    inexact = inexact || static_cast<u128>(root) * root != value;
    Natural root_digits = {static_cast<std::uint32_t>(root),
                           static_cast<std::uint32_t>(root >> 32)};
    trim(root_digits);
    return rounded(root_digits, (exponent - scale) / 2, inexact);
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
