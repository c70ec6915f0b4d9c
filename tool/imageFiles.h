// The tool's image files: reading the input and feature images, and writing
// the output so that a reader never sees a partial file.
#pragma once

#include <opencv2/core.hpp>

#include <string>

namespace tarselTool {

// The image at path as 8-bit colour (OpenCV's imread with IMREAD_COLOR); an
// empty Mat when it cannot be read.
cv::Mat readColourImage(const std::string& path);

// The image at path as it is stored: its own depth and channel count
// (IMREAD_UNCHANGED). An empty Mat when it cannot be read.
cv::Mat readStoredImage(const std::string& path);

// The same, with the decoded image made through allocator where the tool's PNG
// reader decodes the file (OpenCV's own decoders make theirs as they do).
cv::Mat readColourImage(const std::string& path, cv::MatAllocator* allocator);
cv::Mat readStoredImage(const std::string& path, cv::MatAllocator* allocator);

// The image at path as one grey channel of its own depth. An empty Mat when
// it cannot be read.
cv::Mat readGreyImage(const std::string& path);

// The mask at path as one channel that is non-zero exactly where the mask
// marks a pixel valid: a grey mask as it is stored (a 16-bit mask keeps its
// small values), a colour mask non-zero where any of its colour channels is
// (alpha plays no part). An empty Mat when it cannot be read.
cv::Mat readMaskImage(const std::string& path);

// Why the file at path cannot be read as an image, found before any decoder
// opens it: it is not a regular file (or a symbolic link to one), so that a
// FIFO or a device would block the reader or never end; or it is a TIFF file
// of more than one full-resolution page, of which OpenCV would silently read
// the first (reduced-resolution pages, such as thumbnails, do not count). A
// sentence to follow the file's name; empty when nothing stands in the way,
// or when there is no such file (the reader names that).
std::string inputFileProblem(const std::string& path);

// Why the image cannot be written to path, whatever its pixels: a missing
// folder, a folder as the path, an extension that OpenCV has no writer for.
// Empty when nothing stands in the way.
std::string outputPathProblem(const std::string& path);

// Why the format that path's extension chooses cannot hold an image of this
// type (depth and channel count) as it is: found by writing and reading back a
// small image of that type in memory, so it holds for whatever OpenCV was
// built with. Empty when it can.
std::string outputFormatProblem(const std::string& path, int type);

// Encodes by the path's extension in memory and replaces the file at path with
// the result through platform::replaceFile: a failure leaves no partial file
// and an existing file as it was, a symbolic link is written through, and an
// existing file keeps its permission bits. cleanUpOnInterrupt as there. False
// on any failure.
bool writeImage(const std::string& path, const cv::Mat& image, bool cleanUpOnInterrupt);

} // namespace tarselTool
