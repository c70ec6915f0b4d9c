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

// Encodes by the path's extension in memory, writes a temporary file created
// exclusively beside the target and renames it over the target, so a failure
// leaves no partial file and never destroys an existing one. False on any
// failure.
bool writeImage(const std::string& path, const cv::Mat& image);

} // namespace tarselTool
