// Filters a flat image with one outlier through an installed tarsel, once
// through the low-level function and once through the library API on 16-bit
// data. The guide is flat too, so every neighbour weighs the same and the
// filter is a plain median: the outlier goes, every other pixel stays, and
// nothing is printed. The result goes through OpenCV's PNG codec, which the
// package brings to its users.
#include <Tarsel.h>
#include <tarsel/tarsel.h>

#include <opencv2/imgcodecs.hpp>

#include <cstdio>
#include <vector>

int main()
{
    cv::Mat I(9, 11, CV_8UC1, cv::Scalar(40));
    I.at<unsigned char>(4, 5) = 250;
    const cv::Mat F(I.size(), CV_8UC1, cv::Scalar(0));
    const cv::Mat result = weightedMedianFilter(I, F, 2, 256, 256, 25.5f, 1, "exp", nullptr);
    if (result.type() != CV_8UC1 || result.size() != I.size() || cv::countNonZero(result != 40) != 0) {
        std::printf("unexpected result\n");
        return 1;
    }

    cv::Mat depth(9, 11, CV_16UC1, cv::Scalar(4000));
    depth.at<unsigned short>(4, 5) = 60000;
    tarsel::Options options;
    options.radius = 2;
    const cv::Mat filtered = tarsel::filter(depth, F, options);
    if (filtered.type() != CV_16UC1 || cv::countNonZero(filtered != 4000) != 0) {
        std::printf("unexpected result of tarsel::filter\n");
        return 1;
    }
    std::vector<unsigned char> png;
    if (!cv::imencode(".png", filtered, png) ||
        cv::countNonZero(cv::imdecode(png, cv::IMREAD_UNCHANGED) != 4000) != 0) {
        std::printf("the result did not come back through imencode and imdecode\n");
        return 1;
    }
    std::printf("consumer ok\n");
    return 0;
}
