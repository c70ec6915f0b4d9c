// The codecs for the executable on POSIX systems: the module built beside it
// (TARSEL_CODECS_MODULE, the module's file name), loaded on the first call.
#ifndef _WIN32

#include "openCvCodecs.h"
#include "platform.h"

#include <stdexcept>

namespace tarselTool {

namespace {

const OpenCvCodecs* loadCodecs()
{
    const std::string path = platform::besideProgram(TARSEL_CODECS_MODULE);
    std::string error;
    using Table = const OpenCvCodecs* (*)();
    const auto table = reinterpret_cast<Table>(platform::librarySymbol(path, "tarselOpenCvCodecs", error));
    // The loader's reason may start with the path again.
    if (error.compare(0, path.size() + 2, path + ": ") == 0)
        error.erase(0, path.size() + 2);
    if (!table)
        throw std::runtime_error("cannot load OpenCV's image codecs from \"" + path + "\": " + error);
    const OpenCvCodecs* codecs = table();
    if (!codecs || codecs->version != kOpenCvCodecsVersion)
        throw std::runtime_error("cannot load OpenCV's image codecs from \"" + path +
                                 "\": it belongs to another build of tarsel");
    return codecs;
}

} // namespace

const OpenCvCodecs& openCvCodecs()
{
    // A load that throws is tried again on the next call.
    static const OpenCvCodecs* const codecs = loadCodecs();
    return *codecs;
}

} // namespace tarselTool

#endif
