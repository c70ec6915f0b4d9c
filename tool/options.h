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

// How the input image is read: as 8-bit colour, or with the depth and channel
// count it is stored with.
enum class InputDepth { eightBit, keep };

// The value of -iv: pixels whose every channel holds it are invalid. With nan
// set, NaN and infinite values mark their pixels instead.
struct InvalidValue {
    bool given = false;
    bool nan = false;
    double value = 0.0;
};

// The value of -g: how holes fill over the passes.
enum class GrowingFill { off, on, untilFilled };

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
    std::string maskPath;
    std::string confidencePath; // -c: a grey image, 0 invalid, 255 full confidence
    InvalidValue invalid;
    InputDepth depth = InputDepth::eightBit;
    bool nIGiven = false; // 16-bit input keeps every value unless -nI asks otherwise
    int threads = 0;      // 0: OpenCV's default, every core
    GrowingFill grow = GrowingFill::off;
    bool fillOnly = false;
    int upsample = 1; // 1: the output has the input's size
    // Keys that are not in the option table, each once, in key order: they are
    // ignored, and the caller says so.
    std::vector<std::string> unknownKeys;
};

// Reads the pairs after the program name (args[0]). A key given twice takes
// its last value; a key without a value is refused. Values are checked here as
// far as they can be without the images.
ToolOptions readOptions(const std::vector<std::string>& args);

// The one line that says an unknown key is ignored (without a newline).
std::string unknownKeyWarning(const std::string& key);

} // namespace tarselTool
