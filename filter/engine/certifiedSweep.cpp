// The certified sweep, the road of tables of finite weights >= 0 with up to
// 512 feature levels. Its invariant: every cut it writes and leaves is the
// ordered sweep's. The cut written at each pixel follows only from the signs
// of the rounded sums; it does not depend on their order as such. So this
// sweep keeps the window as plain counts, without lists or order, finds the
// non-zero cells of a row by a vector compare, and forms every sum in double
// over the set bits in any order, together with a rigorous bound on how far
// the ordered float sum of the same terms can lie from it (certifiedBound.h).
// Where the interval lies on one side of zero, the ordered engine's comparison
// is known; where it does not, the ordered engine itself decides, as a shadow
// of the column that is brought forward lazily from the cuts already decided
// (shadow.h).
//
// The balance sum may instead be formed in fixed point (vectorSums.h), whose
// known error the bound adds.
//
// N, the steps the bound counts, are the steps of the ordered walk and not of
// the double sum: for the balance sum feature level 0 and each non-zero
// balance, for a crossed level its non-zero cells and two more, which the
// population count of the vector compare's mask gives.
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
// Multiplicities (Pass::votes): a pixel of multiplicity m moves its cell, its
// balance and the valid count by m. The counts are then sums of
// multiplicities, whole numbers as before, and the bound's terms are the same
// products n * w with the larger n: its argument needs only |2n| < 2^29, which
// boundHolds checks against the window's weight, the most that its
// multiplicities add up to.
//
// Masked passes: invalid pixels enter neither the counts nor the shadow. An
// invalid centre whose window holds no valid pixel keeps its level, as in the
// ordered sweep; where the window holds one, the ordered sweep keeps the level
// only on a balance sum of exactly 0 (keepsLevel), which a certified sum is
// not, so such a centre is searched here, or left to the shadow with the rest.
//
// Invariants of a certified state between pixels: hist holds the window's
// counts and balance, per feature level, (at or below cut) - (above cut);
// sign holds, per intensity level, +1 at or below the cut and -1 above, and
// every move of the cut (a crossing, a jump over empty levels, the shadow's
// cut taken over) writes the levels it passes, so a pixel slides in by
// hist[cell] += 1 and balance[f] += sign[level] with no compare. The pass
// packs each pixel's level and feature level into one cell index once, for
// every column to read.
// hist and balance are padded to whole words of 64 feature levels, the
// padding always 0; the non-zero cells of a row, and the non-zero balances,
// are found when a sum needs them, by a vector compare over the row. Without
// level skipping there is no count per intensity level: a sliding pixel then
// costs two updates, and a level is found empty by the same compare that finds
// the non-zero cells of a non-empty one. With it, levelCount and the bitmap
// occupied hold each level's pixels, so the search jumps from one occupied
// level to the next, as the ordered sweep's does.
#include "certifiedSweep.h"
#include "bitScan.h"
#include "certifiedBound.h"
#include "levelBitmap.h"
#include "shadow.h"
#include "stripes.h"
#include "vectorSums.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <future>
#include <limits>
#include <memory>
#include <system_error>
#include <vector>

// The compares in SSE2 registers, or, where there is no SSE2 or the build asks
// for the scalar roads (TARSEL_SCALAR), one cell at a time.
#if defined(__SSE2__) && !defined(TARSEL_SCALAR)
#define TARSEL_SSE2_COMPARE 1
#include <emmintrin.h>
#endif

namespace tarsel::engine {
namespace {

template <class Count, class Balance> struct CertifiedState {
    int nI = 0;
    int nF = 0;
    int words = 0;                      // words of 64 feature levels
    std::unique_ptr<Count[]> hist;      // nI x (64 words) pixel counts
    std::unique_ptr<Balance[]> balance; // 64 words: at or below cut minus above
    // Per intensity level, +1 at or below the cut and -1 above: what a pixel
    // of that level adds to its balance, so that the slide never compares a
    // level with the cut. Every move of the cut writes the levels it passes.
    std::unique_ptr<Balance[]> sign; // nI
    int cut = -1;
    const float* w = nullptr;
    int validCount = 0;      // masked passes: the valid pixels of the window
    bool vectorSums = false; // sums in vector registers (vectorSums.h)
    bool wideSums = false;   // and in the 512-bit ones
    // Whether the search prices each step at its own magnitude
    // (certifiedBound.h) or tests only the bound that prices every step at
    // the whole one, which certifies fewer pixels.
    bool priced = false;
    // The centre's weight row in fixed point (vectorSums.h), where the pass
    // sums the balances that way; null otherwise.
    const std::int16_t* fixedHi = nullptr;
    const std::int16_t* fixedLo = nullptr;
    double fixedUnit = 0.0;
    // The window's weight at the pixel being searched (its pixels, or with a
    // mask its valid ones, multiplicities counted): what the fixed-point sums
    // bound their counts' and balances' magnitudes by.
    int window = 0;
    // Level skipping: the pixels of each intensity level, and bit i set while
    // level i holds one. Null without skipping.
    std::unique_ptr<Count[]> levelCount;       // nI
    std::unique_ptr<std::uint64_t[]> occupied; // (nI + 63) / 64 words

    CertifiedState(int levelsI, int levelsF, bool skip)
        : nI(levelsI), nF(levelsF), words((levelsF + 63) / 64), hist(new Count[cells()]()),
          balance(new Balance[stride()]()), sign(new Balance[levelsI]),
          levelCount(skip ? new Count[levelsI]() : nullptr),
          occupied(skip ? new std::uint64_t[bitmapWords(levelsI)]() : nullptr)
    {
    }

    std::size_t stride() const { return static_cast<std::size_t>(words) * 64; }
    std::size_t cells() const { return static_cast<std::size_t>(nI) * stride(); }
    Count* rowOf(int i) const { return hist.get() + static_cast<std::size_t>(i) * stride(); }
    static std::size_t bitmapWords(int levelsI) { return (static_cast<std::size_t>(levelsI) + 63) / 64; }

    static std::size_t bytes(int levelsI, int levelsF, bool skip)
    {
        const std::size_t stride = (static_cast<std::size_t>(levelsF) + 63) / 64 * 64;
        const std::size_t levels =
            skip ? static_cast<std::size_t>(levelsI) * sizeof(Count) + bitmapWords(levelsI) * 8 : 0;
        return static_cast<std::size_t>(levelsI) * stride * sizeof(Count) + stride * sizeof(Balance) +
               static_cast<std::size_t>(levelsI) * sizeof(Balance) + levels;
    }
};

// Bit j set where the 64 cells from v on are not 0, one cell at a time: the
// form of nonZero64 without SSE2.
template <class Cell> inline std::uint64_t nonZero64Scalar(const Cell* v)
{
    std::uint64_t bits = 0;
    for (int j = 0; j < 64; ++j)
        bits |= static_cast<std::uint64_t>(v[j] != 0) << j;
    return bits;
}

// Bit j set where the 64 cells from v on are not 0.
inline std::uint64_t nonZero64(const std::uint16_t* v)
{
#if defined(TARSEL_SSE2_COMPARE)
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

inline std::uint64_t nonZero64(const std::int16_t* v)
{
    return nonZero64(reinterpret_cast<const std::uint16_t*>(v));
}

inline std::uint64_t nonZero64(const std::int32_t* v)
{
#if defined(TARSEL_SSE2_COMPARE)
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

// The balance sum over the non-zero balances, with its bound. The ordered walk
// visits feature level 0 and every other level with a non-zero balance.
template <int Vector, class Count, class Balance>
inline Estimate certifiedBalanceSum(const CertifiedState<Count, Balance>& s)
{
#if defined(TARSEL_VECTOR_SUMS)
    if (Vector == 512 && sizeof(Balance) == 2 && s.fixedHi) {
        return fixedEstimate(balanceSumFixedAvx512(reinterpret_cast<const std::int16_t*>(s.balance.get()),
                                                   s.fixedHi, s.fixedLo, s.fixedUnit, s.words, s.window));
    }
    if (Vector != 0) {
        const RowSum row = Vector == 512 ? balanceSumAvx512(s.balance.get(), s.w, s.nF)
                                         : balanceSumAvx2(s.balance.get(), s.w, s.nF);
        return walkEstimate(row.sum, row.magnitude, 1 + row.nonZero);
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
    return walkEstimate(sum0 + sum1, magnitude0 + magnitude1, terms);
}

// Moves level k across the cut (sign as in crossLevel) and returns the step's
// sum, in double; counts the ordered sum's rounding steps for it into *steps.
// Returns 0 with no step counted when the level holds no pixel. Without a
// weight row (w null) it only moves the pixels. The fixed-point sum sets
// offset to how far the step may lie from the exact one (certifiedBound.h,
// 5.); the double sums leave it 0.
template <bool Weighed, int Vector = 0, class Count, class Balance>
inline double crossCertified(CertifiedState<Count, Balance>& s, int k, int sign, long& steps, double& offset)
{
    s.sign[k] = static_cast<Balance>(sign);
    const Count* counts = s.rowOf(k);
    offset = 0.0;
#if defined(TARSEL_VECTOR_SUMS)
    if (Weighed && Vector == 512 && sizeof(Balance) == 2 && s.fixedHi) {
        const FixedRowSum row = crossFixedAvx512(reinterpret_cast<const std::uint16_t*>(counts),
                                                 reinterpret_cast<std::int16_t*>(s.balance.get()), s.fixedHi,
                                                 s.fixedLo, s.fixedUnit, s.words, sign, s.window);
        if (row.nonZero != 0)
            steps += row.nonZero + 2;
        offset = 2.0 * row.error;
        return 2.0 * row.sum;
    }
    if (Weighed && Vector != 0) {
        // The kernel sums n * w; doubling that sum is exact, and it is the
        // same tree over the terms 2n * w.
        const RowSum row = Vector == 512 ? crossAvx512(counts, s.balance.get(), s.w, s.nF, sign)
                                         : crossAvx2(counts, s.balance.get(), s.w, s.nF, sign);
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

// Moves the cut to level `to` over levels that hold no pixel, so only their
// signs change.
template <class Count, class Balance> inline void jumpCut(CertifiedState<Count, Balance>& s, int to)
{
    if (to > s.cut)
        std::fill(s.sign.get() + s.cut + 1, s.sign.get() + to + 1, Balance(1));
    else
        std::fill(s.sign.get() + to + 1, s.sign.get() + s.cut + 1, Balance(-1));
    s.cut = to;
}

// The ordered engine's search, decided by certified signs, as a search in
// progress that crosses one level a step. Once done, level is the level to
// write, or -1 when a sign could not be certified; the cut then stands at some
// level between the old cut and the new one, consistent with the state. A
// level without pixels changes no sum exactly, so it is crossed untested, or
// with level skipping, jumped over.
struct Search {
    Estimate e;
    bool up = false; // the balance sum was < 0: the cut moves up
    bool done = false;
    int level = -1;
};

template <class Count, class Balance>
inline void finishSearch(const CertifiedState<Count, Balance>& s, Search& q)
{
    q.done = true;
    q.level = q.e.sum < 0.0 ? s.cut + 1 : s.cut;
}

template <int Vector, class Count, class Balance>
inline void startSearch(const CertifiedState<Count, Balance>& s, Search& q)
{
    q.e = certifiedBalanceSum<Vector>(s);
    if (!s.priced)
        q.e.priced = std::numeric_limits<double>::infinity();
    q.level = -1;
    q.done = !q.e.certain();
    q.up = q.e.sum < 0.0;
}

template <int Vector, bool Skip, class Count, class Balance>
inline void stepSearch(CertifiedState<Count, Balance>& s, Search& q)
{
    const int topLevel = s.nI - 1;
    if (q.up) {
        if (!(s.cut < topLevel))
            return finishSearch(s, q);
        int k = s.cut + 1;
        if (Skip) {
            k = nextOccupied(s.occupied.get(), k, topLevel);
            if (k > topLevel) {
                jumpCut(s, topLevel);
                return finishSearch(s, q);
            }
            jumpCut(s, k - 1);
        }
        s.cut = k;
        const long before = q.e.steps;
        double offset;
        const double step = crossCertified<true, Vector>(s, k, +1, q.e.steps, offset);
        if (q.e.steps == before)
            return;
        q.e.sum += step;
        q.e.magnitude += step + 3.0 * offset;
        q.e.offset += offset;
        if (s.priced)
            q.e.priceCrossing(step, offset, q.e.steps - before);
        if (!q.e.certain())
            q.done = true;
        else if (!(q.e.sum < 0.0))
            finishSearch(s, q);
    } else {
        if (!(s.cut > 0))
            return finishSearch(s, q);
        int k = s.cut;
        if (Skip) {
            k = previousOccupied(s.occupied.get(), k);
            if (k <= 0) {
                jumpCut(s, 0);
                return finishSearch(s, q);
            }
            jumpCut(s, k);
        }
        s.cut = k - 1;
        const long before = q.e.steps;
        double offset;
        const double step = crossCertified<true, Vector>(s, k, -1, q.e.steps, offset);
        if (q.e.steps == before)
            return;
        q.e.sum -= step;
        q.e.magnitude += step + 3.0 * offset;
        q.e.offset += offset;
        if (s.priced)
            q.e.priceCrossing(step, offset, q.e.steps - before);
        if (!q.e.certain())
            q.done = true;
        else if (!(q.e.sum >= 0.0))
            finishSearch(s, q);
    }
}

template <int Vector, bool Skip, class Count, class Balance>
inline int searchCertifiedWith(CertifiedState<Count, Balance>& s)
{
    Search q;
    startSearch<Vector>(s, q);
    while (!q.done)
        stepSearch<Vector, Skip>(s, q);
    return q.level;
}

// Two lanes' searches, which share nothing, a step of each in turn: the
// chain of one crossing's sum and test then overlaps the other's.
template <int Vector, bool Skip, class Count, class Balance>
inline void searchPairWith(CertifiedState<Count, Balance>& s0, CertifiedState<Count, Balance>& s1, int* level)
{
    Search a, b;
    startSearch<Vector>(s0, a);
    startSearch<Vector>(s1, b);
    while (!a.done && !b.done) {
        stepSearch<Vector, Skip>(s0, a);
        stepSearch<Vector, Skip>(s1, b);
    }
    while (!a.done)
        stepSearch<Vector, Skip>(s0, a);
    while (!b.done)
        stepSearch<Vector, Skip>(s1, b);
    level[0] = a.level;
    level[1] = b.level;
}

#if defined(TARSEL_VECTOR_SUMS)
// The searches with the vector sums, compiled for AVX2 or AVX-512 as a whole,
// so that their sums inline into their loops.
template <bool Skip, class Count, class Balance>
TARSEL_TARGET_AVX2_FLATTEN int searchCertifiedVector(CertifiedState<Count, Balance>& s)
{
    return searchCertifiedWith<256, Skip>(s);
}
template <bool Skip, class Count, class Balance>
TARSEL_TARGET_AVX512_FLATTEN int searchCertifiedWide(CertifiedState<Count, Balance>& s)
{
    return searchCertifiedWith<512, Skip>(s);
}
template <bool Skip, class Count, class Balance>
TARSEL_TARGET_AVX2_FLATTEN void searchPairVector(CertifiedState<Count, Balance>& s0,
                                                 CertifiedState<Count, Balance>& s1, int* level)
{
    searchPairWith<256, Skip>(s0, s1, level);
}
template <bool Skip, class Count, class Balance>
TARSEL_TARGET_AVX512_FLATTEN void searchPairWide(CertifiedState<Count, Balance>& s0,
                                                 CertifiedState<Count, Balance>& s1, int* level)
{
    searchPairWith<512, Skip>(s0, s1, level);
}
#endif

template <bool Skip, class Count, class Balance> inline int searchCertified(CertifiedState<Count, Balance>& s)
{
#if defined(TARSEL_VECTOR_SUMS)
    if (s.wideSums)
        return searchCertifiedWide<Skip>(s);
    if (s.vectorSums)
        return searchCertifiedVector<Skip>(s);
#endif
    return searchCertifiedWith<0, Skip>(s);
}

template <bool Skip, class Count, class Balance>
inline void searchPair(CertifiedState<Count, Balance>& s0, CertifiedState<Count, Balance>& s1, int* level)
{
#if defined(TARSEL_VECTOR_SUMS)
    if (s0.wideSums)
        return searchPairWide<Skip>(s0, s1, level);
    if (s0.vectorSums)
        return searchPairVector<Skip>(s0, s1, level);
#endif
    searchPairWith<0, Skip>(s0, s1, level);
}

// Brings the cut to a level another road decided.
template <class Count, class Balance>
inline void moveCertifiedCut(CertifiedState<Count, Balance>& s, int target)
{
    long steps = 0;
    double offset = 0.0;
    while (s.cut < target) {
        s.cut += 1;
        crossCertified<false>(s, s.cut, +1, steps, offset);
    }
    while (s.cut > target) {
        crossCertified<false>(s, s.cut, -1, steps, offset);
        s.cut -= 1;
    }
}

#if defined(TARSEL_VECTOR_SUMS)
// Row a of the weight table in fixed point, with the padding of its limbs 0,
// and its copy, by which a later pass knows the rows as its own.
inline void makeFixedRow(FixedRows& rows, float** WeightTable, int a)
{
    const std::size_t stride = static_cast<std::size_t>(rows.stride), nF = static_cast<std::size_t>(rows.nF);
    std::int16_t* hi = rows.limbs.get() + 2 * static_cast<std::size_t>(a) * stride;
    std::int16_t* lo = hi + stride;
    std::fill(hi + nF, hi + stride, std::int16_t(0));
    std::fill(lo + nF, lo + stride, std::int16_t(0));
    rows.units[a] = fixedWeightRow(WeightTable[a], rows.nF, hi, lo);
    std::memcpy(rows.table.get() + static_cast<std::size_t>(a) * nF, WeightTable[a], nF * sizeof(float));
}
#endif

// Packs the passes' levels and feature levels into cells, rows in parallel,
// every pass's in one region, and copies the levels into each result that is
// not its levels' own image, where the sweeps keep the levels they do not
// change: so the results' pages are first written by rows, each by one
// worker. With `calibrate`, the worker of the first rows also settles the
// width of the sums (once a process, about 2 ms on one core) while the others
// pack, rather than the calling thread alone after them. With `fixed`, the
// same region makes the weight rows in fixed point, a share of them with each
// range of image rows, once it is packed, where the 512-bit sums serve.
constexpr int kCellPadding = 32;

// Room for pass k's cells: the workspace's k-th where it holds cells of this
// shape that nothing else holds, since a new image's pages fault in again on
// every pass. Rows are 32 cells longer than the image, so that a column's
// rows do not lie a power of two apart (2 KiB for 1024 16-bit cells), where
// they would share a few cache sets.
template <class Cell> cv::Mat cellsFor(const Pass& p, std::size_t k)
{
    const int type = sizeof(Cell) == 2 ? CV_16U : CV_32S;
    std::vector<cv::Mat>* kept = p.workspace ? &p.workspace->cells : nullptr;
    if (kept && kept->size() <= k)
        kept->resize(k + 1);
    cv::Mat* mine = kept ? &(*kept)[k] : nullptr;
    if (mine && mine->rows == p.I.rows && mine->cols == p.I.cols + kCellPadding && mine->type() == type &&
        mine->u && mine->u->refcount == 1)
        return mine->colRange(0, p.I.cols);
    if (mine)
        mine->release();
    cv::Mat padded(p.I.rows, p.I.cols + kCellPadding, type);
    if (mine)
        *mine = padded;
    return padded.colRange(0, p.I.cols);
}

template <class Cell>
std::vector<cv::Mat> packCells(const Pass* passes, int count, const CellLayout& layout, bool calibrate,
                               FixedRows* fixed)
{
    const Pass& p = passes[0];
    std::vector<cv::Mat> cells;
    if (p.workspace)
        // Cells kept for more passes than this region packs go.
        p.workspace->cells.resize(std::min(p.workspace->cells.size(), static_cast<std::size_t>(count)));
    for (int k = 0; k < count; ++k)
        cells.push_back(cellsFor<Cell>(passes[k], static_cast<std::size_t>(k)));
    const std::size_t rowBytes = static_cast<std::size_t>(p.I.cols) * sizeof(std::int32_t);
    cv::parallel_for_(cv::Range(0, p.I.rows), [&](const cv::Range& range) {
        if (calibrate && range.start == 0)
            wideSumsPay();
        for (int k = 0; k < count; ++k) {
            const Pass& q = passes[k];
            for (int y = range.start; y < range.end; ++y) {
                const std::int32_t* levels = q.I.ptr<std::int32_t>(y);
                const std::int32_t* features = q.F.ptr<std::int32_t>(y);
                Cell* row = cells[static_cast<std::size_t>(k)].ptr<Cell>(y);
                for (int x = 0; x < q.I.cols; ++x)
                    row[x] = static_cast<Cell>(static_cast<unsigned>(levels[x]) << layout.shift |
                                               static_cast<unsigned>(features[x]));
                if (q.result.data != q.I.data)
                    std::memcpy(q.result.ptr<std::int32_t>(y), levels, rowBytes);
            }
        }
#if defined(TARSEL_VECTOR_SUMS)
        if (fixed && wideSumsPay()) {
            const long long levels = fixed->nF, rows = p.I.rows;
            for (long long a = range.start * levels / rows; a < range.end * levels / rows; ++a)
                makeFixedRow(*fixed, p.WeightTable, static_cast<int>(a));
        }
#else
        (void)fixed;
#endif
    });
    return cells;
}

// The arrays of K lanes, read into locals for a slide: a store of a count
// could otherwise stand for a write to the state that points to them.
template <int K, class Count, class Balance> struct LaneArrays {
    Count* hist[K];
    Balance* balance[K];
    const Balance* sign[K];
    Count* levelCount[K];
    std::uint64_t* occupied[K];
    int validCount[K];
};

// Moves a pixel of cell c into lane k's window (m > 0) or out of it (m < 0),
// m its multiplicity.
template <bool Masked, bool Skip, int K, class Cell, class Count, class Balance>
inline void slidePixel(LaneArrays<K, Count, Balance>& a, int k, Cell c, int m, const CellLayout& layout)
{
    const int level = static_cast<int>(c >> layout.shift);
    const unsigned f = c & layout.featureMask;
    const std::size_t cell = countIndex(c, layout);
    a.hist[k][cell] = static_cast<Count>(a.hist[k][cell] + m);
    a.balance[k][f] = static_cast<Balance>(a.balance[k][f] + a.sign[k][level] * m);
    if (Masked)
        a.validCount[k] += m;
    if (Skip) {
        Count& n = a.levelCount[k][level];
        if (n == 0)
            setLevel(a.occupied[k], level);
        n = static_cast<Count>(n + m);
        if (n == 0)
            clearLevel(a.occupied[k], level);
    }
}

// Columns from..to of an entering row (In) and a leaving one (Out), each
// pixel entering and leaving every lane in turn: the counts add up in any
// order, and the two rows' chains of updates overlap. Inside the columns that
// every lane's window holds there is no test of the bounds (Edge false).
template <bool Masked, bool Skip, bool Votes, bool In, bool Out, bool Edge, int K, class Cell, class Count,
          class Balance>
inline void slideSpan(LaneArrays<K, Count, Balance>& a, const CellLayout& layout, const Cell* in,
                      const Cell* out, const std::uint8_t* validIn, const std::uint8_t* validOut, int from,
                      int to, const int* xLo, const int* xHi)
{
    for (int xi = from; xi <= to; ++xi) {
        if (In && (!Masked || validIn[xi])) {
            const int m = Masked ? Pass::multiplicity<Votes>(validIn[xi]) : 1;
            const Cell c = in[xi];
            for (int k = 0; k < K; ++k)
                if (!Edge || (xi >= xLo[k] && xi <= xHi[k]))
                    slidePixel<Masked, Skip>(a, k, c, m, layout);
        }
        if (Out && (!Masked || validOut[xi])) {
            const int m = Masked ? Pass::multiplicity<Votes>(validOut[xi]) : 1;
            const Cell c = out[xi];
            for (int k = 0; k < K; ++k)
                if (!Edge || (xi >= xLo[k] && xi <= xHi[k]))
                    slidePixel<Masked, Skip>(a, k, c, -m, layout);
        }
    }
}

// One row entering and one leaving the lanes' windows, the lanes' columns
// [xLo[k], xHi[k]]: the edge columns that only some windows hold test the
// bounds, the columns that all of them hold do not.
template <bool Masked, bool Skip, bool Votes, bool In, bool Out, int K, class Cell, class Count,
          class Balance>
inline void slideRowsOf(LaneArrays<K, Count, Balance>& a, const CellLayout& layout, const Cell* in,
                        const Cell* out, const std::uint8_t* validIn, const std::uint8_t* validOut,
                        const int* xLo, const int* xHi)
{
    const int shared0 = xLo[K - 1], shared1 = xHi[0];
    if (shared0 > shared1) {
        slideSpan<Masked, Skip, Votes, In, Out, true>(a, layout, in, out, validIn, validOut, xLo[0],
                                                      xHi[K - 1], xLo, xHi);
        return;
    }
    slideSpan<Masked, Skip, Votes, In, Out, true>(a, layout, in, out, validIn, validOut, xLo[0], shared0 - 1,
                                                  xLo, xHi);
    slideSpan<Masked, Skip, Votes, In, Out, false>(a, layout, in, out, validIn, validOut, shared0, shared1,
                                                   xLo, xHi);
    slideSpan<Masked, Skip, Votes, In, Out, true>(a, layout, in, out, validIn, validOut, shared1 + 1,
                                                  xHi[K - 1], xLo, xHi);
}

// Sweeps the K columns x0..x0+K-1 in lockstep, state k for column x0+k.
template <int K, bool Masked, bool Skip, bool Votes, class Cell, class Count, class Balance>
void sweepColumns(const Pass& p, const CellLayout& layout, CertifiedState<Count, Balance>* const* s,
                  Shadow* const* sh, int x0)
{
    const int rows = p.I.rows;
    const int cols = p.I.cols;
    const int r = p.r;
    const int topLevel = s[0]->nI - 1;
    const cv::Mat& cells = *p.cells;

    int xLo[K], xHi[K];
    for (int k = 0; k < K; ++k) {
        s[k]->cut = -1;
        std::fill(s[k]->sign.get(), s[k]->sign.get() + s[k]->nI, Balance(-1));
        s[k]->validCount = 0;
        sh[k]->next = -1;
        sh[k]->cutAfter.resize(static_cast<std::size_t>(rows));
        const int x = x0 + k;
        xLo[k] = x - r > 0 ? x - r : 0;
        xHi[k] = x + r < cols - 1 ? x + r : cols - 1;
    }
    auto slideRows = [&](int entering, int leaving) {
        LaneArrays<K, Count, Balance> a;
        for (int k = 0; k < K; ++k) {
            a.hist[k] = s[k]->hist.get();
            a.balance[k] = s[k]->balance.get();
            a.sign[k] = s[k]->sign.get();
            a.levelCount[k] = s[k]->levelCount.get();
            a.occupied[k] = s[k]->occupied.get();
            a.validCount[k] = s[k]->validCount;
        }
        const Cell* in = entering >= 0 ? cells.ptr<Cell>(entering) : nullptr;
        const Cell* out = leaving >= 0 ? cells.ptr<Cell>(leaving) : nullptr;
        const std::uint8_t* validIn = Masked && in ? p.mask.ptr<std::uint8_t>(entering) : nullptr;
        const std::uint8_t* validOut = Masked && out ? p.mask.ptr<std::uint8_t>(leaving) : nullptr;
        for (const int row : {entering, leaving})
            if (row >= 0 && row + kRowsAhead < rows) {
                prefetchRange(cells.ptr<Cell>(row + kRowsAhead) + xLo[0],
                              cells.ptr<Cell>(row + kRowsAhead) + xHi[K - 1]);
                if (Masked)
                    prefetchRange(p.mask.ptr<std::uint8_t>(row + kRowsAhead) + xLo[0],
                                  p.mask.ptr<std::uint8_t>(row + kRowsAhead) + xHi[K - 1]);
            }
        if (in && out)
            slideRowsOf<Masked, Skip, Votes, true, true>(a, layout, in, out, validIn, validOut, xLo, xHi);
        else if (in)
            slideRowsOf<Masked, Skip, Votes, true, false>(a, layout, in, out, validIn, validOut, xLo, xHi);
        else if (out)
            slideRowsOf<Masked, Skip, Votes, false, true>(a, layout, in, out, validIn, validOut, xLo, xHi);
        for (int k = 0; k < K; ++k)
            s[k]->validCount = a.validCount[k];
    };

    for (int y = 0; y <= std::min(r, rows - 1); ++y)
        slideRows(y, -1);

    for (int y = 0; y < rows; ++y) {
        const Cell* centreCells = cells.ptr<Cell>(y);
        const std::uint8_t* validCentres = Masked ? p.mask.ptr<std::uint8_t>(y) : nullptr;
        std::int32_t* out = p.result.ptr<std::int32_t>(y);
        // The result starts as a copy of I, so a kept level needs no write.
        bool searched[K];
        int levels[K];
        const int windowRows = std::min(y + r, rows - 1) - std::max(y - r, 0) + 1;
        for (int k = 0; k < K; ++k) {
            searched[k] = !(Masked && !validCentres[x0 + k] && s[k]->validCount == 0);
            s[k]->window = Masked ? s[k]->validCount : windowRows * (xHi[k] - xLo[k] + 1);
            const unsigned centre = centreCells[x0 + k] & layout.featureMask;
            s[k]->w = p.WeightTable[centre];
            if (p.fixedLimbs) {
                const std::size_t a = centre;
                s[k]->fixedHi = p.fixedLimbs + 2 * a * static_cast<std::size_t>(p.fixedStride);
                s[k]->fixedLo = s[k]->fixedHi + p.fixedStride;
                s[k]->fixedUnit = p.fixedUnit[a];
            }
        }
        if (K == 2 && searched[0] && searched[1])
            searchPair<Skip>(*s[0], *s[K - 1], levels);
        else
            for (int k = 0; k < K; ++k)
                if (searched[k])
                    levels[k] = searchCertified<Skip>(*s[k]);
        for (int k = 0; k < K; ++k) {
            CertifiedState<Count, Balance>& st = *s[k];
            if (searched[k]) {
                int level = levels[k];
                if (level < 0) {
                    level = shadowDecides<Masked, Votes, Cell>(p, layout, *sh[k], x0 + k, y, st.nI, st.nF);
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
        const Cell* row = cells.ptr<Cell>(y);
        for (int k = 0; k < K; ++k)
            for (int xi = xLo[k]; xi <= xHi[k]; ++xi) {
                const Cell c = row[xi];
                s[k]->hist[countIndex(c, layout)] = 0;
                s[k]->balance[c & layout.featureMask] = 0;
                if (Skip)
                    s[k]->levelCount[c >> layout.shift] = 0;
            }
    }
    if (Skip)
        for (int k = 0; k < K; ++k)
            std::fill(s[k]->occupied.get(), s[k]->occupied.get() + s[k]->bitmapWords(s[k]->nI), 0);
    // A shadow's state is given back with its column (ShadowStore).
    for (int k = 0; k < K; ++k)
        if (sh[k]->next >= 0) {
            if (p.shadows)
                p.shadows->give(std::move(sh[k]->state));
            else
                sh[k]->state.reset();
        }
}

// Up to this many feature levels the vector sums pay: a grey guide's levels
// lie in the order of their values, so a window's cells cluster into a few
// groups of eight. The clusters of a colour guide (up to 512) have no such
// order, and there the bit scans measured faster.
constexpr int kVectorSumLevels = 256;

// Columns swept in lockstep by one worker of the certified sweep.
constexpr int kCertifiedLanes = 2;

// Each step priced at its own magnitude costs a few operations a crossing and
// saves replays of the shadow, which grow with the window: on the 1 MP photo
// with a grey guide a fifth fewer replayed rows at r = 10 did not pay for
// the operations (2 to 7 % slower on one worker), r = 20 was even, r = 40 3
// to 5 % faster. So the steps are priced from windows wider than 41 pixels.
constexpr int kPricedWindowSide = 41;

inline bool pricesSteps(const Pass& p)
{
    const int side = 2 * p.r + 1;
    return std::min(side, p.I.rows) > kPricedWindowSide || std::min(side, p.I.cols) > kPricedWindowSide;
}

// The states of one worker, one per lane: kCertifiedLanes of them, or one
// where that many would not fit the working budget on their own.
template <bool Masked, bool Votes, class Count, class Balance> struct CertifiedWorker {
    static constexpr int kMostLanes = kCertifiedLanes;
    std::vector<std::unique_ptr<CertifiedState<Count, Balance>>> states;
    std::vector<std::unique_ptr<Shadow>> shadows;
    CertifiedState<Count, Balance>* lane[kCertifiedLanes] = {};
    Shadow* shadow[kCertifiedLanes] = {};

    CellLayout layout;

    CertifiedWorker(const Pass& p, int nI, int nF, int laneCount) : layout(cellLayoutOf(nI, nF))
    {
        for (int k = 0; k < laneCount; ++k) {
            states.emplace_back(new CertifiedState<Count, Balance>(nI, nF, p.skip));
            states.back()->vectorSums = p.vectorSums;
            states.back()->wideSums = p.vectorSums && wideSumsPay();
            states.back()->priced = pricesSteps(p);
            shadows.emplace_back(new Shadow());
            lane[k] = states.back().get();
            shadow[k] = shadows.back().get();
        }
    }
    // The shadows' states are made only when a column needs one, but they are
    // counted, so that the memory bound holds whatever the image.
    static std::size_t bytes(const Pass& p, int nI, int nF, int laneCount)
    {
        return static_cast<std::size_t>(laneCount) *
               (CertifiedState<Count, Balance>::bytes(nI, nF, p.skip) + ShadowState::bytes(nI, nF));
    }

    void sweep(const Pass& p, int x, int x1)
    {
        if (p.skip)
            sweepWith<true>(p, x, x1);
        else
            sweepWith<false>(p, x, x1);
    }
    template <bool Skip> void sweepWith(const Pass& p, int x, int x1)
    {
        if (layout.narrow)
            sweepCells<Skip, std::uint16_t>(p, x, x1);
        else
            sweepCells<Skip, std::uint32_t>(p, x, x1);
    }
    template <bool Skip, class Cell> void sweepCells(const Pass& p, int x, int x1)
    {
        if (states.size() == kCertifiedLanes)
            for (; x + kCertifiedLanes <= x1 && !p.stopped(); x += kCertifiedLanes)
                sweepColumns<kCertifiedLanes, Masked, Skip, Votes, Cell>(p, layout, lane, shadow, x);
        for (; x < x1 && !p.stopped(); ++x)
            sweepColumns<1, Masked, Skip, Votes, Cell>(p, layout, lane, shadow, x);
    }
};

template <bool Masked, bool Votes>
void sweepCertifiedWith(const Pass* passes, int count, int nF, int nI, bool narrow, std::vector<double>* busy)
{
    if (narrow)
        sweepAll<CertifiedWorker<Masked, Votes, std::uint16_t, std::int16_t>>(passes, count, nF, nI, busy);
    else
        sweepAll<CertifiedWorker<Masked, Votes, std::int32_t, std::int32_t>>(passes, count, nF, nI, busy);
}

// The certified sweep scans a row of 64-bit words of feature levels at every
// sum and crosses empty levels one by one: up to these sizes that costs less
// than the lists and the skipping it replaces.
constexpr int kCertifiedFeatureLevels = 512;
constexpr int kCertifiedLevels = 4096;
constexpr std::size_t kCertifiedCells = std::size_t(1) << 20;

} // namespace

bool certifiedSweepTakes(float** WeightTable, int nF, int nI, long long windowWeight)
{
    return nF <= kCertifiedFeatureLevels && nI <= kCertifiedLevels &&
           static_cast<std::size_t>(nI) * static_cast<std::size_t>(nF) <= kCertifiedCells &&
           boundHolds(WeightTable, nF, windowWeight);
}

bool certifiedVectorSums(VectorSums sums, int nF)
{
    return (sums == VectorSums::on || (sums == VectorSums::automatic && nF <= kVectorSumLevels)) &&
           cpuHasVectorSums();
}

std::future<void> settleSumsAhead()
{
#if defined(TARSEL_VECTOR_SUMS)
    // On one worker the timing would share its core with the caller's work,
    // which could tip it either way; there the first pass settles it alone.
    if (cv::getNumThreads() < 2 || !cpuHasWideSums())
        return {};
    static std::atomic<bool> started{false};
    if (started.exchange(true))
        return {};
    try {
        return std::async(std::launch::async, [] { wideSumsPay(); });
    } catch (const std::system_error&) {
    }
#endif
    return {};
}

void sweepCertified(const Pass* passes, int count, int nF, int nI, long long windowWeight,
                    std::vector<double>* busy)
{
    const Pass& p = passes[0];
    const bool masked = !p.mask.empty();
    // The narrowest counts and balances that hold a window's multiplicities (a
    // balance lies between -count and count): 16 bits measured a sixth faster
    // than 32. With votes a window holds up to 255 x its pixels, so 16 bits
    // serve only the smallest windows there.
    const bool narrow = windowWeight <= std::numeric_limits<std::int16_t>::max();
    // The cells are packed once for the pass: a pixel's slide then reads one
    // index in place of a level and a feature level.
    const CellLayout layout = cellLayoutOf(nI, nF);
    const bool calibrate = narrow && p.vectorSums;
    // The weight rows in fixed point: the workspace's where it holds those of
    // this table, otherwise made while the cells are packed (in `local`
    // without a workspace).
    FixedRows* toMake = nullptr;
#if defined(TARSEL_VECTOR_SUMS)
    FixedRows local;
    FixedRows& fixed = p.workspace ? p.workspace->fixed : local;
    if (narrow && p.vectorSums && cpuHasWideSums() && !fixed.madeFrom(p.WeightTable, nF)) {
        fixed.allocate(nF);
        toMake = &fixed;
    }
#endif
    const std::vector<cv::Mat> cells =
        layout.narrow ? packCells<std::uint16_t>(passes, count, layout, calibrate, toMake)
                      : packCells<std::uint32_t>(passes, count, layout, calibrate, toMake);
    ShadowStore localShadows;
    if (p.workspace && !p.workspace->shadows)
        p.workspace->shadows.reset(new ShadowStore());
    ShadowStore* shadows =
        p.workspace ? static_cast<ShadowStore*>(p.workspace->shadows.get()) : &localShadows;
    std::vector<Pass> q(passes, passes + count);
    for (int k = 0; k < count; ++k) {
        q[static_cast<std::size_t>(k)].cells = &cells[static_cast<std::size_t>(k)];
        q[static_cast<std::size_t>(k)].resultHoldsInput = true;
        q[static_cast<std::size_t>(k)].shadows = shadows;
    }
#if defined(TARSEL_VECTOR_SUMS)
    // Rows allocated for sums that do not serve here were not made.
    if (toMake && wideSumsPay())
        fixed.made = true;
    else if (toMake)
        fixed = FixedRows();
    if (narrow && p.vectorSums && wideSumsPay())
        for (Pass& pass : q) {
            pass.fixedLimbs = fixed.limbs.get();
            pass.fixedUnit = fixed.units.get();
            pass.fixedStride = fixed.stride;
        }
#endif
    if (masked && p.votes)
        sweepCertifiedWith<true, true>(q.data(), count, nF, nI, narrow, busy);
    else if (masked)
        sweepCertifiedWith<true, false>(q.data(), count, nF, nI, narrow, busy);
    else
        sweepCertifiedWith<false, false>(q.data(), count, nF, nI, narrow, busy);
}

void sweepCertified(const Pass& p, int nF, int nI, long long windowWeight)
{
    sweepCertified(&p, 1, nF, nI, windowWeight, nullptr);
}

} // namespace tarsel::engine
