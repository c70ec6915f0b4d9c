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
// Prices. Most nodes are bounded far more tightly than by the whole H. Each
// node v is priced at a bound B_v on its exact value s_v:
//  - the balance walk's N0 steps, partial sums of the balance terms alone, at
//    H0, the H of those terms;
//  - the m_k + 1 steps of a crossed level k's step sum (feature level 0, then
//    its list), partial sums of terms of one sign, at |S_k|, the exact step;
//  - the one step that adds the step sum to the running sum, whose exact value
//    is the running sum after k, at the H of every term up to k.
// The priced sum is Pi = sum over the nodes of B_v. The last node before a
// decision (the last crossing's addition, or without one the balance walk's
// last step) is priced at the whole H, so Pi >= H.
//
// 1. The ordered sum. Each step is float(x + n*w): the product of an integer
//    |n| < 2^29 and a float is exact in double (29 + 24 bits), the addition
//    rounds once in double (relative 2^-53) and once to float (relative
//    u = 2^-24, kUnitRoundoff, or absolute eta = 2^-150, kUnderflow, below
//    float's normal range). So a step is (x + n*w)(1 + d) + e with
//    |d| <= u' = u + 2^-52 (>= (1 + 2^-53)(1 + u) - 1) and |e| <= eta.
//    A node v adds the computed values of its operands a and b, each within
//    its own error of its exact value (a term's error is 0), so its error is
//      err_v = (err_a + err_b)(1 + d_v) + s_v d_v + e_v,
//      |err_v| <= (|err_a| + |err_b|)(1 + u') + u' B_v + eta.
//    Unrolled, each node's own u' B_v + eta is inflated by (1 + u') once for
//    every node above it, at most N - 1 of them:
//      |ordered - exact| <= (1 + u')^(N-1) * (u' * Pi + N * eta).
//    For N <= 2^16 (kMostSteps), N u' <= 2^-8 + 2^-36 and
//    (1 + u')^N <= exp(N u') < 1 + 2^-7, so
//      |ordered - exact| <= Pi * (2^-24 + 2^-31 + 2^-52 + 2^-59) + N * 2^-149.
// 2. The estimate. The double sum of the same terms, added up by any tree of
//    additions (the bit scans' two chains, the lanes and chains of
//    vectorSums.h at either width, four lanes a chain at 256 bits and eight
//    at 512, their reduction among them, and the search's additions of each
//    step), is within ((1 + 2^-53)^d - 1) * M of the exact one, where d is the
//    most rounding additions on a path from a term to the root. An addition one
//    side of which holds only terms that are 0 adds an exact 0 and does not
//    round; every other one joins two disjoint sets of non-zero terms, so a
//    path meets at most m - 1 of them for m non-zero terms, and m <= N. With
//    M <= 2H,   |estimate - exact| <= N * H * 2^-52 * (1 + 2^-36),
//    and with N <= 2^16 and H <= Pi, that is at most Pi * 2^-36 * (1 + 2^-36).
//    A multiply-add forms its product exactly and rounds once, as an addition
//    does. The 512-bit sums take every cell of a word that holds a non-zero
//    cell, zeros included, and the last word's cells beyond nF with weight 0:
//    each such term is 0 * w = 0 exactly, so neither they nor the width add
//    a rounding to any path, and the line above holds for every width.
// 3. The prices as computed. Each H is max(P, Q) = (M + |exact|) / 2 of the
//    terms so far, worked out from the computed M (within N * 2^-53 * M, its
//    terms all >= 0) and the estimate (within 2.): larger() rounds once in
//    the addition, the halving is exact, so it is >= H * (1 - 2^-35). A
//    step's magnitude is its double sum of m_k + 1 <= N terms of one sign,
//    within ((1 + 2^-53)^N - 1) * |S_k| <= 2^-36 * |S_k| of the exact one;
//    adding its offset (0 for the double sums) rounds once more. So each price
//    as computed is at least B_v * (1 - 2^-35).
// 4. The priced sum and the bound. walkEstimate forms N0 * H0 in one
//    rounding; priceCrossing forms (taken - 1) * magnitude + H in two (the
//    product and the sum) and adds it to priced in a third. A price thus
//    enters priced through at most three roundings of its own part and one
//    for every later part, at most 1 + N / 3 parts in all (each crossed
//    level takes at least 3 steps): fewer than 2^15 roundings, relative 2^-53
//    each, terms all >= 0, so priced >= Pi * (1 - 2^-35) * (1 - 2^-38). The
//    bound is priced * kRelativePerStep + N * kAbsolutePerStep: the product
//    rounds, N * 2^-148 is exact (a whole number <= 2^16 times a power of
//    two, normal in double), the sum rounds, and certain() adds the offset
//    (5.) in one rounding more. So what certain() compares |estimate| with is
//    at least Pi * (2^-24 + 2^-29) * (1 - 2^-33) + N * 2^-148 * (1 - 2^-51).
//
// The margin, added up. Together 1. and 2. need, in units of Pi,
//    2^-24 + 2^-31 + 2^-52 + 2^-59 + 2^-36 (1 + 2^-36) < 2^-24 + 2^-31 + 2^-35,
// and in absolute terms 2^-149 per step. After 3. and 4. the bound gives
//    (2^-24 + 2^-29)(1 - 2^-33) > 2^-24 + 2^-29 - 2^-56
// per unit of Pi, and 2^-148 (1 - 2^-51) > 2^-149 per step. So kMargin = 2^-29
// covers the 2^-31 + 2^-35 + 2^-56 that the proof uses with more than two
// thirds of it to spare, and where certain() holds, |estimate| exceeds the
// distance from the estimate to the exact sum plus that from the exact sum to
// the ordered float sum: the ordered sum has the estimate's sign and is not
// 0. The bound as a whole is tight to within a few per cent: the ordered sum
// can lose almost u * B_v at every node, and a bound a tenth smaller
// certifies a wrong sign, whether the nodes that lose are the balance walk's
// or a crossed level's own (certifiedSweep_test.cpp builds both inputs).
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
//    >= M + 2E. Take F as one term of the tree of 2.: the tree's error is
//    then as in 2., with F's magnitude in M, so the estimate lies within that
//    error plus E of the exact sum. In 3., larger = (magnitude + |estimate|)
//    / 2 >= (M + 2E + |exact| - E - (2.'s error)) / 2, at least what 3.
//    needs, for the balance walk's H0 and every H after it. A crossed level's
//    own steps are priced at 2F + 2E (its step plus its offset) >= |S_k|,
//    exact operands whose sum rounds once, as 3. counts. The tree's error
//    grows by at most N 2^-52 E <= 2^-36 E for the E in its magnitude, and the
//    addition of the bound and E rounds once, so certain() adds E (1 + 2^-30)
//    to the bound, which covers both. With E = 0 (every weight a multiple of
//    the unit) the bound is that of the double sums.
// 6. The first test of certain(). Every price B_v is at most the whole H (the
//    walk's H0 and each running H are the H of some of the terms, and a
//    step's terms share a sign, so |S_k| is at most P or Q), so N H >= Pi,
//    and 1. to 4. hold as they stand with N H in place of Pi. certain() first
//    compares |estimate| with N * (larger() * kRelativePerStep +
//    kAbsolutePerStep) plus the offset: larger() >= H (1 - 2^-35) (3.), and
//    the product, the sum and the product by N (exact in double) round once
//    each, so that bound is at least N H (2^-24 + 2^-29) (1 - 2^-34) +
//    N 2^-148 (1 - 2^-51), all that 4. asks of it with N H for Pi. Where it
//    holds, the ordered sum has the estimate's sign by the same argument, and
//    the priced bound is tried only where it does not.
//
// Steps that are exact cost nothing: a level without pixels adds
// float(0 + 0) = 0 to its step sum and float(s + 0) = s to the running sum,
// so it is crossed without a test, counts no step and is priced at nothing.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>

namespace tarsel::engine {

// u, the unit roundoff of float: the relative error of rounding to float.
constexpr double kUnitRoundoff = 0x1p-24;
// What the bound adds to u per unit of the priced sum, above the
// 2^-31 + 2^-35 + 2^-56 that the ordered sum's error, the estimate's error
// and the roundings of the bound need.
constexpr double kMargin = 0x1p-29;
// The relative part of the bound per step, in units of the magnitude the
// step is priced at: u plus the margin.
constexpr double kRelativePerStep = kUnitRoundoff + kMargin;
// eta = 2^-150, the absolute error of rounding a float below its normal range,
// and the bound's absolute part per step, 4 eta: 1. needs eta (1 + u')^N < 2 eta.
constexpr double kUnderflow = 0x1p-150;
constexpr double kAbsolutePerStep = 4 * kUnderflow;
// The most steps for which (1 + u')^N < 1 + 2^-7 and the estimate's error
// stays within 2^-36 of the priced sum (1., 2.).
constexpr long kMostSteps = 1L << 16;

// The running estimate of one search: the sum in double, the magnitude M of
// its terms, the number N of rounding steps the ordered sum takes for them,
// and those steps priced (the priced sum Pi).
struct Estimate {
    double sum = 0.0;
    double magnitude = 0.0;
    long steps = 0;
    // How far sum may lie from the exact sum of its terms beyond what the
    // bound counts: the fixed-point balance sum's rounding of its weights.
    // magnitude then holds twice as much more than the terms' magnitudes.
    double offset = 0.0;
    // The ordered sum's steps, each times a bound on the magnitude of the
    // value it rounds (1.): the sum over the tree's nodes that the bound's
    // relative part prices.
    double priced = 0.0;

    // H, the larger of the sums of the positive terms and of the magnitudes
    // of the negative ones, bounds every partial sum of the terms so far (3.).
    double larger() const { return 0.5 * (magnitude + std::fabs(sum)); }
    // A crossed level whose step sum, of magnitude step (its terms share a
    // sign) within stepOffset of the exact one, took `taken` steps: its own,
    // within the step's magnitude, and the one that adds it to the running
    // sum, within H once sum and magnitude hold it.
    void priceCrossing(double step, double stepOffset, long taken)
    {
        priced += static_cast<double>(taken - 1) * (step + stepOffset) + larger();
    }
    // How far the ordered sum may lie from sum, rounded as 4. counts.
    double bound() const { return priced * kRelativePerStep + static_cast<double>(steps) * kAbsolutePerStep; }
    // Every step priced at the whole H first: N H is at least the priced sum
    // (6.), and that test waits for no price, so the pixels it certifies,
    // nearly all, never wait for the priced sum.
    bool certain() const
    {
        if (steps > kMostSteps)
            return false;
        const double distance = std::fabs(sum), beyond = offset * (1.0 + 0x1p-30);
        return distance >
                   static_cast<double>(steps) * (larger() * kRelativePerStep + kAbsolutePerStep) + beyond ||
               distance > bound() + beyond;
    }
};

// The estimate of a balance walk of `steps` steps, each within the walk's H.
inline Estimate walkEstimate(double sum, double magnitude, long steps, double offset = 0.0)
{
    Estimate e;
    e.sum = sum;
    e.magnitude = magnitude;
    e.steps = steps;
    e.offset = offset;
    e.priced = static_cast<double>(steps) * e.larger();
    return e;
}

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
