// The ordered sweep of whole columns, the road of general tables (a weight
// not finite or below 0, or too many levels for the certified sweep): each
// column's sequence of updates is exactly the one orderedSweep.h states, so
// its sums are the rounded sums of the definition's order.
#include "orderedSweep.h"
#include "stripes.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

namespace tarsel::engine {
namespace {

// Sweeps the K columns x0..x0+K-1 in lockstep, state k for column x0+k. Each
// column sees exactly the sequence of updates of a sweep on its own.
template <int K, bool Masked, bool Skip, bool Votes, class Link>
void sweepColumns(const Pass& p, PassState<Link>* const* s, int x0)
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
            const int m = Masked ? Pass::multiplicity<Votes>(valid[xi]) : 1;
            for (int k = 0; k < K; ++k)
                if (xi >= xLo[k] && xi <= xHi[k])
                    addPixel<Masked, Skip>(*s[k], levels[xi], features[xi], m);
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
            const int m = Masked ? Pass::multiplicity<Votes>(valid[xi]) : 1;
            for (int k = 0; k < K; ++k)
                if (xi >= xLo[k] && xi <= xHi[k])
                    removePixel<Masked, Skip>(*s[k], levels[xi], features[xi], m);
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
constexpr int kOrderedLanes = 2;

// The states of one worker, one per lane: kOrderedLanes of them, or one where a
// worker with kOrderedLanes would not fit the working budget on its own.
template <bool Masked, bool Skip, bool Votes, class Link> struct JointWorker {
    static constexpr int kMostLanes = kOrderedLanes;
    std::vector<std::unique_ptr<PassState<Link>>> lanes;
    PassState<Link>* lane[kOrderedLanes] = {};

    JointWorker(const Pass&, int nI, int nF, int laneCount)
    {
        for (int k = 0; k < laneCount; ++k) {
            lanes.emplace_back(new PassState<Link>(nI, nF));
            lane[k] = lanes.back().get();
        }
    }
    static std::size_t bytes(const Pass&, int nI, int nF, int laneCount)
    {
        return static_cast<std::size_t>(laneCount) * PassState<Link>::bytes(nI, nF);
    }

    void sweep(const Pass& p, int x, int x1)
    {
        if (lanes.size() == kOrderedLanes)
            for (; x + kOrderedLanes <= x1 && !p.stopped(); x += kOrderedLanes)
                sweepColumns<kOrderedLanes, Masked, Skip, Votes>(p, lane, x);
        for (; x < x1 && !p.stopped(); ++x)
            sweepColumns<1, Masked, Skip, Votes>(p, lane, x);
    }
};

// Links of 16 bits where they hold every feature level.
template <bool Masked, bool Skip, bool Votes> void sweepWithLinks(const Pass& p, int nF, int nI)
{
    if (nF <= std::numeric_limits<std::uint16_t>::max() + 1)
        sweepAll<JointWorker<Masked, Skip, Votes, std::uint16_t>>(p, nF, nI);
    else
        sweepAll<JointWorker<Masked, Skip, Votes, std::int32_t>>(p, nF, nI);
}

template <bool Masked, bool Skip> void sweepWithSkip(const Pass& p, int nF, int nI)
{
    if (Masked && p.votes)
        sweepWithLinks<Masked, Skip, true>(p, nF, nI);
    else
        sweepWithLinks<Masked, Skip, false>(p, nF, nI);
}

} // namespace

void sweepOrdered(const Pass& p, int nF, int nI)
{
    const bool masked = !p.mask.empty();
    if (p.skip) {
        if (masked)
            sweepWithSkip<true, true>(p, nF, nI);
        else
            sweepWithSkip<false, true>(p, nF, nI);
    } else {
        if (masked)
            sweepWithSkip<true, false>(p, nF, nI);
        else
            sweepWithSkip<false, false>(p, nF, nI);
    }
}

} // namespace tarsel::engine
