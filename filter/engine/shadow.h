// The shadow of a certified column. Its invariant: a shadow is the ordered
// sweep of its column, replayed from the cuts the certified sweep recorded.
// Every pixel before the one it decides goes through the same crossings, in
// the same order, and the same slides as in the ordered sweep, so its lists,
// and with them every rounded sum, are the ordered sweep's. It is made and
// brought forward only when a pixel's sign cannot be certified.
#pragma once

#include "orderedSweep.h"
#include "pass.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tarsel::engine {

// The ordered state of one column, brought forward only when a pixel needs it.
// `next` is the pixel whose search it has yet to run (-1: not started); its
// window is that pixel's and its cut the one the pixel before it left.
template <class Link> struct Shadow {
    std::unique_ptr<PassState<Link>> state;
    int next = -1;
    std::vector<int> cutAfter; // the cut each pixel of the column left
};

// The ordered sweep's decision at pixel y of column x: the level it writes, or
// -1 when it keeps the input level. The shadow first replays every pixel
// before y: the crossings that pixel's search made, in its order (a search
// crosses each level between the old cut and the new one once, upwards or
// downwards), then the slide.
template <bool Masked, bool Votes, class Link>
int shadowDecides(const Pass& p, Shadow<Link>& sh, int x, int y, int nI, int nF)
{
    if (!sh.state)
        sh.state.reset(new PassState<Link>(nI, nF));
    PassState<Link>& s = *sh.state;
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
            const int m = Masked ? Pass::multiplicity<Votes>(valid[xi]) : 1;
            if (entering)
                addPixel<Masked, false>(s, levels[xi], features[xi], m);
            else
                removePixel<Masked, false>(s, levels[xi], features[xi], m);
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
    PassState<Link>* one[1] = {&s};
    float sum[1];
    balanceSums<1>(one, sum);
    if (Masked && !p.mask.ptr<std::uint8_t>(y)[x] && keepsLevel(s, sum[0]))
        return -1;
    return searchMedian<false>(s, sum[0]);
}

} // namespace tarsel::engine
