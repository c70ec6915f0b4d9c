// The entry of the count sweep (countSweep.cpp), the road of tables whose
// every weight is 1. Its windows must hold fewer than 2^24 pixels, where the
// ordered sweep's sums of ones are exact.
#pragma once

#include "pass.h"

namespace tarsel::engine {

// Sweeps every column of the pass p over nI intensity levels.
void sweepCounts(const Pass& p, int nI);

} // namespace tarsel::engine
