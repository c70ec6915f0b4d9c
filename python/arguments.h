// Readers of the arguments that the compiled core's functions share, each with
// the one set of checks and the one error text that every function gives for
// that argument.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <tarsel/tarsel.h>

#include <opencv2/core.hpp>

#include <string>
#include <utility>

namespace arguments {

// The name of the object's type, as Python shows it.
std::string typeName(const pybind11::handle& object);

// An array's shape as numpy writes it: "(8, 9)", "(9,)".
std::string shapeText(const pybind11::array& A);

// The object as a numpy array, or TypeError naming the argument.
pybind11::array asArray(const pybind11::handle& object, const char* name);

// Python integers of any size (and numpy integers, through __index__); bool and
// float are refused, since True as a radius or 2.5 levels is always a mistake.
// Values beyond long long are clamped, which every caller treats as "too large"
// or "the same filter".
long long readInteger(const pybind11::handle& value, const char* name);

// A count of levels from lowest to INT_MAX.
int readCount(const pybind11::handle& value, const char* name, long long lowest);

// A window radius: 0 or more. A radius beyond the image already makes every
// window the whole image, so any larger one, even beyond 32 bits, is the same
// filter and becomes INT_MAX.
int readRadius(const pybind11::handle& value);

// A pass count as the tool takes it: any 32-bit integer, 0 or less running
// none. A count beyond 32 bits is a mistake, not a wish for 2**31 - 1 passes.
int readIterations(const pybind11::handle& value);

// sigma as the library takes it: a Python float or integer, or a numpy float or
// integer; bool is refused. The rounding to float32 happens here, where a value
// beyond float range becomes infinite and is refused, as is NaN.
float readSigma(const pybind11::handle& value);

// The valid pixels that mask= gives: None, or a bool or uint8 array of the
// height and width of `other` (named otherName in messages), true (non-zero)
// where valid. Returned as a CV_8U copy that the caller may change; empty for
// None.
cv::Mat readMask(const pybind11::handle& maskObject, const pybind11::array& other, const char* otherName);

// The confidence keyword: None, or an H x W uint8 map (0 invalid, 255 full
// confidence), or a float map in [0, 1], taken as round(255 * c) with halves
// rounded up; a float outside [0, 1] or NaN is a ValueError.
cv::Mat readConfidence(const pybind11::handle& confidenceObject, const pybind11::array& other,
                       const char* otherName);

// grow=: False (every pass the same mask), True (growing) or "all" (growing
// until no hole can fill).
tarsel::Fill readGrow(const pybind11::handle& value);

// A bool argument (a Python or numpy bool), or TypeError naming the argument.
bool readBool(const pybind11::handle& value, const char* name);

// A str argument (weight=), or TypeError naming the argument.
std::string readString(const pybind11::handle& value, const char* name);

// The array C-contiguous in native byte order, as T (a copy only where that
// is needed). pybind11's ensure() drops numpy's error when the copy fails, so
// numpy is asked again to raise it: MemoryError for a copy that does not fit,
// never a null array.
template <typename T> pybind11::array contiguousAs(const pybind11::array& A, const char* name)
{
    namespace py = pybind11;
    py::array result = py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(A);
    if (result)
        return result;
    py::module_::import("numpy").attr("ascontiguousarray")(A, py::dtype::of<T>());
    throw py::value_error(std::string(name) + " cannot be copied into a C-contiguous array");
}

// The library's refusal of one argument as ValueError, in Python's spelling
// of that argument (feature_levels, not featureLevels).
[[noreturn]] void raiseRefusal(const tarsel::InvalidArgument& refusal);

// Runs a call of the library, its refusals of one argument raised as
// raiseRefusal raises them (every other std::invalid_argument becomes
// ValueError on its own).
template <class Call> auto libraryCall(Call call) -> decltype(call())
{
    try {
        return call();
    } catch (const tarsel::InvalidArgument& refusal) {
        raiseRefusal(refusal);
    }
}

} // namespace arguments
