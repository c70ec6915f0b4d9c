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
#include "stripes.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarsel::engine {
namespace {

constexpr int kGroups = 16;                   // coarse bins, each for kGroupLevels levels
constexpr int kGroupLevels = 16;              // fine bins a coarse bin stands for
constexpr int kBins = kGroups * kGroupLevels; // levels a histogram holds
constexpr int kCells = kGroups + kBins;       // a histogram: coarse bins, then fine bins

// Columns a stripe starts with: a stripe's runs cost 2r + 1 pixels a row to
// build, paid once for all its columns.
constexpr int kStripeColumns = 32;

template <class Count> inline void addCells(Count* to, const Count* from)
{
    for (int i = 0; i < kGroupLevels; ++i)
        to[i] = static_cast<Count>(to[i] + from[i]);
}

template <class Count> inline void subtractCells(Count* to, const Count* from)
{
    for (int i = 0; i < kGroupLevels; ++i)
        to[i] = static_cast<Count>(to[i] - from[i]);
}

template <class Count> inline void addPixel(Count* run, int level)
{
    ++run[level / kGroupLevels];
    ++run[kGroups + level];
}

template <class Count> inline void removePixel(Count* run, int level)
{
    --run[level / kGroupLevels];
    --run[kGroups + level];
}

// Count is std::uint16_t where a window holds fewer than 2^16 pixels, and
// std::uint32_t otherwise.
template <bool Masked, class Count> struct ConstantWorker {
    // Columns taken together at a stripe's start; the sweep itself goes one
    // column at a time.
    static constexpr int kMostLanes = kStripeColumns;
    int rows;
    std::vector<Count> runs;    // kCells per row: the row's run for the current column
    std::vector<int> runPixels; // the valid pixels of each row's run
    Count window[kCells];       // the window's coarse bins, and its fine groups as of fineRow
    int fineRow[kGroups];       // the row at which each fine group of the window was right

    ConstantWorker(const Pass& p, int, int, int)
        : rows(p.I.rows), runs(static_cast<std::size_t>(p.I.rows) * kCells),
          runPixels(static_cast<std::size_t>(p.I.rows))
    {
    }
    static std::size_t bytes(const Pass& p, int, int, int)
    {
        return static_cast<std::size_t>(p.I.rows) * (kCells * sizeof(Count) + sizeof(int));
    }

    Count* run(int y) { return runs.data() + static_cast<std::size_t>(y) * kCells; }

    void sweep(const Pass& p, int x0, int x1)
    {
        const int cols = p.I.cols, r = p.r;
        // The runs of column x0, built once; every later column moves them.
        for (int y = 0; y < rows; ++y) {
            const std::int32_t* levels = p.I.ptr<std::int32_t>(y);
            const std::uint8_t* valid = Masked ? p.mask.ptr<std::uint8_t>(y) : nullptr;
            Count* h = run(y);
            std::fill(h, h + kCells, Count(0));
            int n = 0;
            for (int x = std::max(0, x0 - r); x <= std::min(cols - 1, x0 + r); ++x)
                if (!Masked || valid[x]) {
                    addPixel(h, levels[x]);
                    ++n;
                }
            runPixels[static_cast<std::size_t>(y)] = n;
        }
        for (int x = x0; x < x1 && !p.stopped(); ++x) {
            sweepColumn(p, x);
            if (x + 1 < x1)
                moveRuns(p, x);
        }
    }

    // The runs of column x become those of column x + 1.
    void moveRuns(const Pass& p, int x)
    {
        const int cols = p.I.cols, r = p.r;
        const int leaving = x - r, entering = x + r + 1;
        for (int y = 0; y < rows; ++y) {
            const std::int32_t* levels = p.I.ptr<std::int32_t>(y);
            const std::uint8_t* valid = Masked ? p.mask.ptr<std::uint8_t>(y) : nullptr;
            Count* h = run(y);
            int& n = runPixels[static_cast<std::size_t>(y)];
            if (leaving >= 0 && (!Masked || valid[leaving])) {
                removePixel(h, levels[leaving]);
                --n;
            }
            if (entering < cols && (!Masked || valid[entering])) {
                addPixel(h, levels[entering]);
                ++n;
            }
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

    void sweepColumn(const Pass& p, int x)
    {
        const int r = p.r;
        const int farBefore = -2 * r - 2; // a row from which every group is rebuilt
        std::fill(window, window + kGroups, Count(0));
        std::fill(fineRow, fineRow + kGroups, farBefore);
        int pixels = 0; // the window's valid pixels
        for (int y = 0; y <= std::min(r, rows - 1); ++y) {
            addCells(window, run(y));
            pixels += runPixels[static_cast<std::size_t>(y)];
        }
        for (int y = 0; y < rows; ++y) {
            // With every weight 1 an invalid centre keeps its level exactly
            // when its window holds no valid pixel; a valid one is its own.
            if (pixels > 0)
                p.result.ptr<std::int32_t>(y)[x] = median(y, r, pixels);
            if (y + r + 1 < rows) {
                addCells(window, run(y + r + 1));
                pixels += runPixels[static_cast<std::size_t>(y + r + 1)];
            }
            if (y - r >= 0) {
                subtractCells(window, run(y - r));
                pixels -= runPixels[static_cast<std::size_t>(y - r)];
            }
        }
    }

    // The lowest level with more than (pixels - 1) / 2 of the window's pixels
    // below or at it, which is the sorted index (pixels - 1) / 2.
    int median(int y, int r, int pixels)
    {
        int rank = (pixels - 1) / 2;
        int g = 0;
        while (rank >= static_cast<int>(window[g]))
            rank -= window[g++];
        updateGroup(g, y, r);
        const Count* fine = window + kGroups + g * kGroupLevels;
        int level = 0;
        while (rank >= static_cast<int>(fine[level]))
            rank -= fine[level++];
        return g * kGroupLevels + level;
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
    const bool narrow = windowPixels < (1LL << 16);
    if (masked && narrow)
        sweepAll<ConstantWorker<true, std::uint16_t>>(p, 0, kBins);
    else if (masked)
        sweepAll<ConstantWorker<true, std::uint32_t>>(p, 0, kBins);
    else if (narrow)
        sweepAll<ConstantWorker<false, std::uint16_t>>(p, 0, kBins);
    else
        sweepAll<ConstantWorker<false, std::uint32_t>>(p, 0, kBins);
}

} // namespace tarsel::engine
