// The tool's allocator for OpenCV: Mats of every size made, copied, shared,
// viewed and released through it hold what was written and give their memory
// back, whichever Mat or thread lets go last.
#include "hugePageAllocator.h"

#include "engineFixtures.h"
#include "testSupport.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace {

using testSupport::sameBits;

// Makes every Mat of the test through the allocator, as the tool's main does,
// and puts OpenCV's own back after.
class HugePageAllocatorTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        previous_ = cv::Mat::getDefaultAllocator();
        cv::Mat::setDefaultAllocator(tarselTool::hugePageAllocator());
    }
    void TearDown() override { cv::Mat::setDefaultAllocator(previous_); }

  private:
    cv::MatAllocator* previous_ = nullptr;
};

struct Shape {
    std::vector<int> sizes;
    int type;
};

// Below one huge page, just at it, one and a half, an odd size that ends
// inside a small page, three dimensions, and a large one.
const Shape kShapes[] = {
    {{1, 1}, CV_8UC1},       {{1023, 1024}, CV_8UC1},   {{1024, 2048}, CV_8UC1},  {{1024, 1024}, CV_8UC3},
    {{513, 1021}, CV_16UC3}, {{4, 512, 512}, CV_32FC1}, {{2048, 1024}, CV_32SC1}, {{333, 777}, CV_64FC4},
};

std::size_t bytesOf(const Shape& shape)
{
    std::size_t bytes = CV_ELEM_SIZE(shape.type);
    for (const int size : shape.sizes)
        bytes *= static_cast<std::size_t>(size);
    return bytes;
}

cv::Mat filled(const Shape& shape, unsigned seed)
{
    cv::Mat m(static_cast<int>(shape.sizes.size()), shape.sizes.data(), shape.type);
    cv::randu(m, cv::Scalar::all(0), cv::Scalar::all(255));
    m.ptr()[0] = static_cast<uchar>(seed);
    m.data[m.total() * m.elemSize() - 1] = static_cast<uchar>(seed + 1); // the very last byte
    return m;
}

// Whether two continuous Mats of any dimensions hold the same bytes.
bool sameBytes(const cv::Mat& a, const cv::Mat& b)
{
    return a.type() == b.type() && a.total() == b.total() && a.isContinuous() && b.isContinuous() &&
           std::memcmp(a.data, b.data, a.total() * a.elemSize()) == 0;
}

// Whether no page of [at, at + bytes) is mapped any longer.
bool unmapped(const void* at, std::size_t bytes)
{
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(at) / page * page;
    unsigned char resident = 0;
    for (std::uintptr_t p = first; p < reinterpret_cast<std::uintptr_t>(at) + bytes; p += page)
        if (mincore(reinterpret_cast<void*>(p), page, &resident) == 0 || errno != ENOMEM)
            return false;
    return true;
}

TEST_F(HugePageAllocatorTest, MatsHoldWhatIsWrittenAndAreAligned)
{
    for (const Shape& shape : kShapes) {
        const cv::Mat m = filled(shape, 7);
        ASSERT_EQ(m.u->currAllocator, tarselTool::hugePageAllocator());
        EXPECT_TRUE(m.isContinuous());
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(m.datastart) % 64, 0u) << bytesOf(shape);
#ifdef __linux__
        // A buffer of a huge page or more starts on a huge-page boundary: it
        // has a mapping of its own.
        if (bytesOf(shape) >= tarselTool::kHugePageBuffer) {
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(m.datastart) % tarselTool::kHugePageBuffer, 0u)
                << bytesOf(shape);
        }
#endif
        cv::Mat copy;
        m.copyTo(copy);
        EXPECT_TRUE(sameBytes(copy, m));
        EXPECT_NE(copy.data, m.data);
    }
}

// The last of the Mats that share a buffer frees it, be it a copy of the
// header, a view of a part, or a Mat on another thread; then the buffer's
// mapping is gone.
TEST_F(HugePageAllocatorTest, SharedBuffersAreFreedByTheLastOwner)
{
    for (const Shape& shape : kShapes) {
        if (shape.sizes.size() != 2)
            continue;
        cv::Mat m = filled(shape, 9);
        const cv::Mat expected = m.clone();
        const void* const start = m.datastart;
        const std::size_t bytes = bytesOf(shape);
        cv::Mat shared = m;
        m.release();
        const cv::Rect part(0, shape.sizes[0] / 2, shape.sizes[1], shape.sizes[0] - shape.sizes[0] / 2);
        cv::Mat view = shared(part);
        shared.release();
        EXPECT_TRUE(sameBits(view, expected(part))) << bytes;
        std::thread([held = std::move(view)]() mutable { held.release(); }).join();
        EXPECT_TRUE(view.empty());
        if (bytes >= tarselTool::kHugePageBuffer) {
            EXPECT_TRUE(unmapped(start, bytes)) << bytes;
        }
    }
}

// Many buffers freed in another order than they were made: each is given back
// whole, and none frees another's pages.
TEST_F(HugePageAllocatorTest, BuffersFreedInAnyOrderLeaveNoMapping)
{
    std::vector<cv::Mat> mats;
    for (int round = 0; round < 3; ++round)
        for (const Shape& shape : kShapes)
            mats.push_back(filled(shape, static_cast<unsigned>(mats.size())));
    std::vector<cv::Mat> copies;
    for (const cv::Mat& m : mats)
        copies.push_back(m.clone());
    std::vector<std::pair<const void*, std::size_t>> ranges;
    for (std::size_t i = 0; i < mats.size(); i += 2) {
        ranges.emplace_back(mats[i].datastart, mats[i].total() * mats[i].elemSize());
        mats[i].release();
    }
    for (std::size_t i = 1; i < mats.size(); i += 2)
        EXPECT_TRUE(sameBytes(mats[i], copies[i])) << i;
    for (std::size_t i = mats.size(); i-- > 1;)
        if (i % 2 == 1) {
            ranges.emplace_back(mats[i].datastart, mats[i].total() * mats[i].elemSize());
            mats[i].release();
        }
    for (const auto& [start, bytes] : ranges) {
        if (bytes >= tarselTool::kHugePageBuffer) {
            EXPECT_TRUE(unmapped(start, bytes)) << bytes;
        }
    }
}

// A Mat on its caller's memory owns nothing, and a UMat made from a Mat (which
// OpenCV makes through the Mat's allocator, on the Mat's own data) writes
// through to it and frees nothing of it.
TEST_F(HugePageAllocatorTest, CallersMemoryAndUMatViewsAreNotFreed)
{
    std::vector<unsigned char> memory(3u << 20, 5);
    {
        cv::Mat outside(1024, 1024, CV_8UC3, memory.data());
        cv::Mat copy = outside;
        outside.release();
        copy.setTo(cv::Scalar::all(6));
    }
    EXPECT_EQ(memory.front(), 6);
    EXPECT_EQ(memory.back(), 6);

    for (const Shape& shape : kShapes) {
        if (shape.sizes.size() != 2)
            continue;
        cv::Mat m = filled(shape, 11);
        {
            cv::UMat view = m.getUMat(cv::ACCESS_RW);
            view.setTo(cv::Scalar::all(3));
        }
        const cv::Mat expected(shape.sizes[0], shape.sizes[1], shape.type, cv::Scalar::all(3));
        EXPECT_TRUE(sameBits(m, expected)) << bytesOf(shape);
    }
}

// OpenCV's own functions make their results through it, with the same values.
TEST_F(HugePageAllocatorTest, OpenCvResultsAreTheSame)
{
    const cv::Mat image = filled({{1024, 1100}, CV_8UC3}, 13);
    std::vector<cv::Mat> planes;
    cv::split(image, planes);
    cv::Mat wide, merged;
    planes[1].convertTo(wide, CV_32S);
    cv::merge(planes, merged);

    cv::Mat::setDefaultAllocator(cv::Mat::getStdAllocator());
    std::vector<cv::Mat> ownPlanes;
    cv::split(image, ownPlanes);
    cv::Mat ownWide;
    ownPlanes[1].convertTo(ownWide, CV_32S);
    cv::Mat::setDefaultAllocator(tarselTool::hugePageAllocator());

    EXPECT_EQ(wide.u->currAllocator, tarselTool::hugePageAllocator());
    EXPECT_TRUE(sameBits(merged, image));
    EXPECT_TRUE(sameBits(wide, ownWide));
    for (int c = 0; c < 3; ++c)
        EXPECT_TRUE(sameBits(planes[static_cast<std::size_t>(c)], ownPlanes[static_cast<std::size_t>(c)]));
}

} // namespace
