// weightedMedianFilter on 8-bit images: channels, passes, console lines, refusals.
#include "Tarsel.h"
#include "directMedian.h"
#include "engineFixtures.h"
#include "testSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using testSupport::randomImage;

// Runs the filter with its console lines captured.
struct Captured {
    cv::Mat result;
    std::string console;
};

Captured filterCaptured(const cv::Mat& I, const cv::Mat& F, int r, int nI, int nF, float sigma, int iter,
                        const std::string& type)
{
    // The filter prints through a FILE pointer, so a temporary file stands in for the console and
    // disappears again when it is closed.
    std::FILE* file = std::tmpfile();
    Captured out;
    out.result = weightedMedianFilter(I, F, r, nI, nF, sigma, iter, type, file);
    // The stream was just written to; it has to be repositioned before it can be read, and
    // rewinding also starts the reading at the first byte.
    std::rewind(file);
    char buffer[256];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        out.console.append(buffer, n);
    std::fclose(file);
    return out;
}

// The console text with every time ("0.123" before " s") replaced by "T".
std::string maskTimes(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The digits before " s" have already been copied to out by the time it is met, so they
        // are taken off the end of out. For "(0.123 s)" out holds "(0.123"; start walks back to
        // just after the bracket, the tail becomes "T", and the loop then appends " s)". Where no
        // number stands before " s", start stays at the end and nothing is replaced.
        if (text.compare(i, 2, " s") == 0) {
            std::size_t start = out.size();
            // The cast matters because isdigit is undefined for a negative char.
            while (start > 0 &&
                   (std::isdigit(static_cast<unsigned char>(out[start - 1])) || out[start - 1] == '.'))
                --start;
            if (start < out.size())
                out.replace(start, std::string::npos, "T");
        }
        out += text[i];
    }
    return out;
}

// The lines expected after maskTimes, one for each character of channels: "1122" means two passes
// over channel 1, then two over channel 2. The closing line follows after a blank one, even when
// channels is empty.
std::string passLines(const std::string& channels)
{
    std::string out;
    for (char c : channels)
        out += std::string("Filtering channel ") + c + " ...  (T s)\n";
    return out + "\nOverall: T s\n";
}

using testSupport::sameBits;

// The plain median of one 8-bit channel over the valid pixels of each clipped
// window (mask empty: all valid); a window without one keeps its input.
cv::Mat plainMedian(const cv::Mat& channel, const cv::Mat& mask, int r)
{
    // Starting from a copy is what lets a window without valid pixels keep its input. Windows are
    // read from channel and never from result, so the order in which pixels are visited has no
    // influence.
    cv::Mat result = channel.clone();
    for (int y = 0; y < channel.rows; ++y)
        for (int x = 0; x < channel.cols; ++x) {
            std::vector<int> values;
            // The sums y + r and x + r are formed before they are clipped to the image, so r must
            // be small enough for them to fit an int.
            for (int yy = std::max(0, y - r); yy <= std::min(channel.rows - 1, y + r); ++yy)
                for (int xx = std::max(0, x - r); xx <= std::min(channel.cols - 1, x + r); ++xx)
                    if (mask.empty() || mask.at<std::uint8_t>(yy, xx))
                        values.push_back(channel.at<std::uint8_t>(yy, xx));
            if (values.empty())
                continue;
            std::sort(values.begin(), values.end());
            // The lower median: of 9 values index 4, the middle one, and of 4 values index 1, the
            // second smallest. No two values are averaged, so the result is one that the window
            // holds.
            result.at<std::uint8_t>(y, x) = static_cast<std::uint8_t>(values[(values.size() - 1) / 2]);
        }
    return result;
}

} // namespace

// Tables of ones at small radii run the plain median on the 8-bit channels
// themselves, without their index images or the grey guide's; masks keep the
// road that skips invalid pixels.
TEST(Pipeline, SmallPlainMediansOnBytesMatchTheDefinition)
{
    // Width comes before height in these pairs. Single rows and columns, and 5 x 4 pixels under a
    // window 7 wide at radius 3, make the clipping at opposite borders act at the same time.
    const cv::Size sizes[] = {{1, 1}, {1, 30}, {30, 1}, {5, 4}, {23, 19}, {40, 33}};
    // The guide's channels and the weight type change which road the filter takes, but the
    // expected values never read the guide: under equal weights it cannot matter.
    const struct {
        int channels;
        int guideChannels;
        const char* type;
    } cases[] = {{3, 1, "off"}, {1, 1, "cos"}, {3, 3, "off"}, {1, 1, "off"}};
    for (const cv::Size size : sizes)
        for (const auto& c : cases)
            for (int r = 1; r <= 3; ++r)
                for (const int iter : {1, 2})
                    for (const bool masked : {false, true}) {
                        const cv::Mat I = randomImage(size.height, size.width, CV_8UC(c.channels), 21);
                        const cv::Mat F = randomImage(size.height, size.width, CV_8UC(c.guideChannels), 22);
                        // Left empty, the mask means that every pixel is valid, to plainMedian as
                        // well.
                        cv::Mat mask;
                        if (masked)
                            mask = randomImage(size.height, size.width, CV_8UC1, 23) > 100;
                        const cv::Mat keep = I.clone();
                        const cv::Mat result =
                            weightedMedianFilter(I, F, mask, r, 256, 256, 25.5f, iter, c.type, nullptr);
                        ASSERT_TRUE(sameBits(keep, I));
                        ASSERT_EQ(I.type(), result.type());
                        std::vector<cv::Mat> in, out;
                        cv::split(I, in);
                        cv::split(result, out);
                        for (int ch = 0; ch < c.channels; ++ch) {
                            cv::Mat expected = in[ch];
                            // Each pass starts from the result of the one before, while the mask
                            // stays the same for all of them.
                            for (int pass = 0; pass < iter; ++pass)
                                expected = plainMedian(expected, mask, r);
                            EXPECT_TRUE(sameBits(expected, out[ch]))
                                << c.type << ", " << c.channels << " channels, guide of " << c.guideChannels
                                << ", " << size << ", r " << r << ", " << iter << " passes"
                                << (masked ? ", masked" : "") << ", channel " << ch + 1;
                        }
                    }
}

TEST(Pipeline, PassLinesComeChannelAfterChannel)
{
    const cv::Mat I = randomImage(9, 11, CV_8UC3, 1);
    const cv::Mat F = randomImage(9, 11, CV_8UC1, 2);
    const Captured run = filterCaptured(I, F, 2, 256, 256, 25.5f, 2, "exp");
    // Three channels with two passes each: both passes of a channel are reported before the next
    // channel starts, so "123123" would fail.
    EXPECT_EQ(maskTimes(run.console), passLines("112233")) << run.console;
    EXPECT_EQ(run.result.type(), CV_8UC3);
    EXPECT_EQ(run.result.size(), I.size());
}

TEST(Pipeline, EachPassFiltersTheResultOfTheOneBefore)
{
    const cv::Mat I = randomImage(12, 10, CV_8UC1, 3);
    const cv::Mat F = randomImage(12, 10, CV_8UC1, 4);
    const cv::Mat once = weightedMedianFilter(I, F, 2, 256, 256, 25.5f, 1, "exp", nullptr);
    const cv::Mat twice = weightedMedianFilter(I, F, 2, 256, 256, 25.5f, 2, "exp", nullptr);
    // The guide is again the original F: only the image moves on from pass to pass, the weights do
    // not follow it.
    const cv::Mat onceMore = weightedMedianFilter(once, F, 2, 256, 256, 25.5f, 1, "exp", nullptr);
    EXPECT_TRUE(sameBits(twice, onceMore));
}

TEST(Pipeline, OneChannelInputGivesOneChannelAndItsPassLines)
{
    const cv::Mat I = randomImage(5, 6, CV_8UC1, 5);
    const Captured run = filterCaptured(I, I, 1, 256, 256, 25.5f, 3, "exp");
    EXPECT_EQ(maskTimes(run.console), passLines("111")) << run.console;
    EXPECT_EQ(run.result.type(), CV_8UC1);
}

TEST(Pipeline, NoPassesReturnTheInput)
{
    const cv::Mat I = randomImage(7, 7, CV_8UC3, 6);
    const cv::Mat F = randomImage(7, 7, CV_8UC1, 60);
    for (int iter : {0, -4}) {
        const Captured run = filterCaptured(I, F, 3, 256, 256, 25.5f, iter, "exp");
        // Compared without maskTimes: when no pass has run, the total must be exactly 0.000.
        EXPECT_EQ(run.console, "\nOverall: 0.000 s\n");
        EXPECT_TRUE(sameBits(run.result, I));
    }
}

TEST(Pipeline, ChannelsMatchTheDefinitionThroughTheGreyTable)
{
    const cv::Mat I = randomImage(14, 13, CV_8UC3, 7);
    const cv::Mat F = randomImage(14, 13, CV_8UC1, 8);
    const cv::Mat result = weightedMedianFilter(I, F, 3, 256, 256, 25.5f, 1, "l0", nullptr);

    cv::Mat featureIndex = F.clone();
    int nF = 0;
    float** table = nullptr;
    // Sigma and weight type must equal those of the filter call above, or the definition would be
    // worked out under other weights.
    quantizeFeature(featureIndex, nF, table, 25.5f, "l0");
    std::vector<cv::Mat> in, out;
    cv::split(I, in);
    cv::split(result, out);
    for (int c = 0; c < 3; ++c) {
        // The definition works on 32-bit levels. A byte is its own level from 0 to 255, hence the
        // 256 levels below, and the way back to 8 bits loses nothing.
        cv::Mat levels;
        in[c].convertTo(levels, CV_32S);
        cv::Mat expected;
        direct::weightedMedian(levels, featureIndex, table, 3, 256).convertTo(expected, CV_8U);
        EXPECT_TRUE(sameBits(expected, out[c])) << "channel " << c + 1;
    }
    // The table is a raw pointer and is released by hand after its last use. The loop uses
    // EXPECT_TRUE, which carries on after a mismatch, so this call is still reached.
    releaseWeightTable(table);
}

TEST(Pipeline, EightBitInputUsesAllByteLevelsWhateverNIAsks)
{
    const cv::Mat I = randomImage(10, 9, CV_8UC3, 9);
    const cv::Mat F = randomImage(10, 9, CV_8UC1, 10);
    const cv::Mat expected = weightedMedianFilter(I, F, 2, 256, 256, 25.5f, 1, "exp", nullptr);
    // Values below, just under and far above 256, and a negative one: for bytes nI is neither
    // refused nor allowed to merge levels.
    for (int nI : {1, 100, 255, 4096, -3})
        EXPECT_TRUE(sameBits(expected, weightedMedianFilter(I, F, 2, nI, 256, 25.5f, 1, "exp", nullptr)))
            << "nI " << nI;
}

TEST(Pipeline, HugeRadiusIsTheWholeImage)
{
    const cv::Mat I = randomImage(6, 8, CV_8UC1, 11);
    const cv::Mat F = randomImage(6, 8, CV_8UC1, 12);
    // Radius 8 already reaches all 48 pixels from any corner, since the largest distance is 7.
    // With the largest int, a plain y + r would overflow, so this also covers how the radius is
    // limited.
    EXPECT_TRUE(sameBits(
        weightedMedianFilter(I, F, 8, 256, 256, 25.5f, 1, "exp", nullptr),
        weightedMedianFilter(I, F, std::numeric_limits<int>::max(), 256, 256, 25.5f, 1, "exp", nullptr)));
}

TEST(Pipeline, InputsAreNeverChanged)
{
    const cv::Mat I = randomImage(8, 8, CV_8UC3, 13);
    const cv::Mat F = randomImage(8, 8, CV_8UC1, 14);
    const cv::Mat keepI = I.clone(), keepF = F.clone();
    weightedMedianFilter(I, F, 2, 256, 256, 25.5f, 2, "jac", nullptr);
    EXPECT_TRUE(sameBits(I, keepI));
    EXPECT_TRUE(sameBits(F, keepF));
}

TEST(Pipeline, RefusalsComeBeforeAnyPass)
{
    const cv::Mat I = randomImage(6, 6, CV_8UC3, 15);
    const cv::Mat grey = randomImage(6, 6, CV_8UC1, 16);
    const cv::Mat smaller = randomImage(5, 6, CV_8UC1, 17);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The field mentions is text that the refusal's message has to contain, such as the offending
    // radius or the list of accepted weight types.
    const struct {
        const char* what;
        cv::Mat F;
        int r;
        float sigma;
        const char* type;
        const char* mentions;
    } cases[] = {
        {"feature of another size", smaller, 2, 25.5f, "exp", "same size"},
        {"negative radius", grey, -1, 25.5f, "exp", "-1"},
        {"unknown weight type", grey, 2, 25.5f, "median", "exp, l0, inv1, inv2, cos, jac, off"},
        {"inv1 with sigma 0", grey, 2, 0.0f, "inv1", "inv1"},
        {"sigma not a number", grey, 2, nan, "exp", "sigma"},
        {"inv1 sums overflow", grey, 2, 1e-38f, "inv1", "weight type \"inv1\" with sigma 1e-38"},
        {"inv2 sums overflow", grey, 2, 1e-19f, "inv2", "weight type \"inv2\" with sigma 1e-19"},
    };
    // The filter gets a real stream here instead of nullptr, so a pass line printed ahead of the
    // refusal would end up in it.
    for (const auto& c : cases)
        testSupport::expectRefusedSilently(c.what, c.mentions, [&](std::FILE* console) {
            weightedMedianFilter(I, c.F, c.r, 256, 256, c.sigma, 1, c.type, console);
        });
}

// The largest weight x 2 x the pixels of the largest window must stay below
// the largest float, so whether a table is refused depends on the window: a
// diagonal weight of 1e38 fits a window of one pixel and overflows one of
// nine. Accepted tables give values of the image only, up to sums of 3.3e38
// (inv1 with sigma 3e-37 in a window of 49 pixels).
TEST(Pipeline, TablesWhoseSumsOverflowTheWindowAreRefused)
{
    // A poster of four grey values, the image its own guide.
    cv::Mat poster(8, 9, CV_8UC1);
    // Blocks 3 wide and 4 high: x / 3 gives 0 to 2 and y / 4 gives 0 or 1, so the values are 0,
    // 60, 120 and 180. An accepted result can then be checked by its remainder modulo 60.
    for (int y = 0; y < poster.rows; ++y)
        for (int x = 0; x < poster.cols; ++x)
            poster.at<std::uint8_t>(y, x) = static_cast<std::uint8_t>(60 * ((x / 3 + y / 4) % 4));
    // For inv1 with sigma 3e-37 the diagonal weight is about 3.3e36. Radius 3 gives 49 pixels and
    // 2 x 49 x 3.3e36 = 3.3e38, just under the largest float of 3.4e38. Radius 4 is clipped by the
    // image to 8 x 9 = 72 pixels, which gives 4.8e38 and is refused.
    const struct {
        const char* type;
        float sigma;
        int r;
        bool refused;
    } cases[] = {
        {"inv1", 1e-38f, 0, false}, {"inv1", 1e-38f, 1, true},   {"inv1", 3e-37f, 3, false},
        {"inv1", 3e-37f, 4, true},  {"inv2", 1e-19f, 0, false},  {"inv2", 1e-19f, 3, true},
        {"inv2", 1e-17f, 3, false}, {"inv1", 1e-38f, 100, true}, {"exp", 25.5f, 100, false},
    };
    for (const auto& c : cases) {
        char what[64];
        std::snprintf(what, sizeof what, "%s sigma %g r %d", c.type, static_cast<double>(c.sigma), c.r);
        // Both outcomes are checked against the same flag: returning fails a case marked refused,
        // throwing fails one that is not. An exception of another type is not caught here and
        // fails the test.
        try {
            const cv::Mat result =
                weightedMedianFilter(poster, poster, c.r, 256, 256, c.sigma, 1, c.type, nullptr);
            EXPECT_FALSE(c.refused) << what << " was accepted";
            for (int y = 0; y < result.rows; ++y)
                for (int x = 0; x < result.cols; ++x)
                    ASSERT_EQ(0, result.at<std::uint8_t>(y, x) % 60)
                        << what << ": a value the image does not hold";
        } catch (const std::invalid_argument& e) {
            EXPECT_TRUE(c.refused) << what << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find(c.type), std::string::npos) << e.what();
        }
    }
}

// An 8-bit input without pixels comes back as it came: its rows, columns and
// channel count, with no pass line.
TEST(Pipeline, EightBitInputWithoutPixelsKeepsItsShape)
{
    for (const int channels : {1, 3, 4, 7})
        for (const cv::Size size : {cv::Size(0, 0), cv::Size(0, 3), cv::Size(4, 0)}) {
            // An empty cv::Mat still carries its type and both dimensions: Size(0, 3) is three
            // rows of no columns. The guide gets the same size, because a differing one is
            // refused.
            const cv::Mat I(size, CV_8UC(channels));
            const cv::Mat result =
                weightedMedianFilter(I, cv::Mat(size, CV_8UC1), 2, 256, 256, 25.5f, 1, "exp", nullptr);
            EXPECT_EQ(I.type(), result.type()) << channels << " channels, " << size;
            EXPECT_EQ(size, result.size()) << channels << " channels";
        }
}

TEST(PipelineDeathTest, DepthAndChannelChecksReportTheirLine)
{
    // This style starts the test program afresh for each death test instead of only forking, which
    // matters when worker threads may already be running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const cv::Mat grey = cv::Mat::zeros(4, 4, CV_8UC1);
    // The pattern is matched against the child's standard error, and the reported line number is
    // part of it, so a change in the number fails the test as well.
    EXPECT_DEATH(
        weightedMedianFilter(cv::Mat::zeros(4, 4, CV_16UC1), grey, 1, 256, 256, 25.5f, 1, "exp", nullptr),
        "Assertion failed: I\\.depth\\(\\) == CV_32F \\|\\| I\\.depth\\(\\) == CV_8U, file Tarsel, line 237");
    EXPECT_DEATH(
        weightedMedianFilter(grey, cv::Mat::zeros(4, 4, CV_8UC2), 1, 256, 256, 25.5f, 1, "exp", nullptr),
        "Assertion failed: F\\.depth\\(\\) == CV_8U && \\(F\\.channels\\(\\)==1 \\|\\| "
        "F\\.channels\\(\\)==3\\), file Tarsel, line 238");
    // One channel is allowed for a guide, so here it is the float depth alone that trips the
    // check.
    EXPECT_DEATH(
        weightedMedianFilter(grey, cv::Mat::zeros(4, 4, CV_32FC1), 1, 256, 256, 25.5f, 1, "exp", nullptr),
        "line 238");
}

TEST(Pipeline, FloatChannelsSizeTheirPassesByTheLevelsTheyHave)
{
    // Twelve distinct values never make more than twelve levels, so a huge nI
    // costs no more memory than nI = 12 and gives the same result.
    cv::Mat I(3, 4, CV_32FC2);
    cv::RNG(21).fill(I, cv::RNG::UNIFORM, -5.0, 5.0);
    const cv::Mat F = randomImage(3, 4, CV_8UC1, 22);
    // Each channel has 3 x 4 = 12 pixels, so 12 levels are enough to give every value its own.
    const cv::Mat expected = weightedMedianFilter(I, F, 1, 12, 256, 25.5f, 1, "exp", nullptr);
    // Even one 4-byte count for each of the levels asked for would take 8 GB, so sizing by nI
    // would show here.
    const cv::Mat huge = weightedMedianFilter(I, F, 1, 2000000000, 256, 25.5f, 1, "exp", nullptr);
    EXPECT_TRUE(sameBits(expected, huge));
}
