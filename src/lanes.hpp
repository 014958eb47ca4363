// The outputs of the integer sums, and of the sums in pairs, rounded four at
// a time, in AVX2 registers with fused multiply-adds, internal, included by
// rolling.cpp alone. Where the processor has neither, nothing here runs
// (has_lanes()).
//
// The integer sums:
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
//
// The sums in pairs (pair_sums.hpp) carry their bounds, as the scalar code
// does, and the lanes add their own errors to them, under 2^-100 of each
// value at each step, products being exact by the fused operations:
//   - S and Q are their cascades normalized, within cascade_bound().
//   - A quotient as above, within 9.2u^2 beside a's bound over m.
//   - D' = nQ - S^2 from nQ and S^2 as exact pairs, the terms left under
//     5u (nQ + S^2) rounding by 19u^2 of that in all, and S's bound b
//     moving S^2 by under (2S + b) b.
//   - A root c + (v.high - c^2 + v.low) / 2c, through the inverse of 2c,
//     within 6u^2, and v's bound b moving it by under b / sqrt(v).
// Each result is certain where its pair lies further inside the half units
// beside its high than its bound and 2^-90 of it, which covers the
// comparisons' roundings, and stays normal once scaled back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

#include "pair_sums.hpp"

// Where the lanes are built: on x86-64, but in a test build of the core as
// for a processor without them (SONDREL_WITHOUT_LANES), which runs that
// processor's paths here.
#if defined(__x86_64__) && !defined(SONDREL_WITHOUT_LANES)
#define SONDREL_LANES_BUILT
#include <immintrin.h>
#endif

namespace sondrel {
namespace {

// Outputs rounded together: a queue's worth.
constexpr std::size_t kLaneOutputs = 32;

// What the lanes read, output by output: S; Q as J and R (the 256-bit sums)
// or D' itself (the 128-bit sums, whose D' is exact); and n, from which the
// lanes compute the divisors.
struct LaneInputs {
    alignas(32) std::uint64_t sum_low[kLaneOutputs], sum_high[kLaneOutputs];
    alignas(32) std::uint64_t squares_low[kLaneOutputs], squares_high[kLaneOutputs];
    alignas(32) double rest[kLaneOutputs];
    alignas(32) double n[kLaneOutputs];
};

// What the lanes read of the windows of the sums in pairs, output by output,
// in scaled units: S's and Q's cascades as their high and low, with their
// bounds (cascade_bound()), and n as in LaneInputs; `unscale` scales the
// results back.
struct PairLaneInputs {
    double unscale = 1;
    alignas(32) double sum_high[kLaneOutputs], sum_low[kLaneOutputs], sum_bound[kLaneOutputs];
    alignas(32) double squares_high[kLaneOutputs], squares_low[kLaneOutputs],
        squares_bound[kLaneOutputs];
    alignas(32) double n[kLaneOutputs];
};

// What the lanes compute: the sum or not (the sums in pairs alone: the
// integer paths round S themselves), the mean or not, the roots asked for,
// with the call's ddof, and D' from S and Q or given.
struct LaneWork {
    bool sum = false;
    bool mean = false;
    bool roots[3] = {};
    double ddof = 0;
    bool exact_deviations = false;
    bool any_root() const { return roots[0] || roots[1] || roots[2]; }
};

// The sum, the mean and the roots rounded to doubles, and for each output a
// bit that says all of them are certain: in the integers' units, or, from
// the sums in pairs, scaled back and with their signs.
struct LaneResults {
    alignas(32) double sum[kLaneOutputs];
    alignas(32) double mean[kLaneOutputs];
    alignas(32) double roots[3][kLaneOutputs];
    std::uint32_t certain = 0;
};

#if defined(SONDREL_LANES_BUILT)

#define SONDREL_LANES __attribute__((target("avx2,fma"), always_inline)) inline

// A function built for the processors that have the lanes, used where
// has_lanes() says so; elsewhere an ordinary one, never called.
#define SONDREL_FOR_LANES __attribute__((target("avx2,fma")))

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

// All ones where the rounding of a value within `bound` of the normalized
// pair x, x.high positive and above 2^-968, is certainly x.high: x.low
// lies inside the half units beside it, half as wide below a power of two,
// by more than the bound.
SONDREL_LANES Lane certain_within(LanePair x, Lane bound) {
    const __m256i bits = _mm256_castpd_si256(x.high);
    const __m256i exponent = _mm256_and_si256(bits, bits_of(0x7ff0000000000000));
    const Lane up =
        _mm256_castsi256_pd(_mm256_sub_epi64(exponent, bits_of(std::uint64_t{53} << 52U)));
    const __m256i fraction = _mm256_and_si256(bits, bits_of((std::uint64_t{1} << 52U) - 1));
    const Lane at_power = _mm256_castsi256_pd(_mm256_cmpeq_epi64(fraction, _mm256_setzero_si256()));
    const Lane down = _mm256_blendv_pd(up, _mm256_mul_pd(up, _mm256_set1_pd(0.5)), at_power);
    return _mm256_and_pd(_mm256_cmp_pd(_mm256_add_pd(x.low, bound), up, _CMP_LT_OQ),
                         _mm256_cmp_pd(_mm256_sub_pd(bound, x.low), down, _CMP_LT_OQ));
}

// The same for the integers' results, within 2^-78 of x.high.
SONDREL_LANES Lane certain(LanePair x) {
    return certain_within(x, _mm256_mul_pd(x.high, _mm256_set1_pd(0x1p-78)));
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

// n, and the divisors m of the roots asked for with their inverses, of
// outputs i to i + 3, and all ones in `hold` where each such m is defined (n
// > ddof) and below 2^51: m = n (n - ddof), n^2 (n - ddof) or n^3, each exact
// below 2^53 (nothing divides by 0, and n is 0 past the last output).
struct DivisorLanes {
    Lane n, inverse_n;
    Lane m[3], inverse_m[3];
    Lane hold;
};

template <typename Inputs>
SONDREL_LANES DivisorLanes divisors(const Inputs& in, const LaneWork& work, std::size_t i) {
    DivisorLanes d;
    const Lane one = _mm256_set1_pd(1);
    d.hold = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
    d.n = _mm256_load_pd(in.n + i);
    d.inverse_n = _mm256_div_pd(one, _mm256_max_pd(d.n, one));
    const Lane deviation = _mm256_mul_pd(d.n, _mm256_sub_pd(d.n, _mm256_set1_pd(work.ddof)));
    const Lane of[3] = {deviation, _mm256_mul_pd(deviation, d.n),
                        _mm256_mul_pd(_mm256_mul_pd(d.n, d.n), d.n)};
    for (std::size_t r = 0; r < 3; ++r) {
        if (work.roots[r]) {
            const Lane fits =
                _mm256_and_pd(_mm256_cmp_pd(of[r], one, _CMP_GE_OQ),
                              _mm256_cmp_pd(of[r], _mm256_set1_pd(0x1p51), _CMP_LT_OQ));
            d.hold = _mm256_and_pd(d.hold, fits);
            d.m[r] = _mm256_blendv_pd(one, of[r], fits);
            d.inverse_m[r] = _mm256_div_pd(one, d.m[r]);
        }
    }
    return d;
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
        const DivisorLanes divisor = divisors(in, work, i);
        const Lane n = divisor.n;
        const LanePair sum = from_halves(load(in.sum_low + i), load(in.sum_high + i));
        Lane ok = divisor.hold;
        if (work.mean) {
            const LanePair mean = quotient(sum, n, divisor.inverse_n);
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
                const LanePair value = root(quotient(d, divisor.m[r], divisor.inverse_m[r]));
                ok = _mm256_and_pd(ok, certain(value));
                _mm256_store_pd(out.roots[r] + i, value.high);
            }
        }
        out.certain |= static_cast<std::uint32_t>(_mm256_movemask_pd(ok)) << i;
    }
}

// --- the sums in pairs

// A pair in lanes and a bound on its distance from the value it estimates.
struct LaneBounded {
    LanePair value;
    Lane bound;
};

// The bound plus 2^-100 of a positive value: the lanes' own error at a step.
// (A negative value is a D' that cancelled past its bound, whose roots are
// NaN and never certain.)
SONDREL_LANES Lane add_error(Lane bound, Lane value) {
    return _mm256_fmadd_pd(value, _mm256_set1_pd(0x1p-100), bound);
}

// a + b as its rounding and the rounding's error, whatever their exponents.
SONDREL_LANES LanePair two_sum(Lane a, Lane b) {
    const Lane sum = _mm256_add_pd(a, b);
    const Lane b_part = _mm256_sub_pd(sum, a);
    return {sum,
            _mm256_add_pd(_mm256_sub_pd(a, _mm256_sub_pd(sum, b_part)), _mm256_sub_pd(b, b_part))};
}

// |x| for a normalized pair, and x's sign bit in `sign`.
SONDREL_LANES LanePair magnitude(LanePair x, Lane& sign) {
    sign = _mm256_and_pd(x.high, _mm256_set1_pd(-0.0));
    return {_mm256_xor_pd(x.high, sign), _mm256_xor_pd(x.low, sign)};
}

// a / m: the quotient's error beside a's bound over m, times 1 + 2^-50 for
// the inverse's rounding and the product's.
SONDREL_LANES LaneBounded quotient(const LaneBounded& a, Lane m, Lane inverse) {
    const LanePair q = quotient(a.value, m, inverse);
    const Lane carried =
        _mm256_mul_pd(_mm256_mul_pd(a.bound, inverse), _mm256_set1_pd(1 + 0x1p-50));
    return {q, add_error(carried, q.high)};
}

// D' = nQ - S^2 from S >= 0 and Q.
SONDREL_LANES LaneBounded deviations(const LaneBounded& s, const LaneBounded& q, Lane n) {
    const Lane scaled = _mm256_mul_pd(n, q.value.high);
    const Lane scaled_error = _mm256_fmsub_pd(n, q.value.high, scaled);
    const Lane squared = _mm256_mul_pd(s.value.high, s.value.high);
    const Lane squared_error = _mm256_fmsub_pd(s.value.high, s.value.high, squared);
    const Lane cross = _mm256_mul_pd(_mm256_add_pd(s.value.high, s.value.high), s.value.low);
    const Lane rest = _mm256_add_pd(_mm256_sub_pd(scaled_error, squared_error),
                                    _mm256_fmsub_pd(n, q.value.low, cross));
    const LanePair difference = two_sum(scaled, _mm256_sub_pd(_mm256_setzero_pd(), squared));
    const LanePair d = fast_two_sum(difference.high, _mm256_add_pd(difference.low, rest));
    const Lane s_bound =
        _mm256_mul_pd(_mm256_fmadd_pd(_mm256_set1_pd(3), s.value.high, s.bound), s.bound);
    const Lane carried =
        _mm256_add_pd(_mm256_fmadd_pd(n, q.bound, s_bound), _mm256_set1_pd(kSlack));
    return {d, _mm256_fmadd_pd(_mm256_add_pd(scaled, squared), _mm256_set1_pd(0x1p-98), carried)};
}

// The root of a positive pair: v's bound b moves it by under b / sqrt(v),
// which is at least c (1 - u), so b / c times 1 + 2^-49 bounds that.
SONDREL_LANES LaneBounded root(const LaneBounded& v) {
    const Lane first = _mm256_sqrt_pd(v.value.high);
    const Lane half_inverse = _mm256_div_pd(_mm256_set1_pd(0.5), first);
    const Lane remainder = _mm256_fnmadd_pd(first, first, v.value.high);
    const LanePair c =
        fast_two_sum(first, _mm256_mul_pd(_mm256_add_pd(remainder, v.value.low), half_inverse));
    const Lane carried = _mm256_fmadd_pd(_mm256_mul_pd(v.bound, half_inverse),
                                         _mm256_set1_pd(2 + 0x1p-48), _mm256_set1_pd(kSlack));
    return {c, add_error(carried, c.high)};
}

// x.high scaled back, with the sign bit `sign`; `ok` cleared where that is
// not certainly the rounding of the value: where certain_within() cannot
// tell, or where x.high or the result falls short of 2^-968 or of the least
// normal double (past the largest double the infinity is the rounding too).
SONDREL_LANES Lane unscaled(const LaneBounded& x, Lane sign, Lane unscale, Lane& ok) {
    const Lane value = _mm256_mul_pd(x.value.high, unscale);
    const Lane bound = _mm256_fmadd_pd(x.value.high, _mm256_set1_pd(0x1p-90), x.bound);
    const Lane normal = _mm256_and_pd(
        _mm256_cmp_pd(x.value.high, _mm256_set1_pd(0x1p-968), _CMP_GT_OQ),
        _mm256_cmp_pd(value, _mm256_set1_pd(std::numeric_limits<double>::min()), _CMP_GT_OQ));
    ok = _mm256_and_pd(ok, _mm256_and_pd(normal, certain_within(x.value, bound)));
    return _mm256_xor_pd(value, sign);
}

// The results of the windows 0 to count - 1 of the sums in pairs, count a
// multiple of 4.
__attribute__((target("avx2,fma"), noinline)) void round_pairs_in_lanes(const PairLaneInputs& in,
                                                                        const LaneWork& work,
                                                                        std::size_t count,
                                                                        LaneResults& out) {
    out.certain = 0;
    const Lane unscale = _mm256_set1_pd(in.unscale);
    for (std::size_t i = 0; i < count; i += 4) {
        const DivisorLanes divisor = divisors(in, work, i);
        const Lane n = divisor.n;
        Lane sign;
        const LanePair s = magnitude(
            two_sum(_mm256_load_pd(in.sum_high + i), _mm256_load_pd(in.sum_low + i)), sign);
        const LaneBounded sum{s, _mm256_load_pd(in.sum_bound + i)};
        Lane ok = divisor.hold;
        if (work.sum) {
            _mm256_store_pd(out.sum + i, unscaled(sum, sign, unscale, ok));
        }
        if (work.mean) {
            const LaneBounded mean = quotient(sum, n, divisor.inverse_n);
            _mm256_store_pd(out.mean + i, unscaled(mean, sign, unscale, ok));
        }
        if (work.any_root()) {
            const LaneBounded squares{
                two_sum(_mm256_load_pd(in.squares_high + i), _mm256_load_pd(in.squares_low + i)),
                _mm256_load_pd(in.squares_bound + i)};
            const LaneBounded d = deviations(sum, squares, n);
            for (std::size_t r = 0; r < 3; ++r) {
                if (work.roots[r]) {
                    const LaneBounded value = root(quotient(d, divisor.m[r], divisor.inverse_m[r]));
                    _mm256_store_pd(out.roots[r] + i,
                                    unscaled(value, _mm256_setzero_pd(), unscale, ok));
                }
            }
        }
        out.certain |= static_cast<std::uint32_t>(_mm256_movemask_pd(ok)) << i;
    }
}

#undef SONDREL_LANES

#else

#define SONDREL_FOR_LANES

inline bool has_lanes() { return false; }
inline void round_in_lanes(const LaneInputs& /*in*/, const LaneWork& /*work*/,
                           std::size_t /*count*/, LaneResults& /*out*/) {}
inline void round_pairs_in_lanes(const PairLaneInputs& /*in*/, const LaneWork& /*work*/,
                                 std::size_t /*count*/, LaneResults& /*out*/) {}

#endif

}  // namespace
}  // namespace sondrel
