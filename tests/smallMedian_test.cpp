// The plain median of windows up to 7x7 takes sorting networks for the pixels
// whose windows span every column, clipped at the top and bottom or not, and a
// direct selection at the left and right borders; all must give the lower
// median of the clipped window, as the histogram sweep does.
#include "Tarsel.h"
#include "medianEngine.h"
#include "smallMedian.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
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

// The ways a small window reaches the network: filtered in place when the
// caller's header alone holds the pixels, into new pixels when another header
// shares them or a stop flag is given, and straight on bytes.
enum class Road { inPlace, inPlaceView, sharedPixels, stopFlag, bytes, bytesView };

const char* roadName(Road road)
{
    switch (road) {
    case Road::inPlace:
        return "in place";
    case Road::inPlaceView:
        return "in place, a view into a wider image";
    case Road::sharedPixels:
        return "pixels shared with another header";
    case Road::stopFlag:
        return "a stop flag that stays down";
    case Road::bytes:
        return "bytes";
    default:
        return "bytes, a view into a wider image";
    }
}

// A copy of m whose rows lie further apart than they are wide, held by the
// returned header alone.
cv::Mat viewCopy(const cv::Mat& m)
{
    cv::Mat wide(m.rows + 2, m.cols + 5, m.type(), cv::Scalar(77));
    cv::Mat view(wide, cv::Rect(3, 1, m.cols, m.rows));
    m.copyTo(view);
    return view;
}

// Runs the plain median of I (CV_32S) on one road and returns the levels.
cv::Mat runRoad(Road road, const cv::Mat& I, int r, int nI)
{
    std::vector<float> ones(1, 1.0f);
    float* row = ones.data();
    const cv::Mat F = cv::Mat::zeros(I.size(), CV_32S);
    cv::Mat result = road == Road::inPlaceView ? viewCopy(I) : I.clone();
    switch (road) {
    case Road::inPlace:
    case Road::inPlaceView:
        filterChannel(result, F, &row, r, 1, nI);
        break;
    case Road::sharedPixels: {
        const cv::Mat other = result;
        filterChannel(result, F, &row, r, 1, nI);
        EXPECT_EQ(0.0, cv::norm(other, I, cv::NORM_INF)) << "the other header's pixels changed";
        EXPECT_NE(other.data, result.data);
        break;
    }
    case Road::stopFlag: {
        std::atomic<bool> stop{false};
        tarsel::filterChannel(result, F, cv::Mat(), &row, r, 1, nI, tarsel::LevelSkipping::automatic, &stop);
        break;
    }
    case Road::bytes:
    case Road::bytesView: {
        cv::Mat bytes;
        I.convertTo(bytes, CV_8U);
        if (road == Road::bytesView)
            bytes = viewCopy(bytes);
        EXPECT_TRUE(tarsel::networkMedianBytes(bytes, r));
        bytes.convertTo(result, CV_32S);
        break;
    }
    }
    return result;
}

} // namespace

TEST(SmallMedian, EveryPixelIsTheLowerMedianOfItsClippedWindow)
{
    // Sizes below one vector of pixels and above, odd and even, with rows and
    // columns that leave no interior at all, one row and one column; on one
    // worker, and on several, whose stripes of rows are then a few rows high.
    const cv::Size sizes[] = {{1, 1},   {40, 3},  {7, 7},  {17, 20}, {22, 9},
                              {70, 40}, {33, 64}, {1, 30}, {45, 1}};
    const Road roads[] = {Road::inPlace,  Road::inPlaceView, Road::sharedPixels,
                          Road::stopFlag, Road::bytes,       Road::bytesView};
    const int threads = cv::getNumThreads();
    std::mt19937 rng(5);
    for (const int workers : {1, 7})
        for (int r = 1; r <= tarsel::kNetworkRadius + 1; ++r)
            for (const cv::Size size : sizes)
                for (const int nI : {2, 256}) {
                    cv::Mat I(size, CV_32S);
                    std::uniform_int_distribution<int> level(0, nI - 1);
                    for (int y = 0; y < I.rows; ++y)
                        for (int x = 0; x < I.cols; ++x)
                            I.at<std::int32_t>(y, x) = level(rng);
                    for (const Road road : roads) {
                        if ((road == Road::bytes || road == Road::bytesView) && r > tarsel::kNetworkRadius)
                            continue;
                        cv::setNumThreads(workers);
                        const cv::Mat result = runRoad(road, I, r, nI);
                        cv::setNumThreads(threads);
                        for (int y = 0; y < I.rows; ++y)
                            for (int x = 0; x < I.cols; ++x)
                                ASSERT_EQ(lowerMedian(I, r, y, x), result.at<std::int32_t>(y, x))
                                    << roadName(road) << ", " << workers << " workers, r " << r << ", "
                                    << size << ", nI " << nI << ", at row " << y << ", column " << x;
                    }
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
    cv::Mat bytes = cv::Mat::zeros(30, 30, CV_8U);
    EXPECT_FALSE(tarsel::networkMedianBytes(bytes, 0));
    EXPECT_FALSE(tarsel::networkMedianBytes(bytes, tarsel::kNetworkRadius + 1));
}
