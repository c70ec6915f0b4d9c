// The stored-depth road (-d keep) of the tool's flow, with masks and invalid
// values: a tiny 8-bit, 16-bit or float image of one, three or four channels,
// written as a file, filtered with a radius, passes, weights, levels, a guide,
// a grey or colour mask and an -iv value all decoded from the input, in-process
// in a sandbox folder.
//
// A weighted median picks one of its window's values, and a pixel that keeps
// no valid neighbour keeps its own: so every output value of a channel is a
// value that channel holds in the input (float values by their bits, the two
// zeros and every NaN alike), whatever the levels grouped. The alpha of an
// 8- or 16-bit image comes back as it was. A refusal is a status 1 with its
// line, and changes no file; a success writes the output alone.
#include "toolSandbox.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

// -r 0 leaves every pixel as it was, bit for bit, whatever the mask and the
// levels.
constexpr bool kCheckRadiusZero = true;

toolSandbox::Snapshot fixtures;
std::string sandbox;

const char* const kWeights[] = {"exp", "l0", "inv1", "inv2", "cos", "jac", "off"};
const char* const kSigmas[] = {"25.5", "1", "100", "0.5", "255"};
const char* const kIntensityLevels[] = {"1", "2", "3", "7", "256", "65536"};
const char* const kFeatureLevels[] = {"1", "2", "5", "256"};

// A channel value as a key of a set: the bits of a float with -0 as +0 and
// every NaN as one, the value of an integer.
std::uint64_t valueKey(const cv::Mat& image, int y, int x, int c)
{
    const int channels = image.channels();
    switch (image.depth()) {
    case CV_8U:
        return image.ptr<std::uint8_t>(y)[x * channels + c];
    case CV_16U:
        return image.ptr<std::uint16_t>(y)[x * channels + c];
    default: {
        float v = image.ptr<float>(y)[x * channels + c];
        if (std::isnan(v))
            return 1ull << 40;
        if (v == 0.0f)
            v = 0.0f;
        std::uint32_t bits = 0;
        std::memcpy(&bits, &v, sizeof bits);
        return bits;
    }
    }
}

// The pixels of an image of this depth, one channel value at a time.
void fillPixels(FuzzedDataProvider& in, cv::Mat& image)
{
    const int depth = image.depth();
    const int style = in.ConsumeIntegralInRange<int>(0, 3);
    const int values = image.rows * image.cols * image.channels();
    for (int i = 0; i < values; ++i) {
        const int y = i / (image.cols * image.channels());
        const int rest = i % (image.cols * image.channels());
        if (depth == CV_8U)
            image.ptr<std::uint8_t>(y)[rest] = style == 0 ? in.ConsumeIntegralInRange<std::uint8_t>(0, 4)
                                                          : in.ConsumeIntegral<std::uint8_t>();
        else if (depth == CV_16U)
            image.ptr<std::uint16_t>(y)[rest] = style == 0 ? in.ConsumeIntegralInRange<std::uint16_t>(0, 4)
                                                : style == 1
                                                    ? static_cast<std::uint16_t>(in.ConsumeBool() ? 65535 : 0)
                                                    : in.ConsumeIntegral<std::uint16_t>();
        else
            image.ptr<float>(y)[rest] = fuzzSupport::channelFloat(in, style);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    sandbox = toolSandbox::freshFolder("tarsel-fuzz-keep");
    const toolSandbox::Inside inside(sandbox);
    fixtures = toolSandbox::snapshot();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    const toolSandbox::Inside inside(sandbox);

    const int depths[] = {CV_8U, CV_16U, CV_32F};
    const int depth = depths[in.ConsumeIntegralInRange<int>(0, 2)];
    const int channelCounts[] = {1, 3, 4};
    const int channels = channelCounts[in.ConsumeIntegralInRange<int>(0, 2)];
    const int rows = in.ConsumeIntegralInRange<int>(1, 9), cols = in.ConsumeIntegralInRange<int>(1, 9);
    cv::Mat I(rows, cols, CV_MAKETYPE(depth, channels));
    fillPixels(in, I);
    const std::string extension = depth == CV_32F ? ".tif" : ".png";
    const std::string inputName = "in" + extension, outputName = "out" + extension;
    if (!cv::imwrite(inputName, I))
        fuzzSupport::finding("cannot write the input fixture");
    // What the file holds is what the tool reads.
    const cv::Mat stored = cv::imread(inputName, cv::IMREAD_UNCHANGED);
    if (stored.empty() || stored.type() != I.type())
        fuzzSupport::finding("the input fixture does not read back as written");

    const int radius = in.ConsumeIntegralInRange<int>(0, 3);
    std::vector<std::string> args = {"tarsel",
                                     "-i",
                                     inputName,
                                     "-o",
                                     outputName,
                                     "-d",
                                     "keep",
                                     "-r",
                                     std::to_string(radius),
                                     "-t",
                                     std::to_string(in.ConsumeIntegralInRange<int>(0, 2)),
                                     "-w",
                                     kWeights[in.ConsumeIntegralInRange<int>(0, 6)],
                                     "-si",
                                     kSigmas[in.ConsumeIntegralInRange<int>(0, 4)]};
    if (in.ConsumeBool())
        args.insert(args.end(), {"-nI", kIntensityLevels[in.ConsumeIntegralInRange<int>(0, 5)]});

    switch (in.ConsumeIntegralInRange<int>(0, 2)) {
    case 0: // the image guides itself
        break;
    case 1: {
        cv::Mat F(rows, cols, in.ConsumeBool() ? CV_8UC1 : CV_8UC3);
        fillPixels(in, F);
        cv::imwrite("guide.png", F);
        args.insert(args.end(),
                    {"-f", "guide.png", "-nF", kFeatureLevels[in.ConsumeIntegralInRange<int>(0, 3)]});
        break;
    }
    default:
        args.insert(args.end(), {"-f", inputName});
        break;
    }

    if (in.ConsumeBool()) {
        // Mostly zero or one, so that a colour mask has pixels valid by one
        // channel alone.
        cv::Mat M(rows, cols, in.ConsumeBool() ? CV_8UC1 : CV_8UC3);
        for (int i = 0; i < rows * cols * M.channels(); ++i)
            M.ptr<std::uint8_t>(0)[i] = in.ConsumeIntegralInRange<std::uint8_t>(0, 2) == 0 ? 0 : 1;
        cv::imwrite("mask.png", M);
        args.insert(args.end(), {"-m", "mask.png"});
    }

    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
        break;
    case 1:
        args.insert(args.end(), {"-iv", "nan"});
        break;
    default: {
        // A value the image holds, so that some pixels are invalid.
        const int at = in.ConsumeIntegralInRange<int>(0, rows * cols - 1);
        const int y = at / cols, x = at % cols;
        double value = depth == CV_8U    ? stored.ptr<std::uint8_t>(y)[x * channels]
                       : depth == CV_16U ? stored.ptr<std::uint16_t>(y)[x * channels]
                                         : stored.ptr<float>(y)[x * channels];
        if (!std::isfinite(value))
            value = 0.0;
        args.insert(args.end(), {"-iv", cv::format("%.9g", value)});
        break;
    }
    }

    const toolSandbox::Snapshot before = toolSandbox::snapshot();
    const toolSandbox::Run r = toolSandbox::run(args);
    const std::vector<std::string> changed = toolSandbox::changes(before, toolSandbox::snapshot());
    toolSandbox::checkOutcome(r, changed);
    if (r.status == 0) {
        FUZZ_EXPECT(changed.size() == 1 && changed[0] == outputName,
                    "a successful run did not write its output alone");
        const cv::Mat out = cv::imread(outputName, cv::IMREAD_UNCHANGED);
        FUZZ_EXPECT(!out.empty() && out.size() == stored.size() && out.type() == stored.type(),
                    "the output is not of the input's size, depth and channels");
        const bool alpha = channels == 4 && depth != CV_32F;
        for (int c = 0; c < channels; ++c) {
            std::set<std::uint64_t> inputValues;
            for (int y = 0; y < rows; ++y)
                for (int x = 0; x < cols; ++x)
                    inputValues.insert(valueKey(stored, y, x, c));
            for (int y = 0; y < rows; ++y)
                for (int x = 0; x < cols; ++x) {
                    const std::uint64_t key = valueKey(out, y, x, c);
                    FUZZ_EXPECT(inputValues.count(key) == 1,
                                "an output value that its channel does not hold");
                    if (alpha && c == 3)
                        FUZZ_EXPECT(key == valueKey(stored, y, x, c), "the alpha channel changed");
                    if (kCheckRadiusZero && radius == 0)
                        FUZZ_EXPECT(key == valueKey(stored, y, x, c), "-r 0 changed a value");
                }
        }
    }
    toolSandbox::restore(fixtures);
    return 0;
}
