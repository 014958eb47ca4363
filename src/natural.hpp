// The arithmetic under ExactSum, ExactWindow and rolling, internal, included
// by their sources alone: natural numbers of any length in little-endian 32-bit
// digits, for the exact paths, and of 128 and 256 bits with rounding to a
// double, for the fast ones.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>

namespace sondrel {
namespace {

__extension__ typedef unsigned __int128 u128;

constexpr std::int64_t kDigitBase = 4294967296;  // 2^32

// A natural number in little-endian 32-bit digits, without leading zeros,
// held in place so that the exact paths never allocate. The widest they form
// is the square of the sum, or the sum of squares times a count, shifted to
// one scale: under 142 digits, so room for 160 leaves a margin; more is a
// fault, and throws.
class Natural {
   public:
    static constexpr std::size_t kCapacity = 160;

    Natural() = default;
    Natural(std::size_t count, std::uint32_t value) { resize(count, value); }
    Natural(std::initializer_list<std::uint32_t> digits) {
        for (const std::uint32_t digit : digits) {
            push_back(digit);
        }
    }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::uint32_t& operator[](std::size_t i) { return digits_[i]; }
    std::uint32_t operator[](std::size_t i) const { return digits_[i]; }
    std::uint32_t back() const { return digits_[size_ - 1]; }
    void pop_back() { --size_; }
    void push_back(std::uint32_t digit) { resize(size_ + 1, digit); }
    void resize(std::size_t count, std::uint32_t value = 0) {
        if (count > kCapacity) {
            throw std::length_error("natural: more digits than the exact paths form");
        }
        std::fill(digits_.begin() + static_cast<std::ptrdiff_t>(std::min(size_, count)),
                  digits_.begin() + static_cast<std::ptrdiff_t>(count), value);
        size_ = count;
    }
    std::uint32_t* data() { return digits_.data(); }
    std::reverse_iterator<const std::uint32_t*> rbegin() const {
        return std::reverse_iterator<const std::uint32_t*>(digits_.data() + size_);
    }
    std::reverse_iterator<const std::uint32_t*> rend() const {
        return std::reverse_iterator<const std::uint32_t*>(digits_.data());
    }

   private:
    std::array<std::uint32_t, kCapacity> digits_{};
    std::size_t size_ = 0;
};

inline void trim(Natural& a) {
    while (!a.empty() && a.back() == 0) {
        a.pop_back();
    }
}

inline int bit_length(const Natural& a) {
    if (a.empty()) {
        return 0;
    }
    int top = 0;
    for (std::uint32_t digit = a.back(); digit != 0; digit >>= 1) {
        ++top;
    }
    return static_cast<int>(32 * (a.size() - 1)) + top;
}

inline bool bit(const Natural& a, int index) {
    if (index < 0 || index >= bit_length(a)) {
        return false;
    }
    return ((a[static_cast<std::size_t>(index / 32)] >> static_cast<unsigned>(index % 32)) & 1U) !=
           0;
}

// Whether any bit below `index` is set.
inline bool any_below(const Natural& a, int index) {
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

inline Natural shifted_left(const Natural& a, int bits) {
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
inline Natural shifted_right(const Natural& a, int bits, bool& lost) {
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

inline Natural times(const Natural& a, std::uint64_t factor) {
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

inline Natural squared(const Natural& a) {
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

inline bool less(const Natural& a, const Natural& b) {
    if (a.size() != b.size()) {
        return a.size() < b.size();
    }
    return std::lexicographical_compare(a.rbegin(), a.rend(), b.rbegin(), b.rend());
}

inline Natural from_little_endian(const std::string& bytes) {
    Natural out((bytes.size() + 3) / 4, 0);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const std::uint32_t byte = static_cast<unsigned char>(bytes[i]);
        out[i / 4] |= byte << (8 * (i % 4));
    }
    trim(out);
    return out;
}

// a - b, for a >= b.
inline Natural minus(const Natural& a, const Natural& b) {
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
inline Natural divided(const Natural& a, std::uint64_t divisor, bool& inexact) {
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

// kept * 2^scale for kept up to 2^53, built from its bits, never by a
// multiplication, which flush-to-zero would make 0 below 2^-1022: exact where
// kept has no more bits than a double holds at that scale (53, fewer for
// subnormals), and infinity from 2^1024 up.
inline double compose(std::uint64_t kept, int scale) {
    constexpr std::uint64_t kHidden = std::uint64_t{1} << 52;
    std::uint64_t bits = 0;
    if (kept >= kHidden && kept < 2 * kHidden && scale + 1075 > 0 && scale + 1075 < 2047) {
        // A normal double's mantissa, as the roundings give it almost always.
        bits = static_cast<std::uint64_t>(scale + 1075) << 52 | (kept - kHidden);
    } else if (kept != 0) {
        // The leading bit moved to bit 52 first.
        const int length = 64 - __builtin_clzll(kept);
        kept = length > 53 ? kept >> static_cast<unsigned>(length - 53)
                           : kept << static_cast<unsigned>(53 - length);
        const int biased = scale + length - 53 + 1075;
        if (biased >= 2047) {
            bits = std::uint64_t{0x7ff} << 52;
        } else if (biased >= 1) {
            bits = static_cast<std::uint64_t>(biased) << 52 | (kept - kHidden);
        } else if (biased > -53) {
            bits = kept >> static_cast<unsigned>(1 - biased);
        }
    }
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// a * 2^exponent, plus a fraction below one unit of a when `inexact`,
// rounded to the nearest double, ties to even; subnormals included.
inline double rounded(const Natural& a, int exponent, bool inexact) {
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
        return compose(high | a[0], exponent);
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
    return compose(kept, exponent + dropped);
}

// (high 2^64 + low) / d, and its remainder, for high < d, so that the
// quotient fits 64 bits: one instruction on x86-64, where the compiler would
// call a 128-bit division routine of about 40.
inline std::uint64_t divided_wide(std::uint64_t high, std::uint64_t low, std::uint64_t d,
                                  std::uint64_t& remainder) {
#if defined(__x86_64__)
    std::uint64_t quotient = 0;
    __asm__("divq %[d]" : "=a"(quotient), "=d"(remainder) : [d] "rm"(d), "a"(low), "d"(high));
    return quotient;
#else
    const u128 value = static_cast<u128>(high) << 64 | low;
    remainder = static_cast<std::uint64_t>(value % d);
    return static_cast<std::uint64_t>(value / d);
#endif
}

// value / d for any 128-bit value, and its remainder, in two 64-bit steps.
inline u128 divided(u128 value, std::uint64_t d, std::uint64_t& remainder) {
    const auto high = static_cast<std::uint64_t>(value >> 64);
    const std::uint64_t low =
        divided_wide(high % d, static_cast<std::uint64_t>(value), d, remainder);
    return static_cast<u128>(high / d) << 64 | low;
}

// floor(sqrt(value)) for value below 2^128.
inline std::uint64_t integer_sqrt(u128 value) {
    if (value == 0) {
        return 0;
    }
    // The double's root is within 2^12 of the true one; one Newton step from
    // it lands on floor(sqrt) or one above (Newton never undershoots).
    const double estimate =
        std::sqrt(static_cast<double>(static_cast<std::uint64_t>(value >> 64)) * 0x1p64 +
                  static_cast<double>(static_cast<std::uint64_t>(value)));
    const std::uint64_t start =
        estimate >= 1.8446744073709552e19
            ? ~std::uint64_t{0}
            : std::max<std::uint64_t>(1, static_cast<std::uint64_t>(estimate));
    std::uint64_t unused = 0;
    u128 root = std::min<u128>((start + divided(value, start, unused)) / 2, ~std::uint64_t{0});
    while (root * root > value) {
        --root;
    }
    while (value - root * root > 2 * root) {  // (root + 1)^2 <= value
        ++root;
    }
    return static_cast<std::uint64_t>(root);
}

// --- doubles -------------------------------------------------------------------

// A double's fields, read from its bits: a finite one is mantissa * 2^exponent,
// subnormals (and zeros) with the exponent -1074.
class Decoded {
   public:
    explicit Decoded(double x) { std::memcpy(&bits_, &x, sizeof bits_); }
    bool negative() const { return (bits_ >> 63) != 0; }
    int biased() const { return static_cast<int>((bits_ >> 52) & 0x7ff); }
    bool finite() const { return biased() != 0x7ff; }
    bool is_nan() const { return !finite() && fraction() != 0; }
    bool is_zero() const { return biased() == 0 && fraction() == 0; }
    std::uint64_t fraction() const { return bits_ & (kHidden - 1); }
    std::uint64_t mantissa() const { return biased() == 0 ? fraction() : fraction() | kHidden; }
    int exponent() const { return biased() == 0 ? -1074 : biased() - 1075; }

   private:
    static constexpr std::uint64_t kHidden = std::uint64_t{1} << 52;
    std::uint64_t bits_ = 0;
};

// --- fixed widths, for the fast paths ---------------------------------------------

inline int bit_length(u128 value) {
    const auto high = static_cast<std::uint64_t>(value >> 64);
    const auto low = static_cast<std::uint64_t>(value);
    return high != 0 ? 128 - __builtin_clzll(high) : low != 0 ? 64 - __builtin_clzll(low) : 0;
}

// q * 2^exponent rounded to nearest, ties to even, subnormals included, with
// `sticky` standing for a fraction below one unit of q. `kept` * 2^`dropped`
// is the result in units of q.
struct Rounding {
    double value;
    u128 kept;
    int dropped;
    int precision;
};

inline Rounding round_bits(u128 q, int exponent, bool sticky) {
    const int length = bit_length(q);
    const int leading = length - 1 + exponent;
    const int precision = leading >= -1022 ? 53 : 53 - (-1022 - leading);
    if (q == 0 || precision < 0) {  // below half the smallest subnormal
        return {0.0, 0, 0, precision};
    }
    const int dropped = std::max(0, length - precision);
    const auto drop = static_cast<unsigned>(dropped);
    u128 kept = drop >= 128 ? 0 : q >> drop;
    if (drop > 0) {
        const u128 rest = drop >= 128 ? q : q & ((u128{1} << drop) - 1);
        const u128 half = u128{1} << (drop - 1);
        if (rest > half || (rest == half && (sticky || (kept & 1U) != 0))) {
            ++kept;
        }
    }
    return {compose(static_cast<std::uint64_t>(kept), exponent + dropped), kept, dropped,
            precision};
}

inline double round_to_double(u128 q, int exponent, bool sticky) {
    return round_bits(q, exponent, sticky).value;
}

// A natural number below 2^256: high * 2^128 + low.
struct Wide {
    u128 high, low;
};

inline Wide product(u128 a, u128 b) {
    const u128 mask = ~std::uint64_t{0};
    const u128 a0 = a & mask, a1 = a >> 64, b0 = b & mask, b1 = b >> 64;
    const u128 p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
    const u128 middle = (p00 >> 64) + (p01 & mask) + (p10 & mask);
    return {p11 + (p01 >> 64) + (p10 >> 64) + (middle >> 64), (p00 & mask) | (middle << 64)};
}

inline int bit_length(const Wide& a) {
    return a.high != 0 ? 128 + bit_length(a.high) : bit_length(a.low);
}

inline bool less(const Wide& a, const Wide& b) {
    return a.high != b.high ? a.high < b.high : a.low < b.low;
}

// a + b; false when the sum reaches 2^256.
inline bool add(Wide& a, const Wide& b) {
    const u128 low = a.low + b.low;
    const u128 carry = low < a.low ? 1 : 0;
    const u128 high = a.high + b.high + carry;
    if (high < a.high || (high == a.high && (b.high != 0 || carry != 0))) {
        return false;
    }
    a = {high, low};
    return true;
}

// a - b modulo 2^256: the difference itself when a >= b.
inline Wide minus(const Wide& a, const Wide& b) {
    return {a.high - b.high - (a.low < b.low ? 1 : 0), a.low - b.low};
}

// a + b modulo 2^256.
inline Wide wrapped_sum(const Wide& a, const Wide& b) {
    const u128 low = a.low + b.low;
    return {a.high + b.high + (low < a.low ? 1 : 0), low};
}

// a * n modulo 2^256.
inline Wide wrapped_product(const Wide& a, std::uint64_t n) {
    const u128 mask = ~std::uint64_t{0};
    const u128 low = (a.low & mask) * n;
    const u128 middle = (a.low >> 64) * n;
    const u128 carried = (low >> 64) + (middle & mask);
    return {a.high * n + (middle >> 64) + (carried >> 64), (low & mask) | (carried << 64)};
}

// a^2 for a below 2^127: three 64-bit products, where product(a, a) takes four.
inline Wide squared(u128 a) {
    const u128 mask = ~std::uint64_t{0};
    const u128 low = (a & mask) * (a & mask);
    const u128 cross = ((a & mask) * (a >> 64)) << 1;
    const u128 middle = (low >> 64) + (cross & mask);
    return {(a >> 64) * (a >> 64) + (cross >> 64) + (middle >> 64), (low & mask) | (middle << 64)};
}

// a * 2^bits; false when it reaches 2^256.
inline bool shift_left(Wide& a, int bits) {
    if (bits == 0) {
        return true;
    }
    if (bit_length(a) + bits > 256) {
        return false;
    }
    const auto by = static_cast<unsigned>(bits);
    if (by >= 128) {
        a = {a.low << (by - 128), 0};
    } else {
        a = {(a.high << by) | (a.low >> (128 - by)), a.low << by};
    }
    return true;
}

// floor(a / 2^bits), and whether any bit it drops is set. Inlined where it
// is called, so that the branches on `bits` fold: a call costs a third more.
__attribute__((always_inline)) inline Wide shift_right(const Wide& a, int bits, bool& lost) {
    const auto by = static_cast<unsigned>(bits);
    if (by == 0) {
        lost = false;
        return a;
    }
    if (by >= 256) {
        lost = a.high != 0 || a.low != 0;
        return {0, 0};
    }
    if (by >= 128) {
        lost = a.low != 0 || (by > 128 && (a.high << (256 - by)) != 0);
        return {0, a.high >> (by - 128)};
    }
    lost = (a.low << (128 - by)) != 0;
    return {a.high >> by, (a.low >> by) | (a.high << (128 - by))};
}

// a / d * 2^exponent rounded once, for a below 2^127 and d from 1 to 2^61:
// a scaled to 66 + bits(d) bits or more, so that the quotient of its two
// 64-bit divisions has 66 or more, with the remainder as the sticky bit.
inline double rounded_quotient(u128 a, std::uint64_t d, int exponent) {
    const int shift = std::max(0, 66 + (64 - __builtin_clzll(d)) - bit_length(a));
    std::uint64_t remainder = 0;
    const u128 q = divided(a << static_cast<unsigned>(shift), d, remainder);
    return round_to_double(q, exponent - shift, remainder != 0);
}

// a / d * 2^exponent rounded once, for d >= 1: a scaled so that the quotient
// has 66 bits or more, then its leading 128 bits rounded with the rest and
// the remainder as the sticky bit.
inline double rounded_quotient(Wide a, std::uint64_t d, int exponent) {
    const int shift = std::max(0, 66 + (64 - __builtin_clzll(d)) - bit_length(a));
    shift_left(a, shift);  // below 2^(131 + 64) or a itself
    const std::uint64_t limbs[] = {
        static_cast<std::uint64_t>(a.high >> 64), static_cast<std::uint64_t>(a.high),
        static_cast<std::uint64_t>(a.low >> 64), static_cast<std::uint64_t>(a.low)};
    std::uint64_t quotient[4] = {}, remainder = 0;
    for (int i = 0; i < 4; ++i) {
        quotient[i] = divided_wide(remainder, limbs[i], d, remainder);
    }
    const Wide q{static_cast<u128>(quotient[0]) << 64 | quotient[1],
                 static_cast<u128>(quotient[2]) << 64 | quotient[3]};
    const int drop = std::max(bit_length(q) - 128, 0);
    bool lost = false;
    const Wide top = shift_right(q, drop, lost);
    return round_to_double(top.low, exponent - shift + drop, lost || remainder != 0);
}

#ifdef SONDREL_CHECK_FAST_PATHS
// The fuzzer's check that a fast path gave what the exact one gives.
inline void require_same(double fast, double exact) {
    std::uint64_t fast_bits, exact_bits;
    std::memcpy(&fast_bits, &fast, sizeof fast);
    std::memcpy(&exact_bits, &exact, sizeof exact);
    if (fast_bits != exact_bits) {
        std::abort();
    }
}
#endif

// floor(a 2^64 / d) for a < d 2^64, and whether it is exact.
inline u128 divided_by(u128 a, std::uint64_t d, bool& exact) {
    std::uint64_t remainder = 0;
    const std::uint64_t high = divided_wide(static_cast<std::uint64_t>(a >> 64),
                                            static_cast<std::uint64_t>(a), d, remainder);
    const std::uint64_t low = divided_wide(remainder, 0, d, remainder);
    exact = remainder == 0;
    return static_cast<u128>(high) << 64 | low;
}

}  // namespace
}  // namespace sondrel
