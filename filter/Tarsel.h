// tarsel: a joint weighted median filter.
//
// Every output pixel is the weighted median of the input values in the square
// window of side 2r+1 around it, clipped at the image borders (no padding, no
// mirroring). Each neighbour counts with the weight WeightTable[F(p)][F(q)],
// looked up from the feature levels of the centre p and the neighbour q, so
// neighbours that look like the centre in the feature (guide) image dominate
// and edges of the guide survive. The weighted median is the lowest level k at
// which the weight at or below k is at least the weight above k; an exact tie
// therefore resolves to the lower level.
#pragma once

#include <cstdio>
#include <string>

#include <opencv2/core.hpp>

// WeightTable: nF x nF floats in one contiguous block, reached through an array
// of nF row pointers (row a starts at element a*nF of the block).
// WeightTable[a][b] is the weight of a window pixel of feature level b when the
// centre has feature level a. The table is symmetric bit for bit, every entry
// is finite and >= 0 and every diagonal entry is > 0. quantizeFeature allocates
// it with new[]; the caller releases it with releaseWeightTable.
inline void releaseWeightTable(float** WeightTable)
{
    if (WeightTable) {
        delete[] WeightTable[0];
        delete[] WeightTable;
    }
}

// The seven weight types, in index order: "exp", "l0", "inv1", "inv2", "cos",
// "jac", "off". Names are matched exactly (case-sensitive, no trimming).
//
// Grey guide (one-channel F, 256 levels, d = |i - j|, s = sigma):
//   exp  e^(-d^2 / (2 s^2))    l0   1 if d <= s, else 0
//   inv1 1 / (s + d)           inv2 1 / (d^2 + s^2)
//   cos  1                     jac  min(i, j) / max(i, j), 1 for i = j = 0
//   off  1
// Colour guide (three-channel F): colours are coarsened to 64 steps per channel,
// the occupied cells are clustered by k-means into at most nF clusters, and the
// same formulas are applied to the cluster centres, with sigma / 4 as s. A
// centre at black (0, 0, 0) weighs 1 with itself under cos and jac, and 0 with
// every other centre. The clustering draws on OpenCV's default random number
// generator (one per thread), which is never seeded, so a fresh process repeats
// its results exactly.

// Filters I guided by F and returns the result, of the depth, size and channel
// count of I. I is CV_8U or CV_32F with any number of channels; F is CV_8U with
// one or three channels and the size of I. Neither is changed.
//   r       window radius, >= 0; a radius beyond the image makes every window
//           the whole image
//   nI      intensity levels of CV_32F input (each channel is cut into at most
//           nI levels); CV_8U input always uses its 256 byte values. An nI
//           of at least the channel's distinct values gives each value a
//           level of its own, so the output holds input values exactly
//           (65536 for 16-bit data held as float); a pass then jumps over
//           the levels that hold no pixel of the window
//   nF      feature levels asked for with a three-channel F (the number of
//           colour clusters); a one-channel F always has 256
//   sigma   range sigma in 8-bit units
//   iter    passes per channel, each filtering the result of the one before;
//           0 or less runs none and returns a copy of I (for CV_32F input,
//           with every value replaced by the value of its level)
// Each pass prints "Filtering channel k ... " and " (t s)" (its wall-clock
// time) to standard output, and the call ends with "\nOverall: t s" (the sum of
// the pass times). Invalid arguments throw std::invalid_argument before any
// pass runs, among them a weight table whose float sums could overflow in the
// largest window of I (largest weight x 2 x its pixels must stay below the
// largest float); a depth or channel count of I or F outside the above fails an
// assertion.
cv::Mat weightedMedianFilter(const cv::Mat& I, const cv::Mat& F, int r, int nI, int nF, float sigma, int iter,
                             std::string weightType);

// The same, with the pass lines written to console instead of standard output,
// or nowhere when console is null.
cv::Mat weightedMedianFilter(const cv::Mat& I, const cv::Mat& F, int r, int nI, int nF, float sigma, int iter,
                             std::string weightType, std::FILE* console);

// The same with invalid pixels (holes in a depth map, say) that never vote.
// mask is CV_8U with one channel and the size of I, non-zero where valid; an
// empty mask makes every pixel valid and gives the result of the functions
// above. An invalid pixel enters no window: every output pixel is the
// weighted median of the valid pixels of its window, with the same weights
// and the same tie rule. The weight row is still the centre's own, so an
// invalid pixel is filled from the valid neighbours that look like it in the
// guide; one whose window holds no valid pixel of positive weight for it
// keeps its input value exactly (a valid pixel always has weight in its own
// window). Every pass uses the same mask: the input's invalid pixels never
// vote, and each pass fills them again from the valid pixels of the one
// before. For CV_32F input the levels come from the valid pixels alone, so
// invalid ones may hold any value, NaN and infinities included; a valid NaN
// or infinity is refused as above. A mask of the wrong type or size throws
// std::invalid_argument.
cv::Mat weightedMedianFilter(const cv::Mat& I, const cv::Mat& F, const cv::Mat& mask, int r, int nI, int nF,
                             float sigma, int iter, std::string weightType);
cv::Mat weightedMedianFilter(const cv::Mat& I, const cv::Mat& F, const cv::Mat& mask, int r, int nI, int nF,
                             float sigma, int iter, std::string weightType, std::FILE* console);

// One pass of the weighted median over one channel. I is an intensity index
// image (CV_32S, one channel, every value in 0..nI-1) and is replaced by the
// filtered image; F is the feature index image (CV_32S, one channel, the size of
// I, every value in 0..nF-1). The float sums of a pass must not overflow:
// the caller keeps the largest weight x 2 x the pixels of a window below the
// largest float (weightedMedianFilter refuses tables that do not). With a table
// that breaks its contract the written levels still stay within 0..nI-1: a
// weighted sum that is not a number moves no level, and the level the pixel
// above left is written. The columns of a pass are swept on
// OpenCV's worker threads (cv::setNumThreads sets how many), and the result is
// the same bit for bit for every number of them. All five functions keep no
// shared state, so they may run on several threads at once on different data.
void filterChannel(cv::Mat& I, const cv::Mat& F, float** WeightTable, int r, int nF, int nI);

// The same pass with a mask (CV_8U, one channel, the size of I, non-zero where
// valid; empty: every pixel valid): invalid pixels neither vote nor count, and
// an invalid pixel whose window holds no valid pixel of positive weight for
// its centre keeps its level. A mask of the wrong type or size throws
// std::invalid_argument.
void filterChannel(cv::Mat& I, const cv::Mat& F, const cv::Mat& mask, float** WeightTable, int r, int nF,
                   int nI);

// Turns the CV_8U feature image F (one or three channels, continuous) into its
// feature index image (CV_32S) and builds a new WeightTable for the weight type.
// nF is read as the number of colour clusters asked for and set to the number of
// feature levels made: 256 for one channel, at most the number asked for with
// three. Throws std::invalid_argument for an unknown weight type, a sigma at
// which the weights break the table's contract, or a three-channel F without
// pixels or with nF below 1; F, nF and WeightTable are then unchanged.
void quantizeFeature(cv::Mat& F, int& nF, float**& WeightTable, float sigma, std::string weightType);

// Cuts the CV_32F channel input into at most nI intensity levels: the sorted
// values are grouped greedily with the smallest width (found by bisection) that
// makes no more than nI groups. output receives the CV_32S index image (it may be
// input itself); LevelValues[k] receives the representative of level k, the
// lower middle value of its members. Entries past the last level are untouched.
// Every finite value is accepted, the largest floats too; a channel whose range
// is wider than the largest float has its widths worked out in double.
// A matrix that is not continuous is read through a copy. Throws
// std::invalid_argument, changing nothing, for nI < 1, no pixels, anything but
// one-channel CV_32F, or a NaN or infinite value.
void quantizeIntensity(float* LevelValues, const cv::Mat& input, cv::Mat& output, int nI);

// Replaces every level of the index image input by LevelValues[level]; output
// receives a new CV_32F matrix (it may be input itself). Levels must lie below
// the level count of the quantizeIntensity call that filled LevelValues; a
// negative level, or anything but a one-channel CV_32S input with pixels, throws
// std::invalid_argument and changes nothing.
void restoreIntensity(const float* LevelValues, const cv::Mat& input, cv::Mat& output);
