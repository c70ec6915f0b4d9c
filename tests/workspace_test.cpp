// A workspace carried from pass to pass keeps the workers and the result's
// pixels of the pass before: every pass on it must give the bits of a pass on
// fresh memory, whatever pass came before it, and the pixels it reuses must be
// ones that nothing else can see.
#include "Tarsel.h"
#include "engine/workspace.h"
#include "engineFixtures.h"
#include "medianEngine.h"
#include "stop.h"

#include <gtest/gtest.h>

#include <opencv2/core/utility.hpp>

#include <atomic>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using testSupport::randomLevels;
using testSupport::sameBits;

// tenths: every weight 0.1, so that the windows of as many pixels of either
// level tie within rounding and their pixels take the certified sweep's
// shadow.
enum class Weights { ones, integers, reals, infinite, tenths };

// One pass and what decides its road and its workers' shape.
struct PassCase {
    const char* what;
    int rows, cols, r, nI, nF;
    Weights weights;
    bool masked;
    tarsel::LevelSkipping skipping = tarsel::LevelSkipping::automatic;
    tarsel::PlainSweep plain = tarsel::PlainSweep::automatic;
    tarsel::VectorSums sums = tarsel::VectorSums::automatic;
};

// Neighbours in this list differ in one thing that a kept worker's state is
// made from (its road, the levels, the size, the radius, the skipping, the
// mask), and some repeat a shape with a new image, so that the workspace both
// keeps and replaces its workers.
const PassCase kPasses[] = {
    {"certified", 31, 47, 3, 40, 9, Weights::reals, false},
    {"certified again, another image", 31, 47, 3, 40, 9, Weights::reals, false},
    {"certified, skipping", 31, 47, 3, 40, 9, Weights::reals, false, tarsel::LevelSkipping::on},
    {"certified, vector sums off", 31, 47, 3, 40, 9, Weights::reals, false, tarsel::LevelSkipping::off,
     tarsel::PlainSweep::automatic, tarsel::VectorSums::off},
    {"certified, masked", 31, 47, 3, 40, 9, Weights::reals, true},
    {"certified, more rows", 58, 47, 3, 40, 9, Weights::reals, true},
    {"ordered", 31, 47, 3, 40, 9, Weights::infinite, false},
    {"ordered again, another image", 31, 47, 3, 40, 9, Weights::infinite, false},
    {"ordered, masked", 31, 47, 3, 40, 9, Weights::infinite, true},
    {"ordered, skipping", 31, 47, 3, 40, 9, Weights::infinite, true, tarsel::LevelSkipping::on},
    {"count sweep", 31, 47, 3, 40, 9, Weights::ones, false, tarsel::LevelSkipping::automatic,
     tarsel::PlainSweep::counts},
    {"count sweep, masked", 31, 47, 3, 40, 9, Weights::ones, true, tarsel::LevelSkipping::automatic,
     tarsel::PlainSweep::counts},
    {"histograms", 31, 47, 5, 40, 9, Weights::ones, false, tarsel::LevelSkipping::automatic,
     tarsel::PlainSweep::histograms},
    {"histograms again, another image", 31, 47, 5, 40, 9, Weights::ones, false,
     tarsel::LevelSkipping::automatic, tarsel::PlainSweep::histograms},
    {"histograms, a third image", 31, 47, 5, 40, 9, Weights::ones, false, tarsel::LevelSkipping::automatic,
     tarsel::PlainSweep::histograms},
    {"histograms, a larger radius", 31, 47, 9, 40, 9, Weights::ones, false, tarsel::LevelSkipping::automatic,
     tarsel::PlainSweep::histograms},
    {"histograms, wider", 31, 90, 9, 40, 9, Weights::ones, false, tarsel::LevelSkipping::automatic,
     tarsel::PlainSweep::histograms},
    {"histograms, more rows", 77, 47, 5, 40, 9, Weights::ones, false, tarsel::LevelSkipping::automatic,
     tarsel::PlainSweep::histograms},
    {"histograms, fewer rows", 12, 47, 5, 40, 9, Weights::ones, false, tarsel::LevelSkipping::automatic,
     tarsel::PlainSweep::histograms},
    {"histograms, masked", 12, 47, 5, 40, 9, Weights::ones, true, tarsel::LevelSkipping::automatic,
     tarsel::PlainSweep::histograms},
    {"certified, integer weights, fewer levels", 24, 61, 2, 12, 5, Weights::integers, true},
    {"certified, a new size", 40, 33, 4, 12, 5, Weights::integers, false},
    {"certified, ties in the shadow", 30, 41, 2, 2, 3, Weights::tenths, false},
    {"certified, ties in the shadow, more levels", 30, 41, 2, 3, 70, Weights::tenths, false},
};

struct Inputs {
    cv::Mat I, F, mask;
    std::vector<std::vector<float>> rows;
    std::vector<float*> table;
};

Inputs inputsOf(const PassCase& c, unsigned seed)
{
    std::mt19937 rng(seed);
    Inputs in;
    in.I = randomLevels(rng, c.rows, c.cols, c.nI);
    in.F = randomLevels(rng, c.rows, c.cols, c.nF);
    if (c.masked) {
        in.mask = cv::Mat(c.rows, c.cols, CV_8U);
        cv::randu(in.mask, 0, 3);
        in.mask.setTo(1, in.mask > 1);
    }
    std::uniform_real_distribution<float> real(0.0f, 1.0f);
    std::uniform_int_distribution<int> small(0, 3);
    in.rows.assign(static_cast<std::size_t>(c.nF), std::vector<float>(static_cast<std::size_t>(c.nF)));
    for (int a = 0; a < c.nF; ++a)
        for (int b = a; b < c.nF; ++b) {
            float w = 1.0f;
            if (c.weights == Weights::tenths)
                w = 0.1f;
            else if (c.weights == Weights::integers)
                w = static_cast<float>(small(rng)) + (a == b ? 1.0f : 0.0f);
            else if (c.weights != Weights::ones)
                w = real(rng);
            in.rows[a][b] = in.rows[b][a] = w;
        }
    if (c.weights == Weights::infinite)
        in.rows[0][1] = in.rows[1][0] = std::numeric_limits<float>::infinity();
    for (auto& row : in.rows)
        in.table.push_back(row.data());
    return in;
}

cv::Mat filtered(const PassCase& c, Inputs& in, tarsel::Workspace* workspace)
{
    cv::Mat I = in.I.clone();
    tarsel::filterChannel(I, in.F, in.mask, in.table.data(), c.r, c.nF, c.nI, c.skipping, nullptr,
                          tarsel::WeightedSweep::automatic, nullptr, c.sums, c.plain, workspace);
    return I;
}

using Workers = testSupport::ThreadCount;

// The list forwards and backwards, so that each pass follows two different
// ones, on one workspace, against each pass on fresh memory.
TEST_F(Workers, PassesOnAKeptWorkspaceGiveTheBitsOfFreshOnes)
{
    for (int workers : {1, 3, 7}) {
        cv::setNumThreads(workers);
        tarsel::Workspace workspace;
        const int n = static_cast<int>(std::size(kPasses));
        for (int step = 0; step < 2 * n; ++step) {
            const int k = step < n ? step : 2 * n - 1 - step;
            const PassCase& c = kPasses[k];
            SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(workers) + " workers, step " +
                         std::to_string(step));
            Inputs in = inputsOf(c, static_cast<unsigned>(100 * k + step));
            const cv::Mat fresh = filtered(c, in, nullptr);
            EXPECT_TRUE(sameBits(fresh, filtered(c, in, &workspace)));
        }
    }
}

// The old pixels of I become the next pass's result only where nothing else
// holds them: a caller's other header, or the image a view looks into, keeps
// its pixels through any number of passes.
TEST_F(Workers, PixelsThatAnotherHeaderSeesAreNeverReused)
{
    cv::setNumThreads(3);
    const PassCase c = kPasses[0];
    Inputs in = inputsOf(c, 7);
    const cv::Mat once = filtered(c, in, nullptr);
    cv::Mat twice = once.clone();
    tarsel::filterChannel(twice, in.F, in.mask, in.table.data(), c.r, c.nF, c.nI, c.skipping);

    tarsel::Workspace workspace;
    // Another header of I's pixels.
    cv::Mat I = in.I.clone();
    const cv::Mat held = I;
    for (int pass = 0; pass < 3; ++pass)
        tarsel::filterChannel(I, in.F, in.mask, in.table.data(), c.r, c.nF, c.nI, c.skipping, nullptr,
                              tarsel::WeightedSweep::automatic, nullptr, c.sums, c.plain, &workspace);
    EXPECT_TRUE(sameBits(in.I, held));

    // A view into a larger image, filtered twice.
    cv::Mat frame(c.rows + 4, c.cols + 6, CV_32S, cv::Scalar(5));
    cv::Mat view = frame(cv::Rect(3, 2, c.cols, c.rows));
    in.I.copyTo(view);
    const cv::Mat frameBefore = frame.clone();
    for (int pass = 0; pass < 2; ++pass)
        tarsel::filterChannel(view, in.F, in.mask, in.table.data(), c.r, c.nF, c.nI, c.skipping, nullptr,
                              tarsel::WeightedSweep::automatic, nullptr, c.sums, c.plain, &workspace);
    EXPECT_TRUE(sameBits(frameBefore, frame));
    EXPECT_TRUE(sameBits(twice, view));

    // A pass stopped before it starts leaves I and the workspace usable.
    std::atomic<bool> stop{true};
    cv::Mat stopped = in.I.clone();
    EXPECT_THROW(tarsel::filterChannel(stopped, in.F, in.mask, in.table.data(), c.r, c.nF, c.nI, c.skipping,
                                       &stop, tarsel::WeightedSweep::automatic, nullptr, c.sums, c.plain,
                                       &workspace),
                 tarsel::Stopped);
    EXPECT_TRUE(sameBits(in.I, stopped));
    EXPECT_TRUE(sameBits(once, filtered(c, in, &workspace)));
}

// Channels of one image filtered together, with their passes sharing the
// regions where they can, give each channel's bits alone: on every road the
// list holds (those that share and those that do not), twice on one
// workspace, so that the second takes the cells and results the first kept,
// then one channel alone on the same workspace. A channel is filtered in
// place only where nothing else sees its pixels, and a stop raised before
// leaves every channel as it was.
TEST_F(Workers, ChannelsFilteredTogetherGiveTheBitsOfEachAlone)
{
    for (int workers : {1, 3, 7}) {
        cv::setNumThreads(workers);
        tarsel::Workspace workspace;
        for (std::size_t k = 0; k < std::size(kPasses); ++k) {
            const PassCase& c = kPasses[k];
            if (c.skipping != tarsel::LevelSkipping::automatic || c.sums != tarsel::VectorSums::automatic ||
                c.plain != tarsel::PlainSweep::automatic)
                continue; // filterChannels chooses these itself
            SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(workers) + " workers");
            Inputs in = inputsOf(c, static_cast<unsigned>(k));
            std::vector<cv::Mat> alone, channels;
            std::mt19937 rng(static_cast<unsigned>(k) + 50);
            for (int channel = 0; channel < 3; ++channel) {
                in.I = channel == 0 ? in.I : randomLevels(rng, c.rows, c.cols, c.nI);
                channels.push_back(in.I.clone());
                alone.push_back(filtered(c, in, nullptr));
            }
            for (int round = 0; round < 2; ++round) {
                std::vector<cv::Mat> together;
                for (const cv::Mat& channel : channels)
                    together.push_back(channel.clone());
                // In the second round another header sees the middle channel's
                // pixels, which then keep their levels.
                const cv::Mat seen = round == 1 ? together[1] : cv::Mat();
                std::vector<double> seconds;
                tarsel::filterChannels(together, in.F, in.mask, in.table.data(), c.r, c.nF, c.nI, nullptr,
                                       &workspace, seconds);
                ASSERT_EQ(seconds.size(), 3u);
                if (round == 1) {
                    EXPECT_TRUE(sameBits(channels[1], seen));
                }
                for (int channel = 0; channel < 3; ++channel) {
                    EXPECT_TRUE(sameBits(alone[channel], together[channel])) << "channel " << channel;
                    EXPECT_GE(seconds[channel], 0.0);
                }
            }
            EXPECT_TRUE(sameBits(alone[2], filtered(c, in, &workspace)));

            std::atomic<bool> stop{true};
            std::vector<cv::Mat> stopped;
            for (const cv::Mat& channel : channels)
                stopped.push_back(channel.clone());
            std::vector<double> seconds;
            EXPECT_THROW(tarsel::filterChannels(stopped, in.F, in.mask, in.table.data(), c.r, c.nF, c.nI,
                                                &stop, &workspace, seconds),
                         tarsel::Stopped);
            for (int channel = 0; channel < 3; ++channel)
                EXPECT_TRUE(sameBits(channels[channel], stopped[channel]));
        }
    }
}

} // namespace
