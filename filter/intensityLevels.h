// The cut behind quantizeIntensity, with what the bisection found, so the tests
// can check the width itself and not only the levels it produces; and the
// finiteness test that the pipeline shares with it.
#pragma once

#include <opencv2/core.hpp>

namespace tarsel {

struct IntensityCut {
    double width = 0.0; // the group width of the final grouping (a float unless the range is wider)
    int trials = 0;     // bisection trials run (0 when the initial width was kept)
    int levels = 0;     // levels made, 1..nI
};

// When the width's bisection stops: absolute, once the bracket is at most 1e-5
// wide, as quantizeIntensity has it; relative, once it is at most
// 1e-5 x min(1, range) wide, so that a channel whose range is below 1 is cut
// as finely, for its range, as one of range 1. A channel of range 1 or more
// gets the same levels either way.
enum class Tolerance { absolute, relative };

// quantizeIntensity, returning the width, the trial count and the level count.
IntensityCut cutIntensityLevels(float* LevelValues, const cv::Mat& input, cv::Mat& output, int nI,
                                Tolerance tolerance = Tolerance::absolute);

// The same over the valid pixels only (mask: CV_8U, one channel, the size of
// input, non-zero where valid): the levels, their values and the NaN check
// come from the valid pixels alone, and every invalid pixel gets the level
// just past the last, levels (0 when no pixel is valid). LevelValues needs no
// room for that level.
IntensityCut cutIntensityLevels(float* LevelValues, const cv::Mat& input, const cv::Mat& mask,
                                cv::Mat& output, int nI, Tolerance tolerance = Tolerance::absolute);

// Whether every element of the 2-D CV_32F matrix (any channel count) is finite.
bool allFinite(const cv::Mat& floats);

} // namespace tarsel
