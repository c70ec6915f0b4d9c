// tarsel: the command-line tool. Reads key and value pairs, loads the input and
// feature images, filters them with weightedMedianFilter and writes the result.
#include "Tarsel.h"

#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef TARSEL_VERSION
#define TARSEL_VERSION "unknown"
#endif

namespace {

struct OptionRow {
    const char* key;
    const char* description;
};

// The order of this table is the order of the usage text and of reading the keys.
const OptionRow kOptions[] = {
    {"-i", "input image path"},
    {"-f", "feature image path"},
    {"-o", "output image path"},
    {"-r", "radius"},
    {"-si", "range sigma [0,255]"},
    {"-nF", "feature level"},
    {"-nI", "intensity level"},
    {"-t", "iteration"},
    {"-w", "weight type: exp/inv1/inv2/l0/cos/jac/off"},
};

// Exit statuses.
constexpr int kOk = 0;
constexpr int kFailed = 1;

// A refusal of the command line or its images: "Invalid input." and the usage
// text on standard output, the reason on standard error.
struct InvalidInput : std::runtime_error {
    using std::runtime_error::runtime_error;
};

void printUsage(const std::string& programName)
{
    const char* name = programName.c_str();
    std::printf("\nUsage:\n\t %s -option1 value1 -option2 value2 ...\n\n", name);
    for (const OptionRow& row : kOptions)
        std::printf("\t %s %s\n", row.key, row.description);
    std::printf("\nExample:\n\t %s -i input.png -r 10", name);
    std::printf("\n");
    std::fflush(stdout);
}

// atoi's reading (leading blanks, a sign, the digits up to the first other
// character, 0 without digits), but a value outside the 32-bit range is refused.
int parseInt(const std::string& key, const std::string& text)
{
    std::size_t pos = 0;
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos])))
        ++pos;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-'))
        negative = text[pos++] == '-';
    long long value = 0;
    const long long limit =
        negative ? -static_cast<long long>(std::numeric_limits<int>::min()) : std::numeric_limits<int>::max();
    for (; pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos])); ++pos) {
        value = value * 10 + (text[pos] - '0');
        if (value > limit)
            throw InvalidInput(key + " value \"" + text + "\" is outside the 32-bit integer range");
    }
    return static_cast<int>(negative ? -value : value);
}

// atof's reading, rounded to float; NaN, infinity and values beyond the float
// range are refused.
float parseFloat(const std::string& key, const std::string& text)
{
    const double value = std::strtod(text.c_str(), nullptr);
    const float rounded = static_cast<float>(value);
    if (!std::isfinite(value) || !std::isfinite(rounded))
        throw InvalidInput(key + " value \"" + text + "\" is not a finite number");
    return rounded;
}

std::string oneLine(std::string text)
{
    for (char& c : text)
        if (c == '\n' || c == '\r')
            c = ' ';
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

// Three equal channels make a grey guide. Anything else keeps its colour.
cv::Mat reduceGreyFeature(const cv::Mat& F)
{
    std::vector<cv::Mat> planes;
    cv::split(F, planes);
    if (cv::countNonZero(planes[0] != planes[1]) == 0 && cv::countNonZero(planes[0] != planes[2]) == 0)
        return planes[0];
    return F;
}

std::string extensionOf(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    const std::size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return std::string();
    return path.substr(dot);
}

// Encodes in memory, writes a temporary file created exclusively beside the
// target and renames it over the target, so a failure leaves no partial file
// and never destroys an existing one.
bool writeImage(const std::string& path, const cv::Mat& image)
{
    std::vector<uchar> bytes;
    try {
        const std::string extension = extensionOf(path);
        if (extension.empty() || !cv::imencode(extension, image, bytes))
            return false;
    } catch (const cv::Exception&) {
        return false;
    }

    const std::size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty())
        return false;
    std::string temporary = folder + (slash == std::string::npos ? "/" : "") + "." + name + ".XXXXXX";
    std::vector<char> pattern(temporary.begin(), temporary.end());
    pattern.push_back('\0');
    const int fd = mkstemp(pattern.data());
    if (fd < 0)
        return false;
    temporary = pattern.data();

    bool ok = true;
    const mode_t mask = umask(0);
    umask(mask);
    ok = fchmod(fd, 0666 & ~mask) == 0;
    std::size_t written = 0;
    while (ok && written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            written += static_cast<std::size_t>(n);
    }
    ok = ::close(fd) == 0 && ok;
    ok = ok && std::rename(temporary.c_str(), path.c_str()) == 0;
    if (!ok)
        ::unlink(temporary.c_str());
    return ok;
}

int run(int argc, char** argv)
{
    std::printf("\n");
    const std::string programName = argv[0] ? argv[0] : "tarsel";
    if (argc == 1) {
        printUsage(programName);
        return kOk;
    }
    if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
        printUsage(programName);
        return kOk;
    }
    if ((argc - 1) % 2 != 0)
        throw InvalidInput(std::string("the option \"") + argv[argc - 1] + "\" has no value");

    std::map<std::string, std::string> options;
    for (int i = 1; i + 1 < argc; i += 2)
        options[argv[i]] = argv[i + 1];
    auto value = [&](const char* key) -> const std::string* {
        const auto found = options.find(key);
        return found == options.end() ? nullptr : &found->second;
    };

    std::string inputPath, featurePath, outputPath;
    int r = 10;
    float sigma = 25.5f;
    int nF = 256;
    int nI = 256;
    int iter = 1;
    std::string weightType = "exp";
    if (const std::string* v = value("-i"))
        inputPath = *v;
    if (const std::string* v = value("-f"))
        featurePath = *v;
    if (const std::string* v = value("-o"))
        outputPath = *v;
    if (const std::string* v = value("-r"))
        r = parseInt("-r", *v);
    if (const std::string* v = value("-si"))
        sigma = parseFloat("-si", *v);
    if (const std::string* v = value("-nF"))
        nF = parseInt("-nF", *v);
    if (const std::string* v = value("-nI"))
        nI = parseInt("-nI", *v);
    if (const std::string* v = value("-t"))
        iter = parseInt("-t", *v);
    if (const std::string* v = value("-w"))
        weightType = *v;

    const cv::Mat I = inputPath.empty() ? cv::Mat() : cv::imread(inputPath, cv::IMREAD_COLOR);
    if (I.empty())
        throw InvalidInput("could not read the input image: \"" + inputPath + "\"");
    cv::Mat F;
    if (featurePath.empty()) {
        F = I.clone();
    } else {
        F = cv::imread(featurePath, cv::IMREAD_COLOR);
        if (F.empty())
            throw InvalidInput("could not read the feature image: \"" + featurePath + "\"");
    }
    F = reduceGreyFeature(F);

    cv::Mat result;
    try {
        result = weightedMedianFilter(I, F, r, nI, nF, sigma, iter, weightType);
    } catch (const std::invalid_argument& refusal) {
        throw InvalidInput(refusal.what());
    }

    if (outputPath.empty())
        outputPath = inputPath + "_output.png";
    if (!writeImage(outputPath, result)) {
        std::fflush(stdout);
        std::fprintf(stderr, "Could not write the output image: %s\n", outputPath.c_str());
        return kFailed;
    }
    std::printf("\n");
    return kOk;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("tarsel %s\n", TARSEL_VERSION);
        return kOk;
    }
    const std::string programName = argc > 0 && argv[0] ? argv[0] : "tarsel";
    // OpenCV's warnings (such as imread's about a missing file) would add lines
    // to the one line that names a refusal; the tool reports those itself.
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);
    try {
        return run(argc, argv);
    } catch (const InvalidInput& refusal) {
        std::printf("\nInvalid input.\n");
        printUsage(programName);
        std::fprintf(stderr, "%s\n", oneLine(refusal.what()).c_str());
    } catch (const std::bad_alloc&) {
        std::fflush(stdout);
        std::fprintf(stderr, "tarsel: out of memory\n");
    } catch (const std::exception& error) {
        std::fflush(stdout);
        std::fprintf(stderr, "tarsel: %s\n", oneLine(error.what()).c_str());
    }
    return kFailed;
}
