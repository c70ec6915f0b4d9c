// The ordered sweep's state and steps: the algorithm as stated, whose bits
// every other road reproduces. Its invariant: the sum order is the update
// order. Every sum adds its terms in list order, each product and addition
// formed in double and rounded to float once (addRounded); lists push new
// members at the front and unlink leaving ones in place, so the order, and
// with it every rounded sum, is fixed by the sequence of updates alone.
//
// For each column a window of side 2r+1 slides down the image. It keeps a
// histogram over (intensity level, feature level), a split level `cut`, and for
// every feature level f its balance: pixels of f at or below the cut minus those
// above it. The weighted difference (weight at or below the cut minus weight
// above) for a centre of feature level a is the sum of balance[f] * W[a][f]; the
// cut moves one intensity level at a time until that difference changes sign,
// and it is carried from pixel to pixel, so each pixel moves it only by the few
// levels by which neighbouring medians differ. Circular linked lists over the
// non-zero histogram cells of each intensity level (row lists) and over the
// non-zero balances (balance list) keep every sum to the cells that contribute.
//
// With multiplicities (Pass::votes) a pixel of multiplicity m is m pixels of
// its cell at once: the counts and balances are sums of multiplicities, and
// the sums have the same terms, balance[f] * w[f] and 2n * w[f], with the
// larger whole numbers; each product is still exact in double while
// |2n| < 2^29 (filterChannel refuses windows whose multiplicities would not
// keep 2n within 32 bits).
//
// The sweep of whole columns is orderedSweep.cpp; the certified sweep replays
// these same steps as its shadow (shadow.h).
#pragma once

#include "levelBitmap.h"
#include "pass.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace tarsel::engine {

// The working arrays of one column's sweep. Feature level 0 is the head cell of
// every list; it is visited first by each walk but never linked as a member.
// Link holds a feature level, below nF: 16 bits up to 65536 feature levels.
// Narrower links (8 bits for a grey guide) and narrower counts (16 bits for
// windows below 65536 pixels) measured no faster, and 32-bit links a few per
// cent slower.
// The cells of level i and feature level f lie at i * nF + f, each level's
// row in one run, or, transposed (the sweeps that skip empty levels), at
// f * nI + i: with many levels a window's pixels of one feature level then
// share cache lines, where a row of their own each would miss the cache.
template <class Link> struct PassState {
    using Count = std::int32_t;
    int nI = 0;
    int nF = 0;
    std::unique_ptr<Count[]> jointHist; // nI x nF pixel counts
    std::unique_ptr<Link[]> rowNext;    // nI x nF, row list of each level
    std::unique_ptr<Link[]> rowPrev;
    std::unique_ptr<std::int32_t[]> balance; // nF: at or below cut minus above
    std::unique_ptr<Link[]> balanceNext;     // nF, the balance list
    std::unique_ptr<Link[]> balancePrev;
    int cut = -1;             // -1..nI-1; -1 puts every pixel above it
    const float* w = nullptr; // weight row of the current centre
    bool cleared = false;     // whether every count and balance is 0
    // Masked passes: the valid pixels of the window, and, for tables with zero
    // weights (countFeatures), the valid pixels of each feature level.
    int validCount = 0;
    bool countFeatures = false;
    std::unique_ptr<std::int32_t[]> featureCount; // nF
    // Level skipping: bit i of the bitmap is set while level i holds a pixel.
    std::unique_ptr<std::uint64_t[]> occupied; // (nI + 63) / 64 words

    PassState(int levelsI, int levelsF)
        : nI(levelsI), nF(levelsF), jointHist(new Count[cells()]), rowNext(new Link[cells()]),
          rowPrev(new Link[cells()]), balance(new std::int32_t[levelsF]), balanceNext(new Link[levelsF]),
          balancePrev(new Link[levelsF]), featureCount(new std::int32_t[levelsF]),
          occupied(new std::uint64_t[words(levelsI)])
    {
    }

    std::size_t cells() const { return static_cast<std::size_t>(nI) * static_cast<std::size_t>(nF); }
    // Cell (i, f) is at base(i) + f * stride().
    template <bool Transposed> std::size_t base(int i) const
    {
        return Transposed ? static_cast<std::size_t>(i)
                          : static_cast<std::size_t>(i) * static_cast<std::size_t>(nF);
    }
    template <bool Transposed> std::size_t stride() const
    {
        return Transposed ? static_cast<std::size_t>(nI) : 1;
    }
    static std::size_t words(int levelsI) { return (static_cast<std::size_t>(levelsI) + 63) / 64; }

    static std::size_t bytes(int levelsI, int levelsF)
    {
        const std::size_t perCell = sizeof(Count) + 2 * sizeof(Link);
        return (static_cast<std::size_t>(levelsI) + 2) * static_cast<std::size_t>(levelsF) * perCell +
               words(levelsI) * sizeof(std::uint64_t);
    }
};

// float(a + b) with both operands in double: the one rounding of each step.
inline float addRounded(double a, double b)
{
    return static_cast<float>(a + b);
}

// The list's member f has its links at next[f * stride] and prev[f * stride].
template <class Link> inline void pushFront(Link* next, Link* prev, int f, std::size_t stride = 1)
{
    const int old = next[0];
    next[0] = static_cast<Link>(f);
    next[f * stride] = static_cast<Link>(old);
    prev[old * stride] = static_cast<Link>(f);
    prev[f * stride] = 0;
}

template <class Link> inline void unlink(Link* next, Link* prev, int f, std::size_t stride = 1)
{
    const int p = prev[f * stride];
    const int n = next[f * stride];
    next[p * stride] = static_cast<Link>(n);
    prev[n * stride] = static_cast<Link>(p);
}

// d is never 0 for f != 0, so a member never stays linked with balance 0.
template <class Link> inline void changeBalance(PassState<Link>& s, int f, int d)
{
    if (f != 0) {
        if (s.balance[f] == 0)
            pushFront(s.balanceNext.get(), s.balancePrev.get(), f);
        else if (s.balance[f] + d == 0)
            unlink(s.balanceNext.get(), s.balancePrev.get(), f);
    }
    s.balance[f] += d;
}

// m is the pixel's multiplicity (Pass::votes), 1 for a pixel that counts once:
// every count, balance and valid count moves by m where it moves by 1 for a
// pixel, so each stays a whole number, at most 255 x the window's pixels.
template <bool Masked, bool Skip, class Link>
inline void addPixel(PassState<Link>& s, int i, int f, int m = 1)
{
    const std::size_t base = s.template base<Skip>(i), stride = s.template stride<Skip>();
    const std::size_t cell = base + static_cast<std::size_t>(f) * stride;
    const bool newCell = s.jointHist[cell] == 0;
    if (newCell && f != 0)
        pushFront(s.rowNext.get() + base, s.rowPrev.get() + base, f, stride);
    if (Skip && newCell)
        setLevel(s.occupied.get(), i);
    s.jointHist[cell] += m;
    if (Masked) {
        s.validCount += m;
        if (s.countFeatures)
            s.featureCount[f] += m;
    }
    changeBalance(s, f, i <= s.cut ? m : -m);
}

template <bool Masked, bool Skip, class Link>
inline void removePixel(PassState<Link>& s, int i, int f, int m = 1)
{
    const std::size_t base = s.template base<Skip>(i), stride = s.template stride<Skip>();
    const std::size_t cell = base + static_cast<std::size_t>(f) * stride;
    s.jointHist[cell] -= m;
    if (s.jointHist[cell] == 0) {
        if (f != 0)
            unlink(s.rowNext.get() + base, s.rowPrev.get() + base, f, stride);
        // The level is empty once its count at feature level 0 and its row
        // list are.
        if (Skip && s.jointHist[base] == 0 && s.rowNext[base] == 0)
            clearLevel(s.occupied.get(), i);
    }
    if (Masked) {
        s.validCount -= m;
        if (s.countFeatures)
            s.featureCount[f] -= m;
    }
    changeBalance(s, f, i <= s.cut ? -m : m);
}

// Moves level k across the cut (sign +1: the cut moves up over k, its pixels go
// from above to at-or-below) and returns the weight this changes the balance
// sum by. Level 0 is visited even when it has no pixels at k; its count is then
// 0 and it adds nothing.
template <bool Transposed = false, class Link> inline float crossLevel(PassState<Link>& s, int k, int sign)
{
    const std::size_t base = s.template base<Transposed>(k), stride = s.template stride<Transposed>();
    const std::int32_t* counts = s.jointHist.get() + base;
    const Link* next = s.rowNext.get() + base;
    float stepSum = 0.0f;
    int f = 0;
    do {
        const int n = counts[f * stride];
        stepSum = addRounded(static_cast<double>(s.w[f]) * (2.0 * n), stepSum);
        changeBalance(s, f, sign * 2 * n);
        f = next[f * stride];
    } while (f != 0);
    return stepSum;
}

template <class Link> inline float balanceTerm(const PassState<Link>& s, int f, float sum)
{
    return addRounded(static_cast<double>(s.balance[f]) * static_cast<double>(s.w[f]), sum);
}

// The balance sums of K states, each walked in its own list order; the walks
// advance together while every list has members left, so that the K chains of
// roundings overlap, and each then finishes alone.
// The running sums stay in locals: written through the pointer, every step
// would wait for a store and reload, since sums and weights are both float.
template <int K, class Link> inline void balanceSums(PassState<Link>* const* s, float* sums)
{
    float sum[K];
    int f[K];
    for (int k = 0; k < K; ++k) {
        sum[k] = balanceTerm(*s[k], 0, 0.0f);
        f[k] = s[k]->balanceNext[0];
    }
    for (;;) {
        bool allMembers = true;
        for (int k = 0; k < K; ++k)
            allMembers = allMembers && f[k] != 0;
        if (!allMembers)
            break;
        for (int k = 0; k < K; ++k) {
            sum[k] = balanceTerm(*s[k], f[k], sum[k]);
            f[k] = s[k]->balanceNext[f[k]];
        }
    }
    for (int k = 0; k < K; ++k) {
        for (; f[k] != 0; f[k] = s[k]->balanceNext[f[k]])
            sum[k] = balanceTerm(*s[k], f[k], sum[k]);
        sums[k] = sum[k];
    }
}

// Moves the cut from where the last pixel left it to this pixel's median and
// returns that level. The direction is fixed by the sum before the first step.
// A sum that is not a number (only a broken table makes one) starts neither
// search, and a step that makes one ends the search; the cut as it stands is
// written, clamped into the level range at the first pixel of a column.
// With Skip, empty levels are passed over at once: crossing one would leave
// the sum and every balance as they are and go on, so the cut simply lands
// before the next occupied level (or at the end of the range).
// The state is a PassState or any other that holds the same lists in another
// form and crosses a level as crossLevel does (the certified sweep's shadow).
template <bool Skip, class State> inline int searchMedian(State& s, float sum)
{
    const int topLevel = s.nI - 1;
    if (sum < 0.0f) {
        while (s.cut < topLevel) {
            int k = s.cut + 1;
            if constexpr (Skip) {
                k = nextOccupied(s.occupied.get(), k, topLevel);
                if (k > topLevel) {
                    s.cut = topLevel;
                    break;
                }
            }
            const float step = crossLevel<Skip>(s, k, +1);
            s.cut = k;
            sum = addRounded(sum, step);
            if (!(sum < 0.0f))
                break;
        }
    } else if (sum >= 0.0f) {
        while (s.cut > 0) {
            int k = s.cut;
            if constexpr (Skip) {
                k = previousOccupied(s.occupied.get(), k);
                if (k <= 0) {
                    s.cut = 0;
                    break;
                }
            }
            const float step = crossLevel<Skip>(s, k, -1);
            s.cut = k - 1;
            sum = addRounded(sum, -static_cast<double>(step));
            if (!(sum >= 0.0f))
                break;
        }
    }
    const int level = sum < 0.0f ? s.cut + 1 : s.cut;
    return std::min(std::max(level, 0), topLevel);
}

// Empties the row of level i: its counts and its list.
template <bool Transposed, class Link> inline void clearRow(PassState<Link>& s, int i)
{
    const std::size_t base = s.template base<Transposed>(i), stride = s.template stride<Transposed>();
    std::int32_t* counts = s.jointHist.get() + base;
    Link* next = s.rowNext.get() + base;
    counts[0] = 0;
    for (int f = next[0]; f != 0; f = next[f * stride])
        counts[f * stride] = 0;
    next[0] = 0;
    s.rowPrev[base] = 0;
}

// Empties the histogram and the lists for a new column. Only the first column
// of a state clears every cell; after that the lists name every non-zero count
// and balance, so zeroing their members is enough. With Skip only the occupied
// levels can hold anything: an empty level's counts are 0 and its list is
// empty, head cells included.
template <bool Skip, class Link> inline void startColumn(PassState<Link>& s)
{
    const std::size_t words = PassState<Link>::words(s.nI);
    if (!s.cleared) {
        std::fill(s.jointHist.get(), s.jointHist.get() + s.cells(), 0);
        std::fill(s.balance.get(), s.balance.get() + s.nF, 0);
        for (int i = 0; i < s.nI; ++i) {
            s.rowNext[s.template base<Skip>(i)] = 0;
            s.rowPrev[s.template base<Skip>(i)] = 0;
        }
        std::fill(s.occupied.get(), s.occupied.get() + words, 0);
        s.cleared = true;
    } else {
        if (Skip) {
            for (std::size_t word = 0; word < words; ++word) {
                for (std::uint64_t b = s.occupied[word]; b != 0; b &= b - 1)
                    clearRow<true>(s, static_cast<int>(word * 64) + lowestSetBit(b));
                s.occupied[word] = 0;
            }
        } else {
            for (int i = 0; i < s.nI; ++i)
                clearRow<false>(s, i);
        }
        s.balance[0] = 0;
        for (int f = s.balanceNext[0]; f != 0; f = s.balanceNext[f])
            s.balance[f] = 0;
    }
    s.balanceNext[0] = 0;
    s.balancePrev[0] = 0;
    s.cut = -1;
    s.validCount = 0;
    if (s.countFeatures)
        std::fill(s.featureCount.get(), s.featureCount.get() + s.nF, 0);
}

// Whether an invalid centre keeps its level: its window holds no valid pixel
// of positive weight for it. A window with such a pixel has a balance sum
// that is not 0 or, at a tie, a feature level that proves it.
template <class State> inline bool keepsLevel(const State& s, float sum)
{
    if (s.validCount == 0)
        return true;
    if (!s.countFeatures || sum != 0.0f)
        return false;
    for (int f = 0; f < s.nF; ++f)
        if (s.featureCount[f] > 0 && s.w[f] > 0.0f)
            return false;
    return true;
}

// Sweeps every column of the pass p: the road of every table that no other
// road takes.
void sweepOrdered(const Pass& p, int nF, int nI);

} // namespace tarsel::engine
