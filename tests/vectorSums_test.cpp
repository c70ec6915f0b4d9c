// The two widths of the certified sweep's sums must find the same non-zero
// cells, move the balances alike and, where every term is exact, give the
// same sums: rows of every fill, across word and group edges and rows that
// end inside a word, with weights small whole numbers so that any order of
// the sums is exact.
#include "engine/vectorSums.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#if defined(TARSEL_VECTOR_SUMS)

namespace {

using tarsel::engine::RowSum;

struct Row {
    int nF;
    double fill; // the share of cells that are not 0
};

// The exact sums in whole numbers, for comparison.
template <class Cell> RowSum exactSum(const std::vector<Cell>& cells, const std::vector<float>& w, int nF)
{
    long long sum = 0, magnitude = 0;
    int nonZero = 0;
    for (int f = 0; f < nF; ++f) {
        const long long t = static_cast<long long>(cells[static_cast<std::size_t>(f)]) *
                            static_cast<long long>(w[static_cast<std::size_t>(f)]);
        sum += t;
        magnitude += t < 0 ? -t : t;
        nonZero += cells[static_cast<std::size_t>(f)] != 0;
    }
    return {static_cast<double>(sum), static_cast<double>(magnitude), nonZero};
}

template <class Count, class Balance> void checkWidths(const Row& row, std::mt19937& rng)
{
    const int nF = row.nF;
    const std::size_t padded = static_cast<std::size_t>((nF + 63) / 64 * 64);
    std::bernoulli_distribution occupied(row.fill);
    std::uniform_int_distribution<int> count(1, 200), balance(-300, 300), weight(0, 1000);
    // The rows are padded to whole words with zeros; the weight row ends at
    // nF, so that a read beyond it is a fault the sanitizer build sees.
    std::vector<Count> counts(padded, 0);
    std::vector<Balance> b(padded, 0);
    std::vector<float> w(static_cast<std::size_t>(nF));
    for (int f = 0; f < nF; ++f) {
        const std::size_t i = static_cast<std::size_t>(f);
        w[i] = static_cast<float>(weight(rng));
        if (occupied(rng))
            counts[i] = static_cast<Count>(count(rng));
        if (occupied(rng))
            b[i] = static_cast<Balance>(balance(rng));
    }
    const RowSum expected = exactSum(b, w, nF);
    for (const RowSum& s : {tarsel::engine::balanceSumAvx2(b.data(), w.data(), nF),
                            tarsel::engine::balanceSumAvx512(b.data(), w.data(), nF)}) {
        EXPECT_EQ(s.sum, expected.sum);
        EXPECT_EQ(s.magnitude, expected.magnitude);
        EXPECT_EQ(s.nonZero, expected.nonZero);
    }
    const RowSum expectedCross = exactSum(counts, w, nF);
    for (int sign : {+1, -1}) {
        std::vector<Balance> narrow = b, wide = b;
        const RowSum a = tarsel::engine::crossAvx2(counts.data(), narrow.data(), w.data(), nF, sign);
        const RowSum c = tarsel::engine::crossAvx512(counts.data(), wide.data(), w.data(), nF, sign);
        for (const RowSum& s : {a, c}) {
            EXPECT_EQ(s.sum, expectedCross.sum);
            EXPECT_EQ(s.nonZero, expectedCross.nonZero);
        }
        EXPECT_EQ(narrow, wide) << "the balances moved apart, sign " << sign;
        for (std::size_t f = 0; f < padded; ++f)
            ASSERT_EQ(wide[f], static_cast<Balance>(b[f] + sign * 2 * counts[f])) << "cell " << f;
    }
}

TEST(VectorSums, BothWidthsAgreeExactly)
{
    if (!tarsel::engine::cpuHasWideSums())
        GTEST_SKIP() << "this processor has no AVX-512";
    const Row rows[] = {{1, 1.0},  {7, 0.5},    {8, 1.0},   {9, 0.3},    {63, 0.2},  {64, 1.0},
                        {65, 0.5}, {200, 0.05}, {256, 0.0}, {256, 0.02}, {256, 1.0}, {512, 0.1}};
    std::mt19937 rng(21);
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "nF " << row.nF << ", fill " << row.fill);
        checkWidths<std::uint16_t, std::int16_t>(row, rng);
        checkWidths<std::int32_t, std::int32_t>(row, rng);
    }
}

// The fixed-point balance sum's interval must hold the exact sum, and its
// magnitude the exact magnitudes with twice the error to spare (the bound's
// argument, 5.). Exact sums in units of 2^-64: every weight here is a
// multiple of that, and a row's sum stays far below 2^127.
__extension__ typedef __int128 Exact;

struct FixedCase {
    const char* what;
    std::vector<std::int16_t> balance;
    std::vector<float> w;
};

void checkFixedWith(const FixedCase& c, const std::vector<std::int16_t>& b,
                    const std::vector<std::int16_t>& hi, const std::vector<std::int16_t>& lo, double unit,
                    int words, int window);

void checkFixed(const FixedCase& c)
{
    SCOPED_TRACE(c.what);
    const int nF = static_cast<int>(c.w.size());
    const int words = (nF + 63) / 64;
    const std::size_t padded = static_cast<std::size_t>(words) * 64;
    std::vector<std::int16_t> b(padded, 0), hi(padded, 0), lo(padded, 0);
    std::copy(c.balance.begin(), c.balance.end(), b.begin());
    const double unit = tarsel::engine::fixedWeightRow(c.w.data(), nF, hi.data(), lo.data());
    int window = 0;
    for (const std::int16_t v : c.balance)
        window += std::abs(v);
    // The window that holds just these balances, and one that holds more
    // pixels, which cancel out.
    for (const int pixels : {window, std::min(32767, 2 * window + 5)})
        checkFixedWith(c, b, hi, lo, unit, words, pixels);
}

void checkFixedWith(const FixedCase& c, const std::vector<std::int16_t>& b,
                    const std::vector<std::int16_t>& hi, const std::vector<std::int16_t>& lo, double unit,
                    int words, int window)
{
    SCOPED_TRACE(testing::Message() << "window " << window);
    const int nF = static_cast<int>(c.w.size());
    const tarsel::engine::Estimate e = tarsel::engine::fixedEstimate(
        tarsel::engine::balanceSumFixedAvx512(b.data(), hi.data(), lo.data(), unit, words, window));
    Exact sum = 0, magnitude = 0;
    for (int f = 0; f < nF; ++f) {
        const Exact t =
            static_cast<Exact>(b[static_cast<std::size_t>(f)]) *
            static_cast<Exact>(std::ldexp(static_cast<double>(c.w[static_cast<std::size_t>(f)]), 64));
        sum += t;
        magnitude += t < 0 ? -t : t;
    }
    const long double exact = std::ldexp(static_cast<long double>(sum), -64);
    const long double exactMagnitude = std::ldexp(static_cast<long double>(magnitude), -64);
    EXPECT_LE(std::fabs(static_cast<long double>(e.sum) - exact), static_cast<long double>(e.offset));
    EXPECT_GE(static_cast<long double>(e.magnitude), exactMagnitude + 2 * static_cast<long double>(e.offset));
    // Where it certifies, it certifies the exact sum's sign.
    if (e.certain()) {
        EXPECT_EQ(e.sum > 0.0, exact > 0) << "a certified sign the exact sum does not have";
    }
}

TEST(VectorSums, FixedPointBalanceSumHoldsTheExactSum)
{
    if (!tarsel::engine::cpuHasWideSums())
        GTEST_SKIP() << "this processor has no AVX-512";
    std::vector<FixedCase> cases;
    // A weight of 1 sets the unit at 2^-29: 3000 pixels of weight 2^-31 above
    // the cut then vanish from the limbs, and the sum of the limbs alone,
    // 2^-20 > 0, has the wrong sign; only its error keeps it uncertain.
    cases.push_back({"weights below the unit outweigh the rest", {0, 1, -3000}, {1.0f, 0x1p-20f, 0x1p-31f}});
    cases.push_back(
        {"every weight a multiple of the unit", {5, -7, 3, 0, -1}, {0.5f, 0.25f, 0.75f, 1.0f, 0x1p-20f}});
    cases.push_back({"a row of zero weights", {4, -4}, {0.0f, 0.0f}});
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> balance(-120, 120);
    std::uniform_real_distribution<float> exponent(-40.0f, 0.0f);
    for (const int nF : {3, 64, 200, 256, 512}) {
        FixedCase c{"random weights over 40 octaves", {}, {}};
        for (int f = 0; f < nF; ++f) {
            c.balance.push_back(static_cast<std::int16_t>(balance(rng)));
            c.w.push_back(std::exp2(std::floor(exponent(rng))) * (1.0f + static_cast<float>(f % 7) / 8.0f));
        }
        cases.push_back(c);
    }
    for (const FixedCase& c : cases)
        checkFixed(c);
}

// A crossed level's fixed-point sum must lie within its error of the exact
// sum of counts times weights, and move every balance by sign * 2c.
TEST(VectorSums, FixedPointCrossingHoldsTheExactSumAndMovesTheBalances)
{
    if (!tarsel::engine::cpuHasWideSums())
        GTEST_SKIP() << "this processor has no AVX-512";
    std::mt19937 rng(8);
    std::uniform_int_distribution<int> count(0, 90), balance(-200, 200);
    std::uniform_real_distribution<float> exponent(-40.0f, 0.0f);
    std::bernoulli_distribution occupied(0.2);
    for (const int nF : {5, 64, 256, 300, 512}) {
        SCOPED_TRACE(testing::Message() << "nF " << nF);
        const int words = (nF + 63) / 64;
        const std::size_t padded = static_cast<std::size_t>(words) * 64;
        std::vector<std::uint16_t> c(padded, 0);
        std::vector<std::int16_t> b(padded, 0), hi(padded, 0), lo(padded, 0);
        std::vector<float> w(static_cast<std::size_t>(nF));
        for (std::size_t f = 0; f < w.size(); ++f) {
            w[f] = std::exp2(std::floor(exponent(rng))) * (1.0f + static_cast<float>(f % 5) / 4.0f);
            c[f] = static_cast<std::uint16_t>(occupied(rng) ? count(rng) : 0);
            b[f] = static_cast<std::int16_t>(balance(rng));
        }
        const double unit = tarsel::engine::fixedWeightRow(w.data(), nF, hi.data(), lo.data());
        Exact exact = 0;
        int nonZero = 0;
        int pixels = 0; // the window's, here those of the level alone
        for (std::size_t f = 0; f < w.size(); ++f) {
            exact += static_cast<Exact>(c[f]) * static_cast<Exact>(std::ldexp(static_cast<double>(w[f]), 64));
            nonZero += c[f] != 0;
            pixels += c[f];
        }
        for (const int sign : {+1, -1}) {
            std::vector<std::int16_t> moved = b;
            const tarsel::engine::FixedRowSum r = tarsel::engine::crossFixedAvx512(
                c.data(), moved.data(), hi.data(), lo.data(), unit, words, sign, pixels);
            EXPECT_LE(
                std::fabs(static_cast<long double>(r.sum) - std::ldexp(static_cast<long double>(exact), -64)),
                static_cast<long double>(r.error));
            EXPECT_EQ(r.nonZero, nonZero);
            for (std::size_t f = 0; f < padded; ++f)
                ASSERT_EQ(moved[f], static_cast<std::int16_t>(b[f] + sign * 2 * c[f])) << "cell " << f;
        }
    }
}

} // namespace

#endif
