#include "hugePageAllocator.h"

#include "platform.h"

#include <limits>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define TARSEL_POISON(at, bytes) ASAN_POISON_MEMORY_REGION(at, bytes)
#define TARSEL_UNPOISON(at, bytes) ASAN_UNPOISON_MEMORY_REGION(at, bytes)
#else
#define TARSEL_POISON(at, bytes) ((void)(at), (void)(bytes))
#define TARSEL_UNPOISON(at, bytes) ((void)(at), (void)(bytes))
#endif

namespace tarselTool {

namespace {

// allocatorFlags_ of a buffer that this allocator mapped, whose size is that
// of the mapping as asked (it is never changed afterwards), and whose
// origdata is where the mapping starts.
constexpr int kMapped = 1;

// A step that the caller leaves to the allocator (core_c.h's CV_AUTOSTEP).
constexpr std::size_t kAutoStep = 0x7fffffff;

// The slack between a mapped buffer's end and its last page, out of bounds for
// the address sanitizer as a fastMalloc'd buffer's end is.
std::size_t slackAfter(std::size_t bytes)
{
    const std::size_t page = 4096;
    return (page - bytes % page) % page;
}

class HugePageAllocator final : public cv::MatAllocator {
  public:
    cv::UMatData* allocate(int dims, const int* sizes, int type, void* data, std::size_t* step,
                           cv::AccessFlag, cv::UMatUsageFlags) const override
    {
        // The steps and total size as OpenCV's own allocator sets them: given
        // steps kept for the caller's data, dense ones made otherwise.
        std::size_t total = CV_ELEM_SIZE(type);
        for (int i = dims - 1; i >= 0; --i) {
            if (step) {
                if (data && step[i] != kAutoStep) {
                    CV_Assert(total <= step[i]);
                    total = step[i];
                } else {
                    step[i] = total;
                }
            }
            const std::size_t extent = static_cast<std::size_t>(sizes[i]);
            if (extent != 0 && total > std::numeric_limits<std::size_t>::max() / extent)
                CV_Error(cv::Error::StsNoMem, "the image's size overflows");
            total *= extent;
        }
        void* mapped = !data && total >= kHugePageBuffer ? platform::mapHugePages(total) : nullptr;
        unsigned char* bytes = static_cast<unsigned char*>(data     ? data
                                                           : mapped ? mapped
                                                                    : cv::fastMalloc(total));
        cv::UMatData* u = nullptr;
        try {
            u = new cv::UMatData(this);
        } catch (...) {
            release(bytes, total, mapped != nullptr, data != nullptr);
            throw;
        }
        u->data = u->origdata = bytes;
        u->size = total;
        if (data)
            u->flags |= cv::UMatData::USER_ALLOCATED;
        if (mapped) {
            u->allocatorFlags_ = kMapped;
            TARSEL_POISON(bytes + total, slackAfter(total));
        }
        return u;
    }

    bool allocate(cv::UMatData* u, cv::AccessFlag, cv::UMatUsageFlags) const override { return u != nullptr; }

    void deallocate(cv::UMatData* u) const override
    {
        if (!u)
            return;
        CV_Assert(u->urefcount == 0);
        CV_Assert(u->refcount == 0);
        release(u->origdata, u->size, u->allocatorFlags_ == kMapped,
                (u->flags & cv::UMatData::USER_ALLOCATED) != 0);
        u->origdata = nullptr;
        delete u;
    }

  private:
    static void release(unsigned char* bytes, std::size_t size, bool mapped, bool caller)
    {
        if (caller)
            return;
        if (mapped) {
            TARSEL_UNPOISON(bytes + size, slackAfter(size));
            platform::unmapHugePages(bytes, size);
        } else {
            cv::fastFree(bytes);
        }
    }
};

} // namespace

cv::MatAllocator* hugePageAllocator()
{
    // Leaked on purpose: Mats held in static objects may be freed after
    // main returns, through this allocator.
    static HugePageAllocator* const allocator = new HugePageAllocator();
    return allocator;
}

} // namespace tarselTool
