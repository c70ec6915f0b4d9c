#include "imageFiles.h"

#include "platform.h"

#include <opencv2/imgcodecs.hpp>

#include <vector>

namespace tarselTool {

cv::Mat readColourImage(const std::string& path)
{
    if (platform::kImreadTakesUtf8Paths)
        return cv::imread(path, cv::IMREAD_COLOR);
    std::vector<unsigned char> bytes;
    if (!platform::readWholeFile(path, bytes) || bytes.empty())
        return cv::Mat();
    return cv::imdecode(bytes, cv::IMREAD_COLOR);
}

cv::Mat reduceGreyFeature(const cv::Mat& F)
{
    std::vector<cv::Mat> planes;
    cv::split(F, planes);
    if (cv::countNonZero(planes[0] != planes[1]) == 0 && cv::countNonZero(planes[0] != planes[2]) == 0)
        return planes[0];
    return F;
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
