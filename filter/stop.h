// Stopping a long call from another thread: the entries below take a flag that
// the caller may raise at any time. The passes look at it between groups of
// columns and the pipeline before every pass, never inside the per-pixel
// loops, so a raised flag ends the call within one group of columns.
#pragma once

#include "holeFill.h"
#include "tarsel/tarsel.h"

#include <atomic>
#include <cstdio>
#include <functional>
#include <string>

#include <opencv2/core.hpp>

namespace tarsel {

// tarsel::Stopped (tarsel/tarsel.h) is thrown by a call that saw its stop flag
// raised. Whatever the call was to replace is left as it was, and everything
// it allocated is released.

inline bool stopRaised(const std::atomic<bool>* stop)
{
    return stop && stop->load(std::memory_order_relaxed);
}

// weightedMedianFilter of Tarsel.h with an optional mask (empty: every pixel
// valid), stopped by *stop (which may be null: never stopped). The pass itself
// takes the flag through tarsel::filterChannel of medianEngine.h.
cv::Mat weightedMedianFilter(const cv::Mat& I, const cv::Mat& F, const cv::Mat& mask, int r, int nI, int nF,
                             float sigma, int iter, std::string weightType, std::FILE* console,
                             const std::atomic<bool>* stop);

// The same with the pass lines handed, piece by piece, to progress (which may
// be empty: no lines) instead of written to a file.
using Progress = std::function<void(const std::string& text)>;
cv::Mat weightedMedianFilter(const cv::Mat& I, const cv::Mat& F, const cv::Mat& mask, int r, int nI, int nF,
                             float sigma, int iter, std::string weightType, const Progress& progress,
                             const std::atomic<bool>* stop);

// What the library API asks of the pipeline beyond the functions of
// Tarsel.h; the defaults are those functions' own behaviour.
struct PipelineRules {
    HoleRules holes;
    // Float channels: the bisection's tolerance follows the channel's range
    // (intensityLevels.h) instead of the absolute one of quantizeIntensity.
    bool relativeTolerance = false;
    // Empty, or CV_8U of I's size: each pixel's multiplicity, 0 exactly where
    // mask is 0, so that a pixel's vote is its weight times it. With a growing
    // fill a filled pixel votes once (passVotes).
    cv::Mat votes;
};
cv::Mat weightedMedianFilter(const cv::Mat& I, const cv::Mat& F, const cv::Mat& mask, int r, int nI, int nF,
                             float sigma, int iter, std::string weightType, const Progress& progress,
                             const std::atomic<bool>* stop, const PipelineRules& rules);

} // namespace tarsel
