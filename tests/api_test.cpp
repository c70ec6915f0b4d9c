// The library API (tarsel/tarsel.h): every depth in and out, validity from a
// mask and an invalid value, self-guides, colour order, seeded clusters, no
// pass changing nothing, progress and stop, and refusals that name their
// argument instead of ending the process.
#include "engineFixtures.h"
#include "testSupport.h"

#include <tarsel/tarsel.h>

#include "Tarsel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using testSupport::randomImage;
using testSupport::sameBits;

// A smooth image with noise, of any depth: values spread over a range that
// the depth holds, with more distinct values than 256 for the wide depths.
cv::Mat scene(int rows, int cols, int type, unsigned seed)
{
    cv::Mat values(rows, cols, CV_MAKETYPE(CV_64F, CV_MAT_CN(type)));
    cv::RNG rng(seed);
    rng.fill(values, cv::RNG::UNIFORM, 0.0, 1.0);
    const int depth = CV_MAT_DEPTH(type);
    const double scale = depth == CV_8U    ? 255.0
                         : depth == CV_16U ? 65535.0
                         : depth == CV_16S ? 60000.0
                                           : 1000.0;
    const double shift = depth == CV_16S ? -30000.0 : 0.0;
    cv::Mat out;
    values.convertTo(out, type, scale, shift);
    return out;
}

// The distinct values of each channel.
std::vector<std::set<double>> channelValues(const cv::Mat& image)
{
    cv::Mat wide;
    image.convertTo(wide, CV_64F);
    std::vector<std::set<double>> values(static_cast<std::size_t>(image.channels()));
    const int channels = image.channels();
    for (int y = 0; y < wide.rows; ++y)
        for (int x = 0; x < wide.cols; ++x)
            for (int c = 0; c < channels; ++c)
                values[static_cast<std::size_t>(c)].insert(wide.ptr<double>(y)[x * channels + c]);
    return values;
}

tarsel::Options small(int radius = 2)
{
    tarsel::Options options;
    options.radius = radius;
    return options;
}

struct DepthCase {
    int type;
    const char* name;
};

class EveryDepth : public ::testing::TestWithParam<DepthCase> {};

// Each depth comes back as it went, every value an input value of its
// channel; 16-bit data gives the float road's result on the same values
// with a level per value, and 64-bit data the float32 result.
TEST_P(EveryDepth, ComesBackWithItsDepthAndInputValues)
{
    const int type = GetParam().type;
    const cv::Mat I = scene(23, 31, type, 5);
    const cv::Mat guide = randomImage(23, 31, CV_8UC1, 6);
    const cv::Mat result = tarsel::filter(I, guide, small());
    ASSERT_EQ(result.type(), I.type());
    ASSERT_EQ(result.size(), I.size());
    EXPECT_FALSE(sameBits(result, I));
    // 64-bit data is filtered as float32, so its values come back rounded.
    cv::Mat rounded = I;
    if (CV_MAT_DEPTH(type) == CV_64F)
        I.convertTo(rounded, CV_32F);
    const auto in = channelValues(rounded), out = channelValues(result);
    for (std::size_t c = 0; c < in.size(); ++c)
        EXPECT_TRUE(std::includes(in[c].begin(), in[c].end(), out[c].begin(), out[c].end())) << c;

    const int depth = CV_MAT_DEPTH(type);
    if (depth == CV_16U || depth == CV_16S || depth == CV_64F) {
        cv::Mat asFloat, expected;
        I.convertTo(asFloat, CV_32F);
        tarsel::Options options = small();
        if (depth != CV_64F)
            options.intensityLevels = tarsel::IntensityLevels::atMost(65536);
        tarsel::filter(asFloat, guide, options).convertTo(expected, depth);
        EXPECT_TRUE(sameBits(result, expected));
    }
}

INSTANTIATE_TEST_SUITE_P(Api, EveryDepth,
                         ::testing::Values(DepthCase{CV_8UC1, "u8"}, DepthCase{CV_8UC3, "u8c3"},
                                           DepthCase{CV_16UC1, "u16"}, DepthCase{CV_16UC3, "u16c3"},
                                           DepthCase{CV_16SC1, "s16"}, DepthCase{CV_32FC1, "f32"},
                                           DepthCase{CV_32FC4, "f32c4"}, DepthCase{CV_64FC1, "f64"}),
                         [](const auto& info) { return std::string(info.param.name); });

// No pass, or windows of one pixel, return every value as it was, whatever
// the levels asked: nothing is quantized.
TEST(Api, NoPassChangesNothing)
{
    const cv::Mat floats = scene(20, 24, CV_32FC1, 7), words = scene(20, 24, CV_16UC1, 8);
    ASSERT_GT(channelValues(floats)[0].size(), 256u);
    for (const cv::Mat& I : {floats, words, scene(20, 24, CV_64FC3, 9), scene(20, 24, CV_8UC3, 10)}) {
        tarsel::Options options;
        options.intensityLevels = tarsel::IntensityLevels::atMost(1);
        options.radius = 0;
        EXPECT_TRUE(sameBits(tarsel::filter(I, options), I));
        options.radius = 3;
        options.passes = 0;
        EXPECT_TRUE(sameBits(tarsel::filter(I, options), I));
        options.passes = -2;
        EXPECT_TRUE(sameBits(tarsel::filter(I, options), I));
    }
}

// A wide image guides itself through its values stretched to 8 bits, over
// its valid finite values.
TEST(Api, WideImagesGuideThemselvesStretched)
{
    cv::Mat I = scene(22, 26, CV_16UC1, 11);
    cv::Mat mask(I.size(), CV_8U, cv::Scalar(255));
    mask(cv::Rect(0, 0, 5, 5)).setTo(0);
    I(cv::Rect(0, 0, 5, 5)).setTo(65535); // invalid, so outside the stretch
    tarsel::Options options = small(3);
    options.mask = mask;

    double lowest = 0.0, highest = 0.0;
    cv::minMaxLoc(I, &lowest, &highest, nullptr, nullptr, mask);
    cv::Mat values, guide;
    I.convertTo(values, CV_32F);
    const double scale = 255.0 / (highest - lowest);
    values.convertTo(guide, CV_8U, scale, -lowest * scale);
    EXPECT_TRUE(sameBits(tarsel::filter(I, options), tarsel::filter(I, guide, options)));
}

// A colour guide gives the same result on every call and thread, whatever
// the caller's generator holds, and leaves that generator as it was; its
// channel order only has to be said.
// A grey file decoded as colour gives its one channel; a guide with one
// pixel of colour, or of another depth, stays as it is, and the filter
// guides with either alike.
TEST(Api, GreyGuideIsTheChannelOfEqualChannels)
{
    cv::Mat grey(7, 9, CV_8U);
    cv::randu(grey, 0, 256);
    cv::Mat colour;
    cv::merge(std::vector<cv::Mat>{grey, grey, grey}, colour);
    const cv::Mat one = tarsel::greyGuide(colour);
    ASSERT_EQ(one.type(), CV_8UC1);
    EXPECT_EQ(cv::countNonZero(one != grey), 0);

    cv::Mat tinted = colour.clone();
    tinted.at<cv::Vec3b>(6, 8)[2] ^= 1;
    EXPECT_EQ(tarsel::greyGuide(tinted).data, tinted.data);
    cv::Mat wide;
    colour.convertTo(wide, CV_16UC3);
    EXPECT_EQ(tarsel::greyGuide(wide).data, wide.data);
    EXPECT_EQ(tarsel::greyGuide(grey).data, grey.data);

    cv::Mat image(7, 9, CV_8UC3);
    cv::randu(image, 0, 256);
    tarsel::Options options;
    options.radius = 2;
    EXPECT_EQ(
        cv::norm(tarsel::filter(image, colour, options), tarsel::filter(image, one, options), cv::NORM_INF),
        0.0);
}

TEST(Api, ColourGuidesRepeatAndTheirOrderIsSaid)
{
    const cv::Mat I = randomImage(30, 40, CV_8UC1, 12);
    const cv::Mat bgr = randomImage(30, 40, CV_8UC3, 13);
    tarsel::Options options = small(3);
    options.featureLevels = 12;
    const cv::Mat first = tarsel::filter(I, bgr, options);

    cv::theRNG() = cv::RNG(99);
    (void)cv::theRNG().next();
    const cv::RNG before = cv::theRNG();
    EXPECT_TRUE(sameBits(tarsel::filter(I, bgr, options), first));
    EXPECT_EQ(cv::theRNG().state, before.state);

    cv::Mat onThread;
    std::thread([&] { onThread = tarsel::filter(I, bgr, options); }).join();
    EXPECT_TRUE(sameBits(onThread, first));

    cv::Mat rgb;
    const int swap[] = {0, 2, 1, 1, 2, 0};
    rgb.create(bgr.size(), bgr.type());
    cv::mixChannels(&bgr, 1, &rgb, 1, swap, 3);
    tarsel::Options fromRgb = options;
    fromRgb.channelOrder = tarsel::ChannelOrder::rgb;
    EXPECT_TRUE(sameBits(tarsel::filter(I, rgb, fromRgb), first));
    EXPECT_FALSE(sameBits(tarsel::filter(I, rgb, options), first));
}

// nan marks a pixel that is NaN or infinite in any channel, as a mask of
// those pixels would; a value marks a pixel whose every channel holds it.
TEST(Api, InvalidValuesMarkPixels)
{
    cv::Mat I = scene(20, 25, CV_32FC3, 14);
    cv::Mat holes(I.size(), CV_8U, cv::Scalar(255));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    I.at<cv::Vec3f>(3, 4)[1] = nan;
    I.at<cv::Vec3f>(10, 11)[2] = -inf;
    I.at<cv::Vec3f>(15, 2) = cv::Vec3f(nan, nan, nan);
    for (const cv::Point p : {cv::Point(4, 3), cv::Point(11, 10), cv::Point(2, 15)})
        holes.at<std::uint8_t>(p) = 0;
    const cv::Mat guide = randomImage(20, 25, CV_8UC1, 15);

    tarsel::Options byNan = small();
    byNan.invalid = tarsel::InvalidValue::nanInvalid();
    EXPECT_TRUE(sameBits(tarsel::validPixels(I, byNan), holes));
    tarsel::Options byMask = small();
    byMask.mask = holes;
    EXPECT_TRUE(sameBits(tarsel::filter(I, guide, byNan), tarsel::filter(I, guide, byMask)));

    cv::Mat words = scene(20, 25, CV_16UC3, 16);
    words.at<cv::Vec3w>(1, 1) = cv::Vec3w(7, 7, 7);
    words.at<cv::Vec3w>(2, 2) = cv::Vec3w(7, 7, 8);
    tarsel::Options bySeven;
    bySeven.invalid = tarsel::InvalidValue::equalTo(7);
    const cv::Mat valid = tarsel::validPixels(words, bySeven);
    EXPECT_EQ(valid.at<std::uint8_t>(1, 1), 0);
    EXPECT_EQ(valid.at<std::uint8_t>(2, 2), 255);
    EXPECT_EQ(cv::countNonZero(valid), 20 * 25 - 1);
}

// A mask of several channels is valid where any channel is non-zero.
TEST(Api, MaskChannelsAnyNonZero)
{
    cv::Mat mask(4, 5, CV_8UC3, cv::Scalar(0, 0, 0));
    mask.at<cv::Vec3b>(1, 2) = cv::Vec3b(1, 0, 0);
    mask.at<cv::Vec3b>(3, 4) = cv::Vec3b(0, 0, 200);
    tarsel::Options options;
    options.mask = mask;
    const cv::Mat valid = tarsel::validPixels(cv::Mat(4, 5, CV_8UC1, cv::Scalar(0)), options);
    EXPECT_EQ(cv::countNonZero(valid), 2);
    EXPECT_EQ(valid.at<std::uint8_t>(1, 2), 255);
    EXPECT_EQ(valid.at<std::uint8_t>(3, 4), 255);
}

TEST(Api, ProgressLinesAndStop)
{
    const cv::Mat I = randomImage(16, 18, CV_8UC3, 17);
    tarsel::Options options = small();
    options.passes = 2;
    std::string text;
    options.progress = [&](const std::string& piece) { text += piece; };
    const cv::Mat result = tarsel::filter(I, options);
    std::size_t lines = 0;
    for (std::size_t at = text.find("Filtering channel "); at != std::string::npos;
         at = text.find("Filtering channel ", at + 1))
        ++lines;
    EXPECT_EQ(lines, 6u);
    EXPECT_NE(text.find("\nOverall: "), std::string::npos);
    EXPECT_EQ(text.find("Filtering channel 4"), std::string::npos);

    const std::atomic<bool> stop{true};
    options.stop = &stop;
    EXPECT_THROW(tarsel::filter(I, options), tarsel::Stopped);
}

TEST(Api, WeightTypeNames)
{
    for (const char* name : {"exp", "l0", "inv1", "inv2", "cos", "jac", "off"})
        EXPECT_STREQ(tarsel::weightTypeName(tarsel::parseWeightType(name)), name);
    try {
        tarsel::parseWeightType("Exp");
        FAIL() << "Exp was taken";
    } catch (const tarsel::InvalidArgument& refusal) {
        EXPECT_EQ(refusal.argument(), "weight");
        EXPECT_NE(std::string(refusal.what()).find("\"Exp\""), std::string::npos);
        EXPECT_NE(std::string(refusal.what()).find("exp, l0, inv1"), std::string::npos);
    }
}

// Every refusal is an exception that names its argument, where the
// low-level functions would have ended the process on some of these.
TEST(Api, RefusalsNameTheirArgument)
{
    const cv::Mat grey = randomImage(10, 12, CV_8UC1, 18);
    const cv::Mat floats = scene(10, 12, CV_32FC1, 19);
    struct Case {
        const char* what;
        cv::Mat image;
        cv::Mat guide;
        std::function<void(tarsel::Options&)> set;
        const char* argument;
        const char* words;
    };
    const std::vector<Case> cases = {
        {"32-bit integers", cv::Mat(10, 12, CV_32SC1, cv::Scalar(1)), cv::Mat(), [](tarsel::Options&) {},
         "image", "32-bit integer"},
        {"no pixels", cv::Mat(), cv::Mat(), [](tarsel::Options&) {}, "image", "no pixels"},
        {"negative radius", grey, cv::Mat(), [](tarsel::Options& o) { o.radius = -1; }, "radius", "-1"},
        {"no colour clusters", grey, cv::Mat(), [](tarsel::Options& o) { o.featureLevels = 0; },
         "featureLevels", "0"},
        {"no levels", floats, grey,
         [](tarsel::Options& o) { o.intensityLevels = tarsel::IntensityLevels::atMost(0); },
         "intensityLevels", "0"},
        {"sigma NaN", grey, cv::Mat(), [](tarsel::Options& o) { o.sigma = std::nanf(""); }, "sigma",
         "finite"},
        {"negative threads", grey, cv::Mat(), [](tarsel::Options& o) { o.threads = -3; }, "threads", "-3"},
        {"mask of another size", grey, cv::Mat(),
         [](tarsel::Options& o) { o.mask = cv::Mat(3, 3, CV_8U, cv::Scalar(1)); }, "mask", "3x3"},
        {"float mask", grey, cv::Mat(), [](tarsel::Options& o) { o.mask = cv::Mat(10, 12, CV_32F); }, "mask",
         "8-bit"},
        {"guide of another size", grey, cv::Mat(4, 4, CV_8UC1), [](tarsel::Options&) {}, "guide", "4x4"},
        {"16-bit guide", grey, cv::Mat(10, 12, CV_16UC1), [](tarsel::Options&) {}, "guide", "8-bit"},
        {"value beyond 8 bits", grey, cv::Mat(),
         [](tarsel::Options& o) { o.invalid = tarsel::InvalidValue::equalTo(256); }, "invalid", "0 to 255"},
        {"fraction in 16-bit data", scene(10, 12, CV_16UC1, 20), cv::Mat(),
         [](tarsel::Options& o) { o.invalid = tarsel::InvalidValue::equalTo(2.5); }, "invalid", "2.5"},
        {"value beyond float", floats, grey,
         [](tarsel::Options& o) { o.invalid = tarsel::InvalidValue::equalTo(1e39); }, "invalid", "1e+39"},
        {"nan in integers", scene(10, 12, CV_16SC1, 21), cv::Mat(),
         [](tarsel::Options& o) { o.invalid = tarsel::InvalidValue::nanInvalid(); }, "invalid",
         "16-bit signed"},
        {"float64 beyond float32", cv::Mat(10, 12, CV_64FC1, cv::Scalar(1e300)), grey,
         [](tarsel::Options&) {}, "image", "1e+300"},
    };
    for (const Case& c : cases) {
        tarsel::Options options;
        c.set(options);
        try {
            tarsel::filter(c.image, c.guide, options);
            ADD_FAILURE() << c.what << ": taken";
        } catch (const tarsel::InvalidArgument& refusal) {
            EXPECT_EQ(refusal.argument(), c.argument) << c.what;
            const std::string text = refusal.what();
            EXPECT_EQ(text.rfind(c.argument, 0), 0u) << c.what << ": " << text;
            EXPECT_NE(text.find(c.words), std::string::npos) << c.what << ": " << text;
        }
    }
    // A valid NaN is the pipeline's own refusal, an std::invalid_argument too.
    cv::Mat holding = floats.clone();
    holding.at<float>(2, 3) = std::numeric_limits<float>::quiet_NaN();
    EXPECT_THROW(tarsel::filter(holding, grey, tarsel::Options()), std::invalid_argument);
}

TEST(Api, MemoryEstimateGrowsWithWhatTheRunHolds)
{
    const tarsel::Options plain;
    tarsel::Options masked;
    masked.invalid = tarsel::InvalidValue::equalTo(0);
    const std::uint64_t bytes = tarsel::memoryEstimate(1000, 1000, CV_8UC3, plain);
    EXPECT_GE(bytes, (std::uint64_t(64) << 20) + 1000000u * (14 + 9)); // the libraries and the images
    EXPECT_GT(tarsel::memoryEstimate(1000, 1000, CV_8UC3, masked), bytes);
    EXPECT_GT(tarsel::memoryEstimate(1000, 1000, CV_16UC3, plain), bytes);
}

// The working histograms: (levels + 2) x 256 cells of 8 bytes (a 32-bit count
// and two 16-bit links) for each of the two columns a worker sweeps in
// lockstep, 134 MB a column with one level per 16-bit value, and one worker
// per thread within the engine's budget of 512 MiB, or one alone beyond it.
TEST(Api, MemoryEstimateCountsTheWorkingArraysOfTheLevelsChosen)
{
    const std::uint64_t lane = std::uint64_t(65536 + 2) * 256 * 8;
    auto estimate = [](int type, int threads, tarsel::IntensityLevels levels,
                       tarsel::WeightType weight = tarsel::WeightType::exp, int radius = 10) {
        tarsel::Options options;
        options.threads = threads;
        options.intensityLevels = levels;
        options.weight = weight;
        options.radius = radius;
        return tarsel::memoryEstimate(2000, 2000, type, options);
    };
    const auto automatic = tarsel::IntensityLevels::automaticLevels();
    const std::uint64_t exact16 = estimate(CV_16UC1, 1, automatic);
    const std::uint64_t byte = estimate(CV_8UC1, 1, automatic);
    EXPECT_GE(exact16 - byte, 2 * lane);
    // An image with fewer values has smaller states on more workers, up to the
    // engine's budget.
    if (cv::getNumberOfCPUs() >= 2) {
        EXPECT_GE(estimate(CV_16UC1, 8, automatic) - byte, std::uint64_t(512) << 20);
    }
    // With 4096 levels each thread has a worker of its own, two columns each.
    const auto fewer = tarsel::IntensityLevels::atMost(4096);
    if (cv::getNumberOfCPUs() >= 3) {
        EXPECT_GE(estimate(CV_16UC1, 3, fewer) - estimate(CV_16UC1, 1, fewer),
                  4 * std::uint64_t(4096 + 2) * 256 * 8);
    }
    // The 256 levels' certified pass holds its counts and its packed cells.
    EXPECT_GE(estimate(CV_32FC1, 1, tarsel::IntensityLevels::atMost(65536)) -
                  estimate(CV_32FC1, 1, automatic),
              2 * lane - 2 * std::uint64_t(258) * 256 * 4 - (std::uint64_t(1) << 20) -
                  std::uint64_t(2000) * 2000 * 2);
    // One level per pixel of a float image: 4 million levels, 4 GB for one column.
    EXPECT_GE(estimate(CV_32FC1, 1, tarsel::IntensityLevels::exactLevels()),
              std::uint64_t(4000000) * 256 * 4);
    // A plain median counts levels alone; windows of one pixel run no pass.
    EXPECT_LT(estimate(CV_16UC1, 1, automatic, tarsel::WeightType::off) + lane, exact16);
    EXPECT_LT(estimate(CV_16UC1, 1, automatic, tarsel::WeightType::exp, 0) + lane, exact16);
}

// The steps that tarsel.dask runs apart give, together, what one call gives.
TEST(Api, StepsTogetherGiveOneCall)
{
    const cv::Mat I = scene(24, 30, CV_32FC1, 22);
    const cv::Mat guide = randomImage(24, 30, CV_8UC3, 23);
    tarsel::Options options = small(3);
    options.featureLevels = 10;
    options.passes = 2;
    const tarsel::GuideLevels levels = tarsel::guideLevels(guide, options);
    ASSERT_EQ(levels.weights.rows, 10);
    const tarsel::ChannelLevels cut = tarsel::intensityLevels(I, cv::Mat(), options.intensityLevels);
    ASSERT_EQ(cut.levelValues.size(), 256u);
    const cv::Mat passes = tarsel::filterLevels(cut.index, levels, options);
    cv::Mat values(I.size(), CV_32F);
    for (int y = 0; y < I.rows; ++y)
        for (int x = 0; x < I.cols; ++x)
            values.at<float>(y, x) = cut.levelValues[static_cast<std::size_t>(passes.at<std::int32_t>(y, x))];
    EXPECT_TRUE(sameBits(values, tarsel::filter(I, guide, options)));
}

} // namespace
