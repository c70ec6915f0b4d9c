// Hand-written image headers of the formats whose size the header reader
// reads, for tests of the reader and of the refusals that it makes possible,
// and whole DICOM files, which the tool refuses to decode.
#pragma once

#include <cstdint>
#include <string>

namespace headerFixtures {

inline std::string littleEndian(std::uint32_t v, int size)
{
    std::string bytes;
    for (int i = 0; i < size; ++i)
        bytes += static_cast<char>((v >> (8 * i)) & 0xff);
    return bytes;
}

inline std::string bigEndian(std::uint32_t v, int size)
{
    std::string bytes;
    for (int i = size - 1; i >= 0; --i)
        bytes += static_cast<char>((v >> (8 * i)) & 0xff);
    return bytes;
}

// One DICOM element in explicit VR little endian.
inline std::string dicomElement(std::uint32_t group, std::uint32_t number, const std::string& vr,
                                const std::string& value)
{
    const bool longForm = vr == "OB" || vr == "OW" || vr == "SQ" || vr == "UN";
    return littleEndian(group, 2) + littleEndian(number, 2) + vr +
           (longForm ? std::string(2, '\0') + littleEndian(static_cast<std::uint32_t>(value.size()), 4)
                     : littleEndian(static_cast<std::uint32_t>(value.size()), 2)) +
           value;
}

inline std::string evenText(std::string text)
{
    if (text.size() % 2)
        text += '\0';
    return text;
}

// A grey DICOM file of rows x columns 8-bit pixels, with a sequence of
// undefined length before the image's group, and the pixel data itself when
// withPixels.
inline std::string dicomFile(std::uint32_t rows, std::uint32_t columns, const std::string& transferSyntax,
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
inline std::string jpeg2000Codestream(std::uint32_t right, std::uint32_t bottom, std::uint32_t left,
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

// A PAM header and nothing more.
inline std::string pamHeader(std::uint32_t width, std::uint32_t height, int depth, int maxval)
{
    return "P7\nWIDTH " + std::to_string(width) + "\nHEIGHT " + std::to_string(height) + "\nDEPTH " +
           std::to_string(depth) + "\nMAXVAL " + std::to_string(maxval) + "\nTUPLTYPE RGB\nENDHDR\n";
}

inline std::string radianceHeader(std::uint32_t width, std::uint32_t height)
{
    return "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y " + std::to_string(height) + " +X " +
           std::to_string(width) + "\n";
}

// A Sun raster header of 24-bit pixels, without a colour map.
inline std::string sunRasterHeader(std::uint32_t width, std::uint32_t height)
{
    return bigEndian(0x59a66a95u, 4) + bigEndian(width, 4) + bigEndian(height, 4) + bigEndian(24, 4) +
           bigEndian(0, 4) + bigEndian(1, 4) + bigEndian(0, 4) + bigEndian(0, 4);
}

// An OpenEXR header of three float channels over a data window from (0, 0)
// to (width - 1, height - 1).
inline std::string exrHeader(std::uint32_t width, std::uint32_t height)
{
    auto attribute = [](const std::string& name, const std::string& type, const std::string& value) {
        return name + std::string(1, '\0') + type + std::string(1, '\0') +
               littleEndian(static_cast<std::uint32_t>(value.size()), 4) + value;
    };
    std::string channels;
    for (const char* name : {"B", "G", "R"})
        channels += std::string(name) + std::string(1, '\0') + littleEndian(2, 4) + littleEndian(0, 4) +
                    littleEndian(1, 4) + littleEndian(1, 4);
    channels += std::string(1, '\0');
    const std::string window =
        littleEndian(0, 4) + littleEndian(0, 4) + littleEndian(width - 1, 4) + littleEndian(height - 1, 4);
    return littleEndian(20000630u, 4) + littleEndian(2, 4) + attribute("channels", "chlist", channels) +
           attribute("compression", "compression", std::string(1, '\0')) +
           attribute("dataWindow", "box2i", window) + attribute("displayWindow", "box2i", window) +
           std::string(1, '\0');
}

// A JP2 file's signature, file type and header boxes, its image header box
// claiming height x width with three 8-bit components.
inline std::string jp2Header(std::uint32_t width, std::uint32_t height)
{
    const std::string ihdr = bigEndian(22, 4) + "ihdr" + bigEndian(height, 4) + bigEndian(width, 4) +
                             bigEndian(3, 2) + std::string("\x07\x07\x00\x00", 4);
    const std::string colour = bigEndian(15, 4) + "colr" + std::string("\x01\x00\x00", 3) + bigEndian(16, 4);
    return bigEndian(12, 4) + "jP  " + std::string("\r\n\x87\n", 4) + bigEndian(20, 4) + "ftypjp2 " +
           bigEndian(0, 4) + "jp2 " +
           bigEndian(static_cast<std::uint32_t>(8 + ihdr.size() + colour.size()), 4) + "jp2h" + ihdr + colour;
}

} // namespace headerFixtures
