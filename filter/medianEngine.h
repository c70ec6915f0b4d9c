// The median pass with its road made explicit, so the tests and the benchmark
// can run the level skipping on and off on the same data.
#pragma once

#include <opencv2/core.hpp>

#include <atomic>

namespace tarsel {

// Whether the cut search jumps over levels that hold no pixel of the window.
// The output is the same either way; automatic takes it for many levels.
enum class LevelSkipping { automatic, off, on };

// filterChannel with an optional mask (empty: every pixel valid) and the
// skipping chosen. A raised *stop (stop.h; null: never) ends the pass between
// groups of columns with tarsel::Stopped, I unchanged.
void filterChannel(cv::Mat& I, const cv::Mat& F, const cv::Mat& mask, float** WeightTable, int r, int nF,
                   int nI, LevelSkipping skipping, const std::atomic<bool>* stop = nullptr);

} // namespace tarsel
