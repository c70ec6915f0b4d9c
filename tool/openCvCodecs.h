// OpenCV's image codecs as the tool calls them. Debian's imgcodecs pulls in
// well over a hundred shared libraries (GDAL, GDCM, poppler, HDF5, ...), whose
// loading and static constructors cost a run more than its PNG files do, so the
// executable loads them only when a file needs them (see pngCodec.h): from a
// module built beside it (tool/openCvCodecsModule.cpp). The Python module and
// the Windows build link them directly.
#pragma once

#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace tarselTool {

// The functions of OpenCV's imgcodecs that the tool calls, as they are.
struct OpenCvCodecs {
    // Changed whenever the table changes, so that a module of another build
    // is refused rather than called.
    int version;
    cv::Mat (*imread)(const std::string& path, int flags);
    cv::Mat (*imdecode)(const std::vector<unsigned char>& bytes, int flags);
    bool (*imencode)(const std::string& extension, const cv::Mat& image, std::vector<unsigned char>& bytes);
    bool (*haveImageWriter)(const std::string& path);
};

constexpr int kOpenCvCodecsVersion = 1;

// The codecs, loaded on the first call where they are loaded. Throws
// std::runtime_error naming the module's file when it cannot be loaded.
// Thread-safe.
const OpenCvCodecs& openCvCodecs();

// The table of the imgcodecs that the calling binary links.
const OpenCvCodecs& linkedOpenCvCodecs();

} // namespace tarselTool
