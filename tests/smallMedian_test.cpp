// The plain median of windows up to 7x7 takes a sorting network for interior
// pixels and a direct selection at the border; both must give the lower median
// of the clipped window, as the histogram sweep does.
#include "Tarsel.h"
#include "smallMedian.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

int lowerMedian(const cv::Mat& I, int r, int y, int x)
{
    std::vector<int> values;
    for (int yy = std::max(0, y - r); yy <= std::min(I.rows - 1, y + r); ++yy)
        for (int xx = std::max(0, x - r); xx <= std::min(I.cols - 1, x + r); ++xx)
            values.push_back(I.at<std::int32_t>(yy, xx));
    std::sort(values.begin(), values.end());
    return values[(values.size() - 1) / 2];
}

} // namespace

TEST(SmallMedian, EveryPixelIsTheLowerMedianOfItsClippedWindow)
{
    // Sizes below one vector of pixels and above, odd and even, with rows and
    // columns that leave no interior at all.
    const cv::Size sizes[] = {{1, 1}, {40, 3}, {7, 7}, {17, 20}, {22, 9}, {70, 40}, {33, 64}};
    std::mt19937 rng(5);
    std::vector<float> ones(1, 1.0f);
    float* row = ones.data();
    for (int r = 1; r <= tarsel::kNetworkRadius + 1; ++r)
        for (const cv::Size size : sizes)
            for (const int nI : {2, 256}) {
                cv::Mat I(size, CV_32S);
                std::uniform_int_distribution<int> level(0, nI - 1);
                for (int y = 0; y < I.rows; ++y)
                    for (int x = 0; x < I.cols; ++x)
                        I.at<std::int32_t>(y, x) = level(rng);
                const cv::Mat F = cv::Mat::zeros(size, CV_32S);
                cv::Mat result = I.clone();
                filterChannel(result, F, &row, r, 1, nI);
                for (int y = 0; y < I.rows; ++y)
                    for (int x = 0; x < I.cols; ++x)
                        ASSERT_EQ(lowerMedian(I, r, y, x), result.at<std::int32_t>(y, x))
                            << "r " << r << ", " << size << ", nI " << nI << ", at row " << y << ", column "
                            << x;
            }
}

TEST(SmallMedian, ServesOnlyItsRadiiAndByteLevels)
{
    const cv::Mat I = cv::Mat::zeros(30, 30, CV_32S);
    cv::Mat result = I.clone();
    EXPECT_FALSE(tarsel::networkMedian(I, 0, 256, result));
    EXPECT_FALSE(tarsel::networkMedian(I, tarsel::kNetworkRadius + 1, 256, result));
    EXPECT_FALSE(tarsel::networkMedian(I, 2, 257, result));
    EXPECT_TRUE(tarsel::networkMedian(I, 2, 256, result));
}
