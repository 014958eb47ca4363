#include "exact_sum.hpp"

#include <stdexcept>

#include "natural.hpp"

namespace sondrel {
namespace {

// floor(digit / 2^32): the carry out of a digit, negative ones included. The
// shift of a negative value is arithmetic in C++20 and in every C++17
// compiler this builds with; it is one instruction in the carry loop.
std::int64_t floor_digits(std::int64_t digit) {
    return digit >> 32;  // NOLINT(bugprone-signed-bitwise)
}

}  // namespace

ExactSum::ExactSum(int lowest_exponent, int highest_bit)
    : lowest_exponent_(lowest_exponent),
      digits_(static_cast<std::size_t>((highest_bit + 64) / 32 + 2), 0),
      lowest_digit_(digits_.size()),
      touched_low_(digits_.size()) {}

void ExactSum::clear() {
    std::fill(digits_.begin(), digits_.end(), 0);
    negated_ = false;
    dirty_ = false;
    leading_ = {0, 0, 0, false};
    lowest_digit_ = touched_low_ = digits_.size();
    highest_digit_ = touched_high_ = 0;
    adds_since_normalized_ = 0;
}

void ExactSum::normalize() const {
    if (!dirty_) {
        return;
    }
    dirty_ = false;
    adds_since_normalized_ = 0;
    carry();
    leading_ = top_bits();
}

// Carries digits from `from` on, through `through` and then while a carry is
// left; the top digit takes what remains. Returns the last digit written.
// Two loops, so that the one over the touched digits tests no carry; inlined
// into carry(), whose one call per read would cost a tenth more.
__attribute__((always_inline)) inline std::size_t ExactSum::carry_from(std::size_t from,
                                                                       std::size_t through) const {
    const std::size_t last = digits_.size() - 1;
    std::int64_t carry = 0;
    std::size_t i = from;
    const auto carry_one = [&] {
        const std::int64_t digit = digits_[i] + carry;
        carry = floor_digits(digit);
        digits_[i] = static_cast<std::int64_t>(static_cast<std::uint64_t>(digit) & 0xffffffffU);
    };
    for (const std::size_t end = std::min(through + 1, last); i < end; ++i) {
        carry_one();
    }
    for (; i < last && carry != 0; ++i) {
        carry_one();
    }
    digits_[i] += carry;
    return i;
}

// Carries the touched digits into [0, 2^32), keeping the sign apart: the one
// form of the value, whatever order its terms came in. Only the touched
// digits, and those a carry out of them reaches, are visited, unless the
// value changed sign; the headroom of two digits above the largest term
// holds any carry (2^64 terms at most).
void ExactSum::carry() const {
    if (touched_low_ > touched_high_) {
        return;
    }
    const std::size_t last = digits_.size() - 1;
    const std::size_t written = carry_from(touched_low_, touched_high_);
    std::size_t low = std::min(lowest_digit_, touched_low_);
    std::size_t high = std::max(lowest_digit_ > highest_digit_ ? 0 : highest_digit_, written);
    if (digits_[last] < 0) {  // the value changed sign
        for (std::size_t i = low; i <= last; ++i) {
            digits_[i] = -digits_[i];
        }
        negated_ = !negated_;
        carry_from(low, last);
        high = last;
    }
    while (low <= high && digits_[low] == 0) {
        ++low;
    }
    while (high > low && digits_[high] == 0) {
        --high;
    }
    if (low > high) {  // the value is 0
        negated_ = false;
        low = digits_.size();
        high = 0;
    }
    lowest_digit_ = low;
    highest_digit_ = high;
    touched_low_ = digits_.size();
    touched_high_ = 0;
}

bool ExactSum::negative() const {
    normalize();
    return negated_;
}

ExactSum::Scaled ExactSum::magnitude() const {
    Scaled out{{}, 0};
    out.digits.resize(magnitude(nullptr, 0, out.exponent));
    magnitude(out.digits.data(), out.digits.size(), out.exponent);
    return out;
}

std::size_t ExactSum::magnitude(std::uint32_t* digits, std::size_t room, int& exponent) const {
    normalize();
    exponent = lowest_exponent_;
    if (lowest_digit_ > highest_digit_) {
        return 0;
    }
    const std::size_t count = highest_digit_ - lowest_digit_ + 1;
    for (std::size_t i = 0; count <= room && i < count; ++i) {
        digits[i] = static_cast<std::uint32_t>(digits_[lowest_digit_ + i]);
    }
    exponent = lowest_exponent_ + 32 * static_cast<int>(lowest_digit_);
    return count;
}

ExactSum::Leading ExactSum::leading() const {
    normalize();
    return leading_;
}

ExactSum::Leading ExactSum::top_bits() const {
    if (lowest_digit_ > highest_digit_) {
        return {0, 0, 0, false};
    }
    // The top five digits; those below lowest_digit_ are 0 already, so only
    // indices below 0 need a check.
    std::uint64_t five[5];
    if (highest_digit_ >= 4) {
        const std::int64_t* top = digits_.data() + highest_digit_;
        for (std::size_t i = 0; i < 5; ++i) {
            five[i] = static_cast<std::uint64_t>(top[-static_cast<std::ptrdiff_t>(i)]);
        }
    } else {
        for (std::size_t i = 0; i < 5; ++i) {
            five[i] =
                i <= highest_digit_ ? static_cast<std::uint64_t>(digits_[highest_digit_ - i]) : 0;
        }
    }
    // Shifted up by `lead` so that the top bit is set, in 64-bit words: each
    // digit is below 2^32, so the bits a shift pushes out are zeros or go to
    // the word above.
    const auto lead = static_cast<unsigned>(__builtin_clzll(five[0]) - 32);  // 0 to 31
    const std::uint64_t high = five[0] << (32 + lead) | five[1] << lead | five[2] >> (32 - lead);
    const std::uint64_t low = five[2] << (32 + lead) | five[3] << lead | five[4] >> (32 - lead);
    const std::uint64_t left_out = five[4] & ((std::uint64_t{1} << (32 - lead)) - 1);
    const bool lower_digits = highest_digit_ >= lowest_digit_ + 5;
    return {high, low,
            lowest_exponent_ + 32 * (static_cast<int>(highest_digit_) - 3) - static_cast<int>(lead),
            left_out != 0 || lower_digits};
}

std::string ExactSum::to_bytes() const {
    Natural value(Natural::kCapacity, 0);
    int exponent = 0;
    value.resize(magnitude(value.data(), value.size(), exponent));
    const Natural digits = shifted_left(value, exponent - lowest_exponent_);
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
        touched_low_ = 0;
        touched_high_ = (bytes.size() - 1) / 4;
        negated_ = negative;
        dirty_ = true;
    }
}

}  // namespace sondrel
