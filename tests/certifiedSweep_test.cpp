// The certified sweep decides a pixel from a double sum and an error bound, and
// leaves every pixel it cannot certify to the ordered sweep as its shadow. On
// tables whose sums sit at rounding distance from zero most pixels take that
// road; the bits must be the step-by-step pass's there as everywhere.
#include "Tarsel.h"
#include "engine/certifiedBound.h"
#include "medianEngine.h"
#include "referenceEngine.h"
#include "engineFixtures.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using tarsel::LevelSkipping;
using tarsel::PassCounts;
using tarsel::Road;
using tarsel::VectorSums;
using tarsel::WeightedSweep;

using testSupport::expectSame;
using testSupport::randomLevels;
using testSupport::roundingTable;
using testSupport::Shape;
using testSupport::Table;

cv::Mat randomMask(std::mt19937& rng, int rows, int cols)
{
    cv::Mat mask(rows, cols, CV_8U);
    std::bernoulli_distribution hole(0.3);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x)
            mask.at<std::uint8_t>(y, x) = hole(rng) ? 0 : 255;
    return mask;
}

// The pass on a copy of I. It must take the road asked for: the ordered sweep
// when asked, and otherwise the certified sweep, with its sums in vector
// registers where they were asked for and the processor has them.
cv::Mat run(const cv::Mat& I, const cv::Mat& F, const cv::Mat& mask, float** table, int r, int nF, int nI,
            WeightedSweep sweep, PassCounts* counts = nullptr, VectorSums sums = VectorSums::automatic,
            LevelSkipping skipping = LevelSkipping::automatic)
{
    cv::Mat result = I.clone();
    PassCounts own;
    PassCounts& c = counts ? *counts : own;
    tarsel::filterChannel(result, F, mask, table, r, nF, nI, skipping, nullptr, sweep, &c, sums);
    // A table of ones (the photo's "cos") is a plain median, which has roads
    // of its own.
    if (!tarsel::everyWeightIsOne(table, nF)) {
        EXPECT_EQ(c.road, sweep == WeightedSweep::ordered ? Road::ordered : Road::certified);
        if (sweep == WeightedSweep::automatic && sums != VectorSums::automatic) {
            EXPECT_EQ(c.vectorSums, sums == VectorSums::on);
        }
        EXPECT_EQ(c.skipped, skipping == LevelSkipping::on);
    }
    return result;
}

// The forms of the certified sweep's sums to check: the bit scans, and the
// vector sums for every table where this processor has them.
std::vector<VectorSums> sumForms()
{
    std::vector<VectorSums> forms = {VectorSums::off};
    if (tarsel::vectorSumsAvailable())
        forms.push_back(VectorSums::on);
    return forms;
}

std::string nameOf(VectorSums sums)
{
    return sums == VectorSums::on ? ", vector sums" : sums == VectorSums::off ? ", scalar sums" : "";
}

// One column whose windows are all of it, nI levels: the ordered sweep writes
// `level` at `row`, and the certified sweep, with every form of its sums,
// gives the ordered bits with at least one pixel left to the shadow.
void expectTheOrderedBitsByTheShadow(const cv::Mat& I, const cv::Mat& F, Table& table, int nF, int nI,
                                     int row, int level)
{
    cv::Mat expected = I.clone();
    reference::filterChannel(expected, F, table.get(), I.rows, nF, nI);
    ASSERT_EQ(expected.at<std::int32_t>(row), level);
    for (const VectorSums sums : sumForms()) {
        PassCounts counts;
        expectSame(expected,
                   run(I, F, cv::Mat(), table.get(), I.rows, nF, nI, WeightedSweep::automatic, &counts, sums),
                   nameOf(sums));
        EXPECT_GE(counts.uncertainPixels.load(), 1) << nameOf(sums);
    }
}

// A pixel's estimate after its balance walk and one level crossed upwards, as the certified sweep forms it
// with the double sums: the walk's sum, magnitude and steps, then the level's step sum over `cells` non-zero
// cells, which the ordered sum takes cells + 2 steps for.
tarsel::engine::Estimate afterOneCrossing(double walkSum, double walkMagnitude, long walkSteps, double step,
                                          long cells)
{
    tarsel::engine::Estimate e = tarsel::engine::walkEstimate(walkSum, walkMagnitude, walkSteps);
    e.sum += step;
    e.magnitude += step;
    e.steps += cells + 2;
    e.priceCrossing(step, 0.0, cells + 2);
    return e;
}

} // namespace

// Columns of levels 0 and 1 in turn, every weight 0.1: a window that spans an
// even number of columns ties exactly, and its sum is a sum of multiples of
// 0.1 whose rounding decides.
void stripes(std::mt19937& rng, cv::Mat& I, cv::Mat& F, Table& t, int rows, int cols, int nF)
{
    I.create(rows, cols, CV_32S);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x)
            I.at<std::int32_t>(y, x) = x % 2;
    F = randomLevels(rng, rows, cols, nF);
    std::fill(t.cells.begin(), t.cells.end(), 0.1f);
}

// Ties in many windows: few levels and decimal weights, or stripes. The cases
// cover one lane and two, the 8- and 16-bit links of the shadow, and the
// 32-bit counts of windows of more than 32767 pixels.
TEST(CertifiedSweep, UncertainPixelsTakeTheShadowAndKeepTheOrderedBits)
{
    const struct {
        Shape s;
        bool striped;
    } cases[] = {{{"one column", 23, 1, 4, 3, 3}, false},
                 {{"two levels", 40, 37, 1, 2, 5}, false},
                 {{"40 feature levels", 33, 29, 2, 4, 40}, false},
                 {{"feature levels beyond 8 bits", 31, 44, 1, 6, 400}, false},
                 {{"stripes", 40, 37, 3, 2, 3}, true},
                 {{"stripes, r beyond the image", 17, 50, 60, 2, 4}, true},
                 {{"stripes, feature levels beyond 8 bits", 31, 44, 5, 2, 400}, true},
                 {{"stripes, windows of more than 32767 pixels", 190, 190, 95, 2, 3}, true}};
    std::mt19937 rng(77);
    for (const auto& c : cases) {
        const Shape& s = c.s;
        for (const bool masked : {false, true}) {
            cv::Mat I, F;
            Table t(s.nF);
            if (c.striped) {
                stripes(rng, I, F, t, s.rows, s.cols, s.nF);
            } else {
                I = randomLevels(rng, s.rows, s.cols, s.nI);
                F = randomLevels(rng, s.rows, s.cols, s.nF);
                t = roundingTable(rng, s.nF);
            }
            const cv::Mat mask = masked ? randomMask(rng, s.rows, s.cols) : cv::Mat();
            const std::string what = testSupport::describe(s) + (masked ? ", masked" : "");
            cv::Mat expected = I.clone();
            reference::filterChannel(expected, F, mask, t.get(), s.r, s.nF, s.nI);
            expectSame(expected, run(I, F, mask, t.get(), s.r, s.nF, s.nI, WeightedSweep::ordered), what);
            for (const VectorSums sums : {VectorSums::automatic, VectorSums::off, VectorSums::on}) {
                if (sums == VectorSums::on && !tarsel::vectorSumsAvailable())
                    continue;
                PassCounts counts;
                expectSame(expected,
                           run(I, F, mask, t.get(), s.r, s.nF, s.nI, WeightedSweep::automatic, &counts, sums),
                           what + nameOf(sums));
                // The shadow did decide here, and not at a pixel or two only
                // (holes break many of the ties, so masked passes are not held
                // to it).
                if (!masked) {
                    EXPECT_GT(counts.uncertainPixels.load(), static_cast<long long>(s.rows) * s.cols / 100)
                        << what << nameOf(sums);
                }
            }
        }
    }
}

// Stripes whose ties are broken by a hair: every odd feature level weighs a
// little more than 0.1. The sums in double are then not 0 but within the
// rounding of the ordered sum over a window's many non-zero balances, so
// these pixels are left to the shadow on either form of the sums.
TEST(CertifiedSweep, NearTiesWithinTheRoundingOfManyStepsTakeTheShadow)
{
    std::mt19937 rng(19);
    const int nF = 200;
    for (const float hair : {0x1p-16f, 0x1p-20f, 0x1p-23f}) {
        for (const int r : {4, 9, 15}) {
            cv::Mat I, F;
            Table t(nF);
            stripes(rng, I, F, t, 40, 41, nF);
            for (int a = 0; a < nF; ++a)
                for (int b = 1; b < nF; b += 2)
                    t.rows[a][b] = 0.1f * (1.0f + hair);
            const std::string what = "hair " + std::to_string(hair) + " r " + std::to_string(r);
            cv::Mat expected = I.clone();
            reference::filterChannel(expected, F, t.get(), r, nF, 2);
            for (const VectorSums sums : sumForms()) {
                PassCounts counts;
                expectSame(expected,
                           run(I, F, cv::Mat(), t.get(), r, nF, 2, WeightedSweep::automatic, &counts, sums),
                           what + nameOf(sums));
                EXPECT_GT(counts.uncertainPixels.load(), 40 * 41 / 100) << what << nameOf(sums);
            }
        }
    }
}

// On a photo with smooth weights nearly every sign is certain; the few that
// are not still give the ordered bits, on every weight type.
TEST(CertifiedSweep, PhotoGivesTheOrderedBitsOnEveryWeightType)
{
    const auto [crop, channels] = testSupport::astronautCrop(cv::Rect(100, 40, 120, 100));
    ASSERT_FALSE(crop.empty());
    cv::Mat I;
    channels[0].convertTo(I, CV_32S);
    std::mt19937 rng(3);
    const cv::Mat mask = randomMask(rng, I.rows, I.cols);
    for (const char* type : {"exp", "l0", "inv1", "inv2", "cos", "jac"}) {
        for (const bool colour : {false, true}) {
            cv::Mat F = colour ? crop.clone() : channels[1].clone();
            int nF = 128;
            float** table = nullptr;
            quantizeFeature(F, nF, table, 12.5f, type);
            for (int r : {1, 5, 12}) {
                for (const cv::Mat& m : {cv::Mat(), mask}) {
                    const std::string what = std::string(type) + (colour ? " colour" : " grey") + " r " +
                                             std::to_string(r) + (m.empty() ? "" : " masked");
                    const cv::Mat ordered = run(I, F, m, table, r, nF, 256, WeightedSweep::ordered);
                    expectSame(ordered, run(I, F, m, table, r, nF, 256, WeightedSweep::automatic), what);
                    for (const VectorSums sums : sumForms())
                        expectSame(ordered,
                                   run(I, F, m, table, r, nF, 256, WeightedSweep::automatic, nullptr, sums),
                                   what + nameOf(sums));
                }
            }
            releaseWeightTable(table);
        }
    }
}

// A table that breaks the bound's premises (a weight not finite, or below 0,
// or so large that a window's sum nears the top of float's range) takes the
// ordered sweep whole, with the ordered sweep's bits; one at the edge of the
// premises (weights of 0, a largest weight just short of the limit) takes the
// certified sweep.
TEST(CertifiedSweep, TablesOutsideTheBoundTakeTheOrderedSweep)
{
    std::mt19937 rng(21);
    const cv::Mat I = randomLevels(rng, 20, 18, 12);
    const cv::Mat F = randomLevels(rng, 20, 18, 3);
    const int r = 3, windowPixels = 7 * 7;
    const float tooLarge =
        std::nextafter(static_cast<float>(tarsel::engine::kMostWindowWeight / windowPixels),
                       std::numeric_limits<float>::infinity());
    const struct {
        float weight;
        Road road;
    } cases[] = {{std::numeric_limits<float>::infinity(), Road::ordered},
                 {std::numeric_limits<float>::quiet_NaN(), Road::ordered},
                 {-0.5f, Road::ordered},
                 {-0.0f, Road::certified},
                 {std::numeric_limits<float>::max(), Road::ordered},
                 {tooLarge, Road::ordered},
                 {tooLarge / 4, Road::certified},
                 {0.0f, Road::certified}};
    for (const auto& c : cases) {
        Table t = roundingTable(rng, 3);
        t.rows[1][2] = t.rows[2][1] = c.weight;
        const std::string what = "weight " + std::to_string(c.weight);
        PassCounts counts;
        cv::Mat result = I.clone();
        tarsel::filterChannel(result, F, cv::Mat(), t.get(), r, 3, 12, LevelSkipping::automatic, nullptr,
                              WeightedSweep::automatic, &counts);
        EXPECT_EQ(counts.road, c.road) << what;
        if (c.road == Road::ordered) {
            EXPECT_EQ(counts.uncertainPixels.load(), 0) << what;
        }
        cv::Mat expected = I.clone();
        reference::filterChannel(expected, F, t.get(), r, 3, 12);
        expectSame(expected, result, what);
    }
}

// An input built on the bound's edge. One column, every row in the first
// pixel's window: level 0 holds one pixel of feature level 0 (weight 1),
// level 1 one pixel of a feature level g of weight 1 and m pixels of feature
// levels of weight t just below 2^-23. The ordered balance sum walks level 0,
// then g (pushed last), then the m small terms, each of which is lost on -2:
// it is -2, and crossing level 0 adds 2, so the ordered sum is 0 and the
// search stops at level 0. The exact sum is -m t < 0, which would go on to
// level 1. So the estimate lies within the bound there (the pixel goes to the
// shadow) but beyond nine tenths of it: a bound a tenth tighter would certify
// the wrong sign, and the engine would write level 1 where the ordered sweep
// writes 0.
TEST(CertifiedSweep, ABoundATenthTighterWouldCertifyAWrongSign)
{
    const int m = 200, nF = m + 2, g = m + 1, rows = m + 2;
    const float t = 0x1p-23f * (1.0f - 0x1p-10f);
    cv::Mat I(rows, 1, CV_32S), F(rows, 1, CV_32S);
    I.at<std::int32_t>(0) = 0;
    F.at<std::int32_t>(0) = 0;
    for (int y = 1; y <= m; ++y) {
        I.at<std::int32_t>(y) = 1;
        F.at<std::int32_t>(y) = y;
    }
    I.at<std::int32_t>(rows - 1) = 1;
    F.at<std::int32_t>(rows - 1) = g;
    Table table(nF);
    std::fill(table.cells.begin(), table.cells.end(), 1.0f);
    for (int f = 1; f <= m; ++f)
        table.rows[0][f] = t;

    // The first pixel's sum after crossing level 0: a walk over feature level
    // 0 and the m + 2 non-zero balances, then level 0's one cell.
    const double small = m * static_cast<double>(t);
    const tarsel::engine::Estimate e = afterOneCrossing(-2.0 - small, 2.0 + small, 1 + (m + 2), 2.0, 1);
    ASSERT_LT(e.sum, 0.0);
    EXPECT_FALSE(e.certain());
    EXPECT_GT(std::fabs(e.sum), 0.9 * e.bound());

    expectTheOrderedBitsByTheShadow(I, F, table, nF, 2, 0, 0);
}

// The same edge where the steps that lose are a crossed level's own, after a
// walk of four steps. One column, every row in every window; the first
// pixel (feature level h, weight 1 for h alone) crosses level 0 and leaves
// the cut there, so that each of the feature levels 1..m, one pixel at level
// 0 and one at level 1, has balance 0 at the second pixel (feature level 0).
// Its walk sums -1 (its own pixel at level 1), 0 (h) and -(1 + 2^-22) (one
// pixel of g at level 2), exactly -2 - 2^-22. Crossing level 1, its step sum
// starts with its own cell, 2, and loses each of the m terms 2t, t just below
// 2^-24, against it: the step is 2, the running sum -2^-22 < 0, and the
// search goes on to write level 2. The exact sum after level 1 is
// 2mt - 2^-22 > 0, which would stop there and write level 1. The walk is so
// short that nearly all the bound is the crossing's own pricing: a tenth less
// of it would certify the wrong sign.
TEST(CertifiedSweep, ABoundATenthTighterOnACrossedLevelWouldCertifyAWrongSign)
{
    const int m = 200, g = m + 1, h = m + 2, nF = m + 3, rows = 2 * m + 3;
    const float t = 0x1p-24f * (1.0f - 0x1p-10f);
    const float heavy = 1.0f + 0x1p-22f;
    cv::Mat I(rows, 1, CV_32S), F(rows, 1, CV_32S);
    auto pixel = [&](int y, int level, int feature) {
        I.at<std::int32_t>(y) = level;
        F.at<std::int32_t>(y) = feature;
    };
    pixel(0, 0, h);
    pixel(1, 1, 0);
    for (int f = 1; f <= m; ++f) {
        pixel(1 + f, 0, f);
        pixel(1 + m + f, 1, f);
    }
    pixel(rows - 1, 2, g);
    Table table(nF);
    std::fill(table.cells.begin(), table.cells.end(), 1.0f);
    for (int f = 1; f <= m; ++f)
        table.rows[0][f] = t;
    table.rows[0][g] = heavy;
    table.rows[0][h] = 0.0f;
    std::fill(table.rows[h], table.rows[h] + nF, 0.0f);
    table.rows[h][h] = 1.0f;

    // The second pixel's walk: feature level 0 and the non-zero balances of
    // 0, h and g; then level 1's m + 1 cells.
    const double walk = -1.0 - static_cast<double>(heavy);
    const double step = 2.0 + 2.0 * m * static_cast<double>(t);
    const tarsel::engine::Estimate e = afterOneCrossing(walk, -walk, 1 + 3, step, m + 1);
    ASSERT_GT(e.sum, 0.0);
    ASSERT_EQ(static_cast<float>(2.0 + 2.0 * static_cast<double>(t)), 2.0f);
    ASSERT_LT(static_cast<float>(walk) + 2.0f, 0.0f);
    EXPECT_FALSE(e.certain());
    EXPECT_GT(std::fabs(e.sum), 0.9 * e.bound());

    expectTheOrderedBitsByTheShadow(I, F, table, nF, 3, 1, 2);
}

// The fixed-point sums round each weight to a whole number of units, 2^-29
// for a row whose largest weight is 1 (here that of feature level 1, which
// no pixel has): a weight of 2^-31 becomes 0. The window is the whole column,
// its centre of feature level 0 (weight 2^-20) at the lower intensity level,
// 3000 pixels of level 2 (weight 2^-31) above it. Their weights, 2^-20
// against 3000 * 2^-31, put the centre's median at the upper level; the limbs
// alone would put it at the lower one, and certify that. Only the rounding's
// error, which the window's pixels bound, keeps the sign uncertain.
TEST(CertifiedSweep, WeightsBelowTheFixedPointUnitKeepTheOrderedBits)
{
    const int rows = 3001, nF = 3;
    cv::Mat I(rows, 1, CV_32S, cv::Scalar(1)), F(rows, 1, CV_32S, cv::Scalar(2));
    I.at<std::int32_t>(0) = 0;
    F.at<std::int32_t>(0) = 0;
    Table table(nF);
    std::fill(table.cells.begin(), table.cells.end(), 1.0f);
    table.rows[0][0] = 0x1p-20f;
    table.rows[0][2] = 0x1p-31f;
    for (const bool masked : {false, true}) {
        const cv::Mat mask = masked ? cv::Mat(rows, 1, CV_8U, cv::Scalar(255)) : cv::Mat();
        cv::Mat expected = I.clone();
        reference::filterChannel(expected, F, mask, table.get(), rows, nF, 2);
        ASSERT_EQ(expected.at<std::int32_t>(0), 1);
        for (const VectorSums sums : sumForms())
            expectSame(expected,
                       run(I, F, mask, table.get(), rows, nF, 2, WeightedSweep::automatic, nullptr, sums),
                       std::string(masked ? "masked" : "unmasked") + nameOf(sums));
    }
}

// Skipping empty levels on the certified sweep: levels spread thinly over
// 4096 (most of them empty in every window), each sign decided by the bound or
// by the shadow, give the ordered bits with and without the skipping.
TEST(CertifiedSweep, LevelSkippingGivesTheOrderedBits)
{
    std::mt19937 rng(8);
    const int nI = 4096, nF = 40;
    std::vector<int> levels;
    for (int i = 0; i < nI; i += 97)
        levels.push_back(i);
    levels.push_back(nI - 1);
    for (const bool masked : {false, true}) {
        const cv::Mat I = randomLevels(rng, 37, 29, levels);
        const cv::Mat F = randomLevels(rng, 37, 29, nF);
        const cv::Mat mask = masked ? randomMask(rng, 37, 29) : cv::Mat();
        Table t = roundingTable(rng, nF);
        for (const int r : {1, 4, 13}) {
            const std::string what = "r " + std::to_string(r) + (masked ? ", masked" : "");
            cv::Mat expected = I.clone();
            reference::filterChannel(expected, F, mask, t.get(), r, nF, nI);
            for (const LevelSkipping skipping : {LevelSkipping::off, LevelSkipping::on})
                for (const VectorSums sums : sumForms())
                    expectSame(expected,
                               run(I, F, mask, t.get(), r, nF, nI, WeightedSweep::automatic, nullptr, sums,
                                   skipping),
                               what + nameOf(sums) + (skipping == LevelSkipping::on ? ", skipping" : ""));
        }
    }
}

// The vector sums take a row of feature levels in groups of eight and words of
// 64, and the weight row ends at nF: rows of every width around those sizes,
// with general weights, give the step-by-step pass's bits on both forms of
// the sums.
TEST(CertifiedSweep, VectorAndScalarSumsGiveTheOrderedBitsAtEveryRowWidth)
{
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> weight(0.0f, 1.0f);
    for (const int nF : {1, 3, 7, 8, 9, 63, 64, 65, 130, 256, 257, 511, 512}) {
        // Feature levels of a few neighbouring values per region, as a grey
        // guide gives them, and across the whole row.
        cv::Mat F(36, 33, CV_32S);
        std::uniform_int_distribution<int> any(0, nF - 1), near(0, std::min(nF - 1, 12));
        for (int y = 0; y < F.rows; ++y)
            for (int x = 0; x < F.cols; ++x)
                F.at<std::int32_t>(y, x) =
                    x < 16 ? any(rng) : std::min(nF - 1, (y / 9) * 40 % nF + near(rng));
        const cv::Mat I = randomLevels(rng, F.rows, F.cols, 24);
        Table t(nF);
        for (float& w : t.cells)
            w = weight(rng);
        for (const int r : {1, 4, 11}) {
            const std::string what = "nF " + std::to_string(nF) + " r " + std::to_string(r);
            cv::Mat expected = I.clone();
            reference::filterChannel(expected, F, t.get(), r, nF, 24);
            for (const VectorSums sums : sumForms())
                expectSame(expected,
                           run(I, F, cv::Mat(), t.get(), r, nF, 24, WeightedSweep::automatic, nullptr, sums),
                           what + nameOf(sums));
        }
    }
}
