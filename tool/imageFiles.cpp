#include "imageFiles.h"

#include "platform.h"

#include <opencv2/imgcodecs.hpp>

#include <cstring>
#include <filesystem>
#include <vector>

namespace tarselTool {

namespace {

// OpenCV throws for some headers it refuses (a size beyond its limits) and
// returns an empty Mat for the rest; both are a file that cannot be read. The
// decoders (libpng, libjpeg, OpenCV's own) print their complaints about a
// damaged file themselves; the tool names the problem in its own one line, so
// their lines are kept out.
cv::Mat quietRead(const std::string& path, int flags)
{
    if (path.empty())
        return cv::Mat();
    const platform::QuietStandardError quiet;
    try {
        if (platform::kImreadTakesUtf8Paths)
            return cv::imread(path, flags);
        std::vector<unsigned char> bytes;
        if (!platform::readWholeFile(path, bytes) || bytes.empty())
            return cv::Mat();
        return cv::imdecode(bytes, flags);
    } catch (const cv::Exception&) {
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

cv::Mat readGreyImage(const std::string& path)
{
    return quietRead(path, cv::IMREAD_GRAYSCALE | cv::IMREAD_ANYDEPTH);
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
    if (!cv::haveImageWriter(path))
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
        if (cv::imencode(extensionOf(path), sample, bytes))
            back = cv::imdecode(bytes, cv::IMREAD_UNCHANGED);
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
        if (extension.empty() || !cv::imencode(extension, image, bytes))
            return false;
    } catch (const cv::Exception&) {
        return false;
    }

    return platform::replaceFile(path, bytes, cleanUpOnInterrupt);
}

} // namespace tarselTool
