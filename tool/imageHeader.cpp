// Each reader looks only at the fields that give the size, the channel count and
// the sample depth, and gives up at the first thing it does not recognise: a
// header it cannot read is left to the decoder, which refuses it in its own way.
#include "imageHeader.h"

#include "platform.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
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
    bool floating = false;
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
        if ((tag == 258 || tag == 339) && type == 3 && values > 2) { // one per sample, elsewhere in the file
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
        case 262: // LogL and LogLuv decode to float
            floating = floating || value == 32844 || value == 32845;
            break;
        case 277:
            samples = static_cast<int>(value);
            break;
        case 339: // the sample format, 3 for IEEE float
            floating = floating || value == 3;
            break;
        default:
            break;
        }
    }
    if (!haveWidth || !haveHeight || samples < 1)
        return false;
    h.channels = samples;
    h.bytesPerSample = floating ? (bits > 32 ? 8 : 4) : bits > 8 ? (bits + 7) / 8 : 1;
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
        h.channels = (bits >> 28) & 1 ? 4 : 3; // whether alpha is used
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

// PAM: "P7", then one "KEY value" per line up to ENDHDR, comments from '#'.
bool readPam(const Bytes& b, ImageHeader& h)
{
    if (!startsWith(b, "P7") || b.size() < 3 || !std::isspace(b[2]))
        return false;
    std::uint64_t width = 0, height = 0, depth = 0, maxval = 0;
    bool haveWidth = false, haveHeight = false, haveDepth = false;
    std::size_t at = 3;
    while (at < b.size()) {
        std::size_t end = at;
        while (end < b.size() && b[end] != '\n')
            ++end;
        std::string line(b.begin() + static_cast<std::ptrdiff_t>(at),
                         b.begin() + static_cast<std::ptrdiff_t>(end));
        at = end + 1;
        const std::size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.erase(hash);
        std::size_t k = 0;
        while (k < line.size() && std::isspace(static_cast<unsigned char>(line[k])))
            ++k;
        std::size_t keyEnd = k;
        while (keyEnd < line.size() && !std::isspace(static_cast<unsigned char>(line[keyEnd])))
            ++keyEnd;
        const std::string key = line.substr(k, keyEnd - k);
        if (key.empty())
            continue;
        if (key == "ENDHDR") {
            if (!haveWidth || !haveHeight || !haveDepth)
                return false;
            h.width = width;
            h.height = height;
            h.channels = static_cast<int>(std::min<std::uint64_t>(depth, 1 << 16));
            h.bytesPerSample = maxval > 255 ? 2 : 1;
            return true;
        }
        if (key == "TUPLTYPE")
            continue;
        std::size_t v = keyEnd;
        while (v < line.size() && std::isspace(static_cast<unsigned char>(line[v])))
            ++v;
        std::uint64_t value = 0;
        int digits = 0;
        for (; v < line.size() && std::isdigit(static_cast<unsigned char>(line[v])); ++v, ++digits) {
            if (digits > 12)
                return false;
            value = value * 10 + static_cast<std::uint64_t>(line[v] - '0');
        }
        if (digits == 0)
            return false;
        if (key == "WIDTH") {
            width = value;
            haveWidth = true;
        } else if (key == "HEIGHT") {
            height = value;
            haveHeight = true;
        } else if (key == "DEPTH") {
            depth = value;
            haveDepth = true;
        } else if (key == "MAXVAL") {
            maxval = value;
        } else {
            return false;
        }
    }
    return false; // no ENDHDR within the bytes read
}

// Radiance HDR: "#?" and a program name, lines of variables up to an empty
// line, then the resolution line: "-Y height +X width" or one of its seven
// other orientations, whose second axis is the row.
bool readRadiance(const Bytes& b, ImageHeader& h)
{
    if (!startsWith(b, "#?"))
        return false;
    std::size_t at = 0;
    bool blank = false;
    while (at < b.size()) {
        std::size_t end = at;
        while (end < b.size() && b[end] != '\n')
            ++end;
        if (end >= b.size())
            return false;
        const std::string line(b.begin() + static_cast<std::ptrdiff_t>(at),
                               b.begin() + static_cast<std::ptrdiff_t>(end));
        at = end + 1;
        if (!blank) {
            blank = line.empty();
            continue;
        }
        char sign1 = 0, axis1 = 0, sign2 = 0, axis2 = 0;
        unsigned long long first = 0, second = 0;
        int used = 0;
        if (std::sscanf(line.c_str(), "%c%c %llu %c%c %llu%n", &sign1, &axis1, &first, &sign2, &axis2,
                        &second, &used) != 6 ||
            static_cast<std::size_t>(used) != line.size())
            return false;
        const bool signs = (sign1 == '-' || sign1 == '+') && (sign2 == '-' || sign2 == '+');
        if (!signs || !((axis1 == 'Y' && axis2 == 'X') || (axis1 == 'X' && axis2 == 'Y')))
            return false;
        h.height = axis1 == 'Y' ? first : second;
        h.width = axis1 == 'Y' ? second : first;
        h.channels = 3;
        h.bytesPerSample = 4;
        return true;
    }
    return false;
}

// Sun raster: the magic number, then 32-bit big-endian width, height, bits per
// pixel, data length, type, colour map type and map length. Eight bits or
// fewer with a colour map decode to colour.
bool readSunRaster(const Bytes& b, ImageHeader& h)
{
    if (b.size() < 32 || bigEndian(b, 0, 4) != 0x59a66a95u)
        return false;
    const std::uint32_t bits = bigEndian(b, 12, 4);
    const std::uint32_t mapType = bigEndian(b, 24, 4);
    if (bits != 1 && bits != 8 && bits != 24 && bits != 32)
        return false;
    h.width = bigEndian(b, 4, 4);
    h.height = bigEndian(b, 8, 4);
    h.channels = bits >= 24 || mapType != 0 ? 3 : 1;
    h.bytesPerSample = 1;
    return true;
}

// OpenEXR: the magic number and version, then attributes (name, type name,
// 32-bit little-endian size, value) up to an empty name. The decoded size is
// the data window's (inclusive corners); every channel decodes to float.
bool readExr(const std::string& path, ImageHeader& h)
{
    std::uint64_t at = 8;
    bool haveWindow = false;
    int channels = 0;
    for (int attributes = 0; attributes < 4096; ++attributes) {
        const Bytes head = readAt(path, at, 2 * 256 + 4);
        // The name and the type name end with a 0 each, within 255 bytes.
        const auto nameEnd = std::find(head.begin(), head.end(), 0);
        if (nameEnd == head.end())
            return false;
        if (nameEnd == head.begin()) {
            if (!haveWindow || channels == 0)
                return false;
            h.channels = channels;
            h.bytesPerSample = 4;
            return true;
        }
        const auto typeEnd = std::find(nameEnd + 1, head.end(), 0);
        if (typeEnd == head.end() || typeEnd + 5 > head.end())
            return false;
        const std::string name(head.begin(), nameEnd), type(nameEnd + 1, typeEnd);
        const std::size_t sizeAt = static_cast<std::size_t>(typeEnd + 1 - head.begin());
        const std::uint32_t size = littleEndian(head, sizeAt, 4);
        const std::uint64_t valueAt = at + sizeAt + 4;
        if (name == "dataWindow" && type == "box2i") {
            const Bytes box = readAt(path, valueAt, 16);
            if (size != 16 || box.size() < 16)
                return false;
            const auto corner = [&box](std::size_t i) {
                return static_cast<std::int64_t>(static_cast<std::int32_t>(littleEndian(box, i, 4)));
            };
            if (corner(8) < corner(0) || corner(12) < corner(4))
                return false;
            h.width = static_cast<std::uint64_t>(corner(8) - corner(0) + 1);
            h.height = static_cast<std::uint64_t>(corner(12) - corner(4) + 1);
            haveWindow = true;
        } else if (name == "channels" && type == "chlist") {
            // Each channel: its name and a 0, then 16 bytes of type and sampling.
            const Bytes list = readAt(path, valueAt, std::min<std::uint32_t>(size, 1 << 20));
            if (list.size() < size)
                return false;
            for (std::size_t c = 0; c < list.size() && list[c] != 0;) {
                const auto end = std::find(list.begin() + static_cast<std::ptrdiff_t>(c), list.end(), 0);
                c = static_cast<std::size_t>(end - list.begin()) + 1 + 16;
                ++channels;
            }
        }
        at = valueAt + size;
    }
    return false;
}

// JPEG 2000: a bare codestream starts with its SIZ marker (the grid's far
// corner and origin, then the components and their bit depths); a JP2 file
// holds the image header box (height, width, components, bits) in its header
// box.
bool readJpeg2000Codestream(const Bytes& b, ImageHeader& h)
{
    if (b.size() < 42 || bigEndian(b, 0, 4) != 0xff4fff51u)
        return false;
    const std::uint32_t right = bigEndian(b, 8, 4), bottom = bigEndian(b, 12, 4);
    const std::uint32_t left = bigEndian(b, 16, 4), top = bigEndian(b, 20, 4);
    const std::uint32_t components = bigEndian(b, 40, 2);
    if (right <= left || bottom <= top || components == 0 || b.size() < 43)
        return false;
    h.width = right - left;
    h.height = bottom - top;
    h.channels = static_cast<int>(components);
    h.bytesPerSample = (b[42] & 0x7f) + 1 > 8 ? 2 : 1;
    return true;
}

bool readJp2(const std::string& path, ImageHeader& h)
{
    // Boxes: a 32-bit length (1: a 64-bit one follows the type; 0: to the
    // end of the file), the type, the content.
    std::uint64_t at = 0, end = UINT64_MAX;
    for (int boxes = 0; boxes < 1024 && at < end; ++boxes) {
        const Bytes box = readAt(path, at, 16);
        if (box.size() < 8)
            return false;
        std::uint64_t length = bigEndian(box, 0, 4);
        std::uint64_t content = 8;
        if (length == 1) {
            if (box.size() < 16)
                return false;
            length = (std::uint64_t(bigEndian(box, 8, 4)) << 32) | bigEndian(box, 12, 4);
            content = 16;
        }
        const std::uint32_t type = bigEndian(box, 4, 4);
        if (type == 0x6a703268u) { // 'jp2h': its boxes follow
            end = length == 0 ? UINT64_MAX : at + length;
            at += content;
            continue;
        }
        if (type == 0x69686472u) { // 'ihdr'
            const Bytes ihdr = readAt(path, at + content, 11);
            if (ihdr.size() < 11)
                return false;
            h.height = bigEndian(ihdr, 0, 4);
            h.width = bigEndian(ihdr, 4, 4);
            h.channels = static_cast<int>(bigEndian(ihdr, 8, 2));
            // 255: each component's depth is in a box of its own.
            h.bytesPerSample = ihdr[10] == 255 || (ihdr[10] & 0x7f) + 1 > 8 ? 2 : 1;
            return h.channels > 0;
        }
        if (length == 0 || length < content)
            return false;
        at += length;
    }
    return false;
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
    else if (startsWith(start, "P7"))
        known = readPam(start, h);
    else if (startsWith(start, "P"))
        known = readNetpbm(start, h);
    else if (startsWith(start, "#?"))
        known = readRadiance(start, h);
    else if (start.size() >= 4 && bigEndian(start, 0, 4) == 0x59a66a95u)
        known = readSunRaster(start, h);
    else if (start.size() >= 4 && littleEndian(start, 0, 4) == 20000630u)
        known = readExr(path, h);
    else if (start.size() >= 4 && bigEndian(start, 0, 4) == 0xff4fff51u)
        known = readJpeg2000Codestream(start, h);
    else if (start.size() >= 12 && bigEndian(start, 0, 4) == 12 && bigEndian(start, 4, 4) == 0x6a502020u)
        known = readJp2(path, h);
    if (!known || h.channels < 1 || h.bytesPerSample < 1)
        return false;
    header = h;
    return true;
}

bool refusedBeforeDecoding(const std::string& path)
{
    return startsWith(readAt(path, 128, 4), "DICM");
}

} // namespace tarselTool
