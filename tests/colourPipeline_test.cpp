// weightedMedianFilter and the tool with colour guides, end to end.
#include "Tarsel.h"
#include "directMedian.h"
#include "engineFixtures.h"
#include "testSupport.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using testSupport::randomImage;
using testSupport::readFile;
using testSupport::RunResult;
using testSupport::runTool;

// Values of the window of radius r around (y, x), clipped at the borders.
std::vector<int> windowValues(const cv::Mat& channel, int r, int y, int x)
{
    std::vector<int> values;
    for (int yy = std::max(0, y - r); yy <= std::min(channel.rows - 1, y + r); ++yy)
        for (int xx = std::max(0, x - r); xx <= std::min(channel.cols - 1, x + r); ++xx)
            values.push_back(channel.at<std::uint8_t>(yy, xx));
    return values;
}

// The unweighted median, the lower one of an even count.
cv::Mat plainMedian(const cv::Mat& channel, int r)
{
    cv::Mat result(channel.size(), CV_8U);
    for (int y = 0; y < channel.rows; ++y)
        for (int x = 0; x < channel.cols; ++x) {
            std::vector<int> values = windowValues(channel, r, y, x);
            const std::size_t middle = (values.size() - 1) / 2;
            std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(middle),
                             values.end());
            result.at<std::uint8_t>(y, x) = static_cast<std::uint8_t>(values[middle]);
        }
    return result;
}

std::vector<cv::Mat> planes(const cv::Mat& image)
{
    std::vector<cv::Mat> out;
    cv::split(image, out);
    return out;
}

using testSupport::sameBits;

// A guide of four blocks, each one colour cell (the low bits are noise), so
// that asking for 4 or more clusters makes each block its own cluster.
cv::Mat blockGuide(int rows, int cols)
{
    const cv::Vec3b base[4] = {{0, 0, 0}, {40, 200, 120}, {48, 200, 120}, {200, 16, 64}};
    cv::Mat F(rows, cols, CV_8UC3);
    cv::RNG rng(5);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) {
            const int block = (y < rows / 2 ? 0 : 2) + (x < cols / 3 ? 0 : 1);
            for (int m = 0; m < 3; ++m)
                F.at<cv::Vec3b>(y, x)[m] = static_cast<std::uint8_t>(base[block][m] + rng.uniform(0, 4));
        }
    return F;
}

} // namespace

// Equal weights everywhere: one cluster, or "off" with many, is the plain
// median of the clipped window, whatever the guide.
TEST(ColourPipeline, EqualWeightsGiveThePlainMedian)
{
    const cv::Mat I = randomImage(9, 11, CV_8UC3, 1);
    const cv::Mat F = randomImage(9, 11, CV_8UC3, 2);
    const struct {
        int nF;
        const char* type;
        int r;
    } cases[] = {{1, "exp", 2}, {1, "l0", 3}, {1, "inv2", 0}, {256, "off", 2}, {256, "off", 20}};
    for (const auto& c : cases) {
        const cv::Mat result = weightedMedianFilter(I, F, c.r, 256, c.nF, 25.5f, 1, c.type, nullptr);
        ASSERT_EQ(result.type(), CV_8UC3);
        const std::vector<cv::Mat> in = planes(I), out = planes(result);
        for (int ch = 0; ch < 3; ++ch)
            EXPECT_TRUE(sameBits(out[ch], plainMedian(in[ch], c.r)))
                << c.type << " nF " << c.nF << " r " << c.r << " channel " << ch;
    }
}

// With 0/1 weights every sum is exact, so the filter must match the direct
// weighted median over the same levels and table. The clusters are forced by
// the guide, so they do not depend on k-means' random seeding.
TEST(ColourPipeline, ForcedClustersMatchTheDirectMedian)
{
    const cv::Mat I = randomImage(14, 15, CV_8UC3, 3);
    const cv::Mat F = blockGuide(14, 15);
    // sigma 12 is 3 cells: only the blocks 2 cells apart see each other.
    cv::Mat levels = F.clone();
    int nF = 256;
    float** table = nullptr;
    quantizeFeature(levels, nF, table, 12.0f, "l0");
    ASSERT_EQ(nF, 4);
    const cv::Mat result = weightedMedianFilter(I, F, 3, 256, 256, 12.0f, 1, "l0", nullptr);
    const std::vector<cv::Mat> in = planes(I), out = planes(result);
    for (int ch = 0; ch < 3; ++ch) {
        cv::Mat indices;
        in[ch].convertTo(indices, CV_32S);
        cv::Mat expected;
        direct::weightedMedian(indices, levels, table, 3, 256).convertTo(expected, CV_8U);
        EXPECT_TRUE(sameBits(out[ch], expected)) << "channel " << ch;
    }
    // The guide mattered: its blocks are not all alike.
    EXPECT_FALSE(sameBits(out[0], plainMedian(in[0], 3)));
    releaseWeightTable(table);
}

// General weights from unforced clusters, a black patch for the zero centre:
// every output value is one of the values of its window.
TEST(ColourPipeline, EveryOutputValueOccursInItsWindow)
{
    const cv::Mat I = randomImage(13, 12, CV_8UC3, 7);
    cv::Mat F = randomImage(13, 12, CV_8UC3, 8);
    F(cv::Rect(0, 0, 5, 5)).setTo(cv::Scalar(1, 2, 3));
    for (const char* type : {"exp", "inv1", "inv2", "cos", "jac"}) {
        const cv::Mat result = weightedMedianFilter(I, F, 2, 256, 8, 25.5f, 1, type, nullptr);
        const std::vector<cv::Mat> in = planes(I), out = planes(result);
        for (int ch = 0; ch < 3; ++ch)
            for (int y = 0; y < I.rows; ++y)
                for (int x = 0; x < I.cols; ++x) {
                    const std::vector<int> values = windowValues(in[ch], 2, y, x);
                    const int v = out[ch].at<std::uint8_t>(y, x);
                    ASSERT_NE(std::find(values.begin(), values.end(), v), values.end())
                        << type << " channel " << ch << " at " << x << "," << y;
                }
    }
}

TEST(ColourPipeline, RefusalsComeBeforeAnyPass)
{
    const cv::Mat I = randomImage(6, 6, CV_8UC3, 9);
    const cv::Mat F = randomImage(6, 6, CV_8UC3, 10);
    const cv::Mat none(0, 0, CV_8UC3);
    const struct {
        const char* what;
        cv::Mat I, F;
        int nF;
        const char* type;
        float sigma;
        const char* mentions;
    } cases[] = {
        {"no clusters", I, F, 0, "exp", 25.5f, "-nF"},
        {"negative clusters", I, F, -3, "exp", 25.5f, "-nF"},
        {"colour guide without pixels", none, none, 8, "exp", 25.5f, "no pixels"},
        {"inv1 with sigma 0", I, F, 8, "inv1", 0.0f, "inv1"},
    };
    for (const auto& c : cases)
        testSupport::expectRefusedSilently(c.what, c.mentions, [&](std::FILE* console) {
            weightedMedianFilter(c.I, c.F, 1, 256, c.nF, c.sigma, 1, c.type, console);
        });
}

namespace {

class ColourTool : public testSupport::FolderTest {
  protected:
    ColourTool() : FolderTest("tarsel-colour") {}
};

} // namespace

// Without "-f" a colour input guides itself in colour, and the clustering's
// random choices start from the same state in every process.
TEST_F(ColourTool, InputGuidesItselfAndRunsRepeatExactly)
{
    const cv::Mat I = randomImage(24, 20, CV_8UC3, 11);
    ASSERT_TRUE(cv::imwrite((dir / "in.png").string(), I));
    const std::vector<std::string> common = {"-i", "in.png", "-r", "3", "-nF", "12"};
    std::string written[2];
    for (int n = 0; n < 2; ++n) {
        std::vector<std::string> args = common;
        args.insert(args.end(), {"-o", "out" + std::to_string(n) + ".png"});
        const RunResult run = runTool(dir, args);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        written[n] = readFile(dir / ("out" + std::to_string(n) + ".png"));
        ASSERT_FALSE(written[n].empty());
    }
    EXPECT_EQ(written[0], written[1]);

    // The colours weighted the window: the result is not the plain median.
    const cv::Mat fromTool = cv::imread((dir / "out0.png").string(), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(fromTool.type(), CV_8UC3);
    const std::vector<cv::Mat> in = planes(I), out = planes(fromTool);
    EXPECT_FALSE(sameBits(out[1], plainMedian(in[1], 3)));
}

TEST_F(ColourTool, TooFewClustersAreRefused)
{
    ASSERT_TRUE(cv::imwrite((dir / "in.png").string(), randomImage(8, 8, CV_8UC3, 12)));
    for (const char* asked : {"0", "-4"}) {
        const RunResult run = runTool(dir, {"-i", "in.png", "-nF", asked, "-o", "out.png"});
        EXPECT_EQ(run.status, 1) << asked;
        EXPECT_EQ(run.out.rfind("\n\nInvalid input.\n", 0), 0u) << asked << ": " << run.out;
        EXPECT_NE(run.err.find("-nF"), std::string::npos) << asked << ": " << run.err;
        EXPECT_FALSE(fs::exists(dir / "out.png")) << asked;
    }
}
