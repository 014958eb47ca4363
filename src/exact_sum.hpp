// An exact sum of many terms m * 2^e, the accumulator under ExactWindow.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sondrel {

// An exact sum of terms m * 2^e (m an integer below 2^128, e at least the
// accumulator's lowest exponent), in 32-bit digits held in 64-bit words so
// that carries wait until the value is read. Adding is a few inline
// instructions per digit the term touches; reading carries the touched digits
// once, and reads after that are free until the next add.
class ExactSum {
   public:
    ExactSum(int lowest_exponent, int highest_bit);

    // Adds (negative ? -1 : 1) * (high * 2^64 + low) * 2^exponent.
    void add(std::uint64_t high, std::uint64_t low, int exponent, bool negative) {
        make_room(1);
        add_unmarked(high, low, exponent, negative);
        mark(exponent, exponent, 128);
    }
    // add() for a run of n terms, with the bookkeeping done once for the run:
    // make_room(n) before it, and mark(lowest, highest exponent, bits of the
    // widest term) before the next read.
    void add_unmarked(std::uint64_t high, std::uint64_t low, int exponent, bool negative) {
        const auto position = static_cast<unsigned>(exponent - lowest_exponent_);
        const unsigned within = position % 32;
        const std::int64_t sign = negative != negated_ ? -1 : 1;
        std::int64_t* digit = digits_.data() + position / 32;
        if (high == 0) {
            add_shifted(digit, low, within, sign);
        } else {
            add_shifted_wide(digit, high, low, within, sign);
        }
    }
    void mark(int lowest_exponent, int highest_exponent, int bits) {
        const auto first = static_cast<std::size_t>((lowest_exponent - lowest_exponent_) / 32);
        const auto last =
            static_cast<std::size_t>((highest_exponent + bits - 1 - lowest_exponent_) / 32);
        touched_low_ = std::min(touched_low_, first);
        touched_high_ = std::max(touched_high_, last);
        dirty_ = true;
    }
    // Carries the digits first if `adds` more could overflow them.
    void make_room(std::size_t adds) {
        if (adds > kAddsBeforeCarrying - adds_since_normalized_) {
            normalize();
            adds_since_normalized_ = 0;
        }
        adds_since_normalized_ += adds;
    }
    void clear();

    // The value as a sign and a magnitude: little-endian 32-bit digits without
    // leading or trailing zero digits, in units of 2^exponent.
    struct Scaled {
        std::vector<std::uint32_t> digits;
        int exponent;
    };
    bool negative() const;
    Scaled magnitude() const;
    // The same digits written to `digits`, which has room for `room`, and
    // their unit 2^exponent, without allocating: returns how many there are,
    // and writes them only when they fit.
    std::size_t magnitude(std::uint32_t* digits, std::size_t room, int& exponent) const;

    // The magnitude's leading 128 bits, (high * 2^64 + low) * 2^exponent with
    // the top bit of `high` set, and whether any bit below them is set. All
    // zero for a zero sum.
    struct Leading {
        std::uint64_t high, low;
        int exponent;
        bool inexact;
    };
    Leading leading() const;

    // The magnitude as little-endian bytes, and back: the exact state.
    std::string to_bytes() const;
    void from_bytes(const std::string& bytes, bool negative);

   private:
    // Digits absorb under 2^33 per add, so 2^29 adds fit in their 64-bit words.
    static constexpr std::size_t kAddsBeforeCarrying = std::size_t{1} << 29;

    // Adds value * 2^within (within below 32), to three digits: under 2^32
    // to each.
    static void add_shifted(std::int64_t* digit, std::uint64_t value, unsigned within,
                            std::int64_t sign) {
        const std::uint64_t low = value << within;
        const std::uint64_t high = (value >> 1) >> (63 - within);  // 0 when within is 0
        digit[0] += sign * static_cast<std::int64_t>(low & 0xffffffffU);
        digit[1] += sign * static_cast<std::int64_t>(low >> 32);
        digit[2] += sign * static_cast<std::int64_t>(high);
    }

    // Adds (high * 2^64 + low) * 2^within (within below 32) to five digits,
    // under 2^32 to each, in one pass: a double's square always has a high
    // part, and two passes of three digits overlapped at the third.
    static void add_shifted_wide(std::int64_t* digit, std::uint64_t high, std::uint64_t low,
                                 unsigned within, std::int64_t sign) {
        const std::uint64_t word0 = low << within;
        const std::uint64_t word1 = (high << within) | ((low >> 1) >> (63 - within));
        const std::uint64_t word2 = (high >> 1) >> (63 - within);  // 0 when within is 0
        digit[0] += sign * static_cast<std::int64_t>(word0 & 0xffffffffU);
        digit[1] += sign * static_cast<std::int64_t>(word0 >> 32);
        digit[2] += sign * static_cast<std::int64_t>(word1 & 0xffffffffU);
        digit[3] += sign * static_cast<std::int64_t>(word1 >> 32);
        digit[4] += sign * static_cast<std::int64_t>(word2);
    }

    void normalize() const;
    void carry() const;
    std::size_t carry_from(std::size_t from, std::size_t through) const;
    Leading top_bits() const;

    // The value is (negated_ ? -1 : 1) * sum of digits_[i] * 2^(32 i + lowest).
    // As of the last normalize(), every digit is in [0, 2^32) and the
    // non-zero ones lie from lowest_digit_ to highest_digit_ (none when
    // lowest_digit_ > highest_digit_); adds since then touched only the
    // digits from touched_low_ to touched_high_, which are carried next.
    int lowest_exponent_;
    mutable std::vector<std::int64_t> digits_;
    mutable bool negated_ = false;
    mutable bool dirty_ = false;
    mutable std::size_t lowest_digit_;
    mutable std::size_t highest_digit_ = 0;
    mutable std::size_t touched_low_;
    mutable std::size_t touched_high_ = 0;
    mutable std::size_t adds_since_normalized_ = 0;
    mutable Leading leading_{0, 0, 0, false};  // as of the last normalize()
};

}  // namespace sondrel
