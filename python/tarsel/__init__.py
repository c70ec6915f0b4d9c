"""tarsel: a joint weighted median filter for numpy arrays.

weighted_median_filter filters one image in this process. tarsel.batch filters
many image files on a Dask cluster (also as ``python3 -m tarsel batch``), and
tarsel.dask filters one dask.array image too large for one machine, stripe by
stripe, with the result of one call.
"""
from __future__ import annotations

import math
import operator
import os
from typing import Literal, Optional, Tuple, TypeVar, Union

import numpy as np
import numpy.typing as npt

from . import _core
from ._core import __version__

# The dtypes an image may have; the result has the image's.
Pixel = TypeVar("Pixel", np.uint8, np.uint16, np.int16, np.int32, np.uint32, np.int64, np.uint64, np.float32,
                np.float64)
Mask = npt.NDArray[Union[np.bool_, np.uint8]]
WeightType = Literal["exp", "l0", "inv1", "inv2", "cos", "jac", "off"]

# Integers wider than 16 bits (PIL gives 16-bit PNGs as int32) are filtered as
# the 16-bit data their values fit. Narrowing and widening back are both exact,
# so the result is the 16-bit result value for value. uint16 comes first: a
# map of 0..32767 fits both, and the two give the same result.
_SIXTEEN_BITS = ((np.uint16, 0, 65535), (np.int16, -32768, 32767))
_RANGES_TEXT = "0..65535 or -32768..32767"

def _is_wide_integer(image):
    return isinstance(image, np.ndarray) and image.dtype.kind in "iu" and image.dtype.itemsize > 2


def _wide_invalid(invalid, dtype, narrow):
    """invalid= for an image of the wide integer dtype whose values all fit
    narrow: compared in dtype, as numpy compares, so a value dtype holds but
    narrow does not matches no pixel."""
    if invalid is None or isinstance(invalid, (bool, str, bytes)):
        return invalid  # the core's own checks name these
    try:
        value = operator.index(invalid)
    except TypeError:
        try:
            number = float(invalid)
        except (TypeError, ValueError):
            return invalid
        if number != number:
            raise ValueError("invalid is nan, which no %s pixel can hold: nan marks NaN and infinite float "
                             "pixels" % dtype) from None
        if math.isinf(number) or number != int(number):
            raise ValueError("invalid is %r, which no %s pixel can hold" % (invalid, dtype)) from None
        value = int(number)
    limits = np.iinfo(dtype)
    if not limits.min <= value <= limits.max:
        raise ValueError("invalid is %r, which no %s pixel can hold" % (invalid, dtype))
    limits = np.iinfo(narrow)
    return value if limits.min <= value <= limits.max else None


def _narrowed(image, invalid, marked):
    """The image as uint16 or int16 data, and invalid= for it."""
    data = np.asarray(image)
    dtype = data.dtype.newbyteorder("=")
    if data.size == 0:
        return data.astype(np.uint16), _wide_invalid(invalid, dtype, np.uint16)
    lowest, highest = int(data.min()), int(data.max())
    for narrow, low, high in _SIXTEEN_BITS:
        if low <= lowest and highest <= high:
            break
    else:
        message = ("image holds values from %d to %d: %s images are filtered as 16-bit data, so every value "
                   "must lie within %s" % (lowest, highest, dtype, _RANGES_TEXT))
        if marked:
            message += " (invalid pixels too: give them a value within the range)"
        raise ValueError(message)
    return data.astype(narrow), _wide_invalid(invalid, dtype, narrow)


def weighted_median_filter(image: npt.NDArray[Pixel], feature: Optional[npt.NDArray[np.uint8]] = None, *,
                           radius: int = 10, sigma: float = 25.5, feature_levels: int = 256,
                           intensity_levels: Optional[int] = None, iterations: int = 1,
                           weight: WeightType = "exp", verbose: bool = False, mask: Optional[Mask] = None,
                           invalid: Optional[float] = None,
                           channel_order: Literal["rgb", "bgr"] = "rgb",
                           grow: Union[bool, Literal["all"]] = False, fill_only: bool = False,
                           upsample: int = 1,
                           confidence: Optional[npt.NDArray[Union[np.uint8, np.floating]]] = None) -> npt.NDArray[Pixel]:
    wide = _is_wide_integer(image)
    if wide:
        dtype = image.dtype.newbyteorder("=")
        image, invalid = _narrowed(image, invalid,
                                   marked=invalid is not None or mask is not None or confidence is not None)
    result = _core.weighted_median_filter(image, feature, radius=radius, sigma=sigma, feature_levels=feature_levels,
                                          intensity_levels=intensity_levels, iterations=iterations, weight=weight,
                                          verbose=verbose, mask=mask, invalid=invalid, channel_order=channel_order,
                                          grow=grow, fill_only=fill_only, upsample=upsample, confidence=confidence)
    return result.astype(dtype) if wide else result


def quantize_feature(feature: npt.NDArray[np.uint8], *, feature_levels: int = 256, sigma: float = 25.5,
                     weight: WeightType = "exp",
                     channel_order: Literal["rgb", "bgr"] = "rgb") -> Tuple[npt.NDArray[np.int32], npt.NDArray[np.float32]]:
    return _core.quantize_feature(feature, feature_levels=feature_levels, sigma=sigma, weight=weight,
                                  channel_order=channel_order)


def cut_levels(values: npt.NDArray[np.float32], *, intensity_levels: Optional[int] = None,
               mask: Optional[Mask] = None) -> Tuple[npt.NDArray[np.int32], npt.NDArray[np.float32]]:
    return _core.cut_levels(values, intensity_levels=intensity_levels, mask=mask)


def filter_levels(levels: npt.NDArray[np.int32], feature_index: npt.NDArray[np.int32],
                  weights: npt.NDArray[np.float32], *, radius: int = 10, iterations: int = 1,
                  mask: Optional[Mask] = None, grow: Union[bool, Literal["all"]] = False,
                  fill_only: bool = False,
                  confidence: Optional[npt.NDArray[Union[np.uint8, np.floating]]] = None) -> npt.NDArray[np.int32]:
    return _core.filter_levels(levels, feature_index, weights, radius=radius, iterations=iterations, mask=mask,
                               grow=grow, fill_only=fill_only, confidence=confidence)


def _cores():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


# Python functions, unlike the compiled ones, pickle by name, so they can be
# sent to Dask workers: client.run(tarsel.set_num_threads, 2).
def set_num_threads(n: int) -> None:
    """Sets the number of worker threads the filter (and OpenCV) may use.

    1 or 0 runs everything on the calling thread, and get_num_threads() then
    returns 1. A count above the cores this process may run on is lowered to
    them, as the tool's -j is. A negative n restores the default, one thread
    per core. Under a limit on the address space (ulimit -v) the count is
    lowered to the threads that have room to start. Raises TypeError when n
    is not an integer.
    """
    if isinstance(n, bool) or not hasattr(type(n), "__index__"):
        raise TypeError("n must be an integer, not %s" % type(n).__name__)
    n = operator.index(n)
    _core.set_num_threads(-1 if n < 0 else min(max(n, 1), _cores()))


def get_num_threads() -> int:
    """Returns the number of worker threads the filter (and OpenCV) may use:
    1 when everything runs on the calling thread."""
    return _core.get_num_threads()


def _core_doc(function):
    # The compiled functions' docs start with the signature line that pybind11
    # reads; the wrappers carry the real signature themselves.
    return function.__doc__.split("--\n\n", 1)[-1]


weighted_median_filter.__doc__ = _core_doc(_core.weighted_median_filter) + """
int32, uint32, int64 and uint64 images are filtered as 16-bit data: every
value must lie within 0..65535 (filtered as uint16) or within -32768..32767
(as int16), invalid pixels included, and the result has the image's dtype.
invalid is compared in the image's dtype, so a value the dtype holds but
16 bits do not matches no pixel.
"""
quantize_feature.__doc__ = _core_doc(_core.quantize_feature)
filter_levels.__doc__ = _core_doc(_core.filter_levels)
cut_levels.__doc__ = _core_doc(_core.cut_levels)

__all__ = [
    "weighted_median_filter",
    "set_num_threads",
    "get_num_threads",
    "quantize_feature",
    "filter_levels",
    "cut_levels",
]
