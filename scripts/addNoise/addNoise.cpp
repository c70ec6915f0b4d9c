// addNoise: adds Gaussian noise and salt-and-pepper noise to an 8-bit image,
// from a fixed seed, so the same input always gives the same noisy file. With a
// rectangle, only that part of the input is kept (before the noise is added).
//   addNoise input output [gaussian-sigma [impulse-fraction [seed [x y width height]]]]
#include "splitMix64.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

// A standard normal sample (Box-Muller).
double gaussian(SplitMix64& random)
{
    return std::sqrt(-2.0 * std::log(random.uniformAboveZero())) *
           std::cos(6.283185307179586 * random.uniformAboveZero());
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: %s input output [gaussian-sigma [impulse-fraction [seed [x y width height]]]]\n",
                     argv[0]);
        return 1;
    }
    const double sigma = argc > 3 ? std::atof(argv[3]) : 20.0;
    const double impulses = argc > 4 ? std::atof(argv[4]) : 0.05;
    SplitMix64 random{argc > 5 ? std::strtoull(argv[5], nullptr, 10) : 1u};

    cv::Mat image = cv::imread(argv[1], cv::IMREAD_UNCHANGED);
    if (image.empty() || image.depth() != CV_8U) {
        std::fprintf(stderr, "could not read an 8-bit image from %s\n", argv[1]);
        return 1;
    }
    if (argc > 9) {
        const cv::Rect part(std::atoi(argv[6]), std::atoi(argv[7]), std::atoi(argv[8]), std::atoi(argv[9]));
        if (part.width <= 0 || part.height <= 0 || (part & cv::Rect(0, 0, image.cols, image.rows)) != part) {
            std::fprintf(stderr, "the rectangle lies outside the %dx%d image\n", image.cols, image.rows);
            return 1;
        }
        image = image(part).clone();
    }
    // A grey file stays grey: every channel of a pixel gets the same noise.
    const int channels = image.channels();
    for (int y = 0; y < image.rows; ++y) {
        uchar* row = image.ptr<uchar>(y);
        for (int x = 0; x < image.cols; ++x) {
            const bool impulse = random.uniformAboveZero() < impulses;
            const bool white = random.uniformAboveZero() < 0.5;
            const double noise = sigma * gaussian(random);
            for (int c = 0; c < channels; ++c) {
                uchar& v = row[x * channels + c];
                v = impulse ? (white ? 255 : 0) : cv::saturate_cast<uchar>(v + noise);
            }
        }
    }
    if (!cv::imwrite(argv[2], image)) {
        std::fprintf(stderr, "could not write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
