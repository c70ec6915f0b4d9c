/*
 * Wraps imgcodecs functions in the exact signatures the table's pointers need, since OpenCV's own
 * take InputArray and default arguments.
 */
#include "openCvCodecs.h"

#include <opencv2/imgcodecs.hpp>

namespace tarselTool {

namespace {

cv::Mat imread(const std::string& path, int flags)
{
    return cv::imread(path, flags);
}

cv::Mat imdecode(const std::vector<unsigned char>& bytes, int flags)
{
    return cv::imdecode(bytes, flags);
}

bool imencode(const std::string& extension, const cv::Mat& image, std::vector<unsigned char>& bytes)
{
    // Encoding parameters are left out, so OpenCV's defaults apply.
    return cv::imencode(extension, image, bytes);
}

bool haveImageWriter(const std::string& path)
{
    return cv::haveImageWriter(path);
}

} // namespace

const OpenCvCodecs& linkedOpenCvCodecs()
{
    // Initialisers must follow the struct's field order; static storage keeps the returned
    // reference valid.
    static const OpenCvCodecs codecs = {kOpenCvCodecsVersion, imread, imdecode, imencode, haveImageWriter};
    return codecs;
}

} // namespace tarselTool
