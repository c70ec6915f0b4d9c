/*
 * Turns the argument list into a ToolOptions. readOptions collects the pairs in a map, then looks
 * up one key after another and converts its text, through the number readers where a number is
 * due; text they refuse ends the reading with an InvalidInput that names the key. The option table
 * does not drive that reading: it feeds the usage text and decides which keys count as known. A
 * new option therefore needs a table row and a block in readOptions.
 */
#include "options.h"

#include <opencv2/core/utility.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>

namespace tarselTool {

// The table is built on the first call and lives until the program ends, so callers may keep the
// reference and the key pointers in it.
const std::vector<OptionRow>& optionTable()
{
    static const std::vector<OptionRow> rows = {
        {"-i", "input image path"},
        {"-f", "feature image path"},
        {"-o", "output image path"},
        {"-r", "radius"},
        {"-si", "range sigma [0,255]"},
        {"-nF", "feature level"},
        {"-nI", "intensity level"},
        {"-t", "iteration"},
        {"-w", "weight type: exp/inv1/inv2/l0/cos/jac/off"},
        {"-m", "mask image path (non-zero = valid)"},
        {"-iv", "invalid pixel value (a number, or nan)"},
        {"-c", "confidence image path (grey: 0 = invalid, 255 = full; each vote counts by it)"},
        {"-d", "input depth: 8/keep"},
        {"-j", "worker threads"},
        {"-g", "growing fill: 0/1/all (1: each pass takes the pixels filled before it as valid; all: "
               "also stop once no hole can fill, after at most -t passes)"},
        {"-fo", "fill only: 0/1 (1: valid pixels keep their values)"},
        {"-up", "upsampling factor: the feature image is this many times the input's width and height"},
    };
    return rows;
}

void printUsage(std::FILE* out, const std::string& programName)
{
    const char* name = programName.c_str();
    std::fprintf(out, "\nUsage:\n\t %s -option1 value1 -option2 value2 ...\n\n", name);
    for (const OptionRow& row : optionTable())
        std::fprintf(out, "\t %s %s\n", row.key, row.description);
    std::fprintf(out, "\nExample:\n\t %s -i input.png -r 10", name);
    std::fprintf(out, "\n");
    // Flushed so that the usage text is out before the caller writes to another stream.
    std::fflush(out);
}

// Reads digits by hand to catch overflow: "12abc" gives 12 and "abc" gives 0, but "2147483648"
// throws.
int parseInt(const std::string& key, const std::string& text)
{
    std::size_t pos = 0;
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos])))
        ++pos;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-'))
        negative = text[pos++] == '-';
    long long value = 0;
    // The largest magnitude allowed: 2147483648 after a minus sign, 2147483647 otherwise. The
    // minimum is widened before it is negated, since its negation does not fit an int.
    const long long limit =
        negative ? -static_cast<long long>(std::numeric_limits<int>::min()) : std::numeric_limits<int>::max();
    for (; pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos])); ++pos) {
        // Checked after each digit, so value never exceeds ten times the limit plus 9 and a digit
        // string of any length cannot overflow the long long.
        value = value * 10 + (text[pos] - '0');
        if (value > limit)
            throw InvalidInput(key + " value \"" + text + "\" is outside the 32-bit integer range");
    }
    return static_cast<int>(negative ? -value : value);
}

float parseFloat(const std::string& key, const std::string& text)
{
    // The double is kept beside the float to tell two refusals apart: "1e400" is already infinite
    // as a double, while "1e39" is finite and becomes infinite only as a float.
    const double value = std::strtod(text.c_str(), nullptr);
    const float rounded = static_cast<float>(value);
    if (!std::isfinite(value))
        throw InvalidInput(key + " value \"" + text + "\" is not a finite number");
    if (!std::isfinite(rounded))
        throw InvalidInput(key + " value \"" + text +
                           "\" lies outside the range of a float (magnitudes up to about 3.4e38)");
    return rounded;
}

namespace {

// Matches the whole text in any letter case. Other spellings that strtod knows, such as "-nan",
// fall through to the finite check in parseInvalidValue and are refused.
bool isNanText(const std::string& text)
{
    std::string lower;
    for (const char c : text)
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower == "nan";
}

// A number as a whole (no trailing text: an invalid value that is read wrongly
// would silently mark the wrong pixels), or nan.
InvalidValue parseInvalidValue(const std::string& text)
{
    InvalidValue invalid;
    invalid.given = true;
    if (isNanText(text)) {
        invalid.nan = true;
        return invalid;
    }
    char* end = nullptr;
    invalid.value = std::strtod(text.c_str(), &end);
    // Blanks after the number are allowed: "12 " passes, while "12px" stops at the p and is
    // refused.
    while (end && *end && std::isspace(static_cast<unsigned char>(*end)))
        ++end;
    if (text.empty() || end == text.c_str() || *end != '\0' || !std::isfinite(invalid.value))
        throw InvalidInput("-iv value \"" + text + "\" is not a number: give a finite number, or nan");
    return invalid;
}

// The key of the table that differs from key only in letter case, if any.
std::string knownKeyIgnoringCase(const std::string& key)
{
    for (const OptionRow& row : optionTable()) {
        const std::string known = row.key;
        // The sizes are compared first because std::equal reads as many characters of key as known
        // has.
        if (known.size() == key.size() &&
            std::equal(known.begin(), known.end(), key.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) ==
                       std::tolower(static_cast<unsigned char>(b));
            }))
            return known;
    }
    return std::string();
}

} // namespace

// For "-R" the line ends with the hint "did you mean -r?"; a key that matches no row even without
// regard to case gets no hint.
std::string unknownKeyWarning(const std::string& key)
{
    // A key may hold line breaks; the notice stays one line, as every message does.
    std::string shown = key;
    for (char& c : shown)
        if (c == '\n' || c == '\r')
            c = ' ';
    std::string line = "tarsel: ignoring the unknown option \"" + shown + "\"";
    const std::string known = knownKeyIgnoringCase(key);
    if (!known.empty())
        line += " (options are case-sensitive: did you mean " + known + "?)";
    return line;
}

ToolOptions readOptions(const std::vector<std::string>& args)
{
    const std::size_t argc = args.size();
    // args[0] is the program name, so a well-formed list has an odd size: four entries leave three
    // after the name, and one lacks its partner. An empty list skips the test, where argc - 1
    // would wrap around, and yields the defaults.
    if (argc >= 1 && (argc - 1) % 2 != 0)
        throw InvalidInput("the option \"" + args[argc - 1] +
                           "\" has no value: keys and values come in pairs, as in -r 5");

    std::map<std::string, std::string> pairs;
    // Pairing goes by position alone, so a value may start with a dash, as in -iv -1. Assignment
    // lets a repeated key overwrite its earlier value.
    for (std::size_t i = 1; i + 1 < argc; i += 2)
        pairs[args[i]] = args[i + 1];
    // Null means the key was not given, and the field then keeps its default. The pointers lead
    // into the map, which must not change while they are in use.
    auto value = [&](const char* key) -> const std::string* {
        const auto found = pairs.find(key);
        return found == pairs.end() ? nullptr : &found->second;
    };

    ToolOptions options;
    if (const std::string* v = value("-i"))
        options.inputPath = *v;
    if (const std::string* v = value("-f"))
        options.featurePath = *v;
    if (const std::string* v = value("-o"))
        options.outputPath = *v;
    if (const std::string* v = value("-r"))
        options.r = parseInt("-r", *v);
    if (const std::string* v = value("-si"))
        options.sigma = parseFloat("-si", *v);
    if (const std::string* v = value("-nF"))
        options.nF = parseInt("-nF", *v);
    if (const std::string* v = value("-nI"))
        options.nI = parseInt("-nI", *v);
    if (const std::string* v = value("-t"))
        options.iter = parseInt("-t", *v);
    if (const std::string* v = value("-w"))
        options.weightType = *v;
    if (const std::string* v = value("-m"))
        options.maskPath = *v;
    if (const std::string* v = value("-c"))
        options.confidencePath = *v;
    if (const std::string* v = value("-iv"))
        options.invalid = parseInvalidValue(*v);
    if (const std::string* v = value("-d")) {
        if (*v == "8")
            options.depth = InputDepth::eightBit;
        else if (*v == "keep")
            options.depth = InputDepth::keep;
        else
            throw InvalidInput("-d value \"" + *v + "\" is none of 8 and keep");
    }
    // Recorded separately because an explicit -nI 256 leaves nI equal to its default.
    options.nIGiven = value("-nI") != nullptr;
    if (const std::string* v = value("-j")) {
        options.threads = parseInt("-j", *v);
        // Tested before the cap below, which would let 0 through, and 0 means OpenCV's default.
        // Text without digits reads as 0 and is refused here too.
        if (options.threads < 1)
            throw InvalidInput("-j value \"" + *v + "\" asks for " + std::to_string(options.threads) +
                               " worker threads: use 1 or more");
        // More workers than cores gain nothing, and OpenCV's pool warns about them.
        options.threads = std::min(options.threads, std::max(1, cv::getNumberOfCPUs()));
    }

    if (const std::string* v = value("-g")) {
        if (*v == "0")
            options.grow = GrowingFill::off;
        else if (*v == "1")
            options.grow = GrowingFill::on;
        else if (*v == "all")
            options.grow = GrowingFill::untilFilled;
        else
            throw InvalidInput("-g value \"" + *v + "\" is none of 0, 1 and all");
    }
    if (const std::string* v = value("-fo")) {
        // Compared as text, since parseInt would also accept "1x".
        if (*v != "0" && *v != "1")
            throw InvalidInput("-fo value \"" + *v + "\" is none of 0 and 1");
        options.fillOnly = *v == "1";
    }
    if (const std::string* v = value("-up")) {
        options.upsample = parseInt("-up", *v);
        if (options.upsample < 1)
            throw InvalidInput("-up value \"" + *v + "\" is not a factor: use 2 or more (1: none)");
    }

    // Walking the map gives each unknown key once and in sorted order. The match is exact, so "-R"
    // lands here and its value is never used.
    for (const auto& pair : pairs) {
        const bool known = std::any_of(optionTable().begin(), optionTable().end(),
                                       [&](const OptionRow& row) { return pair.first == row.key; });
        if (!known)
            options.unknownKeys.push_back(pair.first);
    }
    return options;
}

} // namespace tarselTool
