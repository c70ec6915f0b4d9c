// weightedMedianFilter on CV_32F images: every channel is cut into levels,
// filtered as levels and restored, so the result must equal the direct
// weighted median over the same levels.
#include "Tarsel.h"
#include "directMedian.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Values gathered around a few centres with some spread and the odd outlier,
// so that the cut merges nearby values and the levels are uneven.
cv::Mat randomFloats(int rows, int cols, int channels, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> centre(0, 5);
    std::normal_distribution<float> spread(0.0f, 0.05f);
    std::uniform_real_distribution<float> outlier(-40.0f, 40.0f);
    cv::Mat I(rows, cols, CV_32FC(channels));
    float* v = I.ptr<float>();
    for (std::size_t i = 0; i < I.total() * static_cast<std::size_t>(channels); ++i)
        v[i] = rng() % 50 == 0 ? outlier(rng) : 0.8f * static_cast<float>(centre(rng)) + spread(rng);
    return I;
}

cv::Mat randomGuide(int rows, int cols, unsigned seed)
{
    cv::Mat F(rows, cols, CV_8UC1);
    cv::RNG rng(seed);
    rng.fill(F, cv::RNG::UNIFORM, 0, 256);
    return F;
}

struct FloatCase {
    const char* name;
    int channels, nI, r;
    const char* weightType;
    float sigma;
    int iter;
    bool exactWeights; // weights 0 and 1 only, so every sum is exact
};

void PrintTo(const FloatCase& c, std::ostream* os)
{
    *os << c.name;
}

class FloatPipeline : public ::testing::TestWithParam<FloatCase> {};

TEST_P(FloatPipeline, EqualsTheDirectMedianOverTheLevels)
{
    const FloatCase& c = GetParam();
    const int rows = 19, cols = 23;
    const cv::Mat I = randomFloats(rows, cols, c.channels, 100 + static_cast<unsigned>(c.channels));
    const cv::Mat F = randomGuide(rows, cols, 7);
    const cv::Mat before = I.clone();

    const cv::Mat result = weightedMedianFilter(I, F, c.r, c.nI, 256, c.sigma, c.iter, c.weightType, nullptr);
    ASSERT_EQ(CV_32FC(c.channels), result.type());
    ASSERT_EQ(I.size(), result.size());
    EXPECT_EQ(0.0, cv::norm(before, I, cv::NORM_INF)) << "the input was changed";

    cv::Mat feature = F.clone();
    int nF = 256;
    float** table = nullptr;
    quantizeFeature(feature, nF, table, c.sigma, c.weightType);

    std::vector<cv::Mat> channels, resultChannels;
    cv::split(I, channels);
    cv::split(result, resultChannels);
    for (int ch = 0; ch < c.channels; ++ch) {
        std::vector<float> levelValues(static_cast<std::size_t>(c.nI));
        cv::Mat levels, lastInput;
        quantizeIntensity(levelValues.data(), channels[static_cast<std::size_t>(ch)], levels, c.nI);
        for (int pass = 0; pass < c.iter; ++pass) {
            lastInput = levels;
            levels = direct::weightedMedian(levels, feature, table, c.r, c.nI);
        }
        cv::Mat expected;
        restoreIntensity(levelValues.data(), levels, expected);

        const cv::Mat& actual = resultChannels[static_cast<std::size_t>(ch)];
        for (int y = 0; y < rows; ++y) {
            for (int x = 0; x < cols; ++x) {
                const float got = actual.at<float>(y, x);
                if (got == expected.at<float>(y, x))
                    continue;
                // Only general weights may differ, and only where the direct
                // balance is within rounding of zero; the level is found back
                // from its value, since different levels have different values.
                ASSERT_FALSE(c.exactWeights) << "channel " << ch << " at (" << x << ", " << y << ")";
                ASSERT_EQ(1, c.iter) << "a difference in an earlier pass spreads";
                const auto at = std::find(levelValues.begin(), levelValues.end(), got);
                ASSERT_NE(levelValues.end(), at) << got << " is no level's value";
                EXPECT_TRUE(direct::agreesWithinRounding(lastInput, feature, table, c.r, c.nI, y, x,
                                                         static_cast<int>(at - levelValues.begin()), 1e-5))
                    << "channel " << ch << " at (" << x << ", " << y << ")";
            }
        }
    }
    releaseWeightTable(table);
}

INSTANTIATE_TEST_SUITE_P(Cases, FloatPipeline,
                         ::testing::Values(FloatCase{"grey", 1, 16, 2, "l0", 40.0f, 1, true},
                                           FloatCase{"greyTwoPasses", 1, 6, 3, "l0", 25.0f, 2, true},
                                           FloatCase{"colour", 3, 32, 2, "l0", 60.0f, 1, true},
                                           FloatCase{"colourUnweighted", 3, 256, 4, "off", 25.5f, 2, true},
                                           FloatCase{"twoChannelsOneLevel", 2, 1, 1, "off", 25.5f, 1, true},
                                           FloatCase{"colourExp", 3, 64, 3, "exp", 25.5f, 1, false},
                                           // No pass: the channels still come back as their levels' values.
                                           FloatCase{"noPass", 3, 4, 2, "exp", 25.5f, 0, true}),
                         [](const ::testing::TestParamInfo<FloatCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(FloatPipeline, RefusesLevelCountsAndValuesItCannotCut)
{
    const cv::Mat F = randomGuide(6, 7, 3);
    cv::Mat withNaN = randomFloats(6, 7, 3, 4);
    withNaN.at<cv::Vec3f>(5, 6)[2] = std::numeric_limits<float>::quiet_NaN();
    cv::Mat withInf = randomFloats(6, 7, 1, 5);
    withInf.at<float>(0, 3) = -std::numeric_limits<float>::infinity();
    const struct {
        cv::Mat I, F;
        int nI;
        const char* mentions;
    } cases[] = {
        {randomFloats(6, 7, 3, 6), F, 0, "intensity levels"},
        {randomFloats(6, 7, 1, 6), F, -5, "-5"},
        {withNaN, F, 16, "NaN"},
        {withInf, F, 16, "infinite"},
        {cv::Mat(0, 0, CV_32FC1), cv::Mat(0, 0, CV_8UC1), 16, "no pixels"},
    };
    for (const auto& c : cases) {
        try {
            weightedMedianFilter(c.I, c.F, 2, c.nI, 256, 25.5f, 1, "exp", nullptr);
            ADD_FAILURE() << "accepted, expected a refusal naming " << c.mentions;
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string::npos, std::string(e.what()).find(c.mentions)) << e.what();
        }
    }
}

// Values near both ends of the float range: the range is wider than a float,
// the largest finite floats are values like any other, and at r = 0 every
// value comes back as it was.
TEST(FloatPipeline, ValuesAcrossTheWholeFloatRangeComeBackAtRadiusZero)
{
    const float kMax = std::numeric_limits<float>::max();
    const struct {
        const char* name;
        std::vector<float> values;
    } cases[] = {
        {"widerThanFloat", {-3e38f, 1.0f, 3e38f}},
        {"largestFloats", {kMax, -kMax, 0.0f, kMax, -1.0f, 2.5e38f}},
        {"largestAlone", {kMax}},
    };
    for (const auto& c : cases) {
        const cv::Mat I(1, static_cast<int>(c.values.size()), CV_32F, const_cast<float*>(c.values.data()));
        const cv::Mat F = cv::Mat::zeros(I.size(), CV_8U);
        const cv::Mat result = weightedMedianFilter(I, F, 0, 256, 256, 25.5f, 1, "exp", nullptr);
        ASSERT_EQ(CV_32FC1, result.type()) << c.name;
        for (int x = 0; x < I.cols; ++x)
            EXPECT_EQ(I.at<float>(0, x), result.at<float>(0, x)) << c.name << ", pixel " << x;
    }
}

} // namespace
