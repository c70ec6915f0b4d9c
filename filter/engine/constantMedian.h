// The entry of the constant-time plain median (constantMedian.cpp), the road
// of tables whose every weight is 1 with up to 256 intensity levels, each
// pixel of weight 1 (no multiplicities).
#pragma once

#include "pass.h"

namespace tarsel::engine {

// Whether the road serves nI intensity levels and windows of up to
// windowPixels pixels.
bool constantMedianTakes(int nI, long long windowPixels);

// Where the sweep keeps a window's totals: in the widest vector registers the
// processor has (AVX2 where it has it), or in the baseline's (SSE2 on x86-64,
// plain integers elsewhere and under TARSEL_SCALAR). Every choice gives the
// same bits, as the totals are whole numbers.
enum class ConstantCells { widest, baseline };

// Sweeps every column of the pass p, whose windows hold at most windowPixels
// pixels.
void sweepConstant(const Pass& p, long long windowPixels, ConstantCells cells = ConstantCells::widest);

// The registers ConstantCells::widest uses on this processor, by name.
const char* constantCellsInUse();

} // namespace tarsel::engine
