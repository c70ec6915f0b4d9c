// The entry of the constant-time plain median (constantMedian.cpp), the road
// of tables whose every weight is 1 with up to 256 intensity levels, each
// pixel of weight 1 (no multiplicities).
#pragma once

#include "pass.h"

namespace tarsel::engine {

// Whether the road serves nI intensity levels and windows of up to
// windowPixels pixels.
bool constantMedianTakes(int nI, long long windowPixels);

// Sweeps every column of the pass p, whose windows hold at most windowPixels
// pixels.
void sweepConstant(const Pass& p, long long windowPixels);

} // namespace tarsel::engine
