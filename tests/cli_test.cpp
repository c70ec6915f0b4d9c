// The command-line tool, run as a separate process on small PNG fixtures that
// each test writes into a folder of its own.
#include "Tarsel.h"
#include "engineFixtures.h"
#include "testSupport.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using testSupport::readFile;
using testSupport::RunResult;
using testSupport::runTool;

const std::string kBinary = TARSEL_BINARY;

std::string usageText()
{
    const std::string name = kBinary;
    return "\nUsage:\n\t " + name + " -option1 value1 -option2 value2 ...\n\n" +
           "\t -i input image path\n"
           "\t -f feature image path\n"
           "\t -o output image path\n"
           "\t -r radius\n"
           "\t -si range sigma [0,255]\n"
           "\t -nF feature level\n"
           "\t -nI intensity level\n"
           "\t -t iteration\n"
           "\t -w weight type: exp/inv1/inv2/l0/cos/jac/off\n"
           "\t -m mask image path (non-zero = valid)\n"
           "\t -iv invalid pixel value (a number, or nan)\n"
           "\t -c confidence image path (grey: 0 = invalid, 255 = full; each vote counts by it)\n"
           "\t -d input depth: 8/keep\n"
           "\t -j worker threads\n"
           "\t -g growing fill: 0/1/all (1: each pass takes the pixels filled before it as valid; all: also "
           "stop "
           "once no hole can fill, after at most -t passes)\n"
           "\t -fo fill only: 0/1 (1: valid pixels keep their values)\n"
           "\t -up upsampling factor: the feature image is this many times the input's width and height\n" +
           "\nExample:\n\t " + name + " -i input.png -r 10\n";
}

std::string invalidInputText()
{
    return "\n\nInvalid input.\n" + usageText();
}

// The names in a folder (runTool removes its capture files before it returns).
std::set<std::string> listing(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// Replaces every time "<digits>.<three digits> s" by "T s", so that text with
// times in it can be compared as a whole.
std::string maskTimes(const std::string& text)
{
    std::string masked;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t j = i;
        while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j])))
            ++j;
        const bool isTime =
            j > i && text.compare(j, 1, ".") == 0 && j + 4 <= text.size() &&
            std::all_of(text.begin() + static_cast<long>(j) + 1, text.begin() + static_cast<long>(j) + 4,
                        [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }) &&
            text.compare(j + 4, 2, " s") == 0;
        if (isTime) {
            masked += "T";
            i = j + 4;
        } else if (j > i) {
            masked.append(text, i, j - i);
            i = j;
        } else {
            masked += text[i++];
        }
    }
    return masked;
}

using testSupport::sameBits;

// Uniform noise from a fixed seed: the fixtures are the same on every run.
cv::Mat noiseImage(int rows, int cols, int channels, unsigned seed)
{
    cv::Mat image(rows, cols, CV_8UC(channels));
    cv::RNG rng(seed);
    rng.fill(image, cv::RNG::UNIFORM, 0, 256);
    return image;
}

// A warm-toned guide: a small bright square on a dark ground, with blue (the
// first channel) below green and red everywhere, but not equal to them.
cv::Mat warmGuide()
{
    cv::Mat guide(16, 16, CV_8UC3, cv::Scalar(10, 40, 60));
    guide(cv::Rect(6, 6, 3, 3)).setTo(cv::Scalar(20, 120, 220));
    return guide;
}

class CliTest : public testSupport::FolderTest {
  protected:
    CliTest() : FolderTest("tarsel-cli") {}

    fs::path write(const std::string& name, const cv::Mat& image)
    {
        const fs::path path = dir / name;
        EXPECT_TRUE(cv::imwrite(path.string(), image));
        return path;
    }
    cv::Mat read(const std::string& name) const
    {
        return cv::imread((dir / name).string(), cv::IMREAD_UNCHANGED);
    }
    RunResult run(const std::vector<std::string>& args) const { return runTool(dir, args); }

    // Runs a command line that must succeed, with the given standard error,
    // and returns the image it wrote.
    cv::Mat filtered(std::vector<std::string> args, const std::string& output = "out.png",
                     const std::string& err = "")
    {
        args.push_back("-o");
        args.push_back(output);
        const RunResult result = run(args);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, err);
        cv::Mat image = read(output);
        fs::remove(dir / output);
        return image;
    }
};

TEST_F(CliTest, UsageTextForNoArgumentsAndHelp)
{
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"-h"}, {"--help"}}) {
        const RunResult result = run(args);
        const std::string shown = args.empty() ? "(none)" : args[0];
        EXPECT_EQ(result.status, 0) << shown;
        EXPECT_EQ(result.out, "\n" + usageText()) << shown;
        EXPECT_EQ(result.err, "") << shown;
    }
    EXPECT_EQ(listing(dir), std::set<std::string>{});
}

TEST_F(CliTest, Version)
{
    const RunResult result = run({"--version"});
    EXPECT_EQ(result.status, 0);
    const std::string prefix = "tarsel ";
    ASSERT_EQ(result.out.compare(0, prefix.size(), prefix), 0) << result.out;
    const std::string version = result.out.substr(prefix.size());
    EXPECT_TRUE(version.size() >= 6 && version.back() == '\n' &&
                std::count(version.begin(), version.end(), '.') == 2 &&
                version.find_first_not_of("0123456789.\n") == std::string::npos)
        << result.out;
    EXPECT_EQ(result.err, "");
}

// Every refusal looks the same: "Invalid input." and the usage text on standard
// output, one line naming the problem on standard error, status 1, and no file
// written.
TEST_F(CliTest, RefusalsPrintUsageAndWriteNothing)
{
    write("in.png", noiseImage(12, 10, 3, 1));
    write("grey.png", noiseImage(12, 10, 1, 2));
    write("small.png", noiseImage(10, 12, 1, 3));
    std::ofstream(dir / "notimage.png") << "not a picture";

    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> errorNames; // each must appear in the standard error line
    };
    const Case cases[] = {
        {{"-i", "missing.png"}, {"missing.png"}},
        {{"-i", "notimage.png"}, {"notimage.png"}},
        {{"-r", "3"}, {"input image"}},
        {{"-i", ""}, {"input image"}},
        {{"-i", "in.png", "-f", "missing.png"}, {"feature image", "missing.png"}},
        {{"-i", "in.png", "-r"}, {"\"-r\" has no value", "keys and values come in pairs"}},
        {{"-i"}, {"-i", "pairs"}},
        {{"-i", "in.png", "-h"}, {"-h", "pairs"}},
        {{"-i", "in.png", "-r", "-1"}, {"-1"}},
        {{"-i", "in.png", "-r", "2147483648"}, {"-r", "2147483648"}},
        {{"-i", "in.png", "-t", "-2147483649"}, {"-t", "-2147483649"}},
        {{"-i", "in.png", "-nF", "99999999999999999999"}, {"-nF"}},
        {{"-i", "in.png", "-si", "nan"}, {"-si", "not a finite number"}},
        {{"-i", "in.png", "-si", "inf"}, {"-si"}},
        {{"-i", "in.png", "-si", "-infinity"}, {"-si"}},
        {{"-i", "in.png", "-si", "1e39"}, {"-si", "1e39", "outside the range of a float"}},
        {{"-i", "in.png", "-si", "-4e38"}, {"-si", "outside the range of a float"}},
        {{"-i", "in.png", "-j", "0"}, {"-j", "1 or more"}},
        {{"-i", "in.png", "-j", "-3"}, {"-j", "-3"}},
        {{"-i", "in.png", "-j", "many"}, {"-j", "many"}},
        {{"-i", "in.png", "-d", "16"}, {"-d", "16", "8", "keep"}},
        {{"-i", "in.png", "-d", "KEEP"}, {"-d", "KEEP"}},
        {{"-i", "in.png", "-w", "gauss"}, {"gauss", "exp", "l0", "inv1", "inv2", "cos", "jac", "off"}},
        {{"-i", "in.png", "-w", "EXP"}, {"EXP"}},
        {{"-i", "in.png", "-w", ""}, {"exp", "off"}},
        {{"-i", "in.png", "-f", "small.png"}, {"feature image", "10x12", "12x10"}},
        {{"-i", "in.png", "-f", "grey.png", "-w", "inv1", "-si", "0"}, {"inv1", "0"}},
        {{"-i", "in.png", "-f", "grey.png", "-w", "inv2", "-si", "0"}, {"inv2", "0"}},
        {{"-i", "in.png", "-f", "grey.png", "-w", "l0", "-si", "-1"}, {"l0", "-1"}},
        {{"-i", "in.png", "-f", "grey.png", "-w", "inv1", "-si", "3e-37"}, {"inv1", "3e-37", "overflow"}},
        {{"-i", "in.png", "-f", "grey.png", "-w", "inv2", "-si", "1e-19"}, {"inv2", "1e-19", "overflow"}},
    };
    const std::set<std::string> before = listing(dir);
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& a : c.args)
            shown += "[" + a + "] ";
        const RunResult result = run(c.args);
        EXPECT_EQ(result.status, 1) << shown;
        EXPECT_EQ(result.out, invalidInputText()) << shown;
        ASSERT_FALSE(result.err.empty()) << shown;
        EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << shown << result.err;
        for (const std::string& name : c.errorNames)
            EXPECT_NE(result.err.find(name), std::string::npos) << shown << " stderr: " << result.err;
        EXPECT_EQ(listing(dir), before) << shown;
    }
}

TEST_F(CliTest, PassLinesAndOverallTime)
{
    const cv::Mat input = noiseImage(9, 7, 3, 4);
    write("in.png", input);
    struct Case {
        std::string iter;
        std::vector<int> channels; // the channel of each pass line, in order
    };
    const Case cases[] = {{"1", {1, 2, 3}}, {"2", {1, 1, 2, 2, 3, 3}}, {"0", {}}, {"-3", {}}};
    for (const Case& c : cases) {
        const RunResult result = run({"-i", "in.png", "-r", "2", "-t", c.iter});
        std::string expected = "\n";
        for (int channel : c.channels)
            expected += "Filtering channel " + std::to_string(channel) + " ...  (T s)\n";
        expected += "\nOverall: " + std::string(c.channels.empty() ? "0.000" : "T") + " s\n\n";
        EXPECT_EQ(result.status, 0) << "-t " << c.iter;
        EXPECT_EQ(c.channels.empty() ? result.out : maskTimes(result.out), expected) << "-t " << c.iter;
        EXPECT_EQ(result.err, "");
    }
    // No pass leaves the image as it was.
    EXPECT_TRUE(sameBits(filtered({"-i", "in.png", "-t", "0"}), input));
}

// The second pass filters the result of the first.
TEST_F(CliTest, SecondPassFiltersTheFirstResult)
{
    const cv::Mat input = noiseImage(20, 20, 3, 5);
    write("in.png", input);
    const cv::Mat once = filtered({"-i", "in.png", "-r", "1", "-w", "off"});
    write("once.png", once);
    const cv::Mat twice = filtered({"-i", "in.png", "-r", "1", "-w", "off", "-t", "2"});
    const cv::Mat onceMore = filtered({"-i", "once.png", "-f", "in.png", "-r", "1", "-w", "off"});
    EXPECT_FALSE(sameBits(once, twice));
    EXPECT_TRUE(sameBits(twice, onceMore));
}

// Command lines that must give the same image as a reference command line,
// for a noisy colour-free fixture where r = 3 and r = 10 give different results.
TEST_F(CliTest, EquivalentCommandLines)
{
    write("in.png", noiseImage(24, 24, 1, 6));
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> reference;
        std::string err = ""; // unknown keys are ignored with one line each
    };
    const std::string ignored = "tarsel: ignoring the unknown option ";
    const Case cases[] = {
        // keys are case-sensitive: -R is not -r
        {{"-R", "3"}, {}, ignored + "\"-R\" (options are case-sensitive: did you mean -r?)\n"},
        {{"-x", "7"}, {}, ignored + "\"-x\"\n"},
        {{"-x\n\ny", "7"}, {}, ignored + "\"-x  y\"\n"}, // still one line
        {{"-I", "other.png", "-zz", "1"},
         {},
         ignored + "\"-I\" (options are case-sensitive: did you mean -i?)\n" + ignored + "\"-zz\"\n"},
        {{"-x", "1", "-x", "2"}, {}, ignored + "\"-x\"\n"}, // named once
        {{"-f", ""}, {}},                                   // an empty -f is no -f
        {{"-nI", "100"}, {}},                               // 8-bit input always has 256 levels
        {{"-nF", "2"}, {}},                                 // a grey guide always has 256 levels
        {{"-r", "3px"}, {"-r", "3"}},
        {{"-r", "  +3"}, {"-r", "3"}},
        {{"-r", "1", "-r", "3"}, {"-r", "3"}},
        {{"-si", "12.5abc"}, {"-si", "12.5"}},
        {{"-r", "2147483647"}, {"-r", "48"}}, // a radius beyond the image covers all of it
        // The worker count never changes a bit, nor does an explicit -d 8,
        // which is today's reading; more workers than cores are as many.
        {{"-r", "3", "-j", "1"}, {"-r", "3"}},
        {{"-r", "3", "-j", "3"}, {"-r", "3"}},
        {{"-r", "3", "-j", "100000"}, {"-r", "3"}},
        {{"-r", "3", "-d", "8"}, {"-r", "3"}},
    };
    const cv::Mat r3 = filtered({"-i", "in.png", "-r", "3"});
    ASSERT_FALSE(sameBits(r3, filtered({"-i", "in.png"})));
    for (const Case& c : cases) {
        std::vector<std::string> args = {"-i", "in.png"}, reference = {"-i", "in.png"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        reference.insert(reference.end(), c.reference.begin(), c.reference.end());
        EXPECT_TRUE(sameBits(filtered(args, "out.png", c.err), filtered(reference)))
            << c.args[0] << " " << c.args[1];
    }
}

// A radius of 0 (also from a value with no leading number) makes every window
// its centre pixel alone, so every weight type returns the input.
TEST_F(CliTest, ZeroRadiusReturnsTheInput)
{
    const cv::Mat input = noiseImage(11, 13, 3, 7);
    write("in.png", input);
    for (const char* radius : {"abc", "0", ""})
        for (const char* weight : {"exp", "jac", "off"})
            EXPECT_TRUE(sameBits(filtered({"-i", "in.png", "-r", radius, "-w", weight}), input))
                << "-r " << radius << " -w " << weight;
}

TEST_F(CliTest, DefaultOutputNameFollowsTheInputPath)
{
    cv::Mat input = noiseImage(8, 8, 3, 8);
    write("a.png", input);
    write("b.png", noiseImage(8, 8, 3, 9));
    fs::create_directory(dir / "sub");
    write("sub/c.png", input);
    struct Case {
        std::vector<std::string> args;
        std::string output;
    };
    const Case cases[] = {
        {{"-i", "a.png"}, "a.png_output.png"},
        {{"-i", "a.png", "-o", ""}, "a.png_output.png"},
        {{"-i", "a.png", "-i", "b.png"}, "b.png_output.png"},
        {{"-i", "sub/c.png", "-r", "2"}, "sub/c.png_output.png"},
    };
    for (const Case& c : cases) {
        const std::set<std::string> before = listing(dir);
        const RunResult result = run(c.args);
        EXPECT_EQ(result.status, 0) << c.output << result.err;
        const fs::path output = dir / c.output;
        ASSERT_TRUE(fs::exists(output)) << c.output;
        EXPECT_EQ(readFile(output).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << c.output;
        const cv::Mat written = cv::imread(output.string(), cv::IMREAD_UNCHANGED);
        EXPECT_EQ(written.size(), input.size());
        EXPECT_EQ(written.channels(), 3);
        fs::remove(output);
        EXPECT_EQ(listing(dir), before) << c.output;
    }
    // -i twice: only the second image is filtered.
    EXPECT_TRUE(sameBits(filtered({"-i", "a.png", "-i", "b.png", "-t", "0"}), read("b.png")));
}

TEST_F(CliTest, OutputFormatFollowsTheExtension)
{
    const cv::Mat input = noiseImage(8, 8, 3, 10);
    write("in.png", input);
    for (const char* name : {"out.bmp", "out.tif", "out.PNG"}) {
        const cv::Mat written = filtered({"-i", "in.png", "-t", "0"}, name);
        EXPECT_TRUE(sameBits(written, input)) << name;
    }
}

// A grey file loads as three equal channels and guides as a one-channel image:
// the result has three equal channels and matches the library guided by the
// grey image itself.
TEST_F(CliTest, GreyInputIsFilteredAsThreeEqualChannels)
{
    cv::Mat grey = cv::imread(std::string(TARSEL_SAMPLES) + "/camera.png", cv::IMREAD_GRAYSCALE);
    ASSERT_FALSE(grey.empty());
    grey = grey(cv::Rect(200, 100, 96, 80)).clone();
    write("grey.png", grey);
    cv::Mat grey3;
    cv::merge(std::vector<cv::Mat>{grey, grey, grey}, grey3);

    for (const char* weight : {"exp", "inv2", "jac"}) {
        const cv::Mat written = filtered({"-i", "grey.png", "-r", "4", "-nF", "2", "-w", weight});
        ASSERT_EQ(written.type(), CV_8UC3) << weight;
        std::vector<cv::Mat> planes;
        cv::split(written, planes);
        EXPECT_TRUE(sameBits(planes[0], planes[1]) && sameBits(planes[0], planes[2])) << weight;
        const cv::Mat expected = weightedMedianFilter(grey3, grey, 4, 256, 2, 25.5f, 1, weight, nullptr);
        EXPECT_TRUE(sameBits(written, expected)) << weight;
        EXPECT_FALSE(sameBits(written, grey3)) << weight;
    }
}

// jac compares levels by their ratio, which is 0/0 between two black pixels;
// black then counts as fully similar to black and not at all to anything else.
TEST_F(CliTest, JacWorksOnImagesWithBlackPixels)
{
    cv::Mat input = noiseImage(16, 16, 1, 11);
    for (int y = 0; y < input.rows; ++y)
        for (int x = (y * 7) % 3; x < input.cols; x += 3)
            input.at<uchar>(y, x) = 0;
    input.at<uchar>(0, 0) = 0;
    write("in.png", input);
    const cv::Mat written = filtered({"-i", "in.png", "-r", "2", "-w", "jac"});
    ASSERT_EQ(written.type(), CV_8UC3);
    std::vector<cv::Mat> planes;
    cv::split(written, planes);
    EXPECT_TRUE(sameBits(planes[0] == 0, input == 0));
}

// The reduction to one channel happens only for three equal channels. A warm
// guide, whose first channel is nowhere above the others, keeps its colour: the
// run must not behave like one guided by its first channel alone.
TEST_F(CliTest, ColourGuideIsNotReducedToItsFirstChannel)
{
    const cv::Mat guide = warmGuide();
    std::vector<cv::Mat> planes;
    cv::split(guide, planes);
    cv::Mat firstChannel;
    cv::merge(std::vector<cv::Mat>{planes[0], planes[0], planes[0]}, firstChannel);
    const cv::Mat input = planes[2];

    // Equal channels except at one pixel, where the first is below the second.
    cv::Mat almostGrey = firstChannel.clone();
    almostGrey.at<cv::Vec3b>(6, 6)[1] += 1;

    write("in.png", input);
    write("warm.png", guide);
    write("first.png", firstChannel);
    write("almost.png", almostGrey);
    struct Case {
        std::string guide;
        std::vector<std::string> options;
    };
    const Case cases[] = {{"warm.png", {"-r", "3"}},
                          {"almost.png", {"-r", "3", "-w", "l0", "-si", "5", "-nF", "1"}}};
    for (const Case& c : cases) {
        std::vector<std::string> args = {"-i", "in.png", "-f", c.guide, "-o", "colour.png"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const RunResult colour = run(args);
        args[3] = "first.png";
        args[5] = "grey.png";
        const RunResult grey = run(args);
        ASSERT_EQ(colour.status, 0) << c.guide << ": " << colour.err;
        ASSERT_EQ(grey.status, 0) << grey.err;
        EXPECT_FALSE(sameBits(read("colour.png"), read("grey.png"))) << c.guide;
    }
}

// An output that cannot be written is refused before any filtering (no pass
// line), with the reason on standard error and status 1; an existing target
// stays as it was and no temporary file is left behind.
TEST_F(CliTest, UnwritableOutputIsRefusedBeforeFiltering)
{
    write("in.png", noiseImage(8, 8, 3, 12));
    std::ofstream(dir / "keep.xyz") << "old contents";
    fs::create_directory(dir / "folder.png");
    std::ofstream(dir / "folder.png" / "inside") << "x";
    std::ofstream(dir / "file") << "a file, not a folder";
    struct Case {
        std::string target;
        std::string reason;
    };
    const Case cases[] = {
        {"missing/out.png", "there is no folder \"missing\""},
        {"file/out.png", "there is no folder \"file\""},
        {"out.xyz", "OpenCV has no writer for the extension \".xyz\""},
        {"keep.xyz", "OpenCV has no writer for the extension \".xyz\""},
        {"noextension", "it has no extension"},
        {"folder.png", "it is a folder"},
        {"folder.png/", "it is a folder"},
    };
    const std::set<std::string> before = listing(dir);
    for (const Case& c : cases) {
        const RunResult result = run({"-i", "in.png", "-r", "1", "-o", c.target});
        EXPECT_EQ(result.status, 1) << c.target;
        EXPECT_EQ(result.err.rfind("Could not write the output image: " + c.target + ": " + c.reason, 0), 0u)
            << c.target << ": " << result.err;
        EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << c.target;
        EXPECT_EQ(result.out, "\n") << c.target;
        EXPECT_EQ(listing(dir), before) << c.target;
    }
    EXPECT_EQ(readFile(dir / "keep.xyz"), "old contents");
    EXPECT_EQ(readFile(dir / "folder.png" / "inside"), "x");
    EXPECT_EQ(listing(dir / "folder.png"), std::set<std::string>{"inside"});
}

// A successful write replaces an existing target and leaves nothing else behind.
TEST_F(CliTest, WriteReplacesAnExistingTarget)
{
    const cv::Mat input = noiseImage(8, 8, 3, 13);
    write("in.png", input);
    std::ofstream(dir / "out.png") << "old contents";
    const RunResult result = run({"-i", "in.png", "-t", "0", "-o", "out.png"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(sameBits(read("out.png"), input));
    EXPECT_EQ(listing(dir), (std::set<std::string>{"in.png", "out.png"}));
}

} // namespace

// With a colour guide l0 compares the squared distance of two colours with the
// squared sigma, so a negative -si is valid and weighs like its magnitude.
TEST_F(CliTest, NegativeSigmaWithL0AndAColourGuideWeighsLikeItsMagnitude)
{
    write("in.png", noiseImage(16, 14, 3, 9));
    const RunResult negative =
        run({"-i", "in.png", "-w", "l0", "-si", "-40", "-r", "3", "-o", "negative.png"});
    const RunResult positive =
        run({"-i", "in.png", "-w", "l0", "-si", "40", "-r", "3", "-o", "positive.png"});
    ASSERT_EQ(negative.status, 0) << negative.err;
    ASSERT_EQ(positive.status, 0) << positive.err;
    EXPECT_TRUE(sameBits(read("negative.png"), read("positive.png")));
    EXPECT_FALSE(sameBits(read("negative.png"), read("in.png")));
}
