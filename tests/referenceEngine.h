// The median pass written step by step as the algorithm states it: one column
// after the other, one list walk at a time, each sum rounded to float after
// every term in list order. The engine's lockstep lanes, parallel stripes,
// narrow types and plain-median sweep must give these same bits.
#pragma once

#include <opencv2/core.hpp>

#include <algorithm>
#include <cstdint>
#include <memory>

namespace reference {
namespace detail {

// The working arrays of one sweep. Feature level 0 is the head cell of every
// list; it is visited first by each walk but never linked as a member.
struct PassState {
    int nI = 0;
    int nF = 0;
    std::unique_ptr<std::int32_t[]> jointHist; // nI x nF pixel counts
    std::unique_ptr<std::int32_t[]> rowNext;   // nI x nF, row list of each level
    std::unique_ptr<std::int32_t[]> rowPrev;
    std::unique_ptr<std::int32_t[]> balance;     // nF: at or below cut minus above
    std::unique_ptr<std::int32_t[]> balanceNext; // nF, the balance list
    std::unique_ptr<std::int32_t[]> balancePrev;
    int cut = -1;             // -1..nI-1; -1 puts every pixel above it
    const float* w = nullptr; // weight row of the current centre

    PassState(int levelsI, int levelsF)
        : nI(levelsI), nF(levelsF), jointHist(new std::int32_t[cells()]), rowNext(new std::int32_t[cells()]),
          rowPrev(new std::int32_t[cells()]), balance(new std::int32_t[levelsF]),
          balanceNext(new std::int32_t[levelsF]), balancePrev(new std::int32_t[levelsF])
    {
    }

    std::size_t cells() const { return static_cast<std::size_t>(nI) * static_cast<std::size_t>(nF); }
    std::size_t row(int i) const { return static_cast<std::size_t>(i) * static_cast<std::size_t>(nF); }
};

// float(a + b) with both operands in double: the one rounding of each step.
inline float addRounded(double a, double b)
{
    return static_cast<float>(a + b);
}

inline void pushFront(std::int32_t* next, std::int32_t* prev, int f)
{
    const int old = next[0];
    next[0] = f;
    next[f] = old;
    prev[old] = f;
    prev[f] = 0;
}

inline void unlink(std::int32_t* next, std::int32_t* prev, int f)
{
    const int p = prev[f];
    const int n = next[f];
    next[p] = n;
    prev[n] = p;
}

// d is never 0 for f != 0, so a member never stays linked with balance 0.
inline void changeBalance(PassState& s, int f, int d)
{
    if (f != 0) {
        if (s.balance[f] == 0)
            pushFront(s.balanceNext.get(), s.balancePrev.get(), f);
        else if (s.balance[f] + d == 0)
            unlink(s.balanceNext.get(), s.balancePrev.get(), f);
    }
    s.balance[f] += d;
}

// A pixel of multiplicity m is m pixels of its cell at once.
inline void addPixel(PassState& s, int i, int f, int m = 1)
{
    const std::size_t cell = s.row(i) + static_cast<std::size_t>(f);
    if (s.jointHist[cell] == 0 && f != 0)
        pushFront(s.rowNext.get() + s.row(i), s.rowPrev.get() + s.row(i), f);
    s.jointHist[cell] += m;
    changeBalance(s, f, i <= s.cut ? m : -m);
}

inline void removePixel(PassState& s, int i, int f, int m = 1)
{
    const std::size_t cell = s.row(i) + static_cast<std::size_t>(f);
    s.jointHist[cell] -= m;
    if (s.jointHist[cell] == 0 && f != 0)
        unlink(s.rowNext.get() + s.row(i), s.rowPrev.get() + s.row(i), f);
    changeBalance(s, f, i <= s.cut ? -m : m);
}

// Moves level k across the cut (sign +1: the cut moves up over k, its pixels go
// from above to at-or-below) and returns the weight this changes the balance
// sum by. Level 0 is visited even when it has no pixels at k; its count is then
// 0 and it adds nothing.
inline float crossLevel(PassState& s, int k, int sign)
{
    const std::int32_t* counts = s.jointHist.get() + s.row(k);
    const std::int32_t* next = s.rowNext.get() + s.row(k);
    float stepSum = 0.0f;
    int f = 0;
    do {
        const int n = counts[f];
        stepSum = addRounded(static_cast<double>(s.w[f]) * (2.0 * n), stepSum);
        changeBalance(s, f, sign * 2 * n);
        f = next[f];
    } while (f != 0);
    return stepSum;
}

inline float balanceSum(const PassState& s)
{
    float sum = 0.0f;
    int f = 0;
    do {
        sum = addRounded(static_cast<double>(s.balance[f]) * static_cast<double>(s.w[f]), sum);
        f = s.balanceNext[f];
    } while (f != 0);
    return sum;
}

// Whether the window around (y, x) holds a valid pixel of positive weight.
inline bool windowHasWeight(const cv::Mat& F, const cv::Mat& mask, const float* w, int r, int y, int x)
{
    for (int yy = std::max(0, y - r); yy <= std::min(F.rows - 1, y + r); ++yy)
        for (int xx = std::max(0, x - r); xx <= std::min(F.cols - 1, x + r); ++xx)
            if (mask.at<std::uint8_t>(yy, xx) && w[F.at<std::int32_t>(yy, xx)] > 0.0f)
                return true;
    return false;
}

// With votes, each mask byte is its pixel's multiplicity.
inline void sweepColumn(PassState& s, const cv::Mat& I, const cv::Mat& F, const cv::Mat& mask,
                        float** WeightTable, int r, int x, cv::Mat& result, bool votes = false)
{
    const int rows = I.rows;
    const int cols = I.cols;

    std::fill(s.jointHist.get(), s.jointHist.get() + s.cells(), 0);
    std::fill(s.balance.get(), s.balance.get() + s.nF, 0);
    for (int i = 0; i < s.nI; ++i) {
        s.rowNext[s.row(i)] = 0;
        s.rowPrev[s.row(i)] = 0;
    }
    s.balanceNext[0] = 0;
    s.balancePrev[0] = 0;
    s.cut = -1;

    const int xLo = x - r > 0 ? x - r : 0;
    const int xHi = x + r < cols - 1 ? x + r : cols - 1;
    auto addRow = [&](int y) {
        const std::int32_t* levels = I.ptr<std::int32_t>(y);
        const std::int32_t* features = F.ptr<std::int32_t>(y);
        for (int xi = xLo; xi <= xHi; ++xi)
            if (mask.empty() || mask.at<std::uint8_t>(y, xi))
                addPixel(s, levels[xi], features[xi], votes ? mask.at<std::uint8_t>(y, xi) : 1);
    };
    auto removeRow = [&](int y) {
        const std::int32_t* levels = I.ptr<std::int32_t>(y);
        const std::int32_t* features = F.ptr<std::int32_t>(y);
        for (int xi = xLo; xi <= xHi; ++xi)
            if (mask.empty() || mask.at<std::uint8_t>(y, xi))
                removePixel(s, levels[xi], features[xi], votes ? mask.at<std::uint8_t>(y, xi) : 1);
    };

    for (int y = 0; y <= std::min(r, rows - 1); ++y)
        addRow(y);

    const int topLevel = s.nI - 1;
    for (int y = 0; y < rows; ++y) {
        s.w = WeightTable[F.ptr<std::int32_t>(y)[x]];
        float sum = balanceSum(s);
        if (!mask.empty() && !mask.at<std::uint8_t>(y, x) && !windowHasWeight(F, mask, s.w, r, y, x)) {
            result.ptr<std::int32_t>(y)[x] = I.ptr<std::int32_t>(y)[x];
        } else {

            // The direction is fixed by the sum before the first step. A sum that
            // is not a number (a broken table) starts neither search, and a step
            // that makes one ends the search: the cut as it stands is written,
            // clamped into the level range at the first pixel of a column.
            if (sum < 0.0f) {
                while (s.cut < topLevel) {
                    const int k = s.cut + 1;
                    const float step = crossLevel(s, k, +1);
                    s.cut = k;
                    sum = addRounded(sum, step);
                    if (!(sum < 0.0f))
                        break;
                }
            } else if (sum >= 0.0f) {
                while (s.cut > 0) {
                    const int k = s.cut;
                    const float step = crossLevel(s, k, -1);
                    s.cut = k - 1;
                    sum = addRounded(sum, -static_cast<double>(step));
                    if (!(sum >= 0.0f))
                        break;
                }
            }
            const int level = sum < 0.0f ? s.cut + 1 : s.cut;
            result.ptr<std::int32_t>(y)[x] = std::min(std::max(level, 0), topLevel);
        }

        // The entering row goes in before the leaving row comes out; the cut
        // stays where the search left it.
        if (y + r + 1 < rows)
            addRow(y + r + 1);
        if (y - r >= 0)
            removeRow(y - r);
    }
}

} // namespace detail

// One pass, one column after the other on the calling thread; an empty mask
// makes every pixel valid.
inline void filterChannel(cv::Mat& I, const cv::Mat& F, const cv::Mat& mask, float** WeightTable, int r,
                          int nF, int nI, bool votes = false)
{
    using namespace detail;

    cv::Mat result = I.clone();
    if (I.rows == 0 || I.cols == 0) {
        I = result;
        return;
    }
    // Beyond the larger side every window is the whole image already; the clamp
    // keeps y + r + 1 and x + r far from overflow.
    r = std::min(r, std::max(I.rows, I.cols));

    PassState state(nI, nF);
    for (int x = 0; x < I.cols; ++x)
        sweepColumn(state, I, F, mask, WeightTable, r, x, result, votes);
    I = result;
}

// One pass with multiplicities: votes is CV_8U, each byte its pixel's
// multiplicity, 0 invalid.
inline void filterChannelVotes(cv::Mat& I, const cv::Mat& F, const cv::Mat& votes, float** WeightTable, int r,
                               int nF, int nI)
{
    filterChannel(I, F, votes, WeightTable, r, nF, nI, true);
}

inline void filterChannel(cv::Mat& I, const cv::Mat& F, float** WeightTable, int r, int nF, int nI)
{
    filterChannel(I, F, cv::Mat(), WeightTable, r, nF, nI);
}

} // namespace reference
