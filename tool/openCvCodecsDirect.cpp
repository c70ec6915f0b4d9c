// The codecs for a binary that links imgcodecs itself: the Python module, the
// tests, and the tool on Windows.
#include "openCvCodecs.h"

namespace tarselTool {

const OpenCvCodecs& openCvCodecs()
{
    return linkedOpenCvCodecs();
}

} // namespace tarselTool
