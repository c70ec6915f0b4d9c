// filterChannel: one pass of the joint-histogram weighted median.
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
// Floating-point order matters: every sum adds its terms in list order, each
// product and addition formed in double and rounded to float once. Lists push
// new members at the front and unlink leaving ones in place, so the order, and
// with it every rounded sum, is fixed by the sequence of updates.
//
// Every column starts from scratch, so columns are independent: the image is
// cut into stripes of columns swept in parallel, each worker with its own
// working arrays, and one worker sweeps a few neighbouring columns in lockstep,
// each with its own state, so that the dependent chains of their sums overlap.
// Neither changes a single operation of any column, so the result is the same
// bit for bit for every number of workers. A table of ones weighs nothing: its
// pass takes the same steps on a histogram of intensity levels alone, and at
// radii 1 to 3 a sorting network over bytes (smallMedian.cpp), since a plain
// median is exact whichever way it is found.
//
// The roads, each giving the ordered sweep's bits:
// - the ordered sweep below, the algorithm as stated, with its lists;
// - the certified sweep (certifiedSweep.h), for tables of finite weights >= 0
//   and up to 512 feature levels: plain counts without lists, every sign
//   decided from a double sum with a rigorous bound on the rounded ordered
//   sum, and the ordered sweep brought in as a lazily replayed shadow of the
//   column at the rare pixel whose sign the bound cannot settle. The bound
//   and the argument that every decision equals the ordered sweep's stand at
//   the top of that file;
// - the plain-median sweep over intensity counts (CountWorker), and the
//   network for small windows;
// - the stripes and the worker pool, shared by every sweep.
#include "Tarsel.h"
#include "bitScan.h"
#include "check.h"
#include "medianEngine.h"
#include "prefetch.h"
#include "smallMedian.h"
#include "stop.h"

#include <opencv2/core/utility.hpp>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace {

// The working arrays of one column's sweep. Feature level 0 is the head cell of
// every list; it is visited first by each walk but never linked as a member.
// Count holds a pixel count, at most the pixels of one window; Link holds a
// feature level, below nF. Each is the narrowest type that can: the cells of
// a grey pass then take a third of the cache and memory of 32-bit ones.
// The cells of level i and feature level f lie at i * nF + f, each level's
// row in one run, or, transposed (the sweeps that skip empty levels), at
// f * nI + i: with many levels a window's pixels of one feature level then
// share cache lines, where a row of their own each would miss the cache.
template <class Count, class Link> struct PassState {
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

// The occupied-level bitmap.
static inline void setLevel(std::uint64_t* bits, int i)
{
    bits[i >> 6] |= std::uint64_t(1) << (i & 63);
}

static inline void clearLevel(std::uint64_t* bits, int i)
{
    bits[i >> 6] &= ~(std::uint64_t(1) << (i & 63));
}

// The lowest occupied level >= k, or a value above top when there is none.
static inline int nextOccupied(const std::uint64_t* bits, int k, int top)
{
    int word = k >> 6;
    const int lastWord = top >> 6;
    std::uint64_t b = bits[word] & (~std::uint64_t(0) << (k & 63));
    while (b == 0) {
        if (++word > lastWord)
            return top + 1;
        b = bits[word];
    }
    return (word << 6) + lowestSetBit(b);
}

// The highest occupied level <= k, or -1 when there is none.
static inline int previousOccupied(const std::uint64_t* bits, int k)
{
    int word = k >> 6;
    std::uint64_t b = bits[word] & (~std::uint64_t(0) >> (63 - (k & 63)));
    while (b == 0) {
        if (--word < 0)
            return -1;
        b = bits[word];
    }
    return (word << 6) + highestSetBit(b);
}

// float(a + b) with both operands in double: the one rounding of each step.
static inline float addRounded(double a, double b)
{
    return static_cast<float>(a + b);
}

// The list's member f has its links at next[f * stride] and prev[f * stride].
template <class Link> static inline void pushFront(Link* next, Link* prev, int f, std::size_t stride = 1)
{
    const int old = next[0];
    next[0] = static_cast<Link>(f);
    next[f * stride] = static_cast<Link>(old);
    prev[old * stride] = static_cast<Link>(f);
    prev[f * stride] = 0;
}

template <class Link> static inline void unlink(Link* next, Link* prev, int f, std::size_t stride = 1)
{
    const int p = prev[f * stride];
    const int n = next[f * stride];
    next[p * stride] = static_cast<Link>(n);
    prev[n * stride] = static_cast<Link>(p);
}

// d is never 0 for f != 0, so a member never stays linked with balance 0.
template <class Count, class Link> static inline void changeBalance(PassState<Count, Link>& s, int f, int d)
{
    if (f != 0) {
        if (s.balance[f] == 0)
            pushFront(s.balanceNext.get(), s.balancePrev.get(), f);
        else if (s.balance[f] + d == 0)
            unlink(s.balanceNext.get(), s.balancePrev.get(), f);
    }
    s.balance[f] += d;
}

template <bool Masked, bool Skip, class Count, class Link>
static inline void addPixel(PassState<Count, Link>& s, int i, int f)
{
    const std::size_t base = s.template base<Skip>(i), stride = s.template stride<Skip>();
    const std::size_t cell = base + static_cast<std::size_t>(f) * stride;
    const bool newCell = s.jointHist[cell] == 0;
    if (newCell && f != 0)
        pushFront(s.rowNext.get() + base, s.rowPrev.get() + base, f, stride);
    if (Skip && newCell)
        setLevel(s.occupied.get(), i);
    s.jointHist[cell] += 1;
    if (Masked) {
        s.validCount += 1;
        if (s.countFeatures)
            s.featureCount[f] += 1;
    }
    changeBalance(s, f, i <= s.cut ? 1 : -1);
}

template <bool Masked, bool Skip, class Count, class Link>
static inline void removePixel(PassState<Count, Link>& s, int i, int f)
{
    const std::size_t base = s.template base<Skip>(i), stride = s.template stride<Skip>();
    const std::size_t cell = base + static_cast<std::size_t>(f) * stride;
    s.jointHist[cell] -= 1;
    if (s.jointHist[cell] == 0) {
        if (f != 0)
            unlink(s.rowNext.get() + base, s.rowPrev.get() + base, f, stride);
        // The level is empty once its count at feature level 0 and its row
        // list are.
        if (Skip && s.jointHist[base] == 0 && s.rowNext[base] == 0)
            clearLevel(s.occupied.get(), i);
    }
    if (Masked) {
        s.validCount -= 1;
        if (s.countFeatures)
            s.featureCount[f] -= 1;
    }
    changeBalance(s, f, i <= s.cut ? -1 : 1);
}

// Moves level k across the cut (sign +1: the cut moves up over k, its pixels go
// from above to at-or-below) and returns the weight this changes the balance
// sum by. Level 0 is visited even when it has no pixels at k; its count is then
// 0 and it adds nothing.
template <bool Transposed = false, class Count, class Link>
static inline float crossLevel(PassState<Count, Link>& s, int k, int sign)
{
    const std::size_t base = s.template base<Transposed>(k), stride = s.template stride<Transposed>();
    const Count* counts = s.jointHist.get() + base;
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

template <class Count, class Link>
static inline float balanceTerm(const PassState<Count, Link>& s, int f, float sum)
{
    return addRounded(static_cast<double>(s.balance[f]) * static_cast<double>(s.w[f]), sum);
}

// The balance sums of K states, each walked in its own list order; the walks
// advance together while every list has members left, so that the K chains of
// roundings overlap, and each then finishes alone.
// The running sums stay in locals: written through the pointer, every step
// would wait for a store and reload, since sums and weights are both float.
template <int K, class Count, class Link>
static inline void balanceSums(PassState<Count, Link>* const* s, float* sums)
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
template <bool Skip, class Count, class Link>
static inline int searchMedian(PassState<Count, Link>& s, float sum)
{
    const int topLevel = s.nI - 1;
    if (sum < 0.0f) {
        while (s.cut < topLevel) {
            int k = s.cut + 1;
            if (Skip) {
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
            if (Skip) {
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
template <bool Transposed, class Count, class Link>
static inline void clearRow(PassState<Count, Link>& s, int i)
{
    const std::size_t base = s.template base<Transposed>(i), stride = s.template stride<Transposed>();
    Count* counts = s.jointHist.get() + base;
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
template <bool Skip, class Count, class Link> static inline void startColumn(PassState<Count, Link>& s)
{
    const std::size_t words = PassState<Count, Link>::words(s.nI);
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
template <class Count, class Link> static inline bool keepsLevel(const PassState<Count, Link>& s, float sum)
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

// The read-only inputs of one pass.
struct Pass {
    const cv::Mat& I;
    const cv::Mat& F;
    const cv::Mat& mask; // CV_8U, non-zero where valid; read by masked sweeps only
    float** WeightTable;
    int r;
    bool countFeatures; // the table has a weight that is not > 0
    cv::Mat& result;
    const std::atomic<bool>* stop;   // looked at between groups of columns; may be null
    tarsel::CertifiedCounts* counts; // null, or where the certified sweep counts
    tarsel::VectorSums sums;         // how the certified sweep forms its sums

    bool stopped() const { return tarsel::stopRaised(stop); }

    // Asks for columns x0..x1 of the rows kRowsAhead below row y, where there
    // are such rows: a sweep reads them soon.
    template <bool Masked> void prefetchAhead(int y, int x0, int x1) const
    {
        const int ahead = y + kRowsAhead;
        if (y < 0 || ahead >= I.rows)
            return;
        prefetchRange(I.ptr<std::int32_t>(ahead) + x0, I.ptr<std::int32_t>(ahead) + x1);
        prefetchRange(F.ptr<std::int32_t>(ahead) + x0, F.ptr<std::int32_t>(ahead) + x1);
        if (Masked)
            prefetchRange(mask.ptr<std::uint8_t>(ahead) + x0, mask.ptr<std::uint8_t>(ahead) + x1);
    }
};

// Sweeps the K columns x0..x0+K-1 in lockstep, state k for column x0+k. Each
// column sees exactly the sequence of updates of a sweep on its own.
template <int K, bool Masked, bool Skip, class Count, class Link>
static void sweepColumns(const Pass& p, PassState<Count, Link>* const* s, int x0)
{
    const int rows = p.I.rows;
    const int cols = p.I.cols;
    const int r = p.r;
    int xLo[K], xHi[K];
    for (int k = 0; k < K; ++k) {
        s[k]->countFeatures = Masked && p.countFeatures;
        startColumn<Skip>(*s[k]);
        const int x = x0 + k;
        xLo[k] = x - r > 0 ? x - r : 0;
        xHi[k] = x + r < cols - 1 ? x + r : cols - 1;
    }
    // A row enters or leaves every lane's window at once, the lanes taking
    // turns pixel by pixel: each lane still sees its own pixels left to right,
    // and the lanes' chains of count and balance updates overlap.
    auto addRow = [&](int y) {
        p.prefetchAhead<Masked>(y, xLo[0], xHi[K - 1]);
        const std::int32_t* levels = p.I.ptr<std::int32_t>(y);
        const std::int32_t* features = p.F.ptr<std::int32_t>(y);
        const std::uint8_t* valid = Masked ? p.mask.ptr<std::uint8_t>(y) : nullptr;
        for (int xi = xLo[0]; xi <= xHi[K - 1]; ++xi) {
            if (Masked && !valid[xi])
                continue;
            for (int k = 0; k < K; ++k)
                if (xi >= xLo[k] && xi <= xHi[k])
                    addPixel<Masked, Skip>(*s[k], levels[xi], features[xi]);
        }
    };
    auto removeRow = [&](int y) {
        p.prefetchAhead<Masked>(y, xLo[0], xHi[K - 1]);
        const std::int32_t* levels = p.I.ptr<std::int32_t>(y);
        const std::int32_t* features = p.F.ptr<std::int32_t>(y);
        const std::uint8_t* valid = Masked ? p.mask.ptr<std::uint8_t>(y) : nullptr;
        for (int xi = xLo[0]; xi <= xHi[K - 1]; ++xi) {
            if (Masked && !valid[xi])
                continue;
            for (int k = 0; k < K; ++k)
                if (xi >= xLo[k] && xi <= xHi[k])
                    removePixel<Masked, Skip>(*s[k], levels[xi], features[xi]);
        }
    };

    for (int y = 0; y <= std::min(r, rows - 1); ++y)
        addRow(y);

    for (int y = 0; y < rows; ++y) {
        const std::int32_t* centres = p.F.ptr<std::int32_t>(y);
        std::int32_t* out = p.result.ptr<std::int32_t>(y);
        for (int k = 0; k < K; ++k)
            s[k]->w = p.WeightTable[centres[x0 + k]];
        float sum[K];
        balanceSums<K>(s, sum);
        const std::uint8_t* valid = Masked ? p.mask.ptr<std::uint8_t>(y) : nullptr;
        for (int k = 0; k < K; ++k) {
            // The result starts as a copy of I, so a kept level needs no write.
            if (Masked && !valid[x0 + k] && keepsLevel(*s[k], sum[k]))
                continue;
            out[x0 + k] = searchMedian<Skip>(*s[k], sum[k]);
        }

        // The entering row goes in before the leaving row comes out; the cut
        // stays where the search left it.
        if (y + r + 1 < rows)
            addRow(y + r + 1);
        if (y - r >= 0)
            removeRow(y - r);
    }
}

// Columns swept in lockstep by one worker.
constexpr int kLanes = 2;
// All workers' working arrays together stay within this, down to one worker
// with one lane: one column's state, which alone may be larger.
constexpr std::size_t kWorkingBytes = std::size_t(512) << 20;

// The states of one worker, one per lane: kLanes of them, or one where a
// worker with kLanes would not fit the working budget on its own.
template <bool Masked, bool Skip, class Count, class Link> struct JointWorker {
    static constexpr int kMostLanes = kLanes;
    std::vector<std::unique_ptr<PassState<Count, Link>>> lanes;
    PassState<Count, Link>* lane[kLanes] = {};

    JointWorker(int nI, int nF, int laneCount)
    {
        for (int k = 0; k < laneCount; ++k) {
            lanes.emplace_back(new PassState<Count, Link>(nI, nF));
            lane[k] = lanes.back().get();
        }
    }
    static std::size_t bytes(int nI, int nF, int laneCount)
    {
        return static_cast<std::size_t>(laneCount) * PassState<Count, Link>::bytes(nI, nF);
    }

    void sweep(const Pass& p, int x, int x1)
    {
        if (lanes.size() == kLanes)
            for (; x + kLanes <= x1 && !p.stopped(); x += kLanes)
                sweepColumns<kLanes, Masked, Skip>(p, lane, x);
        for (; x < x1 && !p.stopped(); ++x)
            sweepColumns<1, Masked, Skip>(p, lane, x);
    }
};

} // namespace

#include "certifiedSweep.h"

namespace {

// With every weight exactly 1 the sums of the pass count pixels. With fewer
// than 2^24 pixels in a window every one of them is exact in float (a step sum
// can reach 2^25, but it is even), so no rounding happens: the weighted
// difference is (pixels at or below the cut) - (pixels above), whatever the
// feature levels, and the pass is the plain median of each window. The same
// cut, searches and result, on a histogram of intensity levels alone.
// Columns of the plain-median sweep taken in lockstep: they read the same
// rows and write neighbouring results, so one row's cache lines and page serve
// them all. Counts add up in any order, so nothing else ties them.
constexpr int kCountLanes = 8;

// The plain median's cut search, from where the last pixel left the cut; the
// same steps as searchMedian with every weight 1, and with Skip the same jumps
// over empty levels.
template <bool Skip>
static inline int searchCounts(const std::int32_t* counts, const std::uint64_t* occupied, int topLevel,
                               int& cut, long long& difference)
{
    if (difference < 0) {
        while (cut < topLevel) {
            if (Skip) {
                const int k = nextOccupied(occupied, cut + 1, topLevel);
                if (k > topLevel) {
                    cut = topLevel;
                    break;
                }
                cut = k;
            } else {
                cut += 1;
            }
            difference += 2LL * counts[cut];
            if (!(difference < 0))
                break;
        }
    } else {
        while (cut > 0) {
            if (Skip) {
                const int k = previousOccupied(occupied, cut);
                if (k <= 0) {
                    cut = 0;
                    break;
                }
                cut = k;
            }
            difference -= 2LL * counts[cut];
            cut -= 1;
            if (!(difference >= 0))
                break;
        }
    }
    const int level = difference < 0 ? cut + 1 : cut;
    return std::min(std::max(level, 0), topLevel);
}

template <bool Masked, bool Skip> struct CountWorker {
    static constexpr int kMostLanes = kCountLanes;
    int nI;
    int laneCount;                       // kCountLanes, or 1 where those would not fit the budget
    std::size_t words;                   // bitmap words per lane
    std::vector<std::int32_t> hist;      // nI pixel counts per lane, all 0 between columns
    std::vector<std::uint64_t> occupied; // with Skip: the occupied levels of each lane

    CountWorker(int levelsI, int, int lanes)
        : nI(levelsI), laneCount(lanes), words((static_cast<std::size_t>(levelsI) + 63) / 64),
          hist(static_cast<std::size_t>(levelsI) * static_cast<std::size_t>(lanes), 0),
          occupied(Skip ? words * static_cast<std::size_t>(lanes) : 0, 0)
    {
    }
    static std::size_t bytes(int nI, int, int lanes)
    {
        const std::size_t perLane =
            static_cast<std::size_t>(nI) * sizeof(std::int32_t) +
            (Skip ? (static_cast<std::size_t>(nI) + 63) / 64 * sizeof(std::uint64_t) : 0);
        return perLane * static_cast<std::size_t>(lanes);
    }

    void sweep(const Pass& p, int x, int x1)
    {
        if (laneCount == kCountLanes)
            for (; x + kCountLanes <= x1 && !p.stopped(); x += kCountLanes)
                sweepColumns<kCountLanes>(p, x);
        for (; x < x1 && !p.stopped(); ++x)
            sweepColumns<1>(p, x);
    }

    template <int K> void sweepColumns(const Pass& p, int x0)
    {
        const int rows = p.I.rows, cols = p.I.cols, r = p.r;
        const int topLevel = nI - 1;
        std::int32_t* counts[K];
        std::uint64_t* bits[K];
        int xLo[K], xHi[K], cut[K];
        int validCount[K];       // masked: the valid pixels of the window
        long long difference[K]; // at or below the cut minus above it
        for (int k = 0; k < K; ++k) {
            counts[k] = hist.data() + static_cast<std::size_t>(k) * static_cast<std::size_t>(nI);
            bits[k] = Skip ? occupied.data() + static_cast<std::size_t>(k) * words : nullptr;
            if (Skip)
                std::fill(bits[k], bits[k] + words, 0);
            xLo[k] = x0 + k - r > 0 ? x0 + k - r : 0;
            xHi[k] = x0 + k + r < cols - 1 ? x0 + k + r : cols - 1;
            cut[k] = -1;
            validCount[k] = 0;
            difference[k] = 0;
        }
        auto slideRow = [&](int y, int sign) {
            const std::int32_t* levels = p.I.ptr<std::int32_t>(y);
            const std::uint8_t* valid = Masked ? p.mask.ptr<std::uint8_t>(y) : nullptr;
            for (int xi = xLo[0]; xi <= xHi[K - 1]; ++xi) {
                if (Masked && !valid[xi])
                    continue;
                const int level = levels[xi];
                for (int k = 0; k < K; ++k)
                    if (xi >= xLo[k] && xi <= xHi[k]) {
                        std::int32_t& n = counts[k][level];
                        if (Skip && n == 0)
                            setLevel(bits[k], level);
                        n += sign;
                        if (Skip && n == 0)
                            clearLevel(bits[k], level);
                        difference[k] += level <= cut[k] ? sign : -sign;
                        if (Masked)
                            validCount[k] += sign;
                    }
            }
        };

        for (int y = 0; y <= std::min(r, rows - 1); ++y)
            slideRow(y, +1);
        for (int y = 0; y < rows; ++y) {
            std::int32_t* out = p.result.ptr<std::int32_t>(y);
            const std::uint8_t* valid = Masked ? p.mask.ptr<std::uint8_t>(y) : nullptr;
            for (int k = 0; k < K; ++k) {
                // With every weight 1 an invalid centre keeps its level exactly
                // when its window holds no valid pixel.
                if (Masked && !valid[x0 + k] && validCount[k] == 0)
                    continue;
                out[x0 + k] = searchCounts<Skip>(counts[k], bits[k], topLevel, cut[k], difference[k]);
            }
            if (y + r + 1 < rows)
                slideRow(y + r + 1, +1);
            if (y - r >= 0)
                slideRow(y - r, -1);
        }
        // Only the last windows' pixels are left in the histograms.
        for (int y = std::max(0, rows - 1 - r); y < rows; ++y) {
            const std::int32_t* levels = p.I.ptr<std::int32_t>(y);
            for (int k = 0; k < K; ++k)
                for (int xi = xLo[k]; xi <= xHi[k]; ++xi)
                    counts[k][levels[xi]] = 0;
        }
    }
};

// Hands out at most `limit` workers' states, made when first needed and reused
// by later stripes, so the memory in use never exceeds limit of them however
// many threads the parallel loop runs.
template <class Worker> class WorkerPool {
  public:
    WorkerPool(int nI, int nF, int lanes, int limit) : nI_(nI), nF_(nF), lanes_(lanes), limit_(limit) {}

    std::unique_ptr<Worker> acquire()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        available_.wait(lock, [&] { return !idle_.empty() || made_ < limit_; });
        if (!idle_.empty()) {
            std::unique_ptr<Worker> w = std::move(idle_.back());
            idle_.pop_back();
            return w;
        }
        ++made_;
        lock.unlock();
        try {
            return std::unique_ptr<Worker>(new Worker(nI_, nF_, lanes_));
        } catch (...) {
            lock.lock();
            --made_;
            available_.notify_one();
            throw;
        }
    }

    void release(std::unique_ptr<Worker> w)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        idle_.push_back(std::move(w));
        available_.notify_one();
    }

  private:
    int nI_, nF_, lanes_, limit_;
    int made_ = 0;
    std::vector<std::unique_ptr<Worker>> idle_;
    std::mutex mutex_;
    std::condition_variable available_;
};

// One stripe of columns per index of the parallel range; a stripe is swept
// exactly as the serial pass sweeps those columns.
template <class Worker> class StripeSweep : public cv::ParallelLoopBody {
  public:
    StripeSweep(const Pass& p, WorkerPool<Worker>& pool, int stripes) : p_(p), pool_(pool), stripes_(stripes)
    {
    }

    void operator()(const cv::Range& range) const override
    {
        try {
            std::unique_ptr<Worker> w = pool_.acquire();
            const long long cols = p_.I.cols;
            for (int stripe = range.start; stripe < range.end && !failed() && !p_.stopped(); ++stripe)
                w->sweep(p_, static_cast<int>(cols * stripe / stripes_),
                         static_cast<int>(cols * (stripe + 1) / stripes_));
            pool_.release(std::move(w));
        } catch (...) {
            std::lock_guard<std::mutex> lock(errorMutex_);
            if (!error_)
                error_ = std::current_exception();
        }
    }

    void rethrow() const
    {
        if (error_)
            std::rethrow_exception(error_);
    }

  private:
    bool failed() const
    {
        std::lock_guard<std::mutex> lock(errorMutex_);
        return static_cast<bool>(error_);
    }

    const Pass& p_;
    WorkerPool<Worker>& pool_;
    int stripes_;
    mutable std::mutex errorMutex_;
    mutable std::exception_ptr error_;
};

template <class Worker> void sweepAll(const Pass& p, int nF, int nI)
{
    const int cols = p.I.cols;
    // Lockstep lanes only where one worker with all of them fits the budget:
    // a lane is one column's state, so one lane is the least a pass can hold.
    // Lanes change no operation of a column, so the result stays the same.
    const int lanes = Worker::bytes(nI, nF, Worker::kMostLanes) <= kWorkingBytes ? Worker::kMostLanes : 1;
    const int group = lanes; // columns that share a stripe's start
    const int threads = std::max(1, cv::getNumThreads());
    const std::size_t workerBytes = std::max<std::size_t>(1, Worker::bytes(nI, nF, lanes));
    const int byMemory = static_cast<int>(
        std::min<std::size_t>(std::max<std::size_t>(1, kWorkingBytes / workerBytes), 1 << 16));
    const int workers = std::min({threads, byMemory, (cols + group - 1) / group});
    // Many more stripes than workers, down to one lockstep group each, so that
    // no worker waits long for the last ones: a stripe costs nothing to start
    // beyond the columns it sweeps, which start from scratch anyway.
    const int stripes = std::max(1, std::min(workers * 64, cols / group));

    WorkerPool<Worker> pool(nI, nF, lanes, workers);
    StripeSweep<Worker> body(p, pool, stripes);
    if (workers == 1)
        body(cv::Range(0, stripes));
    else
        cv::parallel_for_(cv::Range(0, stripes), body, stripes);
    body.rethrow();
}

// The narrowest link type that holds every feature level.
template <bool Masked, bool Skip, class Count> void sweepWithCount(const Pass& p, int nF, int nI)
{
    if (nF <= std::numeric_limits<std::uint8_t>::max() + 1)
        sweepAll<JointWorker<Masked, Skip, Count, std::uint8_t>>(p, nF, nI);
    else if (nF <= std::numeric_limits<std::uint16_t>::max() + 1)
        sweepAll<JointWorker<Masked, Skip, Count, std::uint16_t>>(p, nF, nI);
    else
        sweepAll<JointWorker<Masked, Skip, Count, std::int32_t>>(p, nF, nI);
}

// The certified sweep with the narrowest counts and balances that hold a
// window (a balance lies between -count and count) and the shadow's links.
template <bool Masked, class Count, class Balance> void sweepCertifiedWith(const Pass& p, int nF, int nI)
{
    if (nF <= std::numeric_limits<std::uint8_t>::max() + 1)
        sweepAll<CertifiedWorker<Masked, Count, Balance, std::uint8_t>>(p, nF, nI);
    else
        sweepAll<CertifiedWorker<Masked, Count, Balance, std::uint16_t>>(p, nF, nI);
}

template <bool Masked, bool Skip>
void sweepRoad(const Pass& p, int nF, int nI, bool plain, bool certified, long long windowPixels)
{
    if (plain)
        sweepAll<CountWorker<Masked, Skip>>(p, nF, nI);
    else if (certified && windowPixels <= std::numeric_limits<std::int16_t>::max())
        sweepCertifiedWith<Masked, std::uint16_t, std::int16_t>(p, nF, nI);
    else if (certified)
        sweepCertifiedWith<Masked, std::int32_t, std::int32_t>(p, nF, nI);
    else if (windowPixels <= std::numeric_limits<std::uint16_t>::max())
        sweepWithCount<Masked, Skip, std::uint16_t>(p, nF, nI);
    else
        sweepWithCount<Masked, Skip, std::int32_t>(p, nF, nI);
}

// The certified sweep scans a row of 64-bit words of feature levels at every
// sum and crosses empty levels one by one: up to these sizes that costs less
// than the lists and the skipping it replaces.
constexpr int kCertifiedFeatureLevels = 512;
constexpr int kCertifiedLevels = 4096;
constexpr std::size_t kCertifiedCells = std::size_t(1) << 20;

// Whether the certified sweep's bound holds for this table and window: every
// weight finite and >= 0, and small enough that no sum of a window comes near
// the top of float's range (the bound knows no overflow), and windows small
// enough that every count times a weight is exact in double.
bool certifiable(float** WeightTable, int nF, int nI, long long windowPixels)
{
    if (windowPixels >= (1LL << 28) || nF > kCertifiedFeatureLevels || nI > kCertifiedLevels ||
        static_cast<std::size_t>(nI) * static_cast<std::size_t>(nF) > kCertifiedCells)
        return false;
    float largest = 0.0f;
    for (int a = 0; a < nF; ++a)
        for (int b = 0; b < nF; ++b) {
            const float w = WeightTable[a][b];
            if (!(w >= 0.0f && w <= std::numeric_limits<float>::max()))
                return false;
            largest = std::max(largest, w);
        }
    return static_cast<double>(largest) * static_cast<double>(windowPixels) < 0x1p100;
}

} // namespace

bool tarsel::everyWeightIsOne(float** WeightTable, int nF)
{
    for (int a = 0; a < nF; ++a)
        for (int b = 0; b < nF; ++b)
            if (WeightTable[a][b] != 1.0f)
                return false;
    return true;
}

namespace {

bool everyWeightIsPositive(float** WeightTable, int nF)
{
    for (int a = 0; a < nF; ++a)
        for (int b = 0; b < nF; ++b)
            if (!(WeightTable[a][b] > 0.0f))
                return false;
    return true;
}

// Skipping relies on an empty level adding exactly 0, which a weight that is
// not finite at feature level 0 (where every walk starts) would not.
bool levelZeroIsFinite(float** WeightTable, int nF)
{
    for (int a = 0; a < nF; ++a)
        if (!std::isfinite(WeightTable[a][0]))
            return false;
    return true;
}

// Whether I's pixels are its own alone: allocated by OpenCV's own
// allocator, and held by no other header (of a Mat or a UMat).
bool soleOwner(const cv::Mat& I)
{
    return I.u && I.u->refcount == 1 && I.u->urefcount == 0 &&
           I.u->currAllocator == cv::Mat::getStdAllocator();
}

// Above this many levels the cut search skips empty levels on its own.
constexpr int kSkipLevels = 256;

} // namespace

bool tarsel::vectorSumsAvailable()
{
    return cpuHasVectorSums();
}

void tarsel::filterChannel(cv::Mat& I, const cv::Mat& F, const cv::Mat& mask, float** WeightTable, int r,
                           int nF, int nI, LevelSkipping skipping, const std::atomic<bool>* stop,
                           WeightedSweep sweep, CertifiedCounts* counts, VectorSums sums)
{
    TARSEL_CHECK(I.depth() == CV_32S && I.channels() == 1, "I.depth() == CV_32S && I.channels()==1", 36);
    TARSEL_CHECK(F.depth() == CV_32S && F.channels() == 1, "F.depth() == CV_32S && F.channels()==1", 37);
    if (r < 0)
        throw std::invalid_argument("radius " + std::to_string(r) + " is negative: use 0 or more");
    const bool masked = !mask.empty();
    if (masked && (mask.type() != CV_8UC1 || mask.dims != 2))
        throw std::invalid_argument("the mask must be a CV_8U matrix with one channel");
    if (masked && (mask.rows != I.rows || mask.cols != I.cols))
        throw std::invalid_argument("the mask is " + std::to_string(mask.cols) + "x" +
                                    std::to_string(mask.rows) + " but the image is " +
                                    std::to_string(I.cols) + "x" + std::to_string(I.rows) +
                                    ": both must have the same size");

    if (I.rows == 0 || I.cols == 0) {
        I = I.clone();
        return;
    }
    // Beyond the larger side every window is the whole image already; the clamp
    // keeps y + r + 1 and x + r far from overflow.
    r = std::min(r, std::max(I.rows, I.cols));

    const long long side = 2LL * r + 1;
    const long long windowPixels = std::min<long long>(side, I.rows) * std::min<long long>(side, I.cols);
    const bool plain = windowPixels < (1LL << 24) && everyWeightIsOne(WeightTable, nF);
    if (plain && !masked && r >= 1 && r <= kNetworkRadius && nI <= 256) {
        // Small windows of the plain median go through the network, which
        // writes every pixel. It filters I in place where nothing else can see
        // I's pixels change (no other header shares them, and no stop can
        // leave them half done); otherwise into new pixels.
        if (!stop && soleOwner(I)) {
            networkMedian(I, r, nI, I);
            return;
        }
        cv::Mat result;
        networkMedian(I, r, nI, result, stop);
        if (stopRaised(stop))
            throw tarsel::Stopped();
        I = result;
        return;
    }

    cv::Mat result = I.clone();
    const bool countFeatures = masked && !everyWeightIsPositive(WeightTable, nF);
    const Pass pass{I, F, mask, WeightTable, r, countFeatures, result, stop, counts, sums};
    const bool skip =
        skipping == LevelSkipping::on || (skipping == LevelSkipping::automatic && nI > kSkipLevels);
    const bool certified =
        !plain && sweep == WeightedSweep::automatic && certifiable(WeightTable, nF, nI, windowPixels);
    if (skip && (plain || levelZeroIsFinite(WeightTable, nF))) {
        if (masked)
            sweepRoad<true, true>(pass, nF, nI, plain, certified, windowPixels);
        else
            sweepRoad<false, true>(pass, nF, nI, plain, certified, windowPixels);
    } else {
        if (masked)
            sweepRoad<true, false>(pass, nF, nI, plain, certified, windowPixels);
        else
            sweepRoad<false, false>(pass, nF, nI, plain, certified, windowPixels);
    }
    // The columns left unswept make the result incomplete, so it is dropped.
    if (pass.stopped())
        throw tarsel::Stopped();
    I = result;
}

void filterChannel(cv::Mat& I, const cv::Mat& F, float** WeightTable, int r, int nF, int nI)
{
    tarsel::filterChannel(I, F, cv::Mat(), WeightTable, r, nF, nI, tarsel::LevelSkipping::automatic);
}

void filterChannel(cv::Mat& I, const cv::Mat& F, const cv::Mat& mask, float** WeightTable, int r, int nF,
                   int nI)
{
    tarsel::filterChannel(I, F, mask, WeightTable, r, nF, nI, tarsel::LevelSkipping::automatic);
}
