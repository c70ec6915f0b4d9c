// The tool's own PNG reader against OpenCV's: the input's bytes as a PNG file
// (behind the PNG signature where they do not start with it), read in each of
// the tool's modes. Wherever the reader takes a file, OpenCV must decode it too,
// to the same type and the same pixels; wherever it does not, it leaves the
// image alone.
#include "fuzzSupport.h"
#include "pngCodec.h"

#include <opencv2/imgcodecs.hpp>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

std::uint64_t bigEndian32(const unsigned char* at)
{
    return std::uint64_t(at[0]) << 24 | std::uint64_t(at[1]) << 16 | std::uint64_t(at[2]) << 8 | at[3];
}

bool samePixels(const cv::Mat& a, const cv::Mat& b)
{
    if (a.type() != b.type() || a.size() != b.size())
        return false;
    for (int y = 0; y < a.rows; ++y)
        if (std::memcmp(a.ptr(y), b.ptr(y), a.cols * a.elemSize()) != 0)
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<unsigned char> file;
    if (size < sizeof kSignature || std::memcmp(data, kSignature, sizeof kSignature) != 0)
        file.assign(kSignature, kSignature + sizeof kSignature);
    file.insert(file.end(), data, data + size);
    // A header that promises many pixels costs memory, not coverage.
    if (file.size() >= 24 && std::memcmp(&file[12], "IHDR", 4) == 0 &&
        bigEndian32(&file[16]) * bigEndian32(&file[20]) > (std::uint64_t(1) << 18))
        return 0;
    for (const int mode :
         {int(cv::IMREAD_COLOR), int(cv::IMREAD_UNCHANGED), cv::IMREAD_GRAYSCALE | cv::IMREAD_ANYDEPTH,
          cv::IMREAD_ANYCOLOR | cv::IMREAD_ANYDEPTH}) {
        cv::Mat ours;
        if (!tarselTool::pngCodec::decode(file, mode, ours)) {
            FUZZ_EXPECT(ours.empty(), "a file the reader did not take left an image behind");
            continue;
        }
        cv::Mat theirs;
        try {
            theirs = cv::imdecode(file, mode);
        } catch (const cv::Exception&) {
            fuzzSupport::finding("the reader took a file that OpenCV refuses with an exception");
        }
        FUZZ_EXPECT(!theirs.empty(), "the reader took a file that OpenCV cannot decode");
        FUZZ_EXPECT(samePixels(ours, theirs), "the reader's image is not OpenCV's");
    }
    return 0;
}
