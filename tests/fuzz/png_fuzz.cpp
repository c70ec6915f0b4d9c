// The tool's own PNG reader against OpenCV's, in each of the tool's read
// modes. Wherever the reader takes a file, OpenCV must decode it too, to the
// same type and the same pixels; wherever it does not, it leaves the image
// alone.
//
// The first byte picks the file: the rest of the input as it is (behind the
// PNG signature where it does not start with it), with the CRC of every whole
// chunk made right so that mutations reach the chunks' contents; or a file
// built from the input: a valid header of any colour type, bit depth and
// interlacing, a palette and tRNS of any length, ancillary chunks, and pixel
// data that inflates (cut short at times).
#include "fuzzSupport.h"
#include "pngCodec.h"

#include <opencv2/imgcodecs.hpp>

#include <fuzzer/FuzzedDataProvider.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

namespace {

const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

std::uint64_t bigEndian32(const unsigned char* at)
{
    return std::uint64_t(at[0]) << 24 | std::uint64_t(at[1]) << 16 | std::uint64_t(at[2]) << 8 | at[3];
}

using Bytes = std::vector<unsigned char>;

void put32(Bytes& to, std::uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        to.push_back(static_cast<unsigned char>(v >> shift));
}

void addChunk(Bytes& file, const char* type, const Bytes& data)
{
    put32(file, static_cast<std::uint32_t>(data.size()));
    const std::size_t body = file.size();
    file.insert(file.end(), type, type + 4);
    file.insert(file.end(), data.begin(), data.end());
    put32(file, static_cast<std::uint32_t>(crc32(0, &file[body], static_cast<uInt>(file.size() - body))));
}

// Puts the right CRC on every chunk that the file holds whole.
void repairCrcs(Bytes& file)
{
    for (std::size_t at = sizeof kSignature; file.size() - at >= 12;) {
        const std::uint64_t length = bigEndian32(&file[at]);
        if (length > file.size() - at - 12)
            return;
        const std::size_t end = at + 8 + static_cast<std::size_t>(length);
        const std::uint32_t crc =
            static_cast<std::uint32_t>(crc32(0, &file[at + 4], static_cast<uInt>(length + 4)));
        for (int i = 0; i < 4; ++i)
            file[end + static_cast<std::size_t>(i)] = static_cast<unsigned char>(crc >> (24 - 8 * i));
        at = end + 4;
    }
}

Bytes builtFile(FuzzedDataProvider& in)
{
    static const int kDepths[5][5] = {{1, 2, 4, 8, 16}, {8, 16}, {1, 2, 4, 8}, {8, 16}, {8, 16}};
    static const int kTypes[5] = {0, 2, 3, 4, 6};
    static const int kDepthCount[5] = {5, 2, 4, 2, 2};
    static const char* const kAncillary[] = {"gAMA", "sRGB", "cHRM", "sBIT", "bKGD", "hIST", "pHYs",
                                             "tIME", "tEXt", "zTXt", "iTXt", "iCCP", "eXIf", "oFFs"};
    const int t = in.ConsumeIntegralInRange(0, 4);
    const int colourType = kTypes[t], depth = kDepths[t][in.ConsumeIntegralInRange(0, kDepthCount[t] - 1)];
    const bool interlaced = in.ConsumeBool();
    const std::uint32_t width = in.ConsumeIntegralInRange<std::uint32_t>(1, 40);
    const std::uint32_t height = in.ConsumeIntegralInRange<std::uint32_t>(1, 40);
    Bytes file(kSignature, kSignature + sizeof kSignature), header;
    put32(header, width);
    put32(header, height);
    header.insert(header.end(), {static_cast<unsigned char>(depth), static_cast<unsigned char>(colourType), 0,
                                 0, static_cast<unsigned char>(interlaced ? 1 : 0)});
    addChunk(file, "IHDR", header);
    for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n) {
        const char* type = kAncillary[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kAncillary) - 1)];
        addChunk(file, type, in.ConsumeBytes<unsigned char>(in.ConsumeIntegralInRange(0, 40)));
    }
    if (colourType == 3 || in.ConsumeBool())
        addChunk(file, "PLTE", in.ConsumeBytes<unsigned char>(3 * in.ConsumeIntegralInRange(1, 256)));
    if (in.ConsumeBool())
        addChunk(file, "tRNS", in.ConsumeBytes<unsigned char>(in.ConsumeIntegralInRange(0, 257)));
    // Each row's filter byte and samples, from the input and then from a fixed
    // pattern.
    const int channels = colourType == 2 ? 3 : colourType == 4 ? 2 : colourType == 6 ? 4 : 1;
    Bytes raw;
    auto rows = [&](std::size_t cols, std::size_t count) {
        const std::size_t bytes = (cols * static_cast<std::size_t>(channels * depth) + 7) / 8;
        for (std::size_t y = 0; y < count && cols > 0; ++y) {
            raw.push_back(static_cast<unsigned char>(in.ConsumeIntegralInRange(0, 5)));
            for (std::size_t x = 0; x < bytes; ++x)
                raw.push_back(in.remaining_bytes() ? in.ConsumeIntegral<unsigned char>()
                                                   : static_cast<unsigned char>(x * 37 + y));
        }
    };
    if (!interlaced) {
        rows(width, height);
    } else {
        const unsigned pass[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                     {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
        for (const auto& p : pass)
            rows((width - p[0] + p[2] - 1) / p[2], (height - p[1] + p[3] - 1) / p[3]);
    }
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    Bytes packed(size);
    compress(packed.data(), &size, raw.data(), static_cast<uLong>(raw.size()));
    packed.resize(size);
    if (in.ConsumeBool() && in.ConsumeBool())
        packed.resize(packed.size() / 2);
    addChunk(file, "IDAT", packed);
    addChunk(file, "IEND", {});
    return file;
}

bool samePixels(const cv::Mat& a, const cv::Mat& b)
{
    if (a.type() != b.type() || a.size() != b.size())
        return false;
    for (int y = 0; y < a.rows; ++y)
        if (std::memcmp(a.ptr(y), b.ptr(y), a.cols * a.elemSize()) != 0)
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    Bytes file;
    if (data[0] % 2 == 0) {
        if (size - 1 < sizeof kSignature || std::memcmp(data + 1, kSignature, sizeof kSignature) != 0)
            file.assign(kSignature, kSignature + sizeof kSignature);
        file.insert(file.end(), data + 1, data + size);
        repairCrcs(file);
    } else {
        FuzzedDataProvider in(data + 1, size - 1);
        file = builtFile(in);
    }
    // A header that promises many pixels costs memory, not coverage.
    if (file.size() >= 24 && std::memcmp(&file[12], "IHDR", 4) == 0 &&
        bigEndian32(&file[16]) * bigEndian32(&file[20]) > (std::uint64_t(1) << 18))
        return 0;
    for (const int mode :
         {int(cv::IMREAD_COLOR), int(cv::IMREAD_UNCHANGED), cv::IMREAD_GRAYSCALE | cv::IMREAD_ANYDEPTH,
          cv::IMREAD_ANYCOLOR | cv::IMREAD_ANYDEPTH}) {
        cv::Mat ours;
        if (!tarselTool::pngCodec::decode(file, mode, ours)) {
            FUZZ_EXPECT(ours.empty(), "a file the reader did not take left an image behind");
            continue;
        }
        cv::Mat theirs;
        try {
            theirs = cv::imdecode(file, mode);
        } catch (const cv::Exception&) {
            fuzzSupport::finding("the reader took a file that OpenCV refuses with an exception");
        }
        FUZZ_EXPECT(!theirs.empty(), "the reader took a file that OpenCV cannot decode");
        FUZZ_EXPECT(samePixels(ours, theirs), "the reader's image is not OpenCV's");
    }
    return 0;
}
