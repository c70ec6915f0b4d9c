// The certified sweep decides a pixel from a double sum and an error bound, and
// leaves every pixel it cannot certify to the ordered sweep as its shadow. On
// tables whose sums sit at rounding distance from zero most pixels take that
// road; the bits must be the step-by-step pass's there as everywhere.
#include "Tarsel.h"
#include "medianEngine.h"
#include "referenceEngine.h"
#include "engineFixtures.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using tarsel::LevelSkipping;
using tarsel::PassCounts;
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

cv::Mat run(const cv::Mat& I, const cv::Mat& F, const cv::Mat& mask, float** table, int r, int nF, int nI,
            WeightedSweep sweep, PassCounts* counts = nullptr, VectorSums sums = VectorSums::automatic)
{
    cv::Mat result = I.clone();
    tarsel::filterChannel(result, F, mask, table, r, nF, nI, LevelSkipping::automatic, nullptr, sweep, counts,
                          sums);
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

// A table that breaks the bound's premises (a weight not finite, or below 0)
// takes the ordered sweep whole, with the ordered sweep's bits.
TEST(CertifiedSweep, TablesOutsideTheBoundTakeTheOrderedSweep)
{
    std::mt19937 rng(21);
    const cv::Mat I = randomLevels(rng, 20, 18, 12);
    const cv::Mat F = randomLevels(rng, 20, 18, 3);
    for (const float bad :
         {std::numeric_limits<float>::infinity(), -0.5f, std::numeric_limits<float>::max()}) {
        Table t = roundingTable(rng, 3);
        t.rows[1][2] = t.rows[2][1] = bad;
        PassCounts counts;
        cv::Mat expected = I.clone();
        reference::filterChannel(expected, F, t.get(), 3, 3, 12);
        expectSame(expected, run(I, F, cv::Mat(), t.get(), 3, 3, 12, WeightedSweep::automatic, &counts),
                   "weight " + std::to_string(bad));
        EXPECT_EQ(counts.uncertainPixels.load(), 0);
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
