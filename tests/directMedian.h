// The weighted median straight from its definition, for checking the engine
// and as the baseline of the benchmarks: for every pixel, scan the clipped
// window, add each neighbour's weight to its level, and take the lowest level k
// at which the weight at or below k is at least the weight above k. With a
// mask (CV_8U, non-zero where valid) only valid neighbours count, and a pixel
// whose window weighs nothing keeps its level. With votes (CV_8U, each byte
// its pixel's multiplicity, 0 invalid) in place of a mask, each neighbour
// weighs its weight times its multiplicity: the median of the multiset in
// which a pixel of multiplicity m stands m times.
#pragma once

#include <opencv2/core.hpp>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace direct {

// Per-level weights of the window around (y, x), summed in double.
inline double windowWeights(const cv::Mat& I, const cv::Mat& F, float** WeightTable, int r, int y, int x,
                            std::vector<double>& levelWeight, const cv::Mat& mask = cv::Mat(),
                            bool votes = false)
{
    std::fill(levelWeight.begin(), levelWeight.end(), 0.0);
    const float* w = WeightTable[F.at<std::int32_t>(y, x)];
    const int y0 = std::max(0, y - r), y1 = std::min(I.rows - 1, y + r);
    const int x0 = std::max(0, x - r), x1 = std::min(I.cols - 1, x + r);
    double total = 0.0;
    for (int yy = y0; yy <= y1; ++yy) {
        const std::int32_t* levels = I.ptr<std::int32_t>(yy);
        const std::int32_t* features = F.ptr<std::int32_t>(yy);
        const std::uint8_t* valid = mask.empty() ? nullptr : mask.ptr<std::uint8_t>(yy);
        for (int xx = x0; xx <= x1; ++xx) {
            if (valid && !valid[xx])
                continue;
            const double weight = static_cast<double>(w[features[xx]]) * (votes ? valid[xx] : 1);
            levelWeight[levels[xx]] += weight;
            total += weight;
        }
    }
    return total;
}

// B(k) = (weight at or below k) - (weight above k) for k = -1 .. nI-1, index k+1.
inline std::vector<double> balances(const std::vector<double>& levelWeight, double total)
{
    std::vector<double> b(levelWeight.size() + 1);
    double below = 0.0;
    b[0] = -total;
    for (std::size_t k = 0; k < levelWeight.size(); ++k) {
        below += levelWeight[k];
        b[k + 1] = below - (total - below);
    }
    return b;
}

// The lowest level k with B(k) >= 0.
inline int medianLevel(const std::vector<double>& levelWeight, double total)
{
    double below = 0.0;
    const int nI = static_cast<int>(levelWeight.size());
    for (int k = 0; k < nI; ++k) {
        below += levelWeight[k];
        if (below >= total - below)
            return k;
    }
    return nI - 1;
}

// The filtered intensity index image (CV_32S) of one pass; with votes, mask
// holds the multiplicities.
inline cv::Mat weightedMedian(const cv::Mat& I, const cv::Mat& F, float** WeightTable, int r, int nI,
                              const cv::Mat& mask = cv::Mat(), bool votes = false)
{
    cv::Mat result(I.size(), CV_32S);
    std::vector<double> levelWeight(static_cast<std::size_t>(nI));
    for (int y = 0; y < I.rows; ++y)
        for (int x = 0; x < I.cols; ++x) {
            const double total = windowWeights(I, F, WeightTable, r, y, x, levelWeight, mask, votes);
            result.at<std::int32_t>(y, x) =
                total > 0.0 ? medianLevel(levelWeight, total) : I.at<std::int32_t>(y, x);
        }
    return result;
}

// Whether the engine's level e at (y, x) is the direct median or differs from
// it only where the balance at the boundary is within tolerance * total of 0.
inline bool agreesWithinRounding(const cv::Mat& I, const cv::Mat& F, float** WeightTable, int r, int nI,
                                 int y, int x, int e, double tolerance, const cv::Mat& mask = cv::Mat(),
                                 bool votes = false)
{
    std::vector<double> levelWeight(static_cast<std::size_t>(nI));
    const double total = windowWeights(I, F, WeightTable, r, y, x, levelWeight, mask, votes);
    const int d = total > 0.0 ? medianLevel(levelWeight, total) : I.at<std::int32_t>(y, x);
    if (e == d)
        return true;
    if (e < 0 || e >= nI)
        return false;
    const std::vector<double> b = balances(levelWeight, total);
    // e > d: the engine took B(e-1) for negative; e < d: it took B(e) for >= 0.
    const double boundary = e > d ? b[static_cast<std::size_t>(e)] : b[static_cast<std::size_t>(e) + 1];
    return std::abs(boundary) <= tolerance * total;
}

} // namespace direct
