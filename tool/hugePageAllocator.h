// OpenCV's memory for the tool's own process: every image of a huge page (2
// MiB) and more on transparent huge pages, where each whole 2 MiB costs one
// page fault instead of 512. In a run on a megapixel photo such images (the
// decoded files, the channels' levels, the packed cells, the results) took
// half of its 9,000 to 10,000 page faults, at 2 to 7 µs each on a virtual
// machine. Smaller images, and every image where the system gives no huge
// pages (platform::mapHugePages), take OpenCV's own allocation as before.
//
// Only the executable's main installs it (cv::Mat::setDefaultAllocator): the
// library and the Python module leave their process's memory to their caller.
#pragma once

#include <opencv2/core.hpp>

#include <cstddef>

namespace tarselTool {

// The smallest buffer that gets a mapping of its own: one huge page. A smaller
// one could hold no whole huge page, and would only add a mapping.
constexpr std::size_t kHugePageBuffer = std::size_t(2) << 20;

// The allocator, one for the process, never destroyed: a Mat made through it
// is freed through it, whichever thread lets go of it last and however late.
// Thread-safe. Its buffers are aligned as OpenCV's own (at least 64 bytes),
// and a Mat on memory of its caller's (user data, a UMat's view) owns nothing,
// as with OpenCV's allocator.
cv::MatAllocator* hugePageAllocator();

} // namespace tarselTool
