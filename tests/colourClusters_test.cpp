// quantizeFeature on colour guides: cells, clusters, levels and the weights
// between cluster centres. Most fixtures ask for at least as many clusters as
// there are occupied cells, which forces every cell into a cluster of its own
// with the cell itself as centre, whatever k-means' random seeding picks.
#include "Tarsel.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Cell = std::array<int, 3>;

const char* const kAllTypes[] = {"exp", "l0", "inv1", "inv2", "cos", "jac", "off"};

// One pixel per cell, in a row. The low two bits of each byte vary from pixel
// to pixel, since they must not matter.
cv::Mat cellImage(const std::vector<Cell>& cells)
{
    cv::Mat F(1, static_cast<int>(cells.size()), CV_8UC3);
    for (int n = 0; n < F.cols; ++n)
        for (int m = 0; m < 3; ++m)
            F.at<cv::Vec3b>(0, n)[m] = static_cast<std::uint8_t>(cells[n][m] * 4 + (n + m) % 4);
    return F;
}

// A colour guide quantized once; the table is released on scope exit.
struct Quantized {
    cv::Mat F;
    int nF;
    float** table = nullptr;
    Quantized(const cv::Mat& guide, int asked, const std::string& type, float sigma = 25.5f)
        : F(guide.clone()), nF(asked)
    {
        quantizeFeature(F, nF, table, sigma, type);
    }
    ~Quantized() { releaseWeightTable(table); }
    int level(int n) const { return F.ptr<std::int32_t>()[n]; }
    // The weight between the clusters of pixels p and q.
    float weight(int p, int q) const { return table[level(p)][level(q)]; }
};

cv::Mat randomColours(int rows, int cols, int below, unsigned seed)
{
    cv::Mat F(rows, cols, CV_8UC3);
    cv::RNG rng(seed);
    rng.fill(F, cv::RNG::UNIFORM, 0, below);
    return F;
}

int distinctCells(const cv::Mat& F)
{
    std::set<Cell> cells;
    for (int y = 0; y < F.rows; ++y)
        for (int x = 0; x < F.cols; ++x) {
            const cv::Vec3b c = F.at<cv::Vec3b>(y, x);
            cells.insert(Cell{c[0] >> 2, c[1] >> 2, c[2] >> 2});
        }
    return static_cast<int>(cells.size());
}

} // namespace

// Colours that differ only in their two low bits share one cell: one level, a
// 1 x 1 table, and the colour formulas at distance 0 with s = sigma / 4.
TEST(ColourFeature, OneOccupiedCellGivesOneLevel)
{
    const struct {
        std::uint8_t base[3]; // the pixels are base + 0..3 in each channel
        const char* type;
        float expected;
    } cases[] = {
        {{40, 80, 120}, "exp", 1.0f},
        {{40, 80, 120}, "l0", 1.0f},
        {{40, 80, 120}, "off", 1.0f},
        {{40, 80, 120}, "inv1", 0.156862751f},  // 1 / 6.375
        {{40, 80, 120}, "inv2", 0.0246059205f}, // 1 / 6.375^2
        {{40, 80, 120}, "jac", 1.0f},
        {{40, 80, 120}, "cos", 1.00000012f}, // 1400 / |a|^2, |a| rounded twice
        {{0, 0, 0}, "cos", 1.0f},            // the zero centre is like itself
        {{0, 0, 0}, "jac", 1.0f},
    };
    for (const auto& c : cases) {
        cv::Mat F(3, 4, CV_8UC3);
        for (int n = 0; n < 12; ++n)
            for (int m = 0; m < 3; ++m)
                F.ptr<std::uint8_t>()[3 * n + m] = static_cast<std::uint8_t>(c.base[m] + (n * (m + 1)) % 4);
        const Quantized q(F, 256, c.type);
        const std::string shown = std::string(c.type) + " at cell " + std::to_string(c.base[0] / 4);
        ASSERT_EQ(q.nF, 1) << shown;
        ASSERT_EQ(q.F.type(), CV_32S) << shown;
        ASSERT_EQ(q.F.size(), F.size()) << shown;
        EXPECT_EQ(cv::countNonZero(q.F), 0) << shown;
        EXPECT_EQ(q.table[0][0], c.expected) << shown;
    }
}

TEST(ColourFeature, ColoursShareALevelExactlyWhenTheyShareACell)
{
    const cv::Mat F =
        (cv::Mat_<cv::Vec3b>(1, 3) << cv::Vec3b(10, 20, 30), cv::Vec3b(11, 23, 28), cv::Vec3b(12, 20, 30));
    const Quantized q(F, 256, "exp");
    EXPECT_EQ(q.nF, 2);
    EXPECT_EQ(q.level(0), q.level(1)); // both in cell (2, 5, 7)
    EXPECT_NE(q.level(0), q.level(2)); // cell (3, 5, 7)
}

TEST(ColourFeature, LevelCountIsTheSmallerOfAskedAndOccupiedCells)
{
    const std::vector<Cell> cells = {{0, 0, 0}, {63, 63, 63}, {10, 0, 50}, {10, 1, 50}, {33, 20, 7}};
    const struct {
        int asked, made;
    } cases[] = {{256, 5}, {5, 5}, {4, 4}, {1, 1}};
    for (const auto& c : cases) {
        const Quantized q(cellImage(cells), c.asked, "exp");
        ASSERT_EQ(q.nF, c.made) << "asked " << c.asked;
        EXPECT_EQ(q.table[q.nF - 1] - q.table[0], (q.nF - 1) * q.nF) << "asked " << c.asked;
        EXPECT_EQ(q.table[q.nF - 1][q.nF - 1], 1.0f) << "asked " << c.asked;
        std::set<int> levels;
        for (int n = 0; n < 5; ++n) {
            EXPECT_GE(q.level(n), 0) << "asked " << c.asked;
            EXPECT_LT(q.level(n), q.nF) << "asked " << c.asked;
            levels.insert(q.level(n));
        }
        // Every cluster holds at least one cell.
        EXPECT_EQ(static_cast<int>(levels.size()), q.nF) << "asked " << c.asked;
    }
}

// With every cell its own cluster the levels tell the cells apart exactly: two
// pixels share a level if and only if they share a cell. Exchanging channels
// moves the cells about but keeps their number.
TEST(ColourFeature, LevelsFollowTheCellsUnderEveryChannelOrder)
{
    // Bytes below 40 give 10 steps per channel, so many pixels share cells.
    const cv::Mat F = randomColours(12, 12, 40, 3);
    const int cells = distinctCells(F);
    ASSERT_LT(cells, 144);
    const int orders[][3] = {{0, 1, 2}, {2, 1, 0}, {1, 2, 0}, {0, 2, 1}};
    for (const auto& order : orders) {
        cv::Mat swapped(F.size(), CV_8UC3);
        const int fromTo[] = {order[0], 0, order[1], 1, order[2], 2};
        cv::mixChannels(&F, 1, &swapped, 1, fromTo, 3);
        const Quantized q(swapped, 100000, "off");
        const std::string shown =
            std::to_string(order[0]) + std::to_string(order[1]) + std::to_string(order[2]);
        ASSERT_EQ(q.nF, cells) << shown;
        const cv::Vec3b* colour = swapped.ptr<cv::Vec3b>();
        for (int p = 0; p < 144; ++p)
            for (int r = p + 1; r < 144; ++r) {
                const bool sameCell = colour[p][0] >> 2 == colour[r][0] >> 2 &&
                                      colour[p][1] >> 2 == colour[r][1] >> 2 &&
                                      colour[p][2] >> 2 == colour[r][2] >> 2;
                ASSERT_EQ(q.level(p) == q.level(r), sameCell) << shown << " pixels " << p << ", " << r;
            }
    }
}

// The grid is cleared by every call: cells occupied by the first call neither
// hide the second call's cells nor add to them.
TEST(ColourFeature, SecondCallSeesAClearedGrid)
{
    const Quantized first(cellImage({{1, 1, 1}, {2, 2, 2}, {3, 3, 3}, {4, 4, 4}, {5, 5, 5}}), 256, "exp");
    ASSERT_EQ(first.nF, 5);
    const Quantized second(cellImage({{4, 4, 4}, {1, 1, 1}, {9, 9, 9}}), 256, "exp");
    EXPECT_EQ(second.nF, 3);
    EXPECT_NE(second.level(0), second.level(1));
    EXPECT_NE(second.level(0), second.level(2));
    EXPECT_NE(second.level(1), second.level(2));
}

struct PairCase {
    const char* type;
    float sigma;
    Cell a, b;
    float expected;
};

void PrintTo(const PairCase& c, std::ostream* os)
{
    *os << c.type << " sigma " << c.sigma << " (" << c.a[0] << "," << c.a[1] << "," << c.a[2] << ") ("
        << c.b[0] << "," << c.b[1] << "," << c.b[2] << ")";
}

class ColourWeights : public ::testing::TestWithParam<PairCase> {};

// Two cells, two clusters with the cells as centres: the stored weight of the
// pair, with sigma in cell units (sigma / 4) and the rounding points of each
// formula.
TEST_P(ColourWeights, StoresTheRoundedFormulaOfTheCentres)
{
    const PairCase c = GetParam();
    const Quantized q(cellImage({c.a, c.b}), 256, c.type, c.sigma);
    ASSERT_EQ(q.nF, 2);
    EXPECT_EQ(q.weight(0, 1), c.expected) << c.type << " sigma " << c.sigma;
    EXPECT_EQ(q.weight(1, 0), c.expected) << c.type << " sigma " << c.sigma;
}

INSTANTIATE_TEST_SUITE_P(
    Values, ColourWeights,
    ::testing::Values(
        // D = 40 and 41 with s = 6.375: k = 1 / 81.28125, t = -D k rounded to float.
        PairCase{"exp", 25.5f, {0, 0, 0}, {6, 2, 0}, 0.611329973f},
        PairCase{"exp", 25.5f, {20, 30, 40}, {26, 32, 41}, 0.603854895f},
        // The bound s^2 = 40.640625 lies between D = 40 and 41; with sigma 24
        // (s = 6) it is D = 36 itself, which counts as within.
        PairCase{"l0", 25.5f, {0, 0, 0}, {6, 2, 0}, 1.0f}, PairCase{"l0", 25.5f, {0, 0, 0}, {6, 2, 1}, 0.0f},
        PairCase{"l0", 24.0f, {9, 9, 9}, {9, 15, 9}, 1.0f},
        PairCase{"l0", 24.0f, {9, 9, 9}, {9, 15, 10}, 0.0f},
        PairCase{"inv1", 25.5f, {1, 2, 3}, {0, 4, 0}, 0.0808080807f}, // 1 / (1 + 2 + 3 + 6.375)
        PairCase{"inv2", 25.5f, {0, 0, 0}, {6, 2, 1}, 0.0122488039f}, // 1 / (41 + 40.640625)
        PairCase{"cos", 25.5f, {1, 2, 3}, {5, 0, 0}, 0.267261237f},   // 5 / (|a| 5), |a| = sqrt 14
        PairCase{"jac", 25.5f, {1, 2, 3}, {5, 0, 0}, 0.1f},           // 1 / 10
        PairCase{"off", 25.5f, {0, 0, 0}, {63, 63, 63}, 1.0f}));

// The centre (0, 0, 0) under "cos" has no direction: 1 with itself, 0 with
// every other centre. Under "jac" the formula gives 0 off the diagonal; only
// its own diagonal, 0/0, is set to 1.
TEST(ColourFeature, ZeroCentreRowsForCosAndJac)
{
    const std::vector<Cell> cells = {{5, 0, 0}, {0, 0, 0}, {1, 2, 3}, {0, 0, 1}};
    for (const char* type : {"cos", "jac"}) {
        const Quantized q(cellImage(cells), 256, type);
        ASSERT_EQ(q.nF, 4) << type;
        EXPECT_EQ(q.weight(1, 1), 1.0f) << type;
        for (int other : {0, 2, 3}) {
            EXPECT_EQ(q.weight(1, other), 0.0f) << type << " with cell " << other;
            EXPECT_EQ(q.weight(other, 1), 0.0f) << type << " with cell " << other;
            EXPECT_GT(q.weight(other, other), 0.99f) << type << " with cell " << other;
        }
    }
}

// Every type on a guide with general centres (fewer clusters than cells, and a
// black patch for the zero centre): symmetric bit for bit, and within the
// table's contract.
TEST(ColourFeature, TablesAreSymmetricAndWithinContract)
{
    cv::Mat F = randomColours(20, 20, 256, 11);
    F(cv::Rect(0, 0, 4, 4)).setTo(cv::Scalar(0, 0, 0));
    for (const char* type : kAllTypes) {
        const Quantized q(F, 16, type);
        ASSERT_EQ(q.nF, 16) << type;
        for (int a = 0; a < q.nF; ++a) {
            EXPECT_GT(q.table[a][a], 0.0f) << type << " [" << a << "][" << a << "]";
            for (int b = 0; b < q.nF; ++b) {
                const float w = q.table[a][b];
                EXPECT_TRUE(std::isfinite(w) && w >= 0.0f) << type << " [" << a << "][" << b << "] " << w;
                EXPECT_EQ(std::memcmp(&q.table[a][b], &q.table[b][a], sizeof(float)), 0)
                    << type << " [" << a << "][" << b << "]";
            }
        }
    }
}

// A refused call changes none of its out-parameters.
TEST(ColourFeature, RefusalsLeaveEverythingAsItWas)
{
    const cv::Mat guide = randomColours(5, 6, 256, 21);
    const struct {
        const char* what;
        cv::Mat F;
        int nF;
        const char* type;
        float sigma;
        const char* mentions;
    } cases[] = {
        {"no clusters", guide, 0, "exp", 25.5f, "-nF"},
        {"negative clusters", guide, -5, "exp", 25.5f, "-nF"},
        {"no pixels", cv::Mat(0, 0, CV_8UC3), 8, "exp", 25.5f, "no pixels"},
        {"exp with sigma 0", guide, 8, "exp", 0.0f, "exp"},
        {"inv1 with sigma 0", guide, 8, "inv1", 0.0f, "inv1"},
        {"inv1 with negative sigma", guide, 8, "inv1", -2.0f, "inv1"},
        {"inv2 with sigma 0", guide, 8, "inv2", 0.0f, "inv2"},
    };
    float sentinel = 0.0f;
    float* sentinelRow = &sentinel;
    for (const auto& c : cases) {
        // An empty matrix would lose its type when cloned.
        cv::Mat F = c.F.empty() ? c.F : c.F.clone();
        const cv::Mat before = F;
        int nF = c.nF;
        float** table = &sentinelRow;
        try {
            quantizeFeature(F, nF, table, c.sigma, c.type);
            ADD_FAILURE() << c.what << " was accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.mentions), std::string::npos)
                << c.what << ": " << e.what();
        }
        EXPECT_EQ(F.data, before.data) << c.what;
        EXPECT_EQ(F.type(), CV_8UC3) << c.what;
        EXPECT_EQ(nF, c.nF) << c.what;
        EXPECT_EQ(table, &sentinelRow) << c.what;
    }
}
