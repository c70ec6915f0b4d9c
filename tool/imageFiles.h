// The tool's image files: reading the input and feature images, and writing
// the output so that a reader never sees a partial file.
#pragma once

#include <opencv2/core.hpp>

#include <string>

namespace tarselTool {

// The image at path as 8-bit colour (OpenCV's imread with IMREAD_COLOR); an
// empty Mat when it cannot be read.
cv::Mat readColourImage(const std::string& path);

// Three equal channels make a grey guide. Anything else keeps its colour.
cv::Mat reduceGreyFeature(const cv::Mat& F);

// Encodes by the path's extension in memory and replaces the file at path with
// the result through platform::replaceFile: a failure leaves no partial file
// and an existing file as it was, a symbolic link is written through, and an
// existing file keeps its permission bits. cleanUpOnInterrupt as there. False
// on any failure.
bool writeImage(const std::string& path, const cv::Mat& image, bool cleanUpOnInterrupt);

} // namespace tarselTool
