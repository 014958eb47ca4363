// Natural numbers in little-endian 32-bit digits, for the exact paths of
// ExactSum and ExactWindow: internal, included by their sources alone.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace sondrel {
namespace {

__extension__ typedef unsigned __int128 u128;

constexpr std::int64_t kDigitBase = 4294967296;  // 2^32

// A natural number in little-endian 32-bit digits, without leading zeros.
using Natural = std::vector<std::uint32_t>;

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
inline std::uint64_t integer_sqrt(u128 value) {
    if (value == 0) {
        return 0;
    }
    // The double's root is within 2^12 of the true one; one Newton step from
    // it lands on floor(sqrt) or one above (Newton never undershoots).
    const double estimate =
        std::sqrt(static_cast<double>(static_cast<std::uint64_t>(value >> 64)) * 0x1p64 +
                  static_cast<double>(static_cast<std::uint64_t>(value)));
    u128 root = estimate >= 1.8446744073709552e19 ? ~std::uint64_t{0}
                                                  : std::max<u128>(1, static_cast<u128>(estimate));
    root = std::min<u128>((root + value / root) / 2, ~std::uint64_t{0});
    while (root * root > value) {
        --root;
    }
    while (value - root * root > 2 * root) {  // (root + 1)^2 <= value
        ++root;
    }
    return static_cast<std::uint64_t>(root);
}

}  // namespace
}  // namespace sondrel
