"""tarsel: a joint weighted median filter for numpy arrays.

weighted_median_filter filters one image in this process. tarsel.batch filters
many image files on a Dask cluster (also as ``python3 -m tarsel batch``), and
tarsel.dask filters one dask.array image too large for one machine, stripe by
stripe, with the result of one call.
"""
from . import _core
from ._core import __version__, filter_levels, quantize_feature, weighted_median_filter


# Python functions, unlike the compiled ones, pickle by name, so they can be
# sent to Dask workers: client.run(tarsel.set_num_threads, 2).
def set_num_threads(n):
    return _core.set_num_threads(n)


def get_num_threads():
    return _core.get_num_threads()


set_num_threads.__doc__ = _core.set_num_threads.__doc__.split("--\n\n", 1)[-1]
get_num_threads.__doc__ = _core.get_num_threads.__doc__.split("--\n\n", 1)[-1]

__all__ = [
    "weighted_median_filter",
    "set_num_threads",
    "get_num_threads",
    "quantize_feature",
    "filter_levels",
]
