// quantizeIntensity and restoreIntensity on small channels of fuzzed floats,
// and the masked cut of the filter function, whose levels come from the valid
// pixels alone.
//
// Checked for every channel: refused exactly when it is empty, nI is below 1
// or a (valid) value is NaN or infinite; otherwise at most nI levels, all used,
// in value order, equal values in one level, each level represented by its
// lower middle member, entries past the last level untouched, the width one
// greedy cut of the sorted values and the smallest to within the tolerance,
// and restored values that are the representatives of their levels.
#include "Tarsel.h"
#include "fuzzSupport.h"
#include "intensityLevels.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

namespace {

constexpr float kSentinel = -777.25f;
// The bisection tolerance, a float constant compared in double.
constexpr double kTolerance = static_cast<double>(1e-5f);

struct Sample {
    float value;
    std::int32_t index;
};

bool sameBits(float a, float b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// The number of levels the greedy cut makes with width w, counted up to nI + 1.
long long greedyLevels(const std::vector<Sample>& sorted, double w, int nI)
{
    long long levels = 1;
    double bound = static_cast<double>(sorted[0].value) + w;
    for (const Sample& s : sorted)
        if (static_cast<double>(s.value) > bound) {
            if (++levels > nI)
                return levels;
            bound = static_cast<double>(s.value) + w;
        }
    return levels;
}

int pickLevelCount(FuzzedDataProvider& in)
{
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
        return in.ConsumeIntegralInRange<int>(1, 8);
    case 1:
        return in.ConsumeIntegralInRange<int>(1, 80);
    case 2:
        return in.ConsumeIntegralInRange<int>(std::numeric_limits<int>::min(), 0);
    default:
        return in.PickValueInArray({1 << 16, 1 << 24, std::numeric_limits<int>::max()});
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    const int rows = in.ConsumeIntegralInRange<int>(0, 6);
    const int cols = in.ConsumeIntegralInRange<int>(0, 12);
    const int nI = pickLevelCount(in);
    const bool padded = in.ConsumeBool(); // a view of a wider matrix: not continuous
    const bool inPlace = in.ConsumeBool();
    const bool masked = in.ConsumeIntegralInRange<int>(0, 3) == 0;
    const int style = in.ConsumeIntegralInRange<int>(0, 3);

    cv::Mat storage(rows, cols + (padded ? 2 : 0), CV_32F);
    for (int y = 0; y < storage.rows; ++y)
        for (int x = 0; x < storage.cols; ++x)
            storage.at<float>(y, x) = fuzzSupport::channelFloat(in, style);
    const cv::Mat before = storage.clone();
    const cv::Mat channel = padded ? storage.colRange(1, cols + 1) : storage;
    cv::Mat mask;
    if (masked) {
        mask.create(rows, cols, CV_8U);
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < cols; ++x)
                mask.at<std::uint8_t>(y, x) =
                    in.ConsumeBool() ? in.ConsumeIntegralInRange<std::uint8_t>(1, 255) : 0;
    }

    // The values that make the levels, with their pixel indices.
    std::vector<Sample> sorted;
    std::vector<bool> valid;
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) {
            valid.push_back(!masked || mask.at<std::uint8_t>(y, x) != 0);
            if (valid.back())
                sorted.push_back(Sample{channel.at<float>(y, x), y * cols + x});
        }
    const std::size_t pixels = valid.size(), count = sorted.size();
    const bool allFinite =
        std::all_of(sorted.begin(), sorted.end(), [](const Sample& s) { return std::isfinite(s.value); });
    const bool refusable = nI < 1 || pixels == 0 || !allFinite;

    // Room for the levels there can be: never more than nI or the pixels.
    // With a mask, one more: the level of the invalid pixels is read back.
    const std::size_t room =
        std::max<std::size_t>(1, std::min(static_cast<std::size_t>(std::max(nI, 1)), pixels)) +
        (masked ? 1 : 0);
    std::vector<float> levelValues(room, kSentinel);

    cv::Mat output;
    tarsel::IntensityCut cut;
    try {
        if (inPlace)
            output = channel;
        const cv::Mat& source = inPlace ? output : channel;
        cut = masked ? tarsel::cutIntensityLevels(levelValues.data(), source, mask, output, nI)
                     : tarsel::cutIntensityLevels(levelValues.data(), source, output, nI);
    } catch (const std::invalid_argument&) {
        FUZZ_EXPECT(refusable, "a channel of finite values with nI >= 1 was refused");
        FUZZ_EXPECT(std::all_of(levelValues.begin(), levelValues.end(),
                                [](float v) { return sameBits(v, kSentinel); }),
                    "a refusal wrote LevelValues");
        FUZZ_EXPECT(inPlace ? output.data == channel.data : output.empty(), "a refusal replaced the output");
        return 0;
    }
    FUZZ_EXPECT(!refusable, "an empty channel, nI below 1 or a NaN or infinite value was accepted");
    FUZZ_EXPECT(std::memcmp(storage.data, before.data, storage.total() * storage.elemSize()) == 0,
                "the input was changed");
    FUZZ_EXPECT(output.type() == CV_32SC1 && output.rows == rows && output.cols == cols,
                "the index image has the wrong type or size");

    // Levels as the pixels hold them, in pixel order; invalid pixels take the
    // level past the last.
    std::vector<int> level;
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x)
            level.push_back(output.at<std::int32_t>(y, x));
    int levels = 0;
    for (std::size_t p = 0; p < pixels; ++p)
        if (valid[p]) {
            FUZZ_EXPECT(level[p] >= 0, "a negative level");
            levels = std::max(levels, level[p] + 1);
        }
    for (std::size_t p = 0; p < pixels; ++p)
        FUZZ_EXPECT(valid[p] || level[p] == levels, "an invalid pixel is not at the level past the last");
    FUZZ_EXPECT(levels <= nI, "more than nI levels");
    FUZZ_EXPECT(levels == cut.levels, "the level count differs from the levels the index image holds");
    FUZZ_EXPECT(levels <= 1 || nI > 1, "nI = 1 made more than one level");
    FUZZ_EXPECT(levels >= 1 || count == 0, "valid pixels and no level");

    std::sort(sorted.begin(), sorted.end(), [](const Sample& a, const Sample& b) {
        return a.value < b.value || (a.value == b.value && a.index < b.index);
    });

    // In value order, equal values in one level, every level used; then each
    // level's representative is its lower middle member.
    std::vector<std::size_t> firstOf(static_cast<std::size_t>(levels) + 1, count);
    for (std::size_t j = 0; j < count; ++j) {
        const int k = level[static_cast<std::size_t>(sorted[j].index)];
        if (j > 0) {
            const int previous = level[static_cast<std::size_t>(sorted[j - 1].index)];
            FUZZ_EXPECT(k == previous || k == previous + 1, "levels are not in value order, or one is empty");
            FUZZ_EXPECT(k == previous || sorted[j - 1].value != sorted[j].value,
                        "equal values in two levels");
        } else {
            FUZZ_EXPECT(k == 0, "the smallest value is not in level 0");
        }
        if (firstOf[static_cast<std::size_t>(k)] == count)
            firstOf[static_cast<std::size_t>(k)] = j;
    }
    for (int k = 0; k < levels; ++k) {
        const std::size_t a = firstOf[static_cast<std::size_t>(k)];
        const std::size_t b = firstOf[static_cast<std::size_t>(k) + 1] - 1;
        FUZZ_EXPECT(sameBits(levelValues[static_cast<std::size_t>(k)], sorted[(a + b) / 2].value),
                    "a level's value is not its lower middle member");
    }
    for (std::size_t k = static_cast<std::size_t>(levels); k < room; ++k)
        FUZZ_EXPECT(sameBits(levelValues[k], kSentinel), "an entry past the last level was written");
    if (count == 0)
        return 0;

    // Distinct values further apart than the tolerance, no more of them than
    // nI: each is a level of its own.
    std::size_t distinct = 1;
    bool farApart = true;
    for (std::size_t j = 1; j < count; ++j)
        if (sorted[j].value != sorted[j - 1].value) {
            ++distinct;
            farApart = farApart && static_cast<long double>(sorted[j].value) -
                                           static_cast<long double>(sorted[j - 1].value) >
                                       static_cast<long double>(kTolerance);
        }
    if (farApart && distinct <= static_cast<std::size_t>(nI)) {
        FUZZ_EXPECT(static_cast<std::size_t>(levels) == distinct, "distinct values far apart share a level");
    }

    // The levels are the greedy cut with the reported width (a float where the
    // range is one, a double where it is wider), and a width smaller by the
    // tolerance makes too many.
    const double w = cut.width;
    const bool floatRange =
        std::isfinite(static_cast<float>(static_cast<double>(sorted.back().value) - sorted.front().value));
    // With nI = 1 the initial width 2 * range may pass the largest float.
    FUZZ_EXPECT(w >= 0.0 && (std::isfinite(w) || nI == 1), "the width is negative or not finite");
    FUZZ_EXPECT(!floatRange || !std::isfinite(w) || static_cast<double>(static_cast<float>(w)) == w,
                "the width of a range that is a float is not a float");
    for (int k = 0; k < levels; ++k) {
        const std::size_t a = firstOf[static_cast<std::size_t>(k)],
                          next = firstOf[static_cast<std::size_t>(k) + 1];
        const double bound = static_cast<double>(sorted[a].value) + w;
        FUZZ_EXPECT(static_cast<double>(sorted[next - 1].value) <= bound, "a level is wider than the width");
        FUZZ_EXPECT(next == count || static_cast<double>(sorted[next].value) > bound,
                    "a level ends before the width does");
    }
    if (w > kTolerance && std::isfinite(w)) {
        // The largest width at least the tolerance below w. The difference of
        // two close numbers is exact; w - tolerance may not be.
        double smaller;
        if (floatRange) {
            float f = static_cast<float>(w - kTolerance);
            if (w - static_cast<double>(f) < kTolerance)
                f = std::nextafter(f, 0.0f);
            smaller = f;
        } else {
            smaller = w - kTolerance;
            if (w - smaller < kTolerance)
                smaller = std::nextafter(smaller, 0.0);
        }
        FUZZ_EXPECT(greedyLevels(sorted, smaller, nI) > nI, "a width smaller by the tolerance also fits");
    }

    // Restoring gives every pixel the value of its level, in place or not.
    cv::Mat restored;
    const bool restoreInPlace = in.ConsumeBool();
    if (restoreInPlace) {
        restored = output;
        restoreIntensity(levelValues.data(), restored, restored);
    } else {
        restoreIntensity(levelValues.data(), output, restored);
    }
    FUZZ_EXPECT(restored.type() == CV_32FC1 && restored.rows == rows && restored.cols == cols,
                "the restored channel has the wrong type or size");
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) {
            const std::size_t p = static_cast<std::size_t>(y * cols + x);
            if (valid[p])
                FUZZ_EXPECT(
                    sameBits(restored.at<float>(y, x), levelValues[static_cast<std::size_t>(level[p])]),
                    "a restored value is not its level's value");
        }
    return 0;
}
