// Memory that cannot be had, under a limit on the address space: the library
// throws std::bad_alloc alone, whichever allocation failed, and the tool
// reports one line naming its input. The address sanitizer maps terabytes of
// shadow memory, so none of this can run in its build.
#include "testSupport.h"

#include <tarsel/tarsel.h>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <cstdint>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

constexpr std::uint64_t kMiB = std::uint64_t(1) << 20;

// The address space this process has mapped, in bytes.
std::uint64_t mappedNow()
{
    std::ifstream in("/proc/self/statm");
    std::uint64_t pages = 0;
    in >> pages;
    return pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

// A filter call that cannot have the memory it needs, in a child process
// whose address space is limited to what it holds and a little more. The
// child's status says what escaped the call.
enum Escaped { kBadAlloc = 0, kNothing = 1, kOpenCvException = 2, kOther = 3 };

int filterWithRoomFor(const cv::Mat& image, std::uint64_t room)
{
    const rlimit limit{static_cast<rlim_t>(mappedNow() + room), RLIM_INFINITY};
    if (setrlimit(RLIMIT_AS, &limit) != 0)
        return kOther;
    tarsel::Options options;
    options.threads = 1; // no pool of threads to start under the limit
    options.radius = 4;
    try {
        tarsel::filter(image, options);
    } catch (const std::bad_alloc&) {
        return kBadAlloc;
    } catch (const cv::Exception&) {
        return kOpenCvException;
    } catch (...) {
        return kOther;
    }
    return kNothing;
}

TEST(OutOfMemoryTest, TheLibraryThrowsBadAllocWhicheverAllocationFails)
{
    if (kSanitized)
        GTEST_SKIP() << "no address-space limit under the address sanitizer";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A 64 MB colour image: its channels, guide and levels each take tens of
    // megabytes, OpenCV's matrices and the C++ library's arrays alike. Each
    // room below runs out at a different one of them.
    const cv::Mat image = testSupport::randomImage(4000, 4000, CV_8UC4, 5);
    for (const std::uint64_t room : {8 * kMiB, 40 * kMiB, 90 * kMiB, 150 * kMiB}) {
        SCOPED_TRACE(std::to_string(room / kMiB) + " MiB of room");
        EXPECT_EXIT(std::_Exit(filterWithRoomFor(image, room)), ::testing::ExitedWithCode(kBadAlloc), "");
    }
}

class ToolOutOfMemoryTest : public testSupport::FolderTest {
  protected:
    ToolOutOfMemoryTest() : FolderTest("tarsel-out-of-memory") {}
};

// A JPEG that the header reader gives up on (more segments before its frame
// header than it walks) is decoded without the memory check: its frame header
// claims 30000x30000, which the decoder then cannot allocate.
std::string jpegBeyondTheHeaderReader()
{
    std::vector<std::uint8_t> encoded;
    EXPECT_TRUE(cv::imencode(".jpg", testSupport::randomImage(8, 8, CV_8UC1, 1), encoded));
    std::string bytes(encoded.begin(), encoded.end());
    const std::size_t frame = bytes.find("\xff\xc0");
    EXPECT_NE(frame, std::string::npos);
    for (const std::size_t at : {frame + 5, frame + 7}) { // the height, then the width
        bytes[at] = static_cast<char>(30000 >> 8);
        bytes[at + 1] = static_cast<char>(30000 & 0xff);
    }
    std::string comments;
    for (int i = 0; i < 5000; ++i)
        comments += std::string("\xff\xfe\x00\x02", 4); // an empty comment
    return bytes.substr(0, 2) + comments + bytes.substr(2);
}

TEST_F(ToolOutOfMemoryTest, OneLineNamesTheInput)
{
    if (kSanitized)
        GTEST_SKIP() << "no address-space limit under the address sanitizer";
    std::ofstream(dir / "claims.jpg", std::ios::binary) << jpegBeyondTheHeaderReader();
    const testSupport::RunResult result =
        testSupport::runTool(dir, {"-i", "claims.jpg", "-o", "out.png"}, 1536 * kMiB);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "tarsel: out of memory while filtering \"claims.jpg\"\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "out.png"));
}

} // namespace
