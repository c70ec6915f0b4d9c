// The median pass with its road made explicit, so the tests and the benchmark
// can run the level skipping on and off, and the weighted pass on the ordered
// or the certified sweep, on the same data, and see which road ran. The
// engine itself is engine/.
#pragma once

#include <opencv2/core.hpp>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace tarsel {

class Workspace; // engine/workspace.h

// Whether the cut search jumps over levels that hold no pixel of the window.
// The output is the same either way, on every road that searches levels (the
// count, ordered and certified sweeps); automatic takes it for many levels on
// the count and ordered sweeps, and never on the certified sweep, whose empty
// level costs one compare of its row.
enum class LevelSkipping { automatic, off, on };

// Which sweep a weighted pass takes. The output is the same either way;
// automatic takes the certified sweep where its bound holds (every weight
// finite and >= 0) and its bitmaps pay (up to 512 feature levels).
enum class WeightedSweep { automatic, ordered };

// How the certified sweep forms its sums. The output is the same either way;
// automatic takes the vector units (AVX2, or AVX-512 where a calibration
// measures it faster) where the processor has them and they pay (up to 256
// feature levels), on takes them wherever the processor has them, and off
// walks the cells that are not 0 one by one.
enum class VectorSums { automatic, off, on };

// Which sweep a plain pass (every weight 1) takes beyond the sorting network's
// radii. The output is the same either way; automatic takes the column
// histograms where they serve the levels (up to 256) and pay (radii from
// kConstantRadius up), histograms takes them wherever they serve the levels,
// and counts keeps the count sweep.
enum class PlainSweep { automatic, counts, histograms };

// The least radius at which automatic takes the column histograms.
constexpr int kConstantRadius = 4;

// Whether this build on this processor has the vector units of the sums.
bool vectorSumsAvailable();

// The roads of a pass: none (an empty image), the sorting network of small
// plain windows, the count sweep of the plain median, the ordered sweep, the
// certified sweep, and the column histograms of the plain median.
enum class Road { none, network, counts, ordered, certified, histograms };

// Where the time of a pass's parallel work went, for the benchmark: every
// stripe a worker swept, with its columns and its start and end, and every
// parallel region, from the call that starts it to its return. Times are
// seconds of std::chrono::steady_clock. A worker is a thread of the region,
// numbered in the order the log first saw it.
struct WorkLog {
    struct Span {
        int worker;
        int x0, x1; // the columns x0..x1-1; both -1 for the worker's wait for its working arrays
        double start, end;
    };
    struct Region {
        double start, end;
        int workers; // the most workers the region could run
        int units;   // the work units it was cut into
    };
    std::mutex mutex;
    std::vector<Span> spans;
    std::vector<Region> regions;
    std::vector<std::thread::id> threads;

    int workerOf(std::thread::id id) // with mutex held
    {
        for (std::size_t k = 0; k < threads.size(); ++k)
            if (threads[k] == id)
                return static_cast<int>(k);
        threads.push_back(id);
        return static_cast<int>(threads.size()) - 1;
    }
};

// What a pass did: the road it took, whether its cut search skipped empty
// levels and its certified sums ran in vector registers, and what the
// certified sweep left to its shadows: the pixels whose signs it could not
// certify, and the rows the shadows replayed to reach them. The road and the
// two flags are the last pass's; the counts add up over passes.
struct PassCounts {
    Road road = Road::none;
    bool skipped = false;
    bool vectorSums = false;
    std::atomic<long long> uncertainPixels{0};
    std::atomic<long long> replayedRows{0};
    WorkLog* work = nullptr; // where not null, the pass's stripes and regions are logged here
};

// filterChannel with an optional mask (empty: every pixel valid), the
// skipping and the sweeps chosen, and where counts is not null, what the pass
// did written to it, and the certified sweep's sums formed as asked. A raised
// *stop (stop.h; null: never) ends the pass between groups of columns with
// tarsel::Stopped, I unchanged. Where workspace is not null, the pass takes
// its workers and its result's pixels from it and leaves them there for the
// next pass (engine/workspace.h); the result is the same either way.
void filterChannel(cv::Mat& I, const cv::Mat& F, const cv::Mat& mask, float** WeightTable, int r, int nF,
                   int nI, LevelSkipping skipping, const std::atomic<bool>* stop = nullptr,
                   WeightedSweep sweep = WeightedSweep::automatic, PassCounts* counts = nullptr,
                   VectorSums sums = VectorSums::automatic, PlainSweep plainSweep = PlainSweep::automatic,
                   Workspace* workspace = nullptr);

// filterChannel with a multiplicity per pixel: votes is CV_8U of I's size, each
// byte the number of times its pixel votes (0: invalid), so that a pixel's
// vote is its weight times its multiplicity. A map of 0 and 1 is the mask of
// its non-zero pixels, bit for bit. Every count becomes a sum of
// multiplicities, a whole number, so the exactness of the plain median and
// the certified bound hold as for pixels; a window whose multiplicities could
// add up to 2^30 (beyond what the 32-bit counts and balances hold twice) is
// refused.
void filterChannelVotes(cv::Mat& I, const cv::Mat& F, const cv::Mat& votes, float** WeightTable, int r,
                        int nF, int nI, LevelSkipping skipping, const std::atomic<bool>* stop = nullptr,
                        WeightedSweep sweep = WeightedSweep::automatic, PassCounts* counts = nullptr,
                        VectorSums sums = VectorSums::automatic, Workspace* workspace = nullptr);

// One pass of filterChannel on each of the channels, all with the same
// feature image, mask and table, and the skipping, sweeps and sums chosen
// automatically: the same levels as filterChannel on each of them in turn.
// Where more than one worker runs and the pass takes the certified sweep,
// every channel's cells are packed in one parallel region and every
// channel's columns swept in one more, so that the channels share the start
// and the tail of each; otherwise the channels are filtered one after
// another. seconds gets each channel's time: its own pass's, or its share of
// the shared regions' by the workers' time on its columns. A raised *stop
// ends the pass with tarsel::Stopped; the channels it had not filtered by
// then are unchanged (with shared regions, all of them). Where counts is not
// null, what the passes did is written to it, as filterChannel writes it.
void filterChannels(std::vector<cv::Mat>& channels, const cv::Mat& F, const cv::Mat& mask,
                    float** WeightTable, int r, int nF, int nI, const std::atomic<bool>* stop,
                    Workspace* workspace, std::vector<double>& seconds, PassCounts* counts = nullptr);

// Whether every weight of the table is 1: a pass with it is a plain median.
bool everyWeightIsOne(float** WeightTable, int nF);

} // namespace tarsel
