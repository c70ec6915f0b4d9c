// The tool's flow: options, load, filter, write. It is the whole of the
// command-line tool, callable in the same process: it never exits, it reports
// through its return status and its console and error lines.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace tarselTool {

// Exit statuses.
constexpr int kOk = 0;
constexpr int kFailed = 1;

// Where a run prints, and what it may change in the process. The console gets
// the usage text and the pass lines, the error stream the one line that names
// a failure. A caller that wants a run quiet passes a stream that discards.
struct ToolSettings {
    std::FILE* console = stdout;
    std::FILE* errors = stderr;
    // Whether the run may install handlers for interrupting signals (to remove
    // a partly written output). The tool's own main allows it; a library
    // caller, which owns the process's signals, does not.
    bool handleSignals = false;
    // Whether the images that the tool's decoders write may take huge pages
    // (hugePageAllocator.h): the tool's own main allows it, a library caller,
    // which owns the process's memory, does not.
    bool hugePages = false;
};

// Runs the tool on args as argv would hold them (args[0] is the program name,
// all UTF-8) and returns the exit status.
int runTool(const std::vector<std::string>& args, const ToolSettings& settings = ToolSettings());

} // namespace tarselTool
