// The engine as it stood before the certified sweep (commit dcfe098), kept
// word for word under its own namespace so that the benchmark can time it
// beside today's in the same run. Nothing but the benchmark links it.
#include "todaysEngine.h"

#include "Tarsel.h"
#include "check.h"

#include <opencv2/core/utility.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace todays {
namespace {

// The working arrays of one column's sweep. Feature level 0 is the head cell of
// every list; it is visited first by each walk but never linked as a member.
// Count holds a pixel count, at most the pixels of one window; Link holds a
// feature level, below nF. Each is the narrowest type that can: the cells of
// a grey pass then take a third of the cache and memory of 32-bit ones.
template <class Count, class Link> struct PassState {
    int nI = 0;
    int nF = 0;
    std::unique_ptr<Count[]> jointHist; // nI x nF pixel counts
    std::unique_ptr<Link[]> rowNext;    // nI x nF, row list of each level
    std::unique_ptr<Link[]> rowPrev;
    std::unique_ptr<std::int32_t[]> balance; // nF: at or below cut minus above
    std::unique_ptr<Link[]> balanceNext;     // nF, the balance list
    std::unique_ptr<Link[]> balancePrev;
    int cut = -1;             // -1..nI-1; -1 puts every pixel above it
    const float* w = nullptr; // weight row of the current centre
    bool cleared = false;     // whether every count and balance is 0

    PassState(int levelsI, int levelsF)
        : nI(levelsI), nF(levelsF), jointHist(new Count[cells()]), rowNext(new Link[cells()]),
          rowPrev(new Link[cells()]), balance(new std::int32_t[levelsF]), balanceNext(new Link[levelsF]),
          balancePrev(new Link[levelsF])
    {
    }

    std::size_t cells() const { return static_cast<std::size_t>(nI) * static_cast<std::size_t>(nF); }
    std::size_t row(int i) const { return static_cast<std::size_t>(i) * static_cast<std::size_t>(nF); }

    static std::size_t bytes(int levelsI, int levelsF)
    {
        const std::size_t perCell = sizeof(Count) + 2 * sizeof(Link);
        return (static_cast<std::size_t>(levelsI) + 1) * static_cast<std::size_t>(levelsF) * perCell;
    }
};

// float(a + b) with both operands in double: the one rounding of each step.
static inline float addRounded(double a, double b)
{
    return static_cast<float>(a + b);
}

template <class Link> static inline void pushFront(Link* next, Link* prev, int f)
{
    const int old = next[0];
    next[0] = static_cast<Link>(f);
    next[f] = static_cast<Link>(old);
    prev[old] = static_cast<Link>(f);
    prev[f] = 0;
}

template <class Link> static inline void unlink(Link* next, Link* prev, int f)
{
    const int p = prev[f];
    const int n = next[f];
    next[p] = static_cast<Link>(n);
    prev[n] = static_cast<Link>(p);
}

// d is never 0 for f != 0, so a member never stays linked with balance 0.
template <class Count, class Link> static inline void changeBalance(PassState<Count, Link>& s, int f, int d)
{
    if (f != 0) {
        if (s.balance[f] == 0)
            pushFront(s.balanceNext.get(), s.balancePrev.get(), f);
        else if (s.balance[f] + d == 0)
            unlink(s.balanceNext.get(), s.balancePrev.get(), f);
    }
    s.balance[f] += d;
}

template <class Count, class Link> static inline void addPixel(PassState<Count, Link>& s, int i, int f)
{
    const std::size_t cell = s.row(i) + static_cast<std::size_t>(f);
    if (s.jointHist[cell] == 0 && f != 0)
        pushFront(s.rowNext.get() + s.row(i), s.rowPrev.get() + s.row(i), f);
    s.jointHist[cell] += 1;
    changeBalance(s, f, i <= s.cut ? 1 : -1);
}

template <class Count, class Link> static inline void removePixel(PassState<Count, Link>& s, int i, int f)
{
    const std::size_t cell = s.row(i) + static_cast<std::size_t>(f);
    s.jointHist[cell] -= 1;
    if (s.jointHist[cell] == 0 && f != 0)
        unlink(s.rowNext.get() + s.row(i), s.rowPrev.get() + s.row(i), f);
    changeBalance(s, f, i <= s.cut ? -1 : 1);
}

// Moves level k across the cut (sign +1: the cut moves up over k, its pixels go
// from above to at-or-below) and returns the weight this changes the balance
// sum by. Level 0 is visited even when it has no pixels at k; its count is then
// 0 and it adds nothing.
template <class Count, class Link> static inline float crossLevel(PassState<Count, Link>& s, int k, int sign)
{
    const Count* counts = s.jointHist.get() + s.row(k);
    const Link* next = s.rowNext.get() + s.row(k);
    float stepSum = 0.0f;
    int f = 0;
    do {
        const int n = counts[f];
        stepSum = addRounded(static_cast<double>(s.w[f]) * (2.0 * n), stepSum);
        changeBalance(s, f, sign * 2 * n);
        f = next[f];
    } while (f != 0);
    return stepSum;
}

template <class Count, class Link>
static inline float balanceTerm(const PassState<Count, Link>& s, int f, float sum)
{
    return addRounded(static_cast<double>(s.balance[f]) * static_cast<double>(s.w[f]), sum);
}

// The balance sums of K states, each walked in its own list order; the walks
// advance together while every list has members left, so that the K chains of
// roundings overlap, and each then finishes alone.
// The running sums stay in locals: written through the pointer, every step
// would wait for a store and reload, since sums and weights are both float.
template <int K, class Count, class Link>
static inline void balanceSums(PassState<Count, Link>* const* s, float* sums)
{
    float sum[K];
    int f[K];
    for (int k = 0; k < K; ++k) {
        sum[k] = balanceTerm(*s[k], 0, 0.0f);
        f[k] = s[k]->balanceNext[0];
    }
    for (;;) {
        bool allMembers = true;
        for (int k = 0; k < K; ++k)
            allMembers = allMembers && f[k] != 0;
        if (!allMembers)
            break;
        for (int k = 0; k < K; ++k) {
            sum[k] = balanceTerm(*s[k], f[k], sum[k]);
            f[k] = s[k]->balanceNext[f[k]];
        }
    }
    for (int k = 0; k < K; ++k) {
        for (; f[k] != 0; f[k] = s[k]->balanceNext[f[k]])
            sum[k] = balanceTerm(*s[k], f[k], sum[k]);
        sums[k] = sum[k];
    }
}

// Moves the cut from where the last pixel left it to this pixel's median and
// returns that level. The direction is fixed by the sum before the first step.
// The downward search also stops below level 0, which only a broken table (a
// sum that is not a number) can ask for.
template <class Count, class Link> static inline int searchMedian(PassState<Count, Link>& s, float sum)
{
    const int topLevel = s.nI - 1;
    if (sum < 0.0f) {
        while (s.cut < topLevel) {
            const int k = s.cut + 1;
            const float step = crossLevel(s, k, +1);
            s.cut = k;
            sum = addRounded(sum, step);
            if (!(sum < 0.0f))
                break;
        }
    } else {
        while (s.cut > 0) {
            const int k = s.cut;
            const float step = crossLevel(s, k, -1);
            s.cut = k - 1;
            sum = addRounded(sum, -static_cast<double>(step));
            if (!(sum >= 0.0f))
                break;
        }
    }
    const int level = sum < 0.0f ? s.cut + 1 : s.cut;
    return std::min(std::max(level, 0), topLevel);
}

// Empties the histogram and the lists for a new column. Only the first column
// of a state clears every cell; after that the lists name every non-zero count
// and balance, so zeroing their members is enough.
template <class Count, class Link> static inline void startColumn(PassState<Count, Link>& s)
{
    if (!s.cleared) {
        std::fill(s.jointHist.get(), s.jointHist.get() + s.cells(), 0);
        std::fill(s.balance.get(), s.balance.get() + s.nF, 0);
        s.cleared = true;
    } else {
        for (int i = 0; i < s.nI; ++i) {
            Count* counts = s.jointHist.get() + s.row(i);
            const Link* next = s.rowNext.get() + s.row(i);
            counts[0] = 0;
            for (int f = next[0]; f != 0; f = next[f])
                counts[f] = 0;
        }
        s.balance[0] = 0;
        for (int f = s.balanceNext[0]; f != 0; f = s.balanceNext[f])
            s.balance[f] = 0;
    }
    for (int i = 0; i < s.nI; ++i) {
        s.rowNext[s.row(i)] = 0;
        s.rowPrev[s.row(i)] = 0;
    }
    s.balanceNext[0] = 0;
    s.balancePrev[0] = 0;
    s.cut = -1;
}

// The read-only inputs of one pass.
struct Pass {
    const cv::Mat& I;
    const cv::Mat& F;
    float** WeightTable;
    int r;
    cv::Mat& result;
};

// Sweeps the K columns x0..x0+K-1 in lockstep, state k for column x0+k. Each
// column sees exactly the sequence of updates of a sweep on its own.
template <int K, class Count, class Link>
static void sweepColumns(const Pass& p, PassState<Count, Link>* const* s, int x0)
{
    const int rows = p.I.rows;
    const int cols = p.I.cols;
    const int r = p.r;
    int xLo[K], xHi[K];
    for (int k = 0; k < K; ++k) {
        startColumn(*s[k]);
        const int x = x0 + k;
        xLo[k] = x - r > 0 ? x - r : 0;
        xHi[k] = x + r < cols - 1 ? x + r : cols - 1;
    }
    // A row enters or leaves every lane's window at once, the lanes taking
    // turns pixel by pixel: each lane still sees its own pixels left to right,
    // and the lanes' chains of count and balance updates overlap.
    auto addRow = [&](int y) {
        const std::int32_t* levels = p.I.ptr<std::int32_t>(y);
        const std::int32_t* features = p.F.ptr<std::int32_t>(y);
        for (int xi = xLo[0]; xi <= xHi[K - 1]; ++xi)
            for (int k = 0; k < K; ++k)
                if (xi >= xLo[k] && xi <= xHi[k])
                    addPixel(*s[k], levels[xi], features[xi]);
    };
    auto removeRow = [&](int y) {
        const std::int32_t* levels = p.I.ptr<std::int32_t>(y);
        const std::int32_t* features = p.F.ptr<std::int32_t>(y);
        for (int xi = xLo[0]; xi <= xHi[K - 1]; ++xi)
            for (int k = 0; k < K; ++k)
                if (xi >= xLo[k] && xi <= xHi[k])
                    removePixel(*s[k], levels[xi], features[xi]);
    };

    for (int y = 0; y <= std::min(r, rows - 1); ++y)
        addRow(y);

    for (int y = 0; y < rows; ++y) {
        const std::int32_t* centres = p.F.ptr<std::int32_t>(y);
        std::int32_t* out = p.result.ptr<std::int32_t>(y);
        for (int k = 0; k < K; ++k)
            s[k]->w = p.WeightTable[centres[x0 + k]];
        float sum[K];
        balanceSums<K>(s, sum);
        for (int k = 0; k < K; ++k)
            out[x0 + k] = searchMedian(*s[k], sum[k]);

        // The entering row goes in before the leaving row comes out; the cut
        // stays where the search left it.
        if (y + r + 1 < rows)
            addRow(y + r + 1);
        if (y - r >= 0)
            removeRow(y - r);
    }
}

// Columns swept in lockstep by one worker.
constexpr int kLanes = 2;
// All workers' working arrays together stay within this.
constexpr std::size_t kWorkingBytes = std::size_t(512) << 20;

// The states of one worker, one per lane.
template <class Count, class Link> struct JointWorker {
    static constexpr int kGroup = kLanes; // columns that share a stripe's start
    std::vector<std::unique_ptr<PassState<Count, Link>>> lanes;
    PassState<Count, Link>* lane[kLanes];

    JointWorker(int nI, int nF)
    {
        for (int k = 0; k < kLanes; ++k) {
            lanes.emplace_back(new PassState<Count, Link>(nI, nF));
            lane[k] = lanes.back().get();
        }
    }
    static std::size_t bytes(int nI, int nF) { return kLanes * PassState<Count, Link>::bytes(nI, nF); }

    void sweep(const Pass& p, int x, int x1)
    {
        for (; x + kLanes <= x1; x += kLanes)
            sweepColumns<kLanes>(p, lane, x);
        for (; x < x1; ++x)
            sweepColumns<1>(p, lane, x);
    }
};

// With every weight exactly 1 the sums of the pass count pixels. With fewer
// than 2^24 pixels in a window every one of them is exact in float (a step sum
// can reach 2^25, but it is even), so no rounding happens: the weighted
// difference is (pixels at or below the cut) - (pixels above), whatever the
// feature levels, and the pass is the plain median of each window. The same
// cut, searches and result, on a histogram of intensity levels alone.
// Columns of the plain-median sweep taken in lockstep: they read the same
// rows and write neighbouring results, so one row's cache lines and page serve
// them all. Counts add up in any order, so nothing else ties them.
constexpr int kCountLanes = 8;

// The plain median's cut search, from where the last pixel left the cut; the
// same steps as searchMedian with every weight 1.
static inline int searchCounts(const std::int32_t* counts, int topLevel, int& cut, long long& difference)
{
    if (difference < 0) {
        while (cut < topLevel) {
            cut += 1;
            difference += 2LL * counts[cut];
            if (!(difference < 0))
                break;
        }
    } else {
        while (cut > 0) {
            difference -= 2LL * counts[cut];
            cut -= 1;
            if (!(difference >= 0))
                break;
        }
    }
    const int level = difference < 0 ? cut + 1 : cut;
    return std::min(std::max(level, 0), topLevel);
}

struct CountWorker {
    static constexpr int kGroup = kCountLanes;
    int nI;
    std::vector<std::int32_t> hist; // nI pixel counts per lane, all 0 between columns

    CountWorker(int levelsI, int) : nI(levelsI), hist(static_cast<std::size_t>(levelsI) * kCountLanes, 0) {}
    static std::size_t bytes(int nI, int)
    {
        return static_cast<std::size_t>(nI) * kCountLanes * sizeof(std::int32_t);
    }

    void sweep(const Pass& p, int x, int x1)
    {
        for (; x + kCountLanes <= x1; x += kCountLanes)
            sweepColumns<kCountLanes>(p, x);
        for (; x < x1; ++x)
            sweepColumns<1>(p, x);
    }

    template <int K> void sweepColumns(const Pass& p, int x0)
    {
        const int rows = p.I.rows, cols = p.I.cols, r = p.r;
        const int topLevel = nI - 1;
        std::int32_t* counts[K];
        int xLo[K], xHi[K], cut[K];
        long long difference[K]; // at or below the cut minus above it
        for (int k = 0; k < K; ++k) {
            counts[k] = hist.data() + static_cast<std::size_t>(k) * static_cast<std::size_t>(nI);
            xLo[k] = x0 + k - r > 0 ? x0 + k - r : 0;
            xHi[k] = x0 + k + r < cols - 1 ? x0 + k + r : cols - 1;
            cut[k] = -1;
            difference[k] = 0;
        }
        auto slideRow = [&](int y, int sign) {
            const std::int32_t* levels = p.I.ptr<std::int32_t>(y);
            for (int xi = xLo[0]; xi <= xHi[K - 1]; ++xi)
                for (int k = 0; k < K; ++k)
                    if (xi >= xLo[k] && xi <= xHi[k]) {
                        counts[k][levels[xi]] += sign;
                        difference[k] += levels[xi] <= cut[k] ? sign : -sign;
                    }
        };

        for (int y = 0; y <= std::min(r, rows - 1); ++y)
            slideRow(y, +1);
        for (int y = 0; y < rows; ++y) {
            std::int32_t* out = p.result.ptr<std::int32_t>(y);
            for (int k = 0; k < K; ++k)
                out[x0 + k] = searchCounts(counts[k], topLevel, cut[k], difference[k]);
            if (y + r + 1 < rows)
                slideRow(y + r + 1, +1);
            if (y - r >= 0)
                slideRow(y - r, -1);
        }
        // Only the last windows' pixels are left in the histograms.
        for (int y = std::max(0, rows - 1 - r); y < rows; ++y) {
            const std::int32_t* levels = p.I.ptr<std::int32_t>(y);
            for (int k = 0; k < K; ++k)
                for (int xi = xLo[k]; xi <= xHi[k]; ++xi)
                    counts[k][levels[xi]] = 0;
        }
    }
};

// Hands out at most `limit` workers' states, made when first needed and reused
// by later stripes, so the memory in use never exceeds limit of them however
// many threads the parallel loop runs.
template <class Worker> class WorkerPool {
  public:
    WorkerPool(int nI, int nF, int limit) : nI_(nI), nF_(nF), limit_(limit) {}

    std::unique_ptr<Worker> acquire()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        available_.wait(lock, [&] { return !idle_.empty() || made_ < limit_; });
        if (!idle_.empty()) {
            std::unique_ptr<Worker> w = std::move(idle_.back());
            idle_.pop_back();
            return w;
        }
        ++made_;
        lock.unlock();
        try {
            return std::unique_ptr<Worker>(new Worker(nI_, nF_));
        } catch (...) {
            lock.lock();
            --made_;
            available_.notify_one();
            throw;
        }
    }

    void release(std::unique_ptr<Worker> w)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        idle_.push_back(std::move(w));
        available_.notify_one();
    }

  private:
    int nI_, nF_, limit_;
    int made_ = 0;
    std::vector<std::unique_ptr<Worker>> idle_;
    std::mutex mutex_;
    std::condition_variable available_;
};

// One stripe of columns per index of the parallel range; a stripe is swept
// exactly as the serial pass sweeps those columns.
template <class Worker> class StripeSweep : public cv::ParallelLoopBody {
  public:
    StripeSweep(const Pass& p, WorkerPool<Worker>& pool, int stripes) : p_(p), pool_(pool), stripes_(stripes)
    {
    }

    void operator()(const cv::Range& range) const override
    {
        try {
            std::unique_ptr<Worker> w = pool_.acquire();
            const long long cols = p_.I.cols;
            for (int stripe = range.start; stripe < range.end && !failed(); ++stripe)
                w->sweep(p_, static_cast<int>(cols * stripe / stripes_),
                         static_cast<int>(cols * (stripe + 1) / stripes_));
            pool_.release(std::move(w));
        } catch (...) {
            std::lock_guard<std::mutex> lock(errorMutex_);
            if (!error_)
                error_ = std::current_exception();
        }
    }

    void rethrow() const
    {
        if (error_)
            std::rethrow_exception(error_);
    }

  private:
    bool failed() const
    {
        std::lock_guard<std::mutex> lock(errorMutex_);
        return static_cast<bool>(error_);
    }

    const Pass& p_;
    WorkerPool<Worker>& pool_;
    int stripes_;
    mutable std::mutex errorMutex_;
    mutable std::exception_ptr error_;
};

template <class Worker> void sweepAll(const Pass& p, int nF, int nI)
{
    const int cols = p.I.cols;
    const int group = Worker::kGroup;
    const int threads = std::max(1, cv::getNumThreads());
    const std::size_t workerBytes = std::max<std::size_t>(1, Worker::bytes(nI, nF));
    const int byMemory = static_cast<int>(
        std::min<std::size_t>(std::max<std::size_t>(1, kWorkingBytes / workerBytes), 1 << 16));
    const int workers = std::min({threads, byMemory, (cols + group - 1) / group});
    // Many more stripes than workers, down to one lockstep group each, so that
    // no worker waits long for the last ones: a stripe costs nothing to start
    // beyond the columns it sweeps, which start from scratch anyway.
    const int stripes = std::max(1, std::min(workers * 64, cols / group));

    WorkerPool<Worker> pool(nI, nF, workers);
    StripeSweep<Worker> body(p, pool, stripes);
    if (workers == 1)
        body(cv::Range(0, stripes));
    else
        cv::parallel_for_(cv::Range(0, stripes), body, stripes);
    body.rethrow();
}

// The narrowest link type that holds every feature level.
template <class Count> void sweepWithCount(const Pass& p, int nF, int nI)
{
    if (nF <= std::numeric_limits<std::uint8_t>::max() + 1)
        sweepAll<JointWorker<Count, std::uint8_t>>(p, nF, nI);
    else if (nF <= std::numeric_limits<std::uint16_t>::max() + 1)
        sweepAll<JointWorker<Count, std::uint16_t>>(p, nF, nI);
    else
        sweepAll<JointWorker<Count, std::int32_t>>(p, nF, nI);
}

bool everyWeightIsOne(float** WeightTable, int nF)
{
    for (int a = 0; a < nF; ++a)
        for (int b = 0; b < nF; ++b)
            if (WeightTable[a][b] != 1.0f)
                return false;
    return true;
}

} // namespace

void filterChannel(cv::Mat& I, const cv::Mat& F, float** WeightTable, int r, int nF, int nI)
{
    TARSEL_CHECK(I.depth() == CV_32S && I.channels() == 1, "I.depth() == CV_32S && I.channels()==1", 36);
    TARSEL_CHECK(F.depth() == CV_32S && F.channels() == 1, "F.depth() == CV_32S && F.channels()==1", 37);
    if (r < 0)
        throw std::invalid_argument("radius " + std::to_string(r) + " is negative: use 0 or more");

    cv::Mat result = I.clone();
    if (I.rows == 0 || I.cols == 0) {
        I = result;
        return;
    }
    // Beyond the larger side every window is the whole image already; the clamp
    // keeps y + r + 1 and x + r far from overflow.
    r = std::min(r, std::max(I.rows, I.cols));

    const Pass pass{I, F, WeightTable, r, result};
    const long long side = 2LL * r + 1;
    const long long windowPixels = std::min<long long>(side, I.rows) * std::min<long long>(side, I.cols);
    if (windowPixels < (1LL << 24) && everyWeightIsOne(WeightTable, nF))
        sweepAll<CountWorker>(pass, nF, nI);
    else if (windowPixels <= std::numeric_limits<std::uint16_t>::max())
        sweepWithCount<std::uint16_t>(pass, nF, nI);
    else
        sweepWithCount<std::int32_t>(pass, nF, nI);
    I = result;
}

} // namespace todays
