// PNG files read and written on libpng directly, with the very calls that
// OpenCV's own PNG codec makes on the same system libpng, so that the tool
// needs OpenCV's image codecs (and the many libraries they load) only for
// other formats. Each function takes only the cases it is known to match
// OpenCV in, and says no to the rest, which the caller then hands to OpenCV as
// before: nothing a file or an image can hold behaves differently.
#pragma once

#include <opencv2/core.hpp>

#include <vector>

namespace tarselTool {
namespace pngCodec {

// Whether bytes start with the PNG signature.
bool hasSignature(const std::vector<unsigned char>& bytes);

// Decodes the PNG file in bytes into image as cv::imdecode(bytes, flags) does,
// for the read modes of the tool: IMREAD_COLOR, IMREAD_UNCHANGED,
// IMREAD_GRAYSCALE | IMREAD_ANYDEPTH and IMREAD_ANYCOLOR | IMREAD_ANYDEPTH.
// False, with image left as it was, for every file it does not vouch for:
// another mode; a chunk outside the standard ones that libpng handles by
// itself (eXIf, by which OpenCV turns the image, APNG's frames, any private
// chunk), or bytes after the end; any warning or error of libpng (a damaged
// file, which OpenCV then reports in its own way); more pixels than a margin
// under OpenCV's limit, or any of OpenCV's size limits set in the environment.
// The image is made through image.allocator where the caller set one. A failed
// allocation of the image throws as OpenCV's would.
bool decode(const std::vector<unsigned char>& bytes, int flags, cv::Mat& image);

// Encodes image as cv::imencode(".png", image, bytes) does without
// parameters, to the byte: for 8- and 16-bit images of 1, 3 or 4 channels.
// False, with bytes left empty, for any other image or when libpng complains.
bool encode(const cv::Mat& image, std::vector<unsigned char>& bytes);

} // namespace pngCodec
} // namespace tarselTool
