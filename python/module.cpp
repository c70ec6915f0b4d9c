// The compiled core of the Python package tarsel: weightedMedianFilter over
// numpy arrays.
//
// Everything the library would assert on, or could not represent in a cv::Mat,
// is refused here with TypeError or ValueError before the library is called, so
// no argument can end the interpreter. The library's own refusals
// (std::invalid_argument) reach Python as ValueError.
#include "Tarsel.h"
#include "arguments.h"
#include "interrupt.h"
#include "levels.h"
#include "platform.h"
#include "runTool.h"
#include "stop.h"
#include "weights.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <opencv2/core.hpp>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

namespace py = pybind11;

namespace {

using namespace arguments;

std::string dtypeName(const py::array& A)
{
    return py::str(A.dtype());
}

bool readFlag(const py::handle& value, const char* name)
{
    if (PyBool_Check(value.ptr()))
        return value.ptr() == Py_True;
    if (py::isinstance(value, py::module_::import("numpy").attr("bool_")))
        return py::cast<bool>(py::bool_(py::reinterpret_borrow<py::object>(value)));
    throw py::type_error(std::string(name) + " must be a bool, not " + typeName(value));
}

// Checks that the object is an array of one of the allowed dtypes and returns
// it C-contiguous in native byte order (a copy only where that is needed).
template <typename T> py::array contiguous(const py::array& A)
{
    return py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(A);
}

enum class Kind { u8, u16, i16, f32, f64 };

Kind imageKind(const py::array& A)
{
    const py::dtype dtype = A.dtype();
    const char kind = dtype.kind();
    if (kind == 'u' && dtype.itemsize() == 1)
        return Kind::u8;
    if (kind == 'u' && dtype.itemsize() == 2)
        return Kind::u16;
    if (kind == 'i' && dtype.itemsize() == 2)
        return Kind::i16;
    if (kind == 'f' && dtype.itemsize() == 4)
        return Kind::f32;
    if (kind == 'f' && dtype.itemsize() == 8)
        return Kind::f64;
    throw py::type_error("image has dtype " + dtypeName(A) +
                         ": use uint8, uint16, int16, float32 or float64");
}

// Rows, columns and channels of an H x W or H x W x C array.
struct Shape {
    int rows = 0;
    int cols = 0;
    int channels = 0;
};

Shape imageShape(const py::array& A, const char* name)
{
    if (A.ndim() != 2 && A.ndim() != 3)
        throw py::value_error(std::string(name) + " has shape " + shapeText(A) + ": use H x W or H x W x C");
    const py::ssize_t channels = A.ndim() == 3 ? A.shape(2) : 1;
    if (A.shape(0) < 1 || A.shape(1) < 1 || channels < 1)
        throw py::value_error(std::string(name) + " has shape " + shapeText(A) +
                              ": it needs at least one row, one column and one channel");
    if (A.shape(0) > INT_MAX || A.shape(1) > INT_MAX)
        throw py::value_error(std::string(name) + " has shape " + shapeText(A) + ": at most " +
                              std::to_string(INT_MAX) + " rows and columns");
    if (channels > CV_CN_MAX)
        throw py::value_error(std::string(name) + " has shape " + shapeText(A) + ": at most " +
                              std::to_string(CV_CN_MAX) + " channels");
    return {static_cast<int>(A.shape(0)), static_cast<int>(A.shape(1)), static_cast<int>(channels)};
}

// A cv::Mat header over a C-contiguous array; the array keeps the pixels alive.
cv::Mat wrap(const py::array& A, const Shape& shape, int depth)
{
    return cv::Mat(shape.rows, shape.cols, CV_MAKETYPE(depth, shape.channels), const_cast<void*>(A.data()));
}

// What invalid= asks for: nothing, a value, or NaN (NaN and infinities).
struct InvalidValue {
    bool given = false;
    bool nan = false;
    double value = 0.0;
    std::string text; // as the caller wrote it, for messages
};

InvalidValue readInvalid(const py::object& invalidObject)
{
    InvalidValue invalid;
    if (invalidObject.is_none())
        return invalid;
    const PyNumberMethods* number = Py_TYPE(invalidObject.ptr())->tp_as_number;
    if (PyBool_Check(invalidObject.ptr()) || PyUnicode_Check(invalidObject.ptr()) ||
        PyBytes_Check(invalidObject.ptr()) || !number || !(number->nb_float || number->nb_index))
        throw py::type_error("invalid must be a number or None, not " + typeName(invalidObject));
    invalid.given = true;
    invalid.text = py::str(py::repr(invalidObject));
    if (PyIndex_Check(invalidObject.ptr())) {
        // Integers compare exactly; one beyond 64 bits matches no pixel of any
        // dtype taken here and is refused as such below.
        int overflow = 0;
        const py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(invalidObject.ptr()));
        if (!index)
            throw py::error_already_set();
        const long long n = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
        invalid.value = overflow ? (overflow > 0 ? 1e300 : -1e300) : static_cast<double>(n);
        return invalid;
    }
    invalid.value = PyFloat_AsDouble(invalidObject.ptr());
    if (invalid.value == -1.0 && PyErr_Occurred())
        throw py::error_already_set();
    invalid.nan = std::isnan(invalid.value);
    return invalid;
}

// Clears, in valid, every pixel whose every channel equals the invalid value
// (for NaN: is NaN or infinite). T is the image's own element type, and the
// value is compared in it, as numpy compares an array with a Python number.
template <typename T>
void markInvalid(const py::array& data, const Shape& shape, const InvalidValue& invalid, const char* dtype,
                 cv::Mat& valid)
{
    T target{};
    if (!invalid.nan) {
        const double lowest = static_cast<double>(std::numeric_limits<T>::lowest());
        const double highest = static_cast<double>(std::numeric_limits<T>::max());
        const bool integral = std::numeric_limits<T>::is_integer;
        if ((integral && (invalid.value != std::floor(invalid.value) || invalid.value < lowest ||
                          invalid.value > highest)) ||
            (!integral && std::isfinite(invalid.value) && std::abs(invalid.value) > highest))
            throw py::value_error("invalid is " + invalid.text + ", which no " + dtype + " pixel can hold");
        target = static_cast<T>(invalid.value);
    } else if (std::numeric_limits<T>::is_integer) {
        throw py::value_error(std::string("invalid is nan, which no ") + dtype +
                              " pixel can hold: nan marks NaN and infinite float pixels");
    }
    if (valid.empty())
        valid = cv::Mat(shape.rows, shape.cols, CV_8U, cv::Scalar(1));
    const T* values = static_cast<const T*>(data.data());
    std::uint8_t* isValid = valid.ptr<std::uint8_t>();
    const std::size_t pixels = valid.total();
    const int channels = shape.channels;
    for (std::size_t p = 0; p < pixels; ++p) {
        const T* pixel = values + p * static_cast<std::size_t>(channels);
        bool every = true;
        for (int c = 0; c < channels && every; ++c)
            every = invalid.nan ? !std::isfinite(static_cast<double>(pixel[c])) : pixel[c] == target;
        if (every)
            isValid[p] = 0;
    }
}

// Three equal channels are a grey guide, as in the tool; any other three-channel
// guide is a colour guide.
cv::Mat reduceGrey(const cv::Mat& F)
{
    if (F.channels() != 3)
        return F;
    cv::Mat planes[3];
    cv::split(F, planes);
    if (cv::countNonZero(planes[0] != planes[1]) == 0 && cv::countNonZero(planes[0] != planes[2]) == 0)
        return planes[0];
    return F;
}

py::array weightedMedianFilterPy(const py::object& imageObject, const py::object& featureObject,
                                 const py::object& radiusObject, const py::object& sigmaObject,
                                 const py::object& featureLevelsObject,
                                 const py::object& intensityLevelsObject, const py::object& iterationsObject,
                                 const py::object& weightObject, const py::object& verboseObject,
                                 const py::object& maskObject, const py::object& invalidObject)
{
    const py::array image = asArray(imageObject, "image");
    const Kind kind = imageKind(image);
    const Shape shape = imageShape(image, "image");

    const int radius = readRadius(radiusObject);
    const float sigma = readSigma(sigmaObject);
    const int featureLevels = readCount(featureLevelsObject, "feature_levels", 1);
    // None: one level per distinct value for 16-bit images (at most 65536, so
    // no value is lost), 256 for float; uint8 always has its 256 byte values.
    const bool exactKind = kind == Kind::u16 || kind == Kind::i16;
    const int intensityLevels = intensityLevelsObject.is_none()
                                    ? (exactKind ? 65536 : 256)
                                    : readCount(intensityLevelsObject, "intensity_levels", 1);
    const int iterations = readIterations(iterationsObject);
    const std::string weight = readString(weightObject, "weight");
    if (tarsel::weightTypeIndex(weight) < 0)
        throw py::value_error("weight is " + tarsel::quotedWeightType(weight) + ": use one of " +
                              tarsel::weightTypeNames());
    const bool verbose = readFlag(verboseObject, "verbose");
    cv::Mat valid = readMask(maskObject, image, "image");
    const InvalidValue invalid = readInvalid(invalidObject);

    cv::Mat I;
    py::array imageData;
    switch (kind) {
    case Kind::u8:
        imageData = contiguous<std::uint8_t>(image);
        I = wrap(imageData, shape, CV_8U);
        break;
    case Kind::u16: {
        // Every 16-bit value is exact in float32, so the float road keeps them.
        imageData = contiguous<std::uint16_t>(image);
        wrap(imageData, shape, CV_16U).convertTo(I, CV_32F);
        break;
    }
    case Kind::i16: {
        imageData = contiguous<std::int16_t>(image);
        wrap(imageData, shape, CV_16S).convertTo(I, CV_32F);
        break;
    }
    case Kind::f32:
        imageData = contiguous<float>(image);
        I = wrap(imageData, shape, CV_32F);
        break;
    case Kind::f64:
        imageData = contiguous<double>(image);
        wrap(imageData, shape, CV_64F).convertTo(I, CV_32F);
        break;
    }
    if (invalid.given) {
        const std::string dtype = dtypeName(image);
        switch (kind) {
        case Kind::u8:
            markInvalid<std::uint8_t>(imageData, shape, invalid, dtype.c_str(), valid);
            break;
        case Kind::u16:
            markInvalid<std::uint16_t>(imageData, shape, invalid, dtype.c_str(), valid);
            break;
        case Kind::i16:
            markInvalid<std::int16_t>(imageData, shape, invalid, dtype.c_str(), valid);
            break;
        case Kind::f32:
            markInvalid<float>(imageData, shape, invalid, dtype.c_str(), valid);
            break;
        case Kind::f64:
            markInvalid<double>(imageData, shape, invalid, dtype.c_str(), valid);
            break;
        }
    }
    if (kind == Kind::f64) {
        // A finite float64 beyond float32 range would turn infinite on the way.
        const double* values = static_cast<const double*>(imageData.data());
        const float* rounded = I.ptr<float>();
        const std::size_t pixels =
            static_cast<std::size_t>(shape.rows) * static_cast<std::size_t>(shape.cols);
        for (std::size_t p = 0; p < pixels; ++p) {
            if (!valid.empty() && !valid.data[p])
                continue;
            for (int c = 0; c < shape.channels; ++c) {
                const std::size_t e =
                    p * static_cast<std::size_t>(shape.channels) + static_cast<std::size_t>(c);
                if (std::isfinite(values[e]) && !std::isfinite(rounded[e]))
                    throw py::value_error("image holds " + std::string(py::str(py::float_(values[e]))) +
                                          ", beyond float32 range: float64 images are filtered as float32");
            }
        }
    }

    cv::Mat F;
    py::array featureData;
    if (featureObject.is_none()) {
        if (kind != Kind::u8)
            throw py::type_error("feature is None, so the image is its own guide, which needs dtype uint8; "
                                 "the image has dtype " +
                                 dtypeName(image) + ": pass a uint8 feature");
        if (shape.channels != 1 && shape.channels != 3)
            throw py::value_error("feature is None, so the image is its own guide, which needs 1 or 3 "
                                  "channels; the image has shape " +
                                  shapeText(image) + ": pass a feature");
        F = I;
    } else {
        const py::array feature = asArray(featureObject, "feature");
        if (!(feature.dtype().kind() == 'u' && feature.dtype().itemsize() == 1))
            throw py::type_error("feature has dtype " + dtypeName(feature) + ": use uint8");
        const Shape featureShape = imageShape(feature, "feature");
        if (featureShape.channels != 1 && featureShape.channels != 3)
            throw py::value_error("feature has shape " + shapeText(feature) +
                                  ": use H x W, H x W x 1 or H x W x 3");
        if (featureShape.rows != shape.rows || featureShape.cols != shape.cols)
            throw py::value_error("feature has shape " + shapeText(feature) + " but image has shape " +
                                  shapeText(image) + ": both need the same height and width");
        featureData = contiguous<std::uint8_t>(feature);
        F = wrap(featureData, featureShape, CV_8U);
    }

    if (verbose) {
        const py::object out = py::module_::import("sys").attr("stdout");
        if (!out.is_none())
            out.attr("flush")();
    }
    cv::Mat result = interrupt::run([&](const std::atomic<bool>* stop) {
        // k-means draws the colour clusters from this thread's OpenCV random
        // generator. Starting it from its initial state makes every call find the
        // clusters that one run of the tool finds, so equal arguments give equal
        // results, whatever ran before on this thread.
        cv::theRNG() = cv::RNG();
        return tarsel::weightedMedianFilter(I, reduceGrey(F), valid, radius, intensityLevels, featureLevels,
                                            sigma, iterations, weight, verbose ? stdout : nullptr, stop);
    });

    py::array output;
    switch (kind) {
    case Kind::u8:
        output =
            py::array_t<std::uint8_t>(std::vector<py::ssize_t>(image.shape(), image.shape() + image.ndim()));
        break;
    case Kind::u16:
        // The filtered values are values of the input, so the way back is exact.
        result.convertTo(result, CV_16U);
        output =
            py::array_t<std::uint16_t>(std::vector<py::ssize_t>(image.shape(), image.shape() + image.ndim()));
        break;
    case Kind::i16:
        result.convertTo(result, CV_16S);
        output =
            py::array_t<std::int16_t>(std::vector<py::ssize_t>(image.shape(), image.shape() + image.ndim()));
        break;
    case Kind::f32:
        output = py::array_t<float>(std::vector<py::ssize_t>(image.shape(), image.shape() + image.ndim()));
        break;
    case Kind::f64:
        result.convertTo(result, CV_64F);
        output = py::array_t<double>(std::vector<py::ssize_t>(image.shape(), image.shape() + image.ndim()));
        break;
    }
    CV_Assert(result.isContinuous() &&
              result.total() * result.elemSize() == static_cast<std::size_t>(output.nbytes()));
    std::memcpy(output.mutable_data(), result.data, static_cast<std::size_t>(output.nbytes()));
    return output;
}

// The first line and the "--" line make the signature that inspect and help()
// show.
// Lowers OpenCV's thread count to the threads that have room to start: at
// import, and whenever set_num_threads sets the count.
void keepThreadsWithinRoom()
{
    const int threads = cv::getNumThreads();
    const int fit = tarselTool::platform::threadsWithRoom(threads);
    if (fit < threads)
        cv::setNumThreads(fit);
}

const char* filterDoc =
    R"doc(weighted_median_filter(image, feature=None, *, radius=10, sigma=25.5, feature_levels=256, intensity_levels=None, iterations=1, weight="exp", verbose=False, mask=None, invalid=None)
--

Joint weighted median filter. Every output pixel is the weighted median of the
image values in the square window of side 2*radius+1 around it, clipped at the
borders. Each neighbour counts with a weight that depends on how close its
feature (guide) value is to the centre's, so edges of the guide survive. An
exact tie resolves to the lower value. Each channel of the image is filtered on
its own, all with the same guide.

Returns a new array with the shape and dtype of image.

Arguments:
  image             numpy array, H x W or H x W x C, dtype uint8, uint16,
                    int16, float32 or float64, any strides. uint8 values are
                    their own levels. The other channels are cut into
                    intensity levels, and every output value is one of the
                    channel's input values. float64 images are filtered as
                    float32: their values are rounded to float32 first, and
                    the result holds those rounded values.
  feature           the guide: None (the image itself, which must then be
                    uint8 with 1 or 3 channels) or a uint8 array of the
                    image's height and width, H x W, H x W x 1 or H x W x 3.
                    A guide whose three channels are equal at every pixel is
                    grey; otherwise the channels, in the order given, are
                    clustered into feature_levels colours, the same way
                    on every call.
  radius            window radius, an integer >= 0; 0 returns the image.
  sigma             range sigma in 8-bit units, a finite number: an int or a
                    float, or a numpy integer or float. With a colour guide
                    the weights use sigma / 4.
  feature_levels    number of colour clusters, 1 or more; a grey guide always
                    has 256 levels.
  intensity_levels  None, or the most levels per channel, 1 or more; ignored
                    for uint8. None gives uint16 and int16 channels one level
                    per distinct value (so every value stays exact) and float
                    channels 256. More levels for float cost memory and some
                    time: up to about twice the time of 256 at exact levels.
  iterations        passes per channel, each filtering the result of the one
                    before; 0 or less returns a copy.
  weight            one of "exp", "l0", "inv1", "inv2", "cos", "jac", "off".
  verbose           print a timed line per pass and the overall time to the
                    process's standard output.
  mask              None, or a bool or uint8 array of shape H x W, true
                    (non-zero) where the pixel is valid, as scikit-image's
                    rank filters take it.
  invalid           None, or a number: a pixel whose every channel equals it
                    (compared in the image's dtype) is invalid. nan
                    (float("nan")) marks pixels whose every channel is NaN or
                    infinite.

Invalid pixels (those that mask or invalid name; with both, a pixel is valid
only when both say so) never vote: each output pixel is the weighted median of
the valid pixels of its window, weighed for the centre's own guide value, so
holes are filled from valid neighbours that look like them in the guide. A
pixel whose window holds no valid pixel of positive weight keeps its value
exactly, NaN included. Every pass uses the same mask. Without a mask, NaN and
infinite values are refused.

Raises TypeError for a wrong dtype or argument type and ValueError for a wrong
shape, size or value; the message names the argument. The GIL is released
while filtering, so calls from several threads run in parallel. Ctrl-C stops a
call on the main thread within a fraction of a second with KeyboardInterrupt
(only the clustering of a colour guide, at most a few seconds, runs to its end
first).
)doc";

} // namespace

PYBIND11_MODULE(_core, m)
{
    py::options options;
    options.disable_function_signatures();
    m.doc() = "tarsel: a joint weighted median filter for numpy arrays.";
    m.attr("__version__") = TARSEL_VERSION;
    m.def("weighted_median_filter", &weightedMedianFilterPy, filterDoc, py::arg("image"),
          py::arg("feature") = py::none(), py::kw_only(), py::arg("radius") = 10, py::arg("sigma") = 25.5,
          py::arg("feature_levels") = 256, py::arg("intensity_levels") = py::none(),
          py::arg("iterations") = 1, py::arg("weight") = "exp", py::arg("verbose") = false,
          py::arg("mask") = py::none(), py::arg("invalid") = py::none());
    m.def(
        "set_num_threads",
        [](const py::object& n) {
            const long long threads = readInteger(n, "n");
            if (threads < INT_MIN || threads > INT_MAX)
                throw py::value_error("n is out of range: use a 32-bit integer");
            cv::setNumThreads(static_cast<int>(threads));
            keepThreadsWithinRoom();
        },
        py::arg("n"),
        "set_num_threads(n)\n--\n\nSets the number of worker threads the filter (and OpenCV) may use. 0 runs "
        "everything on the calling thread; a negative n restores the default. Under a limit on the address "
        "space (ulimit -v) the count is lowered to the threads that have room to start.");
    m.def(
        "get_num_threads", []() { return cv::getNumThreads(); },
        "get_num_threads()\n--\n\nReturns the number of worker threads the filter (and OpenCV) may use.");
    addLevelFunctions(m);
    addToolFunctions(m);
    // OpenCV's default is every core, whose threads may not all fit under a
    // limit on the address space; then the interpreter would end when they start.
    keepThreadsWithinRoom();
}
