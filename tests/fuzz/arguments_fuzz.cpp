// The tool's argument handling: command lines built from the input (known and
// unknown keys, odd counts, numbers of every shape, weight names, depths,
// paths to the fixtures, to missing files, folders and unwritable targets),
// run in-process by the tool's own flow in a sandbox folder.
//
// Every run must end with status 0 or 1 and its message lines; a failure may
// change no file; a success may change the output file alone, and leaves
// an image there.
#include "toolSandbox.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Turns fuzzer bytes into command lines, runs each in a folder of known files and compares the
// folder before and after. The fixtures are written once at start-up and recorded in a snapshot,
// which is both the baseline for finding changed files and the source for restoring them. For each
// input, keys are drawn first and their values chosen to suit them, then costly runs are dropped.
// The rest are run, checked and followed by a restore, so that no input sees what an earlier one
// left behind.
toolSandbox::Snapshot fixtures;
std::string sandbox;

// The snapshot must come last, since a fixture written after it would count as a change made by
// the tool.
void makeFixtures()
{
    sandbox = toolSandbox::freshFolder("tarsel-fuzz-arguments");
    // The names below are relative, so this must be in place before the first of them is created.
    toolSandbox::Inside inside(sandbox);
    // A fixed seed gives the same pixels in every process, so a saved input meets the same
    // fixtures when replayed.
    cv::RNG rng(7);
    // All are 5 x 7 except small, which allows guides and masks whose size does not match the
    // input.
    cv::Mat colour(5, 7, CV_8UC3), grey(5, 7, CV_8UC1), small(3, 5, CV_8UC3), deep(5, 7, CV_16UC1),
        alpha(5, 7, CV_8UC4), floats(5, 7, CV_32FC1), mask(5, 7, CV_8UC1);
    rng.fill(colour, cv::RNG::UNIFORM, 0, 256);
    rng.fill(grey, cv::RNG::UNIFORM, 0, 256);
    rng.fill(small, cv::RNG::UNIFORM, 0, 256);
    rng.fill(deep, cv::RNG::UNIFORM, 0, 65536);
    rng.fill(alpha, cv::RNG::UNIFORM, 0, 256);
    // Reaches below 0 and above 1, so the float image is not confined to the usual unit range.
    rng.fill(floats, cv::RNG::UNIFORM, -2.0, 3.0);
    // The upper bound is exclusive for integers, so this draws 0 or 1, and the scaling makes them
    // 0 or 255.
    rng.fill(mask, cv::RNG::UNIFORM, 0, 2);
    mask *= 255;
    fs::create_directory("sub");
    // A folder with an image's name, and not empty, to stand where the tool expects a file to read
    // or write.
    fs::create_directory("folder.png");
    toolSandbox::writeFile("folder.png/inside", "x");
    toolSandbox::writeFile("notimage.png", "not a picture");
    // The folder sub must exist by now, as imwrite does not create folders.
    const bool written = cv::imwrite("in.png", colour) && cv::imwrite("grey.png", grey) &&
                         cv::imwrite("small.png", small) && cv::imwrite("deep.png", deep) &&
                         cv::imwrite("alpha.png", alpha) && cv::imwrite("float.tif", floats) &&
                         cv::imwrite("mask.png", mask) && cv::imwrite("sub/in.png", colour);
    if (!written)
        fuzzSupport::finding("cannot write the fixtures");
    fixtures = toolSandbox::snapshot();
}

// Junk text from the input, without '/' (so that it names nothing outside the
// sandbox) and without NUL (which no real argument holds).
std::string junk(FuzzedDataProvider& in)
{
    // At most 12 bytes, and possibly none once the characters are removed or the input has run
    // out.
    std::string text = in.ConsumeRandomLengthString(12);
    text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return c == '/' || c == '\0'; }),
               text.end());
    return text;
}

std::string pathValue(FuzzedDataProvider& in)
{
    // One value in eight is junk. A spent provider returns the lower bound, 0, so exhausted input
    // also lands here and yields an empty string.
    if (in.ConsumeIntegralInRange<int>(0, 7) == 0)
        return junk(in);
    return in.PickValueInArray<std::string>({"in.png",
                                             "grey.png",
                                             "small.png",
                                             "deep.png",
                                             "alpha.png",
                                             "float.tif",
                                             "mask.png",
                                             "notimage.png",
                                             "sub/in.png",
                                             "missing.png",
                                             "missing/out.png",
                                             "folder.png",
                                             "folder.png/",
                                             "sub",
                                             "sub/",
                                             "out.png",
                                             "out.bmp",
                                             "out.tif",
                                             "out.jpg",
                                             "out.xyz",
                                             "noextension",
                                             ".png",
                                             "",
                                             "OUT.PNG",
                                             "out.png.tif"});
}

std::string numberValue(FuzzedDataProvider& in)
{
    if (in.ConsumeIntegralInRange<int>(0, 5) == 0)
        return junk(in);
    // Pairs on either side of the int limits, values at and beyond the largest float, tiny values
    // whose squares vanish in float, and texts that parsers read differently, such as "3px", "
    // +2" and "0x10".
    return in.PickValueInArray<std::string>({"0",
                                             "1",
                                             "2",
                                             "3",
                                             "-1",
                                             "-3",
                                             "10",
                                             "255",
                                             "25.5",
                                             "0.5",
                                             "1e-20",
                                             "1e-38",
                                             "3e-37",
                                             "1e39",
                                             "-1e39",
                                             "3.4028235e38",
                                             "nan",
                                             "inf",
                                             "-inf",
                                             "abc",
                                             "3px",
                                             "  +2",
                                             "-0",
                                             "",
                                             "2147483647",
                                             "2147483648",
                                             "-2147483648",
                                             "-2147483649",
                                             "99999999999999999999",
                                             "0x10"});
}

std::string valueFor(FuzzedDataProvider& in, const std::string& key)
{
    // Only the key decides the kind of value, so unknown keys and those that take no value, such
    // as -h, still get a number and the pairs stay aligned.
    if (key == "-i" || key == "-f" || key == "-o" || key == "-m")
        return pathValue(in);
    if (key == "-w") {
        if (in.ConsumeIntegralInRange<int>(0, 5) == 0)
            return junk(in);
        return in.PickValueInArray<std::string>(
            {"exp", "l0", "inv1", "inv2", "cos", "jac", "off", "EXP", "gauss", "", "exp "});
    }
    if (key == "-d")
        return in.PickValueInArray<std::string>({"8", "keep", "16", "KEEP", "", "8 "});
    // NaN gets half of the draws here, besides its place in the number list.
    if (key == "-iv")
        return in.ConsumeBool() ? std::string("nan") : numberValue(in);
    return numberValue(in);
}

std::string keyFor(FuzzedDataProvider& in)
{
    if (in.ConsumeIntegralInRange<int>(0, 9) == 0)
        return junk(in);
    // Repeats are weights: -i fills 3 of the 22 places and -o 2, so more command lines name an
    // input and an output. A key may also be drawn for several pairs.
    return in.PickValueInArray<std::string>({"-i",  "-i",     "-i",        "-f", "-o", "-o",  "-r", "-si",
                                             "-nF", "-nI",    "-t",        "-w", "-m", "-iv", "-d", "-j",
                                             "-h",  "--help", "--version", "-R", "-x", ""});
}

// atoi's reading of the last value a key was given, or fallback.
long long lastNumber(const std::vector<std::string>& args, const std::string& key, long long fallback)
{
    long long value = fallback;
    // Keys sit at odd positions after the program name, and a last key without a value is passed
    // over. Later pairs overwrite earlier ones: "-t 9 -t 2" gives 2, and text that is no number
    // gives 0.
    for (std::size_t i = 1; i + 1 < args.size(); i += 2)
        if (args[i] == key)
            value = std::atoll(args[i + 1].c_str());
    return value;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The fuzzer calls this once before the first input, so the baseline is ready for every run.
    makeFixtures();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    std::vector<std::string> args = {"tarsel"};
    const int pairs = in.ConsumeIntegralInRange<int>(0, 7);
    for (int p = 0; p < pairs; ++p) {
        // The key comes before its value because valueFor picks by it; swapping the draws would
        // also change what saved inputs mean.
        const std::string key = keyFor(in);
        args.push_back(key);
        args.push_back(valueFor(in, key));
    }
    // Also taken when the input is spent: an empty input gives no pairs and one empty key, so the
    // arguments are "tarsel" and "".
    if (in.ConsumeIntegralInRange<int>(0, 7) == 0)
        args.push_back(keyFor(in)); // a key without a value
    // Many passes or threads only take time.
    const long long passes = lastNumber(args, "-t", 1), threads = lastNumber(args, "-j", 0);
    // Leaves before the sandbox is entered, so nothing needs restoring. Small negative thread
    // counts such as -3 still run, while -2147483648 is dropped.
    if (passes > 3 || threads > 4 || threads < -1000)
        return 0;

    // Must outlive the run, both snapshots' comparison and the restore, which all work on the
    // sandbox.
    toolSandbox::Inside inside(sandbox);
    const toolSandbox::Run r = toolSandbox::run(args);
    const std::vector<std::string> changed = toolSandbox::changes(fixtures, toolSandbox::snapshot());
    toolSandbox::checkOutcome(r, changed);
    if (r.status == 0) {
        // The output named as the tool names it: the last -o, or the last -i
        // followed by "_output.png".
        std::string input, output;
        // The same walk over pairs as in lastNumber, so a repeated key counts with its last value,
        // even an empty one.
        for (std::size_t i = 1; i + 1 < args.size(); i += 2) {
            if (args[i] == "-i")
                input = args[i + 1];
            if (args[i] == "-o")
                output = args[i + 1];
        }
        // An empty -o is treated like a missing one: with "-i in.png" the name becomes
        // "in.png_output.png".
        if (output.empty())
            output = input + "_output.png";
        // Names are compared as text below, so the path is first brought to its normal form.
        const std::string target = fs::path(output).lexically_normal().string();
        // Success without any changed file passes too; otherwise there must be exactly one, and it
        // must be the target.
        FUZZ_EXPECT(changed.empty() || (changed.size() == 1 && changed[0] == target),
                    "a successful run changed a file other than its output");
        if (!changed.empty()) {
            // Read back from disk in its stored depth and channels, which has to happen before the
            // restore removes or replaces it.
            FUZZ_EXPECT(!cv::imread(target, cv::IMREAD_UNCHANGED).empty(),
                        "the output is not a readable image");
        }
    }
    // Needed after failed runs as well as successful ones, because the next input is compared with
    // the same baseline.
    toolSandbox::restore(fixtures);
    return 0;
}
