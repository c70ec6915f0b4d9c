// The colour branch of quantizeFeature. Colours are coarsened to their top six
// bits per channel (a cell of the 64 x 64 x 64 colour grid); the distinct
// occupied cells, each counted once however many pixels it holds, are grouped by
// k-means into at most nF clusters; a pixel's feature level is the cluster of
// its cell, and the weights come from the cluster centres in cell units.
#include "Tarsel.h"
#include "weights.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

namespace tarsel {

namespace {

constexpr int kCellSteps = 64;
constexpr int kCellCount = kCellSteps * kCellSteps * kCellSteps;

// Per cell number: first 0 or 1 for occupancy, then the cell's cluster label.
// Kept for the thread's life rather than allocated per call, and one per
// thread so that calls on different threads cannot mix their labels. Every
// call clears it first, so its content between calls means nothing. It is
// made on the thread's first colour call: a thread_local array itself would
// be zeroed into every thread the process starts, the engine's workers too.
thread_local std::unique_ptr<std::int32_t[]> colourGridCells;

// First coordinate slowest, third fastest: ascending cell number is grid order.
inline int cellNumber(const std::uint8_t* pixel)
{
    return (pixel[0] >> 2) * (kCellSteps * kCellSteps) + (pixel[1] >> 2) * kCellSteps + (pixel[2] >> 2);
}

// Rounded twice on purpose: the squared length to float, then its root.
float centreNorm(const float* a)
{
    const double a0 = a[0], a1 = a[1], a2 = a[2];
    const float squared = static_cast<float>(a0 * a0 + a1 * a1 + a2 * a2);
    return static_cast<float>(std::sqrt(static_cast<double>(squared)));
}

// Colour weight of the centres a and b (rows of clusterCentres) with lengths
// normA and normB. The differences are rounded to float before they are used;
// sums, products and quotients stay double until the weight is stored.
float colourWeight(int weightIndex, const float* a, const float* b, float normA, float normB, float s,
                   float k)
{
    double D = 0.0, absSum = 0.0;
    for (int m = 0; m < 3; ++m) {
        const double delta = static_cast<float>(static_cast<double>(a[m]) - b[m]);
        D += delta * delta;
        absSum += std::abs(delta);
    }
    const double sd = s;
    switch (weightIndex) {
    case 0: {
        // The exponent is rounded to float before exp, as the factor k was.
        const float t = static_cast<float>(-(D * static_cast<double>(k)));
        return static_cast<float>(std::exp(static_cast<double>(t)));
    }
    case 1:
        return D <= sd * sd ? 1.0f : 0.0f;
    case 2:
        return static_cast<float>(1.0 / (absSum + sd));
    case 3:
        return static_cast<float>(1.0 / (D + sd * sd));
    case 4: {
        // A length is 0 only for the centre (0, 0, 0), which has no direction:
        // it is like itself and unlike every other centre.
        if (normA == 0.0f || normB == 0.0f)
            return normA == normB ? 1.0f : 0.0f;
        const double dot = static_cast<double>(a[0]) * b[0] + static_cast<double>(a[1]) * b[1] +
                           static_cast<double>(a[2]) * b[2];
        return static_cast<float>(dot / (static_cast<double>(normA) * normB));
    }
    case 5: {
        double low = 0.0, high = 0.0;
        for (int m = 0; m < 3; ++m) {
            low += std::min(a[m], b[m]);
            high += std::max(a[m], b[m]);
        }
        // Only two centres at (0, 0, 0) give 0/0; equal colours weigh 1. Any
        // other pair with one zero centre gives 0 by the formula.
        if (high == 0.0)
            return 1.0f;
        return static_cast<float>(low / high);
    }
    default: // "off"
        return 1.0f;
    }
}

} // namespace

void quantizeColourFeature(cv::Mat& F, int& nF, float**& WeightTable, float sigma, int weightIndex,
                           const std::string& weightType)
{
    // k-means needs at least one cluster and one sample.
    if (F.depth() != CV_8U || F.channels() != 3)
        throw std::invalid_argument("the colour feature image must be 8-bit with three channels");
    if (nF < 1)
        throw std::invalid_argument("feature levels (-nF) " + std::to_string(nF) +
                                    " is too small for a colour feature image: use 1 or more");
    if (F.empty())
        throw std::invalid_argument("the colour feature image has no pixels");

    if (!colourGridCells)
        colourGridCells.reset(new std::int32_t[kCellCount]);
    std::int32_t* const colourGrid = colourGridCells.get();
    std::fill(colourGrid, colourGrid + kCellCount, 0);
    int cellCount = 0;
    for (int y = 0; y < F.rows; ++y) {
        const std::uint8_t* pixel = F.ptr<std::uint8_t>(y);
        for (int x = 0; x < F.cols; ++x, pixel += 3) {
            std::int32_t& cell = colourGrid[cellNumber(pixel)];
            if (cell == 0) {
                cell = 1;
                ++cellCount;
            }
        }
    }
    // Never more clusters than samples.
    const int levels = std::min(nF, cellCount);

    cv::Mat cellCoords(cellCount, 3, CV_32F);
    for (int cell = 0, n = 0; cell < kCellCount; ++cell) {
        if (colourGrid[cell] == 0)
            continue;
        float* row = cellCoords.ptr<float>(n++);
        row[0] = static_cast<float>(cell / (kCellSteps * kCellSteps));
        row[1] = static_cast<float>(cell / kCellSteps % kCellSteps);
        row[2] = static_cast<float>(cell % kCellSteps);
    }

    // A maximum count of 0 and an accuracy of 10000 cells let k-means stop after
    // the fewest iterations OpenCV runs. Its random choices come from OpenCV's
    // default generator, which is never seeded or reset here.
    // k-means reads a matrix of one row as that many one-dimensional samples,
    // so a single cell would become three samples and a 1 x 1 centre. As one
    // three-channel column, every row is one sample of three coordinates.
    cv::Mat cellLabels, clusterCentres;
    cv::kmeans(cellCoords.reshape(3), levels, cellLabels, cv::TermCriteria(3, 0, 10000.0), 1,
               cv::KMEANS_PP_CENTERS, clusterCentres);
    CV_Assert(clusterCentres.rows == levels && clusterCentres.cols == 3 && clusterCentres.type() == CV_32F &&
              cellLabels.total() == static_cast<std::size_t>(cellCount));

    // Label 0 makes a cell read as empty again; only occupied cells are read
    // from here on, so that does not matter.
    for (int cell = 0, n = 0; cell < kCellCount; ++cell)
        if (colourGrid[cell] != 0)
            colourGrid[cell] = cellLabels.at<std::int32_t>(n++);

    cv::Mat index(F.rows, F.cols, CV_32S);
    for (int y = 0; y < F.rows; ++y) {
        const std::uint8_t* pixel = F.ptr<std::uint8_t>(y);
        std::int32_t* level = index.ptr<std::int32_t>(y);
        for (int x = 0; x < F.cols; ++x, pixel += 3)
            level[x] = colourGrid[cellNumber(pixel)];
    }

    // sigma is on the 8-bit scale, the centres in cells of 4 byte values.
    const float gridSigma = static_cast<float>(static_cast<double>(sigma) * 0.00390625 * 64.0);
    const float k = expFactor(gridSigma);
    std::unique_ptr<float[]> centreNorms(new float[static_cast<std::size_t>(levels)]);
    for (int i = 0; i < levels; ++i)
        centreNorms[i] = centreNorm(clusterCentres.ptr<float>(i));

    float** table = buildWeightTable(
        levels,
        [&](int i, int j) {
            return colourWeight(weightIndex, clusterCentres.ptr<float>(i), clusterCentres.ptr<float>(j),
                                centreNorms[i], centreNorms[j], gridSigma, k);
        },
        weightType, sigma);

    nF = levels;
    WeightTable = table;
    F = index;
}

} // namespace tarsel
