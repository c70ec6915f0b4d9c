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
// Each histogram is coarse and fine: 16 coarse bins count the levels 16b to
// 16b + 15, and the 256 fine bins count the levels. The window keeps its
// coarse bins at every row and each group of 16 fine bins only where the
// median is looked up in it, brought up to date from the row it was last
// right at (or rebuilt from the 2r + 1 runs where that is cheaper).
// Counts are sums of whole pixels, so no order of additions changes them.
#include "constantMedian.h"
#include "bitScan.h"
#include "stripes.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#if defined(__SSE2__) && !defined(TARSEL_SCALAR)
#include <emmintrin.h>
#endif

namespace tarsel::engine {
namespace {

constexpr int kGroups = 16;                   // coarse bins, each for kGroupLevels levels
constexpr int kGroupLevels = 16;              // fine bins a coarse bin stands for
constexpr int kBins = kGroups * kGroupLevels; // levels a histogram holds
constexpr int kCells = kGroups + kBins;       // a histogram: coarse bins, then fine bins

// Columns a stripe starts with: a stripe's runs cost 2r + 1 pixels a row to
// build, paid once for all its columns.
constexpr int kStripeColumns = 32;

// A run holds at most 2r + 1 pixels and a window at most (2r + 1)^2: bytes
// and 16-bit counts where those fit (every r up to 127), 32-bit otherwise.
// The narrow pair runs in SSE2 registers where there are any.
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

// The bin of 16 counts where the rank-th pixel (from 0) of theirs lies, with
// rank made the pixel's rank within that bin. The counts hold more than rank
// pixels.
template <class Count> inline int findBin(const Count* counts, int& rank)
{
    int bin = 0;
    while (rank >= static_cast<int>(counts[bin]))
        rank -= counts[bin++];
    return bin;
}

#if defined(__SSE2__) && !defined(TARSEL_SCALAR)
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

// Prefix sums of the counts against the rank, without a branch: the bin is
// the number of prefixes at or below rank. Counts and prefixes stay below
// 2^16 and are compared as signed after a flip of their top bit.
template <> inline int findBin(const std::uint16_t* counts, int& rank)
{
    const __m128i* c = reinterpret_cast<const __m128i*>(counts);
    __m128i a = _mm_loadu_si128(c), b = _mm_loadu_si128(c + 1);
    a = _mm_add_epi16(a, _mm_slli_si128(a, 2));
    b = _mm_add_epi16(b, _mm_slli_si128(b, 2));
    a = _mm_add_epi16(a, _mm_slli_si128(a, 4));
    b = _mm_add_epi16(b, _mm_slli_si128(b, 4));
    a = _mm_add_epi16(a, _mm_slli_si128(a, 8));
    b = _mm_add_epi16(b, _mm_slli_si128(b, 8));
    b = _mm_add_epi16(b, _mm_shuffle_epi32(_mm_shufflehi_epi16(a, 0xFF), 0xFF));
    const __m128i flip = _mm_set1_epi16(static_cast<short>(0x8000));
    const __m128i r = _mm_xor_si128(_mm_set1_epi16(static_cast<short>(rank)), flip);
    const __m128i aboveA = _mm_cmpgt_epi16(_mm_xor_si128(a, flip), r);
    const __m128i aboveB = _mm_cmpgt_epi16(_mm_xor_si128(b, flip), r);
    const unsigned above = static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(aboveA, aboveB)));
    const int bin = lowestSetBit(above);
    if (bin > 0) {
        alignas(16) std::uint16_t prefix[kGroupLevels];
        _mm_store_si128(reinterpret_cast<__m128i*>(prefix), a);
        _mm_store_si128(reinterpret_cast<__m128i*>(prefix) + 1, b);
        rank -= prefix[bin - 1];
    }
    return bin;
}
#endif

template <class Run> inline void addPixel(Run* run, int level)
{
    ++run[level / kGroupLevels];
    ++run[kGroups + level];
}

template <class Run> inline void removePixel(Run* run, int level)
{
    --run[level / kGroupLevels];
    --run[kGroups + level];
}

template <bool Masked, class Run, class Count> struct ConstantWorker {
    // Columns taken together at a stripe's start; the sweep itself goes one
    // column at a time.
    static constexpr int kMostLanes = kStripeColumns;
    int rows;
    std::vector<Run> runs;      // kCells per row: the row's run for the current column
    std::vector<int> runPixels; // masked: the valid pixels of each row's run
    Count window[kCells];       // the window's coarse bins, and its fine groups as of fineRow
    int fineRow[kGroups];       // the row at which each fine group of the window was right

    ConstantWorker(const Pass& p, int, int, int)
        : rows(p.I.rows), runs(static_cast<std::size_t>(p.I.rows) * kCells),
          runPixels(Masked ? static_cast<std::size_t>(p.I.rows) : 0)
    {
    }
    static std::size_t bytes(const Pass& p, int, int, int)
    {
        return static_cast<std::size_t>(p.I.rows) * (kCells * sizeof(Run) + (Masked ? sizeof(int) : 0));
    }

    Run* run(int y) { return runs.data() + static_cast<std::size_t>(y) * kCells; }

    void sweep(const Pass& p, int x0, int x1)
    {
        const int cols = p.I.cols, r = p.r;
        // The runs of column x0, built once; every later column moves them.
        for (int y = 0; y < rows; ++y) {
            const std::int32_t* levels = p.I.ptr<std::int32_t>(y);
            const std::uint8_t* valid = Masked ? p.mask.ptr<std::uint8_t>(y) : nullptr;
            Run* h = run(y);
            std::fill(h, h + kCells, Run(0));
            int n = 0;
            for (int x = std::max(0, x0 - r); x <= std::min(cols - 1, x0 + r); ++x)
                if (!Masked || valid[x]) {
                    addPixel(h, levels[x]);
                    ++n;
                }
            if (Masked)
                runPixels[static_cast<std::size_t>(y)] = n;
        }
        for (int x = x0; x < x1 && !p.stopped(); ++x)
            sweepColumn(p, x, x + 1 < x1);
    }

    // Row y's run of column x becomes that of column x + 1.
    void moveRun(const Pass& p, int x, int y)
    {
        const int leaving = x - p.r, entering = x + p.r + 1;
        const std::int32_t* levels = p.I.ptr<std::int32_t>(y);
        const std::uint8_t* valid = Masked ? p.mask.ptr<std::uint8_t>(y) : nullptr;
        Run* h = run(y);
        if (leaving >= 0 && (!Masked || valid[leaving])) {
            removePixel(h, levels[leaving]);
            if (Masked)
                --runPixels[static_cast<std::size_t>(y)];
        }
        if (entering < p.I.cols && (!Masked || valid[entering])) {
            addPixel(h, levels[entering]);
            if (Masked)
                ++runPixels[static_cast<std::size_t>(y)];
        }
    }

    // Brings the window's fine group g to row y: two runs a row from the row
    // it was right at, or afresh from the window's runs where those are fewer.
    void updateGroup(int g, int y, int r)
    {
        Count* fine = window + kGroups + g * kGroupLevels;
        const int offset = kGroups + g * kGroupLevels;
        if (2 * (y - fineRow[g]) > 2 * r + 1) {
            std::fill(fine, fine + kGroupLevels, Count(0));
            for (int j = std::max(0, y - r); j <= std::min(rows - 1, y + r); ++j)
                addCells(fine, run(j) + offset);
        } else {
            for (int j = fineRow[g] + 1; j <= y; ++j) {
                if (j + r < rows)
                    addCells(fine, run(j + r) + offset);
                if (j - r - 1 >= 0)
                    subtractCells(fine, run(j - r - 1) + offset);
            }
        }
        fineRow[g] = y;
    }

    // Sweeps column x; with move, also moves every run on to column x + 1,
    // each row as soon as no later step of this column reads it: the lowest
    // row a step y reads is y - 2r, as the catch-up of a group runs at most r
    // rows back from y.
    void sweepColumn(const Pass& p, int x, bool move)
    {
        const int r = p.r;
        // Without a mask every run of the column holds the same pixels.
        const int width = Masked ? 0 : std::min(p.I.cols - 1, x + r) - std::max(0, x - r) + 1;
        const int farBefore = -2 * r - 2; // a row from which every group is rebuilt
        std::fill(window, window + kGroups, Count(0));
        std::fill(fineRow, fineRow + kGroups, farBefore);
        int pixels = 0; // the window's valid pixels
        for (int y = 0; y <= std::min(r, rows - 1); ++y) {
            addCells(window, run(y));
            pixels += Masked ? runPixels[static_cast<std::size_t>(y)] : width;
        }
        for (int y = 0; y < rows; ++y) {
            // With every weight 1 an invalid centre keeps its level exactly
            // when its window holds no valid pixel; a valid one is its own.
            if (pixels > 0)
                p.result.ptr<std::int32_t>(y)[x] = median(y, r, pixels);
            if (y + r + 1 < rows) {
                addCells(window, run(y + r + 1));
                pixels += Masked ? runPixels[static_cast<std::size_t>(y + r + 1)] : width;
            }
            if (y - r >= 0) {
                subtractCells(window, run(y - r));
                pixels -= Masked ? runPixels[static_cast<std::size_t>(y - r)] : width;
            }
            if (move && y - 2 * r >= 0)
                moveRun(p, x, y - 2 * r);
        }
        if (move)
            for (int y = std::max(0, rows - 2 * r); y < rows; ++y)
                moveRun(p, x, y);
    }

    // The lowest level with more than (pixels - 1) / 2 of the window's pixels
    // below or at it, which is the sorted index (pixels - 1) / 2.
    int median(int y, int r, int pixels)
    {
        int rank = (pixels - 1) / 2;
        const int g = findBin(window, rank);
        updateGroup(g, y, r);
        return g * kGroupLevels + findBin(window + kGroups + g * kGroupLevels, rank);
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
