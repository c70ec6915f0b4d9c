// The filter on tiny images: weightedMedianFilter with every depth, one to
// four channels, grey and colour guides, every weight type and masks of
// invalid pixels, and filterChannel directly with tables of every kind, each
// with its radius, sigma, levels and passes decoded from the input.
//
// Where every weight is a small integer every sum is exact, and the result
// must be the direct weighted median (of the valid pixels) bit for bit. Otherwise, after one pass,
// it may differ only where the direct balance at the boundary is within
// rounding of zero; after several, every value must still come from its
// window. Refusals (std::invalid_argument) end an input quietly, except where
// nothing about the input can be refused.
#include "../directMedian.h"
#include "Tarsel.h"
#include "fuzzSupport.h"

#include <opencv2/core/utility.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The seven weight types, then a name that is none of them.
const char* const kWeightNames[] = {"exp", "l0", "inv1", "inv2", "cos", "jac", "off", "gauss"};
constexpr int kOff = 6;
constexpr int kUnknown = 7;

// The relative width of "within rounding of zero": the engine's sums have at
// most a few dozen terms here, each rounded once.
constexpr double kTolerance = 1e-5;

struct TableOwner {
    float** table = nullptr;
    ~TableOwner() { releaseWeightTable(table); }
};

// An nF x nF table held in vectors, for filterChannel's own inputs.
struct OwnTable {
    std::vector<std::vector<float>> rows;
    std::vector<float*> pointers;
    float** get() { return pointers.data(); }
};

float pickSigma(FuzzedDataProvider& in)
{
    switch (in.ConsumeIntegralInRange<int>(0, 2)) {
    case 0:
        return in.PickValueInArray<float>({25.5f,
                                           0.0f,
                                           1.0f,
                                           0.5f,
                                           3.0f,
                                           10.0f,
                                           100.0f,
                                           255.0f,
                                           -1.0f,
                                           -25.5f,
                                           1e-3f,
                                           1e-20f,
                                           3e-37f,
                                           1e-19f,
                                           1e-30f,
                                           1e30f,
                                           1e-38f,
                                           2e-38f,
                                           6e-20f,
                                           std::numeric_limits<float>::max(),
                                           std::numeric_limits<float>::denorm_min()});
    case 1:
        return static_cast<float>(in.ConsumeIntegralInRange<int>(-8, 600)) * 0.5f;
    default:
        return in.ConsumeFloatingPoint<float>();
    }
}

int pickRadius(FuzzedDataProvider& in)
{
    if (in.ConsumeIntegralInRange<int>(0, 7) == 0)
        return in.PickValueInArray<int>({-1, 100, std::numeric_limits<int>::max()});
    return in.ConsumeIntegralInRange<int>(0, 6);
}

// The largest number of pixels any clipped window holds.
long long largestWindow(int rows, int cols, int r)
{
    const long long side = 2LL * std::min(r, std::max(rows, cols)) + 1;
    return std::min<long long>(side, rows) * std::min<long long>(side, cols);
}

double largestEntry(float** table, int nF)
{
    double largest = 0.0;
    for (int a = 0; a < nF; ++a)
        for (int b = 0; b < nF; ++b)
            largest = std::max(largest, static_cast<double>(table[a][b]));
    return largest;
}

// Every weight a small non-negative integer: then every sum the engine forms
// is exact and its result is the direct one bit for bit.
bool integerWeights(float** table, int nF)
{
    for (int a = 0; a < nF; ++a)
        for (int b = 0; b < nF; ++b) {
            const float w = table[a][b];
            if (!(w >= 0.0f && w <= 65536.0f && w == std::floor(w)))
                return false;
        }
    return true;
}

// One pass of the definition. A radius beyond the image gives the same
// windows as the image's size, which keeps y + r from overflowing.
cv::Mat directPass(const cv::Mat& levels, const cv::Mat& features, const cv::Mat& mask, float** table, int r,
                   int nI)
{
    r = std::min(r, std::max(levels.rows, levels.cols));
    return direct::weightedMedian(levels, features, table, r, nI, mask);
}

// One pass checked against the definition: equal, or (for general weights)
// different only where the balance at the boundary is within rounding of zero.
void checkOnePass(const cv::Mat& levels, const cv::Mat& features, const cv::Mat& mask, float** table, int r,
                  int nI, const cv::Mat& result, bool exact)
{
    const cv::Mat expected = directPass(levels, features, mask, table, r, nI);
    r = std::min(r, std::max(levels.rows, levels.cols));
    std::vector<double> levelWeight(static_cast<std::size_t>(nI));
    for (int y = 0; y < levels.rows; ++y)
        for (int x = 0; x < levels.cols; ++x) {
            const int got = result.at<std::int32_t>(y, x), want = expected.at<std::int32_t>(y, x);
            if (got == want)
                continue;
            FUZZ_EXPECT(!exact, "exact weights, and the result is not the direct weighted median");
            const double total = direct::windowWeights(levels, features, table, r, y, x, levelWeight, mask);
            FUZZ_EXPECT(got >= 0 && got < nI && total > 0.0,
                        "a level outside the levels, or a pixel not kept");
            // got > want: the engine took B(got-1) for negative; got < want: B(got) for >= 0.
            const std::vector<double> b = direct::balances(levelWeight, total);
            const double boundary =
                got > want ? b[static_cast<std::size_t>(got)] : b[static_cast<std::size_t>(got) + 1];
            FUZZ_EXPECT(std::abs(boundary) <= kTolerance * total,
                        "the result differs from the direct weighted median beyond rounding");
        }
}

// Whether every level of result appears among the valid pixels in the window
// of radius R around the same pixel of levels, or is the pixel's own level.
bool fromItsWindow(const cv::Mat& levels, const cv::Mat& mask, const cv::Mat& result, long long R)
{
    const int r = static_cast<int>(std::min<long long>(R, std::max(levels.rows, levels.cols)));
    for (int y = 0; y < levels.rows; ++y)
        for (int x = 0; x < levels.cols; ++x) {
            const std::int32_t level = result.at<std::int32_t>(y, x);
            bool found = level == levels.at<std::int32_t>(y, x);
            for (int yy = std::max(0, y - r); yy <= std::min(levels.rows - 1, y + r) && !found; ++yy)
                for (int xx = std::max(0, x - r); xx <= std::min(levels.cols - 1, x + r) && !found; ++xx)
                    found = levels.at<std::int32_t>(yy, xx) == level &&
                            (mask.empty() || mask.at<std::uint8_t>(yy, xx) != 0);
            if (!found)
                return false;
        }
    return true;
}

// Valid where non-zero; empty (every pixel valid) for most inputs.
cv::Mat pickMask(FuzzedDataProvider& in, int rows, int cols)
{
    cv::Mat mask;
    if (in.ConsumeIntegralInRange<int>(0, 3) != 0)
        return mask;
    mask.create(rows, cols, CV_8U);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x)
            mask.at<std::uint8_t>(y, x) =
                in.ConsumeBool() ? 0 : in.ConsumeIntegralInRange<std::uint8_t>(1, 255);
    return mask;
}

// Images of levels below count, drawn from a few of them so that ties occur.
cv::Mat levelImage(FuzzedDataProvider& in, int rows, int cols, int count)
{
    const int used = in.ConsumeIntegralInRange<int>(1, std::min(count, 6));
    std::vector<int> pool(static_cast<std::size_t>(used));
    for (int& level : pool)
        level = in.ConsumeIntegralInRange<int>(0, count - 1);
    cv::Mat m(rows, cols, CV_32S);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x)
            m.at<std::int32_t>(y, x) = pool[in.ConsumeIntegralInRange<std::size_t>(0, pool.size() - 1)];
    return m;
}

// filterChannel with a table of one of five kinds: ones, small integers,
// general reals, the rows of a grey weight formula, or a table that breaks its
// contract (for which only the range of the written levels is promised).
void fuzzEngine(FuzzedDataProvider& in)
{
    const int rows = in.ConsumeIntegralInRange<int>(1, 8);
    const int cols = in.ConsumeIntegralInRange<int>(1, 9);
    const int r = pickRadius(in);
    const int nI =
        in.ConsumeBool() ? in.ConsumeIntegralInRange<int>(1, 8) : in.ConsumeIntegralInRange<int>(1, 300);
    const int nF =
        in.ConsumeBool() ? in.ConsumeIntegralInRange<int>(1, 6) : in.ConsumeIntegralInRange<int>(1, 300);
    const int kind = in.ConsumeIntegralInRange<int>(0, 4);
    const int workers = in.ConsumeIntegralInRange<int>(1, 4);
    std::mt19937 rng(in.ConsumeIntegral<std::uint32_t>());
    const cv::Mat I = levelImage(in, rows, cols, nI);
    const cv::Mat F = levelImage(in, rows, cols, nF);
    const cv::Mat mask = pickMask(in, rows, cols);

    OwnTable t;
    t.rows.assign(static_cast<std::size_t>(nF), std::vector<float>(static_cast<std::size_t>(nF), 1.0f));
    std::uniform_int_distribution<int> small(0, 3);
    std::uniform_real_distribution<float> real(0.0f, 1.0f);
    const float sigma = static_cast<float>(1 + small(rng));
    for (int a = 0; a < nF; ++a)
        for (int b = a; b < nF; ++b) {
            float w = 1.0f;
            if (kind == 1)
                w = static_cast<float>(small(rng)) + (a == b ? 1.0f : 0.0f);
            else if (kind == 2)
                w = a == b ? 0.5f + real(rng) : real(rng);
            else if (kind == 3)
                w = static_cast<float>(
                    std::exp(-static_cast<double>((a - b) * (a - b)) / (2.0 * sigma * sigma)));
            else if (kind == 4)
                w = in.PickValueInArray<float>({std::numeric_limits<float>::quiet_NaN(),
                                                std::numeric_limits<float>::infinity(), -1.0f, 0.0f, 1.0f,
                                                std::numeric_limits<float>::max(), 1e-45f});
            t.rows[static_cast<std::size_t>(a)][static_cast<std::size_t>(b)] = w;
            t.rows[static_cast<std::size_t>(b)][static_cast<std::size_t>(a)] = w;
        }
    for (auto& row : t.rows)
        t.pointers.push_back(row.data());

    cv::setNumThreads(workers);
    cv::Mat result = I.clone();
    try {
        filterChannel(result, F, mask, t.get(), r, nF, nI);
    } catch (const std::invalid_argument&) {
        FUZZ_EXPECT(r < 0, "filterChannel refused a non-negative radius");
        return;
    }
    FUZZ_EXPECT(r >= 0, "filterChannel accepted a negative radius");
    FUZZ_EXPECT(result.type() == CV_32SC1 && result.size() == I.size(), "the pass changed the type or size");
    double lowest = 0.0, highest = 0.0;
    cv::minMaxLoc(result, &lowest, &highest);
    FUZZ_EXPECT(lowest >= 0.0 && highest < nI, "a written level lies outside 0..nI-1");
    if (kind == 4)
        return;

    // The same bits on one worker.
    if (workers != 1) {
        cv::setNumThreads(1);
        cv::Mat single = I.clone();
        filterChannel(single, F, mask, t.get(), r, nF, nI);
        FUZZ_EXPECT(cv::countNonZero(single != result) == 0, "the result depends on the number of workers");
    }
    FUZZ_EXPECT(fromItsWindow(I, mask, result, r), "a level that is not in its window");
    checkOnePass(I, F, mask, t.get(), r, nI, result, kind <= 1);
}

// weightedMedianFilter, with or without a mask, checked channel by channel
// against levels and a table made the same way it makes them.
void fuzzPipeline(FuzzedDataProvider& in)
{
    const bool floating = in.ConsumeBool();
    const int channels = in.ConsumeIntegralInRange<int>(1, 4);
    const bool empty = in.ConsumeIntegralInRange<int>(0, 15) == 0;
    const int rows = empty ? 0 : in.ConsumeIntegralInRange<int>(1, 7);
    const int cols = in.ConsumeIntegralInRange<int>(empty ? 0 : 1, 7);
    int guideKind = in.ConsumeIntegralInRange<int>(0, 2); // the image itself, grey, colour
    if (guideKind == 0 && (floating || (channels != 1 && channels != 3)))
        guideKind = 1;
    const int weight = in.ConsumeIntegralInRange<int>(0, kUnknown);
    const int r = pickRadius(in);
    const float sigma = pickSigma(in);
    const int nI = in.ConsumeIntegralInRange<int>(0, 7) == 0 ? in.ConsumeIntegralInRange<int>(-1, 1 << 20)
                                                             : in.ConsumeIntegralInRange<int>(1, 40);
    const int nF = in.ConsumeIntegralInRange<int>(0, 7) == 0 ? in.ConsumeIntegralInRange<int>(-1, 300)
                                                             : in.ConsumeIntegralInRange<int>(1, 12);
    const int iter = in.ConsumeIntegralInRange<int>(-1, 3);
    const std::uint64_t seed = in.ConsumeIntegral<std::uint64_t>();
    const int style = in.ConsumeIntegralInRange<int>(0, 3);
    const int byteLevels = in.ConsumeIntegralInRange<int>(1, 256); // few byte values make ties

    cv::Mat I(rows, cols, CV_MAKETYPE(floating ? CV_32F : CV_8U, channels));
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols * channels; ++x) {
            if (floating)
                I.ptr<float>(y)[x] = fuzzSupport::channelFloat(in, style);
            else
                I.ptr<std::uint8_t>(y)[x] = static_cast<std::uint8_t>(
                    in.ConsumeIntegralInRange<int>(0, byteLevels - 1) * 255 / std::max(1, byteLevels - 1));
        }
    cv::Mat F;
    if (guideKind == 0) {
        F = I;
    } else {
        F.create(rows, cols, guideKind == 1 ? CV_8UC1 : CV_8UC3);
        const int guideLevels = in.ConsumeIntegralInRange<int>(1, 256);
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < cols * F.channels(); ++x)
                F.ptr<std::uint8_t>(y)[x] = static_cast<std::uint8_t>(
                    in.ConsumeIntegralInRange<int>(0, guideLevels - 1) * 255 / std::max(1, guideLevels - 1));
    }

    // Masks with 8-bit input; the masked cut of float channels is fuzzed on its own.
    const cv::Mat mask = floating ? cv::Mat() : pickMask(in, rows, cols);

    bool allFinite = true;
    if (floating)
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < cols * channels; ++x)
                allFinite = allFinite && std::isfinite(I.ptr<float>(y)[x]);
    // "off" weighs every pixel 1 at any sigma, so only the images and the
    // level counts can be refused.
    const bool acceptable = weight == kOff && r >= 0 && (F.channels() == 1 || (nF >= 1 && !empty)) &&
                            (!floating || (nI >= 1 && !empty && allFinite));

    const cv::Mat inputBefore = I.clone(), guideBefore = F.clone();
    cv::setNumThreads(in.ConsumeIntegralInRange<int>(1, 3));
    cv::theRNG() = cv::RNG(seed);
    cv::Mat result;
    try {
        result = weightedMedianFilter(I, F, mask, r, nI, nF, sigma, iter, kWeightNames[weight], nullptr);
    } catch (const std::invalid_argument&) {
        FUZZ_EXPECT(!acceptable, "weightedMedianFilter refused an input it must accept");
        return;
    }
    FUZZ_EXPECT(weight != kUnknown, "an unknown weight type was accepted");
    FUZZ_EXPECT(result.type() == I.type(), "the result does not have the depth and channels of the input");
    FUZZ_EXPECT(result.size() == I.size(), "the result does not have the size of the input");
    if (empty)
        return;
    FUZZ_EXPECT(std::memcmp(I.data, inputBefore.data, I.total() * I.elemSize()) == 0 &&
                    std::memcmp(F.data, guideBefore.data, F.total() * F.elemSize()) == 0,
                "the input or the guide was changed");

    // The guide's levels and table as the call made them: the same generator
    // state gives the same clusters.
    cv::Mat features = F.clone();
    int levelsF = nF;
    TableOwner table;
    cv::theRNG() = cv::RNG(seed);
    quantizeFeature(features, levelsF, table.table, sigma, kWeightNames[weight]);
    const bool exact = integerWeights(table.table, levelsF);
    const bool sumsFit =
        largestEntry(table.table, levelsF) * 2.0 * static_cast<double>(largestWindow(rows, cols, r)) <
        static_cast<double>(std::numeric_limits<float>::max());
    FUZZ_EXPECT(sumsFit, "a table whose sums can overflow for this image was accepted");
    const long long reach = static_cast<long long>(std::max(iter, 0)) * r;

    std::vector<cv::Mat> inputs, outputs;
    cv::split(I, inputs);
    cv::split(result, outputs);
    for (int c = 0; c < channels; ++c) {
        // The channel's levels, and each level's value.
        cv::Mat levels;
        std::vector<float> values;
        int count = 256;
        if (floating) {
            values.resize(std::min(static_cast<std::size_t>(nI), inputs[c].total()));
            quantizeIntensity(values.data(), inputs[c], levels, nI);
            double highest = 0.0;
            cv::minMaxLoc(levels, nullptr, &highest);
            count = static_cast<int>(highest) + 1;
        } else {
            inputs[c].convertTo(levels, CV_32S);
            for (int v = 0; v < 256; ++v)
                values.push_back(static_cast<float>(v));
        }
        // The level of every output value; a value that is no level's is a finding.
        cv::Mat got(rows, cols, CV_32S);
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < cols; ++x) {
                const float v = floating ? outputs[c].at<float>(y, x)
                                         : static_cast<float>(outputs[c].at<std::uint8_t>(y, x));
                const auto at = std::find_if(values.begin(), values.begin() + count, [v](float level) {
                    return std::memcmp(&level, &v, sizeof v) == 0;
                });
                FUZZ_EXPECT(at != values.begin() + count, "an output value is no level's value");
                got.at<std::int32_t>(y, x) = static_cast<std::int32_t>(at - values.begin());
            }
        FUZZ_EXPECT(fromItsWindow(levels, mask, got, reach), "an output value that is not in its window");

        if (exact) {
            cv::Mat expected = levels;
            for (int pass = 0; pass < iter; ++pass)
                expected = directPass(expected, features, mask, table.table, r, count);
            FUZZ_EXPECT(cv::countNonZero(expected != got) == 0,
                        "exact weights, and the result is not the direct weighted median");
        } else if (iter == 1) {
            checkOnePass(levels, features, mask, table.table, r, count, got, false);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    if (in.ConsumeIntegralInRange<int>(0, 2) == 0)
        fuzzEngine(in);
    else
        fuzzPipeline(in);
    return 0;
}
