// What a confidence map costs over a mask of the same holes, through the
// library API (tarsel::filter) as every front end calls it.
//
// Two images of 1024 x 1024 pixels, each with 30 % holes in blobs and 5 %
// single holes:
//  - the benchmark photo, three channels, guided by its grey;
//  - a 16-bit disparity-like map (slanted planes in 1/256 pixel steps, with
//    noise), exact levels, guided by the photo's grey, as `-d keep` runs it.
// Each runs with the holes as a mask, and with a confidence map of the same
// holes whose valid pixels hold 1..255 (smooth noise, lowest near the map's
// depth edges, as a matcher's confidence is), for r = 5, 10, 20, on one
// worker and on all of them. A round runs every entry of a row once, in turn;
// the table gives the median of the rounds, so that the machine's other work
// hits both alike.
//
// "tarsel_bench_confidence ROUNDS" sets the rounds (default 5);
// "tarsel_bench_confidence once mask|confidence photo|depth R" runs one call
// on one worker, for counting instructions under callgrind.
#include "disparityScene.h"
#include <tarsel/tarsel.h>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kSide = 1024;

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The median time of each piece of work over interleaved rounds.
std::vector<double> medianTimes(const std::vector<std::function<void()>>& works, int rounds)
{
    std::vector<std::vector<double>> times(works.size());
    for (int round = 0; round < rounds; ++round)
        for (std::size_t w = 0; w < works.size(); ++w) {
            const double t0 = now();
            works[w]();
            times[w].push_back(now() - t0);
        }
    std::vector<double> medians;
    for (std::vector<double>& t : times) {
        std::sort(t.begin(), t.end());
        const std::size_t n = t.size();
        medians.push_back(n % 2 ? t[n / 2] : 0.5 * (t[n / 2 - 1] + t[n / 2]));
    }
    return medians;
}

cv::Mat smoothNoise(unsigned seed, double sigma)
{
    cv::Mat noise(kSide, kSide, CV_32F);
    cv::RNG(seed).fill(noise, cv::RNG::UNIFORM, 0.0, 1.0);
    cv::GaussianBlur(noise, noise, cv::Size(0, 0), sigma);
    cv::normalize(noise, noise, 0.0, 1.0, cv::NORM_MINMAX);
    return noise;
}

// 255 where valid: blobs of about 30 % of the image, and 5 % single pixels.
cv::Mat holeMask()
{
    const cv::Mat noise = smoothNoise(99, 6.0);
    std::vector<float> sorted(noise.begin<float>(), noise.end<float>());
    const std::size_t at = static_cast<std::size_t>(0.3 * static_cast<double>(sorted.size()));
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(at), sorted.end());
    cv::Mat valid = noise >= sorted[at];
    cv::Mat single(kSide, kSide, CV_32F);
    cv::RNG(7).fill(single, cv::RNG::UNIFORM, 0.0, 1.0);
    valid.setTo(0, single < 0.05f);
    return valid;
}

// A disparity-like map in 1/256 pixel steps: a slanted background, a floor and
// a few slanted boxes in front, with fine noise.
cv::Mat disparityMap()
{
    cv::Mat D(kSide, kSide, CV_16U);
    disparityScene(kSide, [&](int y, int x, double d) {
        D.at<std::uint16_t>(y, x) = cv::saturate_cast<std::uint16_t>(d);
    });
    return D;
}

// Confidences 1..255 at the valid pixels, 0 at the holes: smooth noise over
// the whole range, cut to a quarter within 3 pixels of a jump of more than
// 1,000 units in the map, as a matcher's confidence drops at depth edges.
cv::Mat confidenceMap(const cv::Mat& valid, const cv::Mat& depth)
{
    cv::Mat level = smoothNoise(31, 4.0);
    level.convertTo(level, CV_8U, 254.0, 1.0);
    cv::Mat wide, grown, shrunk;
    depth.convertTo(wide, CV_32F);
    const cv::Mat kernel = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(7, 7));
    cv::dilate(wide, grown, kernel);
    cv::erode(wide, shrunk, kernel);
    const cv::Mat edges = (grown - shrunk) > 1000.0f;
    cv::Mat quarter;
    level.convertTo(quarter, CV_8U, 0.25);
    quarter.setTo(1, quarter == 0);
    quarter.copyTo(level, edges);
    cv::Mat confidence = cv::Mat::zeros(valid.size(), CV_8U);
    level.copyTo(confidence, valid);
    return confidence;
}

void row(const char* image, int workers, int r, const cv::Mat& I, const cv::Mat& guide, const cv::Mat& valid,
         const cv::Mat& confidence, int rounds)
{
    tarsel::Options masked;
    masked.radius = r;
    masked.threads = workers;
    masked.mask = valid;
    tarsel::Options confident = masked;
    confident.mask = cv::Mat();
    confident.confidence = confidence;
    const std::vector<double> t = medianTimes(
        {[&] { (void)tarsel::filter(I, guide, masked); }, [&] { (void)tarsel::filter(I, guide, confident); }},
        rounds);
    std::printf("%-6s %7d %4d %10.3f %12.3f %8.3f\n", image, workers, r, t[0], t[1], t[1] / t[0]);
    std::fflush(stdout);
}

std::string processorName()
{
    std::FILE* info = std::fopen("/proc/cpuinfo", "r");
    std::string name = "unknown processor";
    if (!info)
        return name;
    char line[512];
    while (std::fgets(line, sizeof line, info))
        if (std::strncmp(line, "model name", 10) == 0) {
            const char* colon = std::strchr(line, ':');
            if (colon) {
                name = colon + 2;
                name.erase(name.find_last_not_of("\n") + 1);
            }
            break;
        }
    std::fclose(info);
    return name;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string first = argc > 1 ? argv[1] : "";
    const bool once = first == "once" && argc == 5;
    const int rounds = argc > 1 && !once ? std::max(1, std::atoi(argv[1])) : 5;
    const cv::Mat loaded = cv::imread(TARSEL_BENCH_PHOTO, cv::IMREAD_COLOR);
    if (loaded.empty()) {
        std::fprintf(stderr, "cannot read %s\n", TARSEL_BENCH_PHOTO);
        return 1;
    }
    cv::Mat photo, grey;
    cv::resize(loaded, photo, cv::Size(kSide, kSide), 0, 0, cv::INTER_LINEAR);
    cv::cvtColor(photo, grey, cv::COLOR_BGR2GRAY);
    const cv::Mat depth = disparityMap();
    const cv::Mat valid = holeMask();
    const cv::Mat confidence = confidenceMap(valid, depth);
    const int all = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    if (once) {
        tarsel::Options options;
        options.radius = std::atoi(argv[4]);
        options.threads = 1;
        if (std::string(argv[2]) == "mask")
            options.mask = valid;
        else
            options.confidence = confidence;
        (void)tarsel::filter(std::string(argv[3]) == "depth" ? depth : photo, grey, options);
        return 0;
    }

    std::printf("confidence against mask: %s, %s; %dx%d, %.1f %% holes; median of %d interleaved rounds "
                "(seconds)\n",
                processorName().c_str(), cv::getCPUFeaturesLine().c_str(), kSide, kSide,
                100.0 - 100.0 * cv::countNonZero(valid) / static_cast<double>(valid.total()), rounds);
    std::printf("photo: 3 channels, grey guide; depth: 16-bit, exact levels, guided by the photo's grey\n");
    std::printf("%-6s %7s %4s %10s %12s %8s\n", "image", "workers", "r", "mask", "confidence", "ratio");
    for (const int workers : {1, all})
        for (const int r : {5, 10, 20}) {
            row("photo", workers, r, photo, grey, valid, confidence, rounds);
            row("depth", workers, r, depth, grey, valid, confidence, rounds);
        }
    return 0;
}
