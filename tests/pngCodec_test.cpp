// The tool's own PNG reader and writer against OpenCV's: every kind of PNG
// file in each of the tool's read modes, pixel for pixel and type for type; the
// files it must leave to OpenCV (and that the tool then reads as OpenCV does);
// and the writer's bytes against cv::imencode. Then the tool itself, which
// reads and writes PNG files without OpenCV's codecs module and names the
// module when another format needs it.
#include "engineFixtures.h"
#include "imageFiles.h"
#include "pngCodec.h"
#include "testSupport.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<unsigned char>;

void append(Bytes& to, const Bytes& from)
{
    to.insert(to.end(), from.begin(), from.end());
}

Bytes be32(std::uint32_t v)
{
    return {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
            static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
}

Bytes text(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

Bytes chunk(const std::string& type, const Bytes& data)
{
    Bytes out = be32(static_cast<std::uint32_t>(data.size()));
    Bytes body = text(type);
    append(body, data);
    append(out, body);
    append(out, be32(static_cast<std::uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size())))));
    return out;
}

Bytes compressed(const Bytes& data)
{
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    Bytes out(size);
    EXPECT_EQ(compress(out.data(), &size, data.data(), static_cast<uLong>(data.size())), Z_OK);
    out.resize(size);
    return out;
}

Bytes randomBytes(std::size_t n, cv::RNG& rng)
{
    Bytes out(n);
    for (unsigned char& b : out)
        b = static_cast<unsigned char>(rng.uniform(0, 256));
    return out;
}

// A small ICC profile that libpng accepts without a warning: the header of a
// display profile in the PNG's colour space and no tags. Its random tail keeps
// the compressed chunk from being so short that libpng calls it truncated.
Bytes iccChunk(bool colour)
{
    cv::RNG rng(11);
    Bytes profile(132, 0);
    append(profile, randomBytes(64, rng));
    const Bytes size = be32(static_cast<std::uint32_t>(profile.size()));
    std::copy(size.begin(), size.end(), profile.begin());
    const std::string fields[] = {"\x02\x10\x00\x00", "mntr", colour ? "RGB " : "GRAY", "XYZ "};
    for (int i = 0; i < 4; ++i)
        std::copy(fields[i].begin(), fields[i].begin() + 4, profile.begin() + 8 + 4 * i);
    std::copy_n("acsp", 4, profile.begin() + 36);
    const Bytes d50[] = {be32(0xF6D6), be32(0x10000), be32(0xD32D)}; // the PCS illuminant
    for (int i = 0; i < 3; ++i)
        std::copy(d50[i].begin(), d50[i].end(), profile.begin() + 68 + 4 * i);
    Bytes data = text("profile");
    append(data, {0, 0});
    append(data, compressed(profile));
    return chunk("iCCP", data);
}

// What goes into a file beyond its pixels, and how it is damaged.
enum class Extra {
    none,
    gamma,      // gAMA of 1.0, which makes libpng's grey conversion go through its gamma tables
    gamma045,   // gAMA of 1/2.2
    srgb,       // sRGB
    icc,        // a valid iCCP
    badIcc,     // an iCCP that libpng warns about
    texts,      // tEXt before the pixels, zTXt and iTXt after them
    metadata,   // pHYs, tIME, cHRM and sBIT
    background, // bKGD (and hIST for a palette)
    exif,       // eXIf with an orientation, which OpenCV applies
    animation,  // APNG's acTL
    privateChunk,
    trailing,    // bytes after IEND
    truncated,   // cut inside IDAT
    badCrc,      // a wrong CRC on IDAT
    badTextCrc,  // a wrong CRC on an ancillary chunk, which libpng only warns about
    badTailCrc,  // the same after the pixels
    corruptData, // IDAT that does not inflate
};

struct Variant {
    const char* name;
    int bitDepth;
    int colourType; // 0 grey, 2 RGB, 3 palette, 4 grey and alpha, 6 RGBA
    bool transparency;
    bool interlaced;
    Extra extra;
    bool taken; // whether the tool's reader vouches for it
    int width = 23, height = 17;
};

int channelsOf(int colourType)
{
    switch (colourType) {
    case 2:
        return 3;
    case 4:
        return 2;
    case 6:
        return 4;
    default:
        return 1;
    }
}

// Rows of random bytes, each behind a random filter type: every byte string
// is valid data under every filter. With a tRNS key the samples are 6 and 7
// (and no filter), so that the key (all sevens) matches many pixels.
Bytes imageData(const Variant& v, cv::RNG& rng)
{
    const int bits = v.bitDepth * channelsOf(v.colourType);
    auto rows = [&](int width, int height, Bytes& out) {
        const std::size_t rowBytes = (static_cast<std::size_t>(width) * bits + 7) / 8;
        for (int y = 0; y < height && width > 0; ++y) {
            const bool keyed = v.transparency && v.colourType != 3;
            out.push_back(static_cast<unsigned char>(keyed ? 0 : rng.uniform(0, 5)));
            for (std::size_t x = 0; x < rowBytes; ++x)
                out.push_back(static_cast<unsigned char>(keyed ? rng.uniform(6, 8) : rng.uniform(0, 256)));
        }
    };
    Bytes raw;
    if (!v.interlaced) {
        rows(v.width, v.height, raw);
        return raw;
    }
    const int pass[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                            {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    for (const auto& p : pass)
        rows((v.width - p[0] + p[2] - 1) / p[2], (v.height - p[1] + p[3] - 1) / p[3], raw);
    return raw;
}

Bytes pngFile(const Variant& v)
{
    cv::RNG rng(static_cast<std::uint64_t>(v.bitDepth * 131 + v.colourType * 17 + (v.interlaced ? 5 : 0)) +
                1);
    const bool colour = (v.colourType & 2) != 0;
    Bytes file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    Bytes header = be32(static_cast<std::uint32_t>(v.width));
    append(header, be32(static_cast<std::uint32_t>(v.height)));
    append(header, {static_cast<unsigned char>(v.bitDepth), static_cast<unsigned char>(v.colourType), 0, 0,
                    static_cast<unsigned char>(v.interlaced ? 1 : 0)});
    append(file, chunk("IHDR", header));

    switch (v.extra) {
    case Extra::gamma:
        append(file, chunk("gAMA", be32(100000)));
        break;
    case Extra::gamma045:
        append(file, chunk("gAMA", be32(45455)));
        break;
    case Extra::srgb:
        append(file, chunk("sRGB", {0}));
        break;
    case Extra::icc:
        append(file, iccChunk(colour));
        break;
    case Extra::badIcc:
        append(file, chunk("iCCP", [] {
                   Bytes data = text("bad");
                   append(data, {0, 0});
                   append(data, compressed(Bytes(40, 0)));
                   return data;
               }()));
        break;
    case Extra::texts:
        append(file, chunk("tEXt", text(std::string("Comment\0a file", 14))));
        break;
    case Extra::metadata: {
        Bytes phys = be32(2835);
        append(phys, be32(2835));
        phys.push_back(1);
        append(file, chunk("pHYs", phys));
        append(file, chunk("tIME", {0x07, 0xea, 12, 20, 19, 30, 0}));
        Bytes chrm;
        for (std::uint32_t value : {31270u, 32900u, 64000u, 33000u, 30000u, 60000u, 15000u, 6000u})
            append(chrm, be32(value));
        append(file, chunk("cHRM", chrm));
        append(file,
               chunk("sBIT", Bytes(static_cast<std::size_t>(v.colourType == 3 ? 3 : channelsOf(v.colourType)),
                                   static_cast<unsigned char>(v.colourType == 3 ? 8 : v.bitDepth - 1))));
        break;
    }
    case Extra::exif:
        append(file, chunk("eXIf", {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 1, 0x12, 0,
                                    3,   0,   0, 0,  1, 0, 6, 0, 0, 0, 0, 0,    0}));
        break;
    case Extra::animation:
        append(file, chunk("acTL", {0, 0, 0, 1, 0, 0, 0, 0}));
        break;
    case Extra::privateChunk:
        append(file, chunk("prVt", text("own data")));
        break;
    default:
        break;
    }

    const int paletteSize = v.colourType == 3 ? 1 << v.bitDepth : 0;
    if (v.colourType == 3)
        append(file, chunk("PLTE", randomBytes(static_cast<std::size_t>(3 * paletteSize), rng)));
    if (v.transparency) {
        if (v.colourType == 3)
            append(file, chunk("tRNS", randomBytes(static_cast<std::size_t>(paletteSize / 2 + 1), rng)));
        else if (v.colourType == 0)
            append(file, chunk("tRNS", v.bitDepth == 16 ? Bytes{7, 7}
                                       : v.bitDepth == 8
                                           ? Bytes{0, 7}
                                           : Bytes{0, static_cast<unsigned char>((1 << v.bitDepth) - 1)}));
        else
            append(file, chunk("tRNS", {0, 7, 0, 7, 0, 7}));
    }
    if (v.extra == Extra::background) {
        if (v.colourType == 3) {
            append(file, chunk("bKGD", {1}));
            append(file, chunk("hIST", Bytes(static_cast<std::size_t>(2 * paletteSize), 3)));
        } else {
            append(file, chunk("bKGD", Bytes(colour ? 6 : 2, 1)));
        }
    }
    Bytes damagedText = chunk("tEXt", text(std::string("Comment\0damaged", 15)));
    damagedText.back() ^= 0x55;
    if (v.extra == Extra::badTextCrc)
        append(file, damagedText);

    Bytes data = compressed(imageData(v, rng));
    if (v.extra == Extra::corruptData)
        data[data.size() - 3] ^= 0xff; // the Adler-32 check of the zlib stream
    Bytes idat = chunk("IDAT", data);
    if (v.extra == Extra::badCrc)
        idat.back() ^= 0x01;
    if (v.extra == Extra::truncated)
        idat.resize(idat.size() / 2);
    append(file, idat);
    if (v.extra == Extra::truncated)
        return file;
    if (v.extra == Extra::texts) {
        Bytes z = text("Title");
        append(z, {0, 0});
        append(z, compressed(text("compressed text")));
        append(file, chunk("zTXt", z));
        Bytes i = text("Author");
        append(i, {0, 0, 0, 'e', 'n', 0, 'A', 'u', 't', 'h', 'o', 'r', 0});
        append(i, text("someone"));
        append(file, chunk("iTXt", i));
    }
    if (v.extra == Extra::badTailCrc)
        append(file, damagedText);
    append(file, chunk("IEND", {}));
    if (v.extra == Extra::trailing)
        append(file, text("and more"));
    return file;
}

const Variant kVariants[] = {
    // name, bits, colour type, tRNS, interlaced, extra, taken
    {"grey1", 1, 0, false, false, Extra::none, true},
    {"grey2", 2, 0, false, false, Extra::none, true},
    {"grey4", 4, 0, false, false, Extra::none, true},
    {"grey8", 8, 0, false, false, Extra::none, true},
    {"grey16", 16, 0, false, false, Extra::none, true},
    {"greyAlpha8", 8, 4, false, false, Extra::none, true},
    {"greyAlpha16", 16, 4, false, false, Extra::none, true},
    {"rgb8", 8, 2, false, false, Extra::none, true},
    {"rgb16", 16, 2, false, false, Extra::none, true},
    {"rgba8", 8, 6, false, false, Extra::none, true},
    {"rgba16", 16, 6, false, false, Extra::none, true},
    {"palette8", 8, 3, false, false, Extra::none, true},
    {"palette4", 4, 3, false, false, Extra::none, true},
    {"palette8Trns", 8, 3, true, false, Extra::none, true},
    {"palette1Trns", 1, 3, true, false, Extra::none, true},
    {"grey8Trns", 8, 0, true, false, Extra::none, true},
    {"grey2Trns", 2, 0, true, false, Extra::none, true},
    {"grey16Trns", 16, 0, true, false, Extra::none, true},
    {"rgb8Trns", 8, 2, true, false, Extra::none, true},
    {"rgb16Trns", 16, 2, true, false, Extra::none, true},
    {"rgb8Interlaced", 8, 2, false, true, Extra::none, true},
    {"grey4Interlaced", 4, 0, false, true, Extra::none, true},
    {"rgba16Interlaced", 16, 6, false, true, Extra::none, true},
    {"palette2Interlaced", 2, 3, false, true, Extra::none, true},
    {"tinyInterlaced", 8, 2, false, true, Extra::none, true, 3, 2},
    {"wideRow", 8, 2, false, false, Extra::none, true, 3001, 2},
    {"onePixel", 16, 4, false, false, Extra::none, true, 1, 1},
    {"rgb8Gamma", 8, 2, false, false, Extra::gamma, true},
    {"rgb8Gamma045", 8, 2, false, false, Extra::gamma045, true},
    {"rgb16Gamma045", 16, 2, false, false, Extra::gamma045, true},
    {"rgba16Gamma", 16, 6, false, false, Extra::gamma, true},
    {"grey8Gamma045", 8, 0, false, false, Extra::gamma045, true},
    {"palette8Gamma045", 8, 3, true, false, Extra::gamma045, true},
    {"rgb8Srgb", 8, 2, false, false, Extra::srgb, true},
    {"rgb8Icc", 8, 2, false, false, Extra::icc, true},
    {"grey16Icc", 16, 0, false, false, Extra::icc, true},
    {"rgb8Texts", 8, 2, false, false, Extra::texts, true},
    {"rgba8Metadata", 8, 6, false, false, Extra::metadata, true},
    {"palette4Metadata", 4, 3, false, false, Extra::metadata, true},
    {"rgb16Background", 16, 2, false, false, Extra::background, true},
    {"palette8Background", 8, 3, false, false, Extra::background, true},
    // Left to OpenCV.
    {"rgb8BadIcc", 8, 2, false, false, Extra::badIcc, false},
    {"rgb8Exif", 8, 2, false, false, Extra::exif, false},
    {"grey8Exif", 8, 0, false, false, Extra::exif, false},
    {"rgb8Animation", 8, 2, false, false, Extra::animation, false},
    {"rgb8Private", 8, 2, false, false, Extra::privateChunk, false},
    {"rgb8Trailing", 8, 2, false, false, Extra::trailing, false},
    {"rgb8Truncated", 8, 2, false, false, Extra::truncated, false},
    {"rgb8BadCrc", 8, 2, false, false, Extra::badCrc, false},
    {"rgb8BadTextCrc", 8, 2, false, false, Extra::badTextCrc, false},
    {"rgb8BadTailCrc", 8, 2, false, false, Extra::badTailCrc, false},
    {"rgb8CorruptData", 8, 2, false, false, Extra::corruptData, false},
};

const int kModes[] = {cv::IMREAD_COLOR, cv::IMREAD_UNCHANGED, cv::IMREAD_GRAYSCALE | cv::IMREAD_ANYDEPTH,
                      cv::IMREAD_ANYCOLOR | cv::IMREAD_ANYDEPTH};

class PngCodecTest : public testSupport::FolderTest {
  protected:
    PngCodecTest() : FolderTest("tarsel-png") {}
};

TEST_F(PngCodecTest, ReadsEveryKindOfFileAsOpenCvDoes)
{
    for (const Variant& v : kVariants) {
        const Bytes file = pngFile(v);
        const fs::path path = dir / (std::string(v.name) + ".png");
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
        for (const int mode : kModes) {
            SCOPED_TRACE(std::string(v.name) + ", mode " + std::to_string(mode));
            const cv::Mat theirs = cv::imdecode(file, mode);
            cv::Mat ours;
            EXPECT_EQ(tarselTool::pngCodec::decode(file, mode, ours), v.taken);
            if (v.taken) {
                ASSERT_FALSE(theirs.empty());
                EXPECT_TRUE(testSupport::sameBits(ours, theirs))
                    << "type " << ours.type() << " against " << theirs.type();
            } else {
                EXPECT_TRUE(ours.empty());
            }
        }
        // The tool's reads, whichever codec serves them, give what imread gives;
        // for damaged files that may be nothing.
        const struct {
            cv::Mat (*read)(const std::string&);
            int mode;
        } reads[] = {{tarselTool::readColourImage, cv::IMREAD_COLOR},
                     {tarselTool::readStoredImage, cv::IMREAD_UNCHANGED},
                     {tarselTool::readGreyImage, cv::IMREAD_GRAYSCALE | cv::IMREAD_ANYDEPTH}};
        for (const auto& r : reads) {
            SCOPED_TRACE(std::string(v.name) + ", the tool's read in mode " + std::to_string(r.mode));
            cv::Mat expected;
            try {
                expected = cv::imread(path.string(), r.mode);
            } catch (const cv::Exception&) {
            }
            const cv::Mat read = r.read(path.string());
            EXPECT_EQ(read.empty(), expected.empty());
            if (!expected.empty()) {
                EXPECT_TRUE(testSupport::sameBits(read, expected));
            }
        }
    }
}

TEST_F(PngCodecTest, LeavesOtherModesAndChangedLimitsToOpenCv)
{
    const Bytes file = pngFile(kVariants[7]); // rgb8
    cv::Mat image;
    for (const int mode :
         std::vector<int>{cv::IMREAD_GRAYSCALE, cv::IMREAD_ANYCOLOR, cv::IMREAD_REDUCED_COLOR_2,
                          cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION})
        EXPECT_FALSE(tarselTool::pngCodec::decode(file, mode, image)) << mode;
    // OpenCV's limits on the size of an image may be set in the environment.
    for (const char* limit : {"OPENCV_IO_MAX_IMAGE_PIXELS", "OPENCV_IO_MAX_IMAGE_WIDTH"}) {
        ASSERT_EQ(setenv(limit, "100", 1), 0);
        EXPECT_FALSE(tarselTool::pngCodec::decode(file, cv::IMREAD_COLOR, image)) << limit;
        unsetenv(limit);
    }
    EXPECT_TRUE(image.empty());
    EXPECT_TRUE(tarselTool::pngCodec::decode(file, cv::IMREAD_COLOR, image));
}

cv::Mat contentOf(int kind, cv::Size size, int type)
{
    cv::Mat image(size, type);
    const double top = CV_MAT_DEPTH(type) == CV_16U ? 65536.0 : 256.0;
    cv::RNG rng(static_cast<std::uint64_t>(type * 7 + size.width));
    switch (kind) {
    case 0: // noise: nothing for the filter or zlib to find
        rng.fill(image, cv::RNG::UNIFORM, 0.0, top);
        break;
    case 1: // flat: long runs for the run-length strategy
        image.setTo(cv::Scalar(3, 200, 90, 255));
        break;
    default: // a ramp with a little noise, as a photo's rows are
        for (int y = 0; y < size.height; ++y)
            for (int x = 0; x < size.width; ++x)
                for (int c = 0; c < image.channels(); ++c) {
                    const double value =
                        std::fmod((x * 3 + y * 5 + c * 40) * top / 997.0 + rng.uniform(0, 3), top);
                    if (image.depth() == CV_8U)
                        image.ptr<unsigned char>(y)[x * image.channels() + c] =
                            cv::saturate_cast<uchar>(value);
                    else
                        image.ptr<unsigned short>(y)[x * image.channels() + c] =
                            cv::saturate_cast<ushort>(value);
                }
        break;
    }
    return image;
}

TEST(PngCodec, WritesTheBytesOfOpenCvsEncoder)
{
    const cv::Size sizes[] = {{1, 1}, {7, 5}, {4001, 3}, {3, 300}, {257, 129}};
    for (const int type : {CV_8UC1, CV_8UC3, CV_8UC4, CV_16UC1, CV_16UC3, CV_16UC4})
        for (const cv::Size size : sizes)
            for (int kind = 0; kind < 3; ++kind) {
                SCOPED_TRACE("type " + std::to_string(type) + ", " + std::to_string(size.width) + "x" +
                             std::to_string(size.height) + ", content " + std::to_string(kind));
                const cv::Mat image = contentOf(kind, size, type);
                Bytes ours, theirs;
                ASSERT_TRUE(cv::imencode(".png", image, theirs));
                ASSERT_TRUE(tarselTool::pngCodec::encode(image, ours));
                EXPECT_TRUE(ours == theirs) << ours.size() << " bytes against " << theirs.size();
            }
    // A view into a larger image: its rows are apart in memory.
    const cv::Mat large = contentOf(2, {40, 30}, CV_16UC3);
    const cv::Mat view = large(cv::Rect(3, 4, 17, 11));
    Bytes ours, theirs;
    ASSERT_TRUE(cv::imencode(".png", view, theirs));
    ASSERT_TRUE(tarselTool::pngCodec::encode(view, ours));
    EXPECT_TRUE(ours == theirs);
}

TEST(PngCodec, LeavesOtherImagesToOpenCv)
{
    for (const int type : {CV_8UC2, CV_16UC2, CV_16SC1, CV_32FC1, CV_32FC3, CV_8SC3}) {
        Bytes bytes = {1, 2, 3};
        EXPECT_FALSE(tarselTool::pngCodec::encode(cv::Mat(4, 4, type, cv::Scalar::all(1)), bytes)) << type;
        EXPECT_TRUE(bytes.empty());
    }
    Bytes bytes;
    EXPECT_FALSE(tarselTool::pngCodec::encode(cv::Mat(), bytes));
}

// The tool without its codecs module beside it: PNG files in and out need
// nothing of imgcodecs; another format names the module it could not load.
TEST_F(PngCodecTest, TheToolReadsAndWritesPngFilesWithoutOpenCvsCodecs)
{
    const fs::path alone = dir / "alone";
    fs::create_directory(alone);
    fs::copy_file(TARSEL_BINARY, alone / "tarsel");
    ASSERT_TRUE(cv::imwrite((dir / "in.png").string(), testSupport::randomImage(20, 24, CV_8UC3, 3)));
    ASSERT_TRUE(cv::imwrite((dir / "guide.png").string(), testSupport::randomImage(20, 24, CV_8UC1, 4)));
    ASSERT_TRUE(cv::imwrite((dir / "in.bmp").string(), testSupport::randomImage(20, 24, CV_8UC3, 3)));

    const std::vector<std::string> args = {"-i", "in.png", "-f", "guide.png", "-r", "2", "-o"};
    auto with = [](std::vector<std::string> a, const std::string& last) {
        a.push_back(last);
        return a;
    };
    const testSupport::RunResult linked = testSupport::runTool(dir, with(args, "linked.png"));
    ASSERT_EQ(linked.status, 0) << linked.err;
    const testSupport::RunResult loaded =
        testSupport::runTool(dir, with(args, "alone.png"), 0, (alone / "tarsel").string());
    ASSERT_EQ(loaded.status, 0) << loaded.err;
    EXPECT_EQ(testSupport::readFile(dir / "alone.png"), testSupport::readFile(dir / "linked.png"));

    const testSupport::RunResult bmp = testSupport::runTool(dir, {"-i", "in.bmp", "-r", "2", "-o", "out.png"},
                                                            0, (alone / "tarsel").string());
    EXPECT_EQ(bmp.status, 1);
    EXPECT_NE(
        bmp.err.find("cannot load OpenCV's image codecs from \"" + (alone / TARSEL_CODECS_MODULE).string()),
        std::string::npos)
        << bmp.err;
    EXPECT_FALSE(fs::exists(dir / "out.png"));
}

} // namespace
