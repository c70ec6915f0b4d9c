#include "pngCodec.h"

#include <opencv2/imgcodecs.hpp>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#ifdef TARSEL_PNG
#include <png.h>
#include <zlib.h>
#endif

namespace tarselTool {
namespace pngCodec {

namespace {

constexpr unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

} // namespace

bool hasSignature(const std::vector<unsigned char>& bytes)
{
    return bytes.size() >= sizeof kSignature && std::memcmp(bytes.data(), kSignature, sizeof kSignature) == 0;
}

#ifndef TARSEL_PNG

// Built without libpng (Windows, where the tool links OpenCV's codecs anyway):
// every file and image goes to OpenCV.
bool decode(const std::vector<unsigned char>&, int, cv::Mat&)
{
    return false;
}

bool encode(const cv::Mat&, std::vector<unsigned char>& bytes)
{
    bytes.clear();
    return false;
}

#else

namespace {

// What OpenCV's PNG codec does, as found by tracing its libpng calls and
// comparing its results (the tests hold the comparison):
// - it makes its structs with libpng's default error handling and limits, and
//   sets no chunk handling, CRC action or gamma of its own;
// - reading, it asks libpng only for the header and tRNS (the stored type)
//   and, after the end, for eXIf (which it turns the image by);
// - writing, without parameters, it filters every row with SUB and compresses
//   at zlib's best speed with run-length strategy.
// Its byte swap for 16-bit samples is that of a little-endian machine.

bool littleEndian()
{
    const std::uint16_t one = 1;
    unsigned char first = 0;
    std::memcpy(&first, &one, 1);
    return first == 1;
}

// Chunks whose content libpng reads (or skips) by itself, through the same
// calls as OpenCV's, so that they change nothing between the two readers.
bool knownChunk(const unsigned char* type)
{
    static const char* const known[] = {"IHDR", "PLTE", "IDAT", "IEND", "tRNS", "gAMA",
                                        "cHRM", "sRGB", "iCCP", "sBIT", "bKGD", "hIST",
                                        "pHYs", "tIME", "tEXt", "zTXt", "iTXt"};
    for (const char* name : known)
        if (std::memcmp(type, name, 4) == 0)
            return true;
    return false;
}

std::uint32_t bigEndian32(const unsigned char* at)
{
    return static_cast<std::uint32_t>(at[0]) << 24 | static_cast<std::uint32_t>(at[1]) << 16 |
           static_cast<std::uint32_t>(at[2]) << 8 | at[3];
}

// Whether bytes are a chain of known chunks from IHDR to an IEND that ends
// the file. CRCs and the chunks' contents are libpng's to judge.
bool onlyKnownChunks(const std::vector<unsigned char>& bytes)
{
    std::size_t at = sizeof kSignature;
    for (bool first = true;; first = false) {
        if (bytes.size() - at < 12)
            return false;
        const std::uint32_t length = bigEndian32(&bytes[at]);
        const unsigned char* type = &bytes[at + 4];
        if (length > 0x7fffffffu || bytes.size() - at - 12 < length || !knownChunk(type) ||
            first != (std::memcmp(type, "IHDR", 4) == 0))
            return false;
        at += 12 + static_cast<std::size_t>(length);
        if (std::memcmp(type, "IEND", 4) == 0)
            return at == bytes.size();
    }
}

// OpenCV refuses an image of more than 2^30 pixels by default (the
// environment may change that); this reader takes only images of up to 2^28,
// a size that OpenCV decodes, and leaves the margin to OpenCV's own check.
constexpr std::uint64_t kMostPixels = std::uint64_t(1) << 28;

bool sizeLimitsChanged()
{
    return std::getenv("OPENCV_IO_MAX_IMAGE_WIDTH") || std::getenv("OPENCV_IO_MAX_IMAGE_HEIGHT") ||
           std::getenv("OPENCV_IO_MAX_IMAGE_PIXELS");
}

// Errors come back by longjmp to the setjmp of the function that called libpng;
// those functions hold nothing with a destructor. A warning only marks the
// result as not vouched for: libpng goes on, and the caller drops the result.
struct Session {
    const std::vector<unsigned char>* input = nullptr;
    std::size_t at = 0;
    std::vector<unsigned char>* output = nullptr;
    bool warned = false;
    bool outOfMemory = false;
};

void onError(png_structp png, png_const_charp)
{
    png_longjmp(png, 1);
}

void onWarning(png_structp png, png_const_charp)
{
    static_cast<Session*>(png_get_error_ptr(png))->warned = true;
}

void readBytes(png_structp png, png_bytep out, png_size_t count)
{
    Session& session = *static_cast<Session*>(png_get_io_ptr(png));
    if (count > session.input->size() - session.at)
        png_error(png, "file cut short");
    std::memcpy(out, session.input->data() + session.at, count);
    session.at += count;
}

void writeBytes(png_structp png, png_bytep data, png_size_t count)
{
    Session& session = *static_cast<Session*>(png_get_io_ptr(png));
    try {
        session.output->insert(session.output->end(), data, data + count);
    } catch (const std::bad_alloc&) {
        session.outOfMemory = true;
    }
    // Outside the handler: the jump must not leave a caught exception behind.
    if (session.outOfMemory)
        png_error(png, "out of memory");
}

void flushNothing(png_structp)
{
}

struct ReadStructs {
    png_structp png = nullptr;
    png_infop info = nullptr;
    png_infop endInfo = nullptr;
    ~ReadStructs() { png_destroy_read_struct(&png, &info, &endInfo); }
};

struct Stored {
    png_uint_32 width = 0, height = 0;
    int bitDepth = 0, colourType = 0;
    bool transparency = false;
};

bool readHeader(const ReadStructs& s, Stored& stored)
{
    if (setjmp(png_jmpbuf(s.png)))
        return false;
    png_read_info(s.png, s.info);
    int interlace = 0, compression = 0, filter = 0;
    png_get_IHDR(s.png, s.info, &stored.width, &stored.height, &stored.bitDepth, &stored.colourType,
                 &interlace, &compression, &filter);
    stored.transparency = png_get_valid(s.png, s.info, PNG_INFO_tRNS) != 0;
    return true;
}

// The type OpenCV gives the file for flags: stored as 1 channel (grey, whose
// tRNS it ignores), 3 (colour, palette) or 4 (with alpha or tRNS; grey and
// alpha too), of 16 bits where the file has them.
int targetType(const Stored& stored, int flags)
{
    const bool colour = (stored.colourType & PNG_COLOR_MASK_COLOR) != 0;
    const bool alpha = (stored.colourType & PNG_COLOR_MASK_ALPHA) != 0 || (colour && stored.transparency);
    const int storedChannels = alpha ? 4 : colour ? 3 : 1;
    const int storedDepth = stored.bitDepth == 16 ? CV_16U : CV_8U;
    switch (flags) {
    case cv::IMREAD_UNCHANGED:
        return CV_MAKETYPE(storedDepth, storedChannels);
    case cv::IMREAD_COLOR:
        return CV_8UC3;
    case cv::IMREAD_GRAYSCALE | cv::IMREAD_ANYDEPTH:
        return CV_MAKETYPE(storedDepth, 1);
    case cv::IMREAD_ANYCOLOR | cv::IMREAD_ANYDEPTH:
        return CV_MAKETYPE(storedDepth, storedChannels > 1 ? 3 : 1);
    default:
        return -1;
    }
}

// OpenCV's transformations, in its order, for a result of type.
bool setTransforms(const ReadStructs& s, const Stored& stored, int type)
{
    if (setjmp(png_jmpbuf(s.png)))
        return false;
    if (stored.bitDepth == 16 && CV_MAT_DEPTH(type) == CV_8U)
        png_set_strip_16(s.png);
    else
        png_set_swap(s.png);
    if (CV_MAT_CN(type) == 4)
        png_set_tRNS_to_alpha(s.png);
    else
        png_set_strip_alpha(s.png);
    if (stored.colourType == PNG_COLOR_TYPE_PALETTE)
        png_set_palette_to_rgb(s.png);
    if ((stored.colourType & PNG_COLOR_MASK_COLOR) == 0 && stored.bitDepth < 8)
        png_set_expand_gray_1_2_4_to_8(s.png);
    if (CV_MAT_CN(type) > 1) {
        if ((stored.colourType & PNG_COLOR_MASK_COLOR) != 0)
            png_set_bgr(s.png);
        else
            png_set_gray_to_rgb(s.png);
    } else {
        png_set_rgb_to_gray(s.png, PNG_ERROR_ACTION_NONE, 0.299, 0.587);
    }
    png_set_interlace_handling(s.png);
    png_read_update_info(s.png, s.info);
    return true;
}

bool readRows(const ReadStructs& s, png_bytepp rows)
{
    if (setjmp(png_jmpbuf(s.png)))
        return false;
    png_read_image(s.png, rows);
    png_read_end(s.png, s.endInfo);
    return true;
}

struct WriteStructs {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~WriteStructs() { png_destroy_write_struct(&png, &info); }
};

bool writeAll(const WriteStructs& s, const cv::Mat& image, png_bytepp rows)
{
    if (setjmp(png_jmpbuf(s.png)))
        return false;
    const int colourType = image.channels() == 1   ? PNG_COLOR_TYPE_GRAY
                           : image.channels() == 3 ? PNG_COLOR_TYPE_RGB
                                                   : PNG_COLOR_TYPE_RGB_ALPHA;
    png_set_filter(s.png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
    png_set_compression_level(s.png, Z_BEST_SPEED);
    png_set_compression_strategy(s.png, Z_RLE);
    png_set_IHDR(s.png, s.info, static_cast<png_uint_32>(image.cols), static_cast<png_uint_32>(image.rows),
                 image.depth() == CV_16U ? 16 : 8, colourType, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE,
                 PNG_FILTER_TYPE_BASE);
    png_write_info(s.png, s.info);
    png_set_bgr(s.png);
    png_set_swap(s.png);
    png_write_image(s.png, rows);
    png_write_end(s.png, s.info);
    return true;
}

} // namespace

bool decode(const std::vector<unsigned char>& bytes, int flags, cv::Mat& image)
{
    if (!littleEndian() || !hasSignature(bytes) || !onlyKnownChunks(bytes) || sizeLimitsChanged())
        return false;
    Session session;
    session.input = &bytes;
    ReadStructs s;
    s.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &session, onError, onWarning);
    if (!s.png)
        return false;
    s.info = png_create_info_struct(s.png);
    s.endInfo = png_create_info_struct(s.png);
    if (!s.info || !s.endInfo)
        return false;
    png_set_read_fn(s.png, &session, readBytes);

    Stored stored;
    if (!readHeader(s, stored) || session.warned)
        return false;
    const int type = targetType(stored, flags);
    if (type < 0 || std::uint64_t(stored.width) * stored.height > kMostPixels)
        return false;
    if (!setTransforms(s, stored, type) || session.warned)
        return false;
    cv::Mat decoded;
    decoded.allocator = image.allocator;
    decoded.create(static_cast<int>(stored.height), static_cast<int>(stored.width), type);
    if (png_get_rowbytes(s.png, s.info) != decoded.cols * decoded.elemSize())
        return false;
    std::vector<png_bytep> rows(static_cast<std::size_t>(decoded.rows));
    for (int y = 0; y < decoded.rows; ++y)
        rows[static_cast<std::size_t>(y)] = decoded.ptr(y);
    if (!readRows(s, rows.data()) || session.warned)
        return false;
    image = decoded;
    return true;
}

bool encode(const cv::Mat& image, std::vector<unsigned char>& bytes)
{
    bytes.clear();
    const int channels = image.channels();
    if (!littleEndian() || image.empty() || image.dims != 2 ||
        (image.depth() != CV_8U && image.depth() != CV_16U) ||
        (channels != 1 && channels != 3 && channels != 4))
        return false;
    // Room for the whole image uncompressed, which a photo's file stays
    // under: the file then grows in place, where growing it by doubling would
    // fault in and copy its pages again at each step. Only the pages written
    // are ever touched.
    bytes.reserve(image.total() * image.elemSize() + static_cast<std::size_t>(image.rows) + 4096);
    Session session;
    session.output = &bytes;
    WriteStructs s;
    s.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &session, onError, onWarning);
    if (!s.png)
        return false;
    s.info = png_create_info_struct(s.png);
    if (!s.info)
        return false;
    png_set_write_fn(s.png, &session, writeBytes, flushNothing);
    std::vector<png_bytep> rows(static_cast<std::size_t>(image.rows));
    for (int y = 0; y < image.rows; ++y)
        rows[static_cast<std::size_t>(y)] = const_cast<png_bytep>(image.ptr(y)); // libpng copies each row
    const bool written = writeAll(s, image, rows.data());
    if (session.outOfMemory)
        throw std::bad_alloc();
    if (!written || session.warned) {
        bytes.clear();
        return false;
    }
    return true;
}

#endif

} // namespace pngCodec
} // namespace tarselTool
