// Fixtures of the engine tests: a weight table filled by hand, and random
// intensity index images.
#pragma once

#include <opencv2/core.hpp>

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace testSupport {

// An nF x nF table in the layout quantizeFeature makes, released on scope exit.
struct Table {
    std::vector<float> cells;
    std::vector<float*> rows;
    explicit Table(int nF) : cells(static_cast<std::size_t>(nF) * nF), rows(static_cast<std::size_t>(nF))
    {
        for (int a = 0; a < nF; ++a)
            rows[a] = cells.data() + static_cast<std::size_t>(a) * nF;
    }
    float** get() { return rows.data(); }
};

// An index image whose every pixel is one of levels, drawn uniformly.
inline cv::Mat randomLevels(std::mt19937& rng, int rows, int cols, const std::vector<int>& levels)
{
    cv::Mat m(rows, cols, CV_32S);
    std::uniform_int_distribution<std::size_t> pick(0, levels.size() - 1);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x)
            m.at<std::int32_t>(y, x) = levels[pick(rng)];
    return m;
}

// The levels 0..n-1.
inline std::vector<int> firstLevels(int n)
{
    std::vector<int> levels;
    for (int i = 0; i < n; ++i)
        levels.push_back(i);
    return levels;
}

} // namespace testSupport
