#include "cli.h"

#include "Tarsel.h"
#include "imageFiles.h"
#include "options.h"

#include <opencv2/core/utils/logger.hpp>

#include <exception>
#include <new>
#include <stdexcept>

#ifndef TARSEL_VERSION
#define TARSEL_VERSION "unknown"
#endif

namespace tarselTool {

namespace {

std::string oneLine(std::string text)
{
    for (char& c : text)
        if (c == '\n' || c == '\r')
            c = ' ';
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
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

    const cv::Mat I = options.inputPath.empty() ? cv::Mat() : readColourImage(options.inputPath);
    if (I.empty())
        throw InvalidInput("could not read the input image: \"" + options.inputPath + "\"");
    cv::Mat F;
    if (options.featurePath.empty()) {
        F = I.clone();
    } else {
        F = readColourImage(options.featurePath);
        if (F.empty())
            throw InvalidInput("could not read the feature image: \"" + options.featurePath + "\"");
    }
    F = reduceGreyFeature(F);

    cv::Mat result;
    try {
        result = weightedMedianFilter(I, F, options.r, options.nI, options.nF, options.sigma, options.iter,
                                      options.weightType, out);
    } catch (const std::invalid_argument& refusal) {
        throw InvalidInput(refusal.what());
    }

    if (options.outputPath.empty())
        options.outputPath = options.inputPath + "_output.png";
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
