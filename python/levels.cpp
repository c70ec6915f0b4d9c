// quantize_feature and filter_levels: quantizeFeature and the passes of
// filterChannel reached one at a time, so that a guide can be quantized once
// and its levels handed to many pieces of an image. Every argument is checked
// here, so no value can reach an assertion of the library.
#include "levels.h"
#include "arguments.h"
#include "interrupt.h"

#include <tarsel/tarsel.h>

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

// Compares kind and item size but not byte order: a big-endian int32 array passes, and
// contiguousAs later brings it into native order.
void requireDtype(const py::array& A, const char* name, char kind, py::ssize_t size, const char* allowed)
{
    if (A.dtype().kind() != kind || A.dtype().itemsize() != size)
        throw py::type_error(std::string(name) + " has dtype " + std::string(py::str(A.dtype())) + ": use " +
                             allowed);
}

// A new int32 array with the pixels of a CV_32S matrix.
py::array int32Array(const cv::Mat& M)
{
    py::array_t<std::int32_t> out({static_cast<py::ssize_t>(M.rows), static_cast<py::ssize_t>(M.cols)});
    // Copied row by row because a matrix may have padding between its rows, while the new array
    // has none. Creating the array needs the GIL, so callers get here after their unlocked section
    // has ended.
    for (int y = 0; y < M.rows; ++y)
        std::memcpy(out.mutable_data(y, 0), M.ptr<std::int32_t>(y), sizeof(std::int32_t) * M.cols);
    return out;
}

// An H x W array of the given dtype, C-contiguous, with at least one pixel.
py::array plane(const py::object& object, const char* name, char kind, const char* allowed)
{
    const py::array A = asArray(object, name);
    requireDtype(A, name, kind, 4, allowed);
    // The number of dimensions comes first, since the shape reads after it depend on it. The
    // INT_MAX bounds are what make the later casts of height and width to int exact.
    if (A.ndim() != 2 || A.shape(0) < 1 || A.shape(1) < 1 || A.shape(0) > INT_MAX || A.shape(1) > INT_MAX)
        throw py::value_error(std::string(name) + " has shape " + shapeText(A) + ": use H x W with pixels");
    // The element type is fixed to int32 whatever `kind` says, so this suits kind 'i', which both
    // callers pass; another kind would have its values converted.
    return contiguousAs<std::int32_t>(A, name);
}

// Works in three stages: all arguments are read while the GIL is held, the library runs without
// it, and the results are copied into new arrays with it held again. Parameters are plain
// py::object so that pybind11 converts nothing beforehand and the readers see what the caller
// passed, for instance True and not 1.
py::tuple quantizeFeaturePy(const py::object& featureObject, const py::object& featureLevelsObject,
                            const py::object& sigmaObject, const py::object& weightObject,
                            const py::object& channelOrderObject)
{
    const py::array feature = asArray(featureObject, "feature");
    requireDtype(feature, "feature", 'u', 1, "uint8");
    // Two dimensions count as one channel. Four dimensions also give 1 here, but the test of ndim
    // below refuses them.
    const py::ssize_t channels = feature.ndim() == 3 ? feature.shape(2) : 1;
    if (feature.ndim() < 2 || feature.ndim() > 3 || (channels != 1 && channels != 3) ||
        feature.shape(0) < 1 || feature.shape(1) < 1 || feature.shape(0) > INT_MAX ||
        feature.shape(1) > INT_MAX)
        throw py::value_error("feature has shape " + shapeText(feature) +
                              ": use H x W, H x W x 1 or H x W x 3 with pixels");
    tarsel::Options options;
    options.featureLevels = readCount(featureLevelsObject, "feature_levels", 1);
    options.sigma = readSigma(sigmaObject);
    // An unknown name is refused by the library and reworded by libraryCall. The TypeError that
    // readString raises for a non-string is no InvalidArgument and passes through untouched.
    options.weight = libraryCall([&] { return tarsel::parseWeightType(readString(weightObject, "weight")); });
    const std::string order = readString(channelOrderObject, "channel_order");
    if (order != "rgb" && order != "bgr")
        throw py::value_error("channel_order is " + std::string(py::repr(channelOrderObject)) +
                              ": use \"rgb\" or \"bgr\"");
    options.channelOrder = order == "rgb" ? tarsel::ChannelOrder::rgb : tarsel::ChannelOrder::bgr;

    // F below points into this array's buffer without copying, so `data` must stay alive until
    // guideLevels has returned. F also takes its rows to be packed, which the contiguous form
    // provides.
    const py::array data = contiguousAs<std::uint8_t>(feature, "feature");
    const cv::Mat F(static_cast<int>(feature.shape(0)), static_cast<int>(feature.shape(1)),
                    CV_8UC(static_cast<int>(channels)), const_cast<void*>(data.data()));
    tarsel::GuideLevels levels;
    libraryCall([&] {
        // Releasing inside the lambda means the GIL is back before libraryCall handles a refusal.
        // This call does not go through interrupt::run, so a Ctrl-C is acted on only after it
        // returns.
        py::gil_scoped_release unlocked;
        levels = tarsel::guideLevels(F, options);
    });
    // The size comes from the table and not from feature_levels, which is just an upper bound for
    // a colour guide and does not apply to a grey one, whose table has 256 levels.
    const int nF = levels.weights.rows;
    py::array_t<float> weights({static_cast<py::ssize_t>(nF), static_cast<py::ssize_t>(nF)});
    for (int a = 0; a < nF; ++a)
        std::memcpy(weights.mutable_data(a, 0), levels.weights.ptr<float>(a), sizeof(float) * nF);
    return py::make_tuple(int32Array(levels.index), weights);
}

// Everything Python is turned into matrices and options before the work starts, because
// interrupt::run executes the filter on another thread that must not touch Python objects.
py::array filterLevelsPy(const py::object& levelsObject, const py::object& featureObject,
                         const py::object& weightsObject, const py::object& radiusObject,
                         const py::object& iterationsObject, const py::object& maskObject,
                         const py::object& growObject, const py::object& fillOnlyObject,
                         const py::object& confidenceObject)
{
    const py::array levels = plane(levelsObject, "levels", 'i', "int32");
    const py::array feature = plane(featureObject, "feature_index", 'i', "int32");
    // The guide's index matrix is built below with the height and width of `levels`, so a smaller
    // feature_index would be read beyond its end.
    if (feature.shape(0) != levels.shape(0) || feature.shape(1) != levels.shape(1))
        throw py::value_error("feature_index has shape " + shapeText(feature) + " but levels has shape " +
                              shapeText(levels) + ": both need the same height and width");
    const py::array weightsGiven = asArray(weightsObject, "weights");
    requireDtype(weightsGiven, "weights", 'f', 4, "float32");
    // Both sizes are compared, but the upper bound needs testing on one of them only, as they are
    // equal by then.
    if (weightsGiven.ndim() != 2 || weightsGiven.shape(0) != weightsGiven.shape(1) ||
        weightsGiven.shape(0) < 1 || weightsGiven.shape(0) > INT_MAX)
        throw py::value_error("weights has shape " + shapeText(weightsGiven) + ": use nF x nF with nF >= 1");
    const py::array weights = contiguousAs<float>(weightsGiven, "weights");
    const int nF = static_cast<int>(weights.shape(0));

    tarsel::Options options;
    options.radius = readRadius(radiusObject);
    options.passes = readIterations(iterationsObject);
    // true or non-zero where valid, as weighted_median_filter takes it.
    options.mask = readMask(maskObject, levels, "levels");
    options.fill = readGrow(growObject);
    options.fillOnly = readBool(fillOnlyObject, "fill_only");
    options.confidence = readConfidence(confidenceObject, levels, "levels");

    const int rows = static_cast<int>(levels.shape(0)), cols = static_cast<int>(levels.shape(1));
    // L and the two guide matrices are views of the numpy buffers. The arrays are locals of this
    // function and interrupt::run does not return before the work has ended, even after an
    // interrupt, so the views stay valid throughout.
    const cv::Mat L(rows, cols, CV_32S, const_cast<void*>(levels.data()));
    tarsel::GuideLevels guide;
    guide.index = cv::Mat(rows, cols, CV_32S, const_cast<void*>(feature.data()));
    guide.weights = cv::Mat(nF, nF, CV_32F, const_cast<void*>(weights.data()));
    // libraryCall has to be the outer call: an exception from the worker thread is kept in the
    // future and thrown again on the calling thread, with the GIL held, and there the refusal is
    // turned into a ValueError.
    const cv::Mat result = libraryCall([&] {
        return interrupt::run([&](const std::atomic<bool>* stop) {
            // The stop flag lives inside interrupt::run, so its address goes into a copy of the
            // options that ends with the work, and `options` never holds a dangling pointer.
            tarsel::Options call = options;
            call.stop = stop;
            return tarsel::filterLevels(L, guide, call);
        });
    });
    return int32Array(result);
}

// Follows the same path as quantizeFeaturePy: read the arguments, run the library without the GIL,
// copy the results out.
py::tuple cutLevelsPy(const py::object& valuesObject, const py::object& intensityLevelsObject,
                      const py::object& maskObject)
{
    const py::array given = asArray(valuesObject, "values");
    requireDtype(given, "values", 'f', 4, "float32");
    if (given.ndim() != 2 || given.shape(0) < 1 || given.shape(1) < 1 || given.shape(0) > INT_MAX ||
        given.shape(1) > INT_MAX)
        throw py::value_error("values has shape " + shapeText(given) + ": use H x W with pixels");
    const py::array values = contiguousAs<float>(given, "values");
    tarsel::IntensityLevels levels;
    // None leaves the default-constructed IntensityLevels in place; a count from 1 to INT_MAX
    // replaces it with an upper limit.
    if (!intensityLevelsObject.is_none())
        levels = tarsel::IntensityLevels::atMost(readCount(intensityLevelsObject, "intensity_levels", 1));
    cv::Mat mask = readMask(maskObject, values, "values");
    // Brings the mask to the two values 0 and 255, so a bool's 1 and a uint8 7 both become 255.
    // With mask=None the matrix is empty and stays so.
    if (!mask.empty())
        mask = mask != 0;
    // Another view without a copy, which needs `values` to outlive the call. The sizes may come
    // from `given` because the contiguous array has the same shape.
    const cv::Mat V(static_cast<int>(given.shape(0)), static_cast<int>(given.shape(1)), CV_32F,
                    const_cast<void*>(values.data()));
    tarsel::ChannelLevels cut;
    // The result is assigned to a variable outside the lambda, so it is still there once the GIL
    // is held again and arrays can be made from it.
    libraryCall([&] {
        py::gil_scoped_release unlocked;
        cut = tarsel::intensityLevels(V, mask, levels);
    });
    py::array_t<float> levelValues(static_cast<py::ssize_t>(cut.levelValues.size()));
    // data() of an empty vector may be null, which memcpy must not be given even for zero bytes;
    // the array of length 0 is then returned as it is.
    if (!cut.levelValues.empty())
        std::memcpy(levelValues.mutable_data(), cut.levelValues.data(),
                    sizeof(float) * cut.levelValues.size());
    return py::make_tuple(int32Array(cut.index), levelValues);
}

// The signature in the first line is written by hand. It has to be kept in step with the names and
// defaults registered in addLevelFunctions, and the same goes for the two texts below.
const char* quantizeFeatureDoc =
    R"doc(quantize_feature(feature, *, feature_levels=256, sigma=25.5, weight="exp", channel_order="rgb")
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
that.) feature is a uint8 array; sigma, weight and channel_order mean what they
mean for weighted_median_filter.
)doc";

const char* cutLevelsDoc =
    R"doc(cut_levels(values, *, intensity_levels=None, mask=None)
--

The intensity levels of one float32 channel, as the filter cuts it. Returns
(index, level_values): an int32 array of values' shape with the level of every
pixel, and the float32 value each level stands for. intensity_levels is the
most levels (None: 256); mask (bool or uint8, true where valid) leaves invalid
pixels out of the levels, and gives them the level len(level_values). Which
values share a level depends on the distinct valid values alone. The
bisection's tolerance follows the range, as weighted_median_filter's does.
)doc";

const char* filterLevelsDoc =
    R"doc(filter_levels(levels, feature_index, weights, *, radius=10, iterations=1, mask=None, grow=False, fill_only=False, confidence=None)
--

The passes of the filter on one channel of intensity levels. levels is an
int32 H x W array of levels >= 0; feature_index (int32, H x W) and weights
(float32, nF x nF) are what quantize_feature returns, or any levels in 0..nF-1
with a table whose weights are finite and >= 0 and whose diagonal is > 0.
Returns the int32 levels after iterations passes of radius radius: every
output pixel is the weighted median of the levels in its window, and an exact
tie goes to the lower level. mask (bool or uint8, H x W, true where valid)
leaves invalid pixels out of every window; an invalid pixel whose window
holds no valid pixel of positive weight for it keeps its level. grow and
fill_only act on the mask as they do for weighted_median_filter (grow="all"
ends the passes as there, without saying how many ran). confidence (uint8,
H x W, or float in [0, 1] taken as weighted_median_filter takes it) gives
each pixel's multiplicity as it stands: 0 is invalid, and a pixel of
confidence c votes c times, a filled pixel once. weighted_median_filter first
divides the confidences by their greatest common divisor; a caller of the
pieces of one image divides by that of the whole image. Together with
quantize_feature this gives, level for level, what weighted_median_filter
computes.
)doc";

} // namespace

// Registers the three functions on the module. pybind11 matches each py::arg to the C++ parameter
// in the same position, so the two lists must keep the same order. Defaults go through the same
// readers as values from a caller.
void addLevelFunctions(py::module_& m)
{
    // Arguments after py::kw_only() can be given by name alone, so their order is no part of what
    // Python callers depend on.
    m.def("quantize_feature", &quantizeFeaturePy, quantizeFeatureDoc, py::arg("feature"), py::kw_only(),
          py::arg("feature_levels") = 256, py::arg("sigma") = 25.5, py::arg("weight") = "exp",
          py::arg("channel_order") = "rgb");
    m.def("cut_levels", &cutLevelsPy, cutLevelsDoc, py::arg("values"), py::kw_only(),
          py::arg("intensity_levels") = py::none(), py::arg("mask") = py::none());
    // The defaults describe a plain single pass: false for grow is read as Fill::fixed, and None
    // for mask and confidence gives empty matrices.
    m.def("filter_levels", &filterLevelsPy, filterLevelsDoc, py::arg("levels"), py::arg("feature_index"),
          py::arg("weights"), py::kw_only(), py::arg("radius") = 10, py::arg("iterations") = 1,
          py::arg("mask") = py::none(), py::arg("grow") = false, py::arg("fill_only") = false,
          py::arg("confidence") = py::none());
}
