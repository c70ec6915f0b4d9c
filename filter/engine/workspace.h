// The working memory that one caller keeps from pass to pass: the workers'
// states of the last pass and a spare result image. Its invariant: whatever
// it hands out is as good as new for the pass that takes it. A worker's state
// is back in its between-columns form (every sweep restores it after each
// column, and a worker whose sweep threw is dropped, never kept), and a spare
// result is written in full by the pass before it is read. So a pass on kept
// memory gives the same bits as one on fresh memory, while its pages are
// already faulted in: no allocation, zeroing of new pages or unmapping then
// happens inside a parallel region, where in one shared address space every
// fault and unmap of one worker holds up the others. The one exception is the
// certified sweep's shadow state, made for and given back with the few
// columns that need one, so that a state per lane is not held all call long.
//
// It holds the workers of one shape at a time (the last pass's), so the
// memory it keeps never exceeds what one pass uses. One workspace serves one
// caller's passes one after another, never two passes at once.
#pragma once

#include <opencv2/core.hpp>

#include <memory>
#include <typeindex>
#include <typeinfo>

namespace tarsel {
namespace engine {

// The workers of a pass, whatever their type, as a workspace keeps them.
class KeptWorkers {
  public:
    virtual ~KeptWorkers() = default;
};

// What a worker's state is made from: its type, the levels and lanes, and
// everything of the pass that a worker's constructor may read (the size, the
// radius and the flags). Workers of one shape are interchangeable from one
// pass to the next.
struct WorkerShape {
    std::type_index type = typeid(void);
    int nI = 0, nF = 0, lanes = 0, rows = 0, cols = 0, r = 0;
    bool skip = false, vectorSums = false, countFeatures = false, votes = false;

    bool operator==(const WorkerShape& o) const
    {
        return type == o.type && nI == o.nI && nF == o.nF && lanes == o.lanes && rows == o.rows &&
               cols == o.cols && r == o.r && skip == o.skip && vectorSums == o.vectorSums &&
               countFeatures == o.countFeatures && votes == o.votes;
    }
};

} // namespace engine

class Workspace {
  public:
    Workspace() = default;
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;

    // Gives every kept byte back.
    void release()
    {
        workers.reset();
        shape = engine::WorkerShape();
        spare.release();
    }

    std::unique_ptr<engine::KeptWorkers> workers; // of `shape`, or null
    engine::WorkerShape shape;
    cv::Mat spare; // CV_32S, held by nothing else, or empty
};

namespace engine {

// A CV_32S image of the given size for a pass's result: the workspace's
// spare where it has one of that size, otherwise a new one. Its values are
// whatever they were: the pass writes every pixel before it reads one. A new
// one is faulted in here, by this thread alone: every unit of columns writes
// a few pixels of every row, so in the parallel region all workers would
// fault the same pages at once, which measured slower than one pass over
// them.
inline cv::Mat passResult(Workspace* workspace, cv::Size size)
{
    if (workspace && !workspace->spare.empty() && workspace->spare.size() == size &&
        workspace->spare.type() == CV_32S && workspace->spare.u && workspace->spare.u->refcount == 1) {
        cv::Mat result = workspace->spare;
        workspace->spare.release();
        return result;
    }
    cv::Mat fresh(size, CV_32S);
    fresh.setTo(0);
    return fresh;
}

// I takes the pass's result; its old pixels become the workspace's spare
// where nothing else holds them, so that the next pass writes into pages
// already in memory.
inline void takeResult(Workspace* workspace, cv::Mat& I, const cv::Mat& result)
{
    cv::Mat old = I;
    I = result;
    if (workspace && old.type() == CV_32S && old.isContinuous() && old.u && old.u->refcount == 1 &&
        old.u->urefcount == 0 && old.u->currAllocator == cv::Mat::getStdAllocator() &&
        old.data == old.datastart)
        workspace->spare = old;
}

} // namespace engine
} // namespace tarsel
