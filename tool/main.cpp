// tarsel: the command-line tool. Hands its arguments to the flow in cli.cpp,
// which reads the key and value pairs, loads the input and feature images,
// filters them with weightedMedianFilter and writes the result.
#include "cli.h"
#include "platform.h"

int main(int argc, char** argv)
{
    tarselTool::ToolSettings settings;
    settings.handleSignals = true;
    settings.hugePages = true;
    return tarselTool::runTool(tarselTool::platform::utf8Arguments(argc, argv), settings);
}
