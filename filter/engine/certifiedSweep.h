// The entry of the certified sweep (certifiedSweep.cpp) and the test of
// whether a pass may take it: the bound's preconditions (certifiedBound.h)
// and the sizes up to which it pays.
#pragma once

#include "medianEngine.h"
#include "pass.h"

namespace tarsel::engine {

// Whether the certified sweep takes a pass with this table, these levels and
// windows of windowWeight (the most a window's multiplicities add up to: its
// pixels, times the largest multiplicity with votes): its bound holds for
// them (boundHolds) and its row scans cost less than the ordered sweep's
// lists.
bool certifiedSweepTakes(float** WeightTable, int nF, int nI, long long windowWeight);

// Whether a certified pass asked for `sums` forms them in vector registers,
// on this processor.
bool certifiedVectorSums(VectorSums sums, int nF);

// Settles which width of the vector sums serves this process (a timing of
// about 2 ms, once a process) on a thread of its own, so that it runs while
// the caller prepares its passes rather than inside the first one, which
// waits for it where it is not done by then. On one worker, or where no
// thread can be started, the first pass settles it as before.
void settleSumsAhead();

// Sweeps every column of the pass p; the table must be one that
// certifiedSweepTakes accepts.
void sweepCertified(const Pass& p, int nF, int nI, long long windowWeight);

} // namespace tarsel::engine
