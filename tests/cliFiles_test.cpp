// The tool's image files through the real binary: files read as they are
// stored (-d keep) and written back with their depth and channel count, and
// hostile files (headers that claim huge images, damaged data) refused with
// the tool's own one line.
#include "Tarsel.h"
#include "tarsel/tarsel.h"
#include "engineFixtures.h"
#include "testSupport.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using testSupport::RunResult;

using Bytes = std::string;

int count(const std::string& text, const std::string& part)
{
    int n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

using testSupport::sameBits;

// Values of every depth with many distinct ones: 8-bit uniform bytes, 16-bit
// spread over the whole range, float with signs, fractions and magnitudes far
// beyond 8 bits.
cv::Mat storedImage(int rows, int cols, int type, unsigned seed)
{
    cv::Mat image(rows, cols, type);
    cv::RNG rng(seed);
    switch (CV_MAT_DEPTH(type)) {
    case CV_8U:
        rng.fill(image, cv::RNG::UNIFORM, 0, 256);
        break;
    case CV_16U:
        rng.fill(image, cv::RNG::UNIFORM, 0, 65536);
        break;
    default:
        rng.fill(image, cv::RNG::UNIFORM, -5000.0, 5000.0);
        break;
    }
    return image;
}

std::set<double> valuesOf(const cv::Mat& channel)
{
    cv::Mat values;
    channel.convertTo(values, CV_64F);
    return std::set<double>(values.begin<double>(), values.end<double>());
}

std::uint32_t crc32(const Bytes& data)
{
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const char c : data) {
        crc ^= static_cast<unsigned char>(c);
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

Bytes bigEndian32(std::uint32_t v)
{
    return Bytes{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                 static_cast<char>(v)};
}

Bytes littleEndian(std::uint32_t v, int size)
{
    Bytes b;
    for (int i = 0; i < size; ++i)
        b += static_cast<char>(v >> (8 * i));
    return b;
}

Bytes pngChunk(const Bytes& type, const Bytes& data)
{
    return bigEndian32(static_cast<std::uint32_t>(data.size())) + type + data +
           bigEndian32(crc32(type + data));
}

// A PNG of 8-bit samples written by hand, so that a test can make colour types
// and sizes that OpenCV's writer does not (grey with alpha, a header alone).
// The pixel data is one stored (uncompressed) deflate block.
Bytes pngFile(std::uint32_t width, std::uint32_t height, int colourType, const Bytes& rows)
{
    const Bytes signature("\x89PNG\r\n\x1a\n", 8);
    const Bytes header =
        bigEndian32(width) + bigEndian32(height) + Bytes{8, static_cast<char>(colourType), 0, 0, 0};
    if (rows.empty())
        return signature + pngChunk("IHDR", header);
    std::uint32_t a = 1, b = 0;
    for (const char c : rows) {
        a = (a + static_cast<unsigned char>(c)) % 65521;
        b = (b + a) % 65521;
    }
    const auto n = static_cast<std::uint32_t>(rows.size());
    const Bytes zlib = Bytes{0x78, 0x01, 0x01} + littleEndian(n, 2) + littleEndian(~n & 0xFFFF, 2) + rows +
                       bigEndian32((b << 16) | a);
    return signature + pngChunk("IHDR", header) + pngChunk("IDAT", zlib) + pngChunk("IEND", "");
}

// A baseline little-endian TIFF of 8-bit samples, uncompressed, in one strip.
Bytes tiffFile(std::uint32_t width, std::uint32_t height, int samples, const Bytes& data)
{
    struct Entry {
        int tag, type;
        std::uint32_t value;
    };
    const std::vector<Entry> entries = {{256, 4, width},
                                        {257, 4, height},
                                        {258, 3, 8},
                                        {259, 3, 1},
                                        {262, 3, samples >= 3 ? 2u : 1u},
                                        {273, 4, 0}, // the strip offset, filled in below
                                        {277, 3, static_cast<std::uint32_t>(samples)},
                                        {278, 4, height},
                                        {279, 4, static_cast<std::uint32_t>(data.size())},
                                        {284, 3, 1}};
    const auto stripOffset = static_cast<std::uint32_t>(8 + 2 + entries.size() * 12 + 4);
    Bytes file =
        Bytes("II*\0", 4) + littleEndian(8, 4) + littleEndian(static_cast<std::uint32_t>(entries.size()), 2);
    for (const Entry& e : entries)
        file += littleEndian(static_cast<std::uint32_t>(e.tag), 2) +
                littleEndian(static_cast<std::uint32_t>(e.type), 2) + littleEndian(1, 4) +
                littleEndian(e.tag == 273 ? stripOffset : e.value, 4);
    return file + littleEndian(0, 4) + data;
}

// A grey 8-bit TIFF of several pages, each its own image directory in one
// chain; subfileType is each page's NewSubfileType (1: a reduced-resolution
// image, such as a thumbnail).
struct TiffPage {
    std::uint32_t width, height, subfileType;
    Bytes data;
};

Bytes tiffPages(const std::vector<TiffPage>& pages)
{
    constexpr std::uint32_t kEntries = 9;
    Bytes file = Bytes("II*\0", 4) + littleEndian(8, 4);
    for (std::size_t p = 0; p < pages.size(); ++p) {
        const TiffPage& page = pages[p];
        const auto strip = static_cast<std::uint32_t>(file.size() + 2 + kEntries * 12 + 4);
        const auto next = static_cast<std::uint32_t>(p + 1 == pages.size() ? 0 : strip + page.data.size());
        const std::uint32_t entries[kEntries][3] = {{254, 4, page.subfileType},
                                                    {256, 4, page.width},
                                                    {257, 4, page.height},
                                                    {258, 3, 8},
                                                    {259, 3, 1},
                                                    {262, 3, 1},
                                                    {273, 4, strip},
                                                    {278, 4, page.height},
                                                    {279, 4, static_cast<std::uint32_t>(page.data.size())}};
        file += littleEndian(kEntries, 2);
        for (const auto& e : entries)
            file +=
                littleEndian(e[0], 2) + littleEndian(e[1], 2) + littleEndian(1, 4) + littleEndian(e[2], 4);
        file += littleEndian(next, 4) + page.data;
    }
    return file;
}

class CliFilesTest : public testSupport::FolderTest {
  protected:
    CliFilesTest() : FolderTest("tarsel-files") {}

    void write(const std::string& name, const cv::Mat& image) const
    {
        ASSERT_TRUE(cv::imwrite((dir / name).string(), image)) << name;
    }
    void writeBytes(const std::string& name, const Bytes& bytes) const
    {
        std::ofstream(dir / name, std::ios::binary) << bytes;
    }
    cv::Mat read(const std::string& name, int flags = cv::IMREAD_UNCHANGED) const
    {
        return cv::imread((dir / name).string(), flags);
    }
    RunResult run(const std::vector<std::string>& args) const { return testSupport::runTool(dir, args); }
    std::set<std::string> listing() const
    {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir))
            names.insert(entry.path().filename().string());
        return names;
    }

    // Runs a command line that must succeed quietly and returns the image it
    // wrote, with its standard output in out.
    cv::Mat filtered(std::vector<std::string> args, const std::string& output, std::string* out = nullptr)
    {
        args.push_back("-o");
        args.push_back(output);
        const RunResult result = run(args);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        if (out)
            *out = result.out;
        cv::Mat image = read(output);
        fs::remove(dir / output);
        return image;
    }
};

struct StoredCase {
    int type;
    std::string extension;
    int filteredChannels; // the fourth channel of 8- and 16-bit images is alpha
};

const StoredCase kStoredCases[] = {
    {CV_8UC1, ".png", 1},  {CV_8UC3, ".png", 3},  {CV_8UC4, ".png", 3},  {CV_16UC1, ".png", 1},
    {CV_16UC3, ".tif", 3}, {CV_16UC4, ".png", 3}, {CV_16UC4, ".tif", 3}, {CV_32FC1, ".tif", 1},
    {CV_32FC4, ".tif", 4}, {CV_32FC1, ".pfm", 1}, {CV_32FC3, ".pfm", 3},
};

std::string caseName(const StoredCase& c)
{
    return "type " + std::to_string(c.type) + " " + c.extension;
}

// With -d keep and radius 0 every file comes back as it was stored: the same
// depth, channel count and values (16-bit data keeps one level per value, and
// the float fixtures hold fewer values than 256 levels). Only the colour
// channels are filtered.
TEST_F(CliFilesTest, KeepWritesTheStoredDepthAndChannels)
{
    for (const StoredCase& c : kStoredCases) {
        const int rows = CV_MAT_DEPTH(c.type) == CV_32F ? 12 : 40,
                  cols = CV_MAT_DEPTH(c.type) == CV_32F ? 10 : 36;
        const cv::Mat input = storedImage(rows, cols, c.type, static_cast<unsigned>(c.type) + 7);
        write("in" + c.extension, input);
        std::string out;
        const cv::Mat written =
            filtered({"-i", "in" + c.extension, "-d", "keep", "-r", "0"}, "out" + c.extension, &out);
        EXPECT_TRUE(sameBits(written, input)) << caseName(c);
        EXPECT_EQ(count(out, "Filtering channel"), c.filteredChannels) << caseName(c);
        EXPECT_EQ(count(out, "Filtering channel " + std::to_string(c.filteredChannels + 1)), 0)
            << caseName(c);
    }
}

// A filtering run is the library's road for the stored values (float for
// 16-bit data, with a level per value), guided by the guide's 8-bit reading;
// alpha comes through unchanged and every 16-bit output value is an input
// value of its channel.
TEST_F(CliFilesTest, KeepFiltersTheStoredValues)
{
    // A grey guide: colour guides are clustered from OpenCV's random number
    // generator, whose state in this process differs from the tool's.
    const cv::Mat guide = storedImage(30, 26, CV_8UC1, 1);
    write("guide.png", guide);
    for (const StoredCase& c : kStoredCases) {
        const cv::Mat input = storedImage(30, 26, c.type, static_cast<unsigned>(c.type) + 70);
        const std::string name = "in" + c.extension;
        write(name, input);
        const cv::Mat written = filtered(
            {"-i", name, "-f", "guide.png", "-d", "keep", "-r", "2", "-si", "40"}, "out" + c.extension);
        ASSERT_EQ(written.type(), input.type()) << caseName(c);
        EXPECT_FALSE(sameBits(written, input)) << caseName(c);

        std::vector<cv::Mat> planes, writtenPlanes;
        cv::split(input, planes);
        cv::split(written, writtenPlanes);
        if (c.filteredChannels < input.channels()) {
            EXPECT_TRUE(sameBits(writtenPlanes[3], planes[3])) << caseName(c) << ": alpha";
        }
        planes.resize(static_cast<std::size_t>(c.filteredChannels));
        writtenPlanes.resize(static_cast<std::size_t>(c.filteredChannels));
        cv::Mat colour, writtenColour;
        cv::merge(planes, colour);
        cv::merge(writtenPlanes, writtenColour);
        const bool sixteen = colour.depth() == CV_16U;
        if (sixteen)
            colour.convertTo(colour, CV_32F);
        cv::Mat expected =
            weightedMedianFilter(colour, guide, 2, sixteen ? 65536 : 256, 256, 40.0f, 1, "exp", nullptr);
        expected.convertTo(expected, CV_MAT_DEPTH(c.type));
        EXPECT_TRUE(sameBits(writtenColour, expected)) << caseName(c);
        for (int k = 0; sixteen && k < c.filteredChannels; ++k) {
            const std::set<double> in = valuesOf(planes[k]), out = valuesOf(writtenPlanes[k]);
            EXPECT_TRUE(std::includes(in.begin(), in.end(), out.begin(), out.end())) << caseName(c);
        }
    }
}

// A 16-bit or float image without a named guide guides itself through its
// values stretched to 8 bits, lowest to 0 and highest to 255: a map that spans
// a few hundred values still guides with every grey level.
TEST_F(CliFilesTest, WideDataGuidesItselfStretched)
{
    cv::Mat input = storedImage(30, 30, CV_16UC1, 15) / 200 + 1000; // 1000 to 1327
    input(cv::Rect(0, 0, 15, 30)) += 100;
    write("in.png", input);
    const cv::Mat written = filtered({"-i", "in.png", "-d", "keep", "-r", "3", "-si", "20"}, "out.png");
    double lowest = 0.0, highest = 0.0;
    cv::minMaxLoc(input, &lowest, &highest);
    cv::Mat values, guide;
    input.convertTo(values, CV_32F);
    const double scale = 255.0 / (highest - lowest);
    values.convertTo(guide, CV_8U, scale, -lowest * scale);
    cv::Mat expected = weightedMedianFilter(values, guide, 3, 65536, 256, 20.0f, 1, "exp", nullptr);
    expected.convertTo(expected, CV_16U);
    EXPECT_TRUE(sameBits(written, expected));
    EXPECT_FALSE(sameBits(written, input));
}

// 16-bit data gets one level per value by default; an explicit -nI still cuts
// it into at most that many, each an input value. No pass (-r 0, -t 0)
// quantizes nothing, whatever -nI says.
TEST_F(CliFilesTest, SixteenBitLevels)
{
    const cv::Mat input = storedImage(40, 40, CV_16UC1, 3);
    ASSERT_GT(valuesOf(input).size(), 1000u);
    write("in.png", input);
    EXPECT_TRUE(sameBits(filtered({"-i", "in.png", "-d", "keep", "-r", "0"}, "out.png"), input));
    EXPECT_TRUE(sameBits(filtered({"-i", "in.png", "-d", "keep", "-r", "0", "-nI", "1"}, "out.png"), input));
    EXPECT_TRUE(sameBits(filtered({"-i", "in.png", "-d", "keep", "-t", "0", "-nI", "1"}, "out.png"), input));
    const cv::Mat cut =
        filtered({"-i", "in.png", "-d", "keep", "-r", "1", "-w", "off", "-nI", "16"}, "out.png");
    ASSERT_EQ(cut.type(), CV_16UC1);
    const std::set<double> in = valuesOf(input), out = valuesOf(cut);
    EXPECT_LE(out.size(), 16u);
    EXPECT_GT(out.size(), 1u);
    EXPECT_TRUE(std::includes(in.begin(), in.end(), out.begin(), out.end()));
}

// -d 8, the default, reads every file as 8-bit colour as it always did; -d
// keep reads an 8-bit colour file the same way and a grey one as one channel.
TEST_F(CliFilesTest, EightBitReadingIsUnchanged)
{
    write("grey16.png", storedImage(20, 20, CV_16UC1, 4));
    write("grey.png", storedImage(20, 20, CV_8UC1, 5));
    write("colour.png", storedImage(20, 20, CV_8UC3, 6));
    const RunResult eightBit = run({"-i", "grey16.png", "-r", "2", "-o", "out.png"});
    EXPECT_EQ(eightBit.status, 0);
    const cv::Mat defaultGrey16 = read("out.png");
    EXPECT_EQ(defaultGrey16.type(), CV_8UC3);
    const RunResult named = run({"-i", "grey16.png", "-r", "2", "-d", "8", "-o", "out.png"});
    EXPECT_TRUE(sameBits(read("out.png"), defaultGrey16));
    // The one notice of -d 8 on 16-bit data, and no other change.
    for (const RunResult* r : {&eightBit, &named})
        EXPECT_EQ(r->err,
                  "tarsel: warning: the input image holds 16-bit data, which -d 8 cuts to 8-bit colour: "
                  "give -d keep to filter its own values\n");
    EXPECT_TRUE(sameBits(filtered({"-i", "colour.png", "-r", "2", "-d", "keep"}, "out.png"),
                         filtered({"-i", "colour.png", "-r", "2"}, "out.png")));
    const cv::Mat grey3 = filtered({"-i", "grey.png", "-r", "2"}, "out.png");
    std::vector<cv::Mat> planes;
    cv::split(grey3, planes);
    EXPECT_TRUE(sameBits(filtered({"-i", "grey.png", "-r", "2", "-d", "keep"}, "out.png"), planes[0]));
}

// Where the output format cannot hold the input's depth or channels, -d keep
// refuses before any filtering and names both; -d 8 writes such files as
// always.
TEST_F(CliFilesTest, KeepRefusesFormatsThatCannotHoldTheData)
{
    write("in16.png", storedImage(8, 8, CV_16UC1, 8));
    write("inf.tif", storedImage(8, 8, CV_32FC1, 9));
    write("in4.png", storedImage(8, 8, CV_8UC4, 10));
    write("in3.pfm", storedImage(8, 8, CV_32FC3, 16));
    std::ofstream(dir / "out.bmp") << "old contents";
    struct Case {
        std::string input, output, reason;
    };
    const Case cases[] = {
        {"in16.png", "out.bmp", "the .bmp format cannot hold 16-bit data"},
        {"in16.png", "out.jpg", "the .jpg format cannot hold 16-bit data"},
        {"inf.tif", "out.png", "the .png format cannot hold 32-bit float data"},
        {"inf.tif", "out.bmp", "the .bmp format cannot hold 32-bit float data"},
        {"in4.png", "out.jpg", "the .jpg format cannot hold 8-bit data with 4 channels"},
        {"in3.pfm", "out.tif",
         "OpenCV's .tif writer does not keep 32-bit float data with 3 channels exactly"},
    };
    const std::set<std::string> before = listing();
    for (const Case& c : cases) {
        const RunResult result = run({"-i", c.input, "-d", "keep", "-o", c.output});
        EXPECT_EQ(result.status, 1) << c.output;
        EXPECT_EQ(result.out, "\n") << c.output;
        EXPECT_EQ(result.err, "Could not write the output image: " + c.output + ": " + c.reason + "\n");
        EXPECT_EQ(listing(), before);
        EXPECT_EQ(testSupport::readFile(dir / "out.bmp"), "old contents");
    }
    const RunResult eightBit = run({"-i", "in16.png", "-r", "1", "-o", "out.bmp"});
    EXPECT_EQ(eightBit.status, 0) << eightBit.err;
    EXPECT_EQ(read("out.bmp").type(), CV_8UC3);
}

// Two-channel files (grey with alpha, a two-sample TIFF), which OpenCV would
// decode to four channels or one, and depths the filter has no road for, are
// refused by name.
TEST_F(CliFilesTest, KeepRefusesWhatItCannotFilter)
{
    Bytes greyAlphaRows, twoSamples;
    for (int y = 0; y < 4; ++y) {
        greyAlphaRows += '\0';
        for (int x = 0; x < 4; ++x)
            greyAlphaRows += Bytes{static_cast<char>(10 * x + y), static_cast<char>(255)};
    }
    for (int i = 0; i < 16; ++i)
        twoSamples += Bytes{static_cast<char>(i), static_cast<char>(100 + i)};
    writeBytes("greyalpha.png", pngFile(4, 4, 4, greyAlphaRows));
    writeBytes("two.tif", tiffFile(4, 4, 2, twoSamples));
    ASSERT_FALSE(read("greyalpha.png").empty());
    ASSERT_FALSE(read("two.tif").empty());
    write("double.tif", storedImage(4, 4, CV_64FC1, 11));
    struct Case {
        std::string input, reason;
    };
    const Case cases[] = {
        {"greyalpha.png", "\"greyalpha.png\" has two channels"},
        {"two.tif", "\"two.tif\" has two channels"},
        {"double.tif", "\"double.tif\" holds 64-bit float data"},
    };
    for (const Case& c : cases) {
        const RunResult result = run({"-i", c.input, "-d", "keep", "-o", "out.tif"});
        EXPECT_EQ(result.status, 1) << c.input;
        EXPECT_NE(result.out.find("Invalid input."), std::string::npos) << c.input;
        EXPECT_NE(result.err.find(c.reason), std::string::npos) << result.err;
        EXPECT_EQ(count(result.err, "\n"), 1) << result.err;
        EXPECT_FALSE(fs::exists(dir / "out.tif")) << c.input;
    }
}

// Headers that claim images beyond what can be decoded are refused with the
// tool's own line, before decoding; so is a guide whose header shows another
// size than the input. Damaged files give one line, not the decoder's too.
TEST_F(CliFilesTest, HostileFilesGiveOneLine)
{
    write("in.png", storedImage(16, 16, CV_8UC3, 12));
    writeBytes("huge.png", pngFile(100000, 100000, 2, ""));
    writeBytes("wide.bmp", Bytes("BM", 2) + Bytes(12, '\0') + littleEndian(40, 4) + littleEndian(2000000, 4) +
                               littleEndian(10, 4) + littleEndian(1, 2) + littleEndian(24, 2) +
                               Bytes(24, '\0'));
    writeBytes("huge.pfm", "PF\n40000 40000\n-1\n" + Bytes(64, '\0'));
    writeBytes("huge.tif", tiffFile(70000, 70000, 1, Bytes(16, '\0')));
    writeBytes(
        "huge.jpg",
        Bytes("\xFF\xD8\xFF\xE0\x00\x04\x00\x00\xFF\xC0\x00\x0B\x08\xFF\xFF\xFF\xFF\x01\x01\x11\x00", 21));
    Bytes png;
    {
        std::vector<uchar> encoded;
        cv::imencode(".png", storedImage(16, 16, CV_8UC3, 13), encoded);
        png.assign(encoded.begin(), encoded.end());
    }
    Bytes damaged = png;
    damaged[png.size() - 20] ^= 0x55; // inside the pixel data: a bad check sum
    writeBytes("damaged.png", damaged);
    writeBytes("short.png", png.substr(0, png.size() / 2));
    std::vector<uchar> jpegBytes;
    cv::imencode(".jpg", storedImage(16, 16, CV_8UC3, 14), jpegBytes);
    Bytes jpeg(jpegBytes.begin(), jpegBytes.end());
    const std::size_t table = jpeg.find("\xFF\xC4");
    ASSERT_NE(table, std::string::npos);
    std::fill(jpeg.begin() + static_cast<long>(table) + 5, jpeg.begin() + static_cast<long>(table) + 21,
              '\xFF');
    writeBytes("damaged.jpg", jpeg);

    struct Case {
        std::vector<std::string> args;
        std::string line;
    };
    const std::string tooLarge = "pixels by its header, more than can be decoded";
    const Case cases[] = {
        {{"-i", "huge.png"}, "the input image \"huge.png\" is 100000x100000 " + tooLarge},
        {{"-i", "wide.bmp"}, "the input image \"wide.bmp\" is 2000000x10 " + tooLarge},
        {{"-i", "huge.pfm", "-d", "keep"}, "the input image \"huge.pfm\" is 40000x40000 " + tooLarge},
        {{"-i", "huge.tif"}, "the input image \"huge.tif\" is 70000x70000 " + tooLarge},
        {{"-i", "huge.jpg"}, "the input image \"huge.jpg\" is 65535x65535 " + tooLarge},
        {{"-i", "in.png", "-f", "huge.png"},
         "the feature image is 100000x100000 but the input image is 16x16"},
        {{"-i", "damaged.png"}, "could not read the input image: \"damaged.png\""},
        {{"-i", "short.png"}, "could not read the input image: \"short.png\""},
        {{"-i", "damaged.jpg"}, "could not read the input image: \"damaged.jpg\""},
        {{"-i", "in.png", "-f", "damaged.png"}, "could not read the feature image: \"damaged.png\""},
        {{"-i", "damaged.png", "-d", "keep"}, "could not read the input image: \"damaged.png\""},
    };
    const std::set<std::string> before = listing();
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-o", "out.png"});
        const RunResult result = run(args);
        EXPECT_EQ(result.status, 1) << c.args[1];
        EXPECT_NE(result.out.find("Invalid input."), std::string::npos) << c.args[1];
        EXPECT_EQ(result.err.rfind(c.line, 0), 0u) << result.err;
        EXPECT_EQ(count(result.err, "\n"), 1) << result.err;
        EXPECT_EQ(listing(), before) << c.args[1];
    }
}

// The feature image decodes on a thread of its own while the input does, where
// the headers show both of one size; every refusal still comes where the flow
// makes it, so the file named is the one named when they were read in turn:
// the input before the mask, the mask before the guide, the guide before the
// output's format.
TEST_F(CliFilesTest, GuideDecodedBesideTheInputKeepsTheOrderOfRefusals)
{
    std::vector<uchar> encoded;
    cv::imencode(".png", storedImage(40, 48, CV_8UC3, 15), encoded);
    const Bytes png(encoded.begin(), encoded.end());
    writeBytes("in.png", png);
    Bytes damaged = png;
    damaged[png.size() - 20] ^= 0x55; // inside the pixel data: a bad check sum
    writeBytes("damaged.png", damaged);
    writeBytes("copy.png", damaged); // a second bad file of the same size
    writeBytes("short.png", png.substr(0, png.size() / 2));
    write("grey.png", storedImage(40, 48, CV_8UC1, 16));
    write("mask.png", storedImage(40, 48, CV_8UC1, 17));
    write("small.png", storedImage(20, 48, CV_8UC1, 18));
    write("deep.png", storedImage(40, 48, CV_16UC3, 19));

    struct Case {
        std::vector<std::string> args;
        std::string line;
    };
    const Case cases[] = {
        {{"-i", "damaged.png", "-f", "grey.png"}, "could not read the input image: \"damaged.png\""},
        {{"-i", "in.png", "-f", "damaged.png"}, "could not read the feature image: \"damaged.png\""},
        {{"-i", "damaged.png", "-f", "copy.png"}, "could not read the input image: \"damaged.png\""},
        {{"-i", "short.png", "-f", "damaged.png"}, "could not read the input image: \"short.png\""},
        {{"-i", "damaged.png", "-f", "damaged.png"}, "could not read the input image: \"damaged.png\""},
        {{"-i", "in.png", "-f", "short.png", "-m", "small.png"},
         "the mask image is 48x20 but the input image is 48x40"},
        {{"-i", "in.png", "-f", "damaged.png", "-m", "copy.png"},
         "could not read the mask image: \"copy.png\""},
        {{"-i", "in.png", "-f", "damaged.png", "-m", "mask.png"},
         "could not read the feature image: \"damaged.png\""},
        {{"-i", "deep.png", "-d", "keep", "-f", "damaged.png"},
         "could not read the feature image: \"damaged.png\""},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-o", "out.png"});
        const RunResult result = run(args);
        EXPECT_EQ(result.status, 1) << c.line;
        EXPECT_NE(result.out.find("Invalid input."), std::string::npos) << c.line;
        EXPECT_EQ(result.err.rfind(c.line, 0), 0u) << result.err;
        EXPECT_EQ(count(result.err, "\n"), 1) << result.err;
        EXPECT_FALSE(fs::exists(dir / "out.png")) << c.line;
    }
    // A good guide read beside a format that cannot hold the result: the
    // output is refused after both images are read, as before.
    const RunResult refused = run({"-i", "deep.png", "-d", "keep", "-f", "grey.png", "-o", "out.jpg"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err.rfind("Could not write the output image: out.jpg: ", 0), 0u) << refused.err;
}

// Images of 2 MiB and more, which the tool decodes onto huge pages: the
// tool's files hold the library's result, with a grey guide stored as grey,
// one stored as colour, a colour guide, and 16-bit colour with alpha, whose
// channels are split and merged again around the filter.
TEST_F(CliFilesTest, LargeImagesHoldTheLibrarysResult)
{
    // Smooth content, as a photo's: random values spread over blocks.
    const auto smooth = [](int rows, int cols, int type, unsigned seed) {
        cv::Mat image;
        cv::resize(storedImage(rows / 16, cols / 16, type, seed), image, cv::Size(cols, rows), 0, 0,
                   cv::INTER_LINEAR);
        return image;
    };
    const cv::Mat colour = smooth(640, 1104, CV_8UC3, 21);
    const cv::Mat grey = smooth(640, 1104, CV_8UC1, 22);
    cv::Mat greyAsColour;
    cv::cvtColor(grey, greyAsColour, cv::COLOR_GRAY2BGR);
    const cv::Mat guide = smooth(640, 1104, CV_8UC3, 23);
    const cv::Mat deep = smooth(512, 528, CV_16UC4, 24);
    write("in.png", colour);
    write("grey.png", grey);
    write("greyAsColour.png", greyAsColour);
    write("guide.png", guide);
    write("deep.png", deep);

    tarsel::Options options;
    options.radius = 2;
    struct Case {
        std::vector<std::string> args;
        cv::Mat expected;
    };
    const Case cases[] = {
        {{"-i", "in.png", "-f", "grey.png"}, tarsel::filter(colour, grey, options)},
        {{"-i", "in.png", "-f", "greyAsColour.png"}, tarsel::filter(colour, grey, options)},
        {{"-i", "in.png", "-f", "guide.png"}, tarsel::filter(colour, guide, options)},
        {{"-i", "in.png"}, tarsel::filter(colour, cv::Mat(), options)},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-r", "2"});
        EXPECT_TRUE(sameBits(filtered(args, "out.png"), c.expected)) << c.args.back();
    }

    std::vector<cv::Mat> planes;
    cv::split(deep, planes);
    const cv::Mat alpha = planes[3];
    planes.pop_back();
    cv::Mat colours;
    cv::merge(planes, colours);
    cv::split(tarsel::filter(colours, cv::Mat(), options), planes);
    planes.push_back(alpha);
    cv::Mat expected;
    cv::merge(planes, expected);
    EXPECT_TRUE(sameBits(filtered({"-i", "deep.png", "-d", "keep", "-r", "2"}, "out.png"), expected));
}

// Only full-resolution pages count: a TIFF whose further pages are thumbnails
// is one image, and one of two full pages is refused rather than read in part.
TEST_F(CliFilesTest, TiffPagesCountWhenTheyAreFullImages)
{
    const cv::Mat page = storedImage(6, 8, CV_8UC1, 30), thumbnail = storedImage(3, 4, CV_8UC1, 31);
    const Bytes pixels(page.ptr<char>(), page.total()), small(thumbnail.ptr<char>(), thumbnail.total());
    writeBytes("thumbnail.tif", tiffPages({{8, 6, 0, pixels}, {4, 3, 1, small}}));
    writeBytes("two.tif", tiffPages({{8, 6, 0, pixels}, {4, 3, 0, small}}));
    writeBytes("one.tif", tiffPages({{8, 6, 0, pixels}}));
    ASSERT_TRUE(sameBits(read("one.tif"), page));

    const cv::Mat expected = weightedMedianFilter(page, page, 1, 256, 256, 25.5f, 1, "exp", nullptr);
    EXPECT_TRUE(sameBits(filtered({"-i", "thumbnail.tif", "-d", "keep", "-r", "1"}, "out.png"), expected));
    EXPECT_TRUE(sameBits(filtered({"-i", "one.tif", "-d", "keep", "-r", "1"}, "out.png"), expected));
    const RunResult result = run({"-i", "two.tif", "-o", "two.png"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err.rfind("the input image \"two.tif\" is a TIFF file of 2 pages", 0), 0u) << result.err;
    EXPECT_FALSE(fs::exists(dir / "two.png"));
}

// An image that decodes fine but needs more memory than the machine has is
// refused from its header, naming both figures.
TEST_F(CliFilesTest, ImageLargerThanTheMemoryIsRefused)
{
    std::ifstream meminfo("/proc/meminfo");
    std::string name;
    std::uint64_t kilobytes = 0;
    bool found = false;
    while (!found && meminfo >> name >> kilobytes) {
        found = name == "MemAvailable:";
        meminfo.ignore(64, '\n');
    }
    // 30000 x 30000 float colour pixels take far more than 60 GB to filter.
    if (!found || kilobytes > 60'000'000)
        GTEST_SKIP() << "the system does not tell its available memory, or has more than 60 GB";
    writeBytes("large.pfm", "PF\n30000 30000\n-1\n" + Bytes(64, '\0'));
    const RunResult result = run({"-i", "large.pfm", "-d", "keep", "-o", "out.pfm"});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.out.find("Invalid input."), std::string::npos);
    EXPECT_EQ(
        result.err.rfind("the input image \"large.pfm\" is 30000x30000 pixels: filtering it needs about ", 0),
        0u)
        << result.err;
    EXPECT_EQ(count(result.err, " GB"), 2) << result.err;
    EXPECT_NE(result.err.find("is available"), std::string::npos) << result.err;
    EXPECT_FALSE(fs::exists(dir / "out.pfm"));
}

} // namespace

// ---- Invalid pixels: -iv and -m ----

// The synthetic scene of a stereo pair's left view: a colour photo of a ground
// plane, a box and a disc, and its true disparity in 16-bit units (1/16 px),
// whose edges are the photo's.
struct Scene {
    cv::Mat photo;
    cv::Mat truth;
};

Scene depthScene(int rows, int cols)
{
    Scene scene;
    scene.photo.create(rows, cols, CV_8UC3);
    scene.truth.create(rows, cols, CV_16UC1);
    cv::RNG rng(2024);
    const cv::Rect box(cols / 8, rows / 5, cols * 3 / 8, rows / 2);
    const cv::Point centre(cols * 2 / 3, rows * 3 / 5);
    const int radius = rows / 4;
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) {
            cv::Vec3b colour(90, 140, 120); // the ground
            int disparity = 400 + 6 * y;    // a slanted plane
            if (box.contains(cv::Point(x, y))) {
                colour = cv::Vec3b(40, 60, 200);
                disparity = 1500;
            }
            const cv::Point d = cv::Point(x, y) - centre;
            if (d.dot(d) <= radius * radius) {
                colour = cv::Vec3b(210, 180, 40);
                disparity = 2600 - 4 * x;
            }
            for (int k = 0; k < 3; ++k)
                colour[k] = cv::saturate_cast<uchar>(colour[k] + rng.uniform(-6, 7));
            scene.photo.at<cv::Vec3b>(y, x) = colour;
            scene.truth.at<std::uint16_t>(y, x) = static_cast<std::uint16_t>(disparity);
        }
    return scene;
}

// The truth with speckle (a tenth of the pixels at random disparities) and a
// share of zero holes.
cv::Mat measuredDisparity(const cv::Mat& truth, double holes, unsigned seed)
{
    cv::Mat measured = truth.clone();
    cv::RNG rng(seed);
    for (auto it = measured.begin<std::uint16_t>(); it != measured.end<std::uint16_t>(); ++it) {
        if (rng.uniform(0.0, 1.0) < holes)
            *it = 0;
        else if (rng.uniform(0.0, 1.0) < 0.1)
            *it = static_cast<std::uint16_t>(rng.uniform(300, 3000));
    }
    return measured;
}

// The lower median of the valid (non-zero) pixels of each window, or the
// input where the window holds none: what a plain median that skips holes
// gives.
cv::Mat plainValidMedian(const cv::Mat& measured, int r)
{
    cv::Mat result = measured.clone();
    std::vector<std::uint16_t> values;
    for (int y = 0; y < measured.rows; ++y)
        for (int x = 0; x < measured.cols; ++x) {
            values.clear();
            for (int v = std::max(0, y - r); v <= std::min(measured.rows - 1, y + r); ++v)
                for (int u = std::max(0, x - r); u <= std::min(measured.cols - 1, x + r); ++u)
                    if (measured.at<std::uint16_t>(v, u) != 0)
                        values.push_back(measured.at<std::uint16_t>(v, u));
            if (values.empty())
                continue;
            std::nth_element(values.begin(), values.begin() + static_cast<long>((values.size() - 1) / 2),
                             values.end());
            result.at<std::uint16_t>(y, x) = values[(values.size() - 1) / 2];
        }
    return result;
}

double meanError(const cv::Mat& estimate, const cv::Mat& truth)
{
    cv::Mat a, b;
    estimate.convertTo(a, CV_64F);
    truth.convertTo(b, CV_64F);
    return cv::mean(cv::abs(a - b))[0];
}

// A disparity map with 30 % and 50 % zero holes and speckle, filled with
// -d keep -iv 0 guided by its photo: a 16-bit grey map of input values, no
// hole left where the window held a valid pixel, and closer to the truth than
// a plain median over the valid pixels of the same windows. Radius 0 returns
// the input exactly.
TEST_F(CliFilesTest, DisparityHolesAreFilledFromTheGuide)
{
    const Scene scene = depthScene(72, 96);
    write("photo.png", scene.photo);
    for (const double holes : {0.3, 0.5}) {
        const cv::Mat measured = measuredDisparity(scene.truth, holes, holes < 0.4 ? 1u : 2u);
        write("disparity.png", measured);
        const std::string shown = std::to_string(holes);
        const cv::Mat filled = filtered(
            {"-i", "disparity.png", "-d", "keep", "-iv", "0", "-f", "photo.png", "-r", "4"}, "out.png");
        ASSERT_EQ(filled.type(), CV_16UC1) << shown;
        ASSERT_EQ(filled.size(), measured.size()) << shown;

        const std::set<double> in = valuesOf(measured), out = valuesOf(filled);
        EXPECT_TRUE(std::includes(in.begin(), in.end(), out.begin(), out.end())) << shown;
        // Every window of radius 4 here holds a valid pixel, and exp weights
        // between these colours are all positive.
        cv::Mat validNearby;
        cv::dilate(measured != 0, validNearby, cv::Mat::ones(9, 9, CV_8U));
        ASSERT_EQ(cv::countNonZero(validNearby == 0), 0) << shown;
        EXPECT_EQ(cv::countNonZero(filled == 0), 0) << shown;

        const double error = meanError(filled, scene.truth);
        const double baseline = meanError(plainValidMedian(measured, 4), scene.truth);
        EXPECT_LT(error, baseline) << shown;
        RecordProperty("meanError" + std::to_string(static_cast<int>(holes * 100)),
                       std::to_string(error) + " against " + std::to_string(baseline));

        const cv::Mat same = filtered(
            {"-i", "disparity.png", "-d", "keep", "-iv", "0", "-f", "photo.png", "-r", "0"}, "out.png");
        EXPECT_TRUE(sameBits(same, measured)) << shown;
    }
}

// -iv marks pixels whose every channel holds the value (in the file's units),
// -m pixels whose mask is zero; with both, a pixel is valid only where both
// say so. Each run matches the library given the mask the fixture was made
// with.
TEST_F(CliFilesTest, InvalidValueAndMaskMarkThePixelsThatDoNotVote)
{
    const int rows = 24, cols = 20;
    cv::Mat grey16 = storedImage(rows, cols, CV_16UC1, 21) / 8 + 100;
    cv::Mat colour = storedImage(rows, cols, CV_8UC3, 22);
    cv::Mat floats = storedImage(rows, cols, CV_32FC1, 23);
    cv::Mat holes(rows, cols, CV_8U), masked(rows, cols, CV_8U);
    cv::RNG rng(24);
    rng.fill(holes, cv::RNG::UNIFORM, 0, 4); // a quarter of the pixels are holes (0)
    rng.fill(masked, cv::RNG::UNIFORM, 0, 5);
    const cv::Mat isHole = holes == 0, isMasked = masked == 0;
    grey16.setTo(7, isHole);
    colour.setTo(cv::Scalar(0, 0, 0), isHole);
    colour.setTo(cv::Scalar(0, 9, 0), isMasked & ~isHole); // not every channel 0: valid for -iv 0
    cv::Mat floatsNan = floats.clone();
    floatsNan.setTo(std::numeric_limits<float>::quiet_NaN(), isHole);
    floatsNan.setTo(-std::numeric_limits<float>::infinity(), isMasked & ~isHole);
    cv::Mat floatsMinus = floats.clone();
    floatsMinus.setTo(-1.5, isHole);
    write("grey16.png", grey16);
    write("colour.png", colour);
    write("nan.tif", floatsNan);
    write("minus.pfm", floatsMinus);
    write("mask.png", masked); // non-zero where valid
    write("ones.png", cv::Mat(rows, cols, CV_8U, cv::Scalar(1)));
    cv::Mat mask16(rows, cols, CV_16U, cv::Scalar(0));
    mask16.setTo(1, masked != 0); // a 16-bit mask keeps its small values
    write("mask16.png", mask16);
    // Valid pixels with one channel at 1, which a grey conversion rounds to 0;
    // the same with an alpha channel that is opaque everywhere, which must not
    // make the masked pixels valid.
    cv::Mat maskColour(rows, cols, CV_8UC3, cv::Scalar::all(0));
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x)
            if (masked.at<std::uint8_t>(y, x) != 0)
                maskColour.at<cv::Vec3b>(y, x)[(x + y) % 3] = 1;
    write("maskColour.png", maskColour);
    cv::Mat maskAlpha;
    cv::cvtColor(maskColour, maskAlpha, cv::COLOR_BGR2BGRA);
    write("maskAlpha.png", maskAlpha);
    const cv::Mat guide = storedImage(rows, cols, CV_8UC1, 25);
    write("guide.png", guide);

    cv::Mat grey16f;
    grey16.convertTo(grey16f, CV_32F);
    const cv::Mat all = cv::Mat(rows, cols, CV_8U, cv::Scalar(255));
    struct Case {
        std::vector<std::string> args;
        cv::Mat input; // as the filter takes it
        cv::Mat valid;
        int nI;
        int storedDepth;
    };
    const Case cases[] = {
        {{"-i", "grey16.png", "-d", "keep", "-iv", "7"}, grey16f, ~isHole, 65536, CV_16U},
        {{"-i", "grey16.png", "-d", "keep", "-m", "mask.png"}, grey16f, ~isMasked, 65536, CV_16U},
        {{"-i", "grey16.png", "-d", "keep", "-m", "mask16.png"}, grey16f, ~isMasked, 65536, CV_16U},
        {{"-i", "grey16.png", "-d", "keep", "-m", "maskColour.png"}, grey16f, ~isMasked, 65536, CV_16U},
        {{"-i", "grey16.png", "-d", "keep", "-m", "maskAlpha.png"}, grey16f, ~isMasked, 65536, CV_16U},
        {{"-i", "grey16.png", "-d", "keep", "-iv", "7", "-m", "mask.png"},
         grey16f,
         ~isHole & ~isMasked,
         65536,
         CV_16U},
        {{"-i", "colour.png", "-iv", "0"}, colour, ~isHole, 256, CV_8U},
        {{"-i", "colour.png", "-d", "keep", "-iv", "0", "-m", "mask.png"},
         colour,
         ~isHole & ~isMasked,
         256,
         CV_8U},
        {{"-i", "nan.tif", "-d", "keep", "-iv", "nan"}, floatsNan, ~isHole & ~isMasked, 256, CV_32F},
        {{"-i", "nan.tif", "-d", "keep", "-iv", "NaN", "-nI", "40"},
         floatsNan,
         ~isHole & ~isMasked,
         40,
         CV_32F},
        {{"-i", "minus.pfm", "-d", "keep", "-iv", "-1.5"}, floatsMinus, ~isHole, 256, CV_32F},
        {{"-i", "minus.pfm", "-d", "keep", "-m", "ones.png"}, floatsMinus, all, 256, CV_32F},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-f", "guide.png", "-r", "2"});
        std::string shown;
        for (const std::string& a : c.args)
            shown += a + " ";
        const std::string output = c.storedDepth == CV_32F ? "out.tif" : "out.png";
        const cv::Mat written = filtered(args, output);
        cv::Mat expected =
            weightedMedianFilter(c.input, guide, c.valid, 2, c.nI, 256, 25.5f, 1, "exp", nullptr);
        expected.convertTo(expected, c.storedDepth);
        EXPECT_TRUE(sameBits(written, expected)) << shown;
        // Where every value is finite, the same run without the mask differs.
        if (c.valid.data != all.data && cv::checkRange(c.input)) {
            cv::Mat unmasked = weightedMedianFilter(c.input, guide, 2, c.nI, 256, 25.5f, 1, "exp", nullptr);
            unmasked.convertTo(unmasked, c.storedDepth);
            EXPECT_FALSE(sameBits(written, unmasked)) << shown << ": the mask must matter";
        }
    }
}

// Values and masks that cannot mean what they say are refused by name.
TEST_F(CliFilesTest, InvalidValueAndMaskRefusals)
{
    write("in.png", storedImage(10, 12, CV_8UC3, 26));
    write("in16.png", storedImage(10, 12, CV_16UC1, 27));
    cv::Mat withNan = storedImage(10, 12, CV_32FC1, 28);
    withNan.at<float>(3, 4) = std::numeric_limits<float>::quiet_NaN();
    write("nan.tif", withNan);
    write("small.png", storedImage(12, 10, CV_8UC1, 29));
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {{"-i", "in.png", "-iv", "256"}, {"-iv", "256", "8-bit", "0 to 255", "-d 8"}},
        {{"-i", "in.png", "-iv", "-1"}, {"-iv", "-1", "8-bit"}},
        {{"-i", "in16.png", "-d", "keep", "-iv", "2.5"}, {"-iv", "2.5", "16-bit", "0 to 65535"}},
        {{"-i", "in16.png", "-d", "keep", "-iv", "nan"}, {"-iv nan", "float", "16-bit"}},
        {{"-i", "in.png", "-iv", "zero"}, {"-iv", "zero", "not a number"}},
        {{"-i", "in.png", "-iv", "5px"}, {"-iv", "5px"}},
        {{"-i", "in.png", "-iv", ""}, {"-iv"}},
        {{"-i", "in.png", "-m", "missing.png"}, {"mask image", "missing.png"}},
        {{"-i", "in.png", "-m", "small.png"}, {"mask image is 10x12", "12x10"}},
        {{"-i", "nan.tif", "-d", "keep"}, {"NaN"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-o", "out.tif"});
        const RunResult result = run(args);
        EXPECT_EQ(result.status, 1) << c.args[1] << " " << c.args[3];
        EXPECT_NE(result.out.find("Invalid input."), std::string::npos) << c.args[3];
        EXPECT_EQ(count(result.err, "\n"), 1) << result.err;
        for (const std::string& name : c.names)
            EXPECT_NE(result.err.find(name), std::string::npos) << c.args[3] << ": " << result.err;
        EXPECT_FALSE(fs::exists(dir / "out.tif")) << c.args[3];
    }
}

// The notices where a depth map is ruined silently: one line on standard
// error each, the output as without them; a float file that -d 8 cannot read
// is refused with a message naming -d keep.
TEST_F(CliFilesTest, WarningsWhereADepthMapIsRuinedSilently)
{
    write("map16.png", storedImage(12, 14, CV_16UC1, 41));
    write("mapf.tif", storedImage(12, 14, CV_32FC1, 42));
    write("photo.png", storedImage(12, 14, CV_8UC3, 43));
    const std::string selfGuide =
        " without -f: the image guides itself, and a photo guide (-f) is what fills holes "
        "along its edges\n";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{"-i", "map16.png", "-d", "keep", "-iv", "0", "-f", "photo.png"}, ""},
        {{"-i", "map16.png", "-d", "keep", "-iv", "0"}, "tarsel: warning: -iv" + selfGuide},
        {{"-i", "map16.png", "-d", "keep", "-m", "photo.png"}, "tarsel: warning: -m" + selfGuide},
        {{"-i", "mapf.tif", "-d", "keep"}, ""},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-r", "2", "-o", "out.png"});
        if (c.args[0] == "-i" && c.args[1] == "mapf.tif")
            args.back() = "out.tif";
        const RunResult result = run(args);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, c.err) << c.args.back();
    }
    // -d 8 on a float file that its decoder cannot read as 8 bits.
    const RunResult refused = run({"-i", "mapf.tif", "-r", "2", "-o", "out.png"});
    if (refused.status != 0) {
        EXPECT_NE(refused.err.find("32-bit float data, which -d 8 cannot read: give -d keep"),
                  std::string::npos)
            << refused.err;
    } else {
        EXPECT_NE(refused.err.find("32-bit float data, which -d 8 cuts to 8-bit colour: give -d keep"),
                  std::string::npos)
            << refused.err;
    }
}

// -c reads a grey confidence image, as -m reads a mask: the tool's output is
// the library's with that confidence, a map of 0 and 255 gives -m's bits, and
// a confidence image of another size is refused by name.
TEST_F(CliFilesTest, ConfidenceImageWeighsTheVotes)
{
    const int rows = 22, cols = 26;
    const cv::Mat input = storedImage(rows, cols, CV_16UC1, 31) / 16;
    const cv::Mat guide = storedImage(rows, cols, CV_8UC1, 32);
    cv::Mat confidence(rows, cols, CV_8U);
    cv::RNG rng(33);
    rng.fill(confidence, cv::RNG::UNIFORM, 0, 256);
    confidence.setTo(0, confidence < 40); // holes
    const cv::Mat binary = (confidence > 150) & 255;
    write("in.png", input);
    write("guide.png", guide);
    write("confidence.png", confidence);
    write("binary.png", binary);
    write("small.png", cv::Mat(rows - 1, cols, CV_8U, cv::Scalar(255)));

    tarsel::Options options;
    options.radius = 3;
    options.intensityLevels = tarsel::IntensityLevels::exactLevels();
    options.confidence = confidence;
    const cv::Mat expected = tarsel::filter(input, guide, options);
    const std::vector<std::string> common = {"-i", "in.png", "-f", "guide.png", "-d", "keep", "-r", "3"};
    std::vector<std::string> args = common;
    args.insert(args.end(), {"-c", "confidence.png"});
    EXPECT_TRUE(sameBits(filtered(args, "out.png"), expected));
    options.confidence = cv::Mat();
    options.mask = confidence;
    EXPECT_FALSE(sameBits(tarsel::filter(input, guide, options), expected)) << "the confidence must matter";

    args = common;
    args.insert(args.end(), {"-c", "binary.png"});
    std::vector<std::string> masked = common;
    masked.insert(masked.end(), {"-m", "binary.png"});
    EXPECT_TRUE(sameBits(filtered(args, "a.png"), filtered(masked, "b.png")));

    args = common;
    args.insert(args.end(), {"-c", "small.png"});
    const RunResult refused = run(args);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("confidence image"), std::string::npos) << refused.err;
}
