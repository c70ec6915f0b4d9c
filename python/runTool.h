// The command-line tool's whole flow, run in this process.
#pragma once

#include <pybind11/pybind11.h>

// Adds run_tool to the module.
void addToolFunctions(pybind11::module_& m);

// Lowers OpenCV's thread count to the threads that have room to start under a
// limit on the address space (the tool's platform layer measures it): at
// import, and whenever set_num_threads sets the count.
void keepThreadsWithinRoom();
