// sampleBlocks: a map k times smaller, as a depth camera of lower resolution
// gives it: each pixel is the input pixel at the lower centre of its k x k
// block, (k*x + (k-1)/2, k*y + (k-1)/2), where tarsel -up k places it again.
//   sampleBlocks in.png out.png k
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv)
{
    if (argc != 4 || std::atoi(argv[3]) < 2) {
        std::fprintf(stderr, "usage: %s in.png out.png k (k >= 2)\n", argv[0]);
        return 2;
    }
    const cv::Mat in = cv::imread(argv[1], cv::IMREAD_UNCHANGED);
    if (in.empty()) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    const int k = std::atoi(argv[3]), centre = (k - 1) / 2;
    cv::Mat out(in.rows / k, in.cols / k, in.type());
    const std::size_t bytes = in.elemSize();
    for (int y = 0; y < out.rows; ++y)
        for (int x = 0; x < out.cols; ++x)
            std::memcpy(out.ptr(y) + bytes * static_cast<std::size_t>(x),
                        in.ptr(k * y + centre) + bytes * static_cast<std::size_t>(k * x + centre), bytes);
    return cv::imwrite(argv[2], out) ? 0 : 1;
}
