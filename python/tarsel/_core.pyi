# The compiled core. The package's own functions (tarsel.weighted_median_filter
# and the others) are the ones to call: they take more dtypes and give plain
# Python errors for a wrong keyword.
from typing import Literal, Optional, Sequence, Tuple, TypeVar, Union

import numpy as np
import numpy.typing as npt

_Pixel = TypeVar("_Pixel", np.uint8, np.uint16, np.int16, np.float32, np.float64)
_Mask = npt.NDArray[Union[np.bool_, np.uint8]]
_WeightType = Literal["exp", "l0", "inv1", "inv2", "cos", "jac", "off"]

__version__: str

def weighted_median_filter(image: npt.NDArray[_Pixel], feature: Optional[npt.NDArray[np.uint8]] = None, *,
                           radius: int = 10, sigma: float = 25.5, feature_levels: int = 256,
                           intensity_levels: Optional[int] = None, iterations: int = 1,
                           weight: _WeightType = "exp", verbose: bool = False, mask: Optional[_Mask] = None,
                           invalid: Optional[float] = None,
                           channel_order: Literal["rgb", "bgr"] = "rgb",
                           grow: Union[bool, Literal["all"]] = False, fill_only: bool = False,
                           upsample: int = 1,
                           confidence: Optional[npt.NDArray[Union[np.uint8, np.floating]]] = None) -> npt.NDArray[_Pixel]: ...
def quantize_feature(feature: npt.NDArray[np.uint8], *, feature_levels: int = 256, sigma: float = 25.5,
                     weight: _WeightType = "exp",
                     channel_order: Literal["rgb", "bgr"] = "rgb") -> Tuple[npt.NDArray[np.int32], npt.NDArray[np.float32]]: ...
def cut_levels(values: npt.NDArray[np.float32], *, intensity_levels: Optional[int] = None,
               mask: Optional[_Mask] = None) -> Tuple[npt.NDArray[np.int32], npt.NDArray[np.float32]]: ...
def filter_levels(levels: npt.NDArray[np.int32], feature_index: npt.NDArray[np.int32],
                  weights: npt.NDArray[np.float32], *, radius: int = 10, iterations: int = 1,
                  mask: Optional[_Mask] = None, grow: Union[bool, Literal["all"]] = False,
                  fill_only: bool = False,
                  confidence: Optional[npt.NDArray[Union[np.uint8, np.floating]]] = None) -> npt.NDArray[np.int32]: ...
def set_num_threads(n: int) -> None: ...
def get_num_threads() -> int: ...
def run_tool(args: Sequence[str]) -> Tuple[int, str, str]: ...
