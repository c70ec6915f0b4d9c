// Fixtures shared by the test files: random images, a fresh folder for each
// test, and running the tool as a separate process.
#pragma once

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testSupport {

// Uniform bytes (or values 0..255 of any depth) from a fixed seed.
inline cv::Mat randomImage(int rows, int cols, int type, unsigned seed)
{
    cv::Mat m(rows, cols, type);
    cv::RNG rng(seed);
    rng.fill(m, cv::RNG::UNIFORM, 0, 256);
    return m;
}

// A test with a folder of its own, made empty before the test in the system's
// temporary folder (named prefix-XXXXXX) and removed with everything in it
// after.
class FolderTest : public ::testing::Test {
  protected:
    explicit FolderTest(const char* prefix) : prefix_(prefix) {}
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / (prefix_ + "-XXXXXX")).string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override
    {
        if (!dir.empty())
            std::filesystem::remove_all(dir);
    }

    std::filesystem::path dir;

  private:
    std::string prefix_;
};

inline std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct RunResult {
    int status = -1; // exit status; -1 when the process did not exit normally
    std::string out;
    std::string err;
};

// Runs the tool in folder with the given arguments (passed as they are, no
// shell), capturing standard output, standard error and the exit status. The
// capture files are removed before it returns. A non-zero addressSpace limits
// the tool's address space to that many bytes (RLIMIT_AS, as ulimit -v sets it).
// binary, where given, runs in place of the built tool.
inline RunResult runTool(const std::filesystem::path& folder, const std::vector<std::string>& args,
                         std::uint64_t addressSpace = 0, const std::string& binary = TARSEL_BINARY)
{
    const std::filesystem::path outPath = folder / ".stdout", errPath = folder / ".stderr";
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(binary.c_str()));
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 || chdir(folder.c_str()) != 0)
            _exit(127);
        const rlimit limit{static_cast<rlim_t>(addressSpace), static_cast<rlim_t>(addressSpace)};
        if (addressSpace != 0 && setrlimit(RLIMIT_AS, &limit) != 0)
            _exit(127);
        execv(argv[0], argv.data());
        _exit(127);
    }
    RunResult result;
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(wstatus))
        result.status = WEXITSTATUS(wstatus);
    result.out = readFile(outPath);
    result.err = readFile(errPath);
    std::filesystem::remove(outPath);
    std::filesystem::remove(errPath);
    return result;
}

} // namespace testSupport
