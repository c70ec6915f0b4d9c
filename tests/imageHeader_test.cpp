// The header reader against files that OpenCV's own encoders write, for every
// format this build encodes, and against hand-written headers of the formats
// it only decodes (a bare JPEG 2000 codestream, DICOM). Each must give the
// size, channels and sample width of the image the decoder returns.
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

std::string littleEndian(std::uint32_t v, int size)
{
    std::string bytes;
    for (int i = 0; i < size; ++i)
        bytes += static_cast<char>((v >> (8 * i)) & 0xff);
    return bytes;
}

std::string bigEndian(std::uint32_t v, int size)
{
    std::string bytes;
    for (int i = size - 1; i >= 0; --i)
        bytes += static_cast<char>((v >> (8 * i)) & 0xff);
    return bytes;
}

// One DICOM element in explicit VR little endian.
std::string dicomElement(std::uint32_t group, std::uint32_t number, const std::string& vr,
                         const std::string& value)
{
    const bool longForm = vr == "OB" || vr == "OW" || vr == "SQ" || vr == "UN";
    return littleEndian(group, 2) + littleEndian(number, 2) + vr +
           (longForm ? std::string(2, '\0') + littleEndian(static_cast<std::uint32_t>(value.size()), 4)
                     : littleEndian(static_cast<std::uint32_t>(value.size()), 2)) +
           value;
}

std::string evenText(std::string text)
{
    if (text.size() % 2)
        text += '\0';
    return text;
}

// A grey DICOM file of rows x columns 8-bit pixels, with a sequence of
// undefined length before the image's group (whose own group 0028 values
// must not count), and the pixel data itself when withPixels.
std::string dicomFile(std::uint32_t rows, std::uint32_t columns, const std::string& transferSyntax,
                      bool withPixels)
{
    const std::string syntax = evenText(transferSyntax);
    std::string meta = dicomElement(2, 1, "OB", std::string("\0\1", 2)) +
                       dicomElement(2, 2, "UI", evenText("1.2.840.10008.5.1.4.1.1.7")) +
                       dicomElement(2, 3, "UI", evenText("1.2.3.4")) + dicomElement(2, 0x10, "UI", syntax);
    meta = dicomElement(2, 0, "UL", littleEndian(static_cast<std::uint32_t>(meta.size()), 4)) + meta;
    const bool implicitVr = transferSyntax == "1.2.840.10008.1.2";
    auto element = [implicitVr](std::uint32_t group, std::uint32_t number, const std::string& vr,
                                const std::string& value) {
        if (!implicitVr)
            return dicomElement(group, number, vr, value);
        return littleEndian(group, 2) + littleEndian(number, 2) +
               littleEndian(static_cast<std::uint32_t>(value.size()), 4) + value;
    };
    const std::string item = element(0x28, 0x10, "US", littleEndian(99, 2));
    std::string sequence = littleEndian(0x0008, 2) + littleEndian(0x1115, 2);
    sequence += implicitVr ? "" : std::string("SQ\0\0", 4);
    sequence += littleEndian(0xffffffffu, 4) + littleEndian(0xfffe, 2) + littleEndian(0xe000, 2) +
                littleEndian(0xffffffffu, 4) + item + littleEndian(0xfffe, 2) + littleEndian(0xe00d, 2) +
                littleEndian(0, 4) + littleEndian(0xfffe, 2) + littleEndian(0xe0dd, 2) + littleEndian(0, 4);
    std::string data =
        sequence + element(0x28, 2, "US", littleEndian(1, 2)) +
        element(0x28, 4, "CS", evenText("MONOCHROME2")) + element(0x28, 0x10, "US", littleEndian(rows, 2)) +
        element(0x28, 0x11, "US", littleEndian(columns, 2)) + element(0x28, 0x100, "US", littleEndian(8, 2)) +
        element(0x28, 0x101, "US", littleEndian(8, 2)) + element(0x28, 0x102, "US", littleEndian(7, 2)) +
        element(0x28, 0x103, "US", littleEndian(0, 2));
    if (withPixels) {
        std::string pixels(static_cast<std::size_t>(rows) * columns, '\0');
        for (std::size_t i = 0; i < pixels.size(); ++i)
            pixels[i] = static_cast<char>(i * 7);
        data += element(0x7fe0, 0x10, "OB", evenText(pixels));
    }
    return std::string(128, '\0') + "DICM" + meta + data;
}

// A bare JPEG 2000 codestream's start: SOC, then SIZ for a grid from (left,
// top) to (right, bottom) with components of the given bit depth.
std::string jpeg2000Codestream(std::uint32_t right, std::uint32_t bottom, std::uint32_t left,
                               std::uint32_t top, int components, int bits)
{
    std::string siz = bigEndian(0, 2) + bigEndian(right, 4) + bigEndian(bottom, 4) + bigEndian(left, 4) +
                      bigEndian(top, 4) + bigEndian(right, 4) + bigEndian(bottom, 4) + bigEndian(0, 4) +
                      bigEndian(0, 4) + bigEndian(static_cast<std::uint32_t>(components), 2);
    for (int c = 0; c < components; ++c)
        siz += std::string(1, static_cast<char>(bits - 1)) + "\x01\x01";
    return std::string("\xff\x4f\xff\x51", 4) + bigEndian(static_cast<std::uint32_t>(siz.size() + 2), 2) +
           siz;
}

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
    const std::string explicitVr = "1.2.840.10008.1.2.1", implicitVr = "1.2.840.10008.1.2";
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
        {"DICOM, explicit VR", dicomFile(5, 7, explicitVr, true), 7, 5, 1, 1, true},
        {"DICOM, implicit VR", dicomFile(6, 9, implicitVr, true), 9, 6, 1, 1, true},
        {"DICOM header claiming 65535x65535", dicomFile(65535, 65535, explicitVr, false), 65535, 65535, 1, 1,
         false},
        {"JPEG 2000 codestream, offset grid", jpeg2000Codestream(300, 200, 100, 50, 3, 12), 200, 150, 3, 2,
         false},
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
        std::string(128, '\0') + "DICM",                         // a DICOM preamble and nothing more
    };
    for (const std::string& bytes : cases) {
        SCOPED_TRACE(bytes);
        ImageHeader header;
        EXPECT_FALSE(readImageHeader(write("image.bin", bytes), header));
    }
}

} // namespace
