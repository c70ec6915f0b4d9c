// The plain median of small windows by a sorting network in vector registers.
#pragma once

#include <opencv2/core.hpp>

#include <atomic>

namespace tarsel {

// The radii the network serves.
constexpr int kNetworkRadius = 3;

// Writes into result (CV_32S, the size of I) the lower median of the window of
// radius r around every pixel of I (CV_32S levels 0..nI-1), windows clipped to
// the image, and returns true; or returns false, writing nothing, when the
// network does not serve this r or these levels (r outside 1..kNetworkRadius,
// nI above 256). result may be I itself, which is then filtered in place;
// otherwise it is (re)allocated unless it already has I's size and type.
// Interior pixels go through the network, border pixels, whose clipped
// windows have other sizes, through networks of their clipped heights and a
// direct selection. A raised *stop (null: never) ends the work between rows,
// the result unfinished.
bool networkMedian(const cv::Mat& I, int r, int nI, cv::Mat& result, const std::atomic<bool>* stop = nullptr);

// The same on an 8-bit channel (CV_8U, one channel), filtered in place.
bool networkMedianBytes(cv::Mat& I, int r, const std::atomic<bool>* stop = nullptr);

} // namespace tarsel
