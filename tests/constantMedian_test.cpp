// The column histograms of the plain median must give the step-by-step
// pass's lower median of the valid pixels on every shape: borders where the
// runs and windows are clipped, radii beyond the image, single rows and
// columns, images whose median jumps between coarse bins (so groups are caught
// up and rebuilt), holes, and windows wide enough for the 32-bit counts; in
// the widest registers the processor has and in the baseline's; with one
// worker, whose stripes hand their runs on, and with several, whose stripes
// also start afresh.
#include "Tarsel.h"
#include "engine/constantMedian.h"
#include "engineFixtures.h"
#include "medianEngine.h"
#include "referenceEngine.h"

#include <gtest/gtest.h>

#include <opencv2/core/utility.hpp>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>

namespace {

using tarsel::LevelSkipping;
using tarsel::PlainSweep;
using tarsel::Road;
using testSupport::expectSame;
using testSupport::Table;
using testSupport::ThreadCount;

enum class Picture { noise, blocks, steps };
enum class Holes { none, scattered, block, all };

// Noise over all levels; blocks of narrow noise on far-apart levels, whose
// medians jump across coarse bins at every block edge; and a ramp of levels
// down the rows, whose median walks through every bin.
cv::Mat picture(std::mt19937& rng, int rows, int cols, int nI, Picture kind)
{
    cv::Mat I(rows, cols, CV_32S);
    std::uniform_int_distribution<int> any(0, nI - 1), jitter(0, 3);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) {
            int level = any(rng);
            if (kind == Picture::blocks)
                level = ((x / 7 + y / 5) % 2 ? nI - 4 : (x / 11) * 37 % (nI - 4)) + jitter(rng);
            else if (kind == Picture::steps)
                level = (y * (nI - 1)) / std::max(1, rows - 1) - jitter(rng) % 2;
            I.at<std::int32_t>(y, x) = std::min(std::max(level, 0), nI - 1);
        }
    return I;
}

// The road itself, with the cells asked for: filterChannel takes the widest.
cv::Mat sweptWith(const cv::Mat& I, const cv::Mat& mask, float** ones, int r,
                  tarsel::engine::ConstantCells cells)
{
    r = std::min(r, std::max(I.rows, I.cols));
    const long long side = 2LL * r + 1;
    const long long windowPixels = std::min<long long>(side, I.rows) * std::min<long long>(side, I.cols);
    const cv::Mat F(I.size(), CV_32S, cv::Scalar(0));
    cv::Mat result = I.clone();
    const tarsel::engine::Pass pass{I,      F,       mask,    ones,  r,     false,
                                    result, nullptr, nullptr, false, false, false};
    tarsel::engine::sweepConstant(pass, windowPixels, cells);
    return result;
}

cv::Mat holes(std::mt19937& rng, int rows, int cols, Holes kind)
{
    if (kind == Holes::none)
        return cv::Mat();
    cv::Mat mask(rows, cols, CV_8U, cv::Scalar(kind == Holes::all ? 0 : 255));
    std::bernoulli_distribution hole(0.3);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) {
            if (kind == Holes::scattered && hole(rng))
                mask.at<std::uint8_t>(y, x) = 0;
            // A hole wider than the window: its middle has no valid pixel.
            if (kind == Holes::block && y >= rows / 4 && y < rows * 3 / 4 && x < cols / 2)
                mask.at<std::uint8_t>(y, x) = 0;
        }
    return mask;
}

TEST_F(ThreadCount, ColumnHistogramsGiveTheStepByStepLowerMedian)
{
    const struct {
        int rows, cols, r, nI;
        Picture kind;
        Holes mask;
        PlainSweep sweep;
    } cases[] = {
        {37, 29, 4, 256, Picture::noise, Holes::none, PlainSweep::automatic},
        {37, 29, 9, 256, Picture::blocks, Holes::none, PlainSweep::automatic},
        {60, 45, 6, 256, Picture::steps, Holes::none, PlainSweep::automatic},
        {60, 45, 5, 200, Picture::blocks, Holes::scattered, PlainSweep::automatic},
        {40, 36, 4, 256, Picture::noise, Holes::block, PlainSweep::automatic},
        {40, 36, 7, 256, Picture::steps, Holes::block, PlainSweep::automatic},
        {12, 9, 8, 256, Picture::noise, Holes::all, PlainSweep::automatic},
        {23, 17, 50, 256, Picture::blocks, Holes::scattered, PlainSweep::automatic}, // beyond the image
        // The radius is cut to the larger side first, and these are below
        // the crossover then.
        {1, 1, 5, 256, Picture::noise, Holes::none, PlainSweep::histograms},
        {1, 1, 5, 256, Picture::noise, Holes::all, PlainSweep::histograms},
        {2, 3, 7, 256, Picture::noise, Holes::scattered, PlainSweep::histograms},
        {1, 40, 6, 256, Picture::noise, Holes::scattered, PlainSweep::automatic},
        {40, 1, 4, 256, Picture::steps, Holes::none, PlainSweep::automatic},
        {31, 27, 0, 256, Picture::noise, Holes::scattered, PlainSweep::histograms},
        {31, 27, 1, 256, Picture::blocks, Holes::none, PlainSweep::histograms},
        {31, 27, 3, 2, Picture::noise, Holes::scattered, PlainSweep::histograms},
        // Runs of more than 255 pixels: the 32-bit counts.
        {300, 262, 130, 256, Picture::blocks, Holes::none, PlainSweep::automatic},
        {280, 262, 129, 256, Picture::noise, Holes::scattered, PlainSweep::automatic},
    };
    std::mt19937 rng(2121);
    Table ones(1);
    ones.rows[0][0] = 1.0f;
    for (const auto& c : cases) {
        const cv::Mat I = picture(rng, c.rows, c.cols, c.nI, c.kind);
        const cv::Mat F(I.size(), CV_32S, cv::Scalar(0));
        const cv::Mat mask = holes(rng, c.rows, c.cols, c.mask);
        cv::Mat expected = I.clone();
        reference::filterChannel(expected, F, mask, ones.get(), c.r, 1, c.nI);
        for (const int threads : {1, 4}) {
            cv::setNumThreads(threads);
            const std::string what = std::to_string(c.rows) + "x" + std::to_string(c.cols) + ", r " +
                                     std::to_string(c.r) + ", nI " + std::to_string(c.nI) + ", picture " +
                                     std::to_string(static_cast<int>(c.kind)) + ", holes " +
                                     std::to_string(static_cast<int>(c.mask)) + ", threads " +
                                     std::to_string(threads);
            tarsel::PassCounts counts;
            cv::Mat result = I.clone();
            tarsel::filterChannel(result, F, mask, ones.get(), c.r, 1, c.nI, LevelSkipping::automatic,
                                  nullptr, tarsel::WeightedSweep::automatic, &counts,
                                  tarsel::VectorSums::automatic, c.sweep);
            EXPECT_EQ(counts.road, Road::histograms) << what;
            expectSame(expected, result, what);
            expectSame(expected, sweptWith(I, mask, ones.get(), c.r, tarsel::engine::ConstantCells::baseline),
                       what + ", baseline cells");
        }
    }
}

// Where the column histograms do not serve (more than 256 levels, or
// multiplicities), or are not asked for, the count sweep runs, with the same
// bits.
TEST(ColumnHistograms, CountSweepRunsWhereTheyDoNotServe)
{
    std::mt19937 rng(31);
    Table ones(1);
    ones.rows[0][0] = 1.0f;
    const cv::Mat I = picture(rng, 30, 26, 256, Picture::noise);
    const cv::Mat F(I.size(), CV_32S, cv::Scalar(0));
    const struct {
        int nI;
        PlainSweep sweep;
        Road road;
    } cases[] = {{256, PlainSweep::counts, Road::counts},
                 {257, PlainSweep::histograms, Road::counts},
                 {256, PlainSweep::histograms, Road::histograms}};
    cv::Mat expected = I.clone();
    reference::filterChannel(expected, F, cv::Mat(), ones.get(), 6, 1, 257);
    for (const auto& c : cases) {
        tarsel::PassCounts counts;
        cv::Mat result = I.clone();
        tarsel::filterChannel(result, F, cv::Mat(), ones.get(), 6, 1, c.nI, LevelSkipping::automatic, nullptr,
                              tarsel::WeightedSweep::automatic, &counts, tarsel::VectorSums::automatic,
                              c.sweep);
        EXPECT_EQ(counts.road, c.road) << c.nI;
        expectSame(expected, result, std::to_string(c.nI));
    }
    const cv::Mat votes(I.size(), CV_8U, cv::Scalar(1));
    tarsel::PassCounts counts;
    cv::Mat result = I.clone();
    tarsel::filterChannelVotes(result, F, votes, ones.get(), 6, 1, 256, LevelSkipping::automatic, nullptr,
                               tarsel::WeightedSweep::automatic, &counts);
    EXPECT_EQ(counts.road, Road::counts);
    expectSame(expected, result, "multiplicities of 1");
}

} // namespace
