// quantizeFeature: the feature levels of the guide image and the weight table
// between them. A one-channel guide has its 256 byte values as levels; the
// three-channel branch lives in colourClusters.cpp.
#include "Tarsel.h"
#include "weights.h"

#include <opencv2/core/utility.hpp>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <stdexcept>

namespace tarsel {

namespace {

const char* const kWeightTypes[] = {"exp", "l0", "inv1", "inv2", "cos", "jac", "off"};
constexpr int kWeightTypeCount = 7;
constexpr int kGreyLevels = kGreyFeatureLevels;

// Grey weight of the levels i and j. Intermediates are doubles; the caller
// stores the result as a float, which is the one rounding of the weight, except
// where a formula rounds an intermediate on purpose.
float greyWeight(int weightIndex, int i, int j, float sigma, float k)
{
    const double d = std::abs(i - j);
    switch (weightIndex) {
    case 0: {
        // The exponent is rounded to float before exp, as the factor k was.
        const float t = static_cast<float>(-(d * d * static_cast<double>(k)));
        return static_cast<float>(std::exp(static_cast<double>(t)));
    }
    case 1:
        return d <= static_cast<double>(sigma) ? 1.0f : 0.0f;
    case 2:
        return static_cast<float>(1.0 / (static_cast<double>(sigma) + d));
    case 3:
        return static_cast<float>(1.0 / (d * d + static_cast<double>(sigma) * sigma));
    case 5:
        // 0/0 at i = j = 0: equal levels weigh 1, as everywhere else.
        if (i == 0 && j == 0)
            return 1.0f;
        return static_cast<float>(static_cast<double>(std::min(i, j)) / std::max(i, j));
    default: // "cos" and "off"
        return 1.0f;
    }
}

} // namespace

int weightTypeIndex(const std::string& weightType)
{
    for (int index = 0; index < kWeightTypeCount; ++index)
        if (weightType == kWeightTypes[index])
            return index;
    return -1;
}

const char* weightTypeNames()
{
    return "exp, l0, inv1, inv2, cos, jac, off";
}

std::string quotedWeightType(const std::string& weightType)
{
    std::string text = "\"";
    for (const char c : weightType) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || c == '\\') {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            text += escaped;
        } else {
            text += c;
        }
    }
    return text + "\"";
}

float** allocateWeightTable(int nF)
{
    const std::size_t levels = static_cast<std::size_t>(nF);
    float** rows = new float*[levels];
    try {
        rows[0] = new float[levels * levels];
    } catch (...) {
        delete[] rows;
        throw;
    }
    for (std::size_t a = 1; a < levels; ++a)
        rows[a] = rows[a - 1] + levels;
    return rows;
}

float expFactor(float s)
{
    const double sd = s;
    return static_cast<float>(1.0 / ((sd + sd) * sd));
}

void checkWeightTable(float** WeightTable, int nF, const std::string& weightType, float sigma)
{
    for (int a = 0; a < nF; ++a) {
        for (int b = 0; b < nF; ++b) {
            const float w = WeightTable[a][b];
            if (!std::isfinite(w) || w < 0.0f || (a == b && w <= 0.0f)) {
                char message[256];
                std::snprintf(message, sizeof message,
                              "weight type %s with sigma %g gives invalid weights: every weight must "
                              "be finite and >= 0, and > 0 between equal feature levels",
                              quotedWeightType(weightType).c_str(), static_cast<double>(sigma));
                throw std::invalid_argument(message);
            }
        }
    }
}

float** greyWeightTable(float sigma, const std::string& weightType)
{
    const int weightIndex = weightTypeIndex(weightType);
    if (weightIndex < 0)
        throw std::invalid_argument("unknown weight type " + quotedWeightType(weightType) + ": use one of " +
                                    weightTypeNames());
    const float k = expFactor(sigma);
    return buildWeightTable(
        kGreyLevels, [&](int i, int j) { return greyWeight(weightIndex, i, j, sigma, k); }, weightType,
        sigma);
}

cv::Mat greyFeatureLevels(const cv::Mat& F)
{
    cv::Mat index(F.rows, F.cols, CV_32S);
    // Rows in parallel: on one thread a 1 MP guide took about 2 ms, most of
    // it the faults of the new pages.
    cv::parallel_for_(cv::Range(0, F.rows), [&](const cv::Range& rows) {
        for (int y = rows.start; y < rows.end; ++y) {
            const std::uint8_t* src = F.ptr<std::uint8_t>(y);
            std::int32_t* dst = index.ptr<std::int32_t>(y);
            for (int x = 0; x < F.cols; ++x)
                dst[x] = src[x];
        }
    });
    return index;
}

} // namespace tarsel

void quantizeFeature(cv::Mat& F, int& nF, float**& WeightTable, float sigma, std::string weightType)
{
    using namespace tarsel;
    const int weightIndex = weightTypeIndex(weightType);
    if (weightIndex < 0)
        throw std::invalid_argument("unknown weight type " + quotedWeightType(weightType) + ": use one of " +
                                    weightTypeNames());

    if (F.channels() == 3) {
        quantizeColourFeature(F, nF, WeightTable, sigma, weightIndex, weightType);
        return;
    }
    if (F.channels() != 1) {
        F = cv::Mat();
        return;
    }

    // The table comes first, so that a refused sigma leaves F as it was.
    float** table = greyWeightTable(sigma, weightType);
    try {
        F = greyFeatureLevels(F);
    } catch (...) {
        releaseWeightTable(table);
        throw;
    }
    nF = kGreyLevels;
    WeightTable = table;
}
