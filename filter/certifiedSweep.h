// The certified sweep of filterChannel, a part of medianEngine.cpp: it builds
// on the ordered sweep's state and steps defined there before it (PassState,
// addPixel, crossLevel, balanceSums, searchMedian, keepsLevel, Pass), which it
// runs as the shadow of a column.
#pragma once

#include "bitScan.h"
#include "vectorSums.h"

#include <opencv2/core.hpp>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// The certified sweep. The cut written at each pixel follows only from the
// signs of the rounded sums; it does not depend on their order as such. So
// this sweep keeps the window as plain counts, without lists or order, finds
// the non-zero cells of a row by a vector compare, and forms every sum in double
// over the set bits in any order, together with a rigorous bound on how far
// the ordered float sum of the same terms can lie from it. Where the interval
// lies on one side of zero, the ordered engine's comparison is known; where it
// does not, the ordered engine itself decides, as a shadow of the column that
// is brought forward lazily from the cuts already decided.
//
// The bound. Let u = 2^-24, the unit roundoff of float, and eta = 2^-150, the
// largest absolute error of rounding a result that falls below float's normal
// range. Every step of an ordered sum is float(x + n*w): the product of an
// integer |n| < 2^29 and a float is exact in double, the addition rounds once
// in double (relative error at most 2^-53) and once to float (relative error
// at most u, or absolute at most eta), so the step is (x + n*w)(1 + d) + e with
// |d| <= u' = u + 2^-51 and |e| <= eta. A decision of the search compares the
// running sum with 0 after the balance walk and after each crossed level; up
// to that point the running sum is a tree of N such steps over signed terms
// t: the balance terms balance[f] * w[f] and the step terms +-2n * w[f] of each
// crossed level (weights are >= 0, so a step's terms all have its sign). Let
// P be the sum of the positive terms and Q that of the magnitudes of the
// negative ones, M = P + Q and H = max(P, Q). Every node of the tree is,
// exactly, a sum of some of the terms, so it lies within [-Q, P]; a computed
// node is off from that by the errors below it, and its own step rounds a
// value of magnitude at most H plus those errors. Unrolled,
//   |ordered - exact| <= ((1 + u')^N - 1) * H + N * eta * (1 + u')^N,
// and for N <= 2^16, (1 + u')^N - 1 <= N u' (1 + 2^-7). The double sum here
// has error at most (N + 1) * 2^-52 * M <= (N + 1) * 2^-51 * H, and M is
// formed in double with relative error at most (N + 1) * 2^-53; H is worked
// out from them as (M + |sum|) / 2, off from the true H by no more than those
// errors. All of it together stays below
//   bound(N, H) = N * (H * (2^-24 + 2^-29) + 2^-148),
// which is computed in double with room to spare for its own two roundings.
// So where |estimate| > bound(N, H), the ordered sum has the estimate's sign
// and is not 0: its comparison with 0 goes the same way. Steps that are exact
// cost nothing: a level without pixels adds float(0 + 0) = 0 to its step sum
// and float(s + 0) = s to the running sum, so it is crossed without a test.
//
// The double sum may be formed in any order. Added up by any tree of
// additions (the lanes of vector registers, each a chain of fused multiply-
// adds onto an exact product, and their final reduction), terms of magnitudes
// adding up to M give a sum within ((1 + 2^-53)^d - 1) * M of the exact one,
// where d is the most rounding additions on a path from a term to the root. An
// addition one side of which holds only terms that are 0 adds an exact 0 and
// does not round; every other one joins two disjoint sets of non-zero terms,
// so a path meets at most m - 1 of them for m non-zero terms, and m <= N. So
// the vector sums (vectorSums.h), which take every cell of a group of eight,
// zeros included, keep the error within the (N + 1) * 2^-52 * M above, and
// M, summed the same way over |balance| * w, within its (N + 1) * 2^-53. N
// still counts the steps of the ordered walk and not of the vector sum: for
// the balance sum feature level 0 and each non-zero balance, for a crossed
// level its non-zero cells and two more, which the population count of the
// vector compare's mask gives.
//
// Why every decision then equals the ordered engine's. The ordered engine's
// state after a pixel is fixed by the window and by the cut that pixel left,
// apart from the order of its lists; the level it writes and the cut it leaves
// follow from the sign tests of its search alone, and the search crosses the
// levels between the old cut and the new one monotonically, one at a time. By
// induction down the column: where every sign test of a pixel is certified,
// this sweep takes the same direction, crosses the same levels and stops at
// the same one, so it writes the same level and leaves the same cut. Where one
// is not, the shadow, an ordered state of the same column, replays every pixel
// before this one (the same crossings, from the recorded cuts, and the same
// slides in the same order, so its lists are the ordered engine's), runs this
// pixel's search itself, and its cut is taken over. A column without such a
// pixel never touches its shadow.
//
// Masked passes: invalid pixels enter neither the counts nor the shadow. An
// invalid centre whose window holds no valid pixel keeps its level, as in the
// ordered sweep; where the window holds one, the ordered sweep keeps the level
// only on a balance sum of exactly 0 (keepsLevel), which a certified sum is
// not, so such a centre is searched here, or left to the shadow with the rest.
//
// Invariants of a certified state between pixels: hist holds the window's
// counts and balance, per feature level, (at or below cut) - (above cut).
// There is no count per intensity level: a sliding pixel then costs two
// updates, and a level is found empty by the same vector compare that finds
// the non-zero cells of a non-empty one. hist and balance are padded to whole words of 64 feature levels, the
// padding always 0; the non-zero cells of a row, and the non-zero balances, are found when a sum needs them,
// by a vector compare over the row.
template <class Count, class Balance> struct CertifiedState {
    int nI = 0;
    int nF = 0;
    int words = 0;                      // words of 64 feature levels
    std::unique_ptr<Count[]> hist;      // nI x (64 words) pixel counts
    std::unique_ptr<Balance[]> balance; // 64 words: at or below cut minus above
    int cut = -1;
    const float* w = nullptr;
    int validCount = 0;      // masked passes: the valid pixels of the window
    bool vectorSums = false; // sums in vector registers (vectorSums.h)

    CertifiedState(int levelsI, int levelsF)
        : nI(levelsI), nF(levelsF), words((levelsF + 63) / 64), hist(new Count[cells()]()),
          balance(new Balance[stride()]())
    {
    }

    std::size_t stride() const { return static_cast<std::size_t>(words) * 64; }
    std::size_t cells() const { return static_cast<std::size_t>(nI) * stride(); }
    Count* rowOf(int i) const { return hist.get() + static_cast<std::size_t>(i) * stride(); }

    static std::size_t bytes(int levelsI, int levelsF)
    {
        const std::size_t stride = (static_cast<std::size_t>(levelsF) + 63) / 64 * 64;
        return static_cast<std::size_t>(levelsI) * stride * sizeof(Count) + stride * sizeof(Balance);
    }
};

// Bit j set where the 64 cells from v on are not 0, one cell at a time: the
// form of nonZero64 for processors without SSE2.
template <class Cell> static inline std::uint64_t nonZero64Scalar(const Cell* v)
{
    std::uint64_t bits = 0;
    for (int j = 0; j < 64; ++j)
        bits |= static_cast<std::uint64_t>(v[j] != 0) << j;
    return bits;
}

// Bit j set where the 64 cells from v on are not 0.
static inline std::uint64_t nonZero64(const std::uint16_t* v)
{
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    std::uint64_t zeros = 0;
    for (int q = 0; q < 4; ++q) {
        const __m128i a =
            _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v + 16 * q)), zero);
        const __m128i b =
            _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v + 16 * q + 8)), zero);
        zeros |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(a, b))))
                 << (16 * q);
    }
    return ~zeros;
#else
    return nonZero64Scalar(v);
#endif
}

static inline std::uint64_t nonZero64(const std::int16_t* v)
{
    return nonZero64(reinterpret_cast<const std::uint16_t*>(v));
}

static inline std::uint64_t nonZero64(const std::int32_t* v)
{
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    std::uint64_t zeros = 0;
    for (int q = 0; q < 4; ++q) {
        const __m128i* p = reinterpret_cast<const __m128i*>(v + 16 * q);
        const __m128i a = _mm_packs_epi32(_mm_cmpeq_epi32(_mm_loadu_si128(p), zero),
                                          _mm_cmpeq_epi32(_mm_loadu_si128(p + 1), zero));
        const __m128i b = _mm_packs_epi32(_mm_cmpeq_epi32(_mm_loadu_si128(p + 2), zero),
                                          _mm_cmpeq_epi32(_mm_loadu_si128(p + 3), zero));
        zeros |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(a, b))))
                 << (16 * q);
    }
    return ~zeros;
#else
    return nonZero64Scalar(v);
#endif
}

// The running estimate of one search: the sum in double, the magnitude M of
// its terms and the number N of rounding steps the ordered sum takes for them.
struct Estimate {
    double sum = 0.0;
    double magnitude = 0.0;
    long steps = 0;
    bool certain() const
    {
        // H, the larger of the sums of the positive terms and of the
        // magnitudes of the negative ones, bounds every partial sum.
        const double larger = 0.5 * (magnitude + std::fabs(sum));
        return steps <= (1L << 16) &&
               std::fabs(sum) > static_cast<double>(steps) * (larger * (0x1p-24 + 0x1p-29) + 0x1p-148);
    }
};

// The balance sum over the non-zero balances, with its bound. The ordered walk
// visits feature level 0 and every other level with a non-zero balance.
template <bool Vector, class Count, class Balance>
static inline Estimate certifiedBalanceSum(const CertifiedState<Count, Balance>& s)
{
#if defined(TARSEL_VECTOR_SUMS)
    if (Vector) {
        const RowSum row = balanceSumAvx2(s.balance.get(), s.w, s.nF);
        Estimate e;
        e.sum = row.sum;
        e.magnitude = row.magnitude;
        e.steps = 1 + row.nonZero;
        return e;
    }
#endif
    // Two chains of additions, so that each waits half as often.
    double sum0 = 0.0, sum1 = 0.0, magnitude0 = 0.0, magnitude1 = 0.0;
    long terms = 1;
    const Balance* balance = s.balance.get();
    const float* w = s.w;
    for (int word = 0; word < s.words; ++word, balance += 64, w += 64) {
        std::uint64_t b = nonZero64(balance);
        while (b != 0) {
            const int f = lowestSetBit(b);
            b &= b - 1;
            const double t = static_cast<double>(balance[f]) * static_cast<double>(w[f]);
            sum0 += t;
            magnitude0 += std::fabs(t);
            ++terms;
            if (b == 0)
                break;
            const int g = lowestSetBit(b);
            b &= b - 1;
            const double v = static_cast<double>(balance[g]) * static_cast<double>(w[g]);
            sum1 += v;
            magnitude1 += std::fabs(v);
            ++terms;
        }
    }
    Estimate e;
    e.sum = sum0 + sum1;
    e.magnitude = magnitude0 + magnitude1;
    e.steps = terms;
    return e;
}

// Moves level k across the cut (sign as in crossLevel) and returns the step's
// sum, in double; counts the ordered sum's rounding steps for it into *steps.
// Returns 0 with no step counted when the level holds no pixel. Without a
// weight row (w null) it only moves the pixels.
template <bool Weighed, bool Vector = false, class Count, class Balance>
static inline double crossCertified(CertifiedState<Count, Balance>& s, int k, int sign, long& steps)
{
    const Count* counts = s.rowOf(k);
#if defined(TARSEL_VECTOR_SUMS)
    if (Weighed && Vector) {
        // The kernel sums n * w; doubling that sum is exact, and it is the
        // same tree over the terms 2n * w.
        const RowSum row = crossAvx2(counts, s.balance.get(), s.w, s.nF, sign);
        if (row.nonZero != 0)
            steps += row.nonZero + 2;
        return 2.0 * row.sum;
    }
#endif
    double sum[2] = {0.0, 0.0};
    long terms = 0;
    for (int word = 0; word < s.words; ++word) {
        const Count* c = counts + 64 * word;
        Balance* balance = s.balance.get() + 64 * word;
        const float* w = Weighed ? s.w + 64 * word : nullptr;
        for (std::uint64_t b = nonZero64(c); b != 0; b &= b - 1) {
            const int f = lowestSetBit(b);
            const int n = c[f];
            if (Weighed)
                sum[terms & 1] += static_cast<double>(w[f]) * (2.0 * n);
            balance[f] = static_cast<Balance>(balance[f] + sign * 2 * n);
            ++terms;
        }
    }
    // Feature level 0 is visited even without pixels, and the step is added.
    if (terms != 0)
        steps += terms + 2;
    return sum[0] + sum[1];
}

// The ordered engine's search, decided by certified signs. Returns the level
// to write, or -1 when a sign could not be certified; the cut then stands at
// some level between the old cut and the new one, consistent with the state.
// A level without pixels changes no sum exactly, so it is crossed untested.
template <bool Vector, class Count, class Balance>
static inline int searchCertifiedWith(CertifiedState<Count, Balance>& s)
{
    Estimate e = certifiedBalanceSum<Vector>(s);
    if (!e.certain())
        return -1;
    const int topLevel = s.nI - 1;
    if (e.sum < 0.0) {
        while (s.cut < topLevel) {
            const int k = s.cut + 1;
            s.cut = k;
            const long before = e.steps;
            const double step = crossCertified<true, Vector>(s, k, +1, e.steps);
            if (e.steps == before)
                continue;
            e.sum += step;
            e.magnitude += step;
            if (!e.certain())
                return -1;
            if (!(e.sum < 0.0))
                break;
        }
    } else {
        while (s.cut > 0) {
            const int k = s.cut;
            s.cut = k - 1;
            const long before = e.steps;
            const double step = crossCertified<true, Vector>(s, k, -1, e.steps);
            if (e.steps == before)
                continue;
            e.sum -= step;
            e.magnitude += step;
            if (!e.certain())
                return -1;
            if (!(e.sum >= 0.0))
                break;
        }
    }
    return e.sum < 0.0 ? s.cut + 1 : s.cut;
}

#if defined(TARSEL_VECTOR_SUMS)
// The search with the vector sums, compiled for AVX2 as a whole, so that its
// sums inline into its loop.
template <class Count, class Balance>
TARSEL_TARGET_AVX2_FLATTEN static int searchCertifiedVector(CertifiedState<Count, Balance>& s)
{
    return searchCertifiedWith<true>(s);
}
#endif

template <class Count, class Balance> static inline int searchCertified(CertifiedState<Count, Balance>& s)
{
#if defined(TARSEL_VECTOR_SUMS)
    if (s.vectorSums)
        return searchCertifiedVector(s);
#endif
    return searchCertifiedWith<false>(s);
}

// Brings the cut to a level another road decided.
template <class Count, class Balance>
static inline void moveCertifiedCut(CertifiedState<Count, Balance>& s, int target)
{
    long steps = 0;
    while (s.cut < target) {
        s.cut += 1;
        crossCertified<false>(s, s.cut, +1, steps);
    }
    while (s.cut > target) {
        crossCertified<false>(s, s.cut, -1, steps);
        s.cut -= 1;
    }
}

// The ordered state of one column, brought forward only when a pixel needs it.
// `next` is the pixel whose search it has yet to run (-1: not started); its
// window is that pixel's and its cut the one the pixel before it left.
template <class Count, class Link> struct Shadow {
    std::unique_ptr<PassState<Count, Link>> state;
    int next = -1;
    std::vector<int> cutAfter; // the cut each pixel of the column left
};

// The ordered sweep's decision at pixel y of column x: the level it writes, or
// -1 when it keeps the input level. The shadow first replays every pixel
// before y: the crossings that pixel's search made, in its order (a search
// crosses each level between the old cut and the new one once, upwards or
// downwards), then the slide.
template <bool Masked, class Count, class Link>
static int shadowDecides(const Pass& p, Shadow<Count, Link>& sh, int x, int y, int nI, int nF)
{
    if (!sh.state)
        sh.state.reset(new PassState<Count, Link>(nI, nF));
    PassState<Count, Link>& s = *sh.state;
    const int rows = p.I.rows, cols = p.I.cols, r = p.r;
    const int xLo = x - r > 0 ? x - r : 0;
    const int xHi = x + r < cols - 1 ? x + r : cols - 1;
    auto slideRow = [&](int row, bool entering) {
        p.prefetchAhead<Masked>(row, xLo, xHi);
        const std::int32_t* levels = p.I.ptr<std::int32_t>(row);
        const std::int32_t* features = p.F.ptr<std::int32_t>(row);
        const std::uint8_t* valid = Masked ? p.mask.ptr<std::uint8_t>(row) : nullptr;
        for (int xi = xLo; xi <= xHi; ++xi) {
            if (Masked && !valid[xi])
                continue;
            if (entering)
                addPixel<Masked, false>(s, levels[xi], features[xi]);
            else
                removePixel<Masked, false>(s, levels[xi], features[xi]);
        }
    };
    if (sh.next < 0) {
        s.countFeatures = Masked && p.countFeatures;
        startColumn<false>(s);
        for (int row = 0; row <= std::min(r, rows - 1); ++row)
            slideRow(row, true);
        sh.next = 0;
    }
    if (p.counts) {
        p.counts->uncertainPixels += 1;
        p.counts->replayedRows += y - sh.next;
    }
    for (;; ++sh.next) {
        const int at = sh.next;
        s.w = p.WeightTable[p.F.ptr<std::int32_t>(at)[x]];
        if (at == y)
            break;
        const int target = sh.cutAfter[static_cast<std::size_t>(at)];
        while (s.cut < target) {
            crossLevel(s, s.cut + 1, +1);
            s.cut += 1;
        }
        while (s.cut > target) {
            crossLevel(s, s.cut, -1);
            s.cut -= 1;
        }
        if (at + r + 1 < rows)
            slideRow(at + r + 1, true);
        if (at - r >= 0)
            slideRow(at - r, false);
    }
    PassState<Count, Link>* one[1] = {&s};
    float sum[1];
    balanceSums<1>(one, sum);
    if (Masked && !p.mask.ptr<std::uint8_t>(y)[x] && keepsLevel(s, sum[0]))
        return -1;
    return searchMedian<false>(s, sum[0]);
}

// Sweeps the K columns x0..x0+K-1 in lockstep, state k for column x0+k.
template <int K, bool Masked, class Count, class Balance, class Link>
static void sweepCertified(const Pass& p, CertifiedState<Count, Balance>* const* s,
                           Shadow<Count, Link>* const* sh, int x0)
{
    const int rows = p.I.rows;
    const int cols = p.I.cols;
    const int r = p.r;
    const int topLevel = s[0]->nI - 1;
    int xLo[K], xHi[K];
    for (int k = 0; k < K; ++k) {
        s[k]->cut = -1;
        s[k]->validCount = 0;
        sh[k]->next = -1;
        sh[k]->cutAfter.resize(static_cast<std::size_t>(rows));
        const int x = x0 + k;
        xLo[k] = x - r > 0 ? x - r : 0;
        xHi[k] = x + r < cols - 1 ? x + r : cols - 1;
    }
    // A row enters every lane's window and another leaves it, pixel by pixel
    // in turn and the lanes taking turns: the counts add up in any order, and
    // the two rows' chains of updates overlap. The state is read into locals
    // first: a store of a count could otherwise stand for a write to any of it.
    auto slideRows = [&](int entering, int leaving) {
        const int rowOf[2] = {entering, leaving};
        const std::int32_t* levels[2] = {nullptr, nullptr};
        const std::int32_t* features[2] = {nullptr, nullptr};
        const std::uint8_t* valid[2] = {nullptr, nullptr};
        for (int side = 0; side < 2; ++side)
            if (rowOf[side] >= 0) {
                levels[side] = p.I.ptr<std::int32_t>(rowOf[side]);
                features[side] = p.F.ptr<std::int32_t>(rowOf[side]);
                if (Masked)
                    valid[side] = p.mask.ptr<std::uint8_t>(rowOf[side]);
            }
        Count* hist[K];
        Balance* balance[K];
        int cut[K];
        int validCount[K];
        for (int k = 0; k < K; ++k) {
            hist[k] = s[k]->hist.get();
            balance[k] = s[k]->balance.get();
            cut[k] = s[k]->cut;
            validCount[k] = s[k]->validCount;
        }
        const std::size_t stride = s[0]->stride();
        p.prefetchAhead<Masked>(entering, xLo[0], xHi[K - 1]);
        p.prefetchAhead<Masked>(leaving, xLo[0], xHi[K - 1]);
        for (int xi = xLo[0]; xi <= xHi[K - 1]; ++xi)
            for (int side = 0; side < 2; ++side) {
                if (!levels[side] || (Masked && !valid[side][xi]))
                    continue;
                const int sign = side == 0 ? 1 : -1;
                const int i = levels[side][xi], f = features[side][xi];
                const std::size_t cell = static_cast<std::size_t>(i) * stride + static_cast<std::size_t>(f);
                for (int k = 0; k < K; ++k)
                    if (xi >= xLo[k] && xi <= xHi[k]) {
                        hist[k][cell] = static_cast<Count>(hist[k][cell] + sign);
                        balance[k][f] = static_cast<Balance>(balance[k][f] + (i <= cut[k] ? sign : -sign));
                        if (Masked)
                            validCount[k] += sign;
                    }
            }
        for (int k = 0; k < K; ++k)
            s[k]->validCount = validCount[k];
    };

    for (int y = 0; y <= std::min(r, rows - 1); ++y)
        slideRows(y, -1);

    for (int y = 0; y < rows; ++y) {
        const std::int32_t* centres = p.F.ptr<std::int32_t>(y);
        const std::uint8_t* validCentres = Masked ? p.mask.ptr<std::uint8_t>(y) : nullptr;
        std::int32_t* out = p.result.ptr<std::int32_t>(y);
        for (int k = 0; k < K; ++k) {
            CertifiedState<Count, Balance>& st = *s[k];
            // The result starts as a copy of I, so a kept level needs no write.
            const bool kept = Masked && !validCentres[x0 + k] && st.validCount == 0;
            if (!kept) {
                st.w = p.WeightTable[centres[x0 + k]];
                int level = searchCertified(st);
                if (level < 0) {
                    level = shadowDecides<Masked>(p, *sh[k], x0 + k, y, st.nI, st.nF);
                    moveCertifiedCut(st, sh[k]->state->cut);
                }
                if (level >= 0)
                    out[x0 + k] = std::min(level, topLevel);
            }
            sh[k]->cutAfter[static_cast<std::size_t>(y)] = st.cut;
        }
        slideRows(y + r + 1 < rows ? y + r + 1 : -1, y - r >= 0 ? y - r : -1);
    }
    // Only the last windows' pixels are left in the counts.
    for (int y = std::max(0, rows - 1 - r); y < rows; ++y) {
        const std::int32_t* levels = p.I.ptr<std::int32_t>(y);
        const std::int32_t* features = p.F.ptr<std::int32_t>(y);
        for (int k = 0; k < K; ++k)
            for (int xi = xLo[k]; xi <= xHi[k]; ++xi) {
                s[k]->rowOf(levels[xi])[features[xi]] = 0;
                s[k]->balance[features[xi]] = 0;
            }
    }
}

// Up to this many feature levels the vector sums pay: a grey guide's levels
// lie in the order of their values, so a window's cells cluster into a few
// groups of eight. The clusters of a colour guide (up to 512) have no such
// order, and there the bit scans measured faster.
constexpr int kVectorSumLevels = 256;

// Columns swept in lockstep by one worker of the certified sweep.
constexpr int kCertifiedLanes = 2;

// The states of one worker, one per lane: kCertifiedLanes of them, or one
// where that many would not fit the working budget on their own.
template <bool Masked, class Count, class Balance, class Link> struct CertifiedWorker {
    static constexpr int kMostLanes = kCertifiedLanes;
    std::vector<std::unique_ptr<CertifiedState<Count, Balance>>> states;
    std::vector<std::unique_ptr<Shadow<Count, Link>>> shadows;
    CertifiedState<Count, Balance>* lane[kCertifiedLanes] = {};
    Shadow<Count, Link>* shadow[kCertifiedLanes] = {};

    CertifiedWorker(int nI, int nF, int laneCount)
    {
        for (int k = 0; k < laneCount; ++k) {
            states.emplace_back(new CertifiedState<Count, Balance>(nI, nF));
            shadows.emplace_back(new Shadow<Count, Link>());
            lane[k] = states.back().get();
            shadow[k] = shadows.back().get();
        }
    }
    // The shadows' states are made only when a column needs one, but they are
    // counted, so that the memory bound holds whatever the image.
    static std::size_t bytes(int nI, int nF, int laneCount)
    {
        return static_cast<std::size_t>(laneCount) *
               (CertifiedState<Count, Balance>::bytes(nI, nF) + PassState<Count, Link>::bytes(nI, nF));
    }

    void sweep(const Pass& p, int x, int x1)
    {
        const bool vectorSums =
            (p.sums == tarsel::VectorSums::on ||
             (p.sums == tarsel::VectorSums::automatic && states[0]->nF <= kVectorSumLevels)) &&
            cpuHasVectorSums();
        for (auto& state : states)
            state->vectorSums = vectorSums;
        if (states.size() == kCertifiedLanes)
            for (; x + kCertifiedLanes <= x1 && !p.stopped(); x += kCertifiedLanes)
                sweepCertified<kCertifiedLanes, Masked>(p, lane, shadow, x);
        for (; x < x1 && !p.stopped(); ++x)
            sweepCertified<1, Masked>(p, lane, shadow, x);
    }
};

} // namespace
