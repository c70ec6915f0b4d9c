// Stopping a long call from another thread: the entries below take a flag that
// the caller may raise at any time. The passes look at it between groups of
// columns and the pipeline before every pass, never inside the per-pixel
// loops, so a raised flag ends the call within one group of columns.
#pragma once

#include <atomic>
#include <cstdio>
#include <stdexcept>
#include <string>

#include <opencv2/core.hpp>

namespace tarsel {

// Thrown by a call that saw its stop flag raised. Whatever the call was to
// replace is left as it was, and everything it allocated is released.
struct Stopped : std::runtime_error {
    Stopped() : std::runtime_error("stopped") {}
};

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

} // namespace tarsel
