// Confidence as a vote's multiplicity: the engine with multiplicities against
// the definition and the step-by-step pass on every road, a map of 0 and 255
// against the mask it stands for, and the library API's confidence with the
// growing fill, fill-only and upsampling.
#include "Tarsel.h"
#include "directMedian.h"
#include "engineFixtures.h"
#include "medianEngine.h"
#include "referenceEngine.h"
#include "tarsel/tarsel.h"

#include <gtest/gtest.h>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using tarsel::LevelSkipping;
using tarsel::PassCounts;
using tarsel::PlainSweep;
using tarsel::Road;
using tarsel::VectorSums;
using tarsel::WeightedSweep;
using testSupport::expectSame;
using testSupport::firstLevels;
using testSupport::randomLevels;
using testSupport::Shape;
using testSupport::Table;
using testSupport::ThreadCount;

// Confidences 1..255 with holes of the given share, partly in blocks, so that
// some windows hold nothing valid.
cv::Mat randomVotes(std::mt19937& rng, int rows, int cols, double holes, int most = 255)
{
    cv::Mat votes(rows, cols, CV_8U);
    std::bernoulli_distribution hole(holes);
    std::uniform_int_distribution<int> value(1, most);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x)
            votes.at<std::uint8_t>(y, x) = hole(rng) ? 0 : static_cast<std::uint8_t>(value(rng));
    std::uniform_int_distribution<int> py(0, rows - 1), px(0, cols - 1);
    const int y0 = py(rng), x0 = px(rng);
    votes(cv::Rect(x0, y0, std::min(6, cols - x0), std::min(6, rows - y0))).setTo(0);
    return votes;
}

enum class Kind { ones, integers, withZeros, real };

Table makeTable(std::mt19937& rng, int nF, Kind kind)
{
    if (kind == Kind::real)
        return testSupport::roundingTable(rng, nF);
    Table t(nF);
    std::uniform_int_distribution<int> pick(0, 3);
    for (int a = 0; a < nF; ++a)
        for (int b = a; b < nF; ++b) {
            float w = 1.0f;
            if (kind == Kind::integers)
                w = static_cast<float>(1 + pick(rng));
            else if (kind == Kind::withZeros)
                w = a == b ? 2.0f : static_cast<float>(pick(rng));
            t.rows[a][b] = w;
            t.rows[b][a] = w;
        }
    return t;
}

struct EngineRun {
    cv::Mat levels;
    Road road;
};

EngineRun runVotes(const cv::Mat& I, const cv::Mat& F, const cv::Mat& votes, float** table, int r, int nF,
                   int nI, LevelSkipping skipping, WeightedSweep sweep, VectorSums sums)
{
    EngineRun run{I.clone(), Road::none};
    PassCounts counts;
    tarsel::filterChannelVotes(run.levels, F, votes, table, r, nF, nI, skipping, nullptr, sweep, &counts,
                               sums);
    run.road = counts.road;
    return run;
}

// Shapes whose windows hold multiplicities beyond 16 bits while their pixels
// fit them (r = 6 and 12 with confidences up to 255), beside some of the
// engine's usual shapes.
const Shape kVoteShapes[] = {
    {"one row", 1, 29, 3, 6, 4},
    {"one column", 41, 1, 3, 16, 5},
    {"few levels, many ties", 21, 23, 2, 5, 3},
    {"odd size, r = 5", 37, 53, 5, 30, 7},
    {"r = 6: the window's votes beyond 16 bits", 40, 37, 6, 12, 5},
    {"wide, many stripes", 14, 120, 4, 40, 9},
    {"r beyond the image", 9, 11, 25, 20, 6},
    {"every byte level, r = 12", 64, 48, 12, 256, 40},
    {"feature levels beyond 8 bits", 23, 29, 3, 12, 300},
    {"sparse levels", 26, 31, 3, 3000, 6, true},
};

} // namespace

// Integer weights with integer multiplicities make every sum exact, so each
// road must give the definition with multiplicities; real weights must give
// the step-by-step pass's bits with the same multiplicities. Each road is
// asserted, so a table that slips onto another road fails here.
TEST_F(ThreadCount, VotesEqualTheDefinitionWithMultiplicitiesOnEveryRoad)
{
    std::mt19937 rng(2020);
    for (const Shape& s : kVoteShapes)
        for (const Kind kind : {Kind::ones, Kind::integers, Kind::withZeros, Kind::real})
            for (const double holes : {0.0, 0.4}) {
                const cv::Mat I = randomLevels(rng, s.rows, s.cols, testSupport::shapeLevels(rng, s));
                const cv::Mat F = randomLevels(rng, s.rows, s.cols, firstLevels(s.nF));
                const cv::Mat votes = randomVotes(rng, s.rows, s.cols, holes);
                Table t = makeTable(rng, s.nF, kind);
                const std::string what = testSupport::describe(s) + ", table " +
                                         std::to_string(static_cast<int>(kind)) + ", holes " +
                                         std::to_string(holes);
                cv::Mat expected = I.clone();
                reference::filterChannelVotes(expected, F, votes, t.get(), s.r, s.nF, s.nI);
                if (kind != Kind::real)
                    expectSame(direct::weightedMedian(I, F, t.get(), s.r, s.nI, votes, true), expected, what);

                struct Road_ {
                    WeightedSweep sweep;
                    VectorSums sums;
                } roads[] = {{WeightedSweep::automatic, VectorSums::off},
                             {WeightedSweep::automatic, VectorSums::on},
                             {WeightedSweep::ordered, VectorSums::off}};
                for (const Road_& road : roads)
                    for (const LevelSkipping skipping : {LevelSkipping::off, LevelSkipping::on})
                        for (const int threads : {1, 4}) {
                            cv::setNumThreads(threads);
                            const EngineRun run = runVotes(I, F, votes, t.get(), s.r, s.nF, s.nI, skipping,
                                                           road.sweep, road.sums);
                            const std::string how =
                                what + ", sweep " + std::to_string(static_cast<int>(road.sweep)) + ", sums " +
                                std::to_string(static_cast<int>(road.sums)) + ", skipping " +
                                std::to_string(static_cast<int>(skipping)) + ", threads " +
                                std::to_string(threads);
                            const Road want = kind == Kind::ones                     ? Road::counts
                                              : road.sweep == WeightedSweep::ordered ? Road::ordered
                                              : s.nF <= 512 && s.nI <= 4096          ? Road::certified
                                                                                     : Road::ordered;
                            EXPECT_EQ(run.road, want) << how;
                            expectSame(expected, run.levels, how);
                        }
            }
}

// A map of multiplicities 0 and 1 is the mask of its non-zero pixels, bit for
// bit, on every road, real weights included; 0 and 255 is too wherever the
// sums are exact (the library API divides 255 out, below).
TEST(Votes, ZeroAndOneAreTheMaskOnEveryRoad)
{
    std::mt19937 rng(77);
    for (const Shape& s : kVoteShapes)
        for (const Kind kind : {Kind::ones, Kind::withZeros, Kind::real}) {
            const cv::Mat I = randomLevels(rng, s.rows, s.cols, testSupport::shapeLevels(rng, s));
            const cv::Mat F = randomLevels(rng, s.rows, s.cols, firstLevels(s.nF));
            const cv::Mat mask = randomVotes(rng, s.rows, s.cols, 0.4) > 128;
            cv::Mat ones, full;
            mask.convertTo(ones, CV_8U, 1.0 / 255);
            mask.copyTo(full);
            Table t = makeTable(rng, s.nF, kind);
            for (const WeightedSweep sweep : {WeightedSweep::automatic, WeightedSweep::ordered}) {
                const std::string what = testSupport::describe(s) + ", table " +
                                         std::to_string(static_cast<int>(kind)) + ", sweep " +
                                         std::to_string(static_cast<int>(sweep));
                cv::Mat masked = I.clone();
                PassCounts maskRoad;
                // Multiplicities keep the plain median on the count sweep, so
                // the mask is asked for the same road.
                tarsel::filterChannel(masked, F, mask, t.get(), s.r, s.nF, s.nI, LevelSkipping::automatic,
                                      nullptr, sweep, &maskRoad, VectorSums::automatic, PlainSweep::counts);
                const EngineRun run = runVotes(I, F, ones, t.get(), s.r, s.nF, s.nI, LevelSkipping::automatic,
                                               sweep, VectorSums::automatic);
                EXPECT_EQ(run.road, maskRoad.road) << what;
                expectSame(masked, run.levels, what);
                if (kind != Kind::real)
                    expectSame(masked,
                               runVotes(I, F, full, t.get(), s.r, s.nF, s.nI, LevelSkipping::automatic, sweep,
                                        VectorSums::automatic)
                                   .levels,
                               what + ", 0 and 255");
            }
        }
}

TEST(Votes, WindowsWhoseMultiplicitiesReach2To30AreRefused)
{
    const cv::Mat I(2100, 2100, CV_32S, cv::Scalar(0));
    const cv::Mat votes(I.size(), CV_8U, cv::Scalar(255));
    Table t(1);
    t.rows[0][0] = 1.0f;
    cv::Mat levels = I.clone();
    EXPECT_THROW(tarsel::filterChannelVotes(levels, I, votes, t.get(), 1100, 1, 1, LevelSkipping::automatic),
                 std::invalid_argument);
    // The same window with multiplicities up to 200 stays below 2^30 and runs.
    const cv::Mat fewer(I.size(), CV_8U, cv::Scalar(200));
    EXPECT_NO_THROW(
        tarsel::filterChannelVotes(levels, I, fewer, t.get(), 1100, 1, 1, LevelSkipping::automatic));
}

namespace {

// An 8-bit depth-like image with a step edge, speckle and holes, its grey
// guide, and a confidence map: 0 in the holes, and values whose greatest
// common divisor is 1.
struct Scene {
    cv::Mat image, guide, confidence, mask;
};

Scene makeScene(std::mt19937& rng, int rows, int cols)
{
    Scene s;
    s.image.create(rows, cols, CV_8U);
    s.guide.create(rows, cols, CV_8U);
    std::uniform_int_distribution<int> noise(-12, 12), speckle(0, 255);
    std::bernoulli_distribution spike(0.05);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) {
            const bool near = x + y / 2 < cols / 2;
            s.guide.at<std::uint8_t>(y, x) = cv::saturate_cast<std::uint8_t>((near ? 70 : 180) + noise(rng));
            s.image.at<std::uint8_t>(y, x) = cv::saturate_cast<std::uint8_t>(
                spike(rng) ? speckle(rng) : (near ? 200 : 60) + noise(rng) / 3);
        }
    s.confidence = randomVotes(rng, rows, cols, 0.3);
    s.confidence.at<std::uint8_t>(0, 0) = 1; // the divisor is 1
    s.mask = s.confidence != 0;
    return s;
}

// The direct definition on the guide's levels with the table that the API
// builds for it: the 8-bit image's levels are its values.
cv::Mat directPass(const cv::Mat& levels, const tarsel::GuideLevels& guide, int r, const cv::Mat& votes)
{
    std::vector<float*> rows(static_cast<std::size_t>(guide.weights.rows));
    cv::Mat table = guide.weights.clone();
    for (int a = 0; a < table.rows; ++a)
        rows[static_cast<std::size_t>(a)] = table.ptr<float>(a);
    return direct::weightedMedian(levels, guide.index, rows.data(), r, 256, votes, true);
}

// Two API results of any depth equal bit for bit.
void expectSameImage(const cv::Mat& expected, const cv::Mat& actual, const std::string& what)
{
    EXPECT_TRUE(testSupport::sameBits(expected, actual)) << what;
}

} // namespace

// l0 weights are 0 and 1, so the API's sums are exact and its result is the
// definition with the confidences as multiplicities, pass by pass; with the
// growing fill a filled pixel votes once, the least vote, in the passes after.
TEST(Confidence, ApiEqualsTheDefinitionPassByPassWithTheGrowingFill)
{
    std::mt19937 rng(5);
    const Scene s = makeScene(rng, 41, 47);
    tarsel::Options options;
    options.weight = tarsel::WeightType::l0;
    options.radius = 2;
    options.confidence = s.confidence;
    const tarsel::GuideLevels guide = tarsel::guideLevels(s.guide, options);
    cv::Mat levels;
    s.image.convertTo(levels, CV_32S);

    // One pass, fixed validity.
    cv::Mat expected;
    directPass(levels, guide, options.radius, s.confidence).convertTo(expected, CV_8U);
    expectSameImage(expected, tarsel::filter(s.image, s.guide, options), "one pass");

    // Three growing passes, each with the pixels filled before it voting once.
    options.passes = 3;
    options.fill = tarsel::Fill::growing;
    cv::Mat votes = s.confidence.clone();
    cv::Mat current = levels.clone();
    for (int pass = 0; pass < 3; ++pass) {
        const cv::Mat next = directPass(current, guide, options.radius, votes);
        // A pixel invalid in this pass is filled where its window holds a valid
        // pixel of positive weight for it.
        cv::Mat grown = votes.clone();
        const std::vector<float> w(guide.weights.begin<float>(), guide.weights.end<float>());
        for (int y = 0; y < votes.rows; ++y)
            for (int x = 0; x < votes.cols; ++x) {
                if (votes.at<std::uint8_t>(y, x))
                    continue;
                const int a = guide.index.at<std::int32_t>(y, x);
                bool reached = false;
                for (int yy = std::max(0, y - 2); yy <= std::min(votes.rows - 1, y + 2) && !reached; ++yy)
                    for (int xx = std::max(0, x - 2); xx <= std::min(votes.cols - 1, x + 2); ++xx)
                        if (votes.at<std::uint8_t>(yy, xx) &&
                            w[static_cast<std::size_t>(a * guide.weights.cols +
                                                       guide.index.at<std::int32_t>(yy, xx))] > 0.0f)
                            reached = true;
                if (reached)
                    grown.at<std::uint8_t>(y, x) = 1;
            }
        votes = grown;
        current = next;
    }
    current.convertTo(expected, CV_8U);
    expectSameImage(expected, tarsel::filter(s.image, s.guide, options), "three growing passes");

    // Fill-only writes the holes alone.
    options.fillOnly = true;
    const cv::Mat filled = tarsel::filter(s.image, s.guide, options);
    EXPECT_EQ(cv::countNonZero((filled != s.image) & s.mask), 0);
}

// Only the ratios of the confidences count: a map and the same map doubled give
// the same bits, with the default weights (the certified sweep) too.
TEST(Confidence, ScaledMapsGiveTheSameBits)
{
    std::mt19937 rng(8);
    Scene s = makeScene(rng, 48, 52);
    cv::Mat half = randomVotes(rng, 48, 52, 0.3, 127);
    tarsel::Options options;
    options.radius = 4;
    options.confidence = half;
    const cv::Mat once = tarsel::filter(s.image, s.guide, options);
    options.confidence = half * 2;
    expectSameImage(once, tarsel::filter(s.image, s.guide, options), "doubled");
    // And a map of unequal confidences differs from the mask somewhere.
    options.confidence = half;
    tarsel::Options masked;
    masked.radius = 4;
    masked.mask = half != 0;
    EXPECT_GT(cv::countNonZero(tarsel::filter(s.image, s.guide, masked) != once), 0);
}

// A map of 0 and 255 is the mask of its non-zero pixels, bit for bit, through
// the library API: the certified sweep (exp), the count sweep (off), the
// ordered sweep (16-bit data with more than 4096 distinct values), float data,
// and with the growing fill, fill-only, an invalid value and upsampling.
TEST(Confidence, ZeroAnd255GiveTheMaskBitsThroughTheApi)
{
    std::mt19937 rng(13);
    const Scene s = makeScene(rng, 72, 80);
    const cv::Mat map = (s.confidence > 100) & 255;
    cv::Mat wide(s.image.size(), CV_16U);
    cv::randu(wide, 0, 60000);
    cv::Mat floating;
    s.image.convertTo(floating, CV_32F, 0.013);
    struct Case {
        const char* what;
        cv::Mat image;
        tarsel::WeightType weight;
        tarsel::Fill fill;
        bool fillOnly;
        bool invalidZero;
    } cases[] = {
        {"exp", s.image, tarsel::WeightType::exp, tarsel::Fill::fixed, false, false},
        {"off", s.image, tarsel::WeightType::off, tarsel::Fill::fixed, false, false},
        {"jac, 16-bit exact levels", wide, tarsel::WeightType::jac, tarsel::Fill::fixed, false, false},
        {"inv2, float", floating, tarsel::WeightType::inv2, tarsel::Fill::fixed, false, false},
        {"exp, growing until filled", s.image, tarsel::WeightType::exp, tarsel::Fill::untilFilled, false,
         false},
        {"exp, growing, fill-only", s.image, tarsel::WeightType::exp, tarsel::Fill::growing, true, false},
        {"exp, invalid value 0", s.image, tarsel::WeightType::exp, tarsel::Fill::fixed, false, true},
    };
    for (const Case& c : cases) {
        tarsel::Options options;
        options.radius = 3;
        options.passes = 3;
        options.weight = c.weight;
        options.fill = c.fill;
        options.fillOnly = c.fillOnly;
        if (c.image.depth() == CV_16U)
            options.intensityLevels = tarsel::IntensityLevels::exactLevels();
        if (c.invalidZero)
            options.invalid = tarsel::InvalidValue::equalTo(0.0);
        tarsel::Options withMask = options;
        withMask.mask = map;
        options.confidence = map;
        expectSameImage(tarsel::filter(c.image, s.guide, withMask), tarsel::filter(c.image, s.guide, options),
                        c.what);
    }

    // Upsampling by 4: the samples vote with their pixels' confidences.
    cv::Mat large;
    cv::resize(s.guide, large, cv::Size(), 4, 4, cv::INTER_NEAREST);
    tarsel::Options options;
    options.radius = 4;
    options.upsample = 4;
    tarsel::Options withMask = options;
    withMask.mask = map;
    options.confidence = map;
    expectSameImage(tarsel::filter(s.image, large, withMask), tarsel::filter(s.image, large, options),
                    "upsample 4");
}

// Upsampled, each sample votes with its low-resolution pixel's confidence: the
// definition on the large grid with the confidences at the samples' places.
TEST(Confidence, UpsamplingCarriesTheConfidenceToTheSamples)
{
    std::mt19937 rng(21);
    const Scene s = makeScene(rng, 12, 14);
    const int k = 3;
    cv::Mat large;
    cv::resize(s.guide, large, cv::Size(), k, k, cv::INTER_LINEAR);
    tarsel::Options options;
    options.weight = tarsel::WeightType::l0;
    options.radius = 3;
    options.upsample = k;
    options.confidence = s.confidence;
    const cv::Mat result = tarsel::filter(s.image, large, options);

    cv::Mat placed(large.size(), CV_8U), votes(large.size(), CV_8U, cv::Scalar(0));
    for (int y = 0; y < large.rows; ++y)
        for (int x = 0; x < large.cols; ++x)
            placed.at<std::uint8_t>(y, x) = s.image.at<std::uint8_t>(y / k, x / k);
    for (int y = 0; y < s.image.rows; ++y)
        for (int x = 0; x < s.image.cols; ++x)
            votes.at<std::uint8_t>(y * k + 1, x * k + 1) = s.confidence.at<std::uint8_t>(y, x);
    cv::Mat levels, expected;
    placed.convertTo(levels, CV_32S);
    directPass(levels, tarsel::guideLevels(large, options), options.radius, votes).convertTo(expected, CV_8U);
    expectSameImage(expected, result, "upsample 3");
}

TEST(Confidence, RefusalsNameTheConfidence)
{
    const cv::Mat image(10, 12, CV_8U, cv::Scalar(9));
    const cv::Mat cases[] = {cv::Mat(10, 12, CV_16U, cv::Scalar(1)), cv::Mat(10, 12, CV_8UC3, cv::Scalar(1)),
                             cv::Mat(11, 12, CV_8U, cv::Scalar(1))};
    for (const cv::Mat& confidence : cases) {
        tarsel::Options options;
        options.confidence = confidence;
        try {
            tarsel::filter(image, options);
            ADD_FAILURE() << "accepted a confidence of type " << confidence.type();
        } catch (const tarsel::InvalidArgument& e) {
            EXPECT_EQ(e.argument(), "confidence") << e.what();
        }
    }
}

// The overflow refusal counts the multiplicities: weights whose sums fit a
// float in a window of pixels are refused once each pixel may count 255 times.
TEST(Confidence, SumsThatOverflowWithTheMultiplicitiesAreRefused)
{
    const cv::Mat image(8, 8, CV_8U, cv::Scalar(9));
    tarsel::Options options;
    options.weight = tarsel::WeightType::inv1;
    options.radius = 1;
    options.sigma = 1e-36f;
    const cv::Mat weights = tarsel::guideLevels(image, options).weights;
    double largest = 0.0;
    cv::minMaxLoc(weights, nullptr, &largest);
    const double top = std::numeric_limits<float>::max();
    ASSERT_LT(largest * 2 * 9 * 1.01, top);
    ASSERT_GE(largest * 2 * 9 * 255, top);
    EXPECT_NO_THROW(tarsel::filter(image, image, options));
    cv::Mat confidence(image.size(), CV_8U, cv::Scalar(255));
    confidence.at<std::uint8_t>(0, 0) = 1;
    options.confidence = confidence;
    EXPECT_THROW(tarsel::filter(image, image, options), std::invalid_argument);
    // A map of one value is the mask: nothing to overflow.
    options.confidence = cv::Mat(image.size(), CV_8U, cv::Scalar(255));
    EXPECT_NO_THROW(tarsel::filter(image, image, options));
}
