// The command-line tool's whole flow, run in this process.
#pragma once

#include <pybind11/pybind11.h>

// Adds run_tool to the module.
void addToolFunctions(pybind11::module_& m);
