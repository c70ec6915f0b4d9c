// tarsel: the command-line tool. Hands its arguments to the flow in cli.cpp,
// which reads the key and value pairs, loads the input and feature images,
// filters them with weightedMedianFilter and writes the result.
#include "cli.h"

#include <string>
#include <vector>

int main(int argc, char** argv)
{
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i)
        args.emplace_back(argv[i] ? argv[i] : "");
    tarselTool::ToolSettings settings;
    settings.handleSignals = true;
    return tarselTool::runTool(args, settings);
}
