// filterChannel: one pass of the joint-histogram weighted median, and the
// choice of its road. Its invariant: every road gives the ordered engine's
// bits. The ordered sweep (orderedSweep.h) is the algorithm as stated; every
// other road takes other steps to the same levels:
// - the certified sweep (certifiedSweep.cpp), for tables of finite weights
//   >= 0 and up to 512 feature levels: plain counts without lists, every sign
//   decided from a double sum with a rigorous bound on the rounded ordered
//   sum (certifiedBound.h), and the ordered sweep brought in as a lazily
//   replayed shadow of the column (shadow.h) at the rare pixel whose sign the
//   bound cannot settle;
// - for a table of ones, whose pass is a plain median, exact whichever way it
//   is found: the count sweep over intensity levels alone (countSweep.cpp),
//   at radii 1 to 3 a sorting network over bytes (smallMedian.cpp), and from
//   kConstantRadius up, for up to 256 levels and pixels of weight 1, column
//   histograms whose cost a pixel does not grow with r (constantMedian.cpp).
// Every road sweeps stripes of columns on the same workers (stripes.h), each
// stripe exactly as the serial pass sweeps it, so the result is the same for
// every number of workers.
#include "Tarsel.h"
#include "certifiedSweep.h"
#include "check.h"
#include "constantMedian.h"
#include "countSweep.h"
#include "medianEngine.h"
#include "orderedSweep.h"
#include "pass.h"
#include "smallMedian.h"
#include "stop.h"
#include "vectorSums.h"
#include "workspace.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

bool everyWeightIsPositive(float** WeightTable, int nF)
{
    for (int a = 0; a < nF; ++a)
        for (int b = 0; b < nF; ++b)
            if (!(WeightTable[a][b] > 0.0f))
                return false;
    return true;
}

// Skipping relies on an empty level adding exactly 0, which a weight that is
// not finite at feature level 0 (where every walk starts) would not.
bool levelZeroIsFinite(float** WeightTable, int nF)
{
    for (int a = 0; a < nF; ++a)
        if (!std::isfinite(WeightTable[a][0]))
            return false;
    return true;
}

// Whether I's pixels are its own alone: allocated by OpenCV's own
// allocator, and held by no other header (of a Mat or a UMat).
bool soleOwner(const cv::Mat& I)
{
    return I.u && I.u->refcount == 1 && I.u->urefcount == 0 &&
           I.u->currAllocator == cv::Mat::getStdAllocator();
}

// Above this many levels the count and ordered sweeps skip empty levels on
// their own.
constexpr int kSkipLevels = 256;

// Beyond the larger side every window is the whole image already; the clamp
// keeps y + r + 1 and x + r far from overflow.
int clampedRadius(int r, const cv::Mat& I)
{
    return std::min(r, std::max(I.rows, I.cols));
}

// The pixels of the largest window of I at the clamped radius r.
long long windowPixelsOf(const cv::Mat& I, int r)
{
    const long long side = 2LL * r + 1;
    return std::min<long long>(side, I.rows) * std::min<long long>(side, I.cols);
}

// Whether a pass whose windows weigh up to windowWeight is a plain median:
// every weight 1, and every count of a window exact in a float.
bool plainPass(float** WeightTable, int nF, long long windowWeight)
{
    return windowWeight < (1LL << 24) && tarsel::everyWeightIsOne(WeightTable, nF);
}

} // namespace

bool tarsel::everyWeightIsOne(float** WeightTable, int nF)
{
    for (int a = 0; a < nF; ++a)
        for (int b = 0; b < nF; ++b)
            if (WeightTable[a][b] != 1.0f)
                return false;
    return true;
}

bool tarsel::vectorSumsAvailable()
{
    return engine::cpuHasVectorSums();
}

namespace {

// Both entries: with votes, the mask's bytes are multiplicities.
void filterChannelWith(cv::Mat& I, const cv::Mat& F, const cv::Mat& mask, bool votes, float** WeightTable,
                       int r, int nF, int nI, tarsel::LevelSkipping skipping, const std::atomic<bool>* stop,
                       tarsel::WeightedSweep sweep, tarsel::PassCounts* counts, tarsel::VectorSums sums,
                       tarsel::PlainSweep plainSweep, tarsel::Workspace* workspace)
{
    using namespace tarsel;
    TARSEL_CHECK(I.depth() == CV_32S && I.channels() == 1, "I.depth() == CV_32S && I.channels()==1", 36);
    TARSEL_CHECK(F.depth() == CV_32S && F.channels() == 1, "F.depth() == CV_32S && F.channels()==1", 37);
    if (r < 0)
        throw std::invalid_argument("radius " + std::to_string(r) + " is negative: use 0 or more");
    const bool masked = !mask.empty();
    if (masked && (mask.type() != CV_8UC1 || mask.dims != 2))
        throw std::invalid_argument("the mask must be a CV_8U matrix with one channel");
    if (masked && (mask.rows != I.rows || mask.cols != I.cols))
        throw std::invalid_argument("the mask is " + std::to_string(mask.cols) + "x" +
                                    std::to_string(mask.rows) + " but the image is " +
                                    std::to_string(I.cols) + "x" + std::to_string(I.rows) +
                                    ": both must have the same size");

    if (I.rows == 0 || I.cols == 0) {
        I = I.clone();
        return;
    }
    r = clampedRadius(r, I);
    const long long windowPixels = windowPixelsOf(I, r);
    // What a window's multiplicities add up to at most: every count, and the
    // sums' exactness arguments, are about this rather than the pixels.
    long long windowWeight = windowPixels;
    if (votes && masked) {
        double most = 0.0;
        cv::minMaxLoc(mask, nullptr, &most);
        windowWeight = windowPixels * std::max(1LL, static_cast<long long>(most));
        if (windowWeight >= (1LL << 30))
            throw std::invalid_argument(
                "windows of " + std::to_string(windowPixels) + " pixels with multiplicities up to " +
                std::to_string(static_cast<long long>(most)) +
                " add up beyond 2^30: use a smaller radius or smaller multiplicities");
    }
    const bool plain = plainPass(WeightTable, nF, windowWeight);
    if (plain && !masked && r >= 1 && r <= kNetworkRadius && nI <= 256 &&
        plainSweep != PlainSweep::histograms) {
        if (counts) {
            counts->road = Road::network;
            counts->skipped = counts->vectorSums = false;
        }
        // Small windows of the plain median go through the network, which
        // writes every pixel. It filters I in place where nothing else can see
        // I's pixels change (no other header shares them, and no stop can
        // leave them half done); otherwise into new pixels.
        if (!stop && soleOwner(I)) {
            networkMedian(I, r, nI, I);
            return;
        }
        cv::Mat result;
        networkMedian(I, r, nI, result, stop);
        if (stopRaised(stop))
            throw tarsel::Stopped();
        I = result;
        return;
    }
    // Multiplicities stay on the count sweep, whose counts hold their sums.
    const bool histograms = plain && !votes && plainSweep != PlainSweep::counts &&
                            engine::constantMedianTakes(nI, windowPixels) &&
                            (plainSweep == PlainSweep::histograms || r >= kConstantRadius);
    if (histograms) {
        if (counts) {
            counts->road = Road::histograms;
            counts->skipped = counts->vectorSums = false;
        }
        // Without a mask the sweep writes every pixel; with one, the invalid
        // pixels it leaves keep their levels.
        cv::Mat result = engine::passResult(workspace, I.size());
        if (masked)
            I.copyTo(result);
        const engine::Pass pass{I,    F,      mask,  WeightTable, r,     false,    result,
                                stop, counts, false, false,       false, workspace};
        engine::sweepConstant(pass, windowPixels);
        if (pass.stopped())
            throw tarsel::Stopped();
        engine::takeResult(workspace, I, result);
        return;
    }
    const bool certified = !plain && sweep == WeightedSweep::automatic &&
                           engine::certifiedSweepTakes(WeightTable, nF, nI, windowWeight);
    // The certified sweep skips only when asked to: its empty level costs one
    // compare of its row, less than the count per level that skipping keeps.
    const bool skip = skipping == LevelSkipping::on ||
                      (skipping == LevelSkipping::automatic && !certified && nI > kSkipLevels);
    const bool skipHolds = skip && (plain || levelZeroIsFinite(WeightTable, nF));
    const bool vectorSums = certified && engine::certifiedVectorSums(sums, nF);
    if (counts) {
        counts->road = plain ? Road::counts : certified ? Road::certified : Road::ordered;
        counts->skipped = skipHolds;
        counts->vectorSums = vectorSums;
    }

    // The input levels reach the result in parallel, in place of a serial
    // clone of I: the certified sweep copies them by rows as it packs its
    // cells, and on the other roads each unit of columns copies its own
    // before its sweep (stripes.h).
    cv::Mat result =
        engine::passResult(workspace, I.size(),
                           certified ? engine::ResultPages::writtenByRows : engine::ResultPages::faultedHere);
    const bool countFeatures = masked && !everyWeightIsPositive(WeightTable, nF);
    const engine::Pass pass{I,        F,    mask,   WeightTable, r,          countFeatures,
                            result,   stop, counts, skipHolds,   vectorSums, votes && masked,
                            workspace};
    if (plain)
        engine::sweepCounts(pass, nI);
    else if (certified)
        engine::sweepCertified(pass, nF, nI, windowWeight);
    else
        engine::sweepOrdered(pass, nF, nI);
    // The columns left unswept make the result incomplete, so it is dropped.
    if (pass.stopped())
        throw tarsel::Stopped();
    engine::takeResult(workspace, I, result);
}

} // namespace

namespace {

// Whether the channels' passes may share their regions: more than one
// channel, every one of them 32-bit levels of one size with the feature
// image's and the mask's, more than one worker, and the certified sweep as
// their road (windowWeight the most a window holds).
bool sharedRegions(const std::vector<cv::Mat>& channels, const cv::Mat& F, const cv::Mat& mask,
                   float** WeightTable, int r, int nF, int nI, long long& windowWeight)
{
    if (channels.size() < 2 || cv::getNumThreads() < 2 || r < 0)
        return false;
    const cv::Mat& first = channels[0];
    if (first.empty() || F.type() != CV_32SC1 || F.size() != first.size())
        return false;
    for (const cv::Mat& c : channels)
        if (c.type() != CV_32SC1 || c.dims != 2 || c.size() != first.size())
            return false;
    if (!mask.empty() && (mask.type() != CV_8UC1 || mask.dims != 2 || mask.size() != first.size()))
        return false;
    windowWeight = windowPixelsOf(first, clampedRadius(r, first));
    return !plainPass(WeightTable, nF, windowWeight) &&
           tarsel::engine::certifiedSweepTakes(WeightTable, nF, nI, windowWeight);
}

double secondsSince(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

} // namespace

void tarsel::filterChannels(std::vector<cv::Mat>& channels, const cv::Mat& F, const cv::Mat& mask,
                            float** WeightTable, int r, int nF, int nI, const std::atomic<bool>* stop,
                            Workspace* workspace, std::vector<double>& seconds, PassCounts* counts)
{
    const std::size_t n = channels.size();
    seconds.assign(n, 0.0);
    long long windowWeight = 0;
    if (!sharedRegions(channels, F, mask, WeightTable, r, nF, nI, windowWeight)) {
        for (std::size_t c = 0; c < n; ++c) {
            const auto t0 = std::chrono::steady_clock::now();
            filterChannel(channels[c], F, mask, WeightTable, r, nF, nI, LevelSkipping::automatic, stop,
                          WeightedSweep::automatic, counts, VectorSums::automatic, PlainSweep::automatic,
                          workspace);
            seconds[c] = secondsSince(t0);
        }
        return;
    }
    const auto t0 = std::chrono::steady_clock::now();
    r = clampedRadius(r, channels[0]);
    const bool vectorSums = engine::certifiedVectorSums(VectorSums::automatic, nF);
    const bool countFeatures = !mask.empty() && !everyWeightIsPositive(WeightTable, nF);
    if (counts) {
        counts->road = Road::certified;
        counts->skipped = false;
        counts->vectorSums = vectorSums;
    }
    // The certified sweep reads a channel's levels only as it packs them into
    // cells, so a channel whose pixels nothing else sees is its own result
    // where no stop can leave it half swept: no new pages to fault in. Every
    // other channel gets a result of its own.
    std::vector<cv::Mat> results(n);
    std::vector<bool> inPlace(n);
    std::vector<engine::Pass> passes;
    passes.reserve(n);
    for (std::size_t c = 0; c < n; ++c) {
        inPlace[c] = !stop && soleOwner(channels[c]);
        if (!inPlace[c])
            results[c] =
                engine::passResult(workspace, channels[c].size(), engine::ResultPages::writtenByRows);
        passes.push_back(engine::Pass{channels[c], F, mask, WeightTable, r, countFeatures,
                                      inPlace[c] ? channels[c] : results[c], stop, counts, false, vectorSums,
                                      false, workspace});
    }
    std::vector<double> busy;
    engine::sweepCertified(passes.data(), static_cast<int>(n), nF, nI, windowWeight, &busy);
    if (stopRaised(stop))
        throw tarsel::Stopped();
    passes.clear();
    for (std::size_t c = 0; c < n; ++c)
        if (!inPlace[c])
            engine::takeResult(workspace, channels[c], results[c]);
    const double wall = secondsSince(t0);
    double total = 0.0;
    for (double b : busy)
        total += b;
    for (std::size_t c = 0; c < n; ++c)
        seconds[c] = total > 0.0 ? wall * busy[c] / total : wall / static_cast<double>(n);
}

void tarsel::filterChannel(cv::Mat& I, const cv::Mat& F, const cv::Mat& mask, float** WeightTable, int r,
                           int nF, int nI, LevelSkipping skipping, const std::atomic<bool>* stop,
                           WeightedSweep sweep, PassCounts* counts, VectorSums sums, PlainSweep plainSweep,
                           Workspace* workspace)
{
    filterChannelWith(I, F, mask, false, WeightTable, r, nF, nI, skipping, stop, sweep, counts, sums,
                      plainSweep, workspace);
}

void tarsel::filterChannelVotes(cv::Mat& I, const cv::Mat& F, const cv::Mat& votes, float** WeightTable,
                                int r, int nF, int nI, LevelSkipping skipping, const std::atomic<bool>* stop,
                                WeightedSweep sweep, PassCounts* counts, VectorSums sums,
                                Workspace* workspace)
{
    if (votes.empty())
        throw std::invalid_argument("the multiplicities must be a CV_8U matrix of the image's size");
    filterChannelWith(I, F, votes, true, WeightTable, r, nF, nI, skipping, stop, sweep, counts, sums,
                      PlainSweep::counts, workspace);
}

void filterChannel(cv::Mat& I, const cv::Mat& F, float** WeightTable, int r, int nF, int nI)
{
    tarsel::filterChannel(I, F, cv::Mat(), WeightTable, r, nF, nI, tarsel::LevelSkipping::automatic);
}

void filterChannel(cv::Mat& I, const cv::Mat& F, const cv::Mat& mask, float** WeightTable, int r, int nF,
                   int nI)
{
    tarsel::filterChannel(I, F, mask, WeightTable, r, nF, nI, tarsel::LevelSkipping::automatic);
}
