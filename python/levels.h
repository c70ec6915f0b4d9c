// The two steps of the filter that tarsel.dask runs apart: the guide's feature
// levels with their weight table, and the passes over intensity levels.
#pragma once

#include <pybind11/pybind11.h>

// Adds quantize_feature and filter_levels to the module.
void addLevelFunctions(pybind11::module_& m);
