// The certified bound. Its invariant: where certain() holds, the ordered
// float sum of the same terms (orderedSweep.h) has the sign of the estimate
// and is not 0, so its comparison with 0 goes the same way. The
// preconditions under which that is proved stand at the end of this file,
// in boundHolds; the sweep that relies on it is certifiedSweep.cpp.
//
// Terms. A decision of the search compares the running sum with 0 after the
// balance walk and after each crossed level. Up to that point the ordered
// running sum is a tree of N rounding steps over signed terms t: the balance
// terms balance[f] * w[f] and the step terms +-2n * w[f] of each crossed
// level (weights are >= 0, so a step's terms all have its sign). Let P be
// the sum of the positive terms, Q that of the magnitudes of the negative
// ones, M = P + Q and H = max(P, Q). Every node of the tree is, exactly, a
// sum of some of the terms, so it lies within [-Q, P]: |node| <= H.
//
// 1. The ordered sum. Each step is float(x + n*w): the product of an integer
//    |n| < 2^29 and a float is exact in double (29 + 24 bits), the addition
//    rounds once in double (relative 2^-53) and once to float (relative
//    u = 2^-24, kUnitRoundoff, or absolute eta = 2^-150, kUnderflow, below
//    float's normal range). So a step is (x + n*w)(1 + d) + e with
//    |d| <= u' = u + 2^-52 (>= (1 + 2^-53)(1 + u) - 1) and |e| <= eta.
//    Unrolled over the tree, each node rounding a value of magnitude at most
//    H plus the errors below it,
//      |ordered - exact| <= ((1 + u')^N - 1) * H + N * eta * (1 + u')^N.
//    For N <= 2^16 (kMostSteps), N u' < 2^-7 and (1 + u')^N - 1 <= N u' (1 + 2^-7),
//    so   |ordered - exact| <= N * H * (2^-24 + 2^-31 + 2^-52 + 2^-59) + N * 2^-149.
// 2. The estimate. The double sum of the same terms, added up by any tree of
//    additions (the bit scans' two chains, the lanes and chains of
//    vectorSums.h at either width, four lanes a chain at 256 bits and eight
//    at 512, and their reduction among them), is within
//    ((1 + 2^-53)^d - 1) * M of the exact one, where d is the
//    most rounding additions on a path from a term to the root. An addition one
//    side of which holds only terms that are 0 adds an exact 0 and does not
//    round; every other one joins two disjoint sets of non-zero terms, so a
//    path meets at most m - 1 of them for m non-zero terms, and m <= N. With
//    M <= 2H,   |estimate - exact| <= N * H * 2^-52 * (1 + 2^-36).
//    A multiply-add forms its product exactly and rounds once, as an addition
//    does. The 512-bit sums take every cell of a word that holds a non-zero
//    cell, zeros included, and the last word's cells beyond nF with weight 0:
//    each such term is 0 * w = 0 exactly, so neither they nor the width add
//    a rounding to any path, and the line above holds for every width.
// 3. H itself is max(P, Q) = (M + |exact|) / 2, worked out from the computed M
//    (within N * 2^-53 * M, its terms all >= 0) and the estimate (within 2.):
//    rounding (1) of certain() is the addition, the halving is exact, so
//      larger >= H * (1 - 2^-35).
// 4. The bound N * (larger * kRelativePerStep + kAbsolutePerStep) is formed
//    with roundings (2) the product, (3) the sum and (4) the product by N (N is
//    exact in double), each relative 2^-53, so the computed bound is at least
//    the exact one times (1 - 2^-51).
//
// The margin, added up. Together 1. and 2. need, per step and in units of H,
//    2^-24 + 2^-31 + 2^-52 + 2^-59 + 2^-52 (1 + 2^-36) < 2^-24 + 2^-31 + 2^-50,
// and in absolute terms 2^-149 per step. The bound gives, after 3. and 4.,
//    (2^-24 + 2^-29)(1 - 2^-35)(1 - 2^-51) > 2^-24 + 2^-29 - 2^-58
// per step, and 2^-148 (1 - 2^-51) > 2^-149 absolute. So kMargin = 2^-29
// covers the 2^-31 + 2^-50 + 2^-58 that the proof uses with three quarters
// of it to spare. The bound as a whole is tight to within a few per cent: the
// ordered sum can lose almost u * H at every step, and a bound a tenth
// smaller certifies a wrong sign (certifiedSweep_test.cpp builds the input).
//
// 5. The fixed-point sums (vectorSums.h). There the balance terms enter the
//    estimate as one value F, with |F - B| <= E for their exact sum B, and
//    with magnitude Mq + 3E, where |F| <= Mq and the terms' magnitudes add up
//    to at most Mq + E; a crossed level's terms likewise, as one value 2F
//    within 2E of them (all of one sign, so Mq = |F|), offset and magnitude
//    growing by 2E and 2F + 6E. What follows holds for each such value, with E
//    the sum of their errors, which offset adds up (its roundings, relative
//    2^-53 each, lie far within the 2^-30 below). Mq and E may be any such
//    bounds from above: F, Mq and E are whole numbers times a power of two,
//    exact in double, and vectorSums.h forms them with Mq <= 2^31 E (for each
//    pixel of the window at most 2^30 units in Mq and half a unit in E), so
//    Mq + 3E rounds by at most 2^-53 (Mq + 3E) < E: the computed magnitude is
//    >= M + 2E. Take F as one
//    term of the tree of 2.: the tree's error is then as in 2., with F's
//    magnitude in M, so the estimate lies within that error plus E of the
//    exact sum. In 3., larger = (magnitude + |estimate|) / 2 >= (M + 2E +
//    |exact| - E - (2.'s error)) / 2, at least what 3. needs. The tree's error
//    grows by at most N 2^-52 E <= 2^-36 E for the E in its magnitude, and the
//    addition of the bound and E rounds once, so certain() adds E (1 + 2^-30)
//    to the bound, which covers both. With E = 0 (every weight a multiple of
//    the unit) the bound is that of the double sums.
//
// Steps that are exact cost nothing: a level without pixels adds
// float(0 + 0) = 0 to its step sum and float(s + 0) = s to the running sum,
// so it is crossed without a test and counts no step.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>

namespace tarsel::engine {

// u, the unit roundoff of float: the relative error of rounding to float.
constexpr double kUnitRoundoff = 0x1p-24;
// What the bound adds to u per step, above the 2^-31 + 2^-50 + 2^-58 that
// the ordered sum's error and the estimate's error need.
constexpr double kMargin = 0x1p-29;
// The relative part of the bound per step, u plus the margin.
constexpr double kRelativePerStep = kUnitRoundoff + kMargin;
// eta = 2^-150, the absolute error of rounding a float below its normal range,
// and the bound's absolute part per step, 4 eta: 1. needs eta (1 + u')^N < 2 eta.
constexpr double kUnderflow = 0x1p-150;
constexpr double kAbsolutePerStep = 4 * kUnderflow;
// The most steps for which (1 + u')^N - 1 <= N u' (1 + 2^-7).
constexpr long kMostSteps = 1L << 16;

// The running estimate of one search: the sum in double, the magnitude M of
// its terms and the number N of rounding steps the ordered sum takes for them.
struct Estimate {
    double sum = 0.0;
    double magnitude = 0.0;
    long steps = 0;
    // How far sum may lie from the exact sum of its terms beyond what the
    // bound counts: the fixed-point balance sum's rounding of its weights.
    // magnitude then holds twice as much more than the terms' magnitudes.
    double offset = 0.0;

    // How far the ordered sum may lie from sum, rounded as 3. and 4. count.
    double bound() const
    {
        // H, the larger of the sums of the positive terms and of the
        // magnitudes of the negative ones, bounds every partial sum.
        const double larger = 0.5 * (magnitude + std::fabs(sum));
        return static_cast<double>(steps) * (larger * kRelativePerStep + kAbsolutePerStep);
    }
    bool certain() const
    {
        return steps <= kMostSteps && std::fabs(sum) > bound() + offset * (1.0 + 0x1p-30);
    }
};

// The most pixels of a window, or with multiplicities (a pixel of
// multiplicity m counts as m pixels of its cell) the most that a window's
// multiplicities add up to: every count n then has |2n| < 2^29, so a term
// n * w or 2n * w is exact in double (1. and 2.). Multiplicities change
// nothing else: the terms are the same products of whole numbers and
// weights, the steps N the same walks, so with 255 x the pixels in place of
// the pixels every line of the proof holds as it stands.
constexpr long long kMostWindowPixels = 1LL << 28;
// The largest weight times the pixels of a window stays below this: every sum
// of a window's terms (at most three windows' worth) then lies far below the
// top of float's range, and the bound, which knows no overflow, holds.
constexpr double kMostWindowWeight = 0x1p100;

// The bound's preconditions: every weight of the table finite and >= 0 (the
// terms of a step then share its sign), and the window within the two limits
// above; windowPixels counts a pixel of multiplicity m as m pixels.
inline bool boundHolds(float** WeightTable, int nF, long long windowPixels)
{
    if (windowPixels >= kMostWindowPixels)
        return false;
    float largest = 0.0f;
    for (int a = 0; a < nF; ++a)
        for (int b = 0; b < nF; ++b) {
            const float w = WeightTable[a][b];
            if (!(w >= 0.0f && w <= std::numeric_limits<float>::max()))
                return false;
            largest = std::max(largest, w);
        }
    return static_cast<double>(largest) * static_cast<double>(windowPixels) < kMostWindowWeight;
}

} // namespace tarsel::engine
