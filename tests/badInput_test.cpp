// Bad input through the real binary, one table of cases. Every case runs in a
// folder that already holds an output (out.png) and other files, and must end
// with status 1, its message (the usage text after "Invalid input." on
// standard output, or none for a failed write; one line naming the problem on
// standard error), and the folder exactly as it was: no output created, no
// temporary file left, the existing output's bytes intact.
#include "headerFixtures.h"
#include "testSupport.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

using testSupport::readFile;
using testSupport::RunResult;
using testSupport::runTool;

// Every entry below folder by relative path: a file's bytes, "/" for a folder,
// "|" for anything else (a FIFO, which a read would wait on).
std::map<std::string, std::string> contents(const fs::path& folder)
{
    std::map<std::string, std::string> all;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        all[fs::relative(entry.path(), folder).string()] = entry.is_directory()      ? std::string("/")
                                                           : entry.is_regular_file() ? readFile(entry.path())
                                                                                     : std::string("|");
    return all;
}

std::uint32_t crc32(const std::string& bytes)
{
    std::uint32_t crc = 0xffffffffu;
    for (const char c : bytes) {
        crc ^= static_cast<std::uint8_t>(c);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

std::string bigEndian(std::uint32_t v)
{
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}

// A PNG that is a signature and a header claiming width x height 8-bit RGB,
// and nothing else.
std::string pngHeaderOnly(std::uint32_t width, std::uint32_t height)
{
    const std::string body =
        "IHDR" + bigEndian(width) + bigEndian(height) + std::string("\x08\x02\x00\x00\x00", 5);
    return std::string("\x89PNG\r\n\x1a\n", 8) + bigEndian(13) + body + bigEndian(crc32(body));
}

class BadInputTest : public testSupport::FolderTest {
  protected:
    BadInputTest() : FolderTest("tarsel-bad-input") {}
    void SetUp() override
    {
        FolderTest::SetUp();
        if (HasFatalFailure())
            return;

        std::vector<std::uint8_t> png;
        ASSERT_TRUE(cv::imencode(".png", testSupport::randomImage(10, 12, CV_8UC3, 1), png));
        const std::string bytes(png.begin(), png.end());
        std::string damaged = bytes;
        for (std::size_t i = 100; i < 160; ++i) // inside the image data
            damaged[i] = static_cast<char>(damaged[i] ^ 0x5a);

        ASSERT_TRUE(cv::imwrite((dir / "in.png").string(), testSupport::randomImage(10, 12, CV_8UC3, 2)));
        ASSERT_TRUE(cv::imwrite((dir / "grey.png").string(), testSupport::randomImage(10, 12, CV_8UC1, 3)));
        ASSERT_TRUE(cv::imwrite((dir / "small.png").string(), testSupport::randomImage(4, 5, CV_8UC3, 4)));
        std::ofstream(dir / "notimage.png") << "not a picture";
        std::ofstream(dir / "empty.png");
        std::ofstream(dir / "truncated.png", std::ios::binary) << bytes.substr(0, bytes.size() / 3);
        std::ofstream(dir / "damaged.png", std::ios::binary) << damaged;
        std::ofstream(dir / "huge.png", std::ios::binary) << pngHeaderOnly(100000, 100000);
        // Headers of every other format this build decodes, claiming more
        // pixels than OpenCV decodes; none of them is decoded.
        using namespace headerFixtures;
        std::ofstream(dir / "huge.pam", std::ios::binary) << pamHeader(40000, 40000, 3, 255);
        std::ofstream(dir / "huge.hdr", std::ios::binary) << radianceHeader(40000, 40000);
        std::ofstream(dir / "huge.ras", std::ios::binary) << sunRasterHeader(40000, 40000);
        std::ofstream(dir / "huge.exr", std::ios::binary) << exrHeader(40000, 40000);
        std::ofstream(dir / "huge.jp2", std::ios::binary) << jp2Header(40000, 40000);
        std::ofstream(dir / "huge.j2k", std::ios::binary) << jpeg2000Codestream(40000, 40000, 0, 0, 3, 8);
        // DICOM, whose decoder ends the process on a damaged file meta group.
        std::string damagedDicom = dicomFile(5, 7, "1.2.840.10008.1.2.1", true);
        damagedDicom.replace(192, 6,
                             std::string("\x02\x00\x03\x30"
                                         "8.",
                                         6));
        std::ofstream(dir / "damaged.dcm", std::ios::binary) << damagedDicom;
        std::ofstream(dir / "small.dcm", std::ios::binary) << dicomFile(5, 7, "1.2.840.10008.1.2.1", true);
        fs::create_directory(dir / "folder.png");
        std::ofstream(dir / "folder.png" / "inside") << "x";
        // No writer ever opens it: a reader that opens it waits forever.
        ASSERT_EQ(mkfifo((dir / "pipe.png").c_str(), 0600), 0);
        fs::create_symlink("pipe.png", dir / "pipe-link.png");
        const std::vector<cv::Mat> pages = {testSupport::randomImage(10, 12, CV_8UC3, 5),
                                            testSupport::randomImage(10, 12, CV_8UC3, 6),
                                            testSupport::randomImage(10, 12, CV_8UC3, 7)};
        ASSERT_TRUE(cv::imwritemulti((dir / "pages.tif").string(), pages));
        std::ofstream(dir / "out.png") << "the output of an earlier run";
        std::ofstream(dir / "out.xyz") << "an earlier file";
        // The usage text, as the tool prints it for no arguments.
        usage = runTool(dir, {}).out.substr(1);
        ASSERT_NE(usage.find("Usage:"), std::string::npos);
    }

    std::string usage;
};

struct Case {
    const char* what;
    std::vector<std::string> args;    // "-o out.png" is added where no -o is given
    bool invalidInput;                // "Invalid input." and the usage text; otherwise a failed write
    std::vector<std::string> message; // each must appear in the standard error line
};

TEST_F(BadInputTest, RefusedWithItsMessageAndNothingChanged)
{
    const Case cases[] = {
        // Files that cannot be read.
        {"missing input", {"-i", "missing.png"}, true, {"input image", "missing.png"}},
        {"a folder as input", {"-i", "folder.png"}, true, {"folder.png"}},
        {"not an image", {"-i", "notimage.png"}, true, {"notimage.png"}},
        {"empty file", {"-i", "empty.png"}, true, {"empty.png"}},
        {"truncated PNG", {"-i", "truncated.png"}, true, {"truncated.png"}},
        {"PNG with damaged data", {"-i", "damaged.png"}, true, {"damaged.png"}},
        {"PNG header claiming 100000x100000", {"-i", "huge.png"}, true, {"huge.png", "100000x100000"}},
        {"PAM header claiming 40000x40000", {"-i", "huge.pam"}, true, {"huge.pam", "40000x40000"}},
        {"HDR header claiming 40000x40000", {"-i", "huge.hdr"}, true, {"huge.hdr", "40000x40000"}},
        {"Sun raster header claiming 40000x40000", {"-i", "huge.ras"}, true, {"huge.ras", "40000x40000"}},
        {"EXR header claiming 40000x40000", {"-i", "huge.exr"}, true, {"huge.exr", "40000x40000"}},
        {"JP2 header claiming 40000x40000", {"-i", "huge.jp2"}, true, {"huge.jp2", "40000x40000"}},
        {"J2K header claiming 40000x40000", {"-i", "huge.j2k"}, true, {"huge.j2k", "40000x40000"}},
        {"DICOM file", {"-i", "small.dcm"}, true, {"input image", "small.dcm"}},
        {"damaged DICOM file", {"-i", "damaged.dcm"}, true, {"input image", "damaged.dcm"}},
        {"damaged DICOM guide",
         {"-i", "in.png", "-f", "damaged.dcm"},
         true,
         {"feature image", "damaged.dcm"}},
        {"damaged DICOM mask", {"-i", "in.png", "-m", "damaged.dcm"}, true, {"mask", "damaged.dcm"}},
        {"missing guide", {"-i", "in.png", "-f", "missing.png"}, true, {"feature image", "missing.png"}},
        {"damaged guide", {"-i", "in.png", "-f", "damaged.png"}, true, {"feature image", "damaged.png"}},
        {"missing mask", {"-i", "in.png", "-m", "missing.png"}, true, {"mask", "missing.png"}},
        // Files that are not regular files are refused before anything opens them.
        {"a FIFO as input", {"-i", "pipe.png"}, true, {"input image", "pipe.png", "FIFO"}},
        {"a link to a FIFO as input",
         {"-i", "pipe-link.png"},
         true,
         {"input image", "pipe-link.png", "FIFO"}},
        {"a FIFO as guide", {"-i", "in.png", "-f", "pipe.png"}, true, {"feature image", "pipe.png", "FIFO"}},
        {"a FIFO as mask", {"-i", "in.png", "-m", "pipe.png"}, true, {"mask image", "pipe.png", "FIFO"}},
        {"a device as input", {"-i", "/dev/zero"}, true, {"input image", "/dev/zero", "device"}},
        // A TIFF of several pages: OpenCV would read its first page alone.
        {"multi-page TIFF as input", {"-i", "pages.tif"}, true, {"input image", "pages.tif", "3 pages"}},
        {"multi-page TIFF as guide", {"-i", "in.png", "-f", "pages.tif"}, true, {"feature image", "3 pages"}},
        {"multi-page TIFF as mask", {"-i", "in.png", "-m", "pages.tif"}, true, {"mask image", "3 pages"}},
        // Sizes that do not match.
        {"guide of another size",
         {"-i", "in.png", "-f", "small.png"},
         true,
         {"feature image", "5x4", "12x10"}},
        {"mask of another size", {"-i", "in.png", "-m", "small.png"}, true, {"mask", "5x4", "12x10"}},
        // The command line.
        {"no input", {"-r", "3"}, true, {"input image"}},
        {"odd argument count", {"-i", "in.png", "-r"}, true, {"-r"}},
        {"negative radius", {"-i", "in.png", "-r", "-1"}, true, {"-1"}},
        {"radius beyond 32 bits", {"-i", "in.png", "-r", "2147483648"}, true, {"-r", "2147483648"}},
        {"passes beyond 32 bits", {"-i", "in.png", "-t", "-2147483649"}, true, {"-t"}},
        {"sigma NaN", {"-i", "in.png", "-si", "nan"}, true, {"-si"}},
        {"sigma beyond a float",
         {"-i", "in.png", "-si", "1e39"},
         true,
         {"-si", "outside the range of a float"}},
        {"no worker threads", {"-i", "in.png", "-j", "0"}, true, {"-j"}},
        {"unknown depth", {"-i", "in.png", "-d", "16"}, true, {"-d", "16"}},
        {"invalid value not a number", {"-i", "in.png", "-iv", "abc"}, true, {"-iv", "abc"}},
        {"unknown weight type", {"-i", "in.png", "-w", "gauss"}, true, {"gauss", "exp", "off"}},
        // Weights the filter refuses.
        {"inv1 with sigma 0",
         {"-i", "in.png", "-f", "grey.png", "-w", "inv1", "-si", "0"},
         true,
         {"inv1", "0"}},
        {"sums that overflow, inv1",
         {"-i", "in.png", "-f", "grey.png", "-w", "inv1", "-si", "3e-37"},
         true,
         {"inv1", "3e-37"}},
        {"sums that overflow, inv2",
         {"-i", "in.png", "-f", "grey.png", "-w", "inv2", "-si", "1e-19"},
         true,
         {"inv2", "1e-19"}},
        {"colour guide with no clusters", {"-i", "in.png", "-nF", "0"}, true, {"-nF"}},
        // Outputs that cannot be written, refused before any filtering.
        {"output in a missing folder", {"-i", "in.png", "-o", "missing/out.png"}, false, {"missing/out.png"}},
        {"output that is a folder", {"-i", "in.png", "-o", "folder.png"}, false, {"folder.png"}},
        {"output of an unknown format", {"-i", "in.png", "-o", "out.xyz"}, false, {"out.xyz", ".xyz"}},
        {"output without extension", {"-i", "in.png", "-o", "noextension"}, false, {"noextension"}},
    };
    const std::map<std::string, std::string> before = contents(dir);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = c.args;
        bool named = false;
        for (std::size_t i = 0; i + 1 < args.size(); i += 2)
            named = named || args[i] == "-o";
        if (!named && args.size() % 2 == 0)
            args.insert(args.end(), {"-o", "out.png"});
        else if (!named) // keep the odd count odd
            args.insert(args.begin(), {"-o", "out.png"});

        const RunResult result = runTool(dir, args);
        EXPECT_EQ(result.status, 1);
        if (c.invalidInput)
            EXPECT_EQ(result.out, "\n\nInvalid input.\n" + usage);
        else
            EXPECT_EQ(result.out.find("Invalid input."), std::string::npos) << result.out;
        ASSERT_FALSE(result.err.empty());
        EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << "not one line: " << result.err;
        for (const std::string& part : c.message)
            EXPECT_NE(result.err.find(part), std::string::npos) << "standard error: " << result.err;
        EXPECT_EQ(contents(dir), before) << "a file was created, changed or removed";
    }
}

// Under a limit on the address space, headers of images that fit OpenCV's
// limits but not the room left are refused before decoding, by the estimate
// of what the filter will hold for their depth and levels.
TEST_F(BadInputTest, RefusedBeforeDecodingWhenTheAddressSpaceIsTooSmall)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "no address-space limit under the address sanitizer";
#endif
    using namespace headerFixtures;
    std::ofstream(dir / "deep.pam", std::ios::binary) << pamHeader(8000, 8000, 1, 65535);
    std::ofstream(dir / "wide.hdr", std::ios::binary) << radianceHeader(12000, 8000);
    const std::vector<std::vector<std::string>> cases = {
        {"-i", "deep.pam", "-d", "keep", "-o", "out.png"},
        {"-i", "wide.hdr", "-d", "keep", "-nI", "65536", "-o", "out.pfm"},
        {"-i", "huge.png", "-r", "3", "-o", "out.png"}, // beyond OpenCV's limits, as without a limit
    };
    const std::map<std::string, std::string> before = contents(dir);
    for (const auto& args : cases) {
        SCOPED_TRACE(args[1]);
        const RunResult result = runTool(dir, args, std::uint64_t(2) << 30);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "\n\nInvalid input.\n" + usage);
        EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << "not one line: " << result.err;
        EXPECT_NE(result.err.find(args[1]), std::string::npos) << result.err;
        if (args[1] != "huge.png") {
            EXPECT_NE(result.err.find("GB is available"), std::string::npos) << result.err;
        }
        EXPECT_EQ(contents(dir), before);
    }
}

} // namespace
