// filterChannel against the worked example and against the direct definition.
#include "Tarsel.h"
#include "directMedian.h"
#include "medianEngine.h"
#include "referenceEngine.h"
#include "engineFixtures.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using testSupport::expectSame;
using testSupport::randomLevels;
using testSupport::roundingTable;
using testSupport::Shape;
using testSupport::Table;

// Builds a one-column image, so a window of radius r is simply the r rows above and below and a
// test can be traced by hand. CV_32S is the depth filterChannel insists on for both of its images.
cv::Mat column(std::initializer_list<int> values)
{
    cv::Mat m(static_cast<int>(values.size()), 1, CV_32S);
    int y = 0;
    for (int v : values)
        m.at<std::int32_t>(y++, 0) = v;
    return m;
}

// Symmetric, positive diagonal, with zero weights off the diagonal. Integer
// weights keep every sum exact, so the engine must match the definition.
Table randomTable(std::mt19937& rng, int nF, bool integerWeights)
{
    // Only the upper triangle is drawn and each value is mirrored, which is what makes the table
    // symmetric.
    Table t(nF);
    std::uniform_int_distribution<int> small(0, 3);
    std::uniform_real_distribution<float> real(0.0f, 1.0f);
    for (int a = 0; a < nF; ++a)
        for (int b = a; b < nF; ++b) {
            // Integer mode draws 0 to 3, so zeros come up by themselves. In real mode a second
            // draw from small turns about one weight in four into 0, because real alone would
            // hardly give an exact zero.
            float w = integerWeights ? static_cast<float>(small(rng)) : real(rng);
            if (!integerWeights && small(rng) == 0)
                w = 0.0f;
            // A zero on the diagonal becomes 1. Each centre then gives its own pixel a positive
            // weight, so the total over its window cannot be zero and a median exists.
            if (a == b && w == 0.0f)
                w = 1.0f;
            t.rows[a][b] = w;
            t.rows[b][a] = w;
        }
    return t;
}

cv::Mat runEngine(const cv::Mat& I, const cv::Mat& F, float** table, int r, int nF, int nI)
{
    cv::Mat result = I.clone();
    filterChannel(result, F, table, r, nF, nI);
    return result;
}

} // namespace

// Row 0 sees level 3 with weight 1 and level 0 with weight 0.5; level 0 holds less than half of
// 1.5, so 3 wins. Row 1 sees level 0 with 1, level 1 with 1 and level 3 with 0.5; the running sum
// passes 1.25 at level 1. Row 2 sees levels 0 and 1 with weight 1 each; level 0 reaches exactly
// half of 2, and a tie goes to the lower level.
TEST(MedianEngine, WorkedExample)
{
    Table t(2);
    t.rows[0][0] = 1.0f;
    t.rows[0][1] = 0.5f;
    t.rows[1][0] = 0.5f;
    t.rows[1][1] = 1.0f;
    cv::Mat I = column({3, 0, 1});
    const cv::Mat F = column({0, 1, 1});
    filterChannel(I, F, t.get(), 1, 2, 4);
    expectSame(column({3, 1, 0}), I);
}

// The printed form of a Shape becomes the suffix of the test name. GoogleTest accepts only
// letters, digits and underscores there and wants each name to be unique, so Shape must print
// accordingly.
std::string shapeName(const ::testing::TestParamInfo<Shape>& info)
{
    return ::testing::PrintToString(info.param);
}

class EngineAgainstDefinition : public ::testing::TestWithParam<Shape> {};

TEST_P(EngineAgainstDefinition, ExactWithIntegerWeights)
{
    const Shape s = GetParam();
    // The seed comes from the shape, so a single failing shape can be run alone and still gets the
    // same images and tables.
    std::mt19937 rng(1234u + static_cast<unsigned>(s.rows * 131 + s.cols * 7 + s.r));
    for (int trial = 0; trial < 4; ++trial) {
        // Image, features and table come from one generator in this order. Reordering or adding a
        // draw changes the data of this trial and of those after it.
        const cv::Mat I = randomLevels(rng, s.rows, s.cols, testSupport::shapeLevels(rng, s));
        const cv::Mat F = randomLevels(rng, s.rows, s.cols, s.nF);
        Table t = randomTable(rng, s.nF, true);
        // Equality may be demanded here because small integer weights add up without rounding,
        // whatever order the two sides sum in.
        expectSame(direct::weightedMedian(I, F, t.get(), s.r, s.nI),
                   runEngine(I, F, t.get(), s.r, s.nF, s.nI));
    }
}

// Fractional weights round differently when they are summed in a different order, so near a tie
// the engine and the definition may settle on different levels. This test therefore asks whether
// the engine's level is acceptable to the definition within a tolerance, not whether both levels
// are equal.
TEST_P(EngineAgainstDefinition, WithinRoundingWithRealWeights)
{
    const Shape s = GetParam();
    std::mt19937 rng(99u + static_cast<unsigned>(s.rows * 31 + s.cols * 3 + s.r));
    for (int trial = 0; trial < 4; ++trial) {
        const cv::Mat I = randomLevels(rng, s.rows, s.cols, testSupport::shapeLevels(rng, s));
        const cv::Mat F = randomLevels(rng, s.rows, s.cols, s.nF);
        Table t = randomTable(rng, s.nF, false);
        const cv::Mat result = runEngine(I, F, t.get(), s.r, s.nF, s.nI);
        // The check is made pixel by pixel so that a failure names its place. ASSERT_TRUE leaves
        // the test at the first bad pixel instead of reporting the rest of the image.
        for (int y = 0; y < s.rows; ++y)
            for (int x = 0; x < s.cols; ++x)
                ASSERT_TRUE(direct::agreesWithinRounding(I, F, t.get(), s.r, s.nI, y, x,
                                                         result.at<std::int32_t>(y, x), 1e-5))
                    << "at row " << y << ", column " << x;
    }
}

// Both tests above run once for each entry of kShapes. The same list also drives the step-by-step
// comparisons further down, so a shape added there reaches those as well.
INSTANTIATE_TEST_SUITE_P(Shapes, EngineAgainstDefinition, ::testing::ValuesIn(testSupport::kShapes),
                         shapeName);

TEST(MedianEngine, RadiusBeyondTheImageMakesEveryWindowTheWholeImage)
{
    // With "off" weights every pixel gets the lower median of the whole image.
    std::mt19937 rng(7);
    const cv::Mat I = randomLevels(rng, 6, 4, 50);
    const cv::Mat F = cv::Mat::zeros(6, 4, CV_32S);
    Table t(1);
    t.rows[0][0] = 1.0f;
    std::vector<int> values(I.begin<std::int32_t>(), I.end<std::int32_t>());
    std::sort(values.begin(), values.end());
    // With 24 pixels the index is 23 / 2 = 11, the twelfth smallest value, which is the lower of
    // the two middle ones.
    const int lowerMedian = values[(values.size() - 1) / 2];
    // Rows lie at most 5 apart, so 6 already covers the image from any centre. With the largest
    // int, 2 * r + 1 no longer fits an int, so this value covers radii on which plain window
    // arithmetic would overflow.
    for (int r : {6, 1000, std::numeric_limits<int>::max()}) {
        const cv::Mat result = runEngine(I, F, t.get(), r, 1, 50);
        EXPECT_EQ(cv::countNonZero(result != lowerMedian), 0) << "r = " << r;
    }
}

TEST(MedianEngine, ZeroWeightsLeaveOnlyTheCentresFeatureLevel)
{
    // Feature 1 weighs nothing beside feature 0: the 0-pixels' levels 2, 4, 9, 7
    // have the lower middle 4 as their median.
    Table t(2);
    t.rows[0][0] = 1.0f;
    t.rows[0][1] = 0.0f;
    t.rows[1][0] = 0.0f;
    t.rows[1][1] = 1.0f;
    const cv::Mat I = (cv::Mat_<std::int32_t>(1, 7) << 2, 0, 4, 9, 0, 7, 0);
    const cv::Mat F = (cv::Mat_<std::int32_t>(1, 7) << 0, 1, 0, 0, 1, 0, 1);
    // Radius 10 reaches all seven columns from any centre. Column 1 has feature 1, so just the
    // three zeros at columns 1, 4 and 6 count for it. The unweighted median of the row would be 2,
    // which differs from both expected values, so ignoring the weights shows up at either pixel.
    const cv::Mat result = runEngine(I, F, t.get(), 10, 2, 10);
    EXPECT_EQ(result.at<std::int32_t>(0, 0), 4);
    EXPECT_EQ(result.at<std::int32_t>(0, 1), 0);
}

TEST(MedianEngine, PaddedRowsGiveTheSameResultAsContinuousOnes)
{
    std::mt19937 rng(5);
    const cv::Mat bigI = randomLevels(rng, 20, 30, 32);
    const cv::Mat bigF = randomLevels(rng, 20, 30, 4);
    Table t = randomTable(rng, 4, true);
    // The region is 17 columns wide inside rows of 30, so the feature rows handed to the engine
    // are followed by 13 cells that do not belong to them. Stepping by the width instead of the
    // row step would read the wrong features.
    const cv::Rect roi(3, 2, 17, 13);
    const cv::Mat I = bigI(roi), F = bigF(roi);
    // Guards the premise: a region as wide as its parent would be continuous, and the comparison
    // would then prove nothing about padding.
    ASSERT_FALSE(I.isContinuous());
    expectSame(runEngine(I.clone(), F.clone(), t.get(), 3, 4, 32), runEngine(I, F, t.get(), 3, 4, 32));
}

TEST(MedianEngine, ImageWithoutPixelsStaysEmpty)
{
    Table t(1);
    t.rows[0][0] = 1.0f;
    // cv::Size takes the width first, so these are five rows without columns and then five columns
    // without rows. Both kinds of emptiness have to pass through without an exception.
    for (const cv::Size size : {cv::Size(0, 5), cv::Size(5, 0)}) {
        cv::Mat I(size, CV_32S), F(size, CV_32S);
        filterChannel(I, F, t.get(), 2, 1, 4);
        EXPECT_TRUE(I.empty());
    }
}

// Such weights may leave no meaningful median, so no particular level is expected. What must hold
// is that each output is still a level from 0 to nI - 1, since a caller may use it as an index.
TEST(MedianEngine, BrokenTablesStillWriteLevelsInRange)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    std::mt19937 rng(11);
    const int nI = 9;
    const cv::Mat I = randomLevels(rng, 12, 10, nI);
    const cv::Mat F = randomLevels(rng, 12, 10, 2);
    for (const float bad : {nan, inf, -1.0f, 0.0f}) {
        for (int broken = 0; broken < 3; ++broken) {
            Table t(2);
            // Starting from all ones means that the cells replaced below are the only unusual ones
            // in this case.
            for (float& c : t.cells)
                c = 1.0f;
            if (broken == 0)
                t.rows[0][0] = t.rows[1][1] = bad; // the diagonal
            else if (broken == 1)
                t.rows[0][1] = t.rows[1][0] = bad; // off the diagonal
            else
                for (float& c : t.cells)
                    c = bad; // everywhere
            const cv::Mat result = runEngine(I, F, t.get(), 2, 2, nI);
            double lo = 0, hi = 0;
            // The extremes of the whole result stand for all its pixels: if the smallest and
            // largest are in range, so is everything between.
            cv::minMaxLoc(result, &lo, &hi);
            EXPECT_GE(lo, 0) << "weight " << bad << ", case " << broken;
            EXPECT_LE(hi, nI - 1) << "weight " << bad << ", case " << broken;
        }
    }
}

TEST(MedianEngine, PhotoWithEveryWeightTypeMatchesTheDefinition)
{
    const cv::Mat photo = cv::imread(std::string(TARSEL_SAMPLES) + "/camera.png", cv::IMREAD_GRAYSCALE);
    // imread reports a missing or unreadable file by returning an empty matrix, not by throwing.
    // Without this stop, taking the crop below would fail with a less helpful error.
    ASSERT_FALSE(photo.empty());
    const cv::Mat crop = photo(cv::Rect(200, 100, 48, 40)).clone();
    cv::Mat I;
    crop.convertTo(I, CV_32S);
    for (const char* type : {"exp", "l0", "inv1", "inv2", "cos", "jac", "off"}) {
        // quantizeFeature replaces F, which goes in as 8-bit values and has to come out as the
        // CV_32S levels the engine accepts. Each type therefore starts from a fresh clone of the
        // crop and a null table.
        cv::Mat F = crop.clone();
        int nF = 256;
        float** table = nullptr;
        quantizeFeature(F, nF, table, 25.5f, type);
        const cv::Mat result = runEngine(I, F, table, 4, nF, 256);
        for (int y = 0; y < I.rows; ++y)
            for (int x = 0; x < I.cols; ++x)
                ASSERT_TRUE(direct::agreesWithinRounding(I, F, table, 4, 256, y, x,
                                                         result.at<std::int32_t>(y, x), 1e-5))
                    << type << " at row " << y << ", column " << x;
        // Each turn of the loop obtains its own table. It is released after the last comparison,
        // because the definition reads it too.
        releaseWeightTable(table);
    }
}

// The images and the table are valid, so the radius alone can cause the exception. A bad radius
// can be caught by the caller, unlike a wrong matrix type, which ends the process in the death
// test below.
TEST(MedianEngine, NegativeRadiusIsRefused)
{
    Table t(1);
    t.rows[0][0] = 1.0f;
    cv::Mat I = cv::Mat::zeros(3, 3, CV_32S);
    const cv::Mat F = cv::Mat::zeros(3, 3, CV_32S);
    EXPECT_THROW(filterChannel(I, F, t.get(), -1, 1, 1), std::invalid_argument);
}

TEST(MedianEngineDeathTest, EntryChecksReportTheirExpressionAndLine)
{
    // The threadsafe style starts the test program afresh for each death check instead of just
    // forking. A bare fork is unreliable once worker threads exist in the process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Table t(1);
    t.rows[0][0] = 1.0f;
    cv::Mat bytes = cv::Mat::zeros(3, 3, CV_8U);
    cv::Mat levels = cv::Mat::zeros(3, 3, CV_32S);
    cv::Mat twoChannels = cv::Mat::zeros(3, 3, CV_32SC2);
    // The 8-bit image fails on its depth. The pattern is a regular expression, hence the escaped
    // dots and brackets, and it covers the message up to its end, so the wording itself is under
    // test.
    EXPECT_DEATH(
        filterChannel(bytes, levels, t.get(), 1, 1, 1),
        "Assertion failed: I\\.depth\\(\\) == CV_32S && I\\.channels\\(\\)==1, file Tarsel, line 36");
    // The first image is valid here, so control gets past its check to the one for the features.
    // CV_32SC2 has the right depth, which leaves the channel count as the part that fails.
    EXPECT_DEATH(
        filterChannel(levels, twoChannels, t.get(), 1, 1, 1),
        "Assertion failed: F\\.depth\\(\\) == CV_32S && F\\.channels\\(\\)==1, file Tarsel, line 37");
}

// Weights such as 0.1, 0.2 and 0.3 tie in exact arithmetic and are decided by
// the rounding of each step, so only the same sums in the same order give the
// same levels.
TEST(MedianEngine, MatchesTheStepByStepPassBitForBit)
{
    // One generator serves all shapes in turn, so inserting a shape changes the data of those that
    // follow it.
    std::mt19937 rng(2024);
    for (const Shape& s : testSupport::kShapes) {
        for (int trial = 0; trial < 3; ++trial) {
            const cv::Mat I = randomLevels(rng, s.rows, s.cols, testSupport::shapeLevels(rng, s));
            const cv::Mat F = randomLevels(rng, s.rows, s.cols, s.nF);
            Table t = roundingTable(rng, s.nF);
            // The step-by-step pass also works in place, so it gets its own copy and both passes
            // start from the same levels.
            cv::Mat expected = I.clone();
            reference::filterChannel(expected, F, t.get(), s.r, s.nF, s.nI);
            expectSame(expected, runEngine(I, F, t.get(), s.r, s.nF, s.nI), testSupport::describe(s));
        }
    }
}

TEST(MedianEngine, PhotoMatchesTheStepByStepPassBitForBit)
{
    // The filtered image is channel 1, while the features come from channel 2 or from the whole
    // colour crop. The weights thus depend on something other than the levels being sorted.
    const auto [crop, channels] = testSupport::astronautCrop(cv::Rect(150, 60, 96, 80));
    ASSERT_FALSE(crop.empty());
    cv::Mat I;
    channels[1].convertTo(I, CV_32S);
    for (const char* type : {"exp", "l0", "inv1", "inv2", "cos", "jac", "off"}) {
        for (const bool colour : {false, true}) {
            cv::Mat F = colour ? crop.clone() : channels[2].clone();
            int nF = 64;
            float** table = nullptr;
            quantizeFeature(F, nF, table, 25.5f, type);
            // The windows are 3 x 3 and 13 x 13 away from the borders. Both radii share one table
            // and one feature image, so the table is released after this loop and not inside it.
            for (int r : {1, 6}) {
                cv::Mat expected = I.clone();
                reference::filterChannel(expected, F, table, r, nF, 256);
                expectSame(expected, runEngine(I, F, table, r, nF, 256));
            }
            releaseWeightTable(table);
        }
    }
}

// A balance sum that is not a number starts neither search: the cut the pixel
// above left is written, and the next pixel goes on from it. The worked
// example's column with NaN as the weight of feature level 0 for centres of
// level 1: both lower pixels see a NaN sum (0 x NaN included) and keep the 3
// of the first; a downward search would have written 2 and 1.
TEST(MedianEngine, NotANumberSumKeepsTheCut)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    Table t(2);
    t.rows[0][0] = 1.0f;
    t.rows[0][1] = 0.5f;
    // The row is the centre's feature level and the column the neighbour's. Leaving the mirrored
    // cell at 0.5 keeps the first pixel's sums finite, so it settles on 3, the value the two lower
    // pixels then keep.
    t.rows[1][0] = nan;
    t.rows[1][1] = 1.0f;
    const cv::Mat I = column({3, 0, 1}), F = column({0, 1, 1});
    expectSame(column({3, 3, 3}), runEngine(I, F, t.get(), 1, 2, 4));
    cv::Mat expected = I.clone();
    // The step-by-step pass is held to the same literal column. Comparing the two passes with each
    // other alone would let a shared change of this behaviour go unnoticed.
    reference::filterChannel(expected, F, t.get(), 1, 2, 4);
    expectSame(column({3, 3, 3}), expected);
}

// Tables with NaN and infinite weights, on every road of the engine, give the
// step-by-step pass's levels.
TEST(MedianEngine, BrokenTablesMatchTheStepByStepPass)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    std::mt19937 rng(77);
    for (const Shape& s : testSupport::kShapes) {
        for (const float bad : {nan, inf}) {
            const cv::Mat I = randomLevels(rng, s.rows, s.cols, testSupport::shapeLevels(rng, s));
            const cv::Mat F = randomLevels(rng, s.rows, s.cols, s.nF);
            Table t = randomTable(rng, s.nF, false);
            std::uniform_int_distribution<int> level(0, s.nF - 1);
            // With 7 feature levels this makes 1 + 7 / 4 = 2 draws, and with a single level it
            // still makes one. Draws may hit the same cell twice, and the mirrored cell is left
            // alone, so the table is usually no longer symmetric.
            for (int k = 0; k < 1 + s.nF / 4; ++k)
                t.rows[level(rng)][level(rng)] = bad;
            cv::Mat expected = I.clone();
            reference::filterChannel(expected, F, t.get(), s.r, s.nF, s.nI);
            expectSame(expected, runEngine(I, F, t.get(), s.r, s.nF, s.nI), testSupport::describe(s));
        }
    }
}

// Where one worker's lockstep lanes would not fit the working budget (here two
// column states of 300001 x 256 cells), each worker sweeps one column at a
// time: the levels are those of the same image with its levels packed, since
// a level without pixels adds exactly nothing to any sum. The plain-median
// sweep does the same with its eight lanes of 20 million levels.
TEST(MedianEngine, PassesBeyondTheWorkingBudgetSweepOneColumnAtATime)
{
    std::mt19937 rng(91);
    // Just 40 levels are in use. The same picture can then be filtered compactly for the expected
    // result and spread over a huge range for the pass under test.
    const cv::Mat packed = randomLevels(rng, 14, 11, 40);
    const cv::Mat F = randomLevels(rng, 14, 11, 256);
    const float decimals[] = {0.1f, 0.2f, 0.3f, 0.7f, 1.1f};
    Table t(256);
    std::uniform_int_distribution<int> pick(0, 4);
    for (int a = 0; a < 256; ++a)
        for (int b = a; b < 256; ++b)
            t.rows[a][b] = t.rows[b][a] = decimals[pick(rng)];
    // Equal weights reduce the task to a plain median, which brings in the sweep that needs a far
    // larger level count to exceed the budget.
    Table ones(256);
    for (float& w : ones.cells)
        w = 1.0f;

    const struct {
        Table* table;
        int nI;
    } cases[] = {{&t, 300001}, {&ones, 20000001}};
    for (const auto& c : cases) {
        // The division rounds down, which keeps the top level inside the range: 300000 / 39 gives
        // 7692, and 39 * 7692 = 299988 is still below 300001.
        const int spread = (c.nI - 1) / 39; // level 39 becomes nI - 1
        cv::Mat wide = packed * spread;
        // Multiplying by a positive number keeps the order of the levels and which pixels share
        // one. Filtering first and spreading afterwards must therefore equal filtering the spread
        // image.
        const cv::Mat expected = runEngine(packed, F, c.table->get(), 3, 256, 40) * spread;
        expectSame(expected, runEngine(wide, F, c.table->get(), 3, 256, c.nI));
    }
}

// Every road of the engine, each chosen by the table, the window, the levels
// and the options as the entry chooses: the pass says which road it took,
// whether it skipped empty levels and summed in vector registers, and gives
// the step-by-step pass's bits.
TEST(MedianEngine, EveryRoadSaysItRanAndGivesTheStepByStepBits)
{
    using tarsel::LevelSkipping;
    using tarsel::Road;
    using tarsel::VectorSums;
    using tarsel::WeightedSweep;
    // The table decides much of the choice: ones allows the plain-median roads, rounding gives
    // weights whose sums depend on the order of addition, and negative is such a table with one
    // mirrored pair below zero.
    enum class Weights { ones, rounding, negative };
    // The fields up to sums are what the pass is given; road, skipped and vectorSums are what it
    // must report back.
    const struct {
        const char* name;
        Weights weights;
        int r, nF, nI;
        bool masked;
        LevelSkipping skipping;
        WeightedSweep sweep;
        VectorSums sums;
        // Some rows sit on both sides of a limit. With equal weights, no mask and radius 4, 200
        // levels take the histograms and 257 take the counts with skipping. A change to how the
        // entry chooses has to be matched here.
        Road road;
        bool skipped, vectorSums;
    } cases[] = {
        {"network", Weights::ones, 2, 4, 200, false, LevelSkipping::automatic, WeightedSweep::automatic,
         VectorSums::automatic, Road::network, false, false},
        {"histograms beyond the network", Weights::ones, 4, 4, 200, false, LevelSkipping::automatic,
         WeightedSweep::automatic, VectorSums::automatic, Road::histograms, false, false},
        {"histograms, masked", Weights::ones, 5, 4, 256, true, LevelSkipping::automatic,
         WeightedSweep::automatic, VectorSums::automatic, Road::histograms, false, false},
        {"counts beyond 256 levels", Weights::ones, 4, 4, 257, false, LevelSkipping::automatic,
         WeightedSweep::automatic, VectorSums::automatic, Road::counts, true, false},
        {"counts, masked", Weights::ones, 2, 4, 200, true, LevelSkipping::automatic, WeightedSweep::automatic,
         VectorSums::automatic, Road::counts, false, false},
        {"counts skipping", Weights::ones, 3, 4, 200, true, LevelSkipping::on, WeightedSweep::automatic,
         VectorSums::automatic, Road::counts, true, false},
        {"counts skipping many levels", Weights::ones, 4, 4, 3000, false, LevelSkipping::automatic,
         WeightedSweep::automatic, VectorSums::automatic, Road::counts, true, false},
        {"ordered when asked", Weights::rounding, 3, 7, 200, false, LevelSkipping::automatic,
         WeightedSweep::ordered, VectorSums::automatic, Road::ordered, false, false},
        {"ordered for a negative weight", Weights::negative, 3, 7, 200, true, LevelSkipping::automatic,
         WeightedSweep::automatic, VectorSums::automatic, Road::ordered, false, false},
        {"ordered beyond 512 feature levels", Weights::rounding, 2, 513, 200, false, LevelSkipping::automatic,
         WeightedSweep::automatic, VectorSums::automatic, Road::ordered, false, false},
        {"ordered skipping", Weights::rounding, 3, 7, 200, true, LevelSkipping::on, WeightedSweep::ordered,
         VectorSums::automatic, Road::ordered, true, false},
        {"certified", Weights::rounding, 3, 7, 200, false, LevelSkipping::automatic, WeightedSweep::automatic,
         VectorSums::off, Road::certified, false, false},
        {"certified, many levels, no skipping", Weights::rounding, 3, 7, 3000, false,
         LevelSkipping::automatic, WeightedSweep::automatic, VectorSums::off, Road::certified, false, false},
        {"certified skipping", Weights::rounding, 3, 7, 3000, true, LevelSkipping::on,
         WeightedSweep::automatic, VectorSums::off, Road::certified, true, false},
        {"certified vector sums", Weights::rounding, 3, 7, 200, true, LevelSkipping::automatic,
         WeightedSweep::automatic, VectorSums::on, Road::certified, false, true},
    };
    std::mt19937 rng(404);
    for (const auto& c : cases) {
        // A processor without the vector sums cannot take this road, so the case is passed over.
        // That happens before any random draw, and since the case stands last, the other cases get
        // the same data on either kind of machine.
        if (c.vectorSums && !tarsel::vectorSumsAvailable())
            continue;
        const cv::Mat I = randomLevels(rng, 26, 23, c.nI);
        const cv::Mat F = randomLevels(rng, 26, 23, c.nF);
        Table t(c.nF);
        if (c.weights == Weights::ones)
            std::fill(t.cells.begin(), t.cells.end(), 1.0f);
        else
            t = roundingTable(rng, c.nF);
        // Both mirrored cells are set, so the table stays symmetric and the sign is the one new
        // property. The indices need at least three feature levels; the case has 7.
        if (c.weights == Weights::negative)
            t.rows[1][2] = t.rows[2][1] = -0.25f;
        // An unmasked case hands this empty matrix to both passes.
        cv::Mat mask;
        if (c.masked) {
            mask = cv::Mat(I.size(), CV_8U, cv::Scalar(255));
            // One zero per row, moving 7 columns each time and wrapping at 23: columns 0, 7, 14,
            // 21, then 5. No row is left uniform, and the zeros do not line up in one column.
            for (int y = 0; y < mask.rows; ++y)
                mask.at<std::uint8_t>(y, (y * 7) % mask.cols) = 0;
        }
        // A fresh object for each case, so that a report left over from the case before cannot
        // satisfy the checks.
        tarsel::PassCounts counts;
        cv::Mat result = I.clone();
        tarsel::filterChannel(result, F, mask, t.get(), c.r, c.nF, c.nI, c.skipping, nullptr, c.sweep,
                              &counts, c.sums);
        // These are EXPECT checks, so a wrong road is reported and the levels are still compared.
        // That tells a changed choice apart from a wrong result.
        EXPECT_EQ(counts.road, c.road) << c.name;
        EXPECT_EQ(counts.skipped, c.skipped) << c.name;
        EXPECT_EQ(counts.vectorSums, c.vectorSums) << c.name;
        cv::Mat expected = I.clone();
        reference::filterChannel(expected, F, mask, t.get(), c.r, c.nF, c.nI);
        expectSame(expected, result, c.name);
    }
}
