#include "cli.h"

#include "Tarsel.h"
#include "imageFiles.h"
#include "imageHeader.h"
#include "options.h"
#include "platform.h"

#include <opencv2/core/utility.hpp>
#include <opencv2/core/utils/logger.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <exception>
#include <new>
#include <stdexcept>

#ifndef TARSEL_VERSION
#define TARSEL_VERSION "unknown"
#endif

namespace tarselTool {

namespace {

// An output that cannot be written, found before any filtering: reported like
// a failed write, without the usage text.
struct OutputRefused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string oneLine(std::string text)
{
    for (char& c : text)
        if (c == '\n' || c == '\r')
            c = ' ';
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

// Sets OpenCV's worker threads for one run (-j), and gives the caller's count
// back afterwards: the flow may run inside a process that set its own. Under a
// limit on the address space the count is lowered to the threads that have
// room, since one that cannot start would end the process.
class ThreadCount {
  public:
    explicit ThreadCount(int threads) : previous_(cv::getNumThreads())
    {
        const int wanted = threads > 0 ? threads : previous_;
        const int fit = tarselTool::platform::threadsWithRoom(wanted);
        set_ = threads > 0 || fit < wanted;
        if (set_)
            cv::setNumThreads(fit);
    }
    ~ThreadCount()
    {
        if (set_)
            cv::setNumThreads(previous_);
    }
    ThreadCount(const ThreadCount&) = delete;
    ThreadCount& operator=(const ThreadCount&) = delete;

  private:
    int previous_;
    bool set_;
};

// OpenCV decodes at most 2^30 pixels, and at most 2^20 in a row or column.
constexpr std::uint64_t kMaxPixels = std::uint64_t(1) << 30;
constexpr std::uint64_t kMaxSide = std::uint64_t(1) << 20;

std::string sizeText(std::uint64_t width, std::uint64_t height)
{
    return std::to_string(width) + "x" + std::to_string(height);
}

std::string sizeText(const cv::Mat& image)
{
    return sizeText(static_cast<std::uint64_t>(image.cols), static_cast<std::uint64_t>(image.rows));
}

std::string gigabytes(std::uint64_t bytes)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f GB", static_cast<double>(bytes) / 1e9);
    return text;
}

// The memory a run holds at its peak, from the input's header: the libraries,
// the decoded input, its guide and levels, the channel being filtered, the
// result and its encoding. Fitted to measured peaks of 1-channel and 3-channel,
// 8-bit, 16-bit and float runs on 9 to 16 megapixels, which it meets or
// exceeds by up to a third.
std::uint64_t runMemory(const ImageHeader& header, const ToolOptions& options)
{
    const bool keep = options.depth == InputDepth::keep;
    const std::uint64_t channels = keep ? static_cast<std::uint64_t>(header.channels) : 3;
    const std::uint64_t stored = keep ? static_cast<std::uint64_t>(header.bytesPerSample) : 1;
    const bool floatRoad = stored > 1; // wider data is filtered as float
    const std::uint64_t perPixel = 14 + 3 * channels * stored + (floatRoad ? 8 + 4 * channels : 0) +
                                   (options.maskPath.empty() && !options.invalid.given ? 0 : 2);
    const std::uint64_t libraries = std::uint64_t(64) << 20;
    return libraries + header.pixels() * perPixel;
}

// Refuses, from the header alone, an input that OpenCV would refuse with its
// raw assertion or that the machine cannot hold.
void checkInputHeader(const ImageHeader& header, const std::string& path, const ToolOptions& options)
{
    const std::string size = sizeText(header.width, header.height);
    if (header.width > kMaxSide || header.height > kMaxSide || header.pixels() > kMaxPixels)
        throw InvalidInput("the input image \"" + path + "\" is " + size +
                           " pixels by its header, more than can be decoded (at most " +
                           std::to_string(kMaxSide) + " in a row or column and " +
                           std::to_string(kMaxPixels) + " in all)");
    const std::uint64_t available = platform::availableMemory();
    const std::uint64_t needed = runMemory(header, options);
    if (available != 0 && needed > available)
        throw InvalidInput("the input image \"" + path + "\" is " + size +
                           " pixels: filtering it needs about " + gigabytes(needed) +
                           " of memory, but only " + gigabytes(available) + " is available");
}

// A guide or mask that its header shows to be of another size than the input
// is refused before it is decoded.
void checkSameSize(const std::string& path, const char* what, const cv::Mat& I)
{
    ImageHeader header;
    if (!readImageHeader(path, header))
        return;
    const bool swapped = header.width == static_cast<std::uint64_t>(I.rows) &&
                         header.height == static_cast<std::uint64_t>(I.cols);
    const bool same = header.width == static_cast<std::uint64_t>(I.cols) &&
                      header.height == static_cast<std::uint64_t>(I.rows);
    // A JPEG's orientation tag may turn it on decoding, so a swapped size is
    // left to the decoded image.
    if (!same && !swapped)
        throw InvalidInput(std::string("the ") + what + " is " + sizeText(header.width, header.height) +
                           " but the input image is " + sizeText(I) + ": both must have the same size");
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

// The input as the filter takes it: the channels to filter (8-bit, or float
// for wider data), and an alpha channel carried through unfiltered.
struct Input {
    cv::Mat I;
    cv::Mat alpha;
    int storedDepth = CV_8U;
};

[[noreturn]] void refuseTwoChannels(const std::string& path)
{
    throw InvalidInput("the input image \"" + path +
                       "\" has two channels: -d keep reads one, three or four (store a two-channel field as "
                       "three channels, or filter it from Python)");
}

Input prepareStoredInput(const cv::Mat& stored, const std::string& path)
{
    Input input;
    input.storedDepth = stored.depth();
    if (stored.depth() != CV_8U && stored.depth() != CV_16U && stored.depth() != CV_32F)
        throw InvalidInput("the input image \"" + path + "\" holds " + depthName(stored.depth()) +
                           " data: -d keep reads 8-bit, 16-bit and 32-bit float images");
    if (stored.channels() == 2)
        refuseTwoChannels(path);
    if (stored.channels() > 4)
        throw InvalidInput("the input image \"" + path + "\" has " + std::to_string(stored.channels()) +
                           " channels: -d keep reads one, three or four");
    cv::Mat colour = stored;
    if (stored.channels() == 4 && stored.depth() != CV_32F) {
        std::vector<cv::Mat> planes;
        cv::split(stored, planes);
        input.alpha = planes[3];
        planes.pop_back();
        cv::merge(planes, colour);
    }
    if (colour.depth() == CV_16U)
        colour.convertTo(input.I, CV_32F); // every 16-bit value is a float exactly
    else
        input.I = colour;
    return input;
}

// The stored depth again; for 16-bit data every filtered value is an input
// value, so the conversion back is exact.
cv::Mat restoreStoredDepth(const cv::Mat& result, const Input& input)
{
    cv::Mat out = result;
    if (input.storedDepth == CV_16U)
        result.convertTo(out, CV_16U);
    if (!input.alpha.empty()) {
        std::vector<cv::Mat> planes;
        cv::split(out, planes);
        planes.push_back(input.alpha);
        cv::merge(planes, out);
    }
    return out;
}

// A 16-bit or float image guides itself through its values stretched to 8
// bits: the lowest finite valid value of any channel becomes 0 and the highest 255,
// so a depth map that spans a few hundred values still guides with all 256
// grey levels. Only the colour channels guide (a fourth float channel does
// not).
cv::Mat stretchedGuide(const cv::Mat& I, const cv::Mat& valid)
{
    std::vector<cv::Mat> planes;
    cv::split(I, planes);
    planes.resize(planes.size() >= 3 ? 3 : 1);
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
    // Values far outside the float range of the scale saturate; NaN becomes 0.
    merged.convertTo(F, CV_8U, scale, -lowest * scale);
    return F;
}

// Where the -m mask and the -iv value both say a pixel is valid (255), or an
// empty Mat when neither is given. The value is in the stored units of the
// input, so it must be one the input's depth can hold.
cv::Mat validPixels(const cv::Mat& I, int storedDepth, const ToolOptions& options)
{
    const InvalidValue& invalid = options.invalid;
    if (options.maskPath.empty() && !invalid.given)
        return cv::Mat();
    cv::Mat valid(I.size(), CV_8U, cv::Scalar(255));
    if (invalid.given) {
        const std::string depth = depthName(storedDepth);
        if (invalid.nan && storedDepth != CV_32F)
            throw InvalidInput(
                "-iv nan marks NaN and infinite values, which only float images hold; the input is " + depth +
                (options.depth == InputDepth::keep ? "" : " (read with -d 8)"));
        if (!invalid.nan && storedDepth != CV_32F) {
            const double highest = storedDepth == CV_8U ? 255.0 : 65535.0;
            if (invalid.value != std::floor(invalid.value) || invalid.value < 0.0 || invalid.value > highest)
                throw InvalidInput(
                    "-iv value " + cv::format("%.17g", invalid.value) + " cannot occur in " + depth +
                    " data, which holds the whole numbers 0 to " + cv::format("%.0f", highest) +
                    (options.depth == InputDepth::keep ? "" : " (the input is read with -d 8)"));
        }
        std::vector<cv::Mat> planes;
        cv::split(I, planes);
        cv::Mat marked(I.size(), CV_8U, cv::Scalar(invalid.nan ? 0 : 255));
        for (const cv::Mat& plane : planes) {
            cv::Mat hit;
            if (invalid.nan) {
                // Any channel that is not a finite number marks its pixel: such a
                // pixel cannot vote.
                cv::compare(cv::abs(plane), std::numeric_limits<float>::max(), hit, cv::CMP_LE);
                marked |= ~hit;
            } else {
                // 16-bit data is held as float here, where its values are exact.
                cv::compare(plane, static_cast<double>(static_cast<float>(invalid.value)), hit, cv::CMP_EQ);
                marked &= hit;
            }
        }
        valid &= ~marked;
    }
    if (!options.maskPath.empty()) {
        checkSameSize(options.maskPath, "mask image", I);
        const cv::Mat mask = readGreyImage(options.maskPath);
        if (mask.empty())
            throw InvalidInput("could not read the mask image: \"" + options.maskPath + "\"");
        if (mask.size() != I.size())
            throw InvalidInput("the mask image is " + sizeText(mask) + " but the input image is " +
                               sizeText(I) + ": both must have the same size");
        cv::Mat marked;
        cv::compare(mask, 0, marked, cv::CMP_NE);
        valid &= marked;
    }
    return valid;
}

int run(const std::vector<std::string>& args, const ToolSettings& settings, const std::string& programName)
{
    std::FILE* const out = settings.console;
    std::fprintf(out, "\n");
    if (args.size() <= 1 || (args.size() == 2 && (args[1] == "-h" || args[1] == "--help"))) {
        printUsage(out, programName);
        return kOk;
    }

    ToolOptions options = readOptions(args);
    for (const std::string& key : options.unknownKeys) {
        std::fflush(out);
        std::fprintf(settings.errors, "%s\n", unknownKeyWarning(key).c_str());
    }
    const bool keep = options.depth == InputDepth::keep;

    if (options.inputPath.empty())
        throw InvalidInput("could not read the input image: \"\"");
    if (options.outputPath.empty())
        options.outputPath = options.inputPath + "_output.png";
    const std::string outputProblem = outputPathProblem(options.outputPath);
    if (!outputProblem.empty())
        throw OutputRefused(options.outputPath + ": " + outputProblem);

    ImageHeader header;
    if (readImageHeader(options.inputPath, header)) {
        checkInputHeader(header, options.inputPath, options);
        // OpenCV turns a two-channel file into one channel or four as it
        // decodes, so only the header still tells.
        if (keep && header.channels == 2)
            refuseTwoChannels(options.inputPath);
    }
    const cv::Mat stored = keep ? readStoredImage(options.inputPath) : readColourImage(options.inputPath);
    if (stored.empty())
        throw InvalidInput("could not read the input image: \"" + options.inputPath + "\"");
    Input input;
    if (keep)
        input = prepareStoredInput(stored, options.inputPath);
    else
        input.I = stored;
    const cv::Mat& I = input.I;

    const cv::Mat valid = validPixels(I, input.storedDepth, options);

    cv::Mat F;
    if (!options.featurePath.empty()) {
        checkSameSize(options.featurePath, "feature image", I);
        F = readColourImage(options.featurePath);
        if (F.empty())
            throw InvalidInput("could not read the feature image: \"" + options.featurePath + "\"");
    } else if (I.depth() == CV_8U) {
        F = I; // the filter works on its own copy of the guide
    } else {
        F = stretchedGuide(I, valid);
    }
    if (F.channels() == 3)
        F = reduceGreyFeature(F);

    const int resultType = CV_MAKETYPE(input.storedDepth, stored.channels());
    if (keep) {
        const std::string formatProblem = outputFormatProblem(options.outputPath, resultType);
        if (!formatProblem.empty())
            throw OutputRefused(options.outputPath + ": " + formatProblem);
    }

    // 16-bit data keeps one level per value it holds unless -nI asks for fewer.
    const int nI = input.storedDepth == CV_16U && !options.nIGiven ? 65536 : options.nI;
    const ThreadCount threads(options.threads);
    cv::Mat result;
    try {
        result = weightedMedianFilter(I, F, valid, options.r, nI, options.nF, options.sigma, options.iter,
                                      options.weightType, out);
    } catch (const std::invalid_argument& refusal) {
        throw InvalidInput(refusal.what());
    }
    if (keep)
        result = restoreStoredDepth(result, input);

    if (!writeImage(options.outputPath, result, settings.handleSignals)) {
        std::fflush(out);
        std::fprintf(settings.errors, "Could not write the output image: %s\n", options.outputPath.c_str());
        return kFailed;
    }
    std::fprintf(out, "\n");
    return kOk;
}

} // namespace

int runTool(const std::vector<std::string>& args, const ToolSettings& settings)
{
    std::FILE* const out = settings.console;
    std::FILE* const err = settings.errors;
    if (args.size() == 2 && args[1] == "--version") {
        std::fprintf(out, "tarsel %s\n", TARSEL_VERSION);
        return kOk;
    }
    const std::string programName = args.empty() ? std::string("tarsel") : args[0];
    // OpenCV's warnings (such as imread's about a missing file) would add lines
    // to the one line that names a refusal; the tool reports those itself.
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);
    try {
        return run(args, settings, programName);
    } catch (const OutputRefused& refusal) {
        std::fflush(out);
        std::fprintf(err, "Could not write the output image: %s\n", oneLine(refusal.what()).c_str());
    } catch (const InvalidInput& refusal) {
        std::fprintf(out, "\nInvalid input.\n");
        printUsage(out, programName);
        std::fprintf(err, "%s\n", oneLine(refusal.what()).c_str());
    } catch (const std::bad_alloc&) {
        std::fflush(out);
        std::fprintf(err, "tarsel: out of memory\n");
    } catch (const std::exception& error) {
        std::fflush(out);
        std::fprintf(err, "tarsel: %s\n", oneLine(error.what()).c_str());
    }
    return kFailed;
}

} // namespace tarselTool
