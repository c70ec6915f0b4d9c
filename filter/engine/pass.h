// The inputs of one pass, shared by every road and every worker: all of them
// stay as they are for the whole pass, and a worker writes only the columns
// of `result` that its stripe sweeps, so workers share nothing they write.
#pragma once

#include "medianEngine.h"
#include "prefetch.h"
#include "stop.h"
#include "workspace.h"

#include <opencv2/core.hpp>

#include <atomic>
#include <cstdint>

namespace tarsel::engine {

class ShadowStore;

struct Pass {
    const cv::Mat& I;
    const cv::Mat& F;
    const cv::Mat& mask; // CV_8U, non-zero where valid; read by masked sweeps only
    float** WeightTable;
    int r;
    bool countFeatures; // the table has a weight that is not > 0
    cv::Mat& result;
    const std::atomic<bool>* stop; // looked at between groups of columns; may be null
    PassCounts* counts;            // null, or where the roads count what they did
    bool skip;                     // whether the cut search jumps over empty levels
    bool vectorSums;               // whether the certified sweep sums in vector registers
    // Whether each byte of the mask is its pixel's multiplicity (0: invalid),
    // its vote counting that many times; otherwise a valid pixel counts once.
    // Multiplicities are whole numbers, so every count stays an exact integer:
    // a sum of multiplicities in place of a number of pixels.
    bool votes;
    // Where the pass's workers and result are kept for the caller's next pass;
    // may be null (workspace.h).
    Workspace* workspace = nullptr;
    // The certified sweep's packing of I and F into one cell index a pixel
    // (certifiedSweep.cpp), made once for the pass; null on every other road.
    const cv::Mat* cells = nullptr;
    // Whether result already holds I's levels where the sweeps start (the
    // certified sweep copies them as it packs the cells, rows in parallel);
    // otherwise each unit of columns copies its own first (stripes.h).
    bool resultHoldsInput = false;
    // Its weight rows in fixed point, where it sums that way: the limbs of row
    // a at fixedLimbs + 2 * a * fixedStride (hi, then lo), its unit fixedUnit[a].
    const std::int16_t* fixedLimbs = nullptr;
    const double* fixedUnit = nullptr;
    int fixedStride = 0;
    // Where its columns take their shadow states from and give them back to
    // (shadow.h); null on every other road.
    ShadowStore* shadows = nullptr;

    bool stopped() const { return stopRaised(stop); }

    // The multiplicity of a pixel whose mask byte is v, v != 0.
    template <bool Votes> static int multiplicity(std::uint8_t v) { return Votes ? v : 1; }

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

} // namespace tarsel::engine
