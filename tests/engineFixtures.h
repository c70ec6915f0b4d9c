// Fixtures of the tests that run the engine and the filter in this process: a
// bit-for-bit comparison of images, a check of refusals, the thread count
// restored after a test, crops of the bundled photo, weight tables filled by
// hand, random intensity index images, and the image shapes that take the
// engine's edge roads, and the names of the roads in messages.
#pragma once

#include "medianEngine.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarsel {

inline std::ostream& operator<<(std::ostream& out, Road road)
{
    const char* names[] = {"none", "network", "counts", "ordered", "certified", "histograms"};
    return out << names[static_cast<int>(road)];
}

} // namespace tarsel

namespace testSupport {

// Whether two images have the same size, type and bytes, row by row (so views
// compare too): a NaN equals the same NaN, and -0 differs from 0, as in a file.
inline bool sameBits(const cv::Mat& a, const cv::Mat& b)
{
    if (a.size() != b.size() || a.type() != b.type())
        return false;
    if (a.empty())
        return true;
    const std::size_t rowBytes = static_cast<std::size_t>(a.cols) * a.elemSize();
    for (int y = 0; y < a.rows; ++y)
        if (std::memcmp(a.ptr(y), b.ptr(y), rowBytes) != 0)
            return false;
    return true;
}

// Two intensity index images (CV_32S) equal, naming the first pixel that is not.
inline void expectSame(const cv::Mat& expected, const cv::Mat& actual, const std::string& what = "")
{
    ASSERT_EQ(expected.size(), actual.size()) << what;
    ASSERT_EQ(expected.type(), actual.type()) << what;
    ASSERT_EQ(actual.type(), CV_32S) << what;
    for (int y = 0; y < expected.rows; ++y)
        for (int x = 0; x < expected.cols; ++x)
            ASSERT_EQ(expected.at<std::int32_t>(y, x), actual.at<std::int32_t>(y, x))
                << what << (what.empty() ? "" : ": ") << "at row " << y << ", column " << x;
}

// Runs call(console) with a console file of its own: it must throw
// std::invalid_argument whose message holds mentions, and print nothing.
template <typename Call> void expectRefusedSilently(const char* what, const char* mentions, Call call)
{
    std::FILE* console = std::tmpfile();
    ASSERT_NE(console, nullptr);
    try {
        call(console);
        ADD_FAILURE() << what << " was accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find(mentions), std::string::npos) << what << ": " << e.what();
    }
    EXPECT_EQ(std::ftell(console), 0) << what << ": nothing may be printed";
    std::fclose(console);
}

// Restores OpenCV's thread count, whatever a test sets it to.
class ThreadCount : public ::testing::Test {
  protected:
    void SetUp() override { saved_ = cv::getNumThreads(); }
    void TearDown() override { cv::setNumThreads(saved_); }

  private:
    int saved_ = 1;
};

// A crop of the bundled colour photo (samples/astronaut.png) and the crop's
// three channels, blue first; both empty where the photo cannot be read.
struct PhotoCrop {
    cv::Mat crop;
    std::vector<cv::Mat> channels;
};

inline PhotoCrop astronautCrop(const cv::Rect& rect)
{
    const cv::Mat photo = cv::imread(std::string(TARSEL_SAMPLES) + "/astronaut.png", cv::IMREAD_COLOR);
    PhotoCrop result;
    if (photo.empty())
        return result;
    result.crop = photo(rect).clone();
    cv::split(result.crop, result.channels);
    return result;
}

// An nF x nF table in the layout quantizeFeature makes, released on scope exit.
struct Table {
    std::vector<float> cells;
    std::vector<float*> rows;
    explicit Table(int nF) : cells(static_cast<std::size_t>(nF) * nF), rows(static_cast<std::size_t>(nF))
    {
        for (int a = 0; a < nF; ++a)
            rows[a] = cells.data() + static_cast<std::size_t>(a) * nF;
    }
    float** get() { return rows.data(); }
};

// Weights such as 0.1 + 0.2 against 0.3, and zeros off the diagonal: in exact
// arithmetic many windows tie, in float the order of the additions decides,
// and no error bound certifies their sign.
inline Table roundingTable(std::mt19937& rng, int nF)
{
    const float decimals[] = {0.1f, 0.2f, 0.3f, 0.7f, 1.1f, 0.0f};
    std::uniform_int_distribution<int> pick(0, 5);
    Table t(nF);
    for (int a = 0; a < nF; ++a)
        for (int b = a; b < nF; ++b) {
            const float w = a == b ? decimals[pick(rng) % 5] : decimals[pick(rng)];
            t.rows[a][b] = w;
            t.rows[b][a] = w;
        }
    return t;
}

// An index image whose every pixel is one of levels, drawn uniformly.
inline cv::Mat randomLevels(std::mt19937& rng, int rows, int cols, const std::vector<int>& levels)
{
    cv::Mat m(rows, cols, CV_32S);
    std::uniform_int_distribution<std::size_t> pick(0, levels.size() - 1);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x)
            m.at<std::int32_t>(y, x) = levels[pick(rng)];
    return m;
}

// The levels 0..n-1.
inline std::vector<int> firstLevels(int n)
{
    std::vector<int> levels;
    for (int i = 0; i < n; ++i)
        levels.push_back(i);
    return levels;
}

// An index image of the levels 0..n-1, drawn uniformly.
inline cv::Mat randomLevels(std::mt19937& rng, int rows, int cols, int n)
{
    return randomLevels(rng, rows, cols, firstLevels(n));
}

// A few levels scattered over a wide range, the lowest and highest among them:
// most levels are empty in every window, so the cut search crosses long runs
// of them.
inline std::vector<int> sparseLevels(std::mt19937& rng, int nI, int count)
{
    std::uniform_int_distribution<int> pick(0, nI - 1);
    std::vector<int> levels = {0, nI - 1};
    while (static_cast<int>(levels.size()) < count)
        levels.push_back(pick(rng));
    return levels;
}

// An image size, radius and level counts for the engine; with sparse, the
// image holds a few levels spread over nI rather than all of 0..nI-1.
struct Shape {
    const char* what;
    int rows, cols, r, nI, nF;
    bool sparse = false;
};

// The levels an image of shape s draws from.
inline std::vector<int> shapeLevels(std::mt19937& rng, const Shape& s)
{
    return s.sparse ? sparseLevels(rng, s.nI, 40) : firstLevels(s.nI);
}

// Names a shape in test lists, e.g. "rows23_cols1_r3_nI6_nF4".
inline void PrintTo(const Shape& s, std::ostream* out)
{
    *out << "rows" << s.rows << "_cols" << s.cols << "_r" << s.r << "_nI" << s.nI << "_nF" << s.nF
         << (s.sparse ? "_sparse" : "");
}

// The shape's name with its numbers, for messages.
inline std::string describe(const Shape& s)
{
    return std::string(s.what) + " (" + ::testing::PrintToString(s) + ")";
}

// The shapes every engine test runs on: single pixels, rows and columns, fewer
// columns than workers, r = 0 and r beyond the image, few levels with many
// ties, wide images of many stripes, many levels, feature levels beyond 8 bits,
// and sparse levels.
inline const Shape kShapes[] = {
    {"single pixel", 1, 1, 0, 4, 2},
    {"single pixel, three levels", 1, 1, 0, 3, 2},
    {"r = 0: the centre alone", 9, 13, 0, 8, 3},
    {"r = 0", 13, 17, 0, 8, 3},
    {"one row", 1, 23, 3, 6, 4},
    {"one row", 1, 29, 3, 6, 4},
    {"one row", 1, 31, 4, 10, 3},
    {"one column", 23, 1, 3, 6, 4},
    {"one column", 29, 1, 3, 6, 4},
    {"one column", 23, 1, 4, 10, 3},
    {"one column", 41, 1, 3, 16, 5},
    {"three columns, more workers than columns", 19, 3, 2, 9, 4},
    {"few levels, many ties", 17, 19, 2, 5, 2},
    {"few levels, many ties", 21, 23, 2, 5, 3},
    {"odd size", 37, 53, 4, 30, 7},
    {"odd size", 40, 37, 3, 12, 5},
    {"a sparse histogram", 21, 16, 4, 40, 9},
    {"wide, many stripes", 14, 120, 4, 40, 9},
    {"wide: many stripes and lockstep pairs", 12, 301, 6, 64, 12},
    {"r beyond the image", 7, 5, 20, 12, 5},
    {"r beyond the image", 7, 6, 20, 12, 5},
    {"r beyond the image", 9, 11, 25, 20, 6},
    {"r beyond the image's width", 17, 50, 60, 9, 4},
    {"many levels", 30, 30, 6, 256, 16},
    {"many levels and feature levels", 33, 29, 7, 64, 40},
    {"every byte level, a large window", 64, 48, 10, 256, 256},
    {"feature levels beyond 8 bits", 23, 29, 3, 12, 300},
    {"wide, feature levels beyond 8 bits", 30, 260, 2, 20, 300},
    {"sparse levels", 26, 31, 3, 3000, 6, true},
    {"sparse levels, feature levels beyond 8 bits", 18, 40, 2, 700, 300, true},
};

} // namespace testSupport
