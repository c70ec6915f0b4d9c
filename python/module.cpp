// The compiled core of the Python package tarsel: weightedMedianFilter over
// numpy arrays.
//
// Everything the library would assert on, or could not represent in a cv::Mat,
// is refused here with TypeError or ValueError before the library is called, so
// no argument can end the interpreter. The library's own refusals
// (std::invalid_argument) reach Python as ValueError.
#include "arguments.h"
#include "interrupt.h"
#include "levels.h"
#include "runTool.h"

#include <tarsel/tarsel.h>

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

// Gives numpy's own text for the dtype, such as float16 or int64, so that the refusals in
// imageKind and of the guide name the type as the caller knows it.
std::string dtypeName(const py::array& A)
{
    return py::str(A.dtype());
}

// Takes exactly the two boolean types, Python's and numpy's. An integer such as 1 or a string such
// as "no" ends in TypeError instead of being read by its truth value; name is only used in that
// message.
bool readFlag(const py::handle& value, const char* name)
{
    // PyBool_Check holds for the two singletons True and False alone, so comparing pointers is
    // enough to read the value.
    if (PyBool_Check(value.ptr()))
        return value.ptr() == Py_True;
    // numpy.bool_ is no subclass of Python's bool, so the check above misses it. The py::bool_
    // constructor converts it through its truth value.
    if (py::isinstance(value, py::module_::import("numpy").attr("bool_")))
        return py::cast<bool>(py::bool_(py::reinterpret_borrow<py::object>(value)));
    throw py::type_error(std::string(name) + " must be a bool, not " + typeName(value));
}

// The element types an image may have. One value, found once by imageKind, picks the cv::Mat
// depth, the element type of the wrapped input and the dtype of the result, so a new entry needs a
// case in depthOf, in wrapImage and in the output switch.
enum class Kind { u8, u16, i16, f32, f64 };

// Decides by numpy's kind letter together with the item size, since neither is enough alone: 'u'
// with 2 bytes is u16, 'i' with 2 bytes is i16. A float16 array ('f', 2 bytes) or a bool one ('b')
// matches no pair and ends in the TypeError.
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
    throw py::type_error(
        "image has dtype " + dtypeName(A) +
        ": use uint8, uint16, int16, float32 or float64 (or an integer dtype whose values fit 16 "
        "bits)");
}

// The depth that the library's result must have for this kind, checked before its bytes are copied
// out. It has to agree with the depths given in wrapImage; f64 falls under default, so every path
// returns a value.
int depthOf(Kind kind)
{
    switch (kind) {
    case Kind::u8:
        return CV_8U;
    case Kind::u16:
        return CV_16U;
    case Kind::i16:
        return CV_16S;
    case Kind::f32:
        return CV_32F;
    default:
        return CV_64F;
    }
}

// Rows, columns and channels of an H x W or H x W x C array.
struct Shape {
    // The sizes are int because cv::Mat takes them so; imageShape narrows numpy's wider sizes only
    // after its range checks.
    int rows = 0;
    int cols = 0;
    int channels = 0;
};

// Checks the shape and narrows it to int, for image and guide alike. A 480 x 640 array gives {480,
// 640, 1} and a 480 x 640 x 4 array gives {480, 640, 4}; whether a channel count suits a guide is
// left to the caller.
Shape imageShape(const py::array& A, const char* name)
{
    // This comes first because the lines below read shape(0) and shape(1), which need at least two
    // axes.
    if (A.ndim() != 2 && A.ndim() != 3)
        throw py::value_error(std::string(name) + " has shape " + shapeText(A) + ": use H x W or H x W x C");
    const py::ssize_t channels = A.ndim() == 3 ? A.shape(2) : 1;
    // numpy allows axes of length 0. Refusing them here also means that the division by shape.rows
    // in weightedMedianFilterPy has a divisor of at least 1.
    if (A.shape(0) < 1 || A.shape(1) < 1 || channels < 1)
        throw py::value_error(std::string(name) + " has shape " + shapeText(A) +
                              ": it needs at least one row, one column and one channel");
    // Compared in py::ssize_t, before the casts in the return statement; afterwards a size beyond
    // INT_MAX would already have changed its value.
    if (A.shape(0) > INT_MAX || A.shape(1) > INT_MAX)
        throw py::value_error(std::string(name) + " has shape " + shapeText(A) + ": at most " +
                              std::to_string(INT_MAX) + " rows and columns");
    // CV_MAKETYPE packs the channel count into a few bits of the type number, so a larger count
    // would yield a type that means something else.
    if (channels > CV_CN_MAX)
        throw py::value_error(std::string(name) + " has shape " + shapeText(A) + ": at most " +
                              std::to_string(CV_CN_MAX) + " channels");
    return {static_cast<int>(A.shape(0)), static_cast<int>(A.shape(1)), static_cast<int>(channels)};
}

// A cv::Mat header over a C-contiguous array of the given element type
// (contiguous<T> made it); the array keeps the pixels alive.
template <typename T>
cv::Mat wrapped(const py::array& A, const char* name, const Shape& shape, int depth, py::array& keep)
{
    // The header made below borrows this buffer and does not own it, so the array passed as keep
    // must be declared where it outlives every use of the returned Mat.
    keep = contiguousAs<T>(A, name);
    // No row step is passed, so cv::Mat takes the rows as packed without gaps, which is why the
    // array has to be C-contiguous. The depth is not derived from T: the caller must pass the pair
    // that belongs together. The const_cast is there because this constructor takes a void*; the
    // code here does not write through the header.
    return cv::Mat(shape.rows, shape.cols, CV_MAKETYPE(depth, shape.channels),
                   const_cast<void*>(keep.data()));
}

// Turns the kind known at run time into the matching instance of wrapped. Each case must pair the
// element type with its own depth, or the pixels would be read with the wrong size or meaning.
cv::Mat wrapImage(const py::array& A, const Shape& shape, Kind kind, py::array& keep)
{
    switch (kind) {
    case Kind::u8:
        return wrapped<std::uint8_t>(A, "image", shape, CV_8U, keep);
    case Kind::u16:
        return wrapped<std::uint16_t>(A, "image", shape, CV_16U, keep);
    case Kind::i16:
        return wrapped<std::int16_t>(A, "image", shape, CV_16S, keep);
    case Kind::f32:
        return wrapped<float>(A, "image", shape, CV_32F, keep);
    default:
        return wrapped<double>(A, "image", shape, CV_64F, keep);
    }
}

// What invalid= asks for: nothing, a value, or NaN (NaN and infinities).
tarsel::InvalidValue readInvalid(const py::object& invalidObject)
{
    // None switches the test off, so it is handled before the checks for a number, which it would
    // fail.
    if (invalidObject.is_none())
        return tarsel::InvalidValue::noneInvalid();
    // tp_as_number is null for a type without any number methods, hence the null test before its
    // slots are read. Asking for nb_float or nb_index instead of for exact types lets numpy
    // scalars through as well as int and float.
    const PyNumberMethods* number = Py_TYPE(invalidObject.ptr())->tp_as_number;
    // bool has to be refused by name: it is a subclass of int, so True would otherwise pass as the
    // number 1.
    if (PyBool_Check(invalidObject.ptr()) || PyUnicode_Check(invalidObject.ptr()) ||
        PyBytes_Check(invalidObject.ptr()) || !number || !(number->nb_float || number->nb_index))
        throw py::type_error("invalid must be a number or None, not " + typeName(invalidObject));
    // Python and numpy integers take this branch; floats have no __index__ and go on to
    // PyFloat_AsDouble below.
    if (PyIndex_Check(invalidObject.ptr())) {
        // Integers compare exactly; one beyond 64 bits matches no pixel of any
        // dtype taken here and is refused as such.
        int overflow = 0;
        // PyNumber_Index returns a new reference, which the steal hands to index to release. A
        // null result means that __index__ raised, and the Python error already set is passed on.
        const py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(invalidObject.ptr()));
        if (!index)
            throw py::error_already_set();
        // A value out of range raises nothing here; it sets overflow to 1 or -1 and returns -1.
        const long long n = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
        return tarsel::InvalidValue::equalTo(overflow ? (overflow > 0 ? 1e300 : -1e300)
                                                      : static_cast<double>(n));
    }
    const double value = PyFloat_AsDouble(invalidObject.ptr());
    // -1.0 is both the error return of PyFloat_AsDouble and an ordinary value, so only a pending
    // Python error tells the two apart; invalid=-1.0 passes through.
    if (value == -1.0 && PyErr_Occurred())
        throw py::error_already_set();
    // NaN equals nothing, itself included, so a comparison with it would match no pixel; it gets
    // its own case instead. An infinity goes to equalTo like other values.
    return std::isnan(value) ? tarsel::InvalidValue::nanInvalid() : tarsel::InvalidValue::equalTo(value);
}

// The comparison is exact, so "RGB" is refused too.
tarsel::ChannelOrder readChannelOrder(const py::object& orderObject)
{
    const std::string order = readString(orderObject, "channel_order");
    if (order == "rgb")
        return tarsel::ChannelOrder::rgb;
    if (order == "bgr")
        return tarsel::ChannelOrder::bgr;
    // repr shows the quotes and any stray spaces of the value, so a refused " rgb" can be told
    // from "rgb" in the message.
    throw py::value_error("channel_order is " + std::string(py::repr(orderObject)) +
                          ": use \"rgb\" or \"bgr\"");
}

// verbose=True: the pass lines go to sys.stdout, whatever it is now (a
// notebook's cell, a StringIO), written under the GIL from the thread that
// filters.
void writeToStdout(const std::string& text)
{
    // The lock is taken outside the try block so that it is still held when the caught exception,
    // which owns Python objects, is destroyed.
    py::gil_scoped_acquire locked;
    try {
        const py::object out = py::module_::import("sys").attr("stdout");
        // sys.stdout is None in a Python process without a console, and there the line is dropped.
        if (!out.is_none()) {
            out.attr("write")(text);
            // Without the flush a buffered stream could hold the lines back until long after their
            // pass has ended.
            out.attr("flush")();
        }
    } catch (const py::error_already_set&) {
        // A stream that cannot take the line loses it; the filter goes on.
    }
}

// Runs in four stages: read every argument into tarsel::Options, wrap image and guide as cv::Mat
// headers, filter, and copy the result into a new numpy array. The parameters are plain objects so
// that the readers here choose the error and name the argument, instead of pybind11 reporting a
// failed overload. When several arguments are wrong, the order of the reads decides which one is
// reported.
py::array weightedMedianFilterPy(const py::object& imageObject, const py::object& featureObject,
                                 const py::object& radiusObject, const py::object& sigmaObject,
                                 const py::object& featureLevelsObject,
                                 const py::object& intensityLevelsObject, const py::object& iterationsObject,
                                 const py::object& weightObject, const py::object& verboseObject,
                                 const py::object& maskObject, const py::object& invalidObject,
                                 const py::object& channelOrderObject, const py::object& growObject,
                                 const py::object& fillOnlyObject, const py::object& upsampleObject,
                                 const py::object& confidenceObject)
{
    // Kept for the whole call: the mask and confidence readers check against it, the messages
    // quote its shape, and the result takes its number of axes from it.
    const py::array image = asArray(imageObject, "image");
    const Kind kind = imageKind(image);
    const Shape shape = imageShape(image, "image");

    tarsel::Options options;
    options.radius = readRadius(radiusObject);
    options.sigma = readSigma(sigmaObject);
    options.featureLevels = readCount(featureLevelsObject, "feature_levels", 1);
    // With None the field keeps the default that tarsel::Options gives it.
    if (!intensityLevelsObject.is_none())
        options.intensityLevels =
            tarsel::IntensityLevels::atMost(readCount(intensityLevelsObject, "intensity_levels", 1));
    options.passes = readIterations(iterationsObject);
    // The set of weight names is the library's own: parseWeightType decides, and inside
    // libraryCall its std::invalid_argument comes out as ValueError.
    options.weight = libraryCall([&] { return tarsel::parseWeightType(readString(weightObject, "weight")); });
    const bool verbose = readFlag(verboseObject, "verbose");
    options.mask = readMask(maskObject, image, "image");
    options.invalid = readInvalid(invalidObject);
    options.confidence = readConfidence(confidenceObject, image, "image");
    options.channelOrder = readChannelOrder(channelOrderObject);
    options.fill = readGrow(growObject);
    options.fillOnly = readBool(fillOnlyObject, "fill_only");
    // Read in 64 bits so that a value such as 2147483648 is still itself when it is compared with
    // INT_MAX, and is refused instead of wrapping in the cast below.
    const long long upsample = readInteger(upsampleObject, "upsample");
    if (upsample < 1 || upsample > INT_MAX)
        throw py::value_error("upsample is " + std::to_string(upsample) +
                              ": use 1 (none), or a whole factor of 2 or more");
    options.upsample = static_cast<int>(upsample);

    // Stays empty when feature is None, and the library then lets the image guide itself.
    cv::Mat F;
    // Declared outside the block below because F points into its buffer until the filter has
    // returned, while the local feature is gone at the closing brace.
    py::array featureData;
    if (!featureObject.is_none()) {
        const py::array feature = asArray(featureObject, "feature");
        // The item size alone would not do: int8 and bool elements take one byte as well, but
        // their kinds are 'i' and 'b'.
        if (!(feature.dtype().kind() == 'u' && feature.dtype().itemsize() == 1))
            throw py::type_error("feature has dtype " + dtypeName(feature) + ": use uint8");
        const Shape featureShape = imageShape(feature, "feature");
        // An H x W x 4 guide, such as an image with an alpha channel, is refused here although
        // imageShape accepts it.
        if (featureShape.channels != 1 && featureShape.channels != 3)
            throw py::value_error("feature has shape " + shapeText(feature) +
                                  ": use H x W, H x W x 1 or H x W x 3");
        // An upsampling guide is larger; the library names the factor its
        // size needs.
        if (options.upsample == 1 && (featureShape.rows != shape.rows || featureShape.cols != shape.cols)) {
            // Looks for a whole factor that would make the sizes fit, to offer it in the message.
            // For a 100 x 150 image and a 400 x 600 guide k is 4 and both products match, so the
            // text adds upsample=4. With a 450 x 600 guide the division also gives 4, but 4 * 100
            // is not 450 and no hint appears.
            const int k = featureShape.rows / shape.rows;
            const bool larger =
                k >= 2 && featureShape.rows == k * shape.rows && featureShape.cols == k * shape.cols;
            throw py::value_error("feature has shape " + shapeText(feature) + " but image has shape " +
                                  shapeText(image) + ": both need the same height and width" +
                                  (larger ? " (or upsample=" + std::to_string(k) + ")" : std::string()));
        }
        F = wrapped<std::uint8_t>(feature, "feature", featureShape, CV_8U, featureData);
    }
    py::array imageData;
    const cv::Mat I = wrapImage(image, shape, kind, imageData);

    if (verbose) {
        // Whatever the stream still holds goes out before the filter starts to write its own
        // lines.
        const py::object out = py::module_::import("sys").attr("stdout");
        if (!out.is_none())
            out.attr("flush")();
        // Set only for verbose=True, which is what makes the library's progress lines reach
        // Python. The function takes the GIL itself, as it is called while the filter runs.
        options.progress = writeToStdout;
    }
    // libraryCall is the outer layer, so the library's refusals are translated after
    // interrupt::run has been left.
    const cv::Mat result = libraryCall([&] {
        return interrupt::run([&](const std::atomic<bool>* stop) {
            // The stop flag exists only inside interrupt::run, so its address goes into a copy of
            // the options that ends with this call, and options never holds a pointer to a flag
            // that is gone.
            tarsel::Options call = options;
            call.stop = stop;
            return tarsel::filter(I, F, call);
        });
    });

    // Starting from the image's own shape keeps its axes: an H x W x 1 input gives an H x W x 1
    // result and an H x W input one with two axes, a difference that cv::Mat does not record.
    std::vector<py::ssize_t> dims(image.shape(), image.shape() + image.ndim());
    // Height and width come from the result because upsampling enlarges them: a 100 x 150 x 3
    // image with upsample=4 gives 400 x 600 x 3.
    dims[0] = result.rows;
    dims[1] = result.cols;
    py::array output;
    // Each case allocates a new C-ordered array with memory of its own. Its contents are not set
    // until the copy below fills them.
    switch (kind) {
    case Kind::u8:
        output = py::array_t<std::uint8_t>(dims);
        break;
    case Kind::u16:
        output = py::array_t<std::uint16_t>(dims);
        break;
    case Kind::i16:
        output = py::array_t<std::int16_t>(dims);
        break;
    case Kind::f32:
        output = py::array_t<float>(dims);
        break;
    case Kind::f64:
        output = py::array_t<double>(dims);
        break;
    }
    // The copy below takes its byte count from the numpy side and reads the Mat as one block, so
    // the Mat must have no gaps between rows, the same element type and the same number of bytes.
    // For a 400 x 600 float32 result of one channel both sides hold 240000 * 4 = 960000 bytes. A
    // mismatch throws cv::Exception before any byte is copied.
    CV_Assert(result.isContinuous() && result.depth() == depthOf(kind) &&
              result.total() * result.elemSize() == static_cast<std::size_t>(output.nbytes()));
    // The pixels are copied, not shared, so the returned array does not depend on result, which is
    // released on return.
    std::memcpy(output.mutable_data(), result.data, static_cast<std::size_t>(output.nbytes()));
    return output;
}

// The first line and the "--" line make the signature that inspect and help()
// show.
const char* filterDoc =
    R"doc(weighted_median_filter(image, feature=None, *, radius=10, sigma=25.5, feature_levels=256, intensity_levels=None, iterations=1, weight="exp", verbose=False, mask=None, invalid=None, channel_order="rgb", grow=False, fill_only=False, upsample=1, confidence=None)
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
  feature           the guide: None, or a uint8 array of the image's height
                    and width, H x W, H x W x 1 or H x W x 3. A guide whose
                    three channels are equal at every pixel is grey;
                    otherwise its colours are clustered into feature_levels
                    colours, the same way on every call. None: the image
                    guides itself, through its first channel, or its first
                    three where it has three or more; uint16, int16 and float
                    images through those values stretched to 8 bits (the
                    lowest valid finite value becomes 0, the highest 255).
  radius            window radius, an integer >= 0; 0 returns a copy of the
                    image, every value as it was.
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
                    before; 0 or less returns a copy of the image.
  weight            one of "exp", "l0", "inv1", "inv2", "cos", "jac", "off".
  verbose           write a timed line per pass and the overall time to
                    sys.stdout (so they show in a notebook).
  mask              None, or a bool or uint8 array of shape H x W, true
                    (non-zero) where the pixel is valid, as scikit-image's
                    rank filters take it.
  confidence        None, or an H x W map of how much each pixel's vote
                    counts: uint8 (0 invalid, 255 full confidence), or float
                    in [0, 1], taken as round(255 * c) with halves rounded
                    up (outside [0, 1] or NaN: ValueError). A valid pixel
                    votes with its weight times its confidence; only ratios
                    count, so a map of 0 and 255 is the mask of its non-zero
                    pixels. With grow, a filled pixel votes with the least
                    confidence a vote can have; with upsample, the map has
                    the image's (low-resolution) size.
  invalid           None, or a number: a pixel whose every channel equals it
                    (compared in the image's dtype) is invalid; a number that
                    no pixel of the dtype can hold is refused. nan
                    (float("nan")) marks pixels with a NaN or infinite value
                    in any channel, as the tool's -iv nan does.
  channel_order     "rgb" or "bgr": the order of a three-channel colour
                    guide's channels (and the image's, where it guides
                    itself). "rgb" is the order of PIL, imageio and
                    scikit-image, and gives what the tool gives for the same
                    files; pass "bgr" for arrays from OpenCV.
  grow              False: every pass takes the same mask. True: each pass
                    after the first takes the pixels that the pass before
                    filled as valid too, so holes close from their edges
                    inwards (the tool's -g 1). "all": growing, and the passes
                    end, after at most iterations of them, once no hole is
                    left that a pass could fill (-g all); verbose says how
                    many ran.
  fill_only         True: only invalid pixels are written, every valid pixel
                    keeps its value exactly (with grow, a filled pixel keeps
                    the value of the pass that filled it), as -fo 1.
  upsample          1, or a whole factor k of 2 or more (-up k): image (with
                    mask and invalid) is a low-resolution map and feature,
                    required, is k times its height and width; the result has
                    the feature's height and width. Sample (y, x) stands at
                    (k*y + (k-1)//2, k*x + (k-1)//2) of the large grid, the
                    (lower) centre of its k x k block, and only the samples
                    are valid there: each output pixel is the weighted median
                    of the valid samples within its window, weighed by the
                    guide at the pixel against the guide at the sample. radius
                    must be k//2 or more; a pixel that no valid sample reaches
                    takes its block's sample value.

Invalid pixels (those that mask or invalid name; with both, a pixel is valid
only when both say so) never vote: each output pixel is the weighted median of
the valid pixels of its window, weighed for the centre's own guide value, so
holes are filled from valid neighbours that look like them in the guide. A
pixel whose window holds no valid pixel of positive weight keeps its value
exactly, NaN included. Every pass uses the same mask unless grow is given.
Without a mask, NaN and infinite values are refused.

Float channels are cut into levels by a bisection whose tolerance follows the
channel's range (1e-5 x min(1, range)), so a map of a small range gets as many
levels as the same map scaled up; the C++ functions of Tarsel.h
(quantizeIntensity) keep the absolute 1e-5.

Raises TypeError for a wrong dtype or argument type and ValueError for a wrong
shape, size or value; the message names the argument. The GIL is released
while filtering, so calls from several threads run in parallel. Ctrl-C stops a
call on the main thread within a fraction of a second with KeyboardInterrupt
(only the clustering of a colour guide, at most a few seconds, runs to its end
first).
)doc";

} // namespace

// The name _core is part of the exported init function, so it has to match the file name of the
// built extension or the import fails.
PYBIND11_MODULE(_core, m)
{
    // The setting lasts as long as this object, so it must be declared before the first def and
    // also covers the functions that addLevelFunctions and addToolFunctions register.
    py::options options;
    // pybind11 would otherwise put its own signature line first in each docstring, and inspect
    // would no longer find the hand-written one there.
    options.disable_function_signatures();
    m.doc() = "tarsel: a joint weighted median filter for numpy arrays.";
    m.attr("__version__") = TARSEL_VERSION;
    // The py::arg entries are matched to the parameters of weightedMedianFilterPy by position, so
    // both lists must keep the same order. kw_only makes everything after feature keyword-only.
    // The defaults are repeated in the first line of filterDoc, which help() shows, so a change to
    // one needs the same change there.
    m.def("weighted_median_filter", &weightedMedianFilterPy, filterDoc, py::arg("image"),
          py::arg("feature") = py::none(), py::kw_only(), py::arg("radius") = 10, py::arg("sigma") = 25.5,
          py::arg("feature_levels") = 256, py::arg("intensity_levels") = py::none(),
          py::arg("iterations") = 1, py::arg("weight") = "exp", py::arg("verbose") = false,
          py::arg("mask") = py::none(), py::arg("invalid") = py::none(), py::arg("channel_order") = "rgb",
          py::arg("grow") = false, py::arg("fill_only") = false, py::arg("upsample") = 1,
          py::arg("confidence") = py::none());
    m.def(
        "set_num_threads",
        [](const py::object& n) {
            const long long threads = readInteger(n, "n");
            // Checked before the cast to int: 4294967296 would typically become 0 there, which
            // asks for the calling thread alone.
            if (threads < INT_MIN || threads > INT_MAX)
                throw py::value_error("n is out of range: use a 32-bit integer");
            cv::setNumThreads(static_cast<int>(threads));
            // Has to follow setNumThreads, because it reads the count just set and lowers it if
            // needed; run before, it would adjust the old count and leave the new one as it is.
            keepThreadsWithinRoom();
        },
        py::arg("n"),
        "set_num_threads(n)\n--\n\nSets the number of worker threads the filter (and OpenCV) may use. 0 runs "
        "everything on the calling thread; a negative n restores the default. Under a limit on the address "
        "space (ulimit -v) the count is lowered to the threads that have room to start.");
    // Asks OpenCV each time instead of remembering the argument of set_num_threads, so a count
    // lowered by keepThreadsWithinRoom is the one reported.
    m.def(
        "get_num_threads", []() { return cv::getNumThreads(); },
        "get_num_threads()\n--\n\nReturns the number of worker threads the filter (and OpenCV) may use.");
    addLevelFunctions(m);
    addToolFunctions(m);
    // OpenCV's default is every core, whose threads may not all fit under a
    // limit on the address space; then the interpreter would end when they start.
    keepThreadsWithinRoom();
}
