// quantize_feature and filter_levels: quantizeFeature and the passes of
// filterChannel reached one at a time, so that a guide can be quantized once
// and its levels handed to many pieces of an image. Every argument is checked
// here, so no value can reach an assertion of the library.
#include "levels.h"
#include "Tarsel.h"
#include "arguments.h"
#include "interrupt.h"
#include "medianEngine.h"
#include "stop.h"

#include <pybind11/numpy.h>

#include <opencv2/core.hpp>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

using namespace arguments;

void requireDtype(const py::array& A, const char* name, char kind, py::ssize_t size, const char* allowed)
{
    if (A.dtype().kind() != kind || A.dtype().itemsize() != size)
        throw py::type_error(std::string(name) + " has dtype " + std::string(py::str(A.dtype())) + ": use " +
                             allowed);
}

// An H x W array of the given dtype, C-contiguous, with at least one pixel.
py::array plane(const py::object& object, const char* name, char kind, const char* allowed)
{
    const py::array A = asArray(object, name);
    requireDtype(A, name, kind, 4, allowed);
    if (A.ndim() != 2 || A.shape(0) < 1 || A.shape(1) < 1 || A.shape(0) > INT_MAX || A.shape(1) > INT_MAX)
        throw py::value_error(std::string(name) + " has shape " + shapeText(A) + ": use H x W with pixels");
    return py::array_t<std::int32_t, py::array::c_style | py::array::forcecast>::ensure(A);
}

py::tuple quantizeFeaturePy(const py::object& featureObject, const py::object& featureLevelsObject,
                            const py::object& sigmaObject, const py::object& weightObject)
{
    const py::array feature = asArray(featureObject, "feature");
    requireDtype(feature, "feature", 'u', 1, "uint8");
    const py::ssize_t channels = feature.ndim() == 3 ? feature.shape(2) : 1;
    if (feature.ndim() < 2 || feature.ndim() > 3 || (channels != 1 && channels != 3) ||
        feature.shape(0) < 1 || feature.shape(1) < 1 || feature.shape(0) > INT_MAX ||
        feature.shape(1) > INT_MAX)
        throw py::value_error("feature has shape " + shapeText(feature) +
                              ": use H x W, H x W x 1 or H x W x 3 with pixels");
    int nF = readCount(featureLevelsObject, "feature_levels", 1);
    const float sigma = readSigma(sigmaObject);
    const std::string weight = readString(weightObject, "weight");

    const py::array data =
        py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>::ensure(feature);
    cv::Mat F(static_cast<int>(feature.shape(0)), static_cast<int>(feature.shape(1)),
              CV_8UC(static_cast<int>(channels)), const_cast<void*>(data.data()));
    float** table = nullptr;
    {
        py::gil_scoped_release unlocked;
        // The same random start as weighted_median_filter, so a colour guide
        // gets the clusters that one call on it finds.
        cv::theRNG() = cv::RNG();
        quantizeFeature(F, nF, table, sigma, weight);
    }
    py::array_t<float> weights({static_cast<py::ssize_t>(nF), static_cast<py::ssize_t>(nF)});
    std::memcpy(weights.mutable_data(), table[0], sizeof(float) * static_cast<std::size_t>(nF) * nF);
    releaseWeightTable(table);
    py::array_t<std::int32_t> levels({static_cast<py::ssize_t>(F.rows), static_cast<py::ssize_t>(F.cols)});
    for (int y = 0; y < F.rows; ++y)
        std::memcpy(levels.mutable_data(y, 0), F.ptr<std::int32_t>(y), sizeof(std::int32_t) * F.cols);
    return py::make_tuple(levels, weights);
}

py::array filterLevelsPy(const py::object& levelsObject, const py::object& featureObject,
                         const py::object& weightsObject, const py::object& radiusObject,
                         const py::object& iterationsObject, const py::object& maskObject)
{
    const py::array levels = plane(levelsObject, "levels", 'i', "int32");
    const py::array feature = plane(featureObject, "feature_index", 'i', "int32");
    if (feature.shape(0) != levels.shape(0) || feature.shape(1) != levels.shape(1))
        throw py::value_error("feature_index has shape " + shapeText(feature) + " but levels has shape " +
                              shapeText(levels) + ": both need the same height and width");
    const py::array weightsGiven = asArray(weightsObject, "weights");
    requireDtype(weightsGiven, "weights", 'f', 4, "float32");
    if (weightsGiven.ndim() != 2 || weightsGiven.shape(0) != weightsGiven.shape(1) ||
        weightsGiven.shape(0) < 1 || weightsGiven.shape(0) > INT_MAX)
        throw py::value_error("weights has shape " + shapeText(weightsGiven) + ": use nF x nF with nF >= 1");
    const py::array weights =
        py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(weightsGiven);
    const int nF = static_cast<int>(weights.shape(0));

    const int radius = readRadius(radiusObject);
    const int iterations = readIterations(iterationsObject);

    // The engine relies on every level in range and on a table whose entries
    // are finite and >= 0 with a positive diagonal.
    const float* w = static_cast<const float*>(weights.data());
    for (int a = 0; a < nF; ++a)
        for (int b = 0; b < nF; ++b) {
            const float value = w[static_cast<std::size_t>(a) * nF + b];
            if (!std::isfinite(value) || value < 0.0f || (a == b && !(value > 0.0f)))
                throw py::value_error("weights[" + std::to_string(a) + ", " + std::to_string(b) + "] is " +
                                      std::string(py::str(py::float_(value))) +
                                      ": every weight must be finite and >= 0, and the diagonal > 0");
        }
    const int rows = static_cast<int>(levels.shape(0)), cols = static_cast<int>(levels.shape(1));
    const cv::Mat L(rows, cols, CV_32S, const_cast<void*>(levels.data()));
    const cv::Mat F(rows, cols, CV_32S, const_cast<void*>(feature.data()));
    double lowest = 0.0, highest = 0.0;
    cv::minMaxLoc(L, &lowest, &highest);
    if (lowest < 0.0 || highest >= INT_MAX)
        throw py::value_error("levels holds " +
                              std::to_string(static_cast<long long>(lowest < 0.0 ? lowest : highest)) +
                              ": use levels from 0 to " + std::to_string(INT_MAX - 1));
    double featureLowest = 0.0, featureHighest = 0.0;
    cv::minMaxLoc(F, &featureLowest, &featureHighest);
    if (featureLowest < 0.0 || featureHighest >= nF)
        throw py::value_error(
            "feature_index holds " +
            std::to_string(static_cast<long long>(featureLowest < 0.0 ? featureLowest : featureHighest)) +
            ": use levels from 0 to " + std::to_string(nF - 1) + ", one per row of weights");

    // true or non-zero where valid, as weighted_median_filter takes it.
    const cv::Mat mask = readMask(maskObject, levels, "levels");

    std::vector<float*> rowsOfTable(static_cast<std::size_t>(nF));
    for (int a = 0; a < nF; ++a)
        rowsOfTable[static_cast<std::size_t>(a)] = const_cast<float*>(w) + static_cast<std::size_t>(a) * nF;
    const cv::Mat result = interrupt::run([&](const std::atomic<bool>* stop) {
        cv::Mat passes = L.clone();
        const int nI = static_cast<int>(highest) + 1;
        for (int pass = 0; pass < iterations && !tarsel::stopRaised(stop); ++pass)
            tarsel::filterChannel(passes, F, mask, rowsOfTable.data(), radius, nF, nI,
                                  tarsel::LevelSkipping::automatic, stop);
        return passes;
    });
    py::array_t<std::int32_t> output({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols)});
    for (int y = 0; y < rows; ++y)
        std::memcpy(output.mutable_data(y, 0), result.ptr<std::int32_t>(y), sizeof(std::int32_t) * cols);
    return output;
}

const char* quantizeFeatureDoc =
    R"doc(quantize_feature(feature, *, feature_levels=256, sigma=25.5, weight="exp")
--

The guide's step of the filter on its own. Returns (feature_index, weights):
an int32 H x W array with the feature level of every pixel, and the float32
nF x nF weight table, weights[a, b] being the weight of a neighbour of level b
for a centre of level a.

A one-channel guide (H x W or H x W x 1) has its 256 byte values as levels. A
three-channel guide is always a colour guide here: its colours are clustered
into at most feature_levels clusters, the same way on every call and the same
way weighted_median_filter clusters it. (weighted_median_filter first makes a
guide whose three channels are equal everywhere grey; pass one channel for
that.) feature is a uint8 array; sigma and weight mean what they mean for
weighted_median_filter.
)doc";

const char* filterLevelsDoc =
    R"doc(filter_levels(levels, feature_index, weights, *, radius=10, iterations=1, mask=None)
--

The passes of the filter on one channel of intensity levels. levels is an
int32 H x W array of levels >= 0; feature_index (int32, H x W) and weights
(float32, nF x nF) are what quantize_feature returns, or any levels in 0..nF-1
with a table whose weights are finite and >= 0 and whose diagonal is > 0.
Returns the int32 levels after iterations passes of radius radius: every
output pixel is the weighted median of the levels in its window, and an exact
tie goes to the lower level. mask (bool or uint8, H x W, true where valid)
leaves invalid pixels out of every window; an invalid pixel whose window
holds no valid pixel of positive weight for it keeps its level. Together with quantize_feature this gives, level
for level, what weighted_median_filter computes.
)doc";

} // namespace

void addLevelFunctions(py::module_& m)
{
    m.def("quantize_feature", &quantizeFeaturePy, quantizeFeatureDoc, py::arg("feature"), py::kw_only(),
          py::arg("feature_levels") = 256, py::arg("sigma") = 25.5, py::arg("weight") = "exp");
    m.def("filter_levels", &filterLevelsPy, filterLevelsDoc, py::arg("levels"), py::arg("feature_index"),
          py::arg("weights"), py::kw_only(), py::arg("radius") = 10, py::arg("iterations") = 1,
          py::arg("mask") = py::none());
}
