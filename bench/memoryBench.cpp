// The memory estimate against the tool's real peaks: each case writes an image,
// runs the built tool on it as a child process, takes the child's maximum
// resident size (what /usr/bin/time -v reports), and prints it beside
// tarsel::memoryEstimate for the same size, type and options. The estimate is
// fitted to these peaks and must meet or exceed every one of them; the run
// exits 1 where it does not. It takes a few minutes:
//   tarsel_bench_memory [side in pixels ...]   (default 2000 and 3000)
#include <tarsel/tarsel.h>

#include <opencv2/imgcodecs.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct Case {
    const char* name;
    int type;
    const char* extension; // of the input; float data goes through TIFF
    std::vector<std::string> args;
    bool keep;    // -d keep: the stored type is filtered
    int threads;  // -j
    bool off;     // -w off
    int levels;   // -nI, 0 for the default
    bool invalid; // -iv 0
};

// The child's peak resident size in bytes, or 0 when it failed.
std::uint64_t peakOf(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        std::freopen("/dev/null", "w", stdout);
        std::freopen("/dev/null", "w", stderr); // the tool's notices, such as -iv without -f
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return 0;
    return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<int> sides;
    for (int i = 1; i < argc; ++i)
        sides.push_back(std::atoi(argv[i]));
    if (sides.empty())
        sides = {2000, 3000};
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "tarsel-memory-bench";
    std::filesystem::create_directories(dir);

    const Case cases[] = {
        {"8-bit colour", CV_8UC3, ".png", {}, false, 15, false, 0, false},
        {"8-bit colour, plain", CV_8UC3, ".png", {}, false, 1, true, 0, false},
        {"16-bit grey, exact", CV_16UC1, ".png", {}, true, 15, false, 0, false},
        {"16-bit grey, exact, one worker", CV_16UC1, ".png", {}, true, 1, false, 0, false},
        {"16-bit grey, exact, -iv 0", CV_16UC1, ".png", {}, true, 15, false, 0, true},
        {"16-bit colour, exact", CV_16UC3, ".png", {}, true, 15, false, 0, false},
        {"16-bit colour, plain", CV_16UC3, ".png", {}, true, 1, true, 0, false},
        {"float grey", CV_32FC1, ".tif", {}, true, 15, false, 0, false},
        {"float grey, -nI 65536", CV_32FC1, ".tif", {}, true, 15, false, 65536, false},
        {"float colour, plain", CV_32FC3, ".pfm", {}, true, 1, true, 0, false},
    };
    bool allMet = true;
    std::printf("%-34s %6s %10s %10s %7s\n", "case", "side", "peak MB", "est. MB", "est/pk");
    std::fflush(stdout); // a child would write what is left in the buffer again
    for (const int side : sides)
        for (const Case& c : cases) {
            cv::Mat image(side, side, c.type);
            cv::RNG rng(1);
            if (CV_MAT_DEPTH(c.type) == CV_32F)
                rng.fill(image, cv::RNG::UNIFORM, 0.0, 1000.0);
            else
                rng.fill(image, cv::RNG::UNIFORM, 0, CV_MAT_DEPTH(c.type) == CV_16U ? 65536 : 256);
            const std::string input = (dir / (std::string("input") + c.extension)).string();
            if (!cv::imwrite(input, image)) {
                std::fprintf(stderr, "could not write %s\n", input.c_str());
                return 1;
            }
            std::vector<std::string> args = {TARSEL_BINARY,
                                             "-i",
                                             input,
                                             "-o",
                                             (dir / (std::string("output") + c.extension)).string(),
                                             "-j",
                                             std::to_string(c.threads)};
            tarsel::Options options;
            options.threads = c.threads;
            if (c.keep)
                args.insert(args.end(), {"-d", "keep"});
            if (c.off) {
                args.insert(args.end(), {"-w", "off"});
                options.weight = tarsel::WeightType::off;
            }
            if (c.levels > 0) {
                args.insert(args.end(), {"-nI", std::to_string(c.levels)});
                options.intensityLevels = tarsel::IntensityLevels::atMost(c.levels);
            }
            if (c.invalid) {
                args.insert(args.end(), {"-iv", "0"});
                options.invalid = tarsel::InvalidValue::equalTo(0.0);
            }
            const int type = c.keep ? c.type : CV_8UC3;
            const std::uint64_t peak = peakOf(args);
            const std::uint64_t estimate = tarsel::memoryEstimate(
                static_cast<std::uint64_t>(side), static_cast<std::uint64_t>(side), type, options);
            const bool met = peak != 0 && estimate >= peak;
            allMet = allMet && met;
            std::printf("%-34s %6d %10.0f %10.0f %7.2f%s\n", c.name, side, static_cast<double>(peak) / 1e6,
                        static_cast<double>(estimate) / 1e6,
                        peak ? static_cast<double>(estimate) / static_cast<double>(peak) : 0.0,
                        peak == 0 ? "  (the run failed)"
                        : met     ? ""
                                  : "  (below the peak)");
            std::fflush(stdout);
        }
    std::filesystem::remove_all(dir);
    return allMet ? 0 : 1;
}
