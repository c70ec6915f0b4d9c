// Holes beyond the plain masked filter, through the library API: the growing
// fill and fill-only against the definition applied pass by pass with the
// grown mask, the float road against the byte road, and guided upsampling
// against the weighted median of the samples on the large grid.
#include "directMedian.h"
#include "engineFixtures.h"
#include "testSupport.h"

#include <tarsel/tarsel.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using testSupport::sameBits;

// The guide's levels and table as the filter makes them, in the form the
// direct implementation takes.
struct DirectGuide {
    cv::Mat F;
    cv::Mat weights;
    std::vector<float*> rows;
    DirectGuide(const cv::Mat& guide, const tarsel::Options& options)
    {
        const tarsel::GuideLevels levels = tarsel::guideLevels(guide, options);
        F = levels.index;
        weights = levels.weights;
        for (int a = 0; a < weights.rows; ++a)
            rows.push_back(weights.ptr<float>(a));
    }
    float** table() { return rows.data(); }
};

// The invalid pixels of mask whose window holds a valid pixel of positive
// weight for them: what one pass fills.
cv::Mat fillable(const cv::Mat& L, DirectGuide& guide, int r, int nI, const cv::Mat& mask)
{
    cv::Mat filled(L.size(), CV_8U, cv::Scalar(0));
    std::vector<double> levelWeight(static_cast<std::size_t>(nI));
    for (int y = 0; y < L.rows; ++y)
        for (int x = 0; x < L.cols; ++x)
            if (!mask.at<std::uint8_t>(y, x) &&
                direct::windowWeights(L, guide.F, guide.table(), r, y, x, levelWeight, mask) > 0.0)
                filled.at<std::uint8_t>(y, x) = 255;
    return filled;
}

// The definition pass by pass: each pass the direct weighted median with the
// mask of that pass; fill-only keeps the pixels valid in it; a growing fill
// adds what the pass filled to the next mask; untilFilled runs a pass after
// the first only while its mask leaves something to fill. run receives the
// passes run.
cv::Mat definition(cv::Mat L, DirectGuide& guide, int r, int nI, cv::Mat mask, const tarsel::Options& options,
                   int& run)
{
    run = 0;
    for (int pass = 0; pass < options.passes; ++pass) {
        const cv::Mat filled = fillable(L, guide, r, nI, mask);
        if (options.fill == tarsel::Fill::untilFilled && pass > 0 && cv::countNonZero(filled) == 0)
            break;
        cv::Mat next = direct::weightedMedian(L, guide.F, guide.table(), r, nI, mask);
        if (options.fillOnly)
            L.copyTo(next, mask);
        L = next;
        // A new matrix: an expression assigned to mask would write into the
        // caller's.
        if (options.fill != tarsel::Fill::fixed)
            mask = cv::Mat(mask | filled);
        ++run;
    }
    return L;
}

// Random holes, and blocks of them wider than a window, so that some pixels
// fill only in a later pass.
cv::Mat holes(std::mt19937& rng, int rows, int cols, double share)
{
    cv::Mat mask(rows, cols, CV_8U);
    std::bernoulli_distribution hole(share);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x)
            mask.at<std::uint8_t>(y, x) = hole(rng) ? 0 : 255;
    mask(cv::Rect(3, 4, 12, 9)).setTo(0);
    mask(cv::Rect(cols - 10, rows - 8, 10, 8)).setTo(0);
    return mask;
}

// A guide of flat regions with noise, so that l0 with a small sigma leaves
// windows that weigh nothing across the regions' edges.
cv::Mat regions(std::mt19937& rng, int rows, int cols)
{
    cv::Mat guide(rows, cols, CV_8U);
    std::uniform_int_distribution<int> noise(0, 6);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x)
            guide.at<std::uint8_t>(y, x) =
                static_cast<std::uint8_t>((x < cols / 2 ? 40 : 180) + (y < rows / 3 ? 60 : 0) + noise(rng));
    return guide;
}

// The passes that the progress text says an untilFilled call ran, -1 if it
// does not say.
int reportedPasses(const std::string& text)
{
    const std::string lead = "Filling holes: ";
    const std::size_t at = text.find(lead);
    return at == std::string::npos ? -1 : std::stoi(text.substr(at + lead.size()));
}

struct FillCase {
    tarsel::WeightType weight;
    float sigma;
    tarsel::Fill fill;
    bool fillOnly;
    int radius;
    int passes;
    double holeShare;
};

} // namespace

// Weights of 0 and 1 make every sum exact, so the API's result must be the
// definition itself, bit for bit, and an untilFilled call must run the
// passes the definition runs.
TEST(HoleFill, PassesAreTheDefinitionWithTheGrownMask)
{
    using tarsel::Fill;
    using tarsel::WeightType;
    const FillCase cases[] = {
        {WeightType::off, 25.5f, Fill::growing, false, 1, 4, 0.5},
        {WeightType::off, 25.5f, Fill::growing, true, 2, 3, 0.6},
        {WeightType::off, 25.5f, Fill::fixed, true, 1, 3, 0.4},
        {WeightType::l0, 4.0f, Fill::growing, false, 2, 5, 0.5},
        {WeightType::l0, 4.0f, Fill::growing, true, 1, 6, 0.7},
        {WeightType::l0, 4.0f, Fill::untilFilled, false, 1, 20, 0.6},
        {WeightType::l0, 4.0f, Fill::untilFilled, true, 2, 20, 0.8},
        {WeightType::off, 25.5f, Fill::untilFilled, false, 1, 2, 0.6}, // the bound ends it first
        {WeightType::l0, 4.0f, Fill::untilFilled, false, 3, 20, 0.0},  // nothing to fill: one pass
    };
    std::mt19937 rng(2020);
    for (const FillCase& c : cases) {
        const int rows = 31, cols = 37;
        cv::Mat I(rows, cols, CV_8U);
        cv::randu(I, 0, 256);
        const cv::Mat guide = regions(rng, rows, cols);
        const cv::Mat mask = holes(rng, rows, cols, c.holeShare);
        tarsel::Options options;
        options.radius = c.radius;
        options.sigma = c.sigma;
        options.weight = c.weight;
        options.passes = c.passes;
        options.fill = c.fill;
        options.fillOnly = c.fillOnly;
        options.mask = c.holeShare > 0.0 ? mask : cv::Mat();
        std::string text;
        options.progress = [&text](const std::string& piece) { text += piece; };
        const cv::Mat result = tarsel::filter(I, guide, options);

        DirectGuide direct(guide, options);
        cv::Mat L;
        I.convertTo(L, CV_32S);
        int run = 0;
        const cv::Mat validity = c.holeShare > 0.0 ? mask : cv::Mat(rows, cols, CV_8U, cv::Scalar(255));
        const cv::Mat expected = definition(L, direct, c.radius, 256, validity, options, run);
        cv::Mat expectedBytes;
        expected.convertTo(expectedBytes, CV_8U);
        const std::string what = std::string(tarsel::weightTypeName(c.weight)) + " r " +
                                 std::to_string(c.radius) + " passes " + std::to_string(c.passes) + " fill " +
                                 std::to_string(static_cast<int>(c.fill)) + " fill-only " +
                                 std::to_string(c.fillOnly);
        EXPECT_TRUE(sameBits(expectedBytes, result)) << what;
        EXPECT_EQ(c.fill == Fill::untilFilled ? run : -1, reportedPasses(text)) << what;
        if (c.fillOnly && !options.mask.empty()) {
            EXPECT_EQ(0, cv::countNonZero((result != I) & mask)) << what;
        }
    }
}

// A hole that no valid pixel of weight can reach stays a hole, and the
// passes end once only such holes are left: with l0 and a small sigma a
// region of the guide without any valid pixel never fills.
TEST(HoleFill, UntilFilledStopsAtHolesOutOfReach)
{
    cv::Mat guide(30, 40, CV_8U, cv::Scalar(50));
    guide(cv::Rect(25, 0, 15, 30)).setTo(200); // the right part: a region of its own
    cv::Mat I(30, 40, CV_8U);
    cv::randu(I, 0, 256);
    cv::Mat mask(30, 40, CV_8U, cv::Scalar(255));
    mask(cv::Rect(5, 5, 15, 15)).setTo(0);  // fills from its edges inwards, 8 rings at r 1
    mask(cv::Rect(25, 0, 15, 30)).setTo(0); // never fills
    tarsel::Options options;
    options.radius = 1;
    options.weight = tarsel::WeightType::l0;
    options.sigma = 10.0f;
    options.passes = 50;
    options.fill = tarsel::Fill::untilFilled;
    std::string text;
    options.progress = [&text](const std::string& piece) { text += piece; };
    options.mask = mask;
    const cv::Mat result = tarsel::filter(I, guide, options);
    EXPECT_EQ(8, reportedPasses(text)) << text;
    // The unreachable region keeps its input, every other hole is filled from
    // the flat region around it, so all of it holds values of the valid part.
    EXPECT_TRUE(sameBits(I(cv::Rect(25, 0, 15, 30)), result(cv::Rect(25, 0, 15, 30))));
}

// Float data takes the road of levels cut from the valid values, with a level
// of its own for invalid pixels. Values that keep the bytes' order must give
// the bytes' result through it, and fill-only gives every valid pixel its own
// value back, even where its level stands for other values too.
TEST(HoleFill, FloatRoadGrowsAsTheBytesAndFillOnlyKeepsExactValues)
{
    std::mt19937 rng(7);
    const cv::Mat guide = regions(rng, 29, 33);
    const cv::Mat mask = holes(rng, 29, 33, 0.5);
    cv::Mat bytes(29, 33, CV_8U);
    cv::randu(bytes, 0, 256);
    cv::Mat scaled;
    bytes.convertTo(scaled, CV_32F, 0.37, 1000.0);
    for (const bool fillOnly : {false, true}) {
        tarsel::Options options;
        options.radius = 2;
        options.passes = 4;
        options.weight = tarsel::WeightType::l0;
        options.sigma = 4.0f;
        options.mask = mask;
        options.fill = tarsel::Fill::growing;
        options.fillOnly = fillOnly;
        cv::Mat fromBytes;
        tarsel::filter(bytes, guide, options).convertTo(fromBytes, CV_32F, 0.37, 1000.0);
        EXPECT_TRUE(sameBits(fromBytes, tarsel::filter(scaled, guide, options))) << fillOnly;
    }
    // More distinct values than levels: a level's value is one of several.
    cv::Mat fine(29, 33, CV_32F);
    cv::randu(fine, 0.0f, 1.0f);
    tarsel::Options options;
    options.radius = 2;
    options.passes = 3;
    options.mask = mask;
    options.fill = tarsel::Fill::growing;
    options.intensityLevels = tarsel::IntensityLevels::atMost(16);
    options.fillOnly = true;
    const cv::Mat result = tarsel::filter(fine, guide, options);
    EXPECT_EQ(0, cv::countNonZero((result != fine) & mask));
    options.fillOnly = false;
    EXPECT_GT(cv::countNonZero((tarsel::filter(fine, guide, options) != fine) & mask), 0);
}

namespace {

// Guided upsampling from its definition: for each pixel of the large grid,
// the weighted median of the valid samples in its window, each sample at the
// lower centre of its k x k block and weighed by the guide's levels there
// against the pixel's. A window without weight takes its block's sample.
cv::Mat upsampledDefinition(const cv::Mat& low, const cv::Mat& lowValid, DirectGuide& guide, int k, int r,
                            int nI)
{
    const int rows = low.rows * k, cols = low.cols * k, centre = (k - 1) / 2;
    cv::Mat out(rows, cols, CV_32S);
    std::vector<double> levelWeight(static_cast<std::size_t>(nI));
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) {
            std::fill(levelWeight.begin(), levelWeight.end(), 0.0);
            double total = 0.0;
            const float* w = guide.table()[guide.F.at<std::int32_t>(y, x)];
            for (int i = 0; i < low.rows; ++i)
                for (int j = 0; j < low.cols; ++j) {
                    const int sy = k * i + centre, sx = k * j + centre;
                    if (std::abs(sy - y) > r || std::abs(sx - x) > r || !lowValid.at<std::uint8_t>(i, j))
                        continue;
                    const double weight = w[guide.F.at<std::int32_t>(sy, sx)];
                    levelWeight[static_cast<std::size_t>(low.at<std::int32_t>(i, j))] += weight;
                    total += weight;
                }
            out.at<std::int32_t>(y, x) =
                total > 0.0 ? direct::medianLevel(levelWeight, total) : low.at<std::int32_t>(y / k, x / k);
        }
    return out;
}

} // namespace

TEST(Upsampling, IsTheWeightedMedianOfTheSamples)
{
    struct Case {
        int k;
        int radius;
        tarsel::WeightType weight;
        double holeShare;
    };
    const Case cases[] = {
        {2, 1, tarsel::WeightType::l0, 0.0},  {2, 3, tarsel::WeightType::off, 0.3},
        {3, 1, tarsel::WeightType::l0, 0.2},  {3, 4, tarsel::WeightType::l0, 0.5},
        {4, 2, tarsel::WeightType::off, 0.0}, {4, 5, tarsel::WeightType::l0, 0.3},
        {5, 2, tarsel::WeightType::l0, 0.4},
    };
    std::mt19937 rng(44);
    for (const Case& c : cases) {
        const int lowRows = 9, lowCols = 11;
        cv::Mat low(lowRows, lowCols, CV_16U);
        cv::randu(low, 0, 5000);
        cv::Mat lowValid(lowRows, lowCols, CV_8U);
        std::bernoulli_distribution hole(c.holeShare);
        for (int i = 0; i < lowRows; ++i)
            for (int j = 0; j < lowCols; ++j)
                lowValid.at<std::uint8_t>(i, j) = hole(rng) ? 0 : 255;
        const cv::Mat guide = regions(rng, lowRows * c.k, lowCols * c.k);
        tarsel::Options options;
        options.upsample = c.k;
        options.radius = c.radius;
        options.weight = c.weight;
        options.sigma = 6.0f;
        if (c.holeShare > 0.0)
            options.mask = lowValid;
        else
            lowValid.setTo(255);
        const cv::Mat result = tarsel::filter(low, guide, options);
        ASSERT_EQ(guide.size(), result.size());
        ASSERT_EQ(CV_16U, result.type());

        // 16-bit data keeps a level per value: the ranks of the values.
        cv::Mat values;
        low.convertTo(values, CV_32S);
        std::vector<int> sorted(values.begin<std::int32_t>(), values.end<std::int32_t>());
        std::sort(sorted.begin(), sorted.end());
        sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
        cv::Mat ranks(values.size(), CV_32S);
        for (int i = 0; i < lowRows; ++i)
            for (int j = 0; j < lowCols; ++j)
                ranks.at<std::int32_t>(i, j) = static_cast<int>(
                    std::lower_bound(sorted.begin(), sorted.end(), values.at<std::int32_t>(i, j)) -
                    sorted.begin());
        DirectGuide direct(guide, options);
        const cv::Mat expectedRanks =
            upsampledDefinition(ranks, lowValid, direct, c.k, c.radius, static_cast<int>(sorted.size()));
        cv::Mat expected(expectedRanks.size(), CV_16U);
        for (int y = 0; y < expected.rows; ++y)
            for (int x = 0; x < expected.cols; ++x)
                expected.at<std::uint16_t>(y, x) = static_cast<std::uint16_t>(
                    sorted[static_cast<std::size_t>(expectedRanks.at<std::int32_t>(y, x))]);
        EXPECT_TRUE(sameBits(expected, result)) << "k " << c.k << " r " << c.radius;
    }
}

// The refusals name what the run would need: the smallest radius, the factor
// that the sizes have, a guide at all, a pass.
TEST(Upsampling, RefusalsNameWhatTheRunNeeds)
{
    const cv::Mat low(10, 12, CV_8U, cv::Scalar(3));
    const cv::Mat guide4(40, 48, CV_8U, cv::Scalar(9));
    const cv::Mat odd(41, 48, CV_8U, cv::Scalar(9));
    struct Case {
        const char* what;
        int upsample;
        int radius;
        int passes;
        const cv::Mat* guide;
        const char* argument;
        const char* mentions;
    };
    const Case cases[] = {
        {"radius below k/2", 4, 1, 1, &guide4, "radius", "use 2 or more"},
        {"a factor the sizes do not have", 5, 3, 1, &guide4, "guide", "need upsample 4"},
        {"another factor", 2, 3, 1, &guide4, "guide", "need upsample 4"},
        {"no whole factor", 4, 3, 1, &odd, "guide", "must be 48x40 for upsample 4"},
        {"no upsampling asked", 1, 3, 1, &guide4, "guide", "upsample 4"},
        {"no pass", 4, 3, 0, &guide4, "passes", "needs 1 or more"},
        {"factor 0", 0, 3, 1, &guide4, "upsample", "use 1 (none), or 2 or more"},
    };
    for (const Case& c : cases) {
        tarsel::Options options;
        options.upsample = c.upsample;
        options.radius = c.radius;
        options.passes = c.passes;
        try {
            tarsel::filter(low, *c.guide, options);
            ADD_FAILURE() << c.what << ": not refused";
        } catch (const tarsel::InvalidArgument& refusal) {
            EXPECT_EQ(c.argument, refusal.argument()) << c.what;
            EXPECT_NE(std::string::npos, std::string(refusal.what()).find(c.mentions))
                << c.what << ": " << refusal.what();
        }
    }
    tarsel::Options options;
    options.upsample = 4;
    options.radius = 2;
    EXPECT_THROW(tarsel::filter(low, options), tarsel::InvalidArgument); // no guide
}
