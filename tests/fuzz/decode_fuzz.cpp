// Decoding: the input's bytes as an image file, through the tool's own road
// from the file to a small run (the header check, the decoder, the reading
// modes, a mask, the filter, the write), in-process in a sandbox folder.
//
// The first byte picks how the file is used: as the input read as 8 bits or
// as stored (-d keep), as the guide, or as the mask of a fixture. The rest is
// the file. Every run must end with status 0 or 1 and its message lines, and
// a failure may leave no file behind; a success writes the output alone.
//
// OpenCV decodes at most OPENCV_IO_MAX_IMAGE_PIXELS pixels, read when its
// library loads; the target starts itself again with a small limit, so that a
// header that promises a huge image costs no more than a refusal.
#include "toolSandbox.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

constexpr const char* kPixelLimit = "262144";

toolSandbox::Snapshot fixtures;
std::string sandbox;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char*** argv)
{
    const char* limit = std::getenv("OPENCV_IO_MAX_IMAGE_PIXELS");
    if (!limit || std::strcmp(limit, kPixelLimit) != 0) {
        setenv("OPENCV_IO_MAX_IMAGE_PIXELS", kPixelLimit, 1);
        execv("/proc/self/exe", *argv);
        fuzzSupport::finding("cannot start again with a pixel limit");
    }
    sandbox = toolSandbox::freshFolder("tarsel-fuzz-decode");
    toolSandbox::Inside inside(sandbox);
    cv::Mat colour(6, 5, CV_8UC3);
    cv::RNG(3).fill(colour, cv::RNG::UNIFORM, 0, 256);
    if (!cv::imwrite("in.png", colour))
        fuzzSupport::finding("cannot write the fixture");
    fixtures = toolSandbox::snapshot();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const int use = data[0] % 5;
    toolSandbox::Inside inside(sandbox);
    toolSandbox::writeFile("file.img", std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
    const toolSandbox::Snapshot before = toolSandbox::snapshot();

    std::vector<std::string> args = {"tarsel", "-r", "1", "-o", "out.png"};
    switch (use) {
    case 0:
        args.insert(args.end(), {"-i", "file.img"});
        break;
    case 1:
        args.insert(args.end(), {"-i", "file.img", "-d", "keep"});
        break;
    case 2:
        args.insert(args.end(), {"-i", "file.img", "-d", "keep", "-iv", "0"});
        break;
    case 3:
        args.insert(args.end(), {"-i", "in.png", "-f", "file.img"});
        break;
    default:
        args.insert(args.end(), {"-i", "in.png", "-m", "file.img"});
        break;
    }
    const toolSandbox::Run r = toolSandbox::run(args);
    const std::vector<std::string> changed = toolSandbox::changes(before, toolSandbox::snapshot());
    toolSandbox::checkOutcome(r, changed);
    if (r.status == 0) {
        FUZZ_EXPECT(changed.size() == 1 && changed[0] == "out.png",
                    "a successful run did not write its output alone");
        FUZZ_EXPECT(!cv::imread("out.png", cv::IMREAD_UNCHANGED).empty(),
                    "the output is not a readable image");
    }
    toolSandbox::restore(fixtures);
    return 0;
}
