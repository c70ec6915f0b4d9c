// The benchmark: times filterChannel on a 1024x1024 three-channel photo with a
// grey guide, "exp" weights and 256 levels, against the direct weighted median
// with the same weight table, against cv::medianBlur with the same window, and
// against the engine of an earlier commit (the baseline, dcfe098 unless
// configured otherwise: TARSEL_BENCH_BASELINE), built from that commit's own
// sources and loaded from its module (baselineEngine.h), for r = 2, 5, 10, 20,
// 40. It prints one table and its ratios with the share of pixels the
// certified sweep left to its shadows, writes the table as CSV (first
// argument, default bench.csv), and reports the time of the quantizers and the
// peak memory of one run of the tool. Beside the ratios it measures the
// machine's ceiling with the tool itself and prints the all-core runs'
// efficiency against it at r = 2, 10 and 40, on all cores and on four, and
// where the all-core time goes. `tarsel_bench --cores [ROUNDS]` prints only
// those two; `tarsel_bench --one-worker [ROUNDS]` only exp on one worker
// against the baseline at r = 10, 20 and 40, with cycles a pixel and the
// pixels left to the shadows (run it pinned, e.g. under taskset -c 1);
// `tarsel_bench --outside [ROUNDS]` only what a tool run spends outside the
// filter's passes (also printed at the end of the whole run);
// `tarsel_bench --api [ROUNDS]` only exp through tarsel::filter on all
// workers against cv::medianBlur at r = 5, 10 and 20.
//
// The table's times are wall-clock seconds, medians of interleaved rounds;
// the small radii and the quantizers keep the best of a few runs. It opens
// with the processor, its measured clock, the instruction sets the engine
// chose and OpenCV's threads, and gives one worker's cycles a channel-pixel
// beside the floor estimate, and the plain median on one worker against
// cv::medianBlur on one thread.
// The direct median is slow at large radii: it runs on evenly spaced rows only
// and is scaled up to the whole image, which the table marks.
#include "Tarsel.h"
#include "directMedian.h"
#include "baselineEngine.h"
#include "medianEngine.h"
#include "engine/constantMedian.h"
#include "engine/vectorSums.h"
#include "engine/workspace.h"
#include "tarsel/tarsel.h"

#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <numeric>
#include <cstdio>
#include <fstream>
#include <functional>
#include <cstdlib>
#include <iterator>
#include <exception>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kSide = 1024;
constexpr int kLevels = 256;
constexpr float kSigma = 25.5f;
const int kRadii[] = {2, 5, 10, 20, 40};
constexpr int kRounds = 7; // interleaved rounds of each table row

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Best of two to five runs, more of them when the runs are short, and of as
// many as fill half a second (up to 50) when they are very short: other work
// on the machine only ever makes a run slower, and a run of a few
// milliseconds is easily hit by it.
template <class Work> double bestTime(Work work)
{
    double best = 0.0, spent = 0.0;
    for (int run = 0; run < 2 || (run < 5 && spent < 3.0) || (run < 50 && spent < 0.5); ++run) {
        const double t0 = now();
        work();
        const double t = now() - t0;
        best = run == 0 || t < best ? t : best;
        spent += t;
    }
    return best;
}

// Medians of interleaved rounds: each round runs every piece of work once, in
// turn, so that a change in the machine's load falls on all of them alike;
// the median of each one's times leaves out the rounds that others' work hit
// hardest, either way.
std::vector<double> interleavedMedians(const std::vector<std::function<void()>>& work, int rounds)
{
    std::vector<std::vector<double>> times(work.size());
    for (int round = 0; round < rounds; ++round)
        for (std::size_t i = 0; i < work.size(); ++i) {
            const double t0 = now();
            work[i]();
            times[i].push_back(now() - t0);
        }
    std::vector<double> medians;
    for (std::vector<double>& t : times) {
        std::sort(t.begin(), t.end());
        medians.push_back(t.size() % 2 ? t[t.size() / 2] : 0.5 * (t[t.size() / 2 - 1] + t[t.size() / 2]));
    }
    return medians;
}

// The processor's model name, as the kernel reports it.
std::string processorModel()
{
    std::ifstream info("/proc/cpuinfo");
    for (std::string line; std::getline(info, line);)
        if (line.rfind("model name", 0) == 0) {
            const std::size_t colon = line.find(':');
            return colon == std::string::npos ? line : line.substr(colon + 2);
        }
    return "unknown";
}

// The core's clock while it runs, in Hz: a chain of 8 x `iterations`
// dependent additions, one a cycle, timed. Unlike the time-stamp counter this
// follows the boost and the lowering of the clock under load. 0 where there
// is no such chain.
double chainClock(long long iterations)
{
#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
    unsigned long long x = 0;
    const double t0 = now();
    for (long long i = 0; i < iterations; ++i)
        __asm__ volatile("add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\t"
                         "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0"
                         : "+r"(x));
    return 8.0 * static_cast<double>(iterations) / (now() - t0);
#else
    (void)iterations;
    return 0.0;
#endif
}

// The fastest of five chains: the clock the core reaches.
double measuredClock()
{
    double best = 0.0;
    for (int round = 0; round < 5; ++round)
        best = std::max(best, chainClock(50000000));
    return best;
}

// OpenCV's medianBlur on the colour photo with a window of side k, all
// threads against one: a ratio near 1 means it ran on one thread.
double medianBlurSpeedUp(const cv::Mat& colour, int k)
{
    cv::Mat blurred;
    const std::vector<double> t = interleavedMedians({[&] {
                                                          cv::setNumThreads(1);
                                                          cv::medianBlur(colour, blurred, k);
                                                      },
                                                      [&] {
                                                          cv::setNumThreads(-1);
                                                          cv::medianBlur(colour, blurred, k);
                                                      }},
                                                     5);
    cv::setNumThreads(-1);
    return t[0] / t[1];
}

// What the run stands on: the processor, the instruction sets the engine
// chose at run time, OpenCV's threads and how many of them medianBlur uses.
// Returns the clock measured, for cycles a pixel.
double printMachine(const cv::Mat& colour)
{
    std::printf("processor: %s, %u hardware threads\n", processorModel().c_str(),
                std::thread::hardware_concurrency());
    const double clock = measuredClock();
    if (clock > 0.0)
        std::printf("clock: %.2f GHz, measured on a chain of dependent additions\n", clock / 1e9);
    else
        std::printf("clock: not measured on this processor; no cycles a pixel\n");
#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
    const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
#else
    const bool avx512 = false;
#endif
    std::printf("instruction sets in use: certified sums %s; plain network %s; column histograms %s; "
                "AVX-512 %s\n",
                !tarsel::vectorSumsAvailable()  ? "scalar"
                : tarsel::engine::wideSumsPay() ? "AVX-512 (measured faster than AVX2 here)"
                                                : "AVX2 and FMA",
#if defined(__SSE2__)
                "SSE2",
#else
                "scalar",
#endif
                tarsel::engine::constantCellsInUse(), avx512 ? "present" : "absent");
    std::printf("OpenCV %s, %d threads for its parallel loops\n", cv::getVersionString().c_str(),
                cv::getNumThreads());
    std::printf("medianBlur, all threads against one:");
    for (const int k : {5, 7, 21})
        std::printf(" %dx%d %.2fx", k, k, medianBlurSpeedUp(colour, k));
    std::printf(" (near 1: one thread)\n");
    return clock;
}

// The estimate of the least cycles a channel-pixel the weighted pass
// can take on this processor (its store and compare throughput), or 0 where
// it gives none.
double floorCycles(int r)
{
    switch (r) {
    case 10:
        return 170.0;
    case 20:
        return 215.0;
    case 40:
        return 300.0;
    default:
        return 0.0;
    }
}

// One worker's cycles a channel-pixel beside the floor estimate.
void printCycles(const std::vector<std::pair<int, double>>& oneWorker, double clock, int pixels)
{
    if (clock <= 0.0)
        return;
    std::printf("\nexp, 1 worker: cycles a channel-pixel at %.2f GHz, and the floor estimate\n%4s %10s %10s "
                "%12s\n",
                clock / 1e9, "r", "cycles", "floor", "over floor");
    for (const auto& [r, seconds] : oneWorker) {
        const double cycles = seconds * clock / pixels;
        const double floor = floorCycles(r);
        if (floor > 0.0)
            std::printf("%4d %10.0f %10.0f %12.2f\n", r, cycles, floor, cycles / floor);
        else
            std::printf("%4d %10.0f %10s %12s\n", r, cycles, "-", "-");
    }
}

// The plain median (-w off), one worker, against cv::medianBlur on one
// thread, each channel as the engine sees it: the count sweep, the column
// histograms and medianBlur take turns in every round.
void printPlainOneWorker(const cv::Mat& colour, const std::vector<cv::Mat>& channels, double clock)
{
    float one = 1.0f;
    float* row = &one;
    float** ones = &row;
    std::printf("\noff, 1 worker, against medianBlur on one thread (medians of 7 interleaved rounds)\n"
                "%4s %12s %12s %12s %14s %14s %12s\n",
                "r", "count sweep", "histograms", "medianBlur", "blur/counts", "blur/histograms",
                "cycles/px");
    cv::setNumThreads(1);
    cv::Mat zeros(channels[0].size(), CV_32S, cv::Scalar(0));
    for (const int r : {4, 5, 6, 8, 10, 15, 20, 30, 40}) {
        cv::Mat blurred;
        std::vector<cv::Mat> out(channels.size());
        auto run = [&](tarsel::PlainSweep sweep) {
            for (std::size_t c = 0; c < channels.size(); ++c) {
                out[c] = channels[c].clone();
                tarsel::filterChannel(
                    out[c], zeros, cv::Mat(), ones, r, 1, kLevels, tarsel::LevelSkipping::automatic, nullptr,
                    tarsel::WeightedSweep::automatic, nullptr, tarsel::VectorSums::automatic, sweep);
            }
        };
        const std::vector<double> t = interleavedMedians(
            {[&] { run(tarsel::PlainSweep::counts); }, [&] { run(tarsel::PlainSweep::histograms); },
             [&] { cv::medianBlur(colour, blurred, 2 * r + 1); }},
            7);
        const double pixels = static_cast<double>(channels.size() * channels[0].total());
        std::printf("%4d %12.4f %12.4f %12.4f %14.2f %14.2f %12.1f\n", r, t[0], t[1], t[2], t[2] / t[0],
                    t[2] / t[1], clock > 0.0 ? t[1] * clock / pixels : 0.0);
        std::fflush(stdout);
    }
    cv::setNumThreads(-1);
}

// Smooth shading, hard edges and fine noise, for machines without the photo.
cv::Mat syntheticPhoto()
{
    cv::Mat P(kSide, kSide, CV_8UC3);
    cv::RNG rng(12345);
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x) {
            const int base =
                (x / 4 + y / 8) % 200 + ((x - 512) * (x - 512) + (y - 400) * (y - 400) < 90000 ? 50 : 0);
            cv::Vec3b& p = P.at<cv::Vec3b>(y, x);
            for (int c = 0; c < 3; ++c)
                p[c] = cv::saturate_cast<uchar>(base + 20 * c + rng.uniform(-12, 13));
        }
    return P;
}

struct Photo {
    cv::Mat colour;                // CV_8UC3, kSide x kSide
    cv::Mat grey;                  // CV_8U
    std::vector<cv::Mat> channels; // CV_32S intensity index images
    std::string source;
};

Photo loadPhoto()
{
    Photo p;
    const cv::Mat loaded = cv::imread(TARSEL_BENCH_PHOTO, cv::IMREAD_COLOR);
    if (loaded.empty()) {
        p.colour = syntheticPhoto();
        p.source = std::string("synthetic (") + TARSEL_BENCH_PHOTO + " not readable)";
    } else {
        cv::resize(loaded, p.colour, cv::Size(kSide, kSide), 0, 0, cv::INTER_LINEAR);
        p.source = TARSEL_BENCH_PHOTO;
    }
    cv::cvtColor(p.colour, p.grey, cv::COLOR_BGR2GRAY);
    cv::split(p.colour, p.channels);
    for (cv::Mat& c : p.channels)
        c.convertTo(c, CV_32S);
    return p;
}

struct Guide {
    cv::Mat F; // CV_32S feature index image
    int nF = 0;
    float** table = nullptr;
    Guide(const cv::Mat& grey, const char* weightType) : F(grey.clone()), nF(kLevels)
    {
        quantizeFeature(F, nF, table, kSigma, weightType);
    }
    ~Guide() { releaseWeightTable(table); }
    Guide(const Guide&) = delete;
    Guide& operator=(const Guide&) = delete;
};

enum class Engine { current, baseline };

const BaselineEngine& baselineEngine()
{
    static const BaselineEngine engine(TARSEL_BASELINE_MODULE);
    return engine;
}

// All three channels, as one tool pass over the photo runs them.
std::vector<cv::Mat> runEngine(const Photo& p, const Guide& g, int r, Engine engine,
                               tarsel::PassCounts* counts = nullptr)
{
    std::vector<cv::Mat> out;
    for (const cv::Mat& c : p.channels) {
        cv::Mat I = c.clone();
        if (engine == Engine::baseline)
            baselineEngine().filterChannel(I, g.F, g.table, r, g.nF, kLevels);
        else
            tarsel::filterChannel(I, g.F, cv::Mat(), g.table, r, g.nF, kLevels,
                                  tarsel::LevelSkipping::automatic, nullptr, tarsel::WeightedSweep::automatic,
                                  counts);
        out.push_back(I);
    }
    return out;
}

double timeEngine(const Photo& p, const Guide& g, int r, int threads, Engine engine = Engine::current,
                  std::vector<cv::Mat>* result = nullptr)
{
    cv::setNumThreads(threads);
    const double t = bestTime([&] {
        std::vector<cv::Mat> out = runEngine(p, g, r, engine);
        if (result)
            *result = out;
    });
    cv::setNumThreads(-1);
    return t;
}

// The direct median on `sampled` evenly spaced rows of each channel, scaled to
// all rows.
double timeDirect(const Photo& p, const Guide& g, int r, int& sampled)
{
    const double area = (2.0 * r + 1) * (2.0 * r + 1);
    const double budget = 4e8; // window cells per channel, about a second
    sampled = static_cast<int>(std::min<double>(kSide, std::max(1.0, budget / (kSide * (area + kLevels)))));
    std::vector<double> levelWeight(kLevels);
    volatile int sink = 0;
    const double t = bestTime([&] {
        for (const cv::Mat& I : p.channels)
            for (int j = 0; j < sampled; ++j) {
                const int y = static_cast<int>((static_cast<long>(j) * kSide + kSide / 2) / sampled);
                for (int x = 0; x < kSide; ++x) {
                    const double total = direct::windowWeights(I, g.F, g.table, r, y, x, levelWeight);
                    sink = sink + direct::medianLevel(levelWeight, total);
                }
            }
    });
    return t * kSide / sampled;
}

bool sameImages(const std::vector<cv::Mat>& a, const std::vector<cv::Mat>& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t c = 0; c < a.size(); ++c)
        if (cv::norm(a[c], b[c], cv::NORM_INF) != 0.0)
            return false;
    return true;
}

// Runs program with the given arguments, its output discarded, and returns its
// peak resident set in MiB, or a negative value when it failed. The kernel
// carries the high-water mark of the forking process across exec, so this is
// called from a small helper process of its own (--peak), never from the
// benchmark with its images in memory.
double peakMiB(char** argv)
{
    const pid_t child = fork();
    if (child < 0)
        return -1.0;
    if (child == 0) {
        const int devNull = open("/dev/null", O_WRONLY);
        if (devNull >= 0) {
            dup2(devNull, STDOUT_FILENO);
            dup2(devNull, STDERR_FILENO);
        }
        execv(argv[0], argv);
        _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    if (wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1.0;
    return static_cast<double>(usage.ru_maxrss) / 1024.0; // ru_maxrss is in KiB on Linux
}

// The peak memory of one run of a program (its path, then its arguments),
// measured by this program started afresh with --peak. The pages that the
// helper's fork copies count too, so the figure never falls below the peak of
// the helper's own start (programPeakMiB({"/bin/true"})).
double programPeakMiB(const std::vector<std::string>& program)
{
    std::vector<std::string> words = {"/proc/self/exe", "--peak"};
    words.insert(words.end(), program.begin(), program.end());
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(&w[0]);
    argv.push_back(nullptr);

    int fds[2];
    if (pipe(fds) != 0)
        return -1.0;
    const pid_t helper = fork();
    if (helper < 0)
        return -1.0;
    if (helper == 0) {
        close(fds[0]);
        dup2(fds[1], STDOUT_FILENO);
        execv("/proc/self/exe", argv.data());
        _exit(127);
    }
    close(fds[1]);
    std::string text;
    char buffer[64];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(helper, &status, 0);
    return text.empty() ? -1.0 : std::atof(text.c_str());
}

// The peak memory of one tool run with these arguments.
double toolPeakMiB(const std::vector<std::string>& arguments)
{
    std::vector<std::string> program = {TARSEL_BINARY};
    program.insert(program.end(), arguments.begin(), arguments.end());
    return programPeakMiB(program);
}

// The 1-minute load average: other work on the machine slows the runs.
std::string loadAverage()
{
    std::FILE* f = std::fopen("/proc/loadavg", "r");
    double load = -1.0;
    if (f) {
        if (std::fscanf(f, "%lf", &load) != 1)
            load = -1.0;
        std::fclose(f);
    }
    if (load < 0.0)
        return "unknown";
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", load);
    return text;
}

void printTime(const char* what, double seconds)
{
    if (seconds < 0.0)
        std::printf("  %-44s n/a\n", what);
    else
        std::printf("  %-44s %8.3f s\n", what, seconds);
}

template <class Work> double timeOrNa(Work work, std::string& failure)
{
    try {
        return bestTime(work);
    } catch (const std::exception& error) {
        failure = error.what();
        return -1.0;
    }
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0.0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

double quantile(std::vector<double> v, double q)
{
    if (v.empty())
        return 0.0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

long long minorFaults()
{
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// Where the time of an all-core run goes: the three channels on `threads`
// workers, with the engine's work log. Per run (the median of `runs`): the
// workers' busy time summed (against one worker's, what sharing the machine
// costs each unit), the calls' wall time and its part outside the parallel
// regions (the passes' own serial work), the regions' time, the share of the
// workers' time in the regions spent sweeping (busy) and waiting (idle), the
// mean and largest wait of a worker from the region's start to its first unit
// (start), of which its wait for its working arrays (setup), and from its
// last unit to the region's end (tail), the page faults of a run, and the
// spread of the units' times per column (90th percentile and largest, over
// the median).
void workReport(const Photo& p, const Guide& g, int r, int runs, int threads)
{
    cv::setNumThreads(threads);
    std::vector<double> busyTotal, setupMean;
    std::vector<double> call, outside, inRegions, busyShare, startMean, startMost, tailMean, tailMost, faults;
    std::vector<double> perColumn;
    int workers = 0, units = 0;
    for (int run = 0; run < runs; ++run) {
        tarsel::WorkLog log;
        tarsel::PassCounts counts;
        counts.work = &log;
        // The copies are made before the clock starts: the tool filters its
        // channels where they are.
        std::vector<cv::Mat> copies;
        for (const cv::Mat& c : p.channels)
            copies.push_back(c.clone());
        const long long f0 = minorFaults();
        const double t0 = now();
        // The channels share one workspace and, on more than one worker,
        // their regions, as the tool's passes do.
        tarsel::Workspace workspace;
        std::vector<double> seconds;
        tarsel::filterChannels(copies, g.F, cv::Mat(), g.table, r, g.nF, kLevels, nullptr, &workspace,
                               seconds, &counts);
        call.push_back(now() - t0);
        faults.push_back(static_cast<double>(minorFaults() - f0));
        double regionTime = 0.0, busy = 0.0, capacity = 0.0, setup = 0.0;
        int setups = 0;
        std::vector<double> starts, tails;
        for (const tarsel::WorkLog::Region& region : log.regions) {
            regionTime += region.end - region.start;
            workers = region.workers;
            units = region.units;
            std::vector<double> first(log.threads.size(), -1.0), last(log.threads.size(), -1.0);
            int seen = 0;
            for (const tarsel::WorkLog::Span& span : log.spans) {
                if (span.start < region.start || span.end > region.end)
                    continue;
                if (span.x0 < 0) {
                    setup += span.end - span.start;
                    ++setups;
                    continue;
                }
                busy += span.end - span.start;
                const std::size_t w = static_cast<std::size_t>(span.worker);
                if (first[w] < 0.0)
                    ++seen;
                first[w] = first[w] < 0.0 ? span.start : std::min(first[w], span.start);
                last[w] = std::max(last[w], span.end);
                if (run == 0)
                    perColumn.push_back((span.end - span.start) / (span.x1 - span.x0));
            }
            capacity += region.workers * (region.end - region.start);
            for (std::size_t w = 0; w < first.size(); ++w)
                if (first[w] >= 0.0) {
                    starts.push_back(first[w] - region.start);
                    tails.push_back(region.end - last[w]);
                }
            // A worker the region never ran waited all of it.
            for (int missing = seen; missing < region.workers; ++missing) {
                starts.push_back(region.end - region.start);
                tails.push_back(0.0);
            }
        }
        busyTotal.push_back(busy);
        setupMean.push_back(setups ? setup / setups : 0.0);
        outside.push_back(call.back() - regionTime);
        inRegions.push_back(regionTime);
        busyShare.push_back(capacity > 0.0 ? busy / capacity : 0.0);
        startMean.push_back(starts.empty() ? 0.0
                                           : std::accumulate(starts.begin(), starts.end(), 0.0) /
                                                 static_cast<double>(starts.size()));
        startMost.push_back(starts.empty() ? 0.0 : *std::max_element(starts.begin(), starts.end()));
        tailMean.push_back(tails.empty() ? 0.0
                                         : std::accumulate(tails.begin(), tails.end(), 0.0) /
                                               static_cast<double>(tails.size()));
        tailMost.push_back(tails.empty() ? 0.0 : *std::max_element(tails.begin(), tails.end()));
    }
    cv::setNumThreads(-1);
    const double mid = median(perColumn);
    std::printf("%4d %3d %6d %8.4f %8.4f %8.4f %8.4f %6.1f %% %6.1f %% %7.2f %7.2f %7.2f %7.2f %7.2f %8.0f "
                "%6.2f %6.2f\n",
                r, workers, units, median(busyTotal), median(call), median(outside), median(inRegions),
                100.0 * median(busyShare), 100.0 * (1.0 - median(busyShare)), 1e3 * median(startMean),
                1e3 * median(startMost), 1e3 * median(setupMean), 1e3 * median(tailMean),
                1e3 * median(tailMost), median(faults), mid > 0.0 ? quantile(perColumn, 0.9) / mid : 0.0,
                mid > 0.0 ? quantile(perColumn, 1.0) / mid : 0.0);
    std::fflush(stdout);
}

void workReportHeader()
{
    std::printf(
        "\nwhere the all-core time goes (exp, three channels, median of the runs; ms for start and tail)\n");
    std::printf("%4s %3s %6s %8s %8s %8s %8s %8s %8s %7s %7s %7s %7s %7s %8s %6s %6s\n", "r", "wk", "units",
                "busy s", "call s", "serial s", "region s", "busy", "idle", "start", "start^", "setup",
                "tail", "tail^", "faults", "p90/m", "max/m");
}

// A tool run started pinned to a set of cores, its standard output read
// through a pipe.
struct ToolRun {
    pid_t pid = -1;
    int output = -1;
};

ToolRun startTool(const std::vector<std::string>& arguments, const std::vector<int>& cores)
{
    std::vector<std::string> words = {TARSEL_BINARY};
    words.insert(words.end(), arguments.begin(), arguments.end());
    int fds[2];
    if (pipe(fds) != 0)
        return {};
    const pid_t child = fork();
    if (child < 0) {
        close(fds[0]);
        close(fds[1]);
        return {};
    }
    if (child == 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int core : cores)
            CPU_SET(core, &set);
        sched_setaffinity(0, sizeof set, &set);
        close(fds[0]);
        dup2(fds[1], STDOUT_FILENO);
        const int devNull = open("/dev/null", O_WRONLY);
        if (devNull >= 0)
            dup2(devNull, STDERR_FILENO);
        std::vector<char*> argv;
        for (std::string& w : words)
            argv.push_back(&w[0]);
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(fds[1]);
    return {child, fds[0]};
}

// The run's own "Overall:" time: the passes alone, without reading and
// writing the files. Negative when the run failed. Where `first` is given, it
// receives the first channel's own time.
double finishTool(const ToolRun& run, double* first = nullptr)
{
    if (run.pid < 0)
        return -1.0;
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = read(run.output, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    close(run.output);
    int status = 0;
    waitpid(run.pid, &status, 0);
    const std::size_t at = text.rfind("Overall:");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || at == std::string::npos)
        return -1.0;
    if (first) {
        const std::size_t channel = text.find("Filtering channel 1");
        const std::size_t open = channel == std::string::npos ? channel : text.find('(', channel);
        *first = open == std::string::npos ? -1.0 : std::atof(text.c_str() + open + 1);
    }
    return std::atof(text.c_str() + at + 8);
}

std::vector<int> coresOfThisProcess()
{
    std::vector<int> cores;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &set))
                cores.push_back(c);
    return cores;
}

// What a tool run spends outside the filter's passes, in rounds that take
// turns: the start-up alone (`tarsel -h`: wall time and peak memory), and whole
// runs on the photo with its grey guide (exp, r = 10, on this process's cores)
// less their own "Overall:" time, which is reading, preparing and writing the
// files and starting and ending the process. Medians over the rounds.
void outsideReport(const Photo& photo, int rounds)
{
    char directory[] = "/tmp/tarsel-outside-XXXXXX";
    std::printf("\noutside the passes: the tool on the photo with its grey guide, exp, r = 10, median of %d "
                "rounds\n",
                rounds);
    if (!mkdtemp(directory)) {
        std::printf("  n/a (no temporary folder)\n");
        return;
    }
    const std::string dir = directory, in = dir + "/photo.png", guide = dir + "/guide.png",
                      out = dir + "/out.png";
    cv::imwrite(in, photo.colour);
    cv::imwrite(guide, photo.grey);
    const std::vector<std::string> arguments = {"-i", in, "-f", guide, "-w", "exp", "-r", "10", "-o", out};
    const std::vector<int> cores = coresOfThisProcess();
    std::vector<double> helpTime, helpPeak, wall, overall, outside;
    bool failed = false;
    using Clock = std::chrono::steady_clock;
    for (int round = 0; round < rounds; ++round) {
        Clock::time_point start = Clock::now();
        finishTool(startTool({"-h"}, cores)); // no "Overall:"; a failing -h fails the peak's run
        helpTime.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        const double peak = toolPeakMiB({"-h"});
        helpPeak.push_back(peak);
        start = Clock::now();
        const double passes = finishTool(startTool(arguments, cores));
        const double whole = std::chrono::duration<double>(Clock::now() - start).count();
        failed = failed || peak < 0.0 || passes < 0.0;
        wall.push_back(whole);
        overall.push_back(passes);
        outside.push_back(whole - passes);
    }
    std::remove(in.c_str());
    std::remove(guide.c_str());
    std::remove(out.c_str());
    rmdir(directory);
    if (failed) {
        std::printf("  n/a: a tool run failed\n");
        return;
    }
    std::printf("  %-44s %8.3f s, peak %.1f MiB (the measuring helper's own: %.1f MiB)\n",
                "start-up alone (tarsel -h)", median(helpTime), median(helpPeak),
                programPeakMiB({"/bin/true"}));
    std::printf("  %-44s %8.3f s\n", "whole run (wall)", median(wall));
    std::printf("  %-44s %8.3f s\n", "its passes (\"Overall:\")", median(overall));
    std::printf("  %-44s %8.3f s\n", "outside the passes (per round, then median)", median(outside));
}

// The machine's ceiling and how near the tool comes to it, measured with the
// tool itself on the photo with its grey guide, exp weights:
// - alone: one single-worker run pinned to each core in turn;
// - busy: one single-worker run pinned to each core, all at once;
// - the ideal time of one run on those cores is 1 / sum(1 / busy): the work
//   split over the cores in proportion to what each gives while all are busy,
//   which no parallel design can beat;
// - the tool on all those cores (as many workers, pinned to the set).
// The efficiency is the ideal time over the tool's. Beside it, the first
// channel's share of the time, in the tool's runs and in the single-worker
// ones alone: the channels' content sets their shares alike in both, while
// what a new process pays once (its threads, their memory, the sums'
// calibration) weighs more on the shorter all-core runs, so the two shares
// apart show the cold start's part of the gap. Rounds take turns over
// the radii and both sets of cores, so that a change in the machine's load
// falls on all of them; every figure is a median over the rounds (the tool's
// over five runs a round).
void ceilingReport(const Photo& photo, int rounds)
{
    const std::vector<int> all = coresOfThisProcess();
    std::vector<std::vector<int>> sets = {all};
    if (all.size() > 4)
        sets.push_back(std::vector<int>(all.begin(), all.begin() + 4));
    char directory[] = "/tmp/tarsel-ceiling-XXXXXX";
    if (!mkdtemp(directory)) {
        std::printf("\nthe machine's ceiling: n/a (no temporary folder)\n");
        return;
    }
    const std::string dir = directory, in = dir + "/photo.png", guide = dir + "/guide.png";
    cv::imwrite(in, photo.colour);
    cv::imwrite(guide, photo.grey);
    const int radii[] = {2, 10, 40};
    auto arguments = [&](int r, int workers, int core) {
        return std::vector<std::string>{"-i", in,
                                        "-f", guide,
                                        "-w", "exp",
                                        "-r", std::to_string(r),
                                        "-j", std::to_string(workers),
                                        "-o", dir + "/out" + std::to_string(core) + ".png"};
    };
    // [radius][core] for alone, [radius][set][core] for busy, [radius][set] for the tool.
    const std::size_t nr = std::size(radii);
    std::vector<std::vector<std::vector<double>>> alone(nr, std::vector<std::vector<double>>(all.size()));
    std::vector<std::vector<std::vector<std::vector<double>>>> busy(nr);
    std::vector<std::vector<std::vector<double>>> tool(nr, std::vector<std::vector<double>>(sets.size()));
    // The first channel's share of each run's time, of the tool's runs and of
    // the single-worker ones alone.
    std::vector<std::vector<std::vector<double>>> toolFirst = tool;
    std::vector<std::vector<double>> aloneFirst(nr);
    for (std::size_t i = 0; i < nr; ++i)
        for (const std::vector<int>& set : sets)
            busy[i].push_back(std::vector<std::vector<double>>(set.size()));
    bool failed = false;
    for (int round = 0; round < rounds; ++round)
        for (std::size_t i = 0; i < nr; ++i) {
            const int r = radii[i];
            for (std::size_t c = 0; c < all.size(); ++c) {
                double first = -1.0;
                const double t = finishTool(startTool(arguments(r, 1, all[c]), {all[c]}), &first);
                failed = failed || t < 0.0 || first < 0.0;
                alone[i][c].push_back(t);
                aloneFirst[i].push_back(first / t);
            }
            for (std::size_t s = 0; s < sets.size(); ++s) {
                std::vector<ToolRun> runs;
                for (int core : sets[s])
                    runs.push_back(startTool(arguments(r, 1, core), {core}));
                for (std::size_t c = 0; c < runs.size(); ++c) {
                    const double t = finishTool(runs[c]);
                    failed = failed || t < 0.0;
                    busy[i][s][c].push_back(t);
                }
                for (int run = 0; run < 5; ++run) {
                    double first = -1.0;
                    const double t = finishTool(
                        startTool(arguments(r, static_cast<int>(sets[s].size()), sets[s][0]), sets[s]),
                        &first);
                    failed = failed || t < 0.0 || first < 0.0;
                    tool[i][s].push_back(t);
                    toolFirst[i][s].push_back(first / t);
                }
            }
        }
    for (const std::vector<int>& set : sets)
        for (int core : set)
            std::remove((dir + "/out" + std::to_string(core) + ".png").c_str());
    std::remove(in.c_str());
    std::remove(guide.c_str());
    rmdir(directory);
    std::printf(
        "\nthe machine's ceiling: the tool on the photo with its grey guide, exp, \"Overall:\" times, "
        "median of %d rounds (load average now %s)\n",
        rounds, loadAverage().c_str());
    if (failed) {
        std::printf("  n/a: a tool run failed\n");
        return;
    }
    std::printf("%4s %5s %15s %15s %9s %9s %10s %14s %10s %9s %9s\n", "r", "cores", "alone (s)",
                "all busy (s)", "ideal s", "tool s", "efficiency", "speedup/alone", "ceiling", "1st tool",
                "1st alone");
    for (std::size_t i = 0; i < nr; ++i)
        for (std::size_t s = 0; s < sets.size(); ++s) {
            double aloneSum = 0.0, aloneLow = 1e30, aloneHigh = 0.0, rate = 0.0, busyLow = 1e30,
                   busyHigh = 0.0;
            for (std::size_t c = 0; c < sets[s].size(); ++c) {
                const std::size_t k =
                    static_cast<std::size_t>(std::find(all.begin(), all.end(), sets[s][c]) - all.begin());
                const double a = median(alone[i][k]), b = median(busy[i][s][c]);
                aloneSum += a;
                aloneLow = std::min(aloneLow, a);
                aloneHigh = std::max(aloneHigh, a);
                busyLow = std::min(busyLow, b);
                busyHigh = std::max(busyHigh, b);
                rate += 1.0 / b;
            }
            const double ideal = 1.0 / rate, now = median(tool[i][s]);
            const double meanAlone = aloneSum / static_cast<double>(sets[s].size());
            std::printf("%4d %5zu %7.3f..%5.3f %7.3f..%5.3f %9.4f %9.4f %10.2f %13.1fx %9.1fx %9.3f %9.3f\n",
                        radii[i], sets[s].size(), aloneLow, aloneHigh, busyLow, busyHigh, ideal, now,
                        ideal / now, meanAlone / now, meanAlone / ideal, median(toolFirst[i][s]),
                        median(aloneFirst[i]));
        }
    std::fflush(stdout);
}
// The weighted pass on one worker against the baseline engine, exp, the two
// taking turns in every round, with the images compared.
void oneWorkerReport(const Photo& photo, int rounds)
{
    if (!baselineEngine().available()) {
        std::fprintf(stderr, "baseline %s: %s\n", TARSEL_BASELINE_COMMIT, baselineEngine().error().c_str());
        return;
    }
    const Guide exp(photo.grey, "exp");
    std::printf("processor: %s; load average before: %s\n", processorModel().c_str(), loadAverage().c_str());
    std::printf("exp, 1 worker, medians of %d interleaved rounds; cycles at the clock measured in each round "
                "(a chain of dependent additions, 20 ms), their median\n%4s %10s %10s %10s %17s %10s %10s "
                "%6s %11s %11s\n",
                rounds, "r", "base s", "now s", "base/now", "clock GHz", "cycles/px", "over floor", "bits",
                "uncertain", "replayed");
    cv::setNumThreads(1);
    const double pixels = 3.0 * kSide * kSide;
    for (const int r : {10, 20, 40}) {
        std::vector<cv::Mat> base, now;
        std::vector<double> clocks;
        const std::vector<double> t =
            interleavedMedians({[&] { base = runEngine(photo, exp, r, Engine::baseline); },
                                [&] { clocks.push_back(chainClock(10000000)); },
                                [&] { now = runEngine(photo, exp, r, Engine::current); }},
                               rounds);
        const double clock = median(clocks);
        const auto [slowest, fastest] = std::minmax_element(clocks.begin(), clocks.end());
        const double cycles = clock > 0.0 ? t[2] * clock / pixels : 0.0;
        tarsel::PassCounts counts;
        runEngine(photo, exp, r, Engine::current, &counts);
        char clockText[32];
        std::snprintf(clockText, sizeof clockText, "%.2f (%.2f-%.2f)", clock / 1e9, *slowest / 1e9,
                      *fastest / 1e9);
        std::printf("%4d %10.3f %10.3f %10.2f %17s %10.0f %10.2f %6s %9.3f %% %9.1f %%\n", r, t[0], t[2],
                    t[0] / t[2], clockText, cycles, floorCycles(r) > 0.0 ? cycles / floorCycles(r) : 0.0,
                    sameImages(base, now) ? "same" : "DIFFER",
                    100.0 * static_cast<double>(counts.uncertainPixels.load()) / pixels,
                    100.0 * static_cast<double>(counts.replayedRows.load()) / pixels);
        std::fflush(stdout);
    }
    cv::setNumThreads(-1);
    std::printf("load average after: %s\n", loadAverage().c_str());
}

// exp through the library's call, as a user makes it (tarsel::filter on the
// colour photo with its grey guide, all workers), against cv::medianBlur with
// the same window. The two take turns and nothing changes OpenCV's thread
// count between them: the table above sets it for every contestant, and with
// TBB each change makes a new arena, whose first region starts its threads
// anew.
void apiAgainstMedianBlur(const Photo& photo, const Guide& exp, int rounds)
{
    std::printf("\nexp through tarsel::filter, all workers, against medianBlur (medians of %d interleaved "
                "rounds, no thread-count changes)\n%4s %12s %12s %18s  %s\n",
                rounds, "r", "filter", "medianBlur", "medianBlur/filter", "bits");
    cv::setNumThreads(-1);
    for (const int r : {5, 10, 20}) {
        tarsel::Options options;
        options.radius = r;
        options.sigma = kSigma;
        options.weight = tarsel::WeightType::exp;
        cv::Mat filtered, blurred;
        const std::vector<double> t =
            interleavedMedians({[&] { filtered = tarsel::filter(photo.colour, photo.grey, options); },
                                [&] { cv::medianBlur(photo.colour, blurred, 2 * r + 1); }},
                               rounds);
        // The call's result against the engine's channels, levels back to bytes.
        std::vector<cv::Mat> channels = runEngine(photo, exp, r, Engine::current);
        for (cv::Mat& c : channels)
            c.convertTo(c, CV_8U);
        cv::Mat merged;
        cv::merge(channels, merged);
        const bool identical = cv::norm(merged, filtered, cv::NORM_INF) == 0;
        std::printf("%4d %12.4f %12.4f %18.2f  %s\n", r, t[0], t[1], t[1] / t[0],
                    identical ? "identical" : "DIFFER");
        std::fflush(stdout);
    }
}
} // namespace

int main(int argc, char** argv)
{
    if (argc > 2 && std::string(argv[1]) == "--peak") {
        std::printf("%.3f\n", peakMiB(argv + 2));
        return 0;
    }
    // --plain: the machine and the plain median's table alone.
    const bool plainOnly = argc > 1 && std::string(argv[1]) == "--plain";
    const Photo photo = loadPhoto();
    // --cores: only where the all-core time goes, and the machine's ceiling.
    if (argc > 1 && std::string(argv[1]) == "--cores") {
        const Guide exp(photo.grey, "exp");
        std::printf("workers: %d (OpenCV threads), load average before: %s\n", cv::getNumThreads(),
                    loadAverage().c_str());
        workReportHeader();
        for (int r : {2, 10, 40})
            for (int threads : {1, -1})
                workReport(photo, exp, r, 7, threads);
        ceilingReport(photo, argc > 2 ? std::max(1, std::atoi(argv[2])) : 3);
        std::printf("\nload average after: %s\n", loadAverage().c_str());
        return 0;
    }
    // --outside [ROUNDS]: what a tool run spends outside the passes.
    if (argc > 1 && std::string(argv[1]) == "--outside") {
        std::printf("load average before: %s\n", loadAverage().c_str());
        outsideReport(photo, argc > 2 ? std::max(1, std::atoi(argv[2])) : 9);
        return 0;
    }
    // --one-worker [ROUNDS]: exp on one worker against the baseline at r = 10,
    // 20 and 40, interleaved, with cycles a pixel beside the floor.
    if (argc > 1 && std::string(argv[1]) == "--one-worker") {
        oneWorkerReport(photo, argc > 2 ? std::max(1, std::atoi(argv[2])) : 9);
        return 0;
    }
    // --api [ROUNDS]: exp through the library's call against medianBlur.
    if (argc > 1 && std::string(argv[1]) == "--api") {
        const Guide exp(photo.grey, "exp");
        apiAgainstMedianBlur(photo, exp, argc > 2 ? std::max(1, std::atoi(argv[2])) : 9);
        return 0;
    }
    const char* csvPath = argc > 1 && !plainOnly ? argv[1] : "bench.csv";
    const int workers = cv::getNumThreads();
    const double clock = printMachine(photo.colour);
    if (plainOnly) {
        printPlainOneWorker(photo.colour, photo.channels, clock);
        return 0;
    }
    std::printf("tarsel benchmark: %dx%d photo with 3 channels, grey guide, %d levels, sigma %.1f\n", kSide,
                kSide, kLevels, static_cast<double>(kSigma));
    std::printf("photo: %s\n", photo.source.c_str());
    if (!baselineEngine().available()) {
        std::fprintf(stderr, "baseline %s: %s\n", TARSEL_BASELINE_COMMIT, baselineEngine().error().c_str());
        return 1;
    }
    std::printf("baseline: the engine of commit %s\n", TARSEL_BASELINE_COMMIT);
    std::printf("workers: %d (OpenCV threads), hardware threads: %u, load average before: %s\n\n", workers,
                std::thread::hardware_concurrency(), loadAverage().c_str());

    const Guide exp(photo.grey, "exp");
    const Guide off(photo.grey, "off");

    struct Row {
        int r;
        double one, all, direct, blur, offAll, baseOne, baseAll, baseOffAll;
        double uncertain, replayed; // shares of the pixels and of the rows, per cent
        int sampled;
        bool identical;
    };
    std::vector<Row> rows;
    std::printf("%4s %12s %12s %12s %12s %12s %12s %12s %12s  %s\n", "r", "exp 1 worker", "exp all", "direct",
                "medianBlur", "off all", "base 1", "base all", "base off", "bits");
    for (int r : kRadii) {
        Row row{};
        row.r = r;
        std::vector<cv::Mat> serial, parallel, base, baseOff, offNow;
        cv::Mat blurred;
        // Every contestant takes its turn in each round, so that a change in
        // the machine's load falls on all of them.
        auto pass = [&](const Guide& g, int threads, Engine engine, std::vector<cv::Mat>& out) {
            return [&, threads, engine] {
                cv::setNumThreads(threads);
                out = runEngine(photo, g, r, engine);
                cv::setNumThreads(-1);
            };
        };
        const std::vector<double> t = interleavedMedians(
            {pass(exp, 1, Engine::baseline, base), pass(exp, 1, Engine::current, serial),
             pass(exp, -1, Engine::baseline, base), pass(exp, -1, Engine::current, parallel),
             [&] { cv::medianBlur(photo.colour, blurred, 2 * r + 1); },
             pass(off, -1, Engine::baseline, baseOff), pass(off, -1, Engine::current, offNow)},
            kRounds);
        row.baseOne = t[0];
        row.one = t[1];
        row.baseAll = t[2];
        row.all = t[3];
        row.blur = t[4];
        row.baseOffAll = t[5];
        row.offAll = t[6];
        row.identical = sameImages(serial, parallel) && sameImages(serial, base);
        row.direct = timeDirect(photo, exp, r, row.sampled);
        row.identical = row.identical && sameImages(baseOff, offNow);
        tarsel::PassCounts counts;
        runEngine(photo, exp, r, Engine::current, &counts);
        const double pixels = 3.0 * kSide * kSide;
        row.uncertain = 100.0 * static_cast<double>(counts.uncertainPixels.load()) / pixels;
        row.replayed = 100.0 * static_cast<double>(counts.replayedRows.load()) / pixels;
        rows.push_back(row);
        std::printf("%4d %12.3f %12.3f %11.3f%s %12.3f %12.3f %12.3f %12.3f %12.3f  %s\n", r, row.one,
                    row.all, row.direct, row.sampled < kSide ? "*" : " ", row.blur, row.offAll, row.baseOne,
                    row.baseAll, row.baseOffAll, row.identical ? "identical" : "DIFFER");
        std::fflush(stdout);
    }
    std::printf("(times in seconds for all three channels; * direct timed on evenly spaced rows and scaled:");
    for (const Row& row : rows)
        if (row.sampled < kSide)
            std::printf(" r=%d %d rows", row.r, row.sampled);
    std::printf(")\n(bits: one worker, all workers and the baseline give the same images, exp and off)\n");
    std::printf("\nratios\n%4s %14s %14s %16s %16s %14s %14s %14s\n", "r", "direct/1 worker", "1 worker/all",
                "medianBlur/off all", "medianBlur/exp all", "base/now 1", "base/now all", "base/now off");
    for (const Row& row : rows)
        std::printf("%4d %14.2f %14.2f %16.2f %16.2f %14.2f %14.2f %14.2f\n", row.r, row.direct / row.one,
                    row.one / row.all, row.blur / row.offAll, row.blur / row.all, row.baseOne / row.one,
                    row.baseAll / row.all, row.baseOffAll / row.offAll);
    apiAgainstMedianBlur(photo, exp, kRounds);
    // The plain median between the radii of the table: medianBlur's own
    // sorting network serves r = 2 only, and r = 3 and 4 take its histograms.
    std::printf("\noff, all workers, small radii\n%4s %12s %12s %16s\n", "r", "medianBlur", "off all",
                "medianBlur/off all");
    for (const int r : {2, 3, 4}) {
        cv::Mat blurred;
        const double blur = bestTime([&] { cv::medianBlur(photo.colour, blurred, 2 * r + 1); });
        // Kept as in the table above: the copies of the channels that each
        // run filters then reuse the memory the run before last freed, where
        // with nothing kept the C library may hand it back to the system
        // between runs and the copies fault every page in anew.
        std::vector<cv::Mat> kept;
        const double offAll = timeEngine(photo, off, r, -1, Engine::current, &kept);
        std::printf("%4d %12.4f %12.4f %16.2f\n", r, blur, offAll, blur / offAll);
    }
    std::vector<std::pair<int, double>> oneWorker;
    for (const Row& row : rows)
        oneWorker.emplace_back(row.r, row.one);
    printCycles(oneWorker, clock, 3 * kSide * kSide);
    printPlainOneWorker(photo.colour, photo.channels, clock);
    // Beside the ratios: how near the all-core runs come to what the machine
    // can give, and where the rest goes.
    ceilingReport(photo, 3);
    workReportHeader();
    for (int r : {2, 10, 40})
        for (int threads : {1, -1})
            workReport(photo, exp, r, 7, threads);
    std::printf(
        "\ncertified sweep, exp: pixels left to the shadow, rows the shadows replayed (of all pixels)\n");
    for (const Row& row : rows)
        std::printf("%4d %10.4f %% %10.2f %%\n", row.r, row.uncertain, row.replayed);

    std::printf("\nquantizers (%dx%d)\n", kSide, kSide);
    std::string failure;
    // The feature levels and weight table of one guide, made from a fresh copy.
    auto quantizeGuide = [&](const cv::Mat& guide) {
        return timeOrNa(
            [&] {
                cv::Mat F = guide.clone();
                int nF = kLevels;
                float** table = nullptr;
                quantizeFeature(F, nF, table, kSigma, "exp");
                releaseWeightTable(table);
            },
            failure);
    };
    const double greyTime = quantizeGuide(photo.grey);
    printTime("quantizeFeature, grey, exp", greyTime);
    failure.clear();
    const double colourTime = quantizeGuide(photo.colour);
    printTime("quantizeFeature, colour, exp, nF 256", colourTime);
    if (colourTime < 0.0)
        std::printf("    (%s)\n", failure.c_str());

    // Distinct float values: the grey photo in 0..1 with fine noise on top.
    cv::Mat floating, noise(kSide, kSide, CV_32F);
    photo.grey.convertTo(floating, CV_32F, 1.0 / 255.0);
    cv::RNG(7).fill(noise, cv::RNG::UNIFORM, 0.0, 1.0 / 255.0);
    floating += noise;
    failure.clear();
    const double intensityTime = timeOrNa(
        [&] {
            std::vector<float> levelValues(kLevels);
            cv::Mat out;
            quantizeIntensity(levelValues.data(), floating, out, kLevels);
        },
        failure);
    printTime("quantizeIntensity, float, nI 256", intensityTime);
    if (intensityTime < 0.0)
        std::printf("    (%s)\n", failure.c_str());

    // One tool run on the photo, as a user would start it.
    char directory[] = "/tmp/tarsel-bench-XXXXXX";
    double peakGrey = -1.0, peakColour = -1.0;
    if (mkdtemp(directory)) {
        const std::string dir = directory;
        const std::string in = dir + "/photo.png", guide = dir + "/guide.png", out = dir + "/out.png";
        cv::imwrite(in, photo.colour);
        cv::imwrite(guide, photo.grey);
        peakGrey = toolPeakMiB({"-i", in, "-f", guide, "-o", out, "-r", "10"});
        peakColour = toolPeakMiB({"-i", in, "-o", out, "-r", "10"});
        std::remove(in.c_str());
        std::remove(guide.c_str());
        std::remove(out.c_str());
        rmdir(directory);
    }
    std::printf("\npeak memory of one tool run (-r 10)\n");
    for (auto [what, mib] :
         {std::pair<const char*, double>{"grey guide", peakGrey}, {"colour guide", peakColour}}) {
        if (mib < 0.0)
            std::printf("  %-44s n/a (the run failed)\n", what);
        else
            std::printf("  %-44s %8.1f MiB\n", what, mib);
    }
    outsideReport(photo, 9);

    std::printf("\nload average after: %s\n", loadAverage().c_str());

    std::FILE* csv = std::fopen(csvPath, "w");
    if (!csv) {
        std::fprintf(stderr, "could not write %s\n", csvPath);
        return 1;
    }
    std::fprintf(
        csv,
        "r,exp_1_worker_s,exp_all_workers_s,direct_s,direct_rows_timed,medianblur_s,off_all_workers_s,"
        "baseline_exp_1_worker_s,baseline_exp_all_workers_s,baseline_off_all_workers_s,uncertain_pixels_pct,"
        "replayed_rows_pct\n");
    for (const Row& row : rows)
        std::fprintf(csv, "%d,%.4f,%.4f,%.4f,%d,%.4f,%.4f,%.4f,%.4f,%.4f,%.5f,%.3f\n", row.r, row.one,
                     row.all, row.direct, row.sampled, row.blur, row.offAll, row.baseOne, row.baseAll,
                     row.baseOffAll, row.uncertain, row.replayed);
    std::fclose(csv);
    std::printf("\nwrote %s\n", csvPath);
    for (const Row& row : rows)
        if (!row.identical)
            return 1;
    return 0;
}
