// addNoise: adds Gaussian noise and salt-and-pepper noise to an 8-bit image,
// from a fixed seed, so the same input always gives the same noisy file. With a
// rectangle, only that part of the input is kept (before the noise is added).
//   addNoise input output [gaussian-sigma [impulse-fraction [seed [x y width height]]]]
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

// splitmix64: a fixed, portable sequence, unlike the distributions of <random>,
// whose results differ between standard libraries.
struct Generator {
    std::uint64_t state;
    std::uint64_t next()
    {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in (0, 1), never 0, so the logarithm below is finite.
    double uniform() { return (static_cast<double>(next() >> 11) + 0.5) / 9007199254740992.0; }
    double gaussian()
    {
        return std::sqrt(-2.0 * std::log(uniform())) * std::cos(6.283185307179586 * uniform());
    }
};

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
    Generator random{argc > 5 ? std::strtoull(argv[5], nullptr, 10) : 1u};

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
            const bool impulse = random.uniform() < impulses;
            const bool white = random.uniform() < 0.5;
            const double noise = sigma * random.gaussian();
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
