// Memory on transparent huge pages for the images that the tool's decoders
// write, where each whole 2 MiB costs one page fault instead of 512, at 2 to
// 7 µs each on a virtual machine. A decoder writes its image alone, row by
// row. Installed as OpenCV's default allocator, for every image, it cut a
// megapixel run's page faults by half and its time outside the passes, but
// the passes on 15 workers took about 5 ms longer: there several threads
// write a new image at once and wait for whichever clears each 2 MiB first,
// where small pages let them take their faults side by side. Smaller images,
// and every image where the system gives no huge pages
// (platform::mapHugePages), take OpenCV's own allocation.
//
// Only the executable's main asks for it (ToolSettings::hugePages): the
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
