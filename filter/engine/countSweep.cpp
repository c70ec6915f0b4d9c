// The count sweep, the road of tables whose every weight is 1: a plain median
// of each window. Its invariant: with every weight exactly 1 the ordered
// sweep's sums count pixels, and with fewer than 2^24 pixels in a window every
// one of them is exact in float (a step sum can reach 2^25, but it is even), so
// no rounding happens: the weighted difference is (pixels at or below the cut)
// - (pixels above), whatever the feature levels. The same cut, searches and
// result, on a histogram of intensity levels alone.
//
// With multiplicities (Pass::votes) a pixel of multiplicity m counts m times:
// the histogram holds sums of multiplicities, the median is that of the
// multiset, and the difference stays an exact integer. The ordered sweep's
// sums are then exact while a window's multiplicities add up to less than
// 2^24 (filterChannel takes this road only then), so the two still agree; the
// counts, at most 255 x the window pixels, fit 32 bits.
#include "countSweep.h"
#include "levelBitmap.h"
#include "stripes.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarsel::engine {
namespace {

// Columns of the plain-median sweep taken in lockstep: they read the same
// rows and write neighbouring results, so one row's cache lines and page serve
// them all. Counts add up in any order, so nothing else ties them.
constexpr int kCountLanes = 8;

// The plain median's cut search, from where the last pixel left the cut; the
// same steps as searchMedian with every weight 1, and with Skip the same jumps
// over empty levels.
template <bool Skip>
inline int searchCounts(const std::int32_t* counts, const std::uint64_t* occupied, int topLevel, int& cut,
                        long long& difference)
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

template <bool Masked, bool Skip, bool Votes> struct CountWorker {
    static constexpr int kMostLanes = kCountLanes;
    int nI;
    int laneCount;                       // kCountLanes, or 1 where those would not fit the budget
    std::size_t words;                   // bitmap words per lane
    std::vector<std::int32_t> hist;      // nI pixel counts per lane, all 0 between columns
    std::vector<std::uint64_t> occupied; // with Skip: the occupied levels of each lane

    CountWorker(const Pass&, int levelsI, int, int lanes)
        : nI(levelsI), laneCount(lanes), words((static_cast<std::size_t>(levelsI) + 63) / 64),
          hist(static_cast<std::size_t>(levelsI) * static_cast<std::size_t>(lanes), 0),
          occupied(Skip ? words * static_cast<std::size_t>(lanes) : 0, 0)
    {
    }
    static std::size_t bytes(const Pass&, int nI, int, int lanes)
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
        int validCount[K];       // masked: the multiplicities of the window's valid pixels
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
                const int m = Masked ? sign * Pass::multiplicity<Votes>(valid[xi]) : sign;
                for (int k = 0; k < K; ++k)
                    if (xi >= xLo[k] && xi <= xHi[k]) {
                        std::int32_t& n = counts[k][level];
                        if (Skip && n == 0)
                            setLevel(bits[k], level);
                        n += m;
                        if (Skip && n == 0)
                            clearLevel(bits[k], level);
                        difference[k] += level <= cut[k] ? m : -m;
                        if (Masked)
                            validCount[k] += m;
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

} // namespace

void sweepCounts(const Pass& p, int nI)
{
    const bool masked = !p.mask.empty();
    if (p.skip) {
        if (masked && p.votes)
            sweepAll<CountWorker<true, true, true>>(p, 0, nI);
        else if (masked)
            sweepAll<CountWorker<true, true, false>>(p, 0, nI);
        else
            sweepAll<CountWorker<false, true, false>>(p, 0, nI);
    } else {
        if (masked && p.votes)
            sweepAll<CountWorker<true, false, true>>(p, 0, nI);
        else if (masked)
            sweepAll<CountWorker<true, false, false>>(p, 0, nI);
        else
            sweepAll<CountWorker<false, false, false>>(p, 0, nI);
    }
}

} // namespace tarsel::engine
