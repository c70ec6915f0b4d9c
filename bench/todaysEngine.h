// The engine before the certified sweep, for side-by-side timing.
#pragma once

#include <opencv2/core.hpp>

namespace todays {

void filterChannel(cv::Mat& I, const cv::Mat& F, float** WeightTable, int r, int nF, int nI);

} // namespace todays
