// The tool's flow run in-process inside a sandbox folder: the current folder
// of the fuzz process is a fresh temporary folder holding small fixtures, and
// after each run everything in it is put back as it was.
#pragma once

#include "cli.h"
#include "fuzzSupport.h"
#include "options.h"

#include <opencv2/imgcodecs.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace toolSandbox {

namespace fs = std::filesystem;

struct Run {
    int status = -1;
    std::string out; // the console
    std::string err; // the error stream
};

// Runs the flow with both streams captured in memory, signals left alone.
inline Run run(const std::vector<std::string>& args)
{
    Run result;
    char* outText = nullptr;
    char* errText = nullptr;
    std::size_t outSize = 0, errSize = 0;
    std::FILE* out = open_memstream(&outText, &outSize);
    std::FILE* err = open_memstream(&errText, &errSize);
    tarselTool::ToolSettings settings;
    settings.console = out;
    settings.errors = err;
    settings.handleSignals = false;
    result.status = tarselTool::runTool(args, settings);
    std::fclose(out);
    std::fclose(err);
    result.out.assign(outText, outSize);
    result.err.assign(errText, errSize);
    std::free(outText);
    std::free(errText);
    return result;
}

inline std::string usageText()
{
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&text, &size);
    tarselTool::printUsage(out, "tarsel");
    std::fclose(out);
    std::string usage(text, size);
    std::free(text);
    return usage;
}

inline std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const fs::path& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Every entry of the folder by relative path: a file's bytes, or "/" for a folder.
using Snapshot = std::map<std::string, std::string>;

inline Snapshot snapshot()
{
    Snapshot s;
    for (const auto& entry : fs::recursive_directory_iterator("."))
        s[entry.path().lexically_relative(".").string()] =
            entry.is_directory() ? std::string("/") : readFile(entry.path());
    return s;
}

// The entries that differ between two snapshots, new and removed ones included.
inline std::vector<std::string> changes(const Snapshot& before, const Snapshot& after)
{
    std::vector<std::string> changed;
    for (const auto& [path, bytes] : after) {
        const auto was = before.find(path);
        if (was == before.end() || was->second != bytes)
            changed.push_back(path);
    }
    for (const auto& [path, bytes] : before)
        if (after.find(path) == after.end())
            changed.push_back(path);
    return changed;
}

// Puts the folder back to the snapshot.
inline void restore(const Snapshot& fixtures)
{
    const Snapshot now = snapshot();
    for (const auto& [path, bytes] : now)
        if (fixtures.find(path) == fixtures.end())
            fs::remove_all(path);
    for (const auto& [path, bytes] : fixtures) {
        if (bytes == "/")
            fs::create_directories(path);
        else if (const auto it = now.find(path); it == now.end() || it->second != bytes)
            writeFile(path, bytes);
    }
}

// A fresh temporary folder, removed when the process ends. Runs enter it and
// leave it again (Inside), so that paths given to libFuzzer keep their meaning.
inline const std::string& freshFolder(const char* name)
{
    static std::string folder;
    if (folder.empty()) {
        std::string pattern = (fs::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
        if (!mkdtemp(pattern.data()))
            fuzzSupport::finding("cannot make the sandbox folder");
        folder = pattern;
        fuzzSupport::homeFolder() = open(".", O_RDONLY | O_DIRECTORY);
        std::atexit([] { fs::remove_all(folder); });
    }
    return folder;
}

class Inside {
  public:
    explicit Inside(const std::string& folder) { fs::current_path(folder); }
    ~Inside()
    {
        if (fchdir(fuzzSupport::homeFolder()) != 0)
            fuzzSupport::finding("cannot return to the starting folder");
    }
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;
};

// The outcome every run must have, whatever its arguments: status 0 or 1; a
// failure names itself in complete lines on the error stream and, where it is
// an invalid input, ends the console with the usage text; and a failure
// changes no file (no partial output, no temporary file left).
inline void checkOutcome(const Run& r, const std::vector<std::string>& changed)
{
    FUZZ_EXPECT(r.status == 0 || r.status == 1, "an exit status other than 0 and 1");
    FUZZ_EXPECT(r.err.empty() || r.err.back() == '\n', "the error stream ends inside a line");
    FUZZ_EXPECT(r.err.find("\n\n") == std::string::npos && (r.err.empty() || r.err[0] != '\n'),
                "an empty line on the error stream");
    if (r.status == 1) {
        FUZZ_EXPECT(!r.err.empty(), "a failure with nothing on the error stream");
        FUZZ_EXPECT(changed.empty(), "a failed run changed, created or removed a file");
        if (r.out.find("Invalid input.") != std::string::npos) {
            static const std::string usage = usageText();
            FUZZ_EXPECT(r.out.size() >= usage.size() &&
                            r.out.compare(r.out.size() - usage.size(), usage.size(), usage) == 0,
                        "\"Invalid input.\" without the usage text after it");
        }
    }
}

} // namespace toolSandbox
