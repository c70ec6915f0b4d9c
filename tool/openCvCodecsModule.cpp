// The module that the executable loads for OpenCV's codecs: imgcodecs and all
// it pulls in come with it. Its one symbol, in C linkage, is the table.
#include "openCvCodecs.h"

extern "C" const tarselTool::OpenCvCodecs* tarselOpenCvCodecs()
{
    return &tarselTool::linkedOpenCvCodecs();
}
