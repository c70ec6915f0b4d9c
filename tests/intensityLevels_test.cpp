// quantizeIntensity / restoreIntensity: the greedy cut of the sorted values, its
// width, the representatives, and the refusals.
#include "Tarsel.h"
#include "engineFixtures.h"
#include "intensityLevels.h"

#include <tarsel/tarsel.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Entries a call must not write are filled with this first.
constexpr float kSentinel = -777.25f;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

cv::Mat rowOf(const std::vector<float>& values)
{
    return cv::Mat(1, static_cast<int>(values.size()), CV_32F, const_cast<float*>(values.data())).clone();
}

std::vector<int> levelsOf(const cv::Mat& index)
{
    std::vector<int> levels;
    for (int y = 0; y < index.rows; ++y)
        for (int x = 0; x < index.cols; ++x)
            levels.push_back(index.at<std::int32_t>(y, x));
    return levels;
}

std::vector<float> valuesOf(const cv::Mat& channel)
{
    std::vector<float> values;
    for (int y = 0; y < channel.rows; ++y)
        for (int x = 0; x < channel.cols; ++x)
            values.push_back(channel.at<float>(y, x));
    return values;
}

std::uint32_t bitsOf(float v)
{
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
}

// Bit for bit, so that -0 and +0 differ and NaN never matches.
void expectSameFloats(const std::vector<float>& expected, const std::vector<float>& actual)
{
    ASSERT_EQ(expected.size(), actual.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(bitsOf(expected[i]), bitsOf(actual[i]))
            << "entry " << i << ": expected " << expected[i] << ", got " << actual[i];
}

using testSupport::sameBits;

// Levels of the greedy cut with width w over the sorted values, counted apart
// from the library: a value opens a level when it lies strictly above the
// level's first value plus w, the sum in double.
int greedyLevels(std::vector<float> values, double w)
{
    std::sort(values.begin(), values.end());
    int levels = 1;
    float start = values.front();
    for (float v : values)
        if (static_cast<double>(v) > static_cast<double>(start) + w) {
            ++levels;
            start = v;
        }
    return levels;
}

struct Quantized {
    tarsel::IntensityCut cut;
    std::vector<float> table; // nI entries, kSentinel where nothing was written
    cv::Mat index;
};

Quantized quantize(const cv::Mat& channel, int nI)
{
    Quantized q;
    q.table.assign(static_cast<std::size_t>(nI), kSentinel);
    q.cut = tarsel::cutIntensityLevels(q.table.data(), channel, q.index, nI);
    return q;
}

struct ExactCase {
    const char* name;
    std::vector<float> values;
    int nI;
    double width; // NaN: not checked
    int trials;   // -1: not checked
    std::vector<int> index;
    std::vector<float> levelValues; // the written entries; the rest stay kSentinel
};

void PrintTo(const ExactCase& c, std::ostream* os)
{
    *os << c.name;
}

class ExactCut : public ::testing::TestWithParam<ExactCase> {};

TEST_P(ExactCut, WidthLevelsAndRepresentatives)
{
    const ExactCase& c = GetParam();
    const cv::Mat channel = rowOf(c.values);
    const Quantized q = quantize(channel, c.nI);

    if (!std::isnan(c.width)) {
        EXPECT_EQ(c.width, static_cast<double>(q.cut.width));
    }
    if (c.trials >= 0) {
        EXPECT_EQ(c.trials, q.cut.trials);
    }
    ASSERT_EQ(CV_32SC1, q.index.type());
    ASSERT_EQ(channel.size(), q.index.size());
    EXPECT_EQ(c.index, levelsOf(q.index));
    EXPECT_EQ(static_cast<int>(c.levelValues.size()), q.cut.levels);

    std::vector<float> expectedTable = c.levelValues;
    expectedTable.resize(static_cast<std::size_t>(c.nI), kSentinel);
    expectSameFloats(expectedTable, q.table);

    // Restoring maps every pixel to the representative of its level.
    cv::Mat restored;
    restoreIntensity(q.table.data(), q.index, restored);
    ASSERT_EQ(CV_32FC1, restored.type());
    std::vector<float> expectedRestored;
    for (int level : c.index)
        expectedRestored.push_back(c.levelValues[static_cast<std::size_t>(level)]);
    expectSameFloats(expectedRestored, valuesOf(restored));
}

// 33 zeros of one sign with the other sign at pixel 16, the lower middle: long
// enough that a sort which ignores the pixel index reorders equal values.
std::vector<float> zerosAround(float middle, float rest)
{
    std::vector<float> values(33, rest);
    values[16] = middle;
    return values;
}

const float kMax = std::numeric_limits<float>::max();
const float kA = 0.0f, kB = 0.1f, kC = 0.2f, kD = 1.0f, kE = 1.05f, kF = 3.0f;

INSTANTIATE_TEST_SUITE_P(
    Cases, ExactCut,
    ::testing::Values(
        // The worked example at three level counts.
        ExactCase{"example3",
                  {kA, kB, kC, kD, kE, kF},
                  3,
                  0.20000457763671875,
                  18,
                  {0, 0, 0, 1, 1, 2},
                  {kB, kD, kF}},
        ExactCase{"example4",
                  {kA, kB, kC, kD, kE, kF},
                  4,
                  0.10000419616699219,
                  -1,
                  {0, 0, 1, 2, 2, 3},
                  {kA, kC, kD, kF}},
        // Every trial passes, so each value is its own level and restores to itself.
        ExactCase{
            "example8", {kA, kB, kC, kD, kE, kF}, 8, kNaN, -1, {0, 1, 2, 3, 4, 5}, {kA, kB, kC, kD, kE, kF}},
        // 12.5 is a bisection point from w0 = 100 and passes, since 12.5 = 0 + 12.5
        // is not above the bound; every smaller trial fails, so the width stays exactly 12.5.
        ExactCase{"valueAtBoundStays", {0.0f, 12.5f, 100.0f}, 2, 12.5, -1, {0, 0, 1}, {0.0f, 100.0f}},
        // Four members at sorted positions 0..3: position 1 represents them.
        ExactCase{"evenLevelLowerMiddle",
                  {4.0f, 1.0f, 3.0f, 2.0f, 100.0f},
                  2,
                  kNaN,
                  -1,
                  {0, 0, 0, 0, 1},
                  {2.0f, 100.0f}},
        // nI = 1: one level, the lower median of all pixels.
        ExactCase{"oneLevel", {5.0f, -3.0f, 2.0f, 8.0f, 2.5f, 7.0f}, 1, 11.0, -1, {0, 0, 0, 0, 0, 0}, {2.5f}},
        // Every pixel is an entry: the repeated value represents the level.
        ExactCase{"repeatsWeigh", {9.0f, 1.0f, 1.0f, 9.0f, 1.0f}, 1, kNaN, -1, {0, 0, 0, 0, 0}, {1.0f}},
        // Equal values are ordered by pixel index, -0 and +0 included: the
        // middle pixel, and only it, holds the zero of the other sign.
        ExactCase{"signedZeroByIndex", zerosAround(-0.0f, 0.0f), 1, 0.0, 0, std::vector<int>(33, 0), {-0.0f}},
        ExactCase{"signedZeroByIndex2", zerosAround(0.0f, -0.0f), 1, 0.0, 0, std::vector<int>(33, 0), {0.0f}},
        // A constant channel: range 0, no bisection, width 0, one level.
        ExactCase{"constant", {1.5f, 1.5f, 1.5f, 1.5f}, 4, 0.0, 0, {0, 0, 0, 0}, {1.5f}},
        ExactCase{"singlePixel", {-2.25f}, 1, 0.0, 0, {0}, {-2.25f}},
        // A range beyond the largest float is measured in double: each value
        // keeps a level of its own, and one level holds the lower median.
        ExactCase{"widerThanFloat", {-3e38f, 1.0f, 3e38f}, 256, kNaN, -1, {0, 1, 2}, {-3e38f, 1.0f, 3e38f}},
        ExactCase{"widerThanFloatThreeLevels",
                  {3e38f, -3e38f, 2.0f, 1.0f, -3e38f},
                  3,
                  kNaN,
                  -1,
                  {2, 0, 1, 1, 0},
                  {-3e38f, 1.0f, 3e38f}},
        ExactCase{"widerThanFloatOneLevel", {-3e38f, 1.0f, 3e38f}, 1, kNaN, -1, {0, 0, 0}, {1.0f}},
        // The largest finite floats are values like any other.
        ExactCase{"largestFloats", {kMax, -kMax, 0.0f, kMax}, 4, kNaN, -1, {2, 0, 1, 2}, {-kMax, 0.0f, kMax}},
        ExactCase{"largestFloatAlone", {kMax, kMax}, 2, 0.0, 0, {0, 0}, {kMax}}),
    [](const ::testing::TestParamInfo<ExactCase>& info) { return std::string(info.param.name); });

// Random channels, checked against what the cut promises rather than fixed
// numbers: equal values share a level, levels follow the value order, every
// level spans at most the width from its first value and the next one starts
// above it, the width is the smallest that passes, and each representative is
// the lower middle member of its level.
struct RandomCase {
    const char* name;
    unsigned seed;
    int rows, cols, nI;
    int kind; // 0 uniform, 1 few repeated values, 2 clusters, 3 around 1e6, 4 across the float range
};

std::vector<float> randomValues(const RandomCase& c)
{
    std::mt19937 rng(c.seed);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::uniform_int_distribution<int> small(0, 9);
    std::normal_distribution<float> spread(0.0f, 0.01f);
    std::vector<float> values(static_cast<std::size_t>(c.rows * c.cols));
    for (float& v : values) {
        switch (c.kind) {
        case 0:
            v = unit(rng);
            break;
        case 1:
            v = 0.37f * static_cast<float>(small(rng)) - 1.0f;
            break;
        case 2:
            v = static_cast<float>(small(rng) % 4) + spread(rng);
            break;
        case 3:
            v = 1.0e6f + 2.0e6f * unit(rng);
            break;
        default:
            // Clusters near both ends of the float range and at 0.
            v = static_cast<float>(small(rng) % 3 - 1) * 3.0e38f * (1.0f + 0.1f * unit(rng)) +
                static_cast<float>(small(rng));
            break;
        }
    }
    return values;
}

// The largest width that the bisection must have seen fail when it ended with
// width w: where floats lie further apart than the tolerance it ended on
// neighbours, otherwise within 1e-5 of w.
// Width is float, or double for a range beyond the largest float.
template <class Width> Width failingWidthBelow(Width w)
{
    const Width below = std::nextafter(w, Width(0));
    if (static_cast<double>(w) - below > 1e-5)
        return below;
    const double target = static_cast<double>(w) - 1e-5;
    Width x = static_cast<Width>(target);
    if (static_cast<double>(x) > target)
        x = std::nextafter(x, Width(0));
    return x;
}

void PrintTo(const RandomCase& c, std::ostream* os)
{
    *os << c.name;
}

class RandomCut : public ::testing::TestWithParam<RandomCase> {};

TEST_P(RandomCut, KeepsTheCutsPromises)
{
    const RandomCase& c = GetParam();
    const std::vector<float> values = randomValues(c);
    cv::Mat channel(c.rows, c.cols, CV_32F, const_cast<float*>(values.data()));
    const Quantized q = quantize(channel, c.nI);
    const double w = q.cut.width;
    const bool wide = c.kind == 4;
    const std::vector<int> index = levelsOf(q.index);

    ASSERT_GE(q.cut.levels, 1);
    ASSERT_LE(q.cut.levels, c.nI);
    for (int level : index) {
        ASSERT_GE(level, 0);
        ASSERT_LT(level, q.cut.levels);
    }

    // Pixels in value order; a level is a contiguous run of it.
    std::vector<std::size_t> order(values.size());
    for (std::size_t p = 0; p < order.size(); ++p)
        order[p] = p;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return values[a] < values[b]; });
    std::vector<std::vector<float>> members(static_cast<std::size_t>(q.cut.levels));
    for (std::size_t i = 0; i < order.size(); ++i) {
        const std::size_t p = order[i];
        const int level = index[p];
        if (i > 0) {
            const std::size_t prev = order[i - 1];
            if (values[p] == values[prev]) {
                ASSERT_EQ(index[prev], level) << "equal values " << values[p] << " split";
            } else {
                ASSERT_TRUE(level == index[prev] || level == index[prev] + 1) << "levels out of value order";
            }
        }
        members[static_cast<std::size_t>(level)].push_back(values[p]);
    }
    for (std::size_t k = 0; k < members.size(); ++k) {
        const std::vector<float>& m = members[k];
        ASSERT_FALSE(m.empty()) << "level " << k << " is empty";
        EXPECT_LE(static_cast<double>(m.back()), static_cast<double>(m.front()) + w) << "level " << k;
        if (k + 1 < members.size()) {
            EXPECT_GT(static_cast<double>(members[k + 1].front()), static_cast<double>(m.front()) + w);
        }
        EXPECT_EQ(m[(m.size() - 1) / 2], q.table[k]) << "representative of level " << k;
    }
    for (std::size_t k = members.size(); k < q.table.size(); ++k)
        EXPECT_EQ(kSentinel, q.table[k]) << "entry " << k << " past the last level was written";

    EXPECT_LE(greedyLevels(values, w), c.nI);
    if (w > 1e-5) {
        const double below = wide ? failingWidthBelow(w) : failingWidthBelow(static_cast<float>(w));
        EXPECT_GT(greedyLevels(values, below), c.nI) << "a smaller width passes too";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RandomCut,
    ::testing::Values(RandomCase{"uniform16", 11, 40, 50, 16, 0},
                      RandomCase{"uniform256", 12, 64, 64, 256, 0}, RandomCase{"uniform2", 13, 30, 30, 2, 0},
                      RandomCase{"repeats4", 21, 25, 40, 4, 1}, RandomCase{"repeats7", 22, 25, 40, 7, 1},
                      RandomCase{"clusters3", 31, 33, 31, 3, 2}, RandomCase{"clusters6", 32, 33, 31, 6, 2},
                      RandomCase{"wide2", 41, 20, 30, 2, 3}, RandomCase{"wide5", 42, 20, 30, 5, 3},
                      RandomCase{"wide64", 43, 20, 30, 64, 3}, RandomCase{"acrossFloats3", 51, 20, 30, 3, 4},
                      RandomCase{"acrossFloats8", 52, 20, 30, 8, 4},
                      RandomCase{"acrossFloats40", 53, 25, 30, 40, 4}),
    [](const ::testing::TestParamInfo<RandomCase>& info) { return std::string(info.param.name); });

// Around 1e6 neighbouring floats lie 0.0625 or more apart, so the tolerance
// alone never ends the search: it must end on neighbours, at the smallest
// passing width.
TEST(IntensityLevels, WideLevelsEndOnNeighbouringWidths)
{
    const cv::Mat channel = rowOf({1.0e6f, 1.25e6f, 1.5e6f, 2.0e6f, 2.0e6f + 3.0f, 3.5e6f});
    const Quantized q = quantize(channel, 3);
    EXPECT_EQ(3, q.cut.levels);
    // Three levels need a width of at least 5e5: {1e6 .. 1.5e6}, {2e6, 2e6 + 3}, {3.5e6}.
    EXPECT_EQ(5.0e5f, q.cut.width);
    EXPECT_EQ((std::vector<int>{0, 0, 0, 1, 1, 2}), levelsOf(q.index));
    expectSameFloats({1.25e6f, 2.0e6f, 3.5e6f}, q.table);
    EXPECT_LT(q.cut.trials, 64);
}

TEST(IntensityLevels, SameObjectAsInputAndOutput)
{
    RandomCase c{"", 5, 17, 23, 9, 2};
    const std::vector<float> values = randomValues(c);
    const cv::Mat original = cv::Mat(c.rows, c.cols, CV_32F, const_cast<float*>(values.data())).clone();

    const Quantized apart = quantize(original, c.nI);
    cv::Mat restoredApart;
    restoreIntensity(apart.table.data(), apart.index, restoredApart);

    cv::Mat channel = original.clone();
    std::vector<float> table(static_cast<std::size_t>(c.nI), kSentinel);
    quantizeIntensity(table.data(), channel, channel, c.nI);
    EXPECT_TRUE(sameBits(apart.index, channel));
    expectSameFloats(apart.table, table);
    restoreIntensity(table.data(), channel, channel);
    EXPECT_TRUE(sameBits(restoredApart, channel));
}

// A region of a larger matrix is not stored continuously; pixel indices still
// run over the region's own rows and columns, and the parent is left alone.
TEST(IntensityLevels, RegionOfALargerMatrix)
{
    RandomCase c{"", 6, 20, 30, 5, 0};
    const std::vector<float> values = randomValues(c);
    cv::Mat parent = cv::Mat(c.rows, c.cols, CV_32F, const_cast<float*>(values.data())).clone();
    const cv::Mat parentBefore = parent.clone();
    const cv::Mat region = parent(cv::Rect(4, 3, 11, 9));
    ASSERT_FALSE(region.isContinuous());

    const Quantized fromRegion = quantize(region, c.nI);
    const Quantized fromCopy = quantize(region.clone(), c.nI);
    EXPECT_TRUE(sameBits(fromCopy.index, fromRegion.index));
    expectSameFloats(fromCopy.table, fromRegion.table);
    EXPECT_TRUE(sameBits(parentBefore, parent));

    // Restoring reads a region of an index image the same way.
    cv::Mat indexParent(15, 20, CV_32S, cv::Scalar(0));
    fromCopy.index.copyTo(indexParent(cv::Rect(2, 1, 11, 9)));
    cv::Mat restoredRegion, restoredCopy;
    restoreIntensity(fromCopy.table.data(), indexParent(cv::Rect(2, 1, 11, 9)), restoredRegion);
    restoreIntensity(fromCopy.table.data(), fromCopy.index, restoredCopy);
    EXPECT_TRUE(sameBits(restoredCopy, restoredRegion));
}

struct Refusal {
    const char* name;
    cv::Mat channel;
    int nI;
    bool nullTable;
    const char* mentions;
};

void PrintTo(const Refusal& c, std::ostream* os)
{
    *os << c.name;
}

class QuantizeRefuses : public ::testing::TestWithParam<Refusal> {};

TEST_P(QuantizeRefuses, NamesTheProblemAndChangesNothing)
{
    const Refusal& c = GetParam();
    std::vector<float> table(4, kSentinel);
    const cv::Mat previous(2, 2, CV_32S, cv::Scalar(7));
    cv::Mat output = previous;
    try {
        quantizeIntensity(c.nullTable ? nullptr : table.data(), c.channel, output, c.nI);
        FAIL() << "accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string::npos, std::string(e.what()).find(c.mentions)) << e.what();
    }
    EXPECT_EQ(previous.data, output.data);
    expectSameFloats(std::vector<float>(4, kSentinel), table);
}

cv::Mat withValue(float v)
{
    cv::Mat channel(3, 3, CV_32F, cv::Scalar(1.0f));
    channel.at<float>(2, 1) = v;
    return channel;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QuantizeRefuses,
    ::testing::Values(
        Refusal{"nIZero", withValue(2.0f), 0, false, "nI is 0"},
        Refusal{"nINegative", withValue(2.0f), -3, false, "nI is -3"},
        Refusal{"empty", cv::Mat(0, 0, CV_32F), 4, false, "no pixels"},
        Refusal{"bytes", cv::Mat(3, 3, CV_8U, cv::Scalar(1)), 4, false, "CV_32F"},
        Refusal{"doubles", cv::Mat(3, 3, CV_64F, cv::Scalar(1)), 4, false, "CV_32F"},
        Refusal{"twoChannels", cv::Mat(3, 3, CV_32FC2, cv::Scalar(1, 2)), 4, false, "one channel"},
        Refusal{"nan", withValue(kNaN), 4, false, "NaN"},
        Refusal{"infinity", withValue(std::numeric_limits<float>::infinity()), 4, false, "infinite"},
        Refusal{"minusInfinity", withValue(-std::numeric_limits<float>::infinity()), 4, false, "infinite"},
        Refusal{"nullTable", withValue(2.0f), 4, true, "LevelValues"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

TEST(IntensityLevels, RestoreRefusesBadIndexImages)
{
    const std::vector<float> table{1.0f, 2.0f, 3.0f};
    cv::Mat negative(2, 3, CV_32S, cv::Scalar(1));
    negative.at<std::int32_t>(1, 2) = -1;
    const struct {
        cv::Mat index;
        const float* table;
        const char* mentions;
    } cases[] = {
        {negative, table.data(), "level -1 at (2, 1)"},
        {cv::Mat(2, 3, CV_32F, cv::Scalar(1)), table.data(), "CV_32S"},
        {cv::Mat(0, 0, CV_32S), table.data(), "no pixels"},
        {cv::Mat(2, 3, CV_32S, cv::Scalar(1)), nullptr, "LevelValues"},
    };
    for (const auto& c : cases) {
        const cv::Mat previous(1, 1, CV_32F, cv::Scalar(5));
        cv::Mat output = previous;
        try {
            restoreIntensity(c.table, c.index, output);
            ADD_FAILURE() << "accepted, expected a refusal naming " << c.mentions;
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string::npos, std::string(e.what()).find(c.mentions)) << e.what();
        }
        EXPECT_EQ(previous.data, output.data);
    }
}

} // namespace

namespace {

// A float depth map: a slanted plane with steps and noise, many distinct
// values over a range of about 200.
cv::Mat floatDepthMap()
{
    cv::Mat map(120, 160, CV_32F);
    cv::RNG rng(2024);
    for (int y = 0; y < map.rows; ++y)
        for (int x = 0; x < map.cols; ++x)
            map.at<float>(y, x) =
                static_cast<float>(20.0 + 0.9 * x + 0.3 * y + (x > 90 ? 40.0 : 0.0) + rng.uniform(0.0, 3.0));
    return map;
}

int quantizedLevels(const cv::Mat& channel)
{
    std::vector<float> levelValues(256);
    cv::Mat index;
    quantizeIntensity(levelValues.data(), channel, index, 256);
    double highest = 0.0;
    cv::minMaxLoc(index, nullptr, &highest);
    return static_cast<int>(highest) + 1;
}

} // namespace

// The library API's levels follow the channel's range: a map scaled by a
// power of ten down to 1e-4 gets the levels of the map itself, where the
// absolute tolerance of quantizeIntensity loses some. From a range of 1 up,
// both roads cut the same bits.
TEST(IntensityLevels, ApiToleranceFollowsTheRange)
{
    const cv::Mat map = floatDepthMap();
    const auto apiLevels = [](const cv::Mat& channel) {
        return tarsel::intensityLevels(channel, cv::Mat(), tarsel::IntensityLevels()).levelValues.size();
    };
    const std::size_t own = apiLevels(map);
    EXPECT_EQ(256u, own);
    for (const double scale : {1e-1, 1e-2, 1e-3, 1e-4}) {
        cv::Mat scaled;
        map.convertTo(scaled, CV_32F, scale);
        EXPECT_EQ(own, apiLevels(scaled)) << scale;
    }
    cv::Mat tiny;
    map.convertTo(tiny, CV_32F, 1e-4);
    EXPECT_LT(quantizedLevels(tiny), 256);
    for (const double scale : {1.0, 0.01, 10.0, 1000.0}) {
        cv::Mat scaled;
        map.convertTo(scaled, CV_32F, scale);
        double low = 0.0, high = 0.0;
        cv::minMaxLoc(scaled, &low, &high);
        if (high - low < 1.0)
            continue;
        std::vector<float> absolute(256), relative(256);
        cv::Mat absoluteIndex, relativeIndex;
        const tarsel::IntensityCut a =
            tarsel::cutIntensityLevels(absolute.data(), scaled, absoluteIndex, 256);
        const tarsel::IntensityCut b = tarsel::cutIntensityLevels(relative.data(), scaled, relativeIndex, 256,
                                                                  tarsel::Tolerance::relative);
        EXPECT_EQ(a.width, b.width) << scale;
        EXPECT_TRUE(testSupport::sameBits(absoluteIndex, relativeIndex)) << scale;
        EXPECT_EQ(absolute, relative) << scale;
    }
}
