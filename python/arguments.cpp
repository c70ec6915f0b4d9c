/*
 * Turns the Python objects handed to the module's functions into plain C++ values and OpenCV
 * matrices, raising TypeError for a wrong kind of object and ValueError for a right kind with an
 * unusable value. Counts, radius and passes share readInteger, which clamps huge integers, and
 * then apply ranges of their own. Masks and confidences pass through asArray and contiguousAs and
 * end as matrices that own their pixels. raiseRefusal works the other way round, giving a refusal
 * by the library the Python name of the argument. The readers use Python objects throughout, so
 * they need the GIL.
 */
#include "arguments.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <map>

namespace py = pybind11;

namespace arguments {

std::string typeName(const py::handle& object)
{
    return py::str(py::type::handle_of(object).attr("__name__"));
}

std::string shapeText(const py::array& A)
{
    std::string text = "(";
    // An array without dimensions skips the loop and gives "()"; the closing comma is added for
    // one dimension alone.
    for (py::ssize_t d = 0; d < A.ndim(); ++d)
        text += (d > 0 ? ", " : "") + std::to_string(A.shape(d));
    return text + (A.ndim() == 1 ? ",)" : ")");
}

py::array asArray(const py::handle& object, const char* name)
{
    if (!py::isinstance<py::array>(object))
        throw py::type_error(std::string(name) + " must be a numpy array, not " + typeName(object));
    // The type check above makes the plain borrow valid. It shares the caller's array without
    // copying, so the result still has the caller's strides and byte order.
    return py::reinterpret_borrow<py::array>(object);
}

long long readInteger(const py::handle& value, const char* name)
{
    // bool is a subclass of int and has __index__, so it must be refused by name before the index
    // test could let it through.
    if (PyBool_Check(value.ptr()) || !PyIndex_Check(value.ptr()))
        throw py::type_error(std::string(name) + " must be an integer, not " + typeName(value));
    // PyNumber_Index returns a new reference, which the object takes over, or null when __index__
    // raised; that Python error then goes on unchanged.
    const py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!index)
        throw py::error_already_set();
    int overflow = 0;
    // On overflow the call returns -1 and sets the flag to the sign, so the flag decides and a
    // genuine -1 passes through. 2**70 becomes LLONG_MAX, -2**70 LLONG_MIN.
    const long long result = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    return overflow > 0 ? LLONG_MAX : overflow < 0 ? LLONG_MIN : result;
}

int readCount(const py::handle& value, const char* name, long long lowest)
{
    const long long n = readInteger(value, name);
    // A clamped integer still lies above INT_MAX, so it is refused here and cannot reach the cast.
    // Its true value is lost by then, hence the text ">= 2**63" in place of a number.
    if (n < lowest || n > INT_MAX)
        throw py::value_error(std::string(name) + " is " + (n == LLONG_MAX ? ">= 2**63" : std::to_string(n)) +
                              ": use " + std::to_string(lowest) + " to " + std::to_string(INT_MAX));
    return static_cast<int>(n);
}

int readRadius(const py::handle& value)
{
    const long long radius = readInteger(value, "radius");
    if (radius < 0)
        throw py::value_error("radius is " + std::to_string(radius) + ": use 0 or more");
    // The limit is applied before the narrowing: 2**40 cast straight to int would wrap to 0, a
    // quite different window.
    return radius > INT_MAX ? INT_MAX : static_cast<int>(radius);
}

int readIterations(const py::handle& value)
{
    const long long n = readInteger(value, "iterations");
    // Clamped values fall outside this range too. The message prints the caller's object and not
    // n, so 2**70 appears in full.
    if (n < INT_MIN || n > INT_MAX)
        throw py::value_error("iterations is " + std::string(py::str(value)) + ": use a 32-bit integer (" +
                              std::to_string(INT_MIN) + " to " + std::to_string(INT_MAX) +
                              "; 0 or less runs no pass)");
    return static_cast<int>(n);
}

float readSigma(const py::handle& value)
{
    // Objects that merely convert to float (Decimal, Fraction, anything with
    // __float__ alone) are refused too.
    if (PyBool_Check(value.ptr()) || !(PyFloat_Check(value.ptr()) || PyIndex_Check(value.ptr()) ||
                                       py::isinstance(value, py::module_::import("numpy").attr("floating"))))
        throw py::type_error("sigma must be a number, not " + typeName(value));
    // -1.0 is both a legal value and the error mark, so the error state has to be asked as well.
    // An integer too large for a double, such as 10**400, leaves here with Python's own
    // OverflowError.
    const double sigma = PyFloat_AsDouble(value.ptr());
    if (sigma == -1.0 && PyErr_Occurred())
        throw py::error_already_set();
    const float rounded = static_cast<float>(sigma);
    // Testing after the rounding catches values that are finite only as doubles, such as 1e39. The
    // sign is not checked here.
    if (!std::isfinite(rounded))
        throw py::value_error("sigma is " + std::string(py::str(py::float_(sigma))) +
                              ": use a finite number within float32 range");
    return rounded;
}

cv::Mat readMask(const py::handle& maskObject, const py::array& other, const char* otherName)
{
    if (maskObject.is_none())
        return cv::Mat();
    const py::array mask = asArray(maskObject, "mask");
    const char kind = mask.dtype().kind();
    if (!((kind == 'b' || kind == 'u') && mask.dtype().itemsize() == 1))
        throw py::type_error("mask has dtype " + std::string(py::str(mask.dtype())) + ": use bool or uint8");
    // The count of dimensions is tested before any shape is read. `other` may have a channel axis,
    // since its first two sizes alone are compared.
    if (mask.ndim() != 2 || other.ndim() < 2 || mask.shape(0) != other.shape(0) ||
        mask.shape(1) != other.shape(1))
        throw py::value_error("mask has shape " + shapeText(mask) + " but " + otherName + " has shape " +
                              shapeText(other) + ": use an H x W mask of the same height and width");
    // Packs a strided view so that one memcpy can take it. True arrives as 1 and uint8 values stay
    // as they are, so callers must test for non-zero, not for 255.
    const py::array bytes = contiguousAs<std::uint8_t>(mask, "mask");
    // The casts to int rely on the caller having bounded the height and width of `other`, which
    // the shape test above made equal to the mask's.
    cv::Mat valid(static_cast<int>(mask.shape(0)), static_cast<int>(mask.shape(1)), CV_8U);
    std::memcpy(valid.data, bytes.data(), valid.total());
    return valid;
}

cv::Mat readConfidence(const py::handle& confidenceObject, const py::array& other, const char* otherName)
{
    if (confidenceObject.is_none())
        return cv::Mat();
    const py::array confidence = asArray(confidenceObject, "confidence");
    const char kind = confidence.dtype().kind();
    const bool bytes = kind == 'u' && confidence.dtype().itemsize() == 1;
    // Floats of every size are let through, because they are all converted to double below.
    if (!bytes && kind != 'f')
        throw py::type_error("confidence has dtype " + std::string(py::str(confidence.dtype())) +
                             ": use uint8 (0 to 255) or float (0 to 1)");
    if (confidence.ndim() != 2 || other.ndim() < 2 || confidence.shape(0) != other.shape(0) ||
        confidence.shape(1) != other.shape(1))
        throw py::value_error("confidence has shape " + shapeText(confidence) + " but " + otherName +
                              " has shape " + shapeText(other) +
                              ": use an H x W map of the same height and width");
    cv::Mat result(static_cast<int>(confidence.shape(0)), static_cast<int>(confidence.shape(1)), CV_8U);
    if (bytes) {
        const py::array data = contiguousAs<std::uint8_t>(confidence, "confidence");
        // Bytes are taken as they stand, without scaling. A newly created matrix has no gaps
        // between rows, so a single copy fills it.
        std::memcpy(result.data, data.data(), result.total());
        return result;
    }
    // Float confidences take 256 steps: 255 * c rounded half up, in double, so
    // 0 stays invalid, 1 is full confidence and 0.5 becomes 128.
    const py::array data = contiguousAs<double>(confidence, "confidence");
    const double* c = static_cast<const double*>(data.data());
    for (std::size_t i = 0; i < result.total(); ++i) {
        // Written as a negated "inside" test because NaN fails both comparisons and is thereby
        // refused.
        if (!(c[i] >= 0.0 && c[i] <= 1.0))
            throw py::value_error("confidence holds " + py::cast<std::string>(py::str(py::float_(c[i]))) +
                                  ": float confidences must lie in [0, 1] (NaN is none)");
        // 1.0 gives floor(255.5) = 255, so the byte cannot overflow. Small positive values can
        // still become invalid: 0.001 gives floor(0.755) = 0, while 0.002 gives floor(1.01) = 1.
        result.data[i] = static_cast<std::uint8_t>(std::floor(255.0 * c[i] + 0.5));
    }
    return result;
}

std::string readString(const py::handle& value, const char* name)
{
    if (!py::isinstance<py::str>(value))
        throw py::type_error(std::string(name) + " must be a str, not " + typeName(value));
    return py::cast<std::string>(value);
}

void raiseRefusal(const tarsel::InvalidArgument& refusal)
{
    // Maps the library's argument names to the Python keywords. A name without an entry keeps the
    // library's message word for word, so a keyword spelled differently in Python needs a row
    // here.
    static const std::map<std::string, std::string> keywords = {{"featureLevels", "feature_levels"},
                                                                {"intensityLevels", "intensity_levels"},
                                                                {"passes", "iterations"},
                                                                {"guide", "feature"},
                                                                {"channelOrder", "channel_order"},
                                                                {"threads", "n"}};
    const auto keyword = keywords.find(refusal.argument());
    throw py::value_error(keyword == keywords.end() ? std::string(refusal.what())
                                                    : refusal.renamed(keyword->second));
}

bool readBool(const py::handle& value, const char* name)
{
    // True and False are single objects in Python, so comparing the pointer is enough.
    if (PyBool_Check(value.ptr()))
        return value.ptr() == Py_True;
    // numpy's bool is not a subclass of Python's and needs its own test. Integers 0 and 1 pass
    // neither test and are refused.
    if (py::isinstance(value, py::module_::import("numpy").attr("bool_")))
        return py::cast<bool>(py::bool_(py::reinterpret_borrow<py::object>(value)));
    throw py::type_error(std::string(name) + " must be a bool, not " + typeName(value));
}

tarsel::Fill readGrow(const py::handle& value)
{
    if (PyUnicode_Check(value.ptr())) {
        if (readString(value, "grow") == "all")
            return tarsel::Fill::untilFilled;
        throw py::value_error("grow is " + std::string(py::repr(value)) + ": use False, True or \"all\"");
    }
    // The type is tested before readBool is called so that the error can mention "all", which
    // readBool's own text does not.
    if (!PyBool_Check(value.ptr()) && !py::isinstance(value, py::module_::import("numpy").attr("bool_")))
        throw py::type_error("grow must be a bool or \"all\", not " + typeName(value));
    return readBool(value, "grow") ? tarsel::Fill::growing : tarsel::Fill::fixed;
}

} // namespace arguments
