// The constant-time plain median, the road of tables whose every weight is 1
// with up to 256 intensity levels: the histogram method of Huang, with
// Perreault and Hebert's separable histograms, turned to the engine's column
// sweeps. Its invariant: every histogram holds exactly the valid pixels it
// names, so the window's histogram at a pixel is that of its window, and the
// level found is the lowest one with at least half of the window's valid
// pixels at or below it: the lower median, the count sweep's level.
//
// A stripe keeps one histogram per row of the image, of the pixels within r
// of the column being swept (a row's run), moved one column to the right by
// adding one pixel and removing one. A column's window is the sum of the runs
// of its 2r + 1 rows, moved down a row by adding the entering run and
// subtracting the leaving one. No step grows with r: the runs change by two
// pixels a row, the window by two runs a pixel.
//
// Each histogram is coarse and fine, and holds running totals rather than
// counts: coarse entry b counts the pixels below level 16(b + 1), and fine
// entry 16b + j those of levels 16b to 16b + j. Totals add and subtract
// exactly as counts do, a pixel moves a run's totals by one vector step, and
// the median's bin is the number of totals at or below its rank, with no sum
// at the lookup; the last coarse total is the window's number of valid pixels.
// The window keeps its coarse totals at every row and each group of 16 fine
// totals only where the median is looked up in it, brought up to date from
// the row it was last right at (or rebuilt from the 2r + 1 runs where that is
// cheaper). Counts are sums of whole pixels, so no order of additions changes
// them.
//
// A stripe first copies the levels (and the mask) of the columns it reads to
// bytes, and keeps its medians in bytes until the stripe is done: the sweep
// goes down columns, and rows of the image lie a power of two apart in the
// common case, where reading and writing the image itself down a column
// misses the caches at every pixel.
#include "constantMedian.h"
#include "bitScan.h"
#include "stripes.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#if defined(__SSE2__) && !defined(TARSEL_SCALAR)
#include <emmintrin.h>
#define TARSEL_CONSTANT_SSE2 1
#endif

namespace tarsel::engine {
namespace {

constexpr int kGroups = 16;                   // coarse bins, each for kGroupLevels levels
constexpr int kGroupLevels = 16;              // fine bins a coarse bin stands for
constexpr int kBins = kGroups * kGroupLevels; // levels a histogram holds
constexpr int kCells = kGroups + kBins;       // a histogram: coarse totals, then fine totals

// Columns a stripe starts with: a stripe's runs cost 2r + 1 pixels a row to
// build, paid once for all its columns.
constexpr int kStripeColumns = 32;

// A run holds at most 2r + 1 pixels and a window at most (2r + 1)^2: bytes
// and 16-bit totals where those fit (every r up to 127), 32-bit otherwise.
// The narrow pair runs in SSE2 registers where there are any.

// Adds 1 to the totals from `from` on of a group of 16 (a pixel of the group's
// bin `from` enters), or subtracts it.
template <class Run> inline void addFrom(Run* totals, int from)
{
    for (int i = from; i < kGroupLevels; ++i)
        ++totals[i];
}

template <class Run> inline void removeFrom(Run* totals, int from)
{
    for (int i = from; i < kGroupLevels; ++i)
        --totals[i];
}

template <class Run, class Count> inline void addCells(Count* to, const Run* from)
{
    for (int i = 0; i < kGroupLevels; ++i)
        to[i] = static_cast<Count>(to[i] + from[i]);
}

template <class Run, class Count> inline void subtractCells(Count* to, const Run* from)
{
    for (int i = 0; i < kGroupLevels; ++i)
        to[i] = static_cast<Count>(to[i] - from[i]);
}

// The sums of `rows` groups of 16, one after another from `from`, into `to`.
template <class Run, class Count> inline void sumCells(Count* to, const Run* from, int rows)
{
    std::fill(to, to + kGroupLevels, Count(0));
    for (int j = 0; j < rows; ++j)
        addCells(to, from + static_cast<std::size_t>(j) * kGroupLevels);
}

// How many of a group's 16 running totals are at most rank: the bin in which
// the pixel of that rank (from 0) lies, as the totals never fall.
template <class Count> inline int totalsAtMost(const Count* totals, int rank)
{
    int bin = 0;
    while (bin < kGroupLevels && static_cast<int>(totals[bin]) <= rank)
        ++bin;
    return bin;
}

#if defined(TARSEL_CONSTANT_SSE2)
// Row g: 1 from byte g on, the step of a pixel of bin g on a group's totals.
struct StepTable {
    alignas(16) std::uint8_t rows[kGroupLevels][kGroupLevels];
    constexpr StepTable() : rows()
    {
        for (int g = 0; g < kGroupLevels; ++g)
            for (int i = g; i < kGroupLevels; ++i)
                rows[g][i] = 1;
    }
};
constexpr StepTable kSteps;

inline __m128i stepOf(int from)
{
    return _mm_load_si128(reinterpret_cast<const __m128i*>(kSteps.rows[from]));
}

template <> inline void addFrom(std::uint8_t* totals, int from)
{
    __m128i* t = reinterpret_cast<__m128i*>(totals);
    _mm_storeu_si128(t, _mm_add_epi8(_mm_loadu_si128(t), stepOf(from)));
}

template <> inline void removeFrom(std::uint8_t* totals, int from)
{
    __m128i* t = reinterpret_cast<__m128i*>(totals);
    _mm_storeu_si128(t, _mm_sub_epi8(_mm_loadu_si128(t), stepOf(from)));
}

template <> inline void addCells(std::uint16_t* to, const std::uint8_t* from)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    __m128i* t = reinterpret_cast<__m128i*>(to);
    _mm_storeu_si128(t, _mm_add_epi16(_mm_loadu_si128(t), _mm_unpacklo_epi8(v, zero)));
    _mm_storeu_si128(t + 1, _mm_add_epi16(_mm_loadu_si128(t + 1), _mm_unpackhi_epi8(v, zero)));
}

template <> inline void subtractCells(std::uint16_t* to, const std::uint8_t* from)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    __m128i* t = reinterpret_cast<__m128i*>(to);
    _mm_storeu_si128(t, _mm_sub_epi16(_mm_loadu_si128(t), _mm_unpacklo_epi8(v, zero)));
    _mm_storeu_si128(t + 1, _mm_sub_epi16(_mm_loadu_si128(t + 1), _mm_unpackhi_epi8(v, zero)));
}

// Two chains of sums in registers, so that no sum waits on a store.
template <> inline void sumCells(std::uint16_t* to, const std::uint8_t* from, int rows)
{
    const __m128i zero = _mm_setzero_si128();
    __m128i lo0 = zero, hi0 = zero, lo1 = zero, hi1 = zero;
    const __m128i* f = reinterpret_cast<const __m128i*>(from);
    int j = 0;
    for (; j + 1 < rows; j += 2) {
        const __m128i a = _mm_loadu_si128(f + j), b = _mm_loadu_si128(f + j + 1);
        lo0 = _mm_add_epi16(lo0, _mm_unpacklo_epi8(a, zero));
        hi0 = _mm_add_epi16(hi0, _mm_unpackhi_epi8(a, zero));
        lo1 = _mm_add_epi16(lo1, _mm_unpacklo_epi8(b, zero));
        hi1 = _mm_add_epi16(hi1, _mm_unpackhi_epi8(b, zero));
    }
    if (j < rows) {
        const __m128i a = _mm_loadu_si128(f + j);
        lo0 = _mm_add_epi16(lo0, _mm_unpacklo_epi8(a, zero));
        hi0 = _mm_add_epi16(hi0, _mm_unpackhi_epi8(a, zero));
    }
    __m128i* t = reinterpret_cast<__m128i*>(to);
    _mm_storeu_si128(t, _mm_add_epi16(lo0, lo1));
    _mm_storeu_si128(t + 1, _mm_add_epi16(hi0, hi1));
}

// Totals stay below 2^16 and are compared as signed after a flip of their top
// bit; the first total above rank ends the bins at or below it.
template <> inline int totalsAtMost(const std::uint16_t* totals, int rank)
{
    const __m128i* t = reinterpret_cast<const __m128i*>(totals);
    const __m128i flip = _mm_set1_epi16(static_cast<short>(0x8000));
    const __m128i r = _mm_xor_si128(_mm_set1_epi16(static_cast<short>(rank)), flip);
    const __m128i aboveA = _mm_cmpgt_epi16(_mm_xor_si128(_mm_loadu_si128(t), flip), r);
    const __m128i aboveB = _mm_cmpgt_epi16(_mm_xor_si128(_mm_loadu_si128(t + 1), flip), r);
    const unsigned above = static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(aboveA, aboveB)));
    return above ? lowestSetBit(above) : kGroupLevels;
}
#endif

template <bool Masked, class Run, class Count> struct ConstantWorker {
    // Columns taken together at a stripe's start; the sweep itself goes one
    // column at a time.
    static constexpr int kMostLanes = kStripeColumns;
    int rows;
    int left = 0, width = 0; // the image columns the stripe reads: left to left + width - 1
    int runsColumn = -1;     // the column whose runs `runs` holds, or -1 before the first stripe
    // The rows' runs for the current column, in planes of 16 totals a row:
    // the coarse totals of every row, then each fine group's of every row, so
    // that a group's rows lie together for the window's catch-up and rebuild.
    std::vector<Run> runs;
    std::vector<std::uint8_t> levels; // width per row: the levels the stripe reads
    std::vector<std::uint8_t> valid;  // masked: width per row, the mask's bytes
    std::vector<std::uint8_t> found;  // kStripeColumns per row: the stripe's medians
    Count window[kCells];             // the window's coarse totals, and its fine groups as of fineRow
    int fineRow[kGroups];             // the row at which each fine group of the window was right

    ConstantWorker(const Pass& p, int, int, int)
        : rows(p.I.rows), runs(static_cast<std::size_t>(p.I.rows) * kCells),
          levels(static_cast<std::size_t>(p.I.rows) * widest(p)),
          valid(Masked ? static_cast<std::size_t>(p.I.rows) * widest(p) : 0),
          found(static_cast<std::size_t>(p.I.rows) * kStripeColumns)
    {
    }
    static std::size_t widest(const Pass& p)
    {
        return static_cast<std::size_t>(std::min<long long>(p.I.cols, kStripeColumns + 2LL * p.r + 1));
    }
    static std::size_t bytes(const Pass& p, int, int, int)
    {
        return static_cast<std::size_t>(p.I.rows) *
               (kCells * sizeof(Run) + widest(p) * (Masked ? 2 : 1) + kStripeColumns);
    }

    Run* coarseOf(int y) { return runs.data() + static_cast<std::size_t>(y) * kGroupLevels; }
    Run* fineOf(int g, int y)
    {
        return runs.data() + (static_cast<std::size_t>(g + 1) * rows + y) * kGroupLevels;
    }

    void addPixel(int y, int level)
    {
        addFrom(coarseOf(y), level / kGroupLevels);
        addFrom(fineOf(level / kGroupLevels, y), level % kGroupLevels);
    }

    void removePixel(int y, int level)
    {
        removeFrom(coarseOf(y), level / kGroupLevels);
        removeFrom(fineOf(level / kGroupLevels, y), level % kGroupLevels);
    }
    const std::uint8_t* levelRow(int y) const { return levels.data() + static_cast<std::size_t>(y) * width; }
    const std::uint8_t* validRow(int y) const { return valid.data() + static_cast<std::size_t>(y) * width; }

    void sweep(const Pass& p, int x0, int x1)
    {
        const int cols = p.I.cols, r = p.r, n = x1 - x0;
        // Every column the runs of x0 to x1 read, and the one entering x1's.
        left = std::max(0, x0 - r);
        width = std::min(cols, x1 + r + 1) - left;
        pack(p, x0, n);
        // The runs are the column's alone, exact counts however they were
        // reached: those the stripe before left at x0 serve as they are.
        if (runsColumn != x0) {
            const int last = std::min(cols - 1, x0 + r) - left;
            std::fill(runs.begin(), runs.end(), Run(0));
            for (int y = 0; y < rows; ++y) {
                const std::uint8_t* level = levelRow(y);
                const std::uint8_t* ok = Masked ? validRow(y) : nullptr;
                for (int i = 0; i <= last; ++i)
                    if (!Masked || ok[i])
                        addPixel(y, level[i]);
            }
        }
        runsColumn = -1;
        for (int x = x0; x < x1 && !p.stopped(); ++x) {
            sweepColumn(p, x, x0);
            runsColumn = x + 1;
        }
        for (int y = 0; y < rows; ++y) {
            const std::uint8_t* from = found.data() + static_cast<std::size_t>(y) * kStripeColumns;
            std::int32_t* to = p.result.ptr<std::int32_t>(y) + x0;
            for (int i = 0; i < n; ++i)
                to[i] = from[i];
        }
    }

    // Levels below 256 fit a byte. A masked stripe's medians start as the
    // input levels, which the pixels without a valid neighbour keep.
    void pack(const Pass& p, int x0, int n)
    {
        const int w = width, l = left;
        for (int y = 0; y < rows; ++y) {
            if (y + kRowsAhead < rows)
                prefetchRange(p.I.ptr<std::int32_t>(y + kRowsAhead) + l,
                              p.I.ptr<std::int32_t>(y + kRowsAhead) + l + w);
            const std::int32_t* from = p.I.ptr<std::int32_t>(y) + l;
            std::uint8_t* to = levels.data() + static_cast<std::size_t>(y) * w;
            for (int i = 0; i < w; ++i)
                to[i] = static_cast<std::uint8_t>(from[i]);
            if (Masked) {
                std::copy(p.mask.ptr<std::uint8_t>(y) + l, p.mask.ptr<std::uint8_t>(y) + l + w,
                          valid.data() + static_cast<std::size_t>(y) * w);
                std::copy(to + (x0 - l), to + (x0 - l) + n,
                          found.data() + static_cast<std::size_t>(y) * kStripeColumns);
            }
        }
    }

    // Row y's run of column x becomes that of column x + 1.
    void moveRun(const Pass& p, int x, int y)
    {
        const int leaving = x - p.r, entering = x + p.r + 1;
        const std::uint8_t* level = levelRow(y);
        const std::uint8_t* ok = Masked ? validRow(y) : nullptr;
        if (leaving >= 0 && (!Masked || ok[leaving - left]))
            removePixel(y, level[leaving - left]);
        if (entering < p.I.cols && (!Masked || ok[entering - left]))
            addPixel(y, level[entering - left]);
    }

    // Brings the window's fine group g to row y: two runs a row from the row
    // it was right at, or afresh from the window's runs where those are fewer.
    void updateGroup(int g, int y, int r)
    {
        Count* fine = window + kGroups + g * kGroupLevels;
        if (2 * (y - fineRow[g]) > 2 * r + 1) {
            const int top = std::max(0, y - r);
            sumCells(fine, fineOf(g, top), std::min(rows - 1, y + r) - top + 1);
        } else {
            for (int j = fineRow[g] + 1; j <= y; ++j) {
                if (j + r < rows)
                    addCells(fine, fineOf(g, j + r));
                if (j - r - 1 >= 0)
                    subtractCells(fine, fineOf(g, j - r - 1));
            }
        }
        fineRow[g] = y;
    }

    // Sweeps column x of the stripe from x0 and moves every run on to column
    // x + 1, each row as soon as no later step of this column reads it: the
    // lowest row a step y reads is y - 2r, as the catch-up of a group runs at
    // most r rows back from y.
    void sweepColumn(const Pass& p, int x, int x0)
    {
        const int r = p.r;
        const int farBefore = -2 * r - 2; // a row from which every group is rebuilt
        std::fill(window, window + kGroups, Count(0));
        std::fill(fineRow, fineRow + kGroups, farBefore);
        for (int y = 0; y <= std::min(r, rows - 1); ++y)
            addCells(window, coarseOf(y));
        std::uint8_t* out = found.data() + (x - x0);
        for (int y = 0; y < rows; ++y) {
            // With every weight 1 an invalid centre keeps its level exactly
            // when its window holds no valid pixel; a valid one is its own.
            const int pixels = static_cast<int>(window[kGroups - 1]);
            if (!Masked || pixels > 0)
                out[static_cast<std::size_t>(y) * kStripeColumns] =
                    static_cast<std::uint8_t>(median(y, r, pixels));
            if (y + r + 1 < rows)
                addCells(window, coarseOf(y + r + 1));
            if (y - r >= 0)
                subtractCells(window, coarseOf(y - r));
            if (y - 2 * r >= 0)
                moveRun(p, x, y - 2 * r);
        }
        for (int y = std::max(0, rows - 2 * r); y < rows; ++y)
            moveRun(p, x, y);
    }

    // The lowest level with more than (pixels - 1) / 2 of the window's pixels
    // below or at it, which is the sorted index (pixels - 1) / 2.
    int median(int y, int r, int pixels)
    {
        const int rank = (pixels - 1) / 2;
        const int g = totalsAtMost(window, rank);
        const int below = g > 0 ? static_cast<int>(window[g - 1]) : 0;
        updateGroup(g, y, r);
        return g * kGroupLevels + totalsAtMost(window + kGroups + g * kGroupLevels, rank - below);
    }
};

} // namespace
bool constantMedianTakes(int nI, long long windowPixels)
{
    return nI <= kBins && windowPixels < (1LL << 31);
}

void sweepConstant(const Pass& p, long long windowPixels)
{
    const bool masked = !p.mask.empty();
    const long long runPixels = std::min<long long>(2LL * p.r + 1, p.I.cols);
    const bool narrow = runPixels <= 255 && windowPixels < (1LL << 16);
    using std::uint16_t, std::uint32_t, std::uint8_t;
    if (masked && narrow)
        sweepAll<ConstantWorker<true, uint8_t, uint16_t>>(p, 0, kBins);
    else if (masked)
        sweepAll<ConstantWorker<true, uint32_t, uint32_t>>(p, 0, kBins);
    else if (narrow)
        sweepAll<ConstantWorker<false, uint8_t, uint16_t>>(p, 0, kBins);
    else
        sweepAll<ConstantWorker<false, uint32_t, uint32_t>>(p, 0, kBins);
}

} // namespace tarsel::engine
