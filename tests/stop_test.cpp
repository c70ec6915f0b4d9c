// The stop flag of the internal entries: a raised flag ends a pass between
// groups of columns and the pipeline before its next pass, with Stopped, and
// leaves what the call was to replace as it was.
#include "Tarsel.h"
#include "engineFixtures.h"
#include "medianEngine.h"
#include "stop.h"
#include "testSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <sys/types.h>

namespace {

using testSupport::randomImage;

using testSupport::sameBits;

// Both sweeps of the engine, the weighted one and the plain-median one of a
// table of ones, stop at once on a raised flag and leave I as it was.
TEST(Stop, RaisedFlagStopsAPassAndLeavesTheLevels)
{
    cv::Mat I;
    randomImage(40, 50, CV_8UC1, 1).convertTo(I, CV_32S);
    cv::Mat F;
    randomImage(40, 50, CV_8UC1, 2).convertTo(F, CV_32S);
    for (const char* type : {"exp", "off"}) {
        cv::Mat guide = randomImage(40, 50, CV_8UC1, 2);
        int nF = 256;
        float** table = nullptr;
        quantizeFeature(guide, nF, table, 25.5f, type);
        const cv::Mat before = I.clone();
        cv::Mat levels = I;
        std::atomic<bool> stop{true};
        EXPECT_THROW(tarsel::filterChannel(levels, F, cv::Mat(), table, 3, nF, 256,
                                           tarsel::LevelSkipping::automatic, &stop),
                     tarsel::Stopped)
            << type;
        EXPECT_TRUE(sameBits(before, levels)) << type;
        EXPECT_EQ(levels.data, I.data) << type << ": the levels were replaced";

        // A flag that stays down changes nothing.
        stop = false;
        cv::Mat expected = I.clone(), actual = I.clone();
        filterChannel(expected, F, table, 3, nF, 256);
        tarsel::filterChannel(actual, F, cv::Mat(), table, 3, nF, 256, tarsel::LevelSkipping::automatic,
                              &stop);
        EXPECT_TRUE(sameBits(expected, actual)) << type;
        releaseWeightTable(table);
    }
}

// A console that raises the flag when it is handed its third pass line: the
// third pass then starts with the flag up and stops, and no pass follows.
struct RaisingConsole {
    std::atomic<bool>* stop;
    int passLines = 0;
};

ssize_t countPassLines(void* cookie, const char* text, size_t size)
{
    RaisingConsole& console = *static_cast<RaisingConsole*>(cookie);
    const std::string written(text, size);
    for (std::size_t at = written.find("Filtering"); at != std::string::npos;
         at = written.find("Filtering", at + 1))
        if (++console.passLines == 3)
            console.stop->store(true);
    return static_cast<ssize_t>(size);
}

TEST(Stop, RaisedFlagEndsThePipelineBeforeItsNextPass)
{
    const cv::Mat I = randomImage(30, 40, CV_8UC3, 3);
    const cv::Mat keep = I.clone();
    // One pass a channel as well, where the channels' passes may share their
    // work and their lines follow it.
    for (const int passes : {1000, 1})
        for (const bool floating : {false, true}) {
            cv::Mat input = I;
            if (floating)
                I.convertTo(input, CV_32F, 0.5);
            std::atomic<bool> stop{false};
            RaisingConsole state{&stop};
            cookie_io_functions_t functions{};
            functions.write = countPassLines;
            std::FILE* console = fopencookie(&state, "w", functions);
            ASSERT_NE(console, nullptr);
            EXPECT_THROW(tarsel::weightedMedianFilter(input, randomImage(30, 40, CV_8UC1, 4), cv::Mat(), 2,
                                                      256, 256, 25.5f, passes, "exp", console, &stop),
                         tarsel::Stopped);
            std::fclose(console);
            EXPECT_EQ(3, state.passLines) << (floating ? "float" : "8-bit") << ", " << passes << " passes";
        }
    EXPECT_TRUE(sameBits(keep, I));
}

} // namespace
