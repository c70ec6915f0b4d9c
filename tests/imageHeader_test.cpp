// The header reader against files that OpenCV's own encoders write, for every
// format this build encodes, and against hand-written headers of the formats
// it only decodes (a bare JPEG 2000 codestream). Each must give the
// size, channels and sample width of the image the decoder returns.
#include "headerFixtures.h"
#include "imageHeader.h"
#include "testSupport.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

using tarselTool::ImageHeader;
using tarselTool::readImageHeader;
using namespace headerFixtures;

class ImageHeaderTest : public testSupport::FolderTest {
  protected:
    ImageHeaderTest() : FolderTest("tarsel-header") {}

    std::string write(const std::string& name, const std::string& bytes)
    {
        const std::string path = (dir / name).string();
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
};

TEST_F(ImageHeaderTest, ReadsWhatEachEncoderWrites)
{
    // EXR is read and written only where the environment enables it, checked
    // once per process on its first use.
    setenv("OPENCV_IO_ENABLE_OPENEXR", "1", 1);
    struct Case {
        const char* extension;
        int type;
    };
    const Case cases[] = {
        {".png", CV_8UC1},  {".png", CV_16UC3}, {".png", CV_8UC4},  {".jpg", CV_8UC3},  {".bmp", CV_8UC3},
        {".tif", CV_16UC1}, {".tif", CV_32FC3}, {".webp", CV_8UC3}, {".pgm", CV_16UC1}, {".ppm", CV_8UC3},
        {".pfm", CV_32FC1}, {".pfm", CV_32FC3}, {".pam", CV_8UC1},  {".pam", CV_8UC3},  {".hdr", CV_32FC3},
        {".ras", CV_8UC1},  {".ras", CV_8UC3},  {".jp2", CV_8UC3},  {".jp2", CV_16UC1}, {".exr", CV_32FC1},
        {".exr", CV_32FC3}, {".sr", CV_8UC3},
    };
    for (const Case& c : cases) {
        const cv::Mat image = testSupport::randomImage(37, 53, c.type, 7);
        SCOPED_TRACE(std::string(c.extension) + " " + cv::typeToString(c.type));
        std::vector<std::uint8_t> bytes;
        ASSERT_TRUE(cv::imencode(c.extension, image, bytes));
        const std::string path =
            write(std::string("image") + c.extension, std::string(bytes.begin(), bytes.end()));
        const cv::Mat decoded = cv::imread(path, cv::IMREAD_UNCHANGED);
        ASSERT_FALSE(decoded.empty());
        ImageHeader header;
        ASSERT_TRUE(readImageHeader(path, header));
        EXPECT_EQ(header.width, 53u);
        EXPECT_EQ(header.height, 37u);
        EXPECT_EQ(header.channels, decoded.channels());
        EXPECT_EQ(header.bytesPerSample, static_cast<int>(decoded.elemSize1()));
    }
}

TEST_F(ImageHeaderTest, ReadsHandWrittenHeadersOfDecodeOnlyFormats)
{
    struct Case {
        const char* what;
        std::string bytes;
        std::uint64_t width, height;
        int channels, bytesPerSample;
        bool decodes; // whether the test checks that OpenCV's decoder agrees
    };
    const Case cases[] = {
        {"PAM, 16-bit grey",
         "P7\nWIDTH 7\nHEIGHT 5\nDEPTH 1\nMAXVAL 65535\n# a comment\nTUPLTYPE GRAYSCALE\nENDHDR\n" +
             std::string(70, '\x10'),
         7, 5, 1, 2, true},
        {"JPEG 2000 codestream, offset grid", jpeg2000Codestream(300, 200, 100, 50, 3, 12), 200, 150, 3, 2,
         false},
        {"JP2 header", jp2Header(3000, 2000), 3000, 2000, 3, 1, false},
        {"PAM header", pamHeader(40000, 30000, 3, 65535), 40000, 30000, 3, 2, false},
        {"Radiance header", radianceHeader(40000, 30000), 40000, 30000, 3, 4, false},
        {"Sun raster header", sunRasterHeader(40000, 30000), 40000, 30000, 3, 1, false},
        {"OpenEXR header", exrHeader(40000, 30000), 40000, 30000, 3, 4, false},
        {"JPEG 2000 codestream, 8 bits", jpeg2000Codestream(40000, 30000, 0, 0, 1, 8), 40000, 30000, 1, 1,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = write("image.bin", c.bytes);
        ImageHeader header;
        ASSERT_TRUE(readImageHeader(path, header));
        EXPECT_EQ(header.width, c.width);
        EXPECT_EQ(header.height, c.height);
        EXPECT_EQ(header.channels, c.channels);
        EXPECT_EQ(header.bytesPerSample, c.bytesPerSample);
        if (c.decodes) {
            const cv::Mat decoded = cv::imread(path, cv::IMREAD_UNCHANGED);
            ASSERT_FALSE(decoded.empty());
            EXPECT_EQ(static_cast<std::uint64_t>(decoded.cols), c.width);
            EXPECT_EQ(static_cast<std::uint64_t>(decoded.rows), c.height);
        }
    }
}

// A header that is cut short or says something no decoder takes is left to
// the decoder: false, never a size made up from what was there.
TEST_F(ImageHeaderTest, GivesUpOnHeadersItCannotRead)
{
    const std::string cases[] = {
        "P7\nWIDTH 5\nHEIGHT 4\nDEPTH 3\n",                  // no ENDHDR
        "P7\nWIDTH 5\nDEPTH 3\nMAXVAL 255\nENDHDR\n",        // no HEIGHT
        "P7\nWIDTH five\nHEIGHT 4\nDEPTH 3\nENDHDR\n",       // not a number
        "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 5 *X 7\n", // no axis *X
        "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n-Y 5 +X 7\n",   // no blank line before the size
        std::string("\x59\xa6\x6a\x95\0\0\0\7\0\0\0\5\0\0\0\x10", 16) + std::string(16, '\0'), // 16 bits
        std::string("\x76\x2f\x31\x01\2\0\0\0", 8) + "channels", // ends inside an attribute
        std::string("\0\0\0\x0cjP  \r\n\x87\n", 12),             // a JP2 signature and nothing more
    };
    for (const std::string& bytes : cases) {
        SCOPED_TRACE(bytes);
        ImageHeader header;
        EXPECT_FALSE(readImageHeader(write("image.bin", bytes), header));
    }
}

} // namespace
