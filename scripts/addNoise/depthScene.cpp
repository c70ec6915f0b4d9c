// depthScene: a synthetic stereo scene for the README's depth-map pictures,
// from a fixed seed, so it comes out the same every time.
//   depthScene photo.png truth.png measured.png [hole-fraction [speckle-fraction [seed]]]
// photo.png is the left view in colour: a slanted floor, a back wall, a box, a
// ball and a post, each with a texture of its own. truth.png is its disparity
// as a 16-bit grey PNG (nearer is brighter), with the photo's edges.
// measured.png is what a block matcher gives: the truth with zero holes (a
// share of single pixels, plus the occluded strips left of the near objects)
// and speckle (a share of pixels at random disparities).
#include "splitMix64.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

struct Object {
    cv::Vec3d colour;    // blue, green, red
    double disparity;    // at the object's left edge
    double slope;        // disparity change per column
    int occludedColumns; // the strip to its left that the right view cannot see
};

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s photo.png truth.png measured.png [holes [speckle [seed]]]\n",
                     argv[0]);
        return 2;
    }
    const double holes = argc > 4 ? std::atof(argv[4]) : 0.3;
    const double speckle = argc > 5 ? std::atof(argv[5]) : 0.08;
    SplitMix64 random{argc > 6 ? std::strtoull(argv[6], nullptr, 10) : 1};

    const int rows = 240, cols = 320;
    cv::Mat photo(rows, cols, CV_8UC3), truth(rows, cols, CV_16UC1), which(rows, cols, CV_8UC1);
    // 0 wall, 1 floor, 2 box, 3 ball, 4 post
    const Object objects[] = {{{150, 160, 170}, 12000, 0, 0},
                              {{70, 110, 140}, 0, 0, 0},
                              {{60, 70, 190}, 34000, 20, 5},
                              {{200, 150, 40}, 46000, 0, 7},
                              {{90, 200, 90}, 56000, -10, 8}};
    const int horizon = 120;
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) {
            int k = y < horizon ? 0 : 1;
            if (x >= 40 && x < 150 && y >= 90 && y < 190)
                k = 2;
            const double dx = x - 215, dy = y - 150;
            if (dx * dx + dy * dy < 45 * 45)
                k = 3;
            if (x >= 120 && x < 140 && y >= 140)
                k = 4;
            which.at<uchar>(y, x) = static_cast<uchar>(k);
            double disparity = objects[k].disparity + objects[k].slope * x;
            if (k == 1) // the floor comes nearer row by row
                disparity = 12000 + 260.0 * (y - horizon);
            if (k == 3) // the ball bulges towards the camera
                disparity += 6000 * std::sqrt(std::max(0.0, 1.0 - (dx * dx + dy * dy) / (45.0 * 45.0)));
            truth.at<std::uint16_t>(y, x) = cv::saturate_cast<std::uint16_t>(disparity);
            const double texture =
                14 * std::sin(0.21 * x + 1.3 * k) * std::cos(0.17 * y) + 10 * (random.uniform() - 0.5);
            cv::Vec3b& p = photo.at<cv::Vec3b>(y, x);
            for (int c = 0; c < 3; ++c)
                p[c] = cv::saturate_cast<uchar>(objects[k].colour[c] + texture);
        }

    cv::Mat measured = truth.clone();
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) {
            const int k = which.at<uchar>(y, x);
            // Occlusion: the background just left of a nearer object.
            bool occluded = false;
            for (int d = 1; d <= 8 && x + d < cols; ++d) {
                const int nearer = which.at<uchar>(y, x + d);
                if (objects[nearer].occludedColumns >= d &&
                    truth.at<std::uint16_t>(y, x + d) > truth.at<std::uint16_t>(y, x) + 4000 && nearer != k)
                    occluded = true;
            }
            std::uint16_t& m = measured.at<std::uint16_t>(y, x);
            if (occluded || random.uniform() < holes)
                m = 0;
            else if (random.uniform() < speckle)
                m = static_cast<std::uint16_t>(8000 + random.uniform() * 52000);
        }

    if (!cv::imwrite(argv[1], photo) || !cv::imwrite(argv[2], truth) || !cv::imwrite(argv[3], measured)) {
        std::fprintf(stderr, "%s: could not write the pictures\n", argv[0]);
        return 1;
    }
    return 0;
}
