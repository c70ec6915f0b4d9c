// The one entry of the baseline module: the engine of an earlier commit,
// built from that commit's own sources (bench/CMakeLists.txt), reached through
// its Tarsel.h. Every other symbol of the module stays hidden, so the
// baseline's functions never meet the current library's of the same names.
#include "Tarsel.h"

extern "C" __attribute__((visibility("default"))) void
tarselBaselineFilterChannel(cv::Mat& I, const cv::Mat& F, float** WeightTable, int r, int nF, int nI)
{
    filterChannel(I, F, WeightTable, r, nF, nI);
}
