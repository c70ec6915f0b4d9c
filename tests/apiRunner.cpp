// tarsel::filter on image files, for the tests that run the same case through
// every front end: the C++ API as a C++ user calls it, with nothing of the
// tool's code in between.
//
//   tarsel_api_runner image=PATH out=PATH [guide=PATH] [mask=PATH] [FIELD=VALUE ...]
//
// The image is read as it is stored (cv::IMREAD_UNCHANGED), the guide as
// 8-bit colour (cv::IMREAD_COLOR) and the mask as 8-bit grey, so colour data
// is in OpenCV's BGR order, as Options' default channel order says. The
// fields are those of tarsel::Options: radius, sigma, weight, featureLevels,
// intensityLevels (a number, exact or automatic), passes, threads and
// invalid (a number or nan). The result is written with cv::imwrite. Exit
// status 0 on success, 1 with one line on standard error otherwise.
#include <tarsel/tarsel.h>

#include <opencv2/imgcodecs.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <stdexcept>
#include <string>

namespace {

int integer(const std::string& key, const std::string& text)
{
    std::size_t used = 0;
    const long value = std::stol(text, &used);
    if (used != text.size())
        throw std::invalid_argument(key + "=" + text + " is not an integer");
    return static_cast<int>(value);
}

double number(const std::string& key, const std::string& text)
{
    std::size_t used = 0;
    const double value = std::stod(text, &used);
    if (used != text.size())
        throw std::invalid_argument(key + "=" + text + " is not a number");
    return value;
}

cv::Mat readOrThrow(const std::string& path, int flags)
{
    cv::Mat image = cv::imread(path, flags);
    if (image.empty())
        throw std::invalid_argument("could not read " + path);
    return image;
}

int run(int argc, char** argv)
{
    std::map<std::string, std::string> args;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const std::size_t equals = arg.find('=');
        if (equals == std::string::npos || equals == 0)
            throw std::invalid_argument("argument \"" + arg + "\" is not key=value");
        args[arg.substr(0, equals)] = arg.substr(equals + 1);
    }
    if (!args.count("image") || !args.count("out"))
        throw std::invalid_argument("image= and out= are required");

    const cv::Mat image = readOrThrow(args["image"], cv::IMREAD_UNCHANGED);
    cv::Mat guide;
    tarsel::Options options;
    for (const auto& [key, value] : args) {
        if (key == "image" || key == "out")
            continue;
        if (key == "guide")
            guide = readOrThrow(value, cv::IMREAD_COLOR);
        else if (key == "mask")
            options.mask = readOrThrow(value, cv::IMREAD_GRAYSCALE);
        else if (key == "radius")
            options.radius = integer(key, value);
        else if (key == "sigma")
            options.sigma = static_cast<float>(number(key, value));
        else if (key == "weight")
            options.weight = tarsel::parseWeightType(value);
        else if (key == "featureLevels")
            options.featureLevels = integer(key, value);
        else if (key == "intensityLevels")
            options.intensityLevels = value == "exact" ? tarsel::IntensityLevels::exactLevels()
                                      : value == "automatic"
                                          ? tarsel::IntensityLevels::automaticLevels()
                                          : tarsel::IntensityLevels::atMost(integer(key, value));
        else if (key == "passes")
            options.passes = integer(key, value);
        else if (key == "threads")
            options.threads = integer(key, value);
        else if (key == "invalid")
            options.invalid = value == "nan" ? tarsel::InvalidValue::nanInvalid()
                                             : tarsel::InvalidValue::equalTo(number(key, value));
        else
            throw std::invalid_argument("unknown field \"" + key + "\"");
    }

    const cv::Mat result = tarsel::filter(image, guide, options);
    if (!cv::imwrite(args["out"], result))
        throw std::runtime_error("could not write " + args["out"]);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        return run(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tarsel_api_runner: %s\n", error.what());
        return 1;
    }
}
