// The stripes and the workers, shared by every sweep. Their invariant: a
// stripe is the serial sweep of its columns. Every column starts from scratch,
// so columns are independent: the image is cut into units of a lockstep group
// of columns, swept in parallel, each worker with its own working arrays,
// reused from unit to unit. A worker's stripe is the run of neighbouring units
// it takes: its own home range first, then halves of the others' (UnitRanges),
// so each worker reads the rows around its own columns and the work still
// evens out however the cost varies across the image. Nothing of a column's
// operations depends on the unit, the worker or the number of threads, so the
// result is the same bit for bit for every number of workers.
//
// A Worker holds the working arrays of one column group's sweep and has
// Worker(pass, nI, nF, lanes), static bytes(pass, nI, nF, lanes), kMostLanes and
// sweep(pass, x0, x1) over the columns x0..x1-1. Its constructor reads of the
// pass only what WorkerShape holds (the size, the radius and the flags), so
// that a worker kept by a workspace serves any later pass of its shape; its
// sweep leaves its state as it found it after every column. A worker that
// carries something from one stripe to the next that holds only for the
// pass's input (the counts of the column where the last stripe ended, say)
// has startPass(), which forgets it before a later pass.
#pragma once

#include "pass.h"
#include "workspace.h"

#include <opencv2/core/utility.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tarsel::engine {

// All workers' working arrays together stay within this, down to one worker
// with one lane: one column's state, which alone may be larger.
constexpr std::size_t kWorkingBytes = std::size_t(512) << 20;

inline double steadySeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

inline WorkLog* workLogOf(const Pass& p)
{
    return p.counts ? p.counts->work : nullptr;
}

template <class Worker> auto startPass(Worker& w, int) -> decltype(w.startPass(), void())
{
    w.startPass();
}
template <class Worker> void startPass(Worker&, long)
{
}

// Hands out at most `limit` workers' states, made when first needed and reused
// by later stripes, so the memory in use never exceeds limit of them however
// many threads the parallel loop runs. A workspace keeps the pool, and with it
// its idle workers, for the next pass of the same shape.
template <class Worker> class WorkerPool : public KeptWorkers {
  public:
    WorkerPool(int nI, int nF, int lanes) : nI_(nI), nF_(nF), lanes_(lanes) {}

    // Readies the pool for a new pass: at most `most` workers in its region
    // (idle ones beyond it go), every kept one started afresh.
    void startPass(int most)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        limit_ = most;
        while (made_ > limit_ && !idle_.empty()) {
            idle_.pop_back();
            --made_;
        }
        for (std::unique_ptr<Worker>& w : idle_)
            engine::startPass(*w, 0);
    }

    std::unique_ptr<Worker> acquire(const Pass& p)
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
            return std::unique_ptr<Worker>(new Worker(p, nI_, nF_, lanes_));
        } catch (...) {
            drop();
            throw;
        }
    }

    void release(std::unique_ptr<Worker> w)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        try {
            idle_.push_back(std::move(w));
        } catch (...) {
            --made_;
        }
        available_.notify_one();
    }

    // A worker acquired and never given back (its sweep threw, so its state
    // may be half way through a column) no longer counts.
    void drop()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        --made_;
        available_.notify_one();
    }

  private:
    int nI_, nF_, lanes_;
    int limit_ = 1;
    int made_ = 0;
    std::vector<std::unique_ptr<Worker>> idle_;
    std::mutex mutex_;
    std::condition_variable available_;
};

// The pool of workers of this shape: the workspace's own where it has one, a
// new one that the workspace keeps in place of its last otherwise, or, with no
// workspace, `local`.
template <class Worker>
WorkerPool<Worker>& poolFor(const Pass& p, int nI, int nF, int lanes,
                            std::unique_ptr<WorkerPool<Worker>>& local)
{
    if (!p.workspace) {
        local.reset(new WorkerPool<Worker>(nI, nF, lanes));
        return *local;
    }
    WorkerShape shape;
    shape.type = typeid(Worker);
    shape.nI = nI;
    shape.nF = nF;
    shape.lanes = lanes;
    shape.rows = p.I.rows;
    shape.cols = p.I.cols;
    shape.r = p.r;
    shape.skip = p.skip;
    shape.vectorSums = p.vectorSums;
    shape.countFeatures = p.countFeatures;
    shape.votes = p.votes;
    Workspace& w = *p.workspace;
    if (!w.workers || !(w.shape == shape)) {
        // The old workers go first, so that the two never add up.
        w.workers.reset();
        w.workers.reset(new WorkerPool<Worker>(nI, nF, lanes));
        w.shape = shape;
    }
    return static_cast<WorkerPool<Worker>&>(*w.workers);
}

// The columns' work units, cut into one contiguous home range per worker.
// A worker sweeps its own range from the left, one unit at a time, so that
// the rows around its columns stay in its own caches from one unit to the
// next; once its range is empty it takes the right half of the fullest range
// left, which then becomes its own. Every unit is swept exactly once, by
// whichever worker takes it, and no unit's operations depend on who does.
class UnitRanges {
  public:
    UnitRanges(int units, int ranges) : ranges_(new std::atomic<std::uint64_t>[ranges]), count_(ranges)
    {
        for (int k = 0; k < ranges; ++k)
            ranges_[k].store(
                pack(static_cast<std::uint32_t>(static_cast<long long>(units) * k / ranges),
                     static_cast<std::uint32_t>(static_cast<long long>(units) * (k + 1) / ranges)));
    }

    // The next unit of range k, or -1 when the range and every other is empty.
    int take(int k)
    {
        for (;;) {
            std::uint64_t held = ranges_[k].load();
            while (first(held) < last(held))
                if (ranges_[k].compare_exchange_weak(held, pack(first(held) + 1, last(held))))
                    return static_cast<int>(first(held));
            if (!steal(k))
                return -1;
        }
    }

  private:
    // Moves the right half of the fullest other range into range k, which is
    // empty: only its owner ever stores into it, and others only take from a
    // range that is not empty, so the store races with nothing.
    bool steal(int k)
    {
        for (;;) {
            int fullest = -1;
            std::uint64_t seen = 0;
            for (int j = 0; j < count_; ++j) {
                const std::uint64_t held = ranges_[j].load();
                if (j != k && last(held) > first(held) &&
                    (fullest < 0 || last(held) - first(held) > last(seen) - first(seen))) {
                    fullest = j;
                    seen = held;
                }
            }
            if (fullest < 0)
                return false;
            const std::uint32_t half = (last(seen) - first(seen) + 1) / 2;
            if (ranges_[fullest].compare_exchange_strong(seen, pack(first(seen), last(seen) - half))) {
                ranges_[k].store(pack(last(seen) - half, last(seen)));
                return true;
            }
        }
    }

    static std::uint64_t pack(std::uint32_t from, std::uint32_t to) { return from | std::uint64_t(to) << 32; }
    static std::uint32_t first(std::uint64_t range) { return static_cast<std::uint32_t>(range); }
    static std::uint32_t last(std::uint64_t range) { return static_cast<std::uint32_t>(range >> 32); }

    std::unique_ptr<std::atomic<std::uint64_t>[]> ranges_;
    int count_;
};

// One worker per index of the parallel range, each starting on its own home
// range of units. A unit is `group` columns of one of the passes, swept
// exactly as the serial pass sweeps them, once their input levels are in the
// pass's result (copied by the unit itself unless the pass copied them all
// before): a sweep leaves a pixel whose input level it keeps unwritten. The
// passes' units follow one another, pass after pass, and a worker that moves
// on to another pass's units forgets what it carried from the last one's.
template <class Worker> class StripeSweep : public cv::ParallelLoopBody {
  public:
    StripeSweep(const Pass* passes, int count, WorkerPool<Worker>& pool, UnitRanges& ranges, int group,
                int unitsPerPass)
        : passes_(passes), count_(count), pool_(pool), ranges_(ranges), group_(group),
          unitsPerPass_(unitsPerPass), busy_(static_cast<std::size_t>(count), 0.0)
    {
    }

    void operator()(const cv::Range& range) const override
    {
        std::unique_ptr<Worker> w;
        try {
            const Pass& first = passes_[0];
            WorkLog* log = workLogOf(first);
            std::vector<WorkLog::Span> spans;
            // Each pass's share of the time, where the region sweeps more than one.
            std::vector<double> busy(count_ > 1 ? static_cast<std::size_t>(count_) : 0, 0.0);
            const double asked = log ? steadySeconds() : 0.0;
            w = pool_.acquire(first);
            if (log)
                spans.push_back({0, -1, -1, asked, steadySeconds()});
            const int cols = first.I.cols;
            int swept = count_ > 1 ? -1 : 0;
            for (int k = range.start; k < range.end; ++k)
                for (int unit; !failed() && !first.stopped() && (unit = ranges_.take(k)) >= 0;) {
                    const int of = unit / unitsPerPass_;
                    const Pass& p = passes_[of];
                    if (of != swept) {
                        engine::startPass(*w, 0);
                        swept = of;
                    }
                    const int x0 = (unit - of * unitsPerPass_) * group_;
                    const int x1 = std::min(cols, x0 + group_);
                    const double start = log || count_ > 1 ? steadySeconds() : 0.0;
                    if (!p.resultHoldsInput)
                        copyInput(p, x0, x1);
                    w->sweep(p, x0, x1);
                    if (log || count_ > 1) {
                        const double end = steadySeconds();
                        if (log)
                            spans.push_back({0, x0, x1, start, end});
                        if (count_ > 1)
                            busy[static_cast<std::size_t>(of)] += end - start;
                    }
                }
            pool_.release(std::move(w));
            if (count_ > 1) {
                std::lock_guard<std::mutex> lock(errorMutex_);
                for (int i = 0; i < count_; ++i)
                    busy_[static_cast<std::size_t>(i)] += busy[static_cast<std::size_t>(i)];
            }
            if (log) {
                std::lock_guard<std::mutex> lock(log->mutex);
                const int worker = log->workerOf(std::this_thread::get_id());
                for (WorkLog::Span& span : spans) {
                    span.worker = worker;
                    log->spans.push_back(span);
                }
            }
        } catch (...) {
            if (w)
                pool_.drop();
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

    // The seconds the workers spent on each pass's units, summed over the
    // workers; only where the region swept more than one pass.
    const std::vector<double>& busy() const { return busy_; }

  private:
    static void copyInput(const Pass& p, int x0, int x1)
    {
        const std::size_t bytes = static_cast<std::size_t>(x1 - x0) * sizeof(std::int32_t);
        for (int y = 0; y < p.I.rows; ++y)
            std::memcpy(p.result.ptr<std::int32_t>(y) + x0, p.I.ptr<std::int32_t>(y) + x0, bytes);
    }

    bool failed() const
    {
        std::lock_guard<std::mutex> lock(errorMutex_);
        return static_cast<bool>(error_);
    }

    const Pass* passes_;
    int count_;
    WorkerPool<Worker>& pool_;
    UnitRanges& ranges_;
    int group_;
    int unitsPerPass_;
    mutable std::mutex errorMutex_;
    mutable std::exception_ptr error_;
    mutable std::vector<double> busy_;
};

// Sweeps every column of the `count` passes into their results, which hold
// the passes' size and type but not yet their values, in one parallel
// region. The passes share everything a worker is made from (their size,
// radius and flags, WorkerShape), and where `busy` is not null and there is
// more than one, it gets the seconds the workers spent on each.
template <class Worker>
void sweepAll(const Pass* passes, int count, int nF, int nI, std::vector<double>* busy = nullptr)
{
    const Pass& p = passes[0];
    const int cols = p.I.cols;
    // Lockstep lanes only where one worker with all of them fits the budget:
    // a lane is one column's state, so one lane is the least a pass can hold.
    // Lanes change no operation of a column, so the result stays the same.
    const int lanes = Worker::bytes(p, nI, nF, Worker::kMostLanes) <= kWorkingBytes ? Worker::kMostLanes : 1;
    const int group = lanes; // the columns of a unit, which share its start
    const int threads = std::max(1, cv::getNumThreads());
    const std::size_t workerBytes = std::max<std::size_t>(1, Worker::bytes(p, nI, nF, lanes));
    const int byMemory = static_cast<int>(
        std::min<std::size_t>(std::max<std::size_t>(1, kWorkingBytes / workerBytes), 1 << 16));
    const int unitsPerPass = (cols + group - 1) / group;
    const int units = unitsPerPass * count;
    const int workers = std::min({threads, byMemory, units});

    std::unique_ptr<WorkerPool<Worker>> local;
    WorkerPool<Worker>& pool = poolFor<Worker>(p, nI, nF, lanes, local);
    pool.startPass(workers);
    UnitRanges ranges(units, workers);
    StripeSweep<Worker> body(passes, count, pool, ranges, group, unitsPerPass);
    WorkLog* log = workLogOf(p);
    const double start = log ? steadySeconds() : 0.0;
    if (workers == 1)
        body(cv::Range(0, 1));
    else
        cv::parallel_for_(cv::Range(0, workers), body, workers);
    if (log) {
        const double end = steadySeconds();
        std::lock_guard<std::mutex> lock(log->mutex);
        log->regions.push_back({start, end, workers, units});
    }
    body.rethrow();
    if (busy)
        *busy = body.busy();
}

// Sweeps every column of the pass into p.result, which holds the pass's
// size and type but not yet its values.
template <class Worker> void sweepAll(const Pass& p, int nF, int nI)
{
    sweepAll<Worker>(&p, 1, nF, nI);
}

} // namespace tarsel::engine
