#include "imageFiles.h"

#include "imageHeader.h"
#include "openCvCodecs.h"
#include "platform.h"
#include "pngCodec.h"

#include <opencv2/imgcodecs.hpp>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <new>
#include <vector>

namespace tarselTool {

namespace {

// OpenCV throws for some headers it refuses (a size beyond its limits) and
// returns an empty Mat for the rest; both are a file that cannot be read. The
// decoders (libpng, libjpeg, OpenCV's own) print their complaints about a
// damaged file themselves; the tool names the problem in its own one line, so
// their lines are kept out. A failed allocation is no unreadable file: it
// goes on as std::bad_alloc. A PNG file that pngCodec vouches for is decoded
// there, through allocator where one is given; every other file, and a PNG
// file it does not take, goes to OpenCV as it is.
cv::Mat quietRead(const std::string& path, int flags, cv::MatAllocator* allocator = nullptr)
{
    if (path.empty() || refusedBeforeDecoding(path))
        return cv::Mat();
    const platform::QuietStandardError quiet;
    try {
        std::vector<unsigned char> bytes;
        bool whole = false;
        if (platform::readFilePart(path, 0, 8, bytes) && pngCodec::hasSignature(bytes)) {
            cv::Mat image;
            image.allocator = allocator;
            whole = platform::readWholeFile(path, bytes);
            if (whole && pngCodec::decode(bytes, flags, image))
                return image;
        }
        if (platform::kImreadTakesUtf8Paths) {
            std::vector<unsigned char>().swap(bytes); // imread reads the file itself
            return openCvCodecs().imread(path, flags);
        }
        if ((!whole && !platform::readWholeFile(path, bytes)) || bytes.empty())
            return cv::Mat();
        return openCvCodecs().imdecode(bytes, flags);
    } catch (const cv::Exception& error) {
        if (error.code == cv::Error::StsNoMem)
            throw std::bad_alloc();
        return cv::Mat();
    }
}

} // namespace

cv::Mat readColourImage(const std::string& path)
{
    return quietRead(path, cv::IMREAD_COLOR);
}

cv::Mat readStoredImage(const std::string& path)
{
    return quietRead(path, cv::IMREAD_UNCHANGED);
}

cv::Mat readColourImage(const std::string& path, cv::MatAllocator* allocator)
{
    return quietRead(path, cv::IMREAD_COLOR, allocator);
}

cv::Mat readStoredImage(const std::string& path, cv::MatAllocator* allocator)
{
    return quietRead(path, cv::IMREAD_UNCHANGED, allocator);
}

cv::Mat readGreyImage(const std::string& path)
{
    return quietRead(path, cv::IMREAD_GRAYSCALE | cv::IMREAD_ANYDEPTH);
}

cv::Mat readMaskImage(const std::string& path)
{
    const cv::Mat mask = quietRead(path, cv::IMREAD_ANYCOLOR | cv::IMREAD_ANYDEPTH);
    if (mask.channels() == 1)
        return mask;
    std::vector<cv::Mat> planes;
    cv::split(mask, planes);
    cv::Mat any(mask.size(), CV_8U, cv::Scalar(0));
    for (const cv::Mat& plane : planes) {
        cv::Mat set;
        cv::compare(plane, 0, set, cv::CMP_NE);
        any |= set;
    }
    return any;
}

namespace {

std::uint64_t tiffNumber(const std::vector<unsigned char>& b, std::size_t at, int size, bool bigEndian)
{
    std::uint64_t value = 0;
    for (int i = 0; i < size; ++i)
        value = (value << 8) | b[at + static_cast<std::size_t>(bigEndian ? i : size - 1 - i)];
    return value;
}

constexpr int kEnoughPages = 1000;

// The full-resolution pages of a TIFF file, counted along its chain of image
// directories up to kEnoughPages; 0 for a file that is not TIFF. A chain that
// cannot be followed further (cut short, damaged, looping back) ends the
// count there: the decoder has its own say about such a file.

int tiffPages(const std::string& path)
{
    std::vector<unsigned char> head;
    if (!platform::readFilePart(path, 0, 16, head) || head.size() < 8)
        return 0;
    const bool bigEndian = head[0] == 'M' && head[1] == 'M';
    if (!bigEndian && !(head[0] == 'I' && head[1] == 'I'))
        return 0;
    const std::uint64_t version = tiffNumber(head, 2, 2, bigEndian);
    const bool big = version == 43; // BigTIFF: 8-byte counts and offsets
    if (version != 42 && !(big && head.size() == 16))
        return 0;
    const int offsetSize = big ? 8 : 4, countSize = big ? 8 : 2, entrySize = big ? 20 : 12;
    std::uint64_t next = tiffNumber(head, big ? 8 : 4, offsetSize, bigEndian);
    std::vector<std::uint64_t> seen;
    int pages = 0;
    while (next != 0 && pages < kEnoughPages && seen.size() < 4 * kEnoughPages) {
        for (const std::uint64_t at : seen)
            if (at == next)
                return pages;
        seen.push_back(next);
        std::vector<unsigned char> bytes;
        if (!platform::readFilePart(path, next, static_cast<std::size_t>(countSize), bytes) ||
            bytes.size() < static_cast<std::size_t>(countSize))
            return pages;
        const std::uint64_t entries = tiffNumber(bytes, 0, countSize, bigEndian);
        if (entries == 0 || entries > 65535)
            return pages;
        const std::size_t size = static_cast<std::size_t>(entries) * entrySize + offsetSize;
        if (!platform::readFilePart(path, next + countSize, size, bytes) || bytes.size() < size)
            return pages;
        bool reduced = false;
        for (std::size_t e = 0; e < entries; ++e) {
            const std::size_t at = e * entrySize;
            const std::uint64_t tag = tiffNumber(bytes, at, 2, bigEndian);
            const std::uint64_t type = tiffNumber(bytes, at + 2, 2, bigEndian);
            const std::size_t value = at + 4 + static_cast<std::size_t>(offsetSize);
            // The value of a single SHORT or LONG sits at the start of its field.
            const std::uint64_t v = type == 3   ? tiffNumber(bytes, value, 2, bigEndian)
                                    : type == 4 ? tiffNumber(bytes, value, 4, bigEndian)
                                                : 0;
            // NewSubfileType bit 0, or the old SubfileType 2: a reduced image.
            if ((tag == 254 && (v & 1) != 0) || (tag == 255 && v == 2))
                reduced = true;
        }
        pages += reduced ? 0 : 1;
        next = tiffNumber(bytes, size - static_cast<std::size_t>(offsetSize), offsetSize, bigEndian);
    }
    return pages;
}

} // namespace

std::string inputFileProblem(const std::string& path)
{
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::file_status status = fs::status(fs::u8path(path), error);
    if (error || status.type() == fs::file_type::not_found)
        return std::string();
    switch (status.type()) {
    case fs::file_type::regular:
        break;
    case fs::file_type::directory:
        return "is a folder";
    case fs::file_type::fifo:
        return "is a FIFO (a named pipe): images are read from regular files only";
    case fs::file_type::socket:
        return "is a socket: images are read from regular files only";
    case fs::file_type::character:
    case fs::file_type::block:
        return "is a device: images are read from regular files only";
    default:
        return "is not a regular file: images are read from regular files only";
    }
    const int pages = tiffPages(path);
    if (pages > 1)
        return "is a TIFF file of " + std::string(pages >= kEnoughPages ? "at least " : "") +
               std::to_string(pages) +
               " pages: only single-page TIFF files are read (split it into one file per page)";
    return std::string();
}

namespace {

std::string extensionOf(const std::string& path)
{
    const std::size_t slash = path.find_last_of(platform::kPathSeparators);
    const std::size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return std::string();
    return path.substr(dot);
}

// cv::imencode, through pngCodec for the PNG images it takes.
bool encode(const std::string& extension, const cv::Mat& image, std::vector<unsigned char>& bytes)
{
    if (extension == ".png" && pngCodec::encode(image, bytes))
        return true;
    return openCvCodecs().imencode(extension, image, bytes);
}

} // namespace

std::string outputPathProblem(const std::string& path)
{
    namespace fs = std::filesystem;
    std::error_code error;
    if (std::strchr(platform::kPathSeparators, path.back()) || fs::is_directory(fs::u8path(path), error))
        return "it is a folder";
    const fs::path folder = fs::u8path(path).parent_path();
    if (!folder.empty() && !fs::is_directory(folder, error))
        return "there is no folder \"" + folder.u8string() + "\"";
    if (extensionOf(path).empty())
        return "it has no extension to choose the format by (.png, .tif, .bmp, ...)";
    if (extensionOf(path) != ".png" && !openCvCodecs().haveImageWriter(path))
        return "OpenCV has no writer for the extension \"" + extensionOf(path) + "\"";
    return std::string();
}

std::string outputFormatProblem(const std::string& path, int type)
{
    const int depth = CV_MAT_DEPTH(type), channels = CV_MAT_CN(type);
    // Values that a narrower or lossy format would change: the extremes, and
    // for float a fraction, a tiny and a huge magnitude.
    cv::Mat sample(1, 4, type);
    const double values[4] = {depth == CV_32F ? -0.1 : 0.0,
                              depth == CV_8U    ? 255.0
                              : depth == CV_16U ? 65535.0
                                                : 3e38,
                              depth == CV_32F ? 1e-30 : 1.0, depth == CV_16U ? 258.0 : 7.0};
    for (int x = 0; x < 4; ++x)
        sample.col(x).setTo(cv::Scalar::all(values[x]));
    std::vector<uchar> bytes;
    cv::Mat back;
    const platform::QuietStandardError quiet; // some encoders log their refusals themselves
    try {
        if (encode(extensionOf(path), sample, bytes) && !pngCodec::decode(bytes, cv::IMREAD_UNCHANGED, back))
            back = openCvCodecs().imdecode(bytes, cv::IMREAD_UNCHANGED);
    } catch (const cv::Exception&) {
        back = cv::Mat();
    }
    const std::string format = "the " + extensionOf(path) + " format";
    const std::string depthName = depth == CV_8U ? "8-bit" : depth == CV_16U ? "16-bit" : "32-bit float";
    if (back.empty() || back.depth() != depth)
        return format + " cannot hold " + depthName + " data";
    if (back.channels() != channels)
        return format + " cannot hold " + depthName + " data with " + std::to_string(channels) +
               (channels == 1 ? " channel" : " channels");
    // 8-bit values may be lossy (JPEG), as they always could; wider data must
    // come back as it went.
    if (depth != CV_8U && (back.size() != sample.size() || cv::norm(back, sample, cv::NORM_INF) != 0.0))
        return "OpenCV's " + extensionOf(path) + " writer does not keep " + depthName + " data with " +
               std::to_string(channels) + (channels == 1 ? " channel" : " channels") + " exactly";
    return std::string();
}

bool writeImage(const std::string& path, const cv::Mat& image, bool cleanUpOnInterrupt)
{
    std::vector<uchar> bytes;
    try {
        const std::string extension = extensionOf(path);
        if (extension.empty() || !encode(extension, image, bytes))
            return false;
    } catch (const cv::Exception& error) {
        if (error.code == cv::Error::StsNoMem)
            throw std::bad_alloc();
        return false;
    }

    return platform::replaceFile(path, bytes, cleanUpOnInterrupt);
}

} // namespace tarselTool
