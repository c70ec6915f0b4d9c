// The stripes and the workers, shared by every sweep. Their invariant: a
// stripe is the serial sweep of its columns. Every column starts from scratch,
// so columns are independent: the image is cut into stripes of columns swept
// in parallel, each worker with its own working arrays, reused from stripe to
// stripe. Nothing of a column's operations depends on the stripe, the worker
// or the number of threads, so the result is the same bit for bit for every
// number of workers.
//
// A Worker holds the working arrays of one column group's sweep and has
// Worker(pass, nI, nF, lanes), static bytes(pass, nI, nF, lanes), kMostLanes and
// sweep(pass, x0, x1) over the columns x0..x1-1.
#pragma once

#include "pass.h"

#include <opencv2/core/utility.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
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

// Hands out at most `limit` workers' states, made when first needed and reused
// by later stripes, so the memory in use never exceeds limit of them however
// many threads the parallel loop runs.
template <class Worker> class WorkerPool {
  public:
    WorkerPool(const Pass& p, int nI, int nF, int lanes, int limit)
        : p_(p), nI_(nI), nF_(nF), lanes_(lanes), limit_(limit)
    {
    }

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
            return std::unique_ptr<Worker>(new Worker(p_, nI_, nF_, lanes_));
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
    const Pass& p_;
    int nI_, nF_, lanes_, limit_;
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
            WorkLog* log = workLogOf(p_);
            std::vector<WorkLog::Span> spans;
            std::unique_ptr<Worker> w = pool_.acquire();
            const long long cols = p_.I.cols;
            for (int stripe = range.start; stripe < range.end && !failed() && !p_.stopped(); ++stripe) {
                const int x0 = static_cast<int>(cols * stripe / stripes_);
                const int x1 = static_cast<int>(cols * (stripe + 1) / stripes_);
                const double start = log ? steadySeconds() : 0.0;
                w->sweep(p_, x0, x1);
                if (log)
                    spans.push_back({0, x0, x1, start, steadySeconds()});
            }
            pool_.release(std::move(w));
            if (log) {
                std::lock_guard<std::mutex> lock(log->mutex);
                const int worker = log->workerOf(std::this_thread::get_id());
                for (WorkLog::Span& span : spans) {
                    span.worker = worker;
                    log->spans.push_back(span);
                }
            }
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
    // Lockstep lanes only where one worker with all of them fits the budget:
    // a lane is one column's state, so one lane is the least a pass can hold.
    // Lanes change no operation of a column, so the result stays the same.
    const int lanes = Worker::bytes(p, nI, nF, Worker::kMostLanes) <= kWorkingBytes ? Worker::kMostLanes : 1;
    const int group = lanes; // columns that share a stripe's start
    const int threads = std::max(1, cv::getNumThreads());
    const std::size_t workerBytes = std::max<std::size_t>(1, Worker::bytes(p, nI, nF, lanes));
    const int byMemory = static_cast<int>(
        std::min<std::size_t>(std::max<std::size_t>(1, kWorkingBytes / workerBytes), 1 << 16));
    const int workers = std::min({threads, byMemory, (cols + group - 1) / group});
    // Many more stripes than workers, down to one lockstep group each, so that
    // no worker waits long for the last ones: a stripe costs nothing to start
    // beyond the columns it sweeps, which start from scratch anyway.
    const int stripes = std::max(1, std::min(workers * 64, cols / group));

    WorkerPool<Worker> pool(p, nI, nF, lanes, workers);
    StripeSweep<Worker> body(p, pool, stripes);
    WorkLog* log = workLogOf(p);
    const double start = log ? steadySeconds() : 0.0;
    if (workers == 1)
        body(cv::Range(0, stripes));
    else
        cv::parallel_for_(cv::Range(0, stripes), body, stripes);
    if (log) {
        const double end = steadySeconds();
        std::lock_guard<std::mutex> lock(log->mutex);
        log->regions.push_back({start, end, workers, stripes});
    }
    body.rethrow();
}

} // namespace tarsel::engine
