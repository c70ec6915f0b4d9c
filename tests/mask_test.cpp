// Invalid pixels that never vote: the masked pass against the definition and
// the step-by-step pass, the degenerate windows, the filter function on 8-bit
// and float images, and the skipping of empty levels bit for bit.
#include "Tarsel.h"
#include "directMedian.h"
#include "medianEngine.h"
#include "referenceEngine.h"
#include "engineFixtures.h"

#include <gtest/gtest.h>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using tarsel::LevelSkipping;

using testSupport::expectSame;
using testSupport::firstLevels;
using testSupport::randomLevels;
using testSupport::roundingTable;
using testSupport::sameBits;
using testSupport::Shape;
using testSupport::Table;
using testSupport::ThreadCount;

// The kinds of table that take different roads through the engine.
enum class Weights {
    ones,         // the plain-count sweep
    positive,     // integers 1..3: every window with a valid pixel weighs something
    withZeros,    // integers 0..3 off the diagonal: valid windows that weigh nothing
    realWithZeros // decimals that tie in exact arithmetic, and zeros
};

Table makeTable(std::mt19937& rng, int nF, Weights kind)
{
    if (kind == Weights::realWithZeros)
        return roundingTable(rng, nF);
    Table t(nF);
    std::uniform_int_distribution<int> pick(0, 5);
    for (int a = 0; a < nF; ++a)
        for (int b = a; b < nF; ++b) {
            float w = 1.0f;
            switch (kind) {
            case Weights::ones:
                break;
            case Weights::positive:
                w = static_cast<float>(1 + pick(rng) % 3);
                break;
            case Weights::withZeros:
                w = a == b ? static_cast<float>(1 + pick(rng) % 3) : static_cast<float>(pick(rng) % 4);
                break;
            case Weights::realWithZeros: // the rounding table, above
                break;
            }
            t.rows[a][b] = w;
            t.rows[b][a] = w;
        }
    return t;
}

// Holes of a given share, partly as blocks larger than small windows, so that
// some windows hold no valid pixel at all.
cv::Mat randomMask(std::mt19937& rng, int rows, int cols, double holes)
{
    cv::Mat mask(rows, cols, CV_8U);
    std::bernoulli_distribution hole(holes);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x)
            mask.at<std::uint8_t>(y, x) = hole(rng) ? 0 : static_cast<std::uint8_t>(1 + rng() % 255);
    std::uniform_int_distribution<int> py(0, rows - 1), px(0, cols - 1);
    for (int b = 0; b < 2; ++b) {
        const int y0 = py(rng), x0 = px(rng);
        mask(cv::Rect(x0, y0, std::min(7, cols - x0), std::min(7, rows - y0))).setTo(0);
    }
    return mask;
}

cv::Mat runEngine(const cv::Mat& I, const cv::Mat& F, const cv::Mat& mask, float** table, int r, int nF,
                  int nI, LevelSkipping skipping = LevelSkipping::automatic)
{
    cv::Mat result = I.clone();
    tarsel::filterChannel(result, F, mask, table, r, nF, nI, skipping);
    return result;
}

cv::Mat runReference(const cv::Mat& I, const cv::Mat& F, const cv::Mat& mask, float** table, int r, int nF,
                     int nI)
{
    cv::Mat result = I.clone();
    reference::filterChannel(result, F, mask, table, r, nF, nI);
    return result;
}

const Weights kWeights[] = {Weights::ones, Weights::positive, Weights::withZeros, Weights::realWithZeros};
const double kHoleShares[] = {0.0, 0.3, 0.7, 1.0};

} // namespace

// Integer weights make every sum exact, so the masked pass must be the
// definition itself; real weights that tie must give the step-by-step pass's
// bits. Every road of the engine (the plain count sweep, tables without and
// with zero weights, skipping on and off, one and several workers) is run on
// the same data.
TEST_F(ThreadCount, MaskedPassEqualsTheDefinitionAndTheStepByStepPass)
{
    std::mt19937 rng(909);
    for (const Shape& s : testSupport::kShapes)
        for (const Weights kind : kWeights)
            for (const double holes : kHoleShares) {
                const cv::Mat I = randomLevels(rng, s.rows, s.cols, testSupport::shapeLevels(rng, s));
                const cv::Mat F = randomLevels(rng, s.rows, s.cols, firstLevels(s.nF));
                const cv::Mat mask = randomMask(rng, s.rows, s.cols, holes);
                Table t = makeTable(rng, s.nF, kind);
                const std::string what = testSupport::describe(s) + ", weights " +
                                         std::to_string(static_cast<int>(kind)) + ", holes " +
                                         std::to_string(holes);

                const cv::Mat expected = runReference(I, F, mask, t.get(), s.r, s.nF, s.nI);
                if (kind != Weights::realWithZeros)
                    expectSame(direct::weightedMedian(I, F, t.get(), s.r, s.nI, mask), expected, what);
                for (const int threads : {1, 4})
                    for (const LevelSkipping skipping :
                         {LevelSkipping::automatic, LevelSkipping::off, LevelSkipping::on}) {
                        cv::setNumThreads(threads);
                        expectSame(expected, runEngine(I, F, mask, t.get(), s.r, s.nF, s.nI, skipping),
                                   what + ", threads " + std::to_string(threads) + ", skipping " +
                                       std::to_string(static_cast<int>(skipping)));
                    }
            }
}

// With every pixel valid the masked pass is today's pass, bit for bit, on the
// photo with every weight type, grey and colour guides.
TEST(Mask, MaskOfOnesGivesTheUnmaskedBits)
{
    const auto [crop, channels] = testSupport::astronautCrop(cv::Rect(150, 60, 96, 80));
    ASSERT_FALSE(crop.empty());
    cv::Mat I;
    channels[1].convertTo(I, CV_32S);
    const cv::Mat ones(I.size(), CV_8U, cv::Scalar(255));
    for (const char* type : {"exp", "l0", "jac", "off"})
        for (const bool colour : {false, true}) {
            cv::Mat F = colour ? crop.clone() : channels[2].clone();
            int nF = 64;
            float** table = nullptr;
            quantizeFeature(F, nF, table, 25.5f, type);
            for (int r : {1, 6}) {
                const std::string what =
                    std::string(type) + (colour ? " colour" : " grey") + " r " + std::to_string(r);
                cv::Mat unmasked = I.clone();
                filterChannel(unmasked, F, table, r, nF, 256);
                cv::Mat masked = I.clone();
                filterChannel(masked, F, ones, table, r, nF, 256);
                expectSame(unmasked, masked, what);
                expectSame(runReference(I, F, cv::Mat(), table, r, nF, 256), unmasked, what);
            }
            releaseWeightTable(table);
        }

    // The filter function too, with an empty mask and with a mask of ones.
    const cv::Mat expected = weightedMedianFilter(crop, channels[2], 4, 256, 256, 25.5f, 2, "exp", nullptr);
    EXPECT_TRUE(sameBits(
        expected, weightedMedianFilter(crop, channels[2], cv::Mat(), 4, 256, 256, 25.5f, 2, "exp", nullptr)));
    EXPECT_TRUE(sameBits(
        expected, weightedMedianFilter(crop, channels[2], ones, 4, 256, 256, 25.5f, 2, "exp", nullptr)));
}

// A row of five pixels, r = 2, guide levels 0 0 1 1 1 with weight 1 within a
// level and 0 across: the invalid centre of guide level 1 is filled from the
// two valid pixels of its own level only.
TEST(Mask, InvalidCentreIsFilledFromValidNeighboursThatLookLikeIt)
{
    Table t(2);
    t.rows[0][0] = t.rows[1][1] = 1.0f;
    t.rows[0][1] = t.rows[1][0] = 0.0f;
    cv::Mat I = (cv::Mat_<std::int32_t>(1, 5) << 9, 8, 0, 3, 3);
    const cv::Mat F = (cv::Mat_<std::int32_t>(1, 5) << 0, 0, 1, 1, 1);
    const cv::Mat mask = (cv::Mat_<std::uint8_t>(1, 5) << 1, 1, 0, 1, 1);
    // Column 2 (invalid, level 1) sees 3 and 3 of its level; the valid ones
    // never see the hole's 0.
    expectSame((cv::Mat_<std::int32_t>(1, 5) << 8, 8, 3, 3, 3), runEngine(I, F, mask, t.get(), 2, 2, 10),
               "one row");

    // Its own level's pixels invalid too: the window holds valid pixels, but
    // none of positive weight, so the centre keeps its level.
    const cv::Mat lonely = (cv::Mat_<std::uint8_t>(1, 5) << 1, 1, 0, 0, 0);
    expectSame((cv::Mat_<std::int32_t>(1, 5) << 8, 8, 0, 3, 3), runEngine(I, F, lonely, t.get(), 2, 2, 10),
               "no weight");
    for (const LevelSkipping skipping : {LevelSkipping::off, LevelSkipping::on})
        expectSame(runReference(I, F, lonely, t.get(), 2, 2, 10),
                   runEngine(I, F, lonely, t.get(), 2, 2, 10, skipping),
                   "no weight against the step-by-step pass");
}

// A hole wider than the window: its inner pixels keep their input, its rim is
// filled, and the pixels after it search from wherever the cut was left.
TEST(Mask, WindowsWithoutValidPixelsKeepTheirInput)
{
    std::mt19937 rng(31);
    const cv::Mat I = randomLevels(rng, 30, 30, firstLevels(50));
    const cv::Mat F = randomLevels(rng, 30, 30, firstLevels(4));
    cv::Mat mask(30, 30, CV_8U, cv::Scalar(1));
    mask(cv::Rect(5, 8, 12, 14)).setTo(0);
    for (const Weights kind : {Weights::ones, Weights::positive}) {
        Table t = makeTable(rng, 4, kind);
        const cv::Mat result = runEngine(I, F, mask, t.get(), 2, 4, 50);
        expectSame(direct::weightedMedian(I, F, t.get(), 2, 50, mask), result, "against the definition");
        for (int y = 10; y < 20; ++y)
            for (int x = 7; x < 15; ++x)
                ASSERT_EQ(I.at<std::int32_t>(y, x), result.at<std::int32_t>(y, x)) << y << ", " << x;
        EXPECT_NE(cv::norm(I(cv::Rect(5, 8, 12, 14)), result(cv::Rect(5, 8, 12, 14)), cv::NORM_INF), 0.0);
    }
}

TEST(Mask, ImageWithoutValidPixelsComesBackUnchanged)
{
    std::mt19937 rng(5);
    const cv::Mat I = randomLevels(rng, 17, 23, firstLevels(300));
    const cv::Mat F = randomLevels(rng, 17, 23, firstLevels(3));
    const cv::Mat none(I.size(), CV_8U, cv::Scalar(0));
    for (const Weights kind : {Weights::ones, Weights::withZeros}) {
        Table t = makeTable(rng, 3, kind);
        for (const LevelSkipping skipping : {LevelSkipping::off, LevelSkipping::on})
            expectSame(I, runEngine(I, F, none, t.get(), 3, 3, 300, skipping), "engine");
    }

    const cv::Mat crop = testSupport::astronautCrop(cv::Rect(0, 0, 40, 30)).crop;
    ASSERT_FALSE(crop.empty());
    EXPECT_TRUE(sameBits(crop, weightedMedianFilter(crop, crop, cv::Mat(crop.size(), CV_8U, cv::Scalar(0)), 3,
                                                    256, 16, 25.5f, 2, "exp", nullptr)));
}

// Every pass uses the same mask, and fills the invalid pixels again from the
// valid pixels of the pass before: two passes of the filter function are two
// masked passes of the engine.
TEST(Mask, SeveralPassesKeepTheSameMask)
{
    std::mt19937 rng(77);
    cv::Mat I(25, 27, CV_8U), guide(25, 27, CV_8U);
    cv::randu(I, 0, 256);
    cv::randu(guide, 0, 256);
    const cv::Mat mask = randomMask(rng, 25, 27, 0.4);
    const cv::Mat result = weightedMedianFilter(I, guide, mask, 2, 256, 256, 30.0f, 2, "l0", nullptr);

    cv::Mat F = guide.clone();
    int nF = 256;
    float** table = nullptr;
    quantizeFeature(F, nF, table, 30.0f, "l0");
    cv::Mat levels;
    I.convertTo(levels, CV_32S);
    filterChannel(levels, F, mask, table, 2, nF, 256);
    filterChannel(levels, F, mask, table, 2, nF, 256);
    releaseWeightTable(table);
    cv::Mat expected;
    levels.convertTo(expected, CV_8U);
    EXPECT_TRUE(sameBits(expected, result));
}

// Float input: invalid pixels may hold NaN, infinities or wild values. They
// take no part in the levels, a valid NaN is still refused, and a pixel that
// keeps its input keeps it exactly.
TEST(Mask, FloatHolesHoldAnythingAndKeepItExactly)
{
    const int rows = 20, cols = 24;
    std::mt19937 rng(12);
    std::uniform_int_distribution<int> value(0, 9);
    cv::Mat I(rows, cols, CV_32FC2), guide(rows, cols, CV_8U);
    cv::randu(guide, 0, 256);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x)
            I.at<cv::Vec2f>(y, x) = cv::Vec2f(0.5f * value(rng), 100.0f + value(rng));
    cv::Mat mask(rows, cols, CV_8U, cv::Scalar(1));
    mask(cv::Rect(3, 4, 9, 9)).setTo(0); // an inner 5 x 5 that r = 2 cannot reach
    mask.at<std::uint8_t>(15, 20) = 0;
    cv::Mat holes = I.clone();
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    holes(cv::Rect(3, 4, 9, 9)).setTo(cv::Scalar(nan, -inf));
    holes.at<cv::Vec2f>(6, 6) = cv::Vec2f(1e30f, inf);
    holes.at<cv::Vec2f>(15, 20) = cv::Vec2f(nan, 3e38f);

    // Ten values per channel and nI = 10: only the valid pixels' values make
    // levels, so every level is a value and the result is the direct median
    // over them. A hole's 1e30 would otherwise merge the levels.
    const cv::Mat result = weightedMedianFilter(holes, guide, mask, 2, 10, 256, 25.5f, 1, "l0", nullptr);
    ASSERT_EQ(result.type(), CV_32FC2);

    cv::Mat F = guide.clone();
    int nF = 256;
    float** table = nullptr;
    quantizeFeature(F, nF, table, 25.5f, "l0");
    std::vector<cv::Mat> inputs, outputs;
    cv::split(I, inputs);
    cv::split(result, outputs);
    const float offset[] = {0.0f, 100.0f}, step[] = {0.5f, 1.0f};
    for (int c = 0; c < 2; ++c) {
        // Invalid pixels get level 10, which the definition hands back where
        // the window weighs nothing.
        cv::Mat levels(rows, cols, CV_32S);
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < cols; ++x)
                levels.at<std::int32_t>(y, x) =
                    mask.at<std::uint8_t>(y, x)
                        ? static_cast<int>(std::lround((inputs[c].at<float>(y, x) - offset[c]) / step[c]))
                        : 10;
        const cv::Mat expected = direct::weightedMedian(levels, F, table, 2, 10, mask);
        int kept = 0;
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < cols; ++x) {
                const float got = outputs[c].at<float>(y, x);
                const float hole = holes.at<cv::Vec2f>(y, x)[c];
                const bool inner = y >= 6 && y < 11 && x >= 5 && x < 10;
                const int level = expected.at<std::int32_t>(y, x);
                ASSERT_TRUE(!inner || level == 10) << "no valid pixel within reach of " << y << ", " << x;
                if (level == 10) { // the input, bit for bit
                    ASSERT_TRUE(std::memcmp(&got, &hole, sizeof got) == 0) << c << " at " << y << ", " << x;
                    ++kept;
                } else {
                    ASSERT_EQ(offset[c] + step[c] * static_cast<float>(level), got)
                        << c << " at " << y << ", " << x;
                }
            }
        EXPECT_GE(kept, 25);
        EXPECT_LT(kept, 81);
    }
    releaseWeightTable(table);

    // The same image without the mask, and a NaN at a valid pixel, are refused.
    EXPECT_THROW(weightedMedianFilter(holes, guide, 2, 10, 256, 25.5f, 1, "l0", nullptr),
                 std::invalid_argument);
    cv::Mat validNan = holes.clone();
    validNan.at<cv::Vec2f>(0, 0)[1] = nan;
    EXPECT_THROW(weightedMedianFilter(validNan, guide, mask, 2, 10, 256, 25.5f, 1, "l0", nullptr),
                 std::invalid_argument);

    // No valid pixel at all: every value comes back as it was.
    const cv::Mat none(rows, cols, CV_8U, cv::Scalar(0));
    const cv::Mat untouched = weightedMedianFilter(holes, guide, none, 2, 10, 256, 25.5f, 2, "exp", nullptr);
    EXPECT_TRUE(sameBits(holes, untouched));
}

TEST(Mask, MasksOfTheWrongTypeOrSizeAreRefused)
{
    std::mt19937 rng(3);
    const cv::Mat I = randomLevels(rng, 6, 7, firstLevels(4));
    const cv::Mat F = randomLevels(rng, 6, 7, firstLevels(2));
    Table t = makeTable(rng, 2, Weights::positive);
    for (const cv::Mat& bad : {cv::Mat(6, 7, CV_8UC3, cv::Scalar(1)), cv::Mat(6, 7, CV_32F, cv::Scalar(1)),
                               cv::Mat(7, 6, CV_8U, cv::Scalar(1))}) {
        cv::Mat J = I.clone();
        EXPECT_THROW(filterChannel(J, F, bad, t.get(), 1, 2, 4), std::invalid_argument);
        EXPECT_TRUE(sameBits(I, J));
        cv::Mat image(6, 7, CV_8U, cv::Scalar(5)), guide(6, 7, CV_8U, cv::Scalar(9));
        EXPECT_THROW(weightedMedianFilter(image, guide, bad, 1, 256, 256, 25.5f, 1, "exp", nullptr),
                     std::invalid_argument);
    }
}

// Skipping empty levels changes no bit: long runs of empty levels, windows of
// one or two levels, ties decided by rounding, every weight type on a photo
// cut into exact levels.
TEST_F(ThreadCount, SkippingEmptyLevelsChangesNoBit)
{
    const auto [crop, channels] = testSupport::astronautCrop(cv::Rect(200, 100, 48, 40));
    ASSERT_FALSE(crop.empty());
    // Spread the 256 byte values over 12,000 levels, as a 16-bit map with
    // exact levels has them.
    cv::Mat I;
    channels[0].convertTo(I, CV_32S, 46.0, 17.0);
    for (const char* type : {"exp", "l0", "inv2", "jac", "off"})
        for (const bool colour : {false, true}) {
            cv::Mat F = colour ? crop.clone() : channels[1].clone();
            int nF = 12;
            float** table = nullptr;
            quantizeFeature(F, nF, table, 25.5f, type);
            for (int r : {1, 5}) {
                const std::string what =
                    std::string(type) + (colour ? " colour" : " grey") + " r " + std::to_string(r);
                const cv::Mat expected = runReference(I, F, cv::Mat(), table, r, nF, 12000);
                cv::setNumThreads(3);
                expectSame(expected, runEngine(I, F, cv::Mat(), table, r, nF, 12000, LevelSkipping::on),
                           what);
                expectSame(expected, runEngine(I, F, cv::Mat(), table, r, nF, 12000, LevelSkipping::off),
                           what);
            }
            releaseWeightTable(table);
        }
}

// Exact 16-bit levels: with nI at least the distinct values (65536 covers any
// 16-bit image), every value gets a level of its own, so restoring gives the
// channel back bit for bit, and a pass on the exact levels writes input values.
TEST(ExactLevels, SixteenBitValuesEachGetALevel)
{
    std::mt19937 rng(65536);
    std::uniform_int_distribution<int> value(0, 65535);
    cv::Mat D(300, 310, CV_32F);
    for (int y = 0; y < D.rows; ++y)
        for (int x = 0; x < D.cols; ++x)
            D.at<float>(y, x) = static_cast<float>(value(rng) & ~3); // about 16,000 distinct values
    std::vector<float> sorted(D.begin<float>(), D.end<float>());
    std::sort(sorted.begin(), sorted.end());
    const int distinct = static_cast<int>(std::unique(sorted.begin(), sorted.end()) - sorted.begin());
    ASSERT_GT(distinct, 12000);

    std::vector<float> levelValues(65536);
    cv::Mat levels, restored;
    quantizeIntensity(levelValues.data(), D, levels, 65536);
    double highest = 0.0;
    cv::minMaxLoc(levels, nullptr, &highest);
    EXPECT_EQ(distinct, static_cast<int>(highest) + 1);
    restoreIntensity(levelValues.data(), levels, restored);
    EXPECT_TRUE(sameBits(D, restored));

    cv::Mat guide(D.size(), CV_8U);
    cv::randu(guide, 0, 256);
    const cv::Mat result = weightedMedianFilter(D, guide, 3, 65536, 256, 25.5f, 1, "exp", nullptr);
    for (int y = 0; y < D.rows; ++y)
        for (int x = 0; x < D.cols; ++x)
            ASSERT_TRUE(std::binary_search(sorted.begin(), sorted.begin() + distinct, result.at<float>(y, x)))
                << y << ", " << x;
}
