// The cut behind quantizeIntensity, with what the bisection found, so the tests
// can check the width itself and not only the levels it produces.
#pragma once

#include <opencv2/core.hpp>

namespace tarsel {

struct IntensityCut {
    float width = 0.0f; // the group width of the final grouping
    int trials = 0;     // bisection trials run (0 when the initial width was kept)
    int levels = 0;     // levels made, 1..nI
};

// quantizeIntensity, returning the width, the trial count and the level count.
IntensityCut cutIntensityLevels(float* LevelValues, const cv::Mat& input, cv::Mat& output, int nI);

} // namespace tarsel
