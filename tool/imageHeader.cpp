// Each reader looks only at the fields that give the size, the channel count and
// the sample depth, and gives up at the first thing it does not recognise: a
// header it cannot read is left to the decoder, which refuses it in its own way.
#include "imageHeader.h"

#include "platform.h"

#include <cctype>
#include <cstring>
#include <vector>

namespace tarselTool {

namespace {

using Bytes = std::vector<unsigned char>;

// The bytes at offset..offset+count of the file, or fewer at its end.
Bytes readAt(const std::string& path, std::uint64_t offset, std::size_t count)
{
    Bytes bytes;
    if (!platform::readFilePart(path, offset, count, bytes))
        bytes.clear();
    return bytes;
}

std::uint32_t bigEndian(const Bytes& b, std::size_t at, int size)
{
    std::uint32_t value = 0;
    for (int i = 0; i < size; ++i)
        value = (value << 8) | b[at + i];
    return value;
}

std::uint32_t littleEndian(const Bytes& b, std::size_t at, int size)
{
    std::uint32_t value = 0;
    for (int i = size - 1; i >= 0; --i)
        value = (value << 8) | b[at + i];
    return value;
}

bool startsWith(const Bytes& b, const char* text)
{
    const std::size_t n = std::strlen(text);
    return b.size() >= n && std::memcmp(b.data(), text, n) == 0;
}

bool readPng(const Bytes& b, ImageHeader& h)
{
    if (b.size() < 26 || !startsWith(b, "\x89PNG\r\n\x1a\n") || std::memcmp(&b[12], "IHDR", 4) != 0)
        return false;
    h.width = bigEndian(b, 16, 4);
    h.height = bigEndian(b, 20, 4);
    h.bytesPerSample = b[24] == 16 ? 2 : 1;
    switch (b[25]) {
    case 0:
        h.channels = 1;
        break;
    case 2:
        h.channels = 3;
        break;
    case 3:
        h.channels = 4;
        break; // a palette may carry transparency
    case 4:
        h.channels = 2;
        break;
    case 6:
        h.channels = 4;
        break;
    default:
        return false;
    }
    return true;
}

bool readJpeg(const std::string& path, ImageHeader& h)
{
    std::uint64_t at = 2;
    for (int segments = 0; segments < 4096; ++segments) {
        Bytes marker = readAt(path, at, 2);
        if (marker.size() < 2 || marker[0] != 0xFF)
            return false;
        const unsigned m = marker[1];
        if (m == 0xFF) { // fill byte
            at += 1;
            continue;
        }
        if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) { // markers without a length
            at += 2;
            continue;
        }
        if (m == 0xD9 || m == 0xDA) // end of image or start of scan before any frame header
            return false;
        const Bytes segment = readAt(path, at + 2, 8);
        if (segment.size() < 2)
            return false;
        const std::uint32_t length = bigEndian(segment, 0, 2);
        const bool frame = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
        if (frame) {
            if (segment.size() < 8 || length < 8)
                return false;
            h.bytesPerSample = segment[2] > 8 ? 2 : 1;
            h.height = bigEndian(segment, 3, 2);
            h.width = bigEndian(segment, 5, 2);
            h.channels = segment[7] >= 3 ? 3 : 1;
            return true;
        }
        if (length < 2)
            return false;
        at += 2 + length;
    }
    return false;
}

bool readBmp(const Bytes& b, ImageHeader& h)
{
    if (b.size() < 30 || !startsWith(b, "BM"))
        return false;
    const std::uint32_t infoSize = littleEndian(b, 14, 4);
    int bitsPerPixel = 0;
    if (infoSize == 12) {
        h.width = littleEndian(b, 18, 2);
        h.height = littleEndian(b, 20, 2);
        bitsPerPixel = static_cast<int>(littleEndian(b, 24, 2));
    } else if (infoSize >= 40) {
        const auto width = static_cast<std::int32_t>(littleEndian(b, 18, 4));
        const auto height = static_cast<std::int32_t>(littleEndian(b, 22, 4));
        if (width < 0) // a negative height only means the rows are stored top-down
            return false;
        h.width = static_cast<std::uint64_t>(width);
        h.height = height < 0 ? 0 - static_cast<std::uint64_t>(static_cast<std::int64_t>(height))
                              : static_cast<std::uint64_t>(height);
        bitsPerPixel = static_cast<int>(littleEndian(b, 28, 2));
    } else {
        return false;
    }
    h.channels = bitsPerPixel == 32 ? 4 : 3;
    h.bytesPerSample = 1;
    return true;
}

bool readTiff(const std::string& path, const Bytes& b, ImageHeader& h)
{
    if (b.size() < 8)
        return false;
    const bool little = startsWith(b, "II*");
    if (!little && !(b[0] == 'M' && b[1] == 'M' && b[2] == 0 && b[3] == 42))
        return false;
    if (little && b[3] != 0)
        return false;
    auto number = [little](const Bytes& bytes, std::size_t at, int size) {
        return little ? littleEndian(bytes, at, size) : bigEndian(bytes, at, size);
    };
    const std::uint32_t ifd = number(b, 4, 4);
    const Bytes countBytes = readAt(path, ifd, 2);
    if (countBytes.size() < 2)
        return false;
    const std::uint32_t count = number(countBytes, 0, 2);
    const Bytes entries = readAt(path, std::uint64_t(ifd) + 2, std::size_t(count) * 12);
    if (entries.size() < std::size_t(count) * 12)
        return false;
    int samples = 1, bits = 8;
    bool haveWidth = false, haveHeight = false;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t e = std::size_t(i) * 12;
        const std::uint32_t tag = number(entries, e, 2);
        const std::uint32_t type = number(entries, e + 2, 2);
        const std::uint32_t values = number(entries, e + 4, 4);
        // SHORT (3) and LONG (4) values of one element sit in the entry itself.
        std::uint32_t value = type == 3 ? number(entries, e + 8, 2) : number(entries, e + 8, 4);
        if (type != 3 && type != 4)
            continue;
        if (tag == 258 && type == 3 && values > 2) { // one bit count per sample, elsewhere in the file
            const Bytes first = readAt(path, number(entries, e + 8, 4), 2);
            if (first.size() < 2)
                return false;
            value = number(first, 0, 2);
        }
        switch (tag) {
        case 256:
            h.width = value;
            haveWidth = true;
            break;
        case 257:
            h.height = value;
            haveHeight = true;
            break;
        case 258:
            bits = static_cast<int>(value);
            break;
        case 277:
            samples = static_cast<int>(value);
            break;
        default:
            break;
        }
    }
    if (!haveWidth || !haveHeight || samples < 1)
        return false;
    h.channels = samples;
    h.bytesPerSample = bits > 8 ? (bits + 7) / 8 : 1;
    return true;
}

bool readWebp(const Bytes& b, ImageHeader& h)
{
    if (b.size() < 30 || !startsWith(b, "RIFF") || std::memcmp(&b[8], "WEBP", 4) != 0)
        return false;
    h.bytesPerSample = 1;
    if (std::memcmp(&b[12], "VP8 ", 4) == 0) {
        if (b[23] != 0x9d || b[24] != 0x01 || b[25] != 0x2a)
            return false;
        h.width = littleEndian(b, 26, 2) & 0x3fff;
        h.height = littleEndian(b, 28, 2) & 0x3fff;
        h.channels = 3;
        return true;
    }
    if (std::memcmp(&b[12], "VP8L", 4) == 0) {
        if (b[20] != 0x2f)
            return false;
        const std::uint32_t bits = littleEndian(b, 21, 4);
        h.width = (bits & 0x3fff) + 1;
        h.height = ((bits >> 14) & 0x3fff) + 1;
        h.channels = 4;
        return true;
    }
    if (std::memcmp(&b[12], "VP8X", 4) == 0) {
        h.width = littleEndian(b, 24, 3) + 1;
        h.height = littleEndian(b, 27, 3) + 1;
        h.channels = (b[20] & 0x10) ? 4 : 3;
        return true;
    }
    return false;
}

// The PNM family and PFM: a magic number, then blank-separated decimal fields,
// with comments from '#' to the end of a line (PNM only, but harmless in PFM).
bool readNetpbm(const Bytes& b, ImageHeader& h)
{
    if (b.size() < 3 || b[0] != 'P')
        return false;
    const char kind = static_cast<char>(b[1]);
    const bool pfm = kind == 'F' || kind == 'f';
    if (!pfm && (kind < '1' || kind > '6'))
        return false;
    const bool bitmap = kind == '1' || kind == '4';
    const int fields = bitmap || pfm ? 2 : 3; // PFM's scale is not a decimal integer
    std::uint64_t value[3] = {0, 0, 0};
    std::size_t at = 2;
    for (int f = 0; f < fields; ++f) {
        for (;;) {
            while (at < b.size() && std::isspace(b[at]))
                ++at;
            if (at < b.size() && b[at] == '#') {
                while (at < b.size() && b[at] != '\n' && b[at] != '\r')
                    ++at;
                continue;
            }
            break;
        }
        if (at >= b.size() || !std::isdigit(b[at]))
            return false;
        for (int digits = 0; at < b.size() && std::isdigit(b[at]); ++at, ++digits) {
            if (digits > 12)
                return false;
            value[f] = value[f] * 10 + (b[at] - '0');
        }
    }
    h.width = value[0];
    h.height = value[1];
    h.channels = (kind == '3' || kind == '6' || kind == 'F') ? 3 : 1;
    h.bytesPerSample = pfm ? 4 : (fields == 3 && value[2] > 255 ? 2 : 1);
    return true;
}

} // namespace

bool readImageHeader(const std::string& path, ImageHeader& header)
{
    const Bytes start = readAt(path, 0, 512);
    ImageHeader h;
    bool known = false;
    if (startsWith(start, "\x89PNG"))
        known = readPng(start, h);
    else if (start.size() >= 3 && start[0] == 0xFF && start[1] == 0xD8 && start[2] == 0xFF)
        known = readJpeg(path, h);
    else if (startsWith(start, "BM"))
        known = readBmp(start, h);
    else if (startsWith(start, "II") || startsWith(start, "MM"))
        known = readTiff(path, start, h);
    else if (startsWith(start, "RIFF"))
        known = readWebp(start, h);
    else if (startsWith(start, "P"))
        known = readNetpbm(start, h);
    if (!known || h.channels < 1 || h.bytesPerSample < 1)
        return false;
    header = h;
    return true;
}

} // namespace tarselTool
