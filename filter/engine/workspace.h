// The working memory that one caller keeps from pass to pass: the workers'
// states of the last pass and a spare result image. Its invariant: whatever
// it hands out is as good as new for the pass that takes it. A worker's state
// is back in its between-columns form (every sweep restores it after each
// column, and a worker whose sweep threw is dropped, never kept), and a spare
// result is written in full by the pass before it is read. So a pass on kept
// memory gives the same bits as one on fresh memory, while its pages are
// already faulted in: no allocation, zeroing of new pages or unmapping then
// happens inside a parallel region, where in one shared address space every
// fault and unmap of one worker holds up the others. The certified sweep's
// shadow states, which only the few columns with an uncertain pixel need,
// are kept apart (`shadows`): a column takes one and gives it back, cleared,
// so the workspace holds only as many as were ever in use at once.
//
// It holds the workers of one shape at a time (the last pass's), so the
// memory it keeps never exceeds what one pass uses. One workspace serves one
// caller's passes one after another, never two passes at once.
//
// It keeps the certified sweep's packed cells as well, whose pages every
// pass of the image's size writes in full before it reads them: those of
// each pass of the last region, where a region sweeps the passes of several
// channels at once, and as many spare results.
//
// It also keeps the certified sweep's weight rows in fixed point, which
// depend on the weight table alone: made once for the first pass of a table,
// and made anew only for a pass whose table differs from the one kept, value
// for value.
#pragma once

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <typeindex>
#include <typeinfo>
#include <vector>

namespace tarsel {
namespace engine {

// The workers of a pass, whatever their type, as a workspace keeps them.
class KeptWorkers {
  public:
    virtual ~KeptWorkers() = default;
};

// The certified sweep's shadow states that no column holds, whatever their
// type (shadow.h).
class KeptShadows {
  public:
    virtual ~KeptShadows() = default;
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

// The weight rows of one table in fixed point, as the certified sweep sums
// them: the limbs of row a at limbs + 2 * a * stride (hi, then lo), its unit
// units[a]. `table` is the copy of the weights they were made from. The
// arrays are allocated unwritten and their rows written in parallel, each
// page first by the worker that makes its rows.
struct FixedRows {
    int nF = 0, stride = 0;
    std::unique_ptr<float[]> table;        // nF x nF, or null
    std::unique_ptr<std::int16_t[]> limbs; // nF x 2 x stride
    std::unique_ptr<double[]> units;       // nF
    bool made = false;                     // every row written, the copy of the table too

    bool madeFrom(float** WeightTable, int levels) const
    {
        if (!made || levels != nF)
            return false;
        for (int a = 0; a < nF; ++a)
            if (std::memcmp(WeightTable[a], table.get() + static_cast<std::size_t>(a) * nF,
                            static_cast<std::size_t>(nF) * sizeof(float)) != 0)
                return false;
        return true;
    }

    // Room for the rows of a table of `levels` feature levels, none made: a
    // pass that stops or fails while it makes them leaves them unmade.
    void allocate(int levels)
    {
        *this = FixedRows();
        const std::size_t n = static_cast<std::size_t>(levels);
        const int padded = (levels + 63) / 64 * 64;
        limbs.reset(new std::int16_t[2 * n * static_cast<std::size_t>(padded)]);
        units.reset(new double[n]);
        table.reset(new float[n * n]);
        nF = levels;
        stride = padded;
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
        shadows.reset();
        shape = engine::WorkerShape();
        spares.clear();
        cells.clear();
        fixed = engine::FixedRows();
    }

    std::unique_ptr<engine::KeptWorkers> workers; // of `shape`, or null
    std::unique_ptr<engine::KeptShadows> shadows; // or null
    engine::WorkerShape shape;
    std::vector<cv::Mat> spares; // CV_32S of one size, each held by nothing else
    std::vector<cv::Mat> cells;  // the certified sweep's last packed cells, a pass each, padded rows whole
    engine::FixedRows fixed;     // of the last table the certified sweep summed in fixed point
};

namespace engine {

// Who first writes the pages of a new result image: passResult itself, or
// the pass, rows in parallel, before its sweeps (the certified sweep's
// packing).
enum class ResultPages { faultedHere, writtenByRows };

// A CV_32S image of the given size for a pass's result: the workspace's
// spare where it has one of that size, otherwise a new one. Its values are
// whatever they were: the pass writes every pixel before it reads one.
// Every unit of columns writes a few pixels of every row, so were a new
// image's pages first touched in the sweeps' region, all workers would fault
// the same pages at once; on one thread alone the faults measured 2 to 3 ms
// of a 1 MP pass's 20. So a new one is faulted in here by rows in parallel,
// each worker its own pages, unless the pass writes it by rows itself.
inline cv::Mat passResult(Workspace* workspace, cv::Size size, ResultPages pages = ResultPages::faultedHere)
{
    if (workspace)
        for (std::size_t k = workspace->spares.size(); k-- > 0;) {
            const cv::Mat& spare = workspace->spares[k];
            if (spare.size() == size && spare.type() == CV_32S && spare.u && spare.u->refcount == 1) {
                cv::Mat result = spare;
                workspace->spares.erase(workspace->spares.begin() + static_cast<std::ptrdiff_t>(k));
                return result;
            }
        }
    cv::Mat fresh(size, CV_32S);
    if (pages == ResultPages::faultedHere)
        cv::parallel_for_(cv::Range(0, fresh.rows), [&](const cv::Range& rows) {
            for (int y = rows.start; y < rows.end; ++y)
                std::memset(fresh.ptr(y), 0, fresh.elemSize() * static_cast<std::size_t>(fresh.cols));
        });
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
        old.data == old.datastart) {
        // Spares of another size serve no pass of this one.
        std::vector<cv::Mat>& spares = workspace->spares;
        spares.erase(std::remove_if(spares.begin(), spares.end(),
                                    [&](const cv::Mat& spare) { return spare.size() != old.size(); }),
                     spares.end());
        spares.push_back(old);
    }
}

} // namespace engine
} // namespace tarsel
