// The certified sweep's sums in vector registers, with AVX2 and FMA. A vector
// compare finds the cells of a word of 64 feature levels that are not 0, and
// the sum takes every group of eight cells that holds one of them whole, zeros
// included: one bit scan per group instead of one per term. The cells of a
// window under a grey guide cluster on a few neighbouring levels, so a few
// groups hold them all.
// Each product of a count and a weight is exact in double and a fused
// multiply-add rounds once, so the lanes and their final reduction form one
// summation tree over the terms; the bound of certifiedBound.h holds for any
// such tree.
//
// Target attributes compile these functions alone for AVX2 (GCC and Clang on
// x86), so the library still runs on a baseline x86-64 processor; the sweep
// asks the processor once per pass whether it may call them. Elsewhere they do
// not exist and the sweep keeps its bit scans. AVX-512 is left out on purpose:
// its 512-bit multiply-adds lower the clock of the core, and the slide and the
// shadow between two sums, scalar code, ran about a third slower after them,
// more than the wider sums saved.
#pragma once

#include "bitScan.h"

#include <cstdint>

#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__) && !defined(TARSEL_SCALAR)
#define TARSEL_VECTOR_SUMS 1
#include <immintrin.h>
#define TARSEL_TARGET_AVX2 __attribute__((target("avx2,fma,popcnt")))
// A caller compiled for AVX2 whose callees are inlined into it, these among them.
#define TARSEL_TARGET_AVX2_FLATTEN __attribute__((target("avx2,fma,popcnt"), flatten))
#endif

namespace tarsel::engine {

// A row's sum in double, the sum of its magnitudes (balance sums only), and
// how many of its cells are not 0.
struct RowSum {
    double sum;
    double magnitude;
    int nonZero;
};

#if defined(TARSEL_VECTOR_SUMS)

inline bool cpuHasVectorSums()
{
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
           __builtin_cpu_supports("popcnt");
}

// Bit j set where p[j] is not 0, for the 64 cells from p on.
TARSEL_TARGET_AVX2 inline std::uint64_t nonZeroAvx2(const std::uint16_t* p)
{
    const __m256i zero = _mm256_setzero_si256();
    std::uint64_t zeros = 0;
    for (int q = 0; q < 2; ++q) {
        const __m256i a =
            _mm256_cmpeq_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * q)), zero);
        const __m256i b =
            _mm256_cmpeq_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * q + 16)), zero);
        // The pack interleaves the two halves of a and b; the permute restores their order.
        const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packs_epi16(a, b), 0xd8);
        zeros |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(bytes)))
                 << (32 * q);
    }
    return ~zeros;
}
TARSEL_TARGET_AVX2 inline std::uint64_t nonZeroAvx2(const std::int16_t* p)
{
    return nonZeroAvx2(reinterpret_cast<const std::uint16_t*>(p));
}
TARSEL_TARGET_AVX2 inline std::uint64_t nonZeroAvx2(const std::int32_t* p)
{
    const __m256i zero = _mm256_setzero_si256();
    std::uint64_t zeros = 0;
    for (int q = 0; q < 8; ++q) {
        const __m256i a =
            _mm256_cmpeq_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 8 * q)), zero);
        zeros |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(a))))
                 << (8 * q);
    }
    return ~zeros;
}

// Eight cells from p on as 32-bit integers.
TARSEL_TARGET_AVX2 inline __m256i load8(const std::int16_t* p)
{
    return _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
TARSEL_TARGET_AVX2 inline __m256i load8(const std::uint16_t* p)
{
    return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
TARSEL_TARGET_AVX2 inline __m256i load8(const std::int32_t* p)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// The weights w[j..j+7], 0 at and beyond nF: the weight row ends at nF, where
// the padded rows of counts and balances go on with zeros.
TARSEL_TARGET_AVX2 inline __m256 weights8(const float* w, int j, int nF)
{
    if (j + 8 <= nF)
        return _mm256_loadu_ps(w + j);
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    return _mm256_maskload_ps(w + j, _mm256_cmpgt_epi32(_mm256_set1_epi32(nF - j), lanes));
}

TARSEL_TARGET_AVX2 inline double sum4(__m256d v)
{
    const __m128d pair = _mm_add_pd(_mm256_castpd256_pd128(v), _mm256_extractf128_pd(v, 1));
    return _mm_cvtsd_f64(_mm_add_sd(pair, _mm_unpackhi_pd(pair, pair)));
}

// Moves the eight balances from b on by sign * 2 * c.
TARSEL_TARGET_AVX2 inline void moveBalances(std::int16_t* b, const std::uint16_t* c, int sign)
{
    const __m128i n = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c));
    const __m128i twice = _mm_add_epi16(n, n);
    const __m128i old = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(b),
                     sign > 0 ? _mm_add_epi16(old, twice) : _mm_sub_epi16(old, twice));
}
TARSEL_TARGET_AVX2 inline void moveBalances(std::int32_t* b, const std::int32_t* c, int sign)
{
    const __m256i n = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c));
    const __m256i twice = _mm256_add_epi32(n, n);
    const __m256i old = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(b),
                        sign > 0 ? _mm256_add_epi32(old, twice) : _mm256_sub_epi32(old, twice));
}

// Bit g set where the group of eight cells g of a word holds a cell that is
// not 0, from the word's bits m.
TARSEL_TARGET_AVX2 inline unsigned groupsOf(std::uint64_t m)
{
    const __m128i bytes = _mm_cvtsi64_si128(static_cast<long long>(m));
    return ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_setzero_si128()))) & 0xffu;
}

// The sum of balance[f] * w[f] over f < nF, and of its magnitudes.
template <class Balance>
TARSEL_TARGET_AVX2 RowSum balanceSumAvx2(const Balance* balance, const float* w, int nF)
{
    const __m256d sign = _mm256_set1_pd(-0.0);
    __m256d sum0 = _mm256_setzero_pd(), sum1 = sum0, magnitude0 = sum0, magnitude1 = sum0;
    int nonZero = 0;
    for (int word = 0; word * 64 < nF; ++word) {
        const std::uint64_t m = nonZeroAvx2(balance + 64 * word);
        nonZero += static_cast<int>(_mm_popcnt_u64(m));
        for (unsigned g = groupsOf(m); g != 0; g &= g - 1) {
            const int at = 64 * word + 8 * lowestSetBit(g);
            const __m256i b = load8(balance + at);
            const __m256 wf = weights8(w, at, nF);
            const __m256d b0 = _mm256_cvtepi32_pd(_mm256_castsi256_si128(b));
            const __m256d b1 = _mm256_cvtepi32_pd(_mm256_extracti128_si256(b, 1));
            const __m256d w0 = _mm256_cvtps_pd(_mm256_castps256_ps128(wf));
            const __m256d w1 = _mm256_cvtps_pd(_mm256_extractf128_ps(wf, 1));
            sum0 = _mm256_fmadd_pd(b0, w0, sum0);
            sum1 = _mm256_fmadd_pd(b1, w1, sum1);
            magnitude0 = _mm256_fmadd_pd(_mm256_andnot_pd(sign, b0), w0, magnitude0);
            magnitude1 = _mm256_fmadd_pd(_mm256_andnot_pd(sign, b1), w1, magnitude1);
        }
    }
    RowSum r;
    r.sum = sum4(_mm256_add_pd(sum0, sum1));
    r.magnitude = sum4(_mm256_add_pd(magnitude0, magnitude1));
    r.nonZero = nonZero;
    return r;
}

// The sum of counts[f] * w[f] over f < nF and how many counts are not 0; every
// balance moves by sign * 2 * counts[f].
template <class Count, class Balance>
TARSEL_TARGET_AVX2 RowSum crossAvx2(const Count* counts, Balance* balance, const float* w, int nF, int sign)
{
    __m256d sum0 = _mm256_setzero_pd(), sum1 = sum0;
    int nonZero = 0;
    for (int word = 0; word * 64 < nF; ++word) {
        const std::uint64_t m = nonZeroAvx2(counts + 64 * word);
        nonZero += static_cast<int>(_mm_popcnt_u64(m));
        for (unsigned g = groupsOf(m); g != 0; g &= g - 1) {
            const int at = 64 * word + 8 * lowestSetBit(g);
            const __m256i c = load8(counts + at);
            const __m256 wf = weights8(w, at, nF);
            sum0 = _mm256_fmadd_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(c)),
                                   _mm256_cvtps_pd(_mm256_castps256_ps128(wf)), sum0);
            sum1 = _mm256_fmadd_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(c, 1)),
                                   _mm256_cvtps_pd(_mm256_extractf128_ps(wf, 1)), sum1);
            moveBalances(balance + at, counts + at, sign);
        }
    }
    RowSum r;
    r.sum = sum4(_mm256_add_pd(sum0, sum1));
    r.magnitude = r.sum;
    r.nonZero = nonZero;
    return r;
}

#else

inline bool cpuHasVectorSums()
{
    return false;
}

#endif

} // namespace tarsel::engine
