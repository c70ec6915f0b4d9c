// The tool's command line: the option table and usage text, reading the key and
// value pairs, and the number readers for their values.
#pragma once

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarselTool {

// A refusal of the command line or its images: "Invalid input." and the usage
// text on the console, the reason on the error stream.
struct InvalidInput : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct OptionRow {
    const char* key;
    const char* description;
};

// The keys in the order of the usage text and of reading them.
const std::vector<OptionRow>& optionTable();

void printUsage(std::FILE* out, const std::string& programName);

// atoi's reading (leading blanks, a sign, the digits up to the first other
// character, 0 without digits), but a value outside the 32-bit range is refused.
int parseInt(const std::string& key, const std::string& text);

// atof's reading, rounded to float; NaN, infinity and values beyond the float
// range are refused.
float parseFloat(const std::string& key, const std::string& text);

// What a run is asked to do, with the defaults of a key that is not given.
struct ToolOptions {
    std::string inputPath;
    std::string featurePath;
    std::string outputPath;
    int r = 10;
    float sigma = 25.5f;
    int nF = 256;
    int nI = 256;
    int iter = 1;
    std::string weightType = "exp";
};

// Reads the pairs after the program name (args[0]). A key given twice takes
// its last value; a key without a value is refused.
ToolOptions readOptions(const std::vector<std::string>& args);

} // namespace tarselTool
