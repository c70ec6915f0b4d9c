// The synthetic depth scene of scripts/make-samples.sh (docs/depth-*.png),
// measured against its truth: the README's numbers for the hole fills and for
// guided upsampling.
//
// 1. Fills of the measured map (zero holes, speckle) guided by the photo: the
//    fixed mask, the growing fill and fill-only, at the README's settings.
//    Columns: mean absolute error against the truth, the share of pixels off
//    by more than 1,000 units, the holes left, and the share of valid input
//    pixels whose value changed.
// 2. Guided upsampling: the truth sampled at the lower centre of every k x k
//    block (the samples a depth camera of 1/k the resolution gives), brought
//    back to full size by tarsel -up k guided by the photo and by bilinear
//    interpolation (cv::resize, INTER_LINEAR) of the same samples. Errors over
//    every pixel and at depth edges (pixels within 2 of a jump of more than
//    1,000 units in the truth), and the time of each against one plain pass of
//    the same radius on the full-size map.
// 3. The fills of 1 with a matcher's confidence (-c) beside the zero mask.
//
// "tarsel_bench_scene DOCS" reads the pictures from the folder DOCS.
#include <tarsel/tarsel.h>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr double kFar = 1000.0;

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Errors {
    double mean = 0.0; // mean absolute error over the pixels asked
    double far = 0.0;  // share of them off by more than kFar
};

Errors errors(const cv::Mat& result, const cv::Mat& truth, const cv::Mat& where = cv::Mat())
{
    cv::Mat a, b, difference;
    result.convertTo(a, CV_64F);
    truth.convertTo(b, CV_64F);
    cv::absdiff(a, b, difference);
    const cv::Mat all = where.empty() ? cv::Mat(truth.size(), CV_8U, cv::Scalar(255)) : where;
    const double pixels = std::max(1, cv::countNonZero(all));
    Errors e;
    cv::Mat masked;
    difference.copyTo(masked, all);
    e.mean = cv::sum(masked)[0] / pixels;
    e.far = cv::countNonZero((masked > kFar) & all) / pixels;
    return e;
}

// Pixels within 2 of a jump of more than kFar between neighbours in the truth.
cv::Mat depthEdges(const cv::Mat& truth)
{
    cv::Mat wide, grown, shrunk;
    truth.convertTo(wide, CV_32F);
    const cv::Mat kernel = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(5, 5));
    cv::dilate(wide, grown, kernel);
    cv::erode(wide, shrunk, kernel);
    return (grown - shrunk) > kFar;
}

// The best of five interleaved timings.
double bestTime(const std::function<void()>& run)
{
    double best = 1e30;
    for (int round = 0; round < 5; ++round) {
        const double t0 = now();
        run();
        best = std::min(best, now() - t0);
    }
    return best;
}

// A stereo matcher's confidence for the measured map, from the scene's noise
// model (scripts/addNoise/depthScene.cpp): 0 at the holes, 1..48 at speckle
// (a wrong match has a weak, ambiguous cost minimum), 32..128 within 2 pixels
// of a depth edge (where the windows of a block matcher straddle two depths),
// and 128..255 elsewhere, each drawn at random from a fixed seed. With
// `fooled`, a quarter of the speckle is drawn as a good match, as the matcher
// is sometimes sure of a wrong one.
cv::Mat matcherConfidence(const cv::Mat& truth, const cv::Mat& measured, bool fooled)
{
    const cv::Mat edges = depthEdges(truth);
    cv::RNG rng(fooled ? 20 : 19);
    cv::Mat confidence(measured.size(), CV_8U);
    for (int y = 0; y < measured.rows; ++y)
        for (int x = 0; x < measured.cols; ++x) {
            const std::uint16_t m = measured.at<std::uint16_t>(y, x);
            const bool speckle = m != 0 && m != truth.at<std::uint16_t>(y, x);
            const bool sure = fooled && rng.uniform(0.0, 1.0) < 0.25;
            int c = rng.uniform(200, 256);
            if (m == 0)
                c = 0;
            else if (speckle && !sure)
                c = rng.uniform(1, 49);
            else if (edges.at<uchar>(y, x))
                c = rng.uniform(64, 161);
            confidence.at<uchar>(y, x) = static_cast<uchar>(c);
        }
    return confidence;
}

// The same fills with the matcher's confidence (-c) against the zero mask
// alone.
void confidenceRows(const cv::Mat& photo, const cv::Mat& truth, const cv::Mat& measured)
{
    struct Run {
        const char* keys;
        int radius;
        int passes;
        tarsel::Fill fill;
    };
    const Run runs[] = {{"-r 4 -t 1", 4, 1, tarsel::Fill::fixed},
                        {"-r 4 -t 2", 4, 2, tarsel::Fill::fixed},
                        {"-r 4 -t 2 -g 1", 4, 2, tarsel::Fill::growing},
                        {"-r 2 -t 10 -g all", 2, 10, tarsel::Fill::untilFilled}};
    const cv::Mat confidences[] = {matcherConfidence(truth, measured, false),
                                   matcherConfidence(truth, measured, true)};
    const char* names[] = {"mask (-iv 0)", "-c, speckle low", "-c, 3/4 of speckle low"};
    std::printf("\nconfidence (-d keep -iv 0 -f photo -si 30)              MAE   >1000   holes left\n");
    for (const Run& run : runs)
        for (int which = 0; which < 3; ++which) {
            tarsel::Options options;
            options.radius = run.radius;
            options.passes = run.passes;
            options.sigma = 30.0f;
            options.invalid = tarsel::InvalidValue::equalTo(0.0);
            options.fill = run.fill;
            if (which > 0)
                options.confidence = confidences[which - 1];
            const cv::Mat result = tarsel::filter(measured, photo, options);
            const Errors e = errors(result, truth);
            const double left = 1.0 - cv::countNonZero(result) / static_cast<double>(result.total());
            std::printf("%-20s %-26s %5.0f  %5.2f %%  %8.3f %%\n", run.keys, names[which], e.mean,
                        100.0 * e.far, 100.0 * left);
        }
}

} // namespace

int main(int argc, char** argv)
{
    const std::string docs = argc > 1 ? argv[1] : "docs";
    const cv::Mat photo = cv::imread(docs + "/depth-photo.png", cv::IMREAD_COLOR);
    const cv::Mat truth = cv::imread(docs + "/depth-truth.png", cv::IMREAD_UNCHANGED);
    const cv::Mat measured = cv::imread(docs + "/depth-measured.png", cv::IMREAD_UNCHANGED);
    if (photo.empty() || truth.empty() || measured.empty()) {
        std::fprintf(stderr, "cannot read the depth scene in %s (bash scripts/make-samples.sh makes it)\n",
                     docs.c_str());
        return 1;
    }
    cv::setNumThreads(1);
    const double holesIn = 1.0 - cv::countNonZero(measured) / static_cast<double>(measured.total());
    std::printf(
        "depth scene %dx%d, %.1f %% holes; errors against the truth, in disparity units; one worker\n\n",
        measured.cols, measured.rows, 100.0 * holesIn);

    struct Fill {
        const char* keys;
        int radius;
        int passes;
        tarsel::Fill fill;
        bool fillOnly;
    };
    const Fill fills[] = {
        {"-r 4 -t 1", 4, 1, tarsel::Fill::fixed, false},
        {"-r 4 -t 2", 4, 2, tarsel::Fill::fixed, false},
        {"-r 4 -t 2 -g 1", 4, 2, tarsel::Fill::growing, false},
        {"-r 4 -t 10 -g all", 4, 10, tarsel::Fill::untilFilled, false},
        {"-r 4 -t 1 -fo 1", 4, 1, tarsel::Fill::fixed, true},
        {"-r 4 -t 10 -g all -fo 1", 4, 10, tarsel::Fill::untilFilled, true},
        {"-r 2 -t 1", 2, 1, tarsel::Fill::fixed, false},
        {"-r 2 -t 2", 2, 2, tarsel::Fill::fixed, false},
        {"-r 2 -t 10 -g all", 2, 10, tarsel::Fill::untilFilled, false},
        {"-r 1 -t 1", 1, 1, tarsel::Fill::fixed, false},
        {"-r 1 -t 10 -g all", 1, 10, tarsel::Fill::untilFilled, false},
    };
    std::printf("fill (-d keep -iv 0 -f photo -si 30)   MAE   >1000   holes left   valid changed   passes\n");
    const cv::Mat valid = measured != 0;
    for (const Fill& f : fills) {
        tarsel::Options options;
        options.radius = f.radius;
        options.passes = f.passes;
        options.sigma = 30.0f;
        options.invalid = tarsel::InvalidValue::equalTo(0.0);
        options.fill = f.fill;
        options.fillOnly = f.fillOnly;
        std::string text;
        options.progress = [&text](const std::string& piece) { text += piece; };
        const cv::Mat result = tarsel::filter(measured, photo, options);
        const Errors e = errors(result, truth);
        const double left = 1.0 - cv::countNonZero(result) / static_cast<double>(result.total());
        const double changed =
            cv::countNonZero((result != measured) & valid) / static_cast<double>(cv::countNonZero(valid));
        int passes = f.passes;
        const std::size_t at = text.find("Filling holes: ");
        if (at != std::string::npos)
            passes = std::stoi(text.substr(at + 15));
        std::printf("%-38s %5.0f  %5.2f %%  %8.3f %%  %11.1f %%   %4d\n", f.keys, e.mean, 100.0 * e.far,
                    100.0 * left, 100.0 * changed, passes);
    }

    std::printf("\nupsampling the truth's samples (-f photo -si 30)   MAE   >1000   at edges: MAE   >1000   "
                "time   time / one full-size pass\n");
    const cv::Mat edges = depthEdges(truth);
    for (const int k : {2, 4, 8}) {
        const int rows = truth.rows / k, cols = truth.cols / k, centre = (k - 1) / 2;
        const cv::Rect big(0, 0, cols * k, rows * k);
        cv::Mat low(rows, cols, CV_16U);
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < cols; ++x)
                low.at<std::uint16_t>(y, x) = truth.at<std::uint16_t>(k * y + centre, k * x + centre);
        const cv::Mat guide = photo(big).clone(), reference = truth(big), edgeArea = edges(big);
        tarsel::Options options;
        options.upsample = k;
        options.radius = k;
        options.sigma = 30.0f;
        cv::Mat upsampled, bilinear;
        const double tarselTime = bestTime([&] { upsampled = tarsel::filter(low, guide, options); });
        const double bilinearTime =
            bestTime([&] { cv::resize(low, bilinear, big.size(), 0, 0, cv::INTER_LINEAR); });
        tarsel::Options plain;
        plain.radius = k;
        plain.sigma = 30.0f;
        const cv::Mat full = reference.clone();
        const double plainTime = bestTime([&] { (void)tarsel::filter(full, guide, plain); });
        const Errors all = errors(upsampled, reference), atEdges = errors(upsampled, reference, edgeArea);
        const Errors bAll = errors(bilinear, reference), bEdges = errors(bilinear, reference, edgeArea);
        std::printf("k %d, tarsel -up %d -r %d %18s %5.0f  %5.2f %%      %5.0f  %5.2f %%  %5.3f s  %5.2f\n",
                    k, k, k, "", all.mean, 100.0 * all.far, atEdges.mean, 100.0 * atEdges.far, tarselTime,
                    tarselTime / plainTime);
        std::printf("k %d, bilinear %30s %5.0f  %5.2f %%      %5.0f  %5.2f %%  %5.3f s\n", k, "", bAll.mean,
                    100.0 * bAll.far, bEdges.mean, 100.0 * bEdges.far, bilinearTime);
    }
    confidenceRows(photo, truth, measured);
    return 0;
}
