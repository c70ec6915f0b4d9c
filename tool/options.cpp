#include "options.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>

namespace tarselTool {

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
    std::fflush(out);
}

int parseInt(const std::string& key, const std::string& text)
{
    std::size_t pos = 0;
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos])))
        ++pos;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-'))
        negative = text[pos++] == '-';
    long long value = 0;
    const long long limit =
        negative ? -static_cast<long long>(std::numeric_limits<int>::min()) : std::numeric_limits<int>::max();
    for (; pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos])); ++pos) {
        value = value * 10 + (text[pos] - '0');
        if (value > limit)
            throw InvalidInput(key + " value \"" + text + "\" is outside the 32-bit integer range");
    }
    return static_cast<int>(negative ? -value : value);
}

float parseFloat(const std::string& key, const std::string& text)
{
    const double value = std::strtod(text.c_str(), nullptr);
    const float rounded = static_cast<float>(value);
    if (!std::isfinite(value) || !std::isfinite(rounded))
        throw InvalidInput(key + " value \"" + text + "\" is not a finite number");
    return rounded;
}

ToolOptions readOptions(const std::vector<std::string>& args)
{
    const std::size_t argc = args.size();
    if (argc >= 1 && (argc - 1) % 2 != 0)
        throw InvalidInput("the option \"" + args[argc - 1] + "\" has no value");

    std::map<std::string, std::string> pairs;
    for (std::size_t i = 1; i + 1 < argc; i += 2)
        pairs[args[i]] = args[i + 1];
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
    return options;
}

} // namespace tarselTool
