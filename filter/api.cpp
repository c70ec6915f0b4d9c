// The library API of tarsel/tarsel.h: everything a front end used to prepare
// on its own, done once. An image of any depth becomes the 8-bit or float
// channels that the pipeline filters, the mask and the invalid value become
// one validity image, a missing guide becomes the image's own (stretched to 8
// bits for wider data), a colour guide is put in OpenCV's channel order and
// made grey where its channels agree, and the levels follow the data's depth.
// The pipeline (pipeline.cpp) does the rest.
#include "tarsel/tarsel.h"

#include "Tarsel.h"
#include "holeFill.h"
#include "intensityLevels.h"
#include "medianEngine.h"
#include "stop.h"
#include "weights.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace tarsel {

namespace {

constexpr WeightType kWeightTypes[] = {WeightType::exp, WeightType::l0,  WeightType::inv1, WeightType::inv2,
                                       WeightType::cos, WeightType::jac, WeightType::off};
const char* const kWeightNames[] = {"exp", "l0", "inv1", "inv2", "cos", "jac", "off"};

std::string sizeText(const cv::Mat& image)
{
    return std::to_string(image.cols) + "x" + std::to_string(image.rows);
}

// The shortest text that reads back as the same double; a whole number as
// its digits.
std::string numberText(double value)
{
    char text[40];
    if (value == std::floor(value) && std::abs(value) < 1e15) {
        std::snprintf(text, sizeof text, "%.0f", value);
        return text;
    }
    for (int digits = 1; digits <= 17; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, value);
        if (std::strtod(text, nullptr) == value)
            break;
    }
    return text;
}

bool floatDepth(int depth)
{
    return depth == CV_32F || depth == CV_64F;
}

void checkImage(const cv::Mat& image)
{
    if (image.dims != 2 || image.empty())
        throw InvalidArgument("image", "has no pixels: it must be a 2-D image with at least one pixel");
    const int depth = image.depth();
    if (depth != CV_8U && depth != CV_16U && depth != CV_16S && depth != CV_32F && depth != CV_64F)
        throw InvalidArgument("image", std::string("holds ") + depthName(depth) +
                                           " data: use 8-bit, 16-bit, 16-bit signed, 32-bit float or "
                                           "64-bit float");
}

void checkOptions(const cv::Mat& image, const Options& options)
{
    if (options.radius < 0)
        throw InvalidArgument("radius", std::to_string(options.radius) + " is negative: use 0 or more");
    if (!std::isfinite(options.sigma))
        throw InvalidArgument("sigma", "is not a finite number");
    if (options.featureLevels < 1)
        throw InvalidArgument("featureLevels",
                              std::to_string(options.featureLevels) + " is too small: use 1 or more");
    if (options.intensityLevels.mode == IntensityLevels::Mode::count && options.intensityLevels.count < 1)
        throw InvalidArgument("intensityLevels",
                              std::to_string(options.intensityLevels.count) + " is too small: use 1 or more");
    if (options.threads < 0)
        throw InvalidArgument("threads", std::to_string(options.threads) + " is negative: use 0 (OpenCV's "
                                                                           "count) or more");
    if (options.upsample < 1)
        throw InvalidArgument("upsample", std::to_string(options.upsample) +
                                              " is not a factor: use 1 (none), or 2 or more");
    const cv::Mat& mask = options.mask;
    if (!mask.empty()) {
        if (mask.dims != 2 || mask.depth() != CV_8U)
            throw InvalidArgument("mask", "must be 8-bit (non-zero where valid)");
        if (mask.rows != image.rows || mask.cols != image.cols)
            throw InvalidArgument("mask", "is " + sizeText(mask) + " but the image is " + sizeText(image) +
                                              ": both must have the same size");
    }
}

void checkConfidence(const cv::Mat& confidence, const cv::Size& size)
{
    if (confidence.empty())
        return;
    if (confidence.dims != 2 || confidence.type() != CV_8UC1)
        throw InvalidArgument("confidence",
                              "must be 8-bit with one channel (0 invalid, 255 full confidence)");
    if (confidence.size() != size)
        throw InvalidArgument(
            "confidence", "is " + sizeText(confidence) + " but the image is " + std::to_string(size.width) +
                              "x" + std::to_string(size.height) + ": both must have the same size");
}

// The multiplicities of the votes: the confidence of each valid pixel, 0
// elsewhere, divided by the greatest common divisor of those confidences. The
// weighted median is the same for votes scaled by any one factor, so this
// changes no median; it keeps the counts as small as the map allows, and
// makes a map whose valid confidences are all one value the plain mask
// (empty votes), bit for bit on every road.
cv::Mat voteMultiplicities(const cv::Mat& confidence, const cv::Mat& valid)
{
    if (confidence.empty())
        return cv::Mat();
    cv::Mat votes = cv::Mat::zeros(confidence.size(), CV_8U);
    confidence.copyTo(votes, valid);
    bool present[256] = {};
    for (int y = 0; y < votes.rows; ++y) {
        const std::uint8_t* v = votes.ptr<std::uint8_t>(y);
        for (int x = 0; x < votes.cols; ++x)
            present[v[x]] = true;
    }
    int divisor = 0, values = 0;
    for (int v = 1; v < 256; ++v)
        if (present[v]) {
            int a = divisor, b = v;
            while (b != 0) {
                const int t = a % b;
                a = b;
                b = t;
            }
            divisor = a;
            ++values;
        }
    if (values <= 1)
        return cv::Mat();
    if (divisor > 1) {
        cv::Mat table(1, 256, CV_8U);
        for (int v = 0; v < 256; ++v)
            table.at<std::uint8_t>(v) = static_cast<std::uint8_t>(v / divisor);
        cv::LUT(votes, table, votes);
    }
    return votes;
}

void checkGuide(const cv::Mat& guide, const cv::Mat& image)
{
    if (guide.dims != 2 || guide.depth() != CV_8U || (guide.channels() != 1 && guide.channels() != 3))
        throw InvalidArgument("guide", "must be 8-bit with one or three channels");
    if (guide.rows != image.rows || guide.cols != image.cols) {
        const int k = guide.cols / image.cols;
        const bool larger = k >= 2 && guide.cols == k * image.cols && guide.rows == k * image.rows;
        throw InvalidArgument(
            "guide",
            "is " + sizeText(guide) + " but the image is " + sizeText(image) +
                ": both must have the same size" +
                (larger ? " (or upsample " + std::to_string(k) + " the image to it)" : std::string()));
    }
}

// The invalid value in the image's own type, refused where no pixel of that
// type can hold it: a pixel is marked only by a value it can equal.
void checkInvalidValue(const InvalidValue& invalid, int depth)
{
    if (invalid.kind == InvalidValue::Kind::nan) {
        if (!floatDepth(depth))
            throw InvalidArgument("invalid", std::string("nan marks NaN and infinite values, which only "
                                                         "float images hold; the image is ") +
                                                 depthName(depth));
        return;
    }
    if (invalid.kind != InvalidValue::Kind::value)
        return;
    const double value = invalid.value;
    if (std::isnan(value))
        throw InvalidArgument("invalid", "value is NaN: mark NaN and infinite values with the nan kind");
    if (!floatDepth(depth)) {
        const double lowest = depth == CV_16S ? -32768.0 : 0.0;
        const double highest = depth == CV_8U ? 255.0 : depth == CV_16U ? 65535.0 : 32767.0;
        if (value != std::floor(value) || value < lowest || value > highest)
            throw InvalidArgument("invalid", "value " + numberText(value) + " cannot occur in " +
                                                 depthName(depth) + " data, which holds the whole numbers " +
                                                 numberText(lowest) + " to " + numberText(highest));
    } else if (depth == CV_32F && std::isfinite(value) &&
               std::abs(value) > static_cast<double>(std::numeric_limits<float>::max())) {
        throw InvalidArgument("invalid", "value " + numberText(value) +
                                             " cannot occur in 32-bit float data, whose finite values have "
                                             "magnitudes up to about 3.4e38");
    }
}

// Clears in valid every pixel that the invalid value marks, comparing in T,
// the image's own type.
template <class T> void markInvalid(const cv::Mat& image, const InvalidValue& invalid, cv::Mat& valid)
{
    const int channels = image.channels();
    const bool nan = invalid.kind == InvalidValue::Kind::nan;
    const T target = nan ? T() : static_cast<T>(invalid.value);
    for (int y = 0; y < image.rows; ++y) {
        const T* pixel = image.ptr<T>(y);
        std::uint8_t* isValid = valid.ptr<std::uint8_t>(y);
        for (int x = 0; x < image.cols; ++x, pixel += channels) {
            bool marked;
            if (nan) {
                // Any channel that is not a finite number marks its pixel: such
                // a pixel cannot vote.
                marked = false;
                for (int c = 0; c < channels && !marked; ++c)
                    marked = !std::isfinite(static_cast<double>(pixel[c]));
            } else {
                marked = true;
                for (int c = 0; c < channels && marked; ++c)
                    marked = pixel[c] == target;
            }
            if (marked)
                isValid[x] = 0;
        }
    }
}

// 16-bit data and float64 become float32, the depth the pipeline filters
// besides 8 bits. Every 16-bit value is a float exactly; a finite float64
// value beyond the float32 range would turn infinite, so a valid one is
// refused.
cv::Mat filterDepth(const cv::Mat& image, const cv::Mat& valid)
{
    if (image.depth() == CV_8U || image.depth() == CV_32F)
        return image;
    cv::Mat converted;
    image.convertTo(converted, CV_32F);
    if (image.depth() != CV_64F)
        return converted;
    const int channels = image.channels();
    for (int y = 0; y < image.rows; ++y) {
        const double* value = image.ptr<double>(y);
        const float* rounded = converted.ptr<float>(y);
        const std::uint8_t* isValid = valid.empty() ? nullptr : valid.ptr<std::uint8_t>(y);
        for (int x = 0; x < image.cols; ++x) {
            if (isValid && !isValid[x])
                continue;
            for (int c = 0; c < channels; ++c) {
                const std::size_t e = static_cast<std::size_t>(x) * channels + static_cast<std::size_t>(c);
                if (std::isfinite(value[e]) && !std::isfinite(rounded[e]))
                    throw InvalidArgument("image", "holds " + numberText(value[e]) +
                                                       ", beyond the float32 range: 64-bit float images are "
                                                       "filtered as float32");
            }
        }
    }
    return converted;
}

// The channels that guide when the image guides itself: the first three where
// it has three or more, else the first.
cv::Mat guidingChannels(const cv::Mat& I)
{
    const int wanted = I.channels() >= 3 ? 3 : 1;
    if (I.channels() == wanted)
        return I;
    cv::Mat planes(I.size(), CV_MAKETYPE(I.depth(), wanted));
    std::vector<int> pairs;
    for (int c = 0; c < wanted; ++c) {
        pairs.push_back(c);
        pairs.push_back(c);
    }
    cv::mixChannels(&I, 1, &planes, 1, pairs.data(), static_cast<std::size_t>(wanted));
    return planes;
}

// A float image (wider data included) guides itself through its values
// stretched to 8 bits: the lowest finite valid value of any guiding channel
// becomes 0 and the highest 255, so a depth map that spans a few hundred
// values still guides with all 256 grey levels.
cv::Mat stretchedGuide(const cv::Mat& I, const cv::Mat& valid)
{
    std::vector<cv::Mat> planes;
    cv::split(guidingChannels(I), planes);
    double lowest = 0.0, highest = 0.0;
    bool any = false;
    for (const cv::Mat& plane : planes) {
        cv::Mat finite;
        cv::compare(cv::abs(plane), std::numeric_limits<float>::max(), finite, cv::CMP_LE);
        if (!valid.empty())
            finite &= valid;
        if (cv::countNonZero(finite) == 0)
            continue;
        double low = 0.0, high = 0.0;
        cv::minMaxLoc(plane, &low, &high, nullptr, nullptr, finite);
        lowest = any ? std::min(lowest, low) : low;
        highest = any ? std::max(highest, high) : high;
        any = true;
    }
    const double range = highest - lowest;
    const double scale = range > 0.0 && std::isfinite(range) ? 255.0 / range : 0.0;
    cv::Mat merged, F;
    cv::merge(planes, merged);
    // OpenCV's conversion saturates what lands outside 0..255 within the range
    // of an int; beyond that, and NaN, becomes 0 (only invalid pixels can hold
    // such values).
    merged.convertTo(F, CV_8U, scale, -lowest * scale);
    return F;
}

// A new three-channel image in OpenCV's order, the order in which colour
// clusters are found.
cv::Mat inBgrOrder(const cv::Mat& F, ChannelOrder order)
{
    cv::Mat bgr(F.size(), F.type());
    const int fromRgb[] = {0, 2, 1, 1, 2, 0};
    const int same[] = {0, 0, 1, 1, 2, 2};
    cv::mixChannels(&F, 1, &bgr, 1, order == ChannelOrder::rgb ? fromRgb : same, 3);
    return bgr;
}

// A three-channel guide made grey where its three channels are equal
// everywhere, and in OpenCV's order otherwise.
cv::Mat orderedGuide(const cv::Mat& F, ChannelOrder order)
{
    const cv::Mat grey = greyGuide(F);
    if (grey.channels() != 3)
        return grey;
    return order == ChannelOrder::bgr ? F : inBgrOrder(F, order);
}

// The intensity levels that the pipeline is asked for: a float channel never
// has more levels than pixels, so exact levels are one per pixel at most.
int levelCount(const IntensityLevels& levels, int depth, std::size_t pixels)
{
    const int everyPixel = static_cast<int>(std::min<std::size_t>(pixels, static_cast<std::size_t>(INT_MAX)));
    switch (levels.mode) {
    case IntensityLevels::Mode::count:
        return levels.count;
    case IntensityLevels::Mode::exact:
        return depth == CV_16U || depth == CV_16S ? 65536 : everyPixel;
    default:
        return depth == CV_16U || depth == CV_16S ? 65536 : 256;
    }
}

// Sets OpenCV's worker threads for one call and gives the caller's count back.
class ThreadScope {
  public:
    explicit ThreadScope(int threads) : previous_(cv::getNumThreads()), set_(threads > 0)
    {
        // More workers than cores gain nothing, and OpenCV's pool warns about them.
        if (set_)
            cv::setNumThreads(std::min(threads, std::max(1, cv::getNumberOfCPUs())));
    }
    ~ThreadScope()
    {
        if (set_)
            cv::setNumThreads(previous_);
    }
    ThreadScope(const ThreadScope&) = delete;
    ThreadScope& operator=(const ThreadScope&) = delete;

  private:
    int previous_;
    bool set_;
};

// k-means draws a colour guide's clusters from this thread's OpenCV random
// generator. Each call starts it from its initial state, the state of a fresh
// process, so equal arguments find equal clusters on every call, thread and
// process; the caller's generator is given back as it was.
class SeededGenerator {
  public:
    SeededGenerator() : saved_(cv::theRNG()) { cv::theRNG() = cv::RNG(); }
    ~SeededGenerator() { cv::theRNG() = saved_; }
    SeededGenerator(const SeededGenerator&) = delete;
    SeededGenerator& operator=(const SeededGenerator&) = delete;

  private:
    cv::RNG saved_;
};

cv::Mat backToDepth(const cv::Mat& result, int depth)
{
    if (result.depth() == depth)
        return result;
    // Every filtered value is an input value of its channel (rounded to
    // float32 for 64-bit input), so the conversion back is exact.
    cv::Mat out;
    result.convertTo(out, depth);
    return out;
}

// The pass lines of passes that have nothing to do, as the pipeline prints
// them for passes that run.
void reportIdlePasses(int channels, int passes, const Progress& progress)
{
    if (!progress)
        return;
    for (int c = 1; c <= channels; ++c)
        for (int pass = 0; pass < passes; ++pass) {
            progress("Filtering channel " + std::to_string(c) + " ... ");
            progress(" (0.000 s)\n");
        }
    progress("\nOverall: 0.000 s\n");
}

struct TableOwner {
    float** table = nullptr;
    ~TableOwner() { releaseWeightTable(table); }
};

// The smallest radius whose window holds a sample wherever it stands: the
// samples lie k apart, and the first (k-1)/2 and the last k/2 from the edges.
int smallestUpsamplingRadius(int k)
{
    return k / 2;
}

void checkUpsampling(const cv::Mat& image, const cv::Mat& guide, const Options& options)
{
    const int k = options.upsample;
    if (guide.empty())
        throw InvalidArgument("upsample", "needs a guide of the output's size, " + std::to_string(k) +
                                              " times the image's width and height");
    if (guide.dims != 2 || guide.depth() != CV_8U || (guide.channels() != 1 && guide.channels() != 3))
        throw InvalidArgument("guide", "must be 8-bit with one or three channels");
    const long long wantCols = static_cast<long long>(image.cols) * k;
    const long long wantRows = static_cast<long long>(image.rows) * k;
    if (guide.cols != wantCols || guide.rows != wantRows) {
        std::string need;
        if (guide.cols % image.cols == 0 && guide.rows % image.rows == 0 &&
            guide.cols / image.cols == guide.rows / image.rows && guide.cols / image.cols >= 2)
            need = ": these sizes need upsample " + std::to_string(guide.cols / image.cols);
        else
            need = ": the guide must be " + std::to_string(wantCols) + "x" + std::to_string(wantRows) +
                   " for upsample " + std::to_string(k) + ", the same whole factor in both directions";
        throw InvalidArgument("guide", "is " + sizeText(guide) + " and the image " + sizeText(image) +
                                           ", not " + std::to_string(k) + " times larger" + need);
    }
    const int smallest = smallestUpsamplingRadius(k);
    if (options.radius < smallest)
        throw InvalidArgument(
            "radius", std::to_string(options.radius) + " leaves windows without a sample for upsample " +
                          std::to_string(k) + ": use " + std::to_string(smallest) + " or more");
    if (options.passes < 1)
        throw InvalidArgument("passes", std::to_string(options.passes) +
                                            " gives no upsampled result: upsampling needs 1 or more");
}

// The low-resolution image on the large grid: every pixel of a k x k block
// holds its block's sample, and only the sample's own position (the block's
// lower centre) is valid, where the sample is.
void placeSamples(const cv::Mat& image, const cv::Mat& valid, int k, cv::Mat& large, cv::Mat& largeValid)
{
    large.create(image.rows * k, image.cols * k, image.type());
    const std::size_t bytes = image.elemSize();
    for (int y = 0; y < large.rows; ++y) {
        const std::uint8_t* from = image.ptr<std::uint8_t>(y / k);
        std::uint8_t* to = large.ptr<std::uint8_t>(y);
        for (int x = 0; x < large.cols; ++x)
            std::memcpy(to + static_cast<std::size_t>(x) * bytes,
                        from + static_cast<std::size_t>(x / k) * bytes, bytes);
    }
    cv::Mat samples(large.size(), CV_8U, cv::Scalar(0));
    const int centre = (k - 1) / 2;
    for (int y = 0; y < image.rows; ++y) {
        const std::uint8_t* isValid = valid.empty() ? nullptr : valid.ptr<std::uint8_t>(y);
        std::uint8_t* to = samples.ptr<std::uint8_t>(y * k + centre);
        for (int x = 0; x < image.cols; ++x)
            if (!isValid || isValid[x])
                to[x * k + centre] = 255;
    }
    largeValid = samples;
}

// The votes of the samples on the large grid: each sample's at its position,
// 0 elsewhere.
cv::Mat placeVotes(const cv::Mat& votes, int k)
{
    if (votes.empty())
        return cv::Mat();
    cv::Mat large(votes.rows * k, votes.cols * k, CV_8U, cv::Scalar(0));
    const int centre = (k - 1) / 2;
    for (int y = 0; y < votes.rows; ++y) {
        const std::uint8_t* from = votes.ptr<std::uint8_t>(y);
        std::uint8_t* to = large.ptr<std::uint8_t>(y * k + centre);
        for (int x = 0; x < votes.cols; ++x)
            to[x * k + centre] = from[x];
    }
    return large;
}

cv::Mat filterValid(const cv::Mat& image, const cv::Mat& guide, const cv::Mat& valid, const cv::Mat& votes,
                    const Options& options);

// What the engine's working arrays take at most in one pass, in bytes, for
// the levels these options choose: per worker one state of (levels + 2) x
// feature levels cells for each column it sweeps in lockstep, and for the
// certified sweep its counts beside them, in the widths the engine picks for
// the window (filter/engine/: PassState::bytes, CertifiedState::bytes and the
// workers' bytes). The engine holds all its workers' states within
// kWorkingBytes (stripes.h), down to one worker with one lane, whose state
// alone may be larger: with 65536 levels (exact 16-bit data, a large nI for
// float data) that is 134 MB a lane. The passes of the channels run one after
// another, so one pass is the peak. A table of ones sweeps counts of levels
// alone (up to 2^24 votes in a window). Counted in double: the cells of exact
// float levels can pass 2^64.
// Measured against the peaks of bench/memoryBench.cpp.
double workingBytes(std::uint64_t width, std::uint64_t height, int depth, bool validity,
                    const Options& options)
{
    const double pixels = static_cast<double>(width) * static_cast<double>(height);
    if (pixels == 0.0 || options.radius <= 0 || options.passes <= 0)
        return 0.0;
    double nI = 256.0;
    if (depth != CV_8U) {
        const bool wide16 = depth == CV_16U || depth == CV_16S;
        const double distinct = wide16 ? std::min(65536.0, pixels) : pixels;
        const IntensityLevels& levels = options.intensityLevels;
        if (levels.mode == IntensityLevels::Mode::count)
            nI = std::min<double>(levels.count, distinct);
        else if (levels.mode == IntensityLevels::Mode::exact || wide16)
            nI = distinct;
        else
            nI = std::min(256.0, pixels);
        if (validity)
            nI += 1.0; // the level that invalid pixels keep
    }
    // A grey guide has 256 levels, a colour guide up to featureLevels clusters.
    const double nF = std::max(256.0, static_cast<double>(options.featureLevels));
    const double side = 2.0 * std::min<double>(options.radius, std::max(width, height)) + 1.0;
    const double window = std::min<double>(side, height) * std::min<double>(side, width);
    // With a confidence map a window's counts add up to 255 votes a pixel.
    const double windowWeight = window * (options.confidence.empty() ? 1.0 : 255.0);
    const double bitmap = std::ceil(nI / 64.0) * 8.0;
    double lane = 0.0;
    int mostLanes = 0;
    double cells = 0.0; // the certified pass's packed cells, one index a pixel
    if (options.weight == WeightType::off && windowWeight < 16777216.0) {
        lane = nI * 4.0 + bitmap;
        mostLanes = 8;
    } else {
        // The ordered sweep's 32-bit counts and its links, 16 bits up to
        // 65536 feature levels; the certified sweep's shadow keeps a count
        // and a stamp in place of them, within the same bytes.
        const double link = nF <= 65536.0 ? 2.0 : 4.0;
        lane = (nI + 2.0) * nF * (4.0 + 2.0 * link) + bitmap;
        if (nI <= 4096.0 && nF <= 512.0 && nI * nF <= 1048576.0) {
            // The certified counts and balances, 16-bit for windows of up to
            // 32767 votes, the sign of each level, and the votes of each level
            // where it skips.
            const double count = windowWeight <= 32767.0 ? 2.0 : 4.0;
            const double stride = std::ceil(nF / 64.0) * 64.0;
            lane += (nI + 1.0) * stride * count + 2.0 * nI * count + bitmap;
            const bool narrowCells =
                nI * stride <= 65536.0 && (static_cast<int>(stride) & (static_cast<int>(stride) - 1)) == 0;
            cells = pixels * (narrowCells ? 2.0 : 4.0);
        }
        mostLanes = 2;
    }
    const double budget = 512.0 * 1048576.0;
    const int lanes = mostLanes * lane <= budget ? mostLanes : 1;
    const double worker = lanes * lane;
    const int threads = options.threads > 0 ? std::min(options.threads, std::max(1, cv::getNumberOfCPUs()))
                                            : std::max(1, cv::getNumThreads());
    const double workers = std::min({static_cast<double>(threads), std::max(1.0, std::floor(budget / worker)),
                                     std::ceil(static_cast<double>(width) / lanes)});
    double working = workers * worker;
    if (options.weight == WeightType::off && nI <= 256.0 && options.confidence.empty()) {
        // The constant-time plain median: a worker keeps a histogram of 16
        // coarse and 256 fine bins for every row of the image (bytes while a
        // row's run of 2r + 1 pixels fits one, 32 bits beyond), and takes 32
        // columns at a time.
        const double run = std::min<double>(side, width) <= 255.0 ? 1.0 : 4.0;
        const double histograms = static_cast<double>(height) * (272.0 * run + (validity ? 4.0 : 0.0));
        const double columnWorkers =
            std::min({static_cast<double>(threads), std::max(1.0, std::floor(budget / histograms)),
                      std::ceil(static_cast<double>(width) / 32.0)});
        working = std::max(working, columnWorkers * histograms);
    }
    if (depth != CV_8U) {
        // An image may hold fewer values than nI, and the engine then runs
        // smaller states on more workers, up to its budget (a float image with
        // -nI 65536 measured 346 MB against 213 MB for 16-bit exact levels).
        // No level count up to nI holds more than this.
        const double fewer = std::min({budget, static_cast<double>(threads) * mostLanes * lane,
                                       (static_cast<double>(width) + 1.0) * lane});
        working = std::max(working, fewer);
    }
    // The weight table of a colour guide: nF x nF floats. Where the certified
    // sweep sums in fixed point, the call's workspace also keeps a copy of
    // the table and its rows' limbs, each about as large again.
    const double table = options.featureLevels > 256 ? nF * nF * 4.0 : 256.0 * 256.0 * 4.0;
    return working + 3.0 * table + cells;
}

// OpenCV reports a failed allocation as a cv::Exception with StsNoMem, the
// C++ library as std::bad_alloc: every front end sees the second alone (Python
// as MemoryError), whichever allocation it was.
template <class Call> auto withOneOutOfMemory(const Call& call) -> decltype(call())
{
    try {
        return call();
    } catch (const cv::Exception& error) {
        if (error.code == cv::Error::StsNoMem)
            throw std::bad_alloc();
        throw;
    }
}

} // namespace

cv::Mat greyGuide(const cv::Mat& guide)
{
    if (guide.dims != 2 || guide.channels() != 3 || guide.depth() != CV_8U)
        return guide;
    for (int y = 0; y < guide.rows; ++y) {
        const std::uint8_t* p = guide.ptr<std::uint8_t>(y);
        for (int x = 0; x < 3 * guide.cols; x += 3)
            if (p[x] != p[x + 1] || p[x] != p[x + 2])
                return guide;
    }
    cv::Mat grey;
    cv::extractChannel(guide, grey, 0);
    return grey;
}

const char* depthName(int depth)
{
    switch (depth) {
    case CV_8U:
        return "8-bit";
    case CV_8S:
        return "8-bit signed";
    case CV_16U:
        return "16-bit";
    case CV_16S:
        return "16-bit signed";
    case CV_32S:
        return "32-bit integer";
    case CV_32F:
        return "32-bit float";
    case CV_64F:
        return "64-bit float";
    default:
        return "16-bit float";
    }
}

const char* weightTypeName(WeightType type)
{
    return kWeightNames[static_cast<int>(type)];
}

WeightType parseWeightType(const std::string& name)
{
    const int index = weightTypeIndex(name);
    if (index < 0)
        throw InvalidArgument("weight", "type " + quotedWeightType(name) + " is unknown: use one of " +
                                            weightTypeNames());
    return kWeightTypes[index];
}

cv::Mat validPixels(const cv::Mat& image, const Options& options)
{
    checkImage(image);
    checkOptions(image, options);
    const InvalidValue& invalid = options.invalid;
    checkInvalidValue(invalid, image.depth());
    const bool byValue = invalid.kind != InvalidValue::Kind::none;
    const cv::Mat& confidence = options.confidence;
    checkConfidence(confidence, image.size());
    if (options.mask.empty() && !byValue && confidence.empty())
        return cv::Mat();
    cv::Mat valid(image.size(), CV_8U, cv::Scalar(255));
    if (!confidence.empty())
        valid.setTo(0, confidence == 0);
    if (!options.mask.empty()) {
        // Valid where any channel is non-zero.
        const cv::Mat& mask = options.mask;
        const int channels = mask.channels();
        for (int y = 0; y < mask.rows; ++y) {
            const std::uint8_t* m = mask.ptr<std::uint8_t>(y);
            std::uint8_t* v = valid.ptr<std::uint8_t>(y);
            for (int x = 0; x < mask.cols; ++x) {
                bool any = false;
                for (int c = 0; c < channels; ++c)
                    any = any || m[x * channels + c] != 0;
                if (!any)
                    v[x] = 0;
            }
        }
    }
    if (byValue) {
        switch (image.depth()) {
        case CV_8U:
            markInvalid<std::uint8_t>(image, invalid, valid);
            break;
        case CV_16U:
            markInvalid<std::uint16_t>(image, invalid, valid);
            break;
        case CV_16S:
            markInvalid<std::int16_t>(image, invalid, valid);
            break;
        case CV_32F:
            markInvalid<float>(image, invalid, valid);
            break;
        default:
            markInvalid<double>(image, invalid, valid);
            break;
        }
    }
    return valid;
}

cv::Mat filter(const cv::Mat& image, const Options& options)
{
    return filter(image, cv::Mat(), options);
}

static cv::Mat filterImage(const cv::Mat& image, const cv::Mat& guide, const Options& options)
{
    cv::Mat valid = validPixels(image, options); // checks the image and the options too
    const cv::Mat votes = voteMultiplicities(options.confidence, valid);
    if (options.upsample != 1) {
        checkUpsampling(image, guide, options);
        cv::Mat large;
        placeSamples(image, valid, options.upsample, large, valid);
        return filterValid(large, guide, valid, placeVotes(votes, options.upsample), options);
    }
    if (!guide.empty())
        checkGuide(guide, image);
    // No pass, or windows of one pixel: nothing changes, and nothing is
    // quantized either, so every value comes back as it went.
    if (options.radius == 0 || options.passes <= 0) {
        reportIdlePasses(image.channels(), options.passes, options.progress);
        return image.clone();
    }
    return filterValid(image, guide, valid, votes, options);
}

namespace {

cv::Mat filterValid(const cv::Mat& image, const cv::Mat& guide, const cv::Mat& valid, const cv::Mat& votes,
                    const Options& options)
{
    const int depth = image.depth();
    const cv::Mat I = filterDepth(image, valid);
    cv::Mat F;
    if (options.weight == WeightType::off)
        // Every weight is 1 whatever the levels, so no pass reads the guide:
        // none is made (a colour guide's clustering would be the largest cost
        // of a plain median's run).
        F = cv::Mat(I.size(), CV_8UC1, cv::Scalar(0));
    else if (!guide.empty())
        F = guide;
    else if (I.depth() == CV_8U)
        F = guidingChannels(I);
    else
        F = stretchedGuide(I, valid);
    F = orderedGuide(F, options.channelOrder);

    const int nI = levelCount(options.intensityLevels, depth, image.total());
    const ThreadScope threads(options.threads);
    const SeededGenerator generator;
    PipelineRules rules;
    rules.holes.grow = options.fill != Fill::fixed;
    rules.holes.untilFilled = options.fill == Fill::untilFilled;
    rules.holes.fillOnly = options.fillOnly;
    rules.relativeTolerance = true;
    rules.votes = votes;
    const cv::Mat result = weightedMedianFilter(I, F, valid, options.radius, nI, options.featureLevels,
                                                options.sigma, options.passes, weightTypeName(options.weight),
                                                options.progress, options.stop, rules);
    return backToDepth(result, depth);
}

} // namespace

std::uint64_t memoryEstimate(std::uint64_t width, std::uint64_t height, int type, const Options& options)
{
    // The libraries, the decoded input, its guide and levels, the channel being
    // filtered, the result and its encoding. 16-bit data holds one more copy,
    // as float, beside its channels. Fitted to the peak resident sizes of
    // 8-bit, 16-bit and float runs of one and three channels on 1 to 16
    // megapixels with the weights off (so that the working arrays are small),
    // with a tenth to spare at the tightest (16-bit colour on 4 megapixels,
    // where the encoder's buffer has just doubled) and up to a half elsewhere;
    // bench/memoryBench.cpp measures them.
    if (options.upsample > 1) {
        // The filter runs on the guide's grid, with only the samples valid.
        const std::uint64_t k = static_cast<std::uint64_t>(options.upsample);
        Options large = options;
        large.upsample = 1;
        large.invalid = InvalidValue::equalTo(0.0);
        return memoryEstimate(width * k, height * k, type, large);
    }
    const std::uint64_t channels = static_cast<std::uint64_t>(CV_MAT_CN(type));
    const std::uint64_t stored = static_cast<std::uint64_t>(CV_ELEM_SIZE1(type));
    const bool floatRoad = stored > 1; // wider data is filtered as float
    const bool validity = !options.mask.empty() || options.invalid.kind != InvalidValue::Kind::none ||
                          !options.confidence.empty();
    // The confidence, its votes and a pass's votes beside the validity.
    const std::uint64_t perPixel = 14 + 3 * channels * stored + (floatRoad ? 8 + 4 * channels : 0) +
                                   (stored == 2 ? 6 * channels : 0) + (validity ? 2 : 0) +
                                   (options.confidence.empty() ? 0 : 3);
    const std::uint64_t libraries = std::uint64_t(64) << 20;
    const double total =
        static_cast<double>(libraries) +
        static_cast<double>(width) * static_cast<double>(height) * static_cast<double>(perPixel) +
        workingBytes(width, height, CV_MAT_DEPTH(type), validity, options);
    return total < 0x1p63 ? static_cast<std::uint64_t>(total) : std::uint64_t(1) << 63;
}

static GuideLevels guideLevelsOf(const cv::Mat& guide, const Options& options)
{
    if (guide.dims != 2 || guide.empty() || guide.depth() != CV_8U ||
        (guide.channels() != 1 && guide.channels() != 3))
        throw InvalidArgument("guide", "must be 8-bit with one or three channels and at least one pixel");
    if (options.featureLevels < 1)
        throw InvalidArgument("featureLevels",
                              std::to_string(options.featureLevels) + " is too small: use 1 or more");
    if (!std::isfinite(options.sigma))
        throw InvalidArgument("sigma", "is not a finite number");
    cv::Mat F = guide.channels() == 3 ? inBgrOrder(guide, options.channelOrder) : guide.clone();
    int nF = options.featureLevels;
    TableOwner table;
    {
        const SeededGenerator generator;
        quantizeFeature(F, nF, table.table, options.sigma, weightTypeName(options.weight));
    }
    GuideLevels levels;
    levels.index = F;
    levels.weights = cv::Mat(nF, nF, CV_32F, table.table[0]).clone();
    return levels;
}

static ChannelLevels intensityLevelsOf(const cv::Mat& values, const cv::Mat& mask,
                                       const IntensityLevels& levels)
{
    if (values.dims != 2 || values.empty() || values.type() != CV_32FC1)
        throw InvalidArgument("image", "must be 32-bit float with one channel and at least one pixel");
    if (levels.mode == IntensityLevels::Mode::count && levels.count < 1)
        throw InvalidArgument("intensityLevels",
                              std::to_string(levels.count) + " is too small: use 1 or more");
    if (!mask.empty() && (mask.type() != CV_8UC1 || mask.size() != values.size()))
        throw InvalidArgument("mask", "must be 8-bit with one channel and the size of the values");
    const int nI = levelCount(levels, CV_32F, values.total());
    ChannelLevels result;
    std::vector<float> levelValues(std::min<std::size_t>(static_cast<std::size_t>(nI), values.total()));
    const IntensityCut cut =
        mask.empty()
            ? cutIntensityLevels(levelValues.data(), values, result.index, nI, Tolerance::relative)
            : cutIntensityLevels(levelValues.data(), values, mask, result.index, nI, Tolerance::relative);
    levelValues.resize(static_cast<std::size_t>(cut.levels));
    result.levelValues = std::move(levelValues);
    return result;
}

static cv::Mat filterLevelsOf(const cv::Mat& levels, const GuideLevels& guide, const Options& options)
{
    if (levels.dims != 2 || levels.empty() || levels.type() != CV_32SC1)
        throw InvalidArgument("image",
                              "must be 32-bit integer levels with one channel and at least one pixel");
    const cv::Mat& weights = guide.weights;
    if (weights.type() != CV_32FC1 || weights.rows != weights.cols || weights.rows < 1)
        throw InvalidArgument("guide", "weights must be a square 32-bit float table of at least one level");
    const int nF = weights.rows;
    if (guide.index.type() != CV_32SC1 || guide.index.size() != levels.size())
        throw InvalidArgument("guide", "index must be 32-bit integer levels of the size of the image");
    if (options.radius < 0)
        throw InvalidArgument("radius", std::to_string(options.radius) + " is negative: use 0 or more");
    if (!options.mask.empty() && (options.mask.type() != CV_8UC1 || options.mask.size() != levels.size()))
        throw InvalidArgument("mask", "must be 8-bit with one channel and the size of the image");
    checkConfidence(options.confidence, levels.size());
    for (int a = 0; a < nF; ++a)
        for (int b = 0; b < nF; ++b) {
            const float w = weights.at<float>(a, b);
            if (!std::isfinite(w) || w < 0.0f || (a == b && !(w > 0.0f)))
                throw InvalidArgument("guide", "weight (" + std::to_string(a) + ", " + std::to_string(b) +
                                                   ") is " + numberText(w) +
                                                   ": every weight must be finite and >= 0, and the "
                                                   "diagonal > 0");
        }
    double lowest = 0.0, highest = 0.0;
    cv::minMaxLoc(levels, &lowest, &highest);
    if (lowest < 0.0 || highest >= INT_MAX)
        throw InvalidArgument("image", "holds the level " + numberText(lowest < 0.0 ? lowest : highest) +
                                           ": use levels from 0 to " + std::to_string(INT_MAX - 1));
    double featureLowest = 0.0, featureHighest = 0.0;
    cv::minMaxLoc(guide.index, &featureLowest, &featureHighest);
    if (featureLowest < 0.0 || featureHighest >= nF)
        throw InvalidArgument("guide", "index holds the level " +
                                           numberText(featureLowest < 0.0 ? featureLowest : featureHighest) +
                                           ": use levels from 0 to " + std::to_string(nF - 1));
    const cv::Mat table = weights.isContinuous() ? weights : weights.clone();
    std::vector<float*> rows(static_cast<std::size_t>(nF));
    for (int a = 0; a < nF; ++a)
        rows[static_cast<std::size_t>(a)] = const_cast<float*>(table.ptr<float>(a));
    // The confidence's zeros are invalid too, and its votes weigh the rest.
    cv::Mat mask = options.mask;
    if (!options.confidence.empty()) {
        mask = options.mask.empty() ? cv::Mat(levels.size(), CV_8U, cv::Scalar(255)) : options.mask.clone();
        mask.setTo(0, options.confidence == 0);
    }
    // The pieces of one image share one divisor, which their caller divides
    // by: here the confidences are the multiplicities as they are.
    cv::Mat votes;
    if (!options.confidence.empty()) {
        votes = cv::Mat::zeros(levels.size(), CV_8U);
        options.confidence.copyTo(votes, mask);
    }
    int mostVotes = 1;
    if (!votes.empty()) {
        double most = 0.0;
        cv::minMaxLoc(votes, nullptr, &most);
        mostVotes = static_cast<int>(most);
    }
    // With votes the sums of the largest window stay within a float, as filter
    // checks; tarsel.dask checks the table without votes before it gets here.
    if (mostVotes > 1) {
        float largest = 0.0f;
        for (int a = 0; a < nF; ++a)
            for (int b = 0; b < nF; ++b)
                largest = std::max(largest, rows[static_cast<std::size_t>(a)][b]);
        const double side = 2.0 * options.radius + 1.0;
        const double windowWeight = std::min<double>(side, levels.rows) *
                                    std::min<double>(side, levels.cols) * static_cast<double>(mostVotes);
        if (static_cast<double>(largest) * 2.0 * windowWeight * (1.0 + (nF + highest + 2.0) * 0x1p-23) >=
            static_cast<double>(std::numeric_limits<float>::max()))
            throw InvalidArgument(
                "guide", "weights up to " + numberText(largest) +
                             " overflow a float in windows "
                             "of " +
                             numberText(windowWeight / mostVotes) + " pixels" +
                             (mostVotes > 1 ? " with multiplicities up to " + std::to_string(mostVotes)
                                            : std::string()));
    }
    cv::Mat passes = levels.clone();
    const int nI = static_cast<int>(highest) + 1;
    const ThreadScope threads(options.threads);
    HoleRules holes;
    holes.grow = options.fill != Fill::fixed;
    holes.untilFilled = options.fill == Fill::untilFilled;
    holes.fillOnly = options.fillOnly;
    const bool passRules = !mask.empty() && (holes.grow || holes.fillOnly);
    PassMasks masks;
    int count = options.passes;
    if (passRules && count > 0) {
        masks = passMasks(guide.index, mask, rows.data(), options.radius, nF, count, holes, options.stop);
        count = masks.passes;
    } else if (holes.untilFilled) {
        // No holes: the first pass is the filter, and none after it fills anything.
        count = std::min(count, 1);
    }
    for (int pass = 0; pass < count; ++pass) {
        if (stopRaised(options.stop))
            throw Stopped();
        if (!passRules) {
            if (votes.empty())
                filterChannel(passes, guide.index, mask, rows.data(), options.radius, nF, nI,
                              LevelSkipping::automatic, options.stop);
            else
                filterChannelVotes(passes, guide.index, votes, rows.data(), options.radius, nF, nI,
                                   LevelSkipping::automatic, options.stop);
            continue;
        }
        const cv::Mat passMask = masks.mask(pass);
        const cv::Mat before = holes.fillOnly ? passes.clone() : cv::Mat();
        if (votes.empty())
            filterChannel(passes, guide.index, passMask, rows.data(), options.radius, nF, nI,
                          LevelSkipping::automatic, options.stop);
        else
            filterChannelVotes(passes, guide.index, holes.grow ? passVotes(masks, pass, votes) : votes,
                               rows.data(), options.radius, nF, nI, LevelSkipping::automatic, options.stop);
        if (holes.fillOnly)
            before.copyTo(passes, passMask);
    }
    return passes;
}

cv::Mat filter(const cv::Mat& image, const cv::Mat& guide, const Options& options)
{
    return withOneOutOfMemory([&] { return filterImage(image, guide, options); });
}

GuideLevels guideLevels(const cv::Mat& guide, const Options& options)
{
    return withOneOutOfMemory([&] { return guideLevelsOf(guide, options); });
}

ChannelLevels intensityLevels(const cv::Mat& values, const cv::Mat& mask, const IntensityLevels& levels)
{
    return withOneOutOfMemory([&] { return intensityLevelsOf(values, mask, levels); });
}

cv::Mat filterLevels(const cv::Mat& levels, const GuideLevels& guide, const Options& options)
{
    return withOneOutOfMemory([&] { return filterLevelsOf(levels, guide, options); });
}

} // namespace tarsel
