// Shared between the grey and colour branches of quantizeFeature.
#pragma once

#include "Tarsel.h"

#include <string>

#include <opencv2/core.hpp>

namespace tarsel {

// Index of the weight type name (0 "exp" .. 6 "off"), or -1 for no match.
int weightTypeIndex(const std::string& weightType);

// The list of names, for messages: "exp, l0, inv1, inv2, cos, jac, off".
const char* weightTypeNames();

// The weight type name in double quotes for a message, with every control byte
// (a NUL above all, which would end the message) and backslash written as \xNN,
// so the message shows the whole name and only it.
std::string quotedWeightType(const std::string& weightType);

// nF row pointers into one block of nF*nF floats, uninitialised.
float** allocateWeightTable(int nF);

// 1/(2 s^2), formed in double and rounded to float as every weight uses it.
float expFactor(float s);

// Throws std::invalid_argument, naming the weight type and sigma, unless every
// entry is finite and >= 0 and every diagonal entry is > 0.
void checkWeightTable(float** WeightTable, int nF, const std::string& weightType, float sigma);

// A new table for nF levels filled with weight(i, j) for j >= i and mirrored,
// so it is symmetric bit for bit and each unordered pair is computed once. A
// table that breaks its contract is released and refused (checkWeightTable).
template <class Weight>
float** buildWeightTable(int nF, Weight weight, const std::string& weightType, float sigma)
{
    float** table = allocateWeightTable(nF);
    for (int i = 0; i < nF; ++i) {
        for (int j = i; j < nF; ++j) {
            const float w = weight(i, j);
            table[i][j] = w;
            table[j][i] = w;
        }
    }
    try {
        checkWeightTable(table, nF, weightType, sigma);
    } catch (...) {
        releaseWeightTable(table);
        throw;
    }
    return table;
}

// The feature levels of a one-channel guide: its byte values.
constexpr int kGreyFeatureLevels = 256;

// The grey branch of quantizeFeature in its two steps: the table of the 256
// grey levels (refusing an unknown weight type or a sigma at which the weights
// break the table's contract), and the feature index image of a one-channel F.
float** greyWeightTable(float sigma, const std::string& weightType);
cv::Mat greyFeatureLevels(const cv::Mat& F);

// Colour branch of quantizeFeature: F is CV_8U with three channels.
void quantizeColourFeature(cv::Mat& F, int& nF, float**& WeightTable, float sigma, int weightIndex,
                           const std::string& weightType);

} // namespace tarsel
