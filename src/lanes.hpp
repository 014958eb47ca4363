// The outputs of the integer sums rounded four at a time, in AVX2 registers
// with fused multiply-adds, internal, included by rolling.cpp alone. Where
// the processor has neither, nothing here runs (has_lanes()).
//
// Each output's S, its magnitude below 2^128, and D' become pairs of
// doubles: D' exact from the 128-bit sums, or from S and Q = J 2^53 + R of
// the 256-bit sums, where 2^64 <= J < 2^127, R < 2^53 and D' >= nQ / 1024.
// The mean S / n and the roots sqrt(D' / m) are estimated as pairs, each
// within 2^-84 of its value relative to it (the mean within 2^-94):
//   - A 128-bit integer converts from three pieces of 43 bits at most, each
//     exact; the pieces join exactly but for the last addition, which rounds
//     by u = 2^-53 of under 2^-43 of the value from 2^86 on, and not at all
//     below it: within 2^-95.
//   - From S and Q, n Q and S^2 are exact pairs (the fused product's
//     remainder) beside terms of under 3u of them, which round by u each:
//     D' is within (2^-94.9 + 2^-94 + 8u^2) nQ of its value, under 2^-93.3
//     nQ, and D' >= nQ / 1026 (the test of it rounds), so within 2^-83.3
//     of it.
//   - A quotient a / m (m below 2^51) is q0 = a.high / m, through the
//     inverse, within 2.01u, the remainder a.high - q0 m, exact by the fused
//     product (a multiple of q0's unit below 2^53 of them), plus a.low, then
//     times the inverse: within 9.2u^2 beside a's own error.
//   - A root is c = sqrt(v.high), rounded once, so that v.high - c^2 is exact,
//     and c + (v.high - c^2 + v.low) / 2c, within 5u^2 beside half of v's
//     error.
// Each result is then certain where its pair, normalized, lies further
// inside the half units beside its high than 2^-78 of it, 2^6 times its
// largest error, and a mean below 2^53 units also where it does not, being
// then a tie (rounded_mean()); the others are left to rolling.cpp's
// estimates and exact comparisons.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace sondrel {
namespace {

// Outputs rounded together: a queue's worth.
constexpr std::size_t kLaneOutputs = 32;

// What the lanes read, output by output: S; Q as J and R (the 256-bit sums)
// or D' itself (the 128-bit sums, whose D' is exact); n, and the divisor m
// of each root, std, sem and standard_error in turn, with their inverses:
// those of the first output alone where all have the same n (`alike`).
struct LaneInputs {
    bool alike = false;
    alignas(32) std::uint64_t sum_low[kLaneOutputs], sum_high[kLaneOutputs];
    alignas(32) std::uint64_t squares_low[kLaneOutputs], squares_high[kLaneOutputs];
    alignas(32) double rest[kLaneOutputs];
    alignas(32) double n[kLaneOutputs], inverse_n[kLaneOutputs];
    alignas(32) double m[3][kLaneOutputs], inverse_m[3][kLaneOutputs];
};

// What the lanes compute: the mean or not, the roots asked for, and D' from
// S and Q or given.
struct LaneWork {
    bool mean = false;
    bool roots[3] = {};
    bool exact_deviations = false;
};

// The mean and the roots rounded to doubles, unscaled, and for each output a
// bit that says all of them are certain.
struct LaneResults {
    alignas(32) double mean[kLaneOutputs];
    alignas(32) double roots[3][kLaneOutputs];
    std::uint32_t certain = 0;
};

#if defined(__x86_64__)

#define SONDREL_LANES __attribute__((target("avx2,fma"), always_inline)) inline

// Whether this processor, and its system, have AVX2 and FMA.
inline bool has_lanes() {
    static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return has;
}

using Lane = __m256d;

struct LanePair {
    Lane high, low;
};

// The same 64 bits in every lane.
SONDREL_LANES __m256i bits_of(std::uint64_t bits) {
    return _mm256_set1_epi64x(static_cast<std::int64_t>(bits));
}

// a + b as its rounding and the rounding's error, where a's exponent is at
// least b's (or a is 0).
SONDREL_LANES LanePair fast_two_sum(Lane a, Lane b) {
    const Lane sum = _mm256_add_pd(a, b);
    return {sum, _mm256_sub_pd(b, _mm256_sub_pd(sum, a))};
}

// Integers below 2^52 as doubles, exactly: 2^52 + x has x's bits as its
// fraction.
SONDREL_LANES Lane exact_double(__m256i x) {
    const __m256i two_to_52 = bits_of(0x4330000000000000);
    return _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(x, two_to_52)),
                         _mm256_castsi256_pd(two_to_52));
}

// A 128-bit integer, from its halves, as a normalized pair.
SONDREL_LANES LanePair from_halves(__m256i low, __m256i high) {
    const __m256i piece = bits_of((std::uint64_t{1} << 43U) - 1);
    const Lane lowest = exact_double(_mm256_and_si256(low, piece));
    const Lane middle = _mm256_mul_pd(
        exact_double(_mm256_and_si256(
            _mm256_or_si256(_mm256_srli_epi64(low, 43), _mm256_slli_epi64(high, 21)), piece)),
        _mm256_set1_pd(0x1p43));
    const Lane highest =
        _mm256_mul_pd(exact_double(_mm256_srli_epi64(high, 22)), _mm256_set1_pd(0x1p86));
    const LanePair top = fast_two_sum(highest, middle);
    return fast_two_sum(top.high, _mm256_add_pd(top.low, lowest));
}

// a / m as a normalized pair.
SONDREL_LANES LanePair quotient(LanePair a, Lane m, Lane inverse) {
    const Lane first = _mm256_mul_pd(a.high, inverse);
    const Lane remainder = _mm256_fnmadd_pd(first, m, a.high);
    return fast_two_sum(first, _mm256_mul_pd(_mm256_add_pd(remainder, a.low), inverse));
}

// The root of a positive pair as a normalized pair.
SONDREL_LANES LanePair root(LanePair v) {
    const Lane first = _mm256_sqrt_pd(v.high);
    const Lane remainder = _mm256_fnmadd_pd(first, first, v.high);
    return fast_two_sum(
        first, _mm256_div_pd(_mm256_add_pd(remainder, v.low), _mm256_add_pd(first, first)));
}

// All ones where the rounding of the value that the normalized pair x
// estimates, x.high above 2^-968, is certainly x.high: x.low lies inside
// the half units beside it, half as wide below a power of two, by more
// than 2^-78 of it.
SONDREL_LANES Lane certain(LanePair x) {
    const __m256i bits = _mm256_castpd_si256(x.high);
    const __m256i exponent = _mm256_and_si256(bits, bits_of(0x7ff0000000000000));
    const Lane up =
        _mm256_castsi256_pd(_mm256_sub_epi64(exponent, bits_of(std::uint64_t{53} << 52U)));
    const __m256i fraction = _mm256_and_si256(bits, bits_of((std::uint64_t{1} << 52U) - 1));
    const Lane at_power = _mm256_castsi256_pd(_mm256_cmpeq_epi64(fraction, _mm256_setzero_si256()));
    const Lane down = _mm256_blendv_pd(up, _mm256_mul_pd(up, _mm256_set1_pd(0.5)), at_power);
    const Lane bound = _mm256_mul_pd(x.high, _mm256_set1_pd(0x1p-78));
    return _mm256_and_pd(_mm256_cmp_pd(_mm256_add_pd(x.low, bound), up, _CMP_LT_OQ),
                         _mm256_cmp_pd(_mm256_sub_pd(bound, x.low), down, _CMP_LT_OQ));
}

// The rounding of S / n from its normalized pair x, and all ones where that
// is certain: where certain() says so, and where x.high < 2^53, in units of
// the integers' last bit. There S / n lies on a tie or at least 2^-75 of
// x.high away from one (it is (2M ± 1) 2^(k - 1) or differs from it by a
// multiple of 2^(k - 1) / n, for x.high = M 2^k, M below 2^53 and k <= 0,
// and n below 2^21), far beyond the pair's error and the certainty test's
// margin: what certain() leaves is a tie, which goes to the even neighbour.
SONDREL_LANES Lane rounded_mean(LanePair x, Lane& ok) {
    const Lane sure = certain(x);
    const __m256i bits = _mm256_castpd_si256(x.high);
    const __m256i odd = _mm256_and_si256(bits, bits_of(1));
    const __m256i below =
        _mm256_castpd_si256(_mm256_cmp_pd(x.low, _mm256_setzero_pd(), _CMP_LT_OQ));
    // The neighbour across the tie where x.high is odd: a unit up, or down.
    const __m256i step = _mm256_sub_epi64(_mm256_xor_si256(odd, below), below);
    const Lane tie = _mm256_castsi256_pd(_mm256_add_epi64(bits, step));
    ok = _mm256_and_pd(
        ok, _mm256_or_pd(sure, _mm256_cmp_pd(x.high, _mm256_set1_pd(0x1p53), _CMP_LT_OQ)));
    return _mm256_blendv_pd(tie, x.high, sure);
}

SONDREL_LANES __m256i load(const std::uint64_t* from) {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(from));
}

// Divisors of outputs i to i + 3 from `of`: the first output's where all
// have the same n.
SONDREL_LANES Lane divisors(const LaneInputs& in, const double* of, std::size_t i) {
    return in.alike ? _mm256_set1_pd(of[0]) : _mm256_load_pd(of + i);
}

// D' of four outputs from S and Q, and all ones where D' >= nQ / 1024 (less
// its rounding here), which its bound needs.
SONDREL_LANES LanePair deviations(LanePair sum, const LaneInputs& in, std::size_t i, Lane n,
                                  Lane& holds) {
    const LanePair joined = from_halves(load(in.squares_low + i), load(in.squares_high + i));
    const Lane squares_high = _mm256_mul_pd(joined.high, _mm256_set1_pd(0x1p53));
    const Lane squares_low =
        _mm256_fmadd_pd(joined.low, _mm256_set1_pd(0x1p53), _mm256_load_pd(in.rest + i));
    const Lane scaled = _mm256_mul_pd(n, squares_high);
    const Lane scaled_error = _mm256_fmsub_pd(n, squares_high, scaled);
    const Lane squared = _mm256_mul_pd(sum.high, sum.high);
    const Lane squared_error = _mm256_fmsub_pd(sum.high, sum.high, squared);
    holds = _mm256_cmp_pd(_mm256_mul_pd(_mm256_sub_pd(scaled, squared), _mm256_set1_pd(1024)),
                          scaled, _CMP_GE_OQ);
    const Lane cross = _mm256_mul_pd(_mm256_add_pd(sum.high, sum.high), sum.low);
    const Lane rest = _mm256_add_pd(_mm256_sub_pd(scaled_error, squared_error),
                                    _mm256_fmsub_pd(n, squares_low, cross));
    const LanePair difference = fast_two_sum(scaled, _mm256_sub_pd(_mm256_setzero_pd(), squared));
    return fast_two_sum(difference.high, _mm256_add_pd(difference.low, rest));
}

// The results of outputs 0 to count - 1, count a multiple of 4.
__attribute__((target("avx2,fma"), noinline)) void round_in_lanes(const LaneInputs& in,
                                                                  const LaneWork& work,
                                                                  std::size_t count,
                                                                  LaneResults& out) {
    out.certain = 0;
    for (std::size_t i = 0; i < count; i += 4) {
        const Lane n = divisors(in, in.n, i);
        const LanePair sum = from_halves(load(in.sum_low + i), load(in.sum_high + i));
        Lane ok = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
        if (work.mean) {
            const LanePair mean = quotient(sum, n, divisors(in, in.inverse_n, i));
            _mm256_store_pd(out.mean + i, rounded_mean(mean, ok));
        }
        LanePair d;
        if (work.exact_deviations) {
            d = from_halves(load(in.squares_low + i), load(in.squares_high + i));
        } else {
            Lane holds;
            d = deviations(sum, in, i, n, holds);
            ok = _mm256_and_pd(ok, holds);
        }
        for (std::size_t r = 0; r < 3; ++r) {
            if (work.roots[r]) {
                const LanePair value =
                    root(quotient(d, divisors(in, in.m[r], i), divisors(in, in.inverse_m[r], i)));
                ok = _mm256_and_pd(ok, certain(value));
                _mm256_store_pd(out.roots[r] + i, value.high);
            }
        }
        out.certain |= static_cast<std::uint32_t>(_mm256_movemask_pd(ok)) << i;
    }
}

#undef SONDREL_LANES

#else

inline bool has_lanes() { return false; }
inline void round_in_lanes(const LaneInputs& /*in*/, const LaneWork& /*work*/,
                           std::size_t /*count*/, LaneResults& /*out*/) {}

#endif

}  // namespace
}  // namespace sondrel
