// The entry of the certified sweep (certifiedSweep.cpp) and the test of
// whether a pass may take it: the bound's preconditions (certifiedBound.h)
// and the sizes up to which it pays.
#pragma once

#include "medianEngine.h"
#include "pass.h"

#include <future>
#include <vector>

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
// waits for it where it is not done by then. The future that it returns
// waits for that thread when it goes, so a caller that holds it until its
// passes end leaves no thread behind (none that a later fork could find
// holding the timing half done). On one worker, for every call after the
// first, or where no thread can be started, it returns no future and the
// first pass settles the width as before.
std::future<void> settleSumsAhead();

// Sweeps every column of the pass p; the table must be one that
// certifiedSweepTakes accepts.
void sweepCertified(const Pass& p, int nF, int nI, long long windowWeight);

// Sweeps every column of the `count` passes in one parallel region, each
// pass as sweepCertified sweeps it alone. The passes share their size,
// radius, flags, feature image, mask and table, and differ only in their
// levels and results. A pass's result may be its levels' own image: the
// sweep reads the levels only as it packs them. Where `busy` is not null and
// count > 1, it gets the seconds the workers spent on each pass.
void sweepCertified(const Pass* passes, int count, int nF, int nI, long long windowWeight,
                    std::vector<double>* busy);

} // namespace tarsel::engine
