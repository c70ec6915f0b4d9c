// quantizeIntensity / restoreIntensity: intensity levels of floating-point channels.
//
// The channel's values are sorted once, ascending, equal values by pixel index.
// A level starts at a sorted value s and holds every following value v with
// v <= s + w (the sum in double); the first value beyond opens the next level.
// The width w is the smallest one, found by bisection over [0, w0] with
// w0 = 2 * range / nI, at which this greedy cut makes no more than nI levels.
// Each level is represented by its lower middle entry, so a value that occurs
// often weighs by its count.
#include "intensityLevels.h"
#include "Tarsel.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarsel {

namespace {

// One entry of the sorted sample list: 8 bytes a pixel.
struct Sample {
    float value;
    std::int32_t index;
};
static_assert(sizeof(Sample) == 8, "a sample is a float and a 32-bit index");

// Ascending value, equal values by ascending pixel index: indices are distinct,
// so the order, and with it every representative, is unique.
inline bool sampleBefore(const Sample& a, const Sample& b)
{
    return a.value < b.value || (a.value == b.value && a.index < b.index);
}

// The bisection tolerance is a float constant compared in double
// (9.999999747378752e-06), not the double 1e-5.
constexpr float kTolerance = 1e-5f;

// The bracket width at which the bisection stops, in double. The relative
// tolerance scales kTolerance by the range only below 1, so for every range of
// 1 or more it is kTolerance itself, bit for bit, and the cut is the absolute
// one.
double stopWidth(Tolerance tolerance, double range)
{
    const double absolute = static_cast<double>(kTolerance);
    return tolerance == Tolerance::relative && range < 1.0 ? absolute * range : absolute;
}

// The bound of a level that begins at start: a value opens the next level when
// it lies strictly above it. Formed in double from the two operands, so a value
// exactly at start + w stays in the level.
template <class Width> inline double levelBound(float start, Width w)
{
    return static_cast<double>(start) + static_cast<double>(w);
}

// Whether width w cuts the sorted list into at most nI levels. The walk stops
// as soon as level nI + 1 opens.
template <class Width> bool widthFits(const Sample* sorted, std::size_t count, float start, Width w, int nI)
{
    int opened = 0; // levels opened after the first
    double bound = levelBound(start, w);
    for (std::size_t j = 0; j < count; ++j) {
        const float v = sorted[j].value;
        if (static_cast<double>(v) > bound) {
            if (++opened == nI)
                return false;
            bound = levelBound(v, w);
        }
    }
    return true;
}

// The smallest passing width within [0, w0], w0 passing. Width is float where
// the channel's range is a finite float: every mid is then rounded to float.
// A channel whose range exceeds the largest float (values near both ends of
// the float scale) has its widths held in double, where the range is finite.
template <class Width>
Width smallestWidth(const Sample* sorted, std::size_t count, float start, Width w0, int nI, double tolerance,
                    int& trials)
{
    if (!(static_cast<double>(w0) > tolerance))
        return w0;
    // Invariant: hi passes (it is w0 or the last passing mid), lo is 0 or the
    // last failing mid.
    Width lo = 0, hi = w0;
    do {
        const Width mid = static_cast<Width>((static_cast<double>(hi) + static_cast<double>(lo)) * 0.5);
        // From 128 upward neighbouring floats lie further apart than the
        // tolerance; once no value lies strictly between lo and hi, hi is the
        // smallest passing width there is.
        if (mid == lo || mid == hi)
            break;
        ++trials;
        if (widthFits(sorted, count, start, mid, nI))
            hi = mid;
        else
            lo = mid;
    } while (static_cast<double>(hi) - static_cast<double>(lo) > tolerance);
    return hi;
}

// The final grouping repeats the last passing trial (same width, start and
// test), so it makes at most nI levels. Returns the level count.
template <class Width>
int groupLevels(const Sample* sorted, std::size_t count, float start, Width w, int nI, float* LevelValues,
                std::int32_t* levelOf)
{
    double bound = levelBound(start, w);
    std::size_t first = 0; // sorted position where the current level begins
    int k = 0;
    for (std::size_t j = 0; j < count; ++j) {
        const float v = sorted[j].value;
        if (static_cast<double>(v) > bound) {
            LevelValues[k] = sorted[(first + j - 1) / 2].value;
            if (++k == nI)
                throw std::logic_error("quantizeIntensity: the final grouping made more than nI levels");
            bound = levelBound(v, w);
            first = j;
        }
        levelOf[sorted[j].index] = k;
    }
    LevelValues[k] = sorted[(first + count - 1) / 2].value;
    return k + 1;
}

// Every check but the finiteness of the values, which the masked cut makes
// on the valid pixels alone.
void checkShape(const cv::Mat& input, int nI)
{
    if (nI < 1)
        throw std::invalid_argument("quantizeIntensity: nI is " + std::to_string(nI) + ": use 1 or more");
    if (input.empty())
        throw std::invalid_argument("quantizeIntensity: the channel has no pixels");
    if (input.dims != 2 || input.type() != CV_32FC1)
        throw std::invalid_argument(
            "quantizeIntensity: the channel must be a 2-D CV_32F matrix with one channel");
    if (input.total() > static_cast<std::size_t>(INT32_MAX))
        throw std::invalid_argument("quantizeIntensity: the channel has " + std::to_string(input.total()) +
                                    " pixels: at most " + std::to_string(INT32_MAX) + " are indexed");
}

const char* const kNotFinite = "quantizeIntensity: the channel holds a value that is NaN or infinite";

// The width search and the final grouping over the sorted samples (at least
// one), writing each sample's level into levelOf at its pixel index.
IntensityCut cutSorted(float* LevelValues, const std::vector<Sample>& sorted, std::int32_t* levelOf, int nI,
                       Tolerance tolerance)
{
    const std::size_t count = sorted.size();
    const double minVal = sorted.front().value, maxVal = sorted.back().value;
    const float start = static_cast<float>(minVal);
    const double wideRange = maxVal - minVal; // finite: both ends are finite floats
    const float range = static_cast<float>(wideRange);

    // Openers lie more than w0 apart within range, so w0 makes at most
    // nI / 2 + 1 levels (one for nI = 1): the search always has a passing end.
    IntensityCut cut;
    if (std::isfinite(range)) {
        const float w0 = static_cast<float>(2.0 * static_cast<double>(range) / nI);
        const float w =
            smallestWidth(sorted.data(), count, start, w0, nI, stopWidth(tolerance, wideRange), cut.trials);
        cut.width = w;
        cut.levels = groupLevels(sorted.data(), count, start, w, nI, LevelValues, levelOf);
    } else {
        const double w0 = 2.0 * wideRange / nI;
        const double w =
            smallestWidth(sorted.data(), count, start, w0, nI, stopWidth(tolerance, wideRange), cut.trials);
        cut.width = w;
        cut.levels = groupLevels(sorted.data(), count, start, w, nI, LevelValues, levelOf);
    }
    return cut;
}

} // namespace

// cv::checkRange refuses the largest finite float too (its upper bound is
// exclusive), so every element is tested itself.
bool allFinite(const cv::Mat& floats)
{
    const int width = floats.cols * floats.channels();
    for (int y = 0; y < floats.rows; ++y) {
        const float* row = floats.ptr<float>(y);
        for (int x = 0; x < width; ++x)
            if (!std::isfinite(row[x]))
                return false;
    }
    return true;
}

IntensityCut cutIntensityLevels(float* LevelValues, const cv::Mat& input, cv::Mat& output, int nI,
                                Tolerance tolerance)
{
    if (!LevelValues)
        throw std::invalid_argument("quantizeIntensity: LevelValues is null");
    checkShape(input, nI);
    if (!allFinite(input))
        throw std::invalid_argument(kNotFinite);

    // The pixel index is y * cols + x, so the values are read as one run. This
    // header (or the copy) also keeps the data alive when output is input.
    const cv::Mat channel = input.isContinuous() ? input : input.clone();
    const std::size_t count = channel.total();
    const float* values = channel.ptr<float>();

    // Both allocations come before any write, so a failed one leaves the
    // caller's output and LevelValues as they were.
    std::vector<Sample> sorted(count);
    cv::Mat index(channel.rows, channel.cols, CV_32S);

    for (std::size_t p = 0; p < count; ++p)
        sorted[p] = Sample{values[p], static_cast<std::int32_t>(p)};
    std::sort(sorted.begin(), sorted.end(), sampleBefore);

    const IntensityCut cut = cutSorted(LevelValues, sorted, index.ptr<std::int32_t>(), nI, tolerance);
    output = index;
    return cut;
}

IntensityCut cutIntensityLevels(float* LevelValues, const cv::Mat& input, const cv::Mat& mask,
                                cv::Mat& output, int nI, Tolerance tolerance)
{
    if (!LevelValues)
        throw std::invalid_argument("quantizeIntensity: LevelValues is null");
    checkShape(input, nI);
    if (mask.type() != CV_8UC1 || mask.dims != 2)
        throw std::invalid_argument("quantizeIntensity: the mask must be a CV_8U matrix with one channel");
    if (mask.rows != input.rows || mask.cols != input.cols)
        throw std::invalid_argument("quantizeIntensity: the mask must have the size of the channel");

    const cv::Mat channel = input.isContinuous() ? input : input.clone();
    const cv::Mat valid = mask.isContinuous() ? mask : mask.clone();
    const std::size_t count = channel.total();
    const float* values = channel.ptr<float>();
    const std::uint8_t* isValid = valid.ptr<std::uint8_t>();

    std::size_t validCount = 0;
    for (std::size_t p = 0; p < count; ++p)
        if (isValid[p]) {
            if (!std::isfinite(values[p]))
                throw std::invalid_argument(kNotFinite);
            ++validCount;
        }

    std::vector<Sample> sorted;
    sorted.reserve(validCount);
    cv::Mat index(channel.rows, channel.cols, CV_32S);

    for (std::size_t p = 0; p < count; ++p)
        if (isValid[p])
            sorted.push_back(Sample{values[p], static_cast<std::int32_t>(p)});
    std::sort(sorted.begin(), sorted.end(), sampleBefore);

    IntensityCut cut;
    std::int32_t* levelOf = index.ptr<std::int32_t>();
    if (!sorted.empty())
        cut = cutSorted(LevelValues, sorted, levelOf, nI, tolerance);
    // Invalid pixels take the level just past the last one.
    for (std::size_t p = 0; p < count; ++p)
        if (!isValid[p])
            levelOf[p] = cut.levels;
    output = index;
    return cut;
}

} // namespace tarsel

void quantizeIntensity(float* LevelValues, const cv::Mat& input, cv::Mat& output, int nI)
{
    tarsel::cutIntensityLevels(LevelValues, input, output, nI);
}

void restoreIntensity(const float* LevelValues, const cv::Mat& input, cv::Mat& output)
{
    if (!LevelValues)
        throw std::invalid_argument("restoreIntensity: LevelValues is null");
    if (input.empty())
        throw std::invalid_argument("restoreIntensity: the index image has no pixels");
    if (input.dims != 2 || input.type() != CV_32SC1)
        throw std::invalid_argument(
            "restoreIntensity: the index image must be a 2-D CV_32S matrix with one channel");

    // Read through rows, so a matrix that is not continuous needs no copy. The
    // header keeps the levels alive when output is input.
    const cv::Mat levels = input;
    cv::Mat restored(levels.rows, levels.cols, CV_32F);
    for (int y = 0; y < levels.rows; ++y) {
        const std::int32_t* level = levels.ptr<std::int32_t>(y);
        float* value = restored.ptr<float>(y);
        for (int x = 0; x < levels.cols; ++x) {
            if (level[x] < 0)
                throw std::invalid_argument("restoreIntensity: level " + std::to_string(level[x]) + " at (" +
                                            std::to_string(x) + ", " + std::to_string(y) +
                                            ") is negative: levels start at 0");
            value[x] = LevelValues[level[x]];
        }
    }
    output = restored;
}
