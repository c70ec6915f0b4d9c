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
// not exist and the sweep keeps its bit scans.
//
// The AVX-512 sums beside them take a word of 64 cells whole once it holds a
// non-zero cell, eight groups of eight in four chains, with no branch per
// group; a crossing moves the word's balances in two or four stores. Whether
// they pay depends on the processor: where 512-bit multiply-adds lower the
// core's clock, the scalar slide between two sums runs slower after them, and
// that can cost more than the wider sums save. So a short calibration at the
// first pass times both widths on a miniature of the sweep, slide included,
// and the faster one serves the process. Where the 512-bit sums serve and the
// balances are 16 bits, the balance sum and each crossed level's sum are
// formed in fixed point instead: whole-number multiply-adds of the balances
// or counts and two 15-bit limbs of each weight, exact, whose only error is
// the rounding of the weights to the limbs, known and added to the bound
// (certifiedBound.h, 5.).
#pragma once

#include "bitScan.h"
#include "certifiedBound.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <vector>

#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__) && !defined(TARSEL_SCALAR)
#define TARSEL_VECTOR_SUMS 1
#include <immintrin.h>
#define TARSEL_TARGET_AVX2 __attribute__((target("avx2,fma,popcnt")))
// A caller compiled for AVX2 whose callees are inlined into it, these among them.
#define TARSEL_TARGET_AVX2_FLATTEN __attribute__((target("avx2,fma,popcnt"), flatten))
#define TARSEL_TARGET_AVX512 __attribute__((target("avx2,fma,popcnt,avx512f,avx512dq,avx512bw,avx512vl")))
#define TARSEL_TARGET_AVX512_FLATTEN                                                                         \
    __attribute__((target("avx2,fma,popcnt,avx512f,avx512dq,avx512bw,avx512vl"), flatten))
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

// The same sums with AVX-512: a group of eight cells fills one register of
// eight doubles, and a mask compare finds the non-zero cells of 32 at a time.
inline bool cpuHasWideSums()
{
    return cpuHasVectorSums() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
           __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl");
}

TARSEL_TARGET_AVX512 inline std::uint64_t nonZeroAvx512(const std::uint16_t* p)
{
    const __m512i a = _mm512_loadu_si512(p);
    const __m512i b = _mm512_loadu_si512(p + 32);
    return static_cast<std::uint64_t>(_mm512_test_epi16_mask(a, a)) |
           static_cast<std::uint64_t>(_mm512_test_epi16_mask(b, b)) << 32;
}
TARSEL_TARGET_AVX512 inline std::uint64_t nonZeroAvx512(const std::int16_t* p)
{
    return nonZeroAvx512(reinterpret_cast<const std::uint16_t*>(p));
}
TARSEL_TARGET_AVX512 inline std::uint64_t nonZeroAvx512(const std::int32_t* p)
{
    std::uint64_t m = 0;
    for (int q = 0; q < 4; ++q) {
        const __m512i a = _mm512_loadu_si512(p + 16 * q);
        m |= static_cast<std::uint64_t>(_mm512_test_epi32_mask(a, a)) << (16 * q);
    }
    return m;
}

// Eight integers or floats as doubles, and the sum of eight doubles. The
// zero-masked forms say the same as the plain ones, without the undefined
// register in GCC 12's plain forms that it then warns about.
TARSEL_TARGET_AVX512 inline __m512d widen8(__m256i v)
{
    return _mm512_maskz_cvtepi32_pd(0xff, v);
}
TARSEL_TARGET_AVX512 inline __m512d widen8(__m256 v)
{
    return _mm512_maskz_cvtps_pd(0xff, v);
}
TARSEL_TARGET_AVX512 inline double sum8(__m512d v)
{
    return sum4(
        _mm256_add_pd(_mm512_maskz_extractf64x4_pd(0xf, v, 0), _mm512_maskz_extractf64x4_pd(0xf, v, 1)));
}

// The weights w[j..j+7] as doubles, 0 at and beyond nF, where the padded
// rows go on with zeros.
TARSEL_TARGET_AVX512 inline __m512d weights8Wide(const float* w, int j, int nF)
{
    if (j + 8 <= nF)
        return widen8(_mm256_loadu_ps(w + j));
    // A group of the last word may lie wholly beyond nF.
    const __mmask8 inside = static_cast<__mmask8>(j >= nF ? 0u : (1u << (nF - j)) - 1u);
    return widen8(_mm256_maskz_loadu_ps(inside, w + j));
}

// Moves the 64 balances from b on by sign * 2 * c.
TARSEL_TARGET_AVX512 inline void moveBalances64(std::int16_t* b, const std::uint16_t* c, int sign)
{
    for (int q = 0; q < 2; ++q) {
        const __m512i n = _mm512_loadu_si512(c + 32 * q);
        const __m512i twice = _mm512_add_epi16(n, n);
        const __m512i old = _mm512_loadu_si512(b + 32 * q);
        _mm512_storeu_si512(b + 32 * q,
                            sign > 0 ? _mm512_add_epi16(old, twice) : _mm512_sub_epi16(old, twice));
    }
}
TARSEL_TARGET_AVX512 inline void moveBalances64(std::int32_t* b, const std::int32_t* c, int sign)
{
    for (int q = 0; q < 4; ++q) {
        const __m512i n = _mm512_loadu_si512(c + 16 * q);
        const __m512i twice = _mm512_add_epi32(n, n);
        const __m512i old = _mm512_loadu_si512(b + 16 * q);
        _mm512_storeu_si512(b + 16 * q,
                            sign > 0 ? _mm512_add_epi32(old, twice) : _mm512_sub_epi32(old, twice));
    }
}

// A word that holds a non-zero cell is summed whole, without a branch per
// group: four chains, each taking every fourth group.
template <class Balance>
TARSEL_TARGET_AVX512 RowSum balanceSumAvx512(const Balance* balance, const float* w, int nF)
{
    const __m512d sign = _mm512_set1_pd(-0.0);
    __m512d sum[4], magnitude[4];
    for (int k = 0; k < 4; ++k)
        sum[k] = magnitude[k] = _mm512_setzero_pd();
    int nonZero = 0;
    for (int word = 0; word * 64 < nF; ++word) {
        const std::uint64_t m = nonZeroAvx512(balance + 64 * word);
        if (m == 0)
            continue;
        nonZero += static_cast<int>(_mm_popcnt_u64(m));
        for (int q = 0; q < 8; ++q) {
            const int at = 64 * word + 8 * q;
            const __m512d b = widen8(load8(balance + at));
            const __m512d wd = weights8Wide(w, at, nF);
            sum[q & 3] = _mm512_fmadd_pd(b, wd, sum[q & 3]);
            magnitude[q & 3] = _mm512_fmadd_pd(_mm512_andnot_pd(sign, b), wd, magnitude[q & 3]);
        }
    }
    RowSum r;
    r.sum = sum8(_mm512_add_pd(_mm512_add_pd(sum[0], sum[1]), _mm512_add_pd(sum[2], sum[3])));
    r.magnitude = sum8(
        _mm512_add_pd(_mm512_add_pd(magnitude[0], magnitude[1]), _mm512_add_pd(magnitude[2], magnitude[3])));
    r.nonZero = nonZero;
    return r;
}

template <class Count, class Balance>
TARSEL_TARGET_AVX512 RowSum crossAvx512(const Count* counts, Balance* balance, const float* w, int nF,
                                        int sign)
{
    __m512d sum[4];
    for (int k = 0; k < 4; ++k)
        sum[k] = _mm512_setzero_pd();
    int nonZero = 0;
    for (int word = 0; word * 64 < nF; ++word) {
        const std::uint64_t m = nonZeroAvx512(counts + 64 * word);
        if (m == 0)
            continue;
        nonZero += static_cast<int>(_mm_popcnt_u64(m));
        for (int q = 0; q < 8; ++q) {
            const int at = 64 * word + 8 * q;
            sum[q & 3] = _mm512_fmadd_pd(widen8(load8(counts + at)), weights8Wide(w, at, nF), sum[q & 3]);
        }
        moveBalances64(balance + 64 * word, counts + 64 * word, sign);
    }
    RowSum r;
    r.sum = sum8(_mm512_add_pd(_mm512_add_pd(sum[0], sum[1]), _mm512_add_pd(sum[2], sum[3])));
    r.magnitude = r.sum;
    r.nonZero = nonZero;
    return r;
}

// The balance sum in fixed point, for 16-bit balances whose magnitudes add up
// to at most `window` <= 32767, the weight of a window of pixels (each pixel
// moves one balance by its multiplicity). Each weight of the row is held as
// q = round(w / unit), 0 <= q < 2^30, in two 15-bit limbs hi and lo
// (q = hi * 2^15 + lo), unit a power of two. A multiply-add of pairs forms
// b * hi + b' * hi' exactly in 32 bits, and every partial sum of a limb is
// bounded by (sum of |b|) * 2^15 < 2^30, so the sums in 32-bit lanes are
// exact: sum = (S_hi * 2^15 + S_lo) * unit is sum(b * q) * unit exactly
// (|S| < 2^45, and unit is a power of two). Each q * unit is within unit / 2
// of its w, so sum lies within (sum of |b|) * unit / 2 <= error =
// window * unit / 2 of the exact balance sum. magnitude bounds sum(|b| * q) *
// unit from above without a limb of its own: lo < 2^15, so |b| * q <=
// |b| * hi * 2^15 + |b| * 2^15, and the second terms add up to at most
// window * 2^15. The window's weight in place of the sum of |b| costs the
// bound a few per cent at most, and the two multiply-adds and sums a word
// that the exact figures took.
struct FixedRowSum {
    double sum;
    double magnitude;
    double error;
    int nonZero;
};

// The limbs of a weight row w[0..nF), hi[f] and lo[f], and returns its unit:
// the power of two 2^(e - 30) with every weight < 2^e, so that q < 2^30.
inline double fixedWeightRow(const float* w, int nF, std::int16_t* hi, std::int16_t* lo)
{
    const float most = *std::max_element(w, w + nF);
    int e = 0;
    std::frexp(static_cast<double>(most), &e); // most < 2^e
    const double unit = most > 0.0f ? std::ldexp(1.0, e - 30) : 1.0;
    for (int f = 0; f < nF; ++f) {
        const long long q = std::llrint(static_cast<double>(w[f]) / unit);
        hi[f] = static_cast<std::int16_t>(q >> 15);
        lo[f] = static_cast<std::int16_t>(q & 0x7fff);
    }
    return unit;
}

// The estimate of a fixed-point balance sum (certifiedBound.h, 5.): its walk
// visits feature level 0 and every non-zero balance.
inline Estimate fixedEstimate(const FixedRowSum& row)
{
    return walkEstimate(row.sum, row.magnitude + 3.0 * row.error, 1 + row.nonZero, row.error);
}

// The sum of the sixteen 32-bit lanes, as a whole number.
TARSEL_TARGET_AVX512 inline long long sum16(__m512i v)
{
    const __m256i half = _mm256_add_epi32(_mm512_maskz_extracti64x4_epi64(0xf, v, 0),
                                          _mm512_maskz_extracti64x4_epi64(0xf, v, 1));
    const __m128i quarter = _mm_add_epi32(_mm256_castsi256_si128(half), _mm256_extracti128_si256(half, 1));
    const __m128i pair = _mm_add_epi32(quarter, _mm_unpackhi_epi64(quarter, quarter));
    return static_cast<long long>(_mm_cvtsi128_si32(pair)) + _mm_extract_epi32(pair, 1);
}

TARSEL_TARGET_AVX512 inline FixedRowSum balanceSumFixedAvx512(const std::int16_t* balance,
                                                              const std::int16_t* hi, const std::int16_t* lo,
                                                              double unit, int words, int window)
{
    __m512i sumHi = _mm512_setzero_si512(), sumLo = sumHi, magHi = sumHi;
    int nonZero = 0;
    for (int q = 0; q < 2 * words; ++q) {
        const __m512i b = _mm512_loadu_si512(balance + 32 * q);
        const __mmask32 live = _mm512_test_epi16_mask(b, b);
        if (live == 0)
            continue;
        nonZero += static_cast<int>(_mm_popcnt_u32(live));
        const __m512i h = _mm512_loadu_si512(hi + 32 * q);
        sumHi = _mm512_add_epi32(sumHi, _mm512_madd_epi16(b, h));
        sumLo = _mm512_add_epi32(sumLo, _mm512_madd_epi16(b, _mm512_loadu_si512(lo + 32 * q)));
        magHi = _mm512_add_epi32(magHi, _mm512_madd_epi16(_mm512_abs_epi16(b), h));
    }
    const long long s = sum16(sumHi) * 32768 + sum16(sumLo);
    FixedRowSum r;
    r.sum = static_cast<double>(s) * unit;
    r.magnitude = static_cast<double>((sum16(magHi) + window) * 32768) * unit;
    r.error = static_cast<double>(window) * (0.5 * unit);
    r.nonZero = nonZero;
    return r;
}

// A crossed level's sum in the same fixed point: counts c of at most `window`
// <= 32767 in all, so that the limbs' sums are exact in 32 bits as the
// balances' are; sum = sum(c * q) * unit, within (sum of c) * unit / 2 <=
// error = window * unit / 2 of the exact sum(c * w). Every balance of a word
// that holds a count moves by sign * 2c.
TARSEL_TARGET_AVX512 inline FixedRowSum crossFixedAvx512(const std::uint16_t* counts, std::int16_t* balance,
                                                         const std::int16_t* hi, const std::int16_t* lo,
                                                         double unit, int words, int sign, int window)
{
    __m512i sumHi = _mm512_setzero_si512(), sumLo = sumHi;
    int nonZero = 0;
    for (int q = 0; q < 2 * words; ++q) {
        const __m512i c = _mm512_loadu_si512(counts + 32 * q);
        const __mmask32 live = _mm512_test_epi16_mask(c, c);
        if (live == 0)
            continue;
        nonZero += static_cast<int>(_mm_popcnt_u32(live));
        sumHi = _mm512_add_epi32(sumHi, _mm512_madd_epi16(c, _mm512_loadu_si512(hi + 32 * q)));
        sumLo = _mm512_add_epi32(sumLo, _mm512_madd_epi16(c, _mm512_loadu_si512(lo + 32 * q)));
        const __m512i twice = _mm512_add_epi16(c, c);
        const __m512i old = _mm512_loadu_si512(balance + 32 * q);
        _mm512_storeu_si512(balance + 32 * q,
                            sign > 0 ? _mm512_add_epi16(old, twice) : _mm512_sub_epi16(old, twice));
    }
    FixedRowSum r;
    r.sum = static_cast<double>(sum16(sumHi) * 32768 + sum16(sumLo)) * unit;
    r.magnitude = r.sum;
    r.error = static_cast<double>(window) * (0.5 * unit);
    r.nonZero = nonZero;
    return r;
}

// A stretch of the certified sweep's work in miniature, with the sums of one
// width: a window of a grey guide slides (scalar stores, as between two
// searches), its balance is summed and three levels are crossed and crossed
// back. Returns the seconds it took.
template <bool Wide> double timeSumsOf(std::uint16_t* counts, std::int16_t* balance, const float* w)
{
    constexpr int kLevels = 256, kRows = 4, kIterations = 400;
    const auto t0 = std::chrono::steady_clock::now();
    double sink = 0.0;
    for (int i = 0; i < kIterations; ++i) {
        // The cells of a window cluster on neighbouring feature levels; a
        // column's pixels enter, and those the last one entered leave.
        for (int j = 0; j < 42; ++j) {
            const int in = 100 + (i * 7 + j * 13) % 40, out = 100 + (i * 7 + 33 + j * 13) % 40;
            ++counts[(j & 3) * kLevels + in];
            --counts[((j + 1) & 3) * kLevels + out];
            balance[in] = static_cast<std::int16_t>(balance[in] + 2);
            balance[out] = static_cast<std::int16_t>(balance[out] - 2);
        }
        const RowSum row = Wide ? balanceSumAvx512(balance, w, kLevels) : balanceSumAvx2(balance, w, kLevels);
        sink += row.sum + row.magnitude;
        for (int k = 0; k < kRows - 1; ++k) {
            const std::uint16_t* c = counts + k * kLevels;
            sink += Wide ? crossAvx512(c, balance, w, kLevels, +1).sum
                         : crossAvx2(c, balance, w, kLevels, +1).sum;
            sink -= Wide ? crossAvx512(c, balance, w, kLevels, -1).sum
                         : crossAvx2(c, balance, w, kLevels, -1).sum;
        }
    }
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The sink keeps the sums from being left out; it is never negative.
    return sink < -1.0 ? t + 1.0 : t;
}

// The median of five timings of each width, the narrow ones first: a core
// that lowers its clock after 512-bit work then lowers it in the wide
// timings alone, slide included, which is what a whole pass would pay.
inline bool calibrateWideSums()
{
    constexpr int kLevels = 256, kRounds = 5;
    std::vector<std::uint16_t> counts(4 * kLevels, 0);
    std::vector<std::int16_t> balance(kLevels, 0);
    std::vector<float> w(kLevels);
    for (int f = 0; f < kLevels; ++f) {
        w[f] = std::exp(-static_cast<float>(f) / 25.5f);
        balance[f] = static_cast<std::int16_t>(f % 3 == 0 && f >= 90 && f < 150 ? (f % 2 ? 3 : -5) : 0);
    }
    for (int k = 0; k < 4; ++k)
        for (int f = 95 + 10 * k; f < 110 + 10 * k; ++f)
            counts[k * kLevels + f] = static_cast<std::uint16_t>(1 + f % 4);
    double narrow[kRounds], wide[kRounds];
    for (double& t : narrow)
        t = timeSumsOf<false>(counts.data(), balance.data(), w.data());
    for (double& t : wide)
        t = timeSumsOf<true>(counts.data(), balance.data(), w.data());
    std::sort(narrow, narrow + kRounds);
    std::sort(wide, wide + kRounds);
    return wide[kRounds / 2] < narrow[kRounds / 2];
}

// Whether the certified sweep takes the 512-bit sums: where the processor has
// them and they measured faster here, once per process. Either width gives
// the same bits (certifiedBound.h), so the choice is one of speed alone.
inline bool wideSumsPay()
{
    static const bool pays = cpuHasWideSums() && calibrateWideSums();
    return pays;
}

#else

inline bool cpuHasVectorSums()
{
    return false;
}
inline bool cpuHasWideSums()
{
    return false;
}
inline bool wideSumsPay()
{
    return false;
}

#endif

} // namespace tarsel::engine
