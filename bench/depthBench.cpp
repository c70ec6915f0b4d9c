// The depth-map benchmark: what a mask of invalid pixels costs, and what exact
// 16-bit levels cost with and without the skipping of empty levels.
//
// 1. Masked against unmasked passes on the benchmark photo (1024 x 1024, three
//    channels, grey guide, 256 levels), for both sweeps: the weighted one
//    ("exp") and the plain-count one ("off"). The masks are all ones (every
//    pixel valid: the pure cost of the test) and 30 % holes in blobs, as a
//    depth map has them.
// 2. A 1-megapixel 16-bit disparity-like map (slanted planes in 1/256 pixel
//    steps, with noise) cut into exact levels, one per distinct value, against
//    the same map cut into 256 levels, with the skipping forced off and on.
//
// "tarsel_bench_depth masks" or "... levels" runs one part alone.
// Times are wall-clock seconds on one worker, the best of five runs that take
// turns with the other entries of their row, so that the ratios depend little
// on other work on the machine.
#include "Tarsel.h"
#include "disparityScene.h"
#include "medianEngine.h"

#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr int kSide = 1024;
constexpr float kSigma = 25.5f;

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Guide {
    cv::Mat F;
    int nF = 256;
    float** table = nullptr;
    Guide(const cv::Mat& grey, const char* weightType) : F(grey.clone())
    {
        quantizeFeature(F, nF, table, kSigma, weightType);
    }
    ~Guide() { releaseWeightTable(table); }
    Guide(const Guide&) = delete;
    Guide& operator=(const Guide&) = delete;
};

// Blobs covering about `share` of the image: smoothed noise, cut at its
// quantile.
cv::Mat blobMask(double share, unsigned seed)
{
    cv::Mat noise(kSide, kSide, CV_32F);
    cv::RNG(seed).fill(noise, cv::RNG::UNIFORM, 0.0, 1.0);
    cv::GaussianBlur(noise, noise, cv::Size(0, 0), 6.0);
    std::vector<float> sorted(noise.begin<float>(), noise.end<float>());
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(share * sorted.size()), sorted.end());
    const float cut = sorted[static_cast<std::size_t>(share * sorted.size())];
    cv::Mat mask = noise >= cut; // 255 where valid
    return mask;
}

// A disparity-like map in 1/256 pixel steps: a slanted background plane, a
// floor, and a few slanted boxes in front, with fine noise on top.
cv::Mat disparityMap()
{
    cv::Mat D(kSide, kSide, CV_32F);
    disparityScene(kSide, [&](int y, int x, double d) {
        D.at<float>(y, x) = static_cast<float>(std::min(65535.0, std::max(0.0, std::round(d))));
    });
    return D;
}

int distinctValues(const cv::Mat& D)
{
    std::vector<float> v(D.begin<float>(), D.end<float>());
    std::sort(v.begin(), v.end());
    return static_cast<int>(std::unique(v.begin(), v.end()) - v.begin());
}

// The best time of each piece of work, the pieces taking turns for five
// rounds, so that a change in the machine's load hits all of them alike.
std::vector<double> bestTimes(const std::vector<std::function<void()>>& works)
{
    std::vector<double> best(works.size(), 0.0);
    for (int round = 0; round < 5; ++round)
        for (std::size_t w = 0; w < works.size(); ++w) {
            const double t0 = now();
            works[w]();
            const double t = now() - t0;
            best[w] = round == 0 || t < best[w] ? t : best[w];
        }
    return best;
}

void filterChannels(const std::vector<cv::Mat>& channels, const Guide& g, const cv::Mat& mask, int r, int nI,
                    tarsel::LevelSkipping skipping)
{
    for (const cv::Mat& c : channels) {
        cv::Mat I = c.clone();
        tarsel::filterChannel(I, g.F, mask, g.table, r, g.nF, nI, skipping);
    }
}

} // namespace

int main(int argc, char** argv)
{
    const std::string only = argc > 1 ? argv[1] : "";
    const int workers = 1;
    cv::setNumThreads(workers);

    cv::Mat photo = cv::imread(TARSEL_BENCH_PHOTO, cv::IMREAD_COLOR);
    if (photo.empty()) {
        std::fprintf(stderr, "cannot read %s\n", TARSEL_BENCH_PHOTO);
        return 1;
    }
    cv::resize(photo, photo, cv::Size(kSide, kSide), 0, 0, cv::INTER_LINEAR);
    cv::Mat grey;
    cv::cvtColor(photo, grey, cv::COLOR_BGR2GRAY);
    std::vector<cv::Mat> channels;
    cv::split(photo, channels);
    for (cv::Mat& c : channels)
        c.convertTo(c, CV_32S);

    // "once MASK WEIGHT R": one pass of each channel with the mask none, ones or
    // holes, for counting instructions under callgrind.
    if (only == "once" && argc == 5) {
        const std::string which = argv[2];
        const Guide g(grey, argv[3]);
        const cv::Mat mask = which == "ones"    ? cv::Mat(kSide, kSide, CV_8U, cv::Scalar(255))
                             : which == "holes" ? blobMask(0.3, 99)
                                                : cv::Mat();
        filterChannels(channels, g, mask, std::atoi(argv[4]), 256, tarsel::LevelSkipping::automatic);
        return 0;
    }

    std::printf("depth benchmark: one worker; load average before: ");
    std::FILE* load = std::fopen("/proc/loadavg", "r");
    char text[64] = "unknown";
    if (load) {
        if (!std::fgets(text, sizeof text, load))
            std::strcpy(text, "unknown\n");
        std::fclose(load);
    }
    std::printf("%s\n", text);

    // 1. Masks on the photo.
    if (only.empty() || only == "masks") {
        const cv::Mat ones(kSide, kSide, CV_8U, cv::Scalar(255));
        const cv::Mat holes = blobMask(0.3, 99);
        std::printf("masks on the %dx%d photo, 3 channels, grey guide, 256 levels (seconds)\n", kSide, kSide);
        std::printf("%5s %4s %10s %10s %10s %12s %12s\n", "sweep", "r", "no mask", "ones", "30% holes",
                    "ones/none", "holes/none");
        for (const char* weight : {"exp", "off"}) {
            const Guide g(grey, weight);
            for (int r : {4, 10}) {
                const auto road = tarsel::LevelSkipping::automatic;
                const std::vector<double> t =
                    bestTimes({[&] { filterChannels(channels, g, cv::Mat(), r, 256, road); },
                               [&] { filterChannels(channels, g, ones, r, 256, road); },
                               [&] { filterChannels(channels, g, holes, r, 256, road); }});
                const double none = t[0], withOnes = t[1], withHoles = t[2];
                std::printf("%5s %4d %10.3f %10.3f %10.3f %12.3f %12.3f\n", weight, r, none, withOnes,
                            withHoles, withOnes / none, withHoles / none);
                std::fflush(stdout);
            }
        }
    }

    // 2. Exact 16-bit levels.
    if (only.empty() || only == "levels") {
        const cv::Mat D = disparityMap();
        std::vector<float> values(65536);
        cv::Mat exact, coarse;
        quantizeIntensity(values.data(), D, exact, 65536);
        quantizeIntensity(values.data(), D, coarse, 256);
        double highest = 0.0;
        cv::minMaxLoc(exact, nullptr, &highest);
        const int exactLevels = static_cast<int>(highest) + 1;
        cv::Mat dispGrey;
        D.convertTo(dispGrey, CV_8U, 1.0 / 160.0);
        std::printf(
            "\n16-bit disparity-like map, %dx%d, %d distinct values, guided by its own grey (1/160 scale), "
            "exp, one channel (seconds)\n",
            kSide, kSide, distinctValues(D));
        std::printf("%4s %10s %12s %12s %12s %14s %14s\n", "r", "256", "256 skip", "exact", "exact skip",
                    "exact/256", "exact skip/256");
        const Guide g(dispGrey, "exp");
        for (int r : {4, 10}) {
            using tarsel::LevelSkipping;
            const std::vector<double> t = bestTimes(
                {[&] { filterChannels({coarse}, g, cv::Mat(), r, 256, LevelSkipping::off); },
                 [&] { filterChannels({coarse}, g, cv::Mat(), r, 256, LevelSkipping::on); },
                 [&] { filterChannels({exact}, g, cv::Mat(), r, exactLevels, LevelSkipping::off); },
                 [&] { filterChannels({exact}, g, cv::Mat(), r, exactLevels, LevelSkipping::on); }});
            const double c0 = t[0], c1 = t[1], e0 = t[2], e1 = t[3];
            std::printf("%4d %10.3f %12.3f %12.3f %12.3f %14.2f %14.2f\n", r, c0, c1, e0, e1, e0 / c0,
                        e1 / c0);
            std::fflush(stdout);
        }
        std::printf("(exact: %d levels; the engine skips on its own above 256)\n", exactLevels);
    }
    return 0;
}
