// The two widths of the certified sweep's sums must find the same non-zero
// cells, move the balances alike and, where every term is exact, give the
// same sums: rows of every fill, across word and group edges and rows that
// end inside a word, with weights small whole numbers so that any order of
// the sums is exact.
#include "engine/vectorSums.h"

#include <gtest/gtest.h>

#include <cstdint>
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

} // namespace

#endif
