#include "cli.h"

#include "hugePageAllocator.h"
#include "imageFiles.h"
#include "imageHeader.h"
#include "options.h"
#include "platform.h"

#include <tarsel/tarsel.h>

#include <opencv2/core/utility.hpp>
#include <opencv2/core/utils/logger.hpp>

#include <algorithm>
#include <map>
#include <cstdint>
#include <cstring>
#include <exception>
#include <future>
#include <new>
#include <stdexcept>
#include <system_error>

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

// The worker threads of one run (-j; 0 keeps OpenCV's count), which the
// filter sets for the call and gives back afterwards. Under a limit on the
// address space the count is lowered to the threads that have room, since one
// that cannot start would end the process.
int workerThreads(int threads)
{
    const int wanted = threads > 0 ? threads : cv::getNumThreads();
    const int fit = tarselTool::platform::threadsWithRoom(wanted);
    return threads > 0 || fit < wanted ? fit : 0;
}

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

// The image type that the filter gets for this header: 8-bit colour with -d 8,
// the stored depth and channels with -d keep.
int filteredType(const ImageHeader& header, const ToolOptions& options)
{
    if (options.depth != InputDepth::keep)
        return CV_8UC3;
    const int depth = header.bytesPerSample == 1 ? CV_8U : header.bytesPerSample == 2 ? CV_16U : CV_32F;
    return CV_MAKETYPE(depth, std::max(1, std::min(header.channels, CV_CN_MAX)));
}

// Refuses, from the header alone, an input that OpenCV would refuse with its
// raw assertion or that the machine cannot hold, and returns the worker
// threads to filter it with: asked.threads (0: OpenCV's count), or fewer where
// only fewer fit, since each worker holds working arrays of its own and each
// thread takes address space. asked is what the filter will be asked, but for
// the mask, which is not read yet.
int checkInputHeader(const ImageHeader& header, const std::string& path, const ToolOptions& options,
                     const tarsel::Options& asked)
{
    const std::string size = sizeText(header.width, header.height);
    if (header.width > kMaxSide || header.height > kMaxSide || header.pixels() > kMaxPixels)
        throw InvalidInput("the input image \"" + path + "\" is " + size +
                           " pixels by its header, more than can be decoded (at most " +
                           std::to_string(kMaxSide) + " in a row or column and " +
                           std::to_string(kMaxPixels) + " in all)");
    // Any validity image costs the same: the mask's stands in as an invalid value.
    tarsel::Options estimated = asked;
    if (!options.maskPath.empty())
        estimated.invalid = tarsel::InvalidValue::equalTo(0.0);
    if (!options.confidencePath.empty())
        estimated.confidence = cv::Mat(1, 1, CV_8U); // only its presence counts
    const int wanted = asked.threads > 0 ? asked.threads : std::max(1, cv::getNumThreads());
    std::uint64_t needed = 0, available = 0;
    for (int threads = wanted; threads >= 1; threads = threads > 8 ? threads / 2 : threads - 1) {
        estimated.threads = threads;
        available = platform::availableMemory(threads);
        needed =
            tarsel::memoryEstimate(header.width, header.height, filteredType(header, options), estimated);
        if (available == 0 || needed <= available)
            return threads == wanted ? asked.threads : threads;
    }
    throw InvalidInput("the input image \"" + path + "\" is " + size + " pixels: filtering it needs about " +
                       gigabytes(needed) + " of memory, but only " + gigabytes(available) + " is available");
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

// The input as the filter takes it: the channels to filter, and an alpha
// channel carried through unfiltered.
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
        throw InvalidInput("the input image \"" + path + "\" holds " + tarsel::depthName(stored.depth()) +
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
    input.I = colour;
    return input;
}

// The alpha channel again, beside the filtered ones (each alpha value over its
// block when the result is upsampled).
cv::Mat restoreAlpha(const cv::Mat& result, const Input& input)
{
    cv::Mat out = result;
    if (!input.alpha.empty()) {
        std::vector<cv::Mat> planes;
        cv::split(out, planes);
        const cv::Mat& small = input.alpha;
        cv::Mat alpha = small;
        if (small.size() != out.size()) {
            const int k = out.cols / small.cols;
            alpha.create(out.size(), small.type());
            const std::size_t bytes = small.elemSize();
            for (int y = 0; y < alpha.rows; ++y)
                for (int x = 0; x < alpha.cols; ++x)
                    std::memcpy(alpha.ptr(y) + bytes * static_cast<std::size_t>(x),
                                small.ptr(y / k) + bytes * static_cast<std::size_t>(x / k), bytes);
        }
        planes.push_back(alpha);
        cv::merge(planes, out);
    }
    return out;
}

// An image file that lies beside the input (the -m mask, the -c confidence),
// read by read and of the input's size; empty when no path is given.
cv::Mat besideInput(const std::string& path, const char* what, const cv::Mat& I,
                    cv::Mat (*read)(const std::string&))
{
    if (path.empty())
        return cv::Mat();
    checkSameSize(path, what, I);
    const cv::Mat image = read(path);
    if (image.empty())
        throw InvalidInput(std::string("could not read the ") + what + ": \"" + path + "\"");
    if (image.size() != I.size())
        throw InvalidInput(std::string("the ") + what + " is " + sizeText(image) +
                           " but the input image is " + sizeText(I) + ": both must have the same size");
    return image;
}

// The valid pixels of the -m mask, as the filter takes a mask: non-zero where
// valid. Empty when no mask is given.
cv::Mat maskImage(const ToolOptions& options, const cv::Mat& I)
{
    const cv::Mat mask = besideInput(options.maskPath, "mask image", I, readMaskImage);
    if (mask.empty())
        return mask;
    cv::Mat marked;
    cv::compare(mask, 0, marked, cv::CMP_NE);
    return marked;
}

// The -c confidence image, read as grey, or empty when none is given.
// Upsampled, it has the input's size, the low-resolution one.
cv::Mat confidenceImage(const ToolOptions& options, const cv::Mat& I)
{
    return besideInput(options.confidencePath, "confidence image", I, readGreyImage);
}

// The feature image as the filter takes it: grey where its file holds grey
// as colour. Empty where it cannot be read.
cv::Mat readGuide(const std::string& path, cv::MatAllocator* allocator)
{
    const cv::Mat F = readColourImage(path, allocator);
    return F.empty() ? F : tarsel::greyGuide(F);
}

// The feature image, read on a thread of its own while the input decodes, so
// that the two decoders work at once instead of in turn. Started only where
// the two headers show the same size (the check that bounds what decoding the
// guide may take, made again on the decoded input where the flow needs the
// guide) and where one more thread has room; otherwise the guide is read there,
// as before. Every check and refusal stays where the flow makes it: the
// decoded image, or what its decoding threw, is taken there, and a run that
// stops before that waits for the thread as it unwinds and drops its image.
class GuideReader {
  public:
    explicit GuideReader(cv::MatAllocator* allocator) : allocator_(allocator) {}

    void start(const ToolOptions& options, const ImageHeader& input, int workers)
    {
        ImageHeader header;
        if (options.featurePath.empty() || options.upsample != 1 ||
            !readImageHeader(options.featurePath, header))
            return;
        const bool same = header.width == input.width && header.height == input.height;
        const bool swapped = header.width == input.height && header.height == input.width;
        const int busy = (workers > 0 ? workers : std::max(1, cv::getNumThreads())) + 1;
        if ((!same && !swapped) || platform::threadsWithRoom(busy) < busy)
            return;
        try {
            const int caller = platform::currentProcessor();
            pending_ = std::async(
                std::launch::async,
                [caller, allocator = allocator_](const std::string& path) {
                    platform::avoidProcessor(caller);
                    return readGuide(path, allocator);
                },
                options.featurePath);
        } catch (const std::system_error&) {
            // No thread to be had: read in turn.
        }
    }

    cv::Mat take(const std::string& path)
    {
        return pending_.valid() ? pending_.get() : readGuide(path, allocator_);
    }

  private:
    cv::MatAllocator* allocator_;
    std::future<cv::Mat> pending_;
};

// What the keys ask of the filter, but the weight type, which is refused only
// once every image is read. 16-bit data keeps one level per value it holds
// unless -nI asks for fewer; float data has 256 by default.
tarsel::Options filterOptions(const ToolOptions& options)
{
    tarsel::Options filter;
    filter.radius = options.r;
    filter.sigma = options.sigma;
    filter.featureLevels = options.nF;
    if (options.nIGiven)
        filter.intensityLevels = tarsel::IntensityLevels::atMost(options.nI);
    filter.passes = options.iter;
    filter.fill = options.grow == GrowingFill::on            ? tarsel::Fill::growing
                  : options.grow == GrowingFill::untilFilled ? tarsel::Fill::untilFilled
                                                             : tarsel::Fill::fixed;
    filter.fillOnly = options.fillOnly;
    filter.upsample = options.upsample;
    if (options.invalid.given)
        filter.invalid = options.invalid.nan ? tarsel::InvalidValue::nanInvalid()
                                             : tarsel::InvalidValue::equalTo(options.invalid.value);
    return filter;
}

std::string outOfMemoryLine(const std::string& inputPath)
{
    return "tarsel: out of memory while filtering \"" + inputPath + "\"";
}

// A refusal of the library in the tool's words: the argument's name is
// replaced by its key.
std::string inToolTerms(const tarsel::InvalidArgument& refusal, const ToolOptions& options)
{
    static const std::map<std::string, std::string> keys = {{"radius", "-r"},
                                                            {"sigma", "-si"},
                                                            {"featureLevels", "-nF"},
                                                            {"intensityLevels", "-nI"},
                                                            {"passes", "-t"},
                                                            {"weight", "-w"},
                                                            {"invalid", "-iv"},
                                                            {"upsample", "-up"},
                                                            {"mask", "the mask image"},
                                                            {"confidence", "the confidence image"},
                                                            {"guide", "the feature image"},
                                                            {"image", "the input image"}};
    const auto key = keys.find(refusal.argument());
    std::string text = key == keys.end() ? std::string(refusal.what()) : refusal.renamed(key->second);
    if (refusal.argument() == "invalid" && options.depth != InputDepth::keep)
        text += " (the input is read with -d 8)";
    return text;
}

// A notice on the error stream that changes nothing else, after the console
// lines so far.
void warn(const ToolSettings& settings, const std::string& line)
{
    std::fflush(settings.console);
    std::fprintf(settings.errors, "%s\n", line.c_str());
}

// inputPath receives the input's path once the options are read, for the
// line that reports a failed allocation.
int run(const std::vector<std::string>& args, const ToolSettings& settings, const std::string& programName,
        std::string& inputPath)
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
    inputPath = options.inputPath;

    if (options.inputPath.empty())
        throw InvalidInput("could not read the input image: \"\"");
    if (options.outputPath.empty())
        options.outputPath = options.inputPath + "_output.png";
    const std::string outputProblem = outputPathProblem(options.outputPath);
    if (!outputProblem.empty())
        throw OutputRefused(options.outputPath + ": " + outputProblem);
    for (const auto& [path, what] :
         {std::pair<const std::string&, const char*>(options.inputPath, "input image"),
          {options.featurePath, "feature image"},
          {options.maskPath, "mask image"},
          {options.confidencePath, "confidence image"}}) {
        const std::string problem = path.empty() ? std::string() : inputFileProblem(path);
        if (!problem.empty())
            throw InvalidInput(std::string("the ") + what + " \"" + path + "\" " + problem);
    }

    int threads = workerThreads(options.threads);
    ImageHeader header;
    const bool headerRead = readImageHeader(options.inputPath, header);
    if (headerRead) {
        tarsel::Options asked = filterOptions(options);
        asked.threads = threads;
        try { // an unknown weight type is refused once every image is read
            asked.weight = tarsel::parseWeightType(options.weightType);
        } catch (const std::invalid_argument&) {
        }
        threads = checkInputHeader(header, options.inputPath, options, asked);
        // OpenCV turns a two-channel file into one channel or four as it
        // decodes, so only the header still tells.
        if (keep && header.channels == 2)
            refuseTwoChannels(options.inputPath);
    }
    // Each decoder writes its image alone, row by row, where huge pages pay.
    cv::MatAllocator* const decoded = settings.hugePages ? hugePageAllocator() : nullptr;
    GuideReader guide(decoded);
    if (headerRead)
        guide.start(options, header, threads);
    const cv::Mat stored =
        keep ? readStoredImage(options.inputPath, decoded) : readColourImage(options.inputPath, decoded);
    if (stored.empty()) {
        if (!keep && headerRead && header.bytesPerSample == 4)
            throw InvalidInput("could not read the input image: \"" + options.inputPath +
                               "\" holds 32-bit float data, which -d 8 cannot read: give -d keep");
        throw InvalidInput("could not read the input image: \"" + options.inputPath + "\"");
    }
    // Notices of a run that goes ahead, printed once the filter has taken
    // every argument.
    std::vector<std::string> warnings;
    if (!keep && headerRead && header.bytesPerSample > 1)
        warnings.push_back("tarsel: warning: the input image holds " +
                           std::string(header.bytesPerSample == 2 ? "16-bit" : "32-bit float") +
                           " data, which -d 8 cuts to 8-bit colour: give -d keep to filter its own values");
    if ((options.invalid.given || !options.maskPath.empty() || !options.confidencePath.empty()) &&
        options.featurePath.empty())
        warnings.push_back(std::string("tarsel: warning: ") +
                           (options.invalid.given       ? "-iv"
                            : !options.maskPath.empty() ? "-m"
                                                        : "-c") +
                           " without -f: the image guides itself, and a photo guide (-f) is what fills holes "
                           "along its edges");
    Input input;
    if (keep)
        input = prepareStoredInput(stored, options.inputPath);
    else
        input.I = stored;
    const cv::Mat& I = input.I;

    // The mask and the invalid value become the one validity image that the
    // filter then takes as its mask.
    tarsel::Options filter = filterOptions(options);
    try {
        filter.mask = maskImage(options, I);
        filter.mask = tarsel::validPixels(I, filter);
        filter.invalid = tarsel::InvalidValue::noneInvalid();
        filter.confidence = confidenceImage(options, I);
    } catch (const tarsel::InvalidArgument& refusal) {
        throw InvalidInput(inToolTerms(refusal, options));
    }

    cv::Mat F;
    if (!options.featurePath.empty()) {
        // An upsampling guide is larger by design; the filter names the
        // factor that its size needs.
        if (options.upsample == 1)
            checkSameSize(options.featurePath, "feature image", I);
        // Only the grey channel is kept while the filter runs, where a grey
        // file decoded as colour.
        F = guide.take(options.featurePath);
        if (F.empty())
            throw InvalidInput("could not read the feature image: \"" + options.featurePath + "\"");
    }

    const int resultType = CV_MAKETYPE(input.storedDepth, stored.channels());
    if (keep) {
        const std::string formatProblem = outputFormatProblem(options.outputPath, resultType);
        if (!formatProblem.empty())
            throw OutputRefused(options.outputPath + ": " + formatProblem);
    }

    filter.threads = threads;
    filter.progress = [out](const std::string& text) {
        std::fputs(text.c_str(), out);
        std::fflush(out);
    };
    cv::Mat result;
    try {
        filter.weight = tarsel::parseWeightType(options.weightType);
        result = tarsel::filter(I, F, filter);
    } catch (const tarsel::InvalidArgument& refusal) {
        throw InvalidInput(inToolTerms(refusal, options));
    } catch (const std::invalid_argument& refusal) {
        throw InvalidInput(refusal.what());
    }
    for (const std::string& line : warnings)
        warn(settings, line);
    if (keep)
        result = restoreAlpha(result, input);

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
    std::string inputPath;
    try {
        return run(args, settings, programName, inputPath);
    } catch (const OutputRefused& refusal) {
        std::fflush(out);
        std::fprintf(err, "Could not write the output image: %s\n", oneLine(refusal.what()).c_str());
    } catch (const InvalidInput& refusal) {
        std::fprintf(out, "\nInvalid input.\n");
        printUsage(out, programName);
        std::fprintf(err, "%s\n", oneLine(refusal.what()).c_str());
    } catch (const std::bad_alloc&) {
        std::fflush(out);
        std::fprintf(err, "%s\n", outOfMemoryLine(inputPath).c_str());
    } catch (const std::exception& error) {
        std::fflush(out);
        // The tool's own steps around the filter (alpha, channels) allocate
        // through OpenCV too.
        const auto* opencv = dynamic_cast<const cv::Exception*>(&error);
        if (opencv && opencv->code == cv::Error::StsNoMem)
            std::fprintf(err, "%s\n", outOfMemoryLine(inputPath).c_str());
        else
            std::fprintf(err, "tarsel: %s\n", oneLine(error.what()).c_str());
    }
    return kFailed;
}

} // namespace tarselTool
