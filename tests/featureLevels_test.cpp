// quantizeFeature on grey guides: levels, the weight-type lookup and the table.
#include "Tarsel.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

// Checks how quantizeFeature turns a one-channel byte guide into 256 levels and a 256 x 256 weight
// table. The checks of stored weights go through GreyTable, which makes a table on construction
// and releases it at the end of its scope. The tests of levels, refusals and other channel counts
// call quantizeFeature themselves, to watch what becomes of F, nF and table. An accepted call
// hands over a table that the caller must release; a refused one must throw and leave the pointer
// null.
const char* const kAllTypes[] = {"exp", "l0", "inv1", "inv2", "cos", "jac", "off"};

// A grey guide holding every byte value once, and its table for the type.
struct GreyTable {
    cv::Mat F;
    int nF = 16;
    // Owned by this struct and released in its destructor, so a GreyTable must not be copied.
    float** table = nullptr;
    GreyTable(const std::string& type, float sigma)
    {
        F.create(16, 16, CV_8U);
        // One flat index reaches all 16 x 16 pixels because create lays the rows of a new image
        // end to end.
        for (int v = 0; v < 256; ++v)
            F.data[v] = static_cast<std::uint8_t>(v);
        quantizeFeature(F, nF, table, sigma, type);
    }
    ~GreyTable() { releaseWeightTable(table); }
    float at(int a, int b) const { return table[a][b]; }
};

} // namespace

TEST(GreyFeature, LevelsAreTheByteValuesWhateverNFAsks)
{
    // The request is overridden whether it is too small, negative, exact or too large: nF comes
    // back as 256 each time.
    for (int asked : {16, 0, -5, 256, 1000}) {
        cv::Mat F = (cv::Mat_<std::uint8_t>(2, 3) << 0, 200, 17, 255, 1, 200);
        // A deep copy, because the call replaces the bytes of F with CV_32S levels.
        const cv::Mat original = F.clone();
        int nF = asked;
        float** table = nullptr;
        quantizeFeature(F, nF, table, 25.5f, "exp");
        EXPECT_EQ(nF, 256);
        ASSERT_EQ(F.type(), CV_32S);
        ASSERT_EQ(F.size(), original.size());
        // The loop below reads six levels through the pointer to row 0, which is valid only
        // without gaps between rows.
        ASSERT_TRUE(F.isContinuous());
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(F.ptr<std::int32_t>()[i], original.data[i]);
        EXPECT_EQ(table[255] - table[0], 255 * 256); // one block, rows of 256
        releaseWeightTable(table);
    }
}

struct Entry {
    const char* type;
    float sigma;
    int a, b;
    float expected;
};

// GoogleTest finds this by argument type and uses it to show the parameter in test lists and
// failures.
void PrintTo(const Entry& e, std::ostream* out)
{
    *out << e.type << " sigma " << e.sigma << " [" << e.a << "][" << e.b << "]";
}

class GreyWeights : public ::testing::TestWithParam<Entry> {};

TEST_P(GreyWeights, StoresTheRoundedFormula)
{
    const Entry e = GetParam();
    GreyTable t(e.type, e.sigma);
    // Equality is exact on purpose: nine significant digits are enough to name one particular
    // float.
    EXPECT_EQ(t.at(e.a, e.b), e.expected)
        << e.type << " sigma " << e.sigma << " [" << e.a << "][" << e.b << "]";
}

// With d = |a - b|, exp at sigma 10 and d = 10 gives exp(-100 / 200) = 0.6065, and at d = 255 it
// underflows to 0. l0 switches between d = 25 and 26 for sigma 25.5, and includes d = sigma, as 10
// and 13 show. inv1 gives 1 / (2 + 25.5) = 0.03636, inv2 gives 1 / 25.5² = 0.001538, and jac is
// the smaller level over the larger, 3 / 6 = 0.5, with 1 for the pair 0 and 0.
INSTANTIATE_TEST_SUITE_P(
    Values, GreyWeights,
    ::testing::Values(Entry{"exp", 10.0f, 7, 7, 1.0f}, Entry{"exp", 10.0f, 0, 10, 0.606530666f},
                      Entry{"exp", 10.0f, 0, 255, 0.0f}, Entry{"exp", 25.5f, 0, 25, 0.618421912f},
                      Entry{"exp", 25.5f, 0, 26, 0.594639421f}, Entry{"exp", 25.5f, 100, 126, 0.594639421f},
                      Entry{"l0", 25.5f, 0, 25, 1.0f}, Entry{"l0", 25.5f, 0, 26, 0.0f},
                      Entry{"l0", 3.0f, 10, 13, 1.0f}, Entry{"l0", 3.0f, 10, 14, 0.0f},
                      Entry{"inv1", 25.5f, 4, 4, 0.0392156877f}, Entry{"inv1", 25.5f, 10, 12, 0.0363636352f},
                      Entry{"inv2", 25.5f, 9, 9, 0.00153787003f}, Entry{"cos", 25.5f, 0, 255, 1.0f},
                      Entry{"off", 25.5f, 3, 200, 1.0f}, Entry{"jac", 25.5f, 3, 6, 0.5f},
                      Entry{"jac", 25.5f, 0, 1, 0.0f}, Entry{"jac", 25.5f, 0, 255, 0.0f},
                      Entry{"jac", 25.5f, 0, 0, 1.0f}, Entry{"jac", 25.5f, 77, 77, 1.0f},
                      Entry{"jac", 25.5f, 255, 254, 0.996078432f}));

TEST(GreyFeature, EveryTableIsSymmetricBitForBitWithAPositiveDiagonal)
{
    for (const char* type : kAllTypes) {
        GreyTable t(type, 25.5f);
        for (int a = 0; a < 256; ++a) {
            EXPECT_GT(t.at(a, a), 0.0f) << type << " at " << a;
            for (int b = 0; b < a; ++b)
                ASSERT_EQ(std::memcmp(&t.table[a][b], &t.table[b][a], sizeof(float)), 0)
                    << type << " [" << a << "][" << b << "]";
        }
    }
}

TEST(GreyFeature, ConstantRowsAndColumnsMatchTheirType)
{
    for (const char* type : {"cos", "off"}) {
        GreyTable t(type, 3.0f);
        for (int a = 0; a < 256; ++a)
            for (int b = 0; b < 256; ++b)
                ASSERT_EQ(t.at(a, b), 1.0f) << type;
    }
}

TEST(GreyFeature, WeightTypeNamesMatchExactly)
{
    for (const char* name : {"EXP", "Exp", "exp ", " exp", "", "gauss", "off\n"}) {
        cv::Mat F = cv::Mat::zeros(2, 2, CV_8U);
        // Shares the pixels of F and keeps them alive, so an equal data pointer afterwards proves
        // that F was not given a new buffer.
        const cv::Mat before = F;
        int nF = 7;
        float** table = nullptr;
        try {
            quantizeFeature(F, nF, table, 25.5f, name);
            ADD_FAILURE() << "accepted \"" << name << "\"";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find("exp, l0, inv1, inv2, cos, jac, off"), std::string::npos);
        }
        EXPECT_EQ(F.data, before.data);
        EXPECT_EQ(nF, 7);
        EXPECT_EQ(table, nullptr);
    }
}

TEST(GreyFeature, SigmasThatBreakTheTableAreRefusedNamingTypeAndSigma)
{
    // Each sigma spoils the table in its own way: 1 / 0 on the diagonal for inv1 and inv2, 0 / 0
    // for exp, a zero diagonal for l0 below 0, and -1 / 3 on the diagonal for inv1 at -3. Squaring
    // 1e-30 gives 1e-60, which a float can only hold as 0.
    const struct {
        const char* type;
        float sigma;
        const char* sigmaText;
    } cases[] = {
        {"inv1", 0.0f, "sigma 0"}, {"inv2", 0.0f, "sigma 0"},   {"l0", -1.0f, "sigma -1"},
        {"exp", 0.0f, "sigma 0"},  {"inv1", -3.0f, "sigma -3"}, {"exp", 1e-30f, "sigma 1e-30"},
    };
    for (const auto& c : cases) {
        cv::Mat F = cv::Mat::zeros(2, 2, CV_8U);
        const cv::Mat before = F;
        int nF = 3;
        float** table = nullptr;
        try {
            quantizeFeature(F, nF, table, c.sigma, c.type);
            ADD_FAILURE() << c.type << " with " << c.sigmaText << " was accepted";
        } catch (const std::invalid_argument& e) {
            const std::string message = e.what();
            EXPECT_NE(message.find(std::string("\"") + c.type + "\""), std::string::npos) << message;
            EXPECT_NE(message.find(c.sigmaText), std::string::npos) << message;
        }
        EXPECT_EQ(F.data, before.data) << "F must stay as it was";
        EXPECT_EQ(table, nullptr);
    }
}

TEST(GreyFeature, SigmasThatKeepTheTableValidAreAccepted)
{
    // l0 with sigma 0 keeps its diagonal; inv2 only needs d or sigma non-zero off it.
    for (const auto& c :
         {std::make_pair("l0", 0.0f), std::make_pair("inv2", -2.0f), std::make_pair("cos", 0.0f),
          std::make_pair("jac", -5.0f), std::make_pair("off", 0.0f)}) {
        // inv2 squares its sigma, so -2 gives a diagonal of 1 / 4; cos, jac and off do not depend
        // on sigma.
        GreyTable t(c.first, c.second);
        EXPECT_NE(t.table, nullptr) << c.first;
    }
}

TEST(GreyFeature, OtherChannelCountsGiveAnEmptyImageAndKeepTheRest)
{
    cv::Mat F = cv::Mat::zeros(3, 3, CV_8UC2);
    int nF = 9;
    float** table = nullptr;
    // Unlike a bad name or sigma, two channels do not throw: the empty F is the only sign, and
    // there is no table to release.
    quantizeFeature(F, nF, table, 25.5f, "exp");
    EXPECT_TRUE(F.empty());
    EXPECT_EQ(nF, 9);
    EXPECT_EQ(table, nullptr);
}
