// The entry of the ThreadSanitizer build. --opencv-pool=one sets OpenCV's own
// pool to one thread, so that the engine sweeps on the calling thread;
// --opencv-pool=own hands parallel_for_ to the pool below, whose threads the
// sanitizer sees start, take work and end.
#include <gtest/gtest.h>

#include <opencv2/core/parallel/parallel_backend.hpp>
#include <opencv2/core/utility.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// parallel_for_ on a fixed pool of std::threads that sleep on a condition
// variable between calls: every hand-over of work goes through one mutex,
// which the sanitizer sees. One call runs at a time; OpenCV runs the
// parallel_for_ of other threads meanwhile on their own thread.
class OwnThreads : public cv::parallel::ParallelForAPI {
  public:
    explicit OwnThreads(int threads)
    {
        for (int t = 1; t < threads; ++t)
            pool_.emplace_back([this, t] { serve(t); });
    }
    ~OwnThreads() override
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (std::thread& thread : pool_)
            thread.join();
    }

    void parallel_for(int tasks, FN_parallel_for_body_cb_t body, void* data) override
    {
        std::lock_guard<std::mutex> one(callMutex_);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            job_ = Job{tasks, body, data, 0, 0};
            wanted_ = std::min(active_ - 1, static_cast<int>(pool_.size()));
            joined_ = 0;
            ++generation_;
        }
        wake_.notify_all();
        work(0);
        std::unique_lock<std::mutex> lock(mutex_);
        finished_.wait(lock, [&] { return job_.done == tasks && running_ == 0; });
        wanted_ = 0; // a helper that wakes only now stays asleep
    }
    int getThreadNum() const override { return threadIndex(); }
    int getNumThreads() const override { return active_; }
    int setNumThreads(int threads) override
    {
        const int previous = active_;
        active_ = threads > 0 ? threads : static_cast<int>(pool_.size()) + 1;
        return previous;
    }
    const char* getName() const override { return "tarsel-tsan"; }

  private:
    struct Job {
        int tasks;
        FN_parallel_for_body_cb_t body;
        void* data;
        int next; // the first task not handed out
        int done; // tasks finished
    };

    // Takes tasks of the current call until none is left.
    void work(int index)
    {
        threadIndex() = index;
        std::unique_lock<std::mutex> lock(mutex_);
        while (job_.next < job_.tasks) {
            const int task = job_.next++;
            const FN_parallel_for_body_cb_t body = job_.body;
            void* const data = job_.data;
            lock.unlock();
            body(task, task + 1, data);
            lock.lock();
            ++job_.done;
        }
        finished_.notify_all();
        threadIndex() = 0;
    }

    void serve(int index)
    {
        long seen = 0;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stopping_ || (generation_ != seen && joined_ < wanted_); });
            if (stopping_)
                return;
            seen = generation_;
            ++joined_;
            ++running_;
            lock.unlock();
            work(index);
            lock.lock();
            --running_;
            finished_.notify_all();
        }
    }

    static int& threadIndex()
    {
        thread_local int index = 0;
        return index;
    }

    std::vector<std::thread> pool_;
    std::mutex callMutex_, mutex_;
    std::condition_variable wake_, finished_;
    Job job_{0, nullptr, nullptr, 0, 0};
    long generation_ = 0; // calls so far
    int wanted_ = 0;      // pool threads the current call may use
    int joined_ = 0;      // of those, the ones that joined it
    int running_ = 0;     // pool threads inside work()
    std::atomic<int> active_{4};
    bool stopping_ = false;
};

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    std::string pool;
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--opencv-pool=", 14) == 0)
            pool = argv[i] + 14;
    if (pool == "one") {
        cv::setNumThreads(1);
    } else if (pool == "own") {
        cv::parallel::setParallelForBackend(std::make_shared<OwnThreads>(8));
    } else {
        std::fprintf(stderr, "usage: %s --opencv-pool=one|own [gtest options]\n", argv[0]);
        return 2;
    }
    return RUN_ALL_TESTS();
}
