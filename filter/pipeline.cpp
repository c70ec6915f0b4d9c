// weightedMedianFilter: checks the arguments, turns every channel into an
// intensity index image, quantizes the guide once, runs the timed passes and
// turns the channels back.
#include "Tarsel.h"
#include "check.h"
#include "engine/certifiedSweep.h"
#include "engine/workspace.h"
#include "holeFill.h"
#include "intensityLevels.h"
#include "medianEngine.h"
#include "smallMedian.h"
#include "stop.h"
#include "weights.h"

#include <opencv2/core/utility.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <future>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

// Runs body(y0, y1) over stripes of the rows in parallel. The conversions
// around the passes (the planes of the channels, their levels and back) are
// copies pixel by pixel, so any cut of the rows gives the same pixels; on one
// thread they took 11 to 12 ms of a 1 MP colour call at r = 10 on 15 workers,
// against about 60 ms of passes.
template <class Body> void overRows(int rows, const Body& body)
{
    cv::parallel_for_(cv::Range(0, rows), [&](const cv::Range& range) { body(range.start, range.end); });
}

// cv::split and cv::merge, rows in parallel, into planes of I's size and depth.
std::vector<cv::Mat> splitRows(const cv::Mat& I)
{
    std::vector<cv::Mat> planes;
    for (int c = 0; c < I.channels(); ++c)
        planes.emplace_back(I.rows, I.cols, CV_MAKETYPE(I.depth(), 1));
    overRows(I.rows, [&](int y0, int y1) {
        std::vector<cv::Mat> rows;
        for (const cv::Mat& plane : planes)
            rows.push_back(plane.rowRange(y0, y1));
        cv::split(I.rowRange(y0, y1), rows.data());
    });
    return planes;
}

cv::Mat mergeRows(const std::vector<cv::Mat>& planes)
{
    cv::Mat merged(planes[0].rows, planes[0].cols,
                   CV_MAKETYPE(planes[0].depth(), static_cast<int>(planes.size())));
    overRows(merged.rows, [&](int y0, int y1) {
        std::vector<cv::Mat> rows;
        for (const cv::Mat& plane : planes)
            rows.push_back(plane.rowRange(y0, y1));
        cv::Mat out = merged.rowRange(y0, y1);
        cv::merge(rows.data(), rows.size(), out);
    });
    return merged;
}

// The channels of an 8-bit image as 32-bit levels, each pixel value its
// level, and back: what splitRows and convertRows give, and convertRows and
// mergeRows, in one parallel region each.
std::vector<cv::Mat> levelPlanes(const cv::Mat& I)
{
    const int n = I.channels();
    std::vector<cv::Mat> planes;
    for (int c = 0; c < n; ++c)
        planes.emplace_back(I.rows, I.cols, CV_32SC1);
    overRows(I.rows, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            const std::uint8_t* pixel = I.ptr<std::uint8_t>(y);
            for (int c = 0; c < n; ++c) {
                std::int32_t* level = planes[static_cast<std::size_t>(c)].ptr<std::int32_t>(y);
                for (int x = 0; x < I.cols; ++x)
                    level[x] = pixel[x * n + c];
            }
        }
    });
    return planes;
}

cv::Mat bytesOfLevels(const std::vector<cv::Mat>& planes)
{
    const int n = static_cast<int>(planes.size());
    cv::Mat merged(planes[0].rows, planes[0].cols, CV_8UC(n));
    overRows(merged.rows, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            std::uint8_t* pixel = merged.ptr<std::uint8_t>(y);
            for (int c = 0; c < n; ++c) {
                const std::int32_t* level = planes[static_cast<std::size_t>(c)].ptr<std::int32_t>(y);
                for (int x = 0; x < merged.cols; ++x)
                    pixel[x * n + c] = cv::saturate_cast<std::uint8_t>(level[x]);
            }
        }
    });
    return merged;
}

// src converted to depth into dst, which holds src's size, rows in parallel.
void convertRows(const cv::Mat& src, cv::Mat& dst, int depth)
{
    dst.create(src.rows, src.cols, CV_MAKETYPE(depth, src.channels()));
    overRows(src.rows, [&](int y0, int y1) {
        cv::Mat out = dst.rowRange(y0, y1);
        src.rowRange(y0, y1).convertTo(out, depth);
    });
}

// Every 8-bit value is its own level, whatever nI the caller asked for.
constexpr int kByteLevels = 256;

// What sharing the passes' regions holds beyond one channel at a time: each
// further channel's 32-bit levels, its result and its 16-bit cells, a pixel;
// and the most of it that a call takes on for them. A colour image of up to
// about 1.6 megapixels shares them.
constexpr std::size_t kSharedBytesAPixel = 4 + 4 + 2;
constexpr std::size_t kSharedRegionBytes = std::size_t(32) << 20;

std::string sizeText(const cv::Mat& image)
{
    return std::to_string(image.cols) + "x" + std::to_string(image.rows);
}

// Whether a pixel of a CV_32F image holds a value that is NaN or infinite;
// with a mask, only its valid pixels count.
bool holdsNonFinite(const cv::Mat& I, const cv::Mat& mask)
{
    if (mask.empty())
        return !tarsel::allFinite(I);
    const int channels = I.channels();
    for (int y = 0; y < I.rows; ++y) {
        const float* value = I.ptr<float>(y);
        const std::uint8_t* valid = mask.ptr<std::uint8_t>(y);
        for (int x = 0; x < I.cols; ++x)
            if (valid[x])
                for (int c = 0; c < channels; ++c)
                    if (!std::isfinite(value[x * channels + c]))
                        return true;
    }
    return false;
}

// The refusals that need no work, checked before quantizeFeature, which
// refuses the weight type, a table that breaks its contract and a colour nF
// below 1 itself before it does any work.
void checkArguments(const cv::Mat& I, const cv::Mat& feature, const cv::Mat& mask, int r, int nI, float sigma)
{
    if (feature.rows != I.rows || feature.cols != I.cols)
        throw std::invalid_argument("the feature image is " + sizeText(feature) + " but the input image is " +
                                    sizeText(I) + ": both must have the same size");
    if (r < 0)
        throw std::invalid_argument("radius " + std::to_string(r) + " is negative: use 0 or more");
    if (!std::isfinite(sigma))
        throw std::invalid_argument("sigma is not a finite number");
    // A clone of an empty matrix loses its channel count, so the copy that
    // quantizeFeature gets could no longer tell this refusal apart.
    if (feature.channels() == 3 && feature.empty())
        throw std::invalid_argument("the colour feature image has no pixels");
    if (!mask.empty()) {
        if (mask.dims != 2 || mask.type() != CV_8UC1)
            throw std::invalid_argument("the mask must be CV_8U with one channel (non-zero where valid)");
        if (mask.rows != I.rows || mask.cols != I.cols)
            throw std::invalid_argument("the mask is " + sizeText(mask) + " but the input image is " +
                                        sizeText(I) + ": both must have the same size");
    }
    if (I.depth() == CV_32F) {
        if (nI < 1)
            throw std::invalid_argument("intensity levels (-nI) " + std::to_string(nI) +
                                        " is too small: use 1 or more");
        if (I.empty())
            throw std::invalid_argument("the input image has no pixels");
        if (holdsNonFinite(I, mask))
            throw std::invalid_argument(mask.empty() ? "the input image holds a value that is NaN or infinite"
                                                     : "the input image holds a valid value that is NaN or "
                                                       "infinite");
    }
}

// Refuses a table whose float sums could overflow in the largest window of
// this image. A step sum is at most twice the weight of a window, and the
// balance sum at most its weight, so in exact arithmetic every sum stays
// within largest weight x 2 x window pixels x mostVotes (the largest
// multiplicity, 1 without votes: a pixel of multiplicity m weighs m times). The float sums round at most
// nF + levels + 1 times per pixel (the balance walk, then one step per level
// crossed), each time by at most 2^-24 of a value below that bound, so the
// bound widened by that many 2^-23 holds the rounded sums as well.
void checkSumsFit(float** WeightTable, int nF, int levels, const cv::Mat& I, int r, int mostVotes,
                  const std::string& weightType, float sigma)
{
    float largest = 0.0f;
    for (int a = 0; a < nF; ++a)
        for (int b = 0; b < nF; ++b)
            largest = std::max(largest, WeightTable[a][b]);
    const double side = 2.0 * r + 1.0;
    const double windowPixels =
        std::min<double>(side, I.rows) * std::min<double>(side, I.cols) * static_cast<double>(mostVotes);
    const double roundings = static_cast<double>(nF) + levels + 1.0;
    const double bound = static_cast<double>(largest) * 2.0 * windowPixels * (1.0 + roundings * 0x1p-23);
    if (bound < static_cast<double>(std::numeric_limits<float>::max()))
        return;
    char message[400];
    if (mostVotes > 1)
        std::snprintf(message, sizeof message,
                      "weight type %s with sigma %g gives weights up to %g, whose sums overflow a float in "
                      "windows of %.0f pixels times multiplicities up to %d: the largest weight x 2 x the "
                      "pixels of a window x the largest multiplicity must stay below %g",
                      tarsel::quotedWeightType(weightType).c_str(), static_cast<double>(sigma),
                      static_cast<double>(largest), windowPixels / mostVotes, mostVotes,
                      static_cast<double>(std::numeric_limits<float>::max()));
    else
        std::snprintf(message, sizeof message,
                      "weight type %s with sigma %g gives weights up to %g, whose sums overflow a float in "
                      "windows of %.0f pixels: the largest weight x 2 x the pixels of a window must stay "
                      "below %g",
                      tarsel::quotedWeightType(weightType).c_str(), static_cast<double>(sigma),
                      static_cast<double>(largest), windowPixels,
                      static_cast<double>(std::numeric_limits<float>::max()));
    throw std::invalid_argument(message);
}

// A pass line's time, printed as printf prints it.
std::string formatted(const char* format, float seconds)
{
    char text[64];
    std::snprintf(text, sizeof text, format, static_cast<double>(seconds));
    return text;
}

struct TableOwner {
    float** table = nullptr;
    ~TableOwner() { releaseWeightTable(table); }
};

} // namespace

cv::Mat weightedMedianFilter(const cv::Mat& I, const cv::Mat& F, int r, int nI, int nF, float sigma, int iter,
                             std::string weightType)
{
    return weightedMedianFilter(I, F, cv::Mat(), r, nI, nF, sigma, iter, std::move(weightType), stdout);
}

cv::Mat weightedMedianFilter(const cv::Mat& I, const cv::Mat& F, int r, int nI, int nF, float sigma, int iter,
                             std::string weightType, std::FILE* console)
{
    return weightedMedianFilter(I, F, cv::Mat(), r, nI, nF, sigma, iter, std::move(weightType), console);
}

cv::Mat weightedMedianFilter(const cv::Mat& I, const cv::Mat& F, const cv::Mat& mask, int r, int nI, int nF,
                             float sigma, int iter, std::string weightType)
{
    return weightedMedianFilter(I, F, mask, r, nI, nF, sigma, iter, std::move(weightType), stdout);
}

cv::Mat weightedMedianFilter(const cv::Mat& I, const cv::Mat& F, const cv::Mat& mask, int r, int nI, int nF,
                             float sigma, int iter, std::string weightType, std::FILE* console)
{
    return tarsel::weightedMedianFilter(I, F, mask, r, nI, nF, sigma, iter, std::move(weightType), console,
                                        nullptr);
}

cv::Mat tarsel::weightedMedianFilter(const cv::Mat& I, const cv::Mat& F, const cv::Mat& mask, int r, int nI,
                                     int nF, float sigma, int iter, std::string weightType,
                                     std::FILE* console, const std::atomic<bool>* stop)
{
    Progress progress;
    if (console)
        progress = [console](const std::string& text) {
            std::fputs(text.c_str(), console);
            std::fflush(console);
        };
    return weightedMedianFilter(I, F, mask, r, nI, nF, sigma, iter, std::move(weightType), progress, stop);
}

cv::Mat tarsel::weightedMedianFilter(const cv::Mat& I, const cv::Mat& F, const cv::Mat& mask, int r, int nI,
                                     int nF, float sigma, int iter, std::string weightType,
                                     const Progress& progress, const std::atomic<bool>* stop)
{
    return weightedMedianFilter(I, F, mask, r, nI, nF, sigma, iter, std::move(weightType), progress, stop,
                                PipelineRules());
}

cv::Mat tarsel::weightedMedianFilter(const cv::Mat& I, const cv::Mat& F, const cv::Mat& mask, int r, int nI,
                                     int nF, float sigma, int iter, std::string weightType,
                                     const Progress& progress, const std::atomic<bool>* stop,
                                     const PipelineRules& rules)
{
    // The guide is read, never written: quantizing replaces the header. Like
    // a clone, it keeps no channel count when F has no pixels.
    cv::Mat feature = F.empty() ? cv::Mat() : F;
    TARSEL_CHECK(I.depth() == CV_32F || I.depth() == CV_8U, "I.depth() == CV_32F || I.depth() == CV_8U", 237);
    TARSEL_CHECK(feature.depth() == CV_8U && (feature.channels() == 1 || feature.channels() == 3),
                 "F.depth() == CV_8U && (F.channels()==1 || F.channels()==3)", 238);
    checkArguments(I, F, mask, r, nI, sigma);
    // Held to the end of the call, which then waits for the timing's thread.
    const std::future<void> settling = engine::settleSumsAhead();

    const bool floating = I.depth() == CV_32F;
    const bool masked = !mask.empty();
    // Invalid pixels of a float channel get a level of their own past the
    // valid ones; it never enters a window, and a pixel still at that level
    // after the passes kept its input value.
    const bool anyInvalid = masked && static_cast<std::size_t>(cv::countNonZero(mask)) < mask.total();
    // Multiplicities: the mask then says which pixels are valid, and votes how
    // many times each of them counts.
    const cv::Mat& votes = masked ? rules.votes : cv::Mat();
    const bool voting = !votes.empty();
    int mostVotes = 1;
    if (voting) {
        if (votes.type() != CV_8UC1 || votes.size() != I.size())
            throw std::invalid_argument("the multiplicities must be CV_8U with one channel, of the input "
                                        "image's size");
        double most = 0.0;
        cv::minMaxLoc(votes, nullptr, &most);
        mostVotes = std::max(1, static_cast<int>(most));
    }

    // The guide first: a refused weight table then costs no channel work.
    // A grey guide's levels are made only where a pass reads them.
    TableOwner weights;
    const bool greyGuide = feature.channels() == 1;
    if (greyGuide) {
        weights.table = greyWeightTable(sigma, weightType);
        nF = kGreyFeatureLevels;
    } else {
        quantizeFeature(feature, nF, weights.table, sigma, weightType);
    }
    // A float channel has at most nI levels and never more than its pixels.
    const int mostLevels =
        floating ? static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(nI), I.total()))
                 : kByteLevels;
    if (!I.empty())
        checkSumsFit(weights.table, nF, mostLevels + (floating && anyInvalid ? 1 : 0), I, r, mostVotes,
                     weightType, sigma);

    // The plain median of small windows on 8-bit channels runs on the bytes
    // themselves, with the same levels as through the index images, and
    // never reads the guide.
    const bool onBytes =
        !floating && !masked && r >= 1 && r <= kNetworkRadius && everyWeightIsOne(weights.table, nF);
    if (greyGuide && !onBytes)
        feature = greyFeatureLevels(feature);

    // The masks of the passes, the same for every channel. Without a rule
    // beyond the plain filter every pass takes mask itself.
    const HoleRules& holes = rules.holes;
    const bool passRules = masked && (holes.grow || holes.fillOnly);
    PassMasks passes;
    // Every pass of the call takes its workers and its result's pixels from
    // here, so only the first pass of a shape allocates them.
    Workspace workspace;
    const int asked = iter;
    if (passRules && iter > 0) {
        passes = passMasks(feature, mask, weights.table, r, nF, iter, holes, stop, &workspace);
        iter = passes.passes;
    } else if (holes.untilFilled && iter > 0) {
        // No holes: the first pass is the filter, and none after it fills anything.
        iter = 1;
    }
    if (holes.untilFilled && progress && asked > 0)
        progress("Filling holes: " + std::to_string(iter) + " of " + std::to_string(asked) +
                 (asked == 1 ? " pass" : " passes") + " until none is left that a pass can fill\n");

    // A pass of an 8-bit image's channel on the certified sweep costs a
    // parallel region's start and tail, a millisecond or more each on a busy
    // host against tens of milliseconds of work on a megapixel. So with one
    // pass, on images of up to a few megapixels, the channels' passes share
    // their regions (filterChannels): every channel's levels are made at
    // once, and the pass lines follow in channel order once the pass is done.
    // The same levels as channel after channel.
    const std::size_t extraBytes = I.channels() > 1 ? (I.channels() - 1) * I.total() * kSharedBytesAPixel : 0;
    const bool shared = !floating && !onBytes && !passRules && !voting && iter == 1 && I.channels() > 1 &&
                        !I.empty() && cv::getNumThreads() > 1 && extraBytes <= kSharedRegionBytes;
    std::vector<cv::Mat> channels;
    if (shared)
        channels = levelPlanes(I);
    else if (!I.empty())
        channels = splitRows(I);
    const tarsel::Tolerance tolerance =
        rules.relativeTolerance ? tarsel::Tolerance::relative : tarsel::Tolerance::absolute;

    float overall = 0.0f;
    if (shared) {
        if (stopRaised(stop))
            throw Stopped();
        if (progress)
            progress("Filtering channel 1 ... ");
        std::vector<double> seconds;
        filterChannels(channels, feature, mask, weights.table, r, nF, kByteLevels, stop, &workspace, seconds);
        // A flag raised by the time a channel's pass line is out stops the
        // call there, as it would stop that channel's own pass.
        for (std::size_t c = 0; c < channels.size(); ++c) {
            const float time = static_cast<float>(seconds[c]);
            if (c > 0) {
                if (stopRaised(stop))
                    throw Stopped();
                if (progress)
                    progress("Filtering channel " + std::to_string(static_cast<int>(c) + 1) + " ... ");
                if (stopRaised(stop))
                    throw Stopped();
            }
            overall = static_cast<float>(static_cast<double>(overall) + time);
            if (progress)
                progress(formatted(" (%.3f s)\n", time));
        }
    }
    // An 8-bit channel's levels, the same pixels for every channel.
    cv::Mat byteLevels;
    // Otherwise each channel becomes its intensity index image just before its
    // passes and turns back right after them, so only one channel at a time is
    // held as 32-bit levels. The passes still run channel after channel, in
    // order.
    for (std::size_t c = 0; c < channels.size() && !shared; ++c) {
        // A float channel never has more levels than pixels, and its passes
        // size their histogram by the levels it has: the same medians as with
        // nI levels, at a fraction of the memory when nI is large.
        std::vector<float> levelValues;
        int levels = kByteLevels;
        const cv::Mat original = channels[c];
        int keptLevel = -1;
        if (floating && masked) {
            levelValues.resize(std::min(static_cast<std::size_t>(nI), channels[c].total()) + 1);
            levels =
                tarsel::cutIntensityLevels(levelValues.data(), channels[c], mask, channels[c], nI, tolerance)
                    .levels;
            if (anyInvalid)
                keptLevel = levels++;
        } else if (floating) {
            levelValues.resize(std::min(static_cast<std::size_t>(nI), channels[c].total()));
            if (rules.relativeTolerance)
                tarsel::cutIntensityLevels(levelValues.data(), channels[c], channels[c], nI, tolerance);
            else
                quantizeIntensity(levelValues.data(), channels[c], channels[c], nI);
            double highest = 0.0;
            cv::minMaxLoc(channels[c], nullptr, &highest);
            levels = static_cast<int>(highest) + 1;
        } else if (!onBytes) {
            convertRows(channels[c], byteLevels, CV_32S);
            channels[c] = byteLevels;
            byteLevels.release();
        }

        for (int pass = 0; pass < iter; ++pass) {
            if (stopRaised(stop))
                throw Stopped();
            if (progress)
                progress("Filtering channel " + std::to_string(static_cast<int>(c) + 1) + " ... ");
            const auto t0 = std::chrono::steady_clock::now();
            if (onBytes) {
                networkMedianBytes(channels[c], r, stop);
                if (stopRaised(stop))
                    throw Stopped();
            } else if (passRules) {
                const cv::Mat passMask = passes.mask(pass);
                const cv::Mat before = holes.fillOnly ? channels[c].clone() : cv::Mat();
                if (voting)
                    filterChannelVotes(channels[c], feature,
                                       holes.grow ? passVotes(passes, pass, votes) : votes, weights.table, r,
                                       nF, levels, LevelSkipping::automatic, stop, WeightedSweep::automatic,
                                       nullptr, VectorSums::automatic, &workspace);
                else
                    filterChannel(channels[c], feature, passMask, weights.table, r, nF, levels,
                                  LevelSkipping::automatic, stop, WeightedSweep::automatic, nullptr,
                                  VectorSums::automatic, PlainSweep::automatic, &workspace);
                if (holes.fillOnly)
                    before.copyTo(channels[c], passMask);
            } else if (voting) {
                filterChannelVotes(channels[c], feature, votes, weights.table, r, nF, levels,
                                   LevelSkipping::automatic, stop, WeightedSweep::automatic, nullptr,
                                   VectorSums::automatic, &workspace);
            } else {
                filterChannel(channels[c], feature, mask, weights.table, r, nF, levels,
                              LevelSkipping::automatic, stop, WeightedSweep::automatic, nullptr,
                              VectorSums::automatic, PlainSweep::automatic, &workspace);
            }
            const auto t1 = std::chrono::steady_clock::now();
            const float seconds = static_cast<float>(std::chrono::duration<double>(t1 - t0).count());
            overall = static_cast<float>(static_cast<double>(overall) + seconds);
            if (progress)
                progress(formatted(" (%.3f s)\n", seconds));
        }

        if (floating && keptLevel >= 0) {
            cv::Mat restored;
            restoreIntensity(levelValues.data(), channels[c], restored);
            for (int y = 0; y < restored.rows; ++y) {
                const std::int32_t* level = channels[c].ptr<std::int32_t>(y);
                const float* input = original.ptr<float>(y);
                float* value = restored.ptr<float>(y);
                for (int x = 0; x < restored.cols; ++x)
                    if (level[x] == keptLevel)
                        value[x] = input[x];
            }
            channels[c] = restored;
        } else if (floating)
            restoreIntensity(levelValues.data(), channels[c], channels[c]);
        else if (!onBytes) {
            // The levels' pixels serve the next channel's conversion; its
            // 8-bit plane is written afresh.
            byteLevels = channels[c];
            channels[c] = cv::Mat();
            convertRows(byteLevels, channels[c], CV_8U);
        }
        // A level stands for its values by one of them, so the pixels that
        // fill-only never writes take their own values back.
        if (floating && passRules && holes.fillOnly)
            original.copyTo(channels[c], mask);
    }
    // The kept memory goes before the merge allocates its result.
    workspace.release();
    byteLevels.release();
    if (progress)
        progress(formatted("\nOverall: %.3f s\n", overall));

    // An 8-bit input without pixels. A clone of it would come back 0 x 0 with
    // one channel, so the result is made with the input's size and type.
    if (channels.empty())
        return cv::Mat(I.rows, I.cols, I.type());
    return shared ? bytesOfLevels(channels) : mergeRows(channels);
}
