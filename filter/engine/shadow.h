// The shadow of a certified column. Its invariant: a shadow is the ordered
// sweep of its column, replayed from the cuts the certified sweep recorded.
// Every pixel before the one it decides goes through the same crossings, in
// the same order, and the same slides as in the ordered sweep, so its lists,
// and with them every rounded sum, are the ordered sweep's. It is made and
// brought forward only when a pixel's sign cannot be certified.
//
// It holds those lists in another form. An ordered list pushes a member at
// its front when the member joins and unlinks it in place when it leaves, so
// its order is the order in which its members last joined, the latest first.
// The shadow keeps, in place of links, when each member last joined:
// - a cell joins its level's row list when a pixel enters it empty; it is
//   stamped with that pixel's place among the column's entering pixels, which
//   enter row by row, left to right, as in the ordered sweep;
// - a balance joins the balance list at the update that makes it not 0, and is
//   stamped with that update's place among the column's updates. The balances
//   that one crossing makes join are pushed as the crossing walks its level's
//   row list, the latest joined cell first, so the one whose cell joined first
//   ends in front: within a crossing they are ordered by their cells' stamps.
// A replayed row then costs what the certified slide costs, plain counts and
// a few stamps, with no links to follow; only a decision sorts the members it
// walks, and its search is the ordered sweep's own (searchMedian).
#pragma once

#include "bitScan.h"
#include "orderedSweep.h"
#include "pass.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace tarsel::engine {

// How a certified pass's cells are packed: level << shift | feature level.
// 16-bit cells are the index of the cell's count itself (the row stride is
// 1 << shift); 32-bit ones, for the other sizes, are turned into one by a
// multiply.
struct CellLayout {
    int shift = 0;
    unsigned featureMask = 0;
    std::size_t stride = 0;
    bool narrow = false; // 16-bit cells
};

// 16-bit cells where the rows of counts are a power of two long and all of
// them fit in 2^16 cells, 32-bit ones otherwise.
inline CellLayout cellLayoutOf(int nI, int nF)
{
    CellLayout layout;
    layout.stride = (static_cast<std::size_t>(nF) + 63) / 64 * 64;
    const bool powerOfTwo = (layout.stride & (layout.stride - 1)) == 0;
    layout.narrow = powerOfTwo && static_cast<std::size_t>(nI) * layout.stride <= 65536;
    layout.shift = 9; // nF <= 512
    if (layout.narrow)
        while ((std::size_t(1) << layout.shift) > layout.stride)
            --layout.shift;
    layout.featureMask = (1u << layout.shift) - 1;
    return layout;
}

template <class Cell> inline std::size_t countIndex(Cell c, const CellLayout& layout)
{
    if (sizeof(Cell) == 2)
        return c;
    return static_cast<std::size_t>(c >> layout.shift) * layout.stride + (c & layout.featureMask);
}

// The ordered state of one column, its lists kept as stamps.
struct ShadowState {
    // A cell's word holds its count in the low kCountBits bits (a window's
    // multiplicities add up to less than 2^28, certifiedBound.h) and, above
    // them, the stamp of its last joining: row * band + column within the
    // band, below rows * cols, which stays under 2^36 for any pass that fits
    // in memory (it holds more than 8 bytes a pixel).
    static constexpr int kCountBits = 28;
    static constexpr std::uint64_t kCountMask = (std::uint64_t(1) << kCountBits) - 1;

    int nI = 0;
    int nF = 0;
    std::size_t stride = 0;                       // cells of a level, whole words of 64
    std::unique_ptr<std::uint64_t[]> cell;        // nI x stride
    std::unique_ptr<std::uint64_t[]> nonZero;     // nI x stride / 64: bit set while the count is not 0
    std::unique_ptr<std::int32_t[]> balance;      // nF: at or below cut minus above
    std::unique_ptr<std::uint64_t[]> joined;      // nF: the update at which the balance last became not 0
    std::unique_ptr<std::uint64_t[]> rank;        // nF: within a crossing, its cell's stamp
    std::unique_ptr<std::int32_t[]> featureCount; // nF: masked passes, the valid pixels of each level
    std::uint64_t updates = 0;                    // the column's balance updates so far
    int cut = -1;
    const float* w = nullptr;
    int validCount = 0;
    bool countFeatures = false;
    // The members a decision walks, gathered and sorted into list order.
    std::vector<std::pair<std::uint64_t, int>> cellOrder;
    struct Member {
        std::uint64_t joined, rank;
        int f;
    };
    std::vector<Member> balanceOrder;

    ShadowState(int levelsI, int levelsF)
        : nI(levelsI), nF(levelsF), stride((static_cast<std::size_t>(levelsF) + 63) / 64 * 64),
          cell(new std::uint64_t[static_cast<std::size_t>(levelsI) * stride]()),
          nonZero(new std::uint64_t[static_cast<std::size_t>(levelsI) * stride / 64]()),
          balance(new std::int32_t[levelsF]()), joined(new std::uint64_t[levelsF]()),
          rank(new std::uint64_t[levelsF]()), featureCount(new std::int32_t[levelsF]())
    {
        cellOrder.reserve(static_cast<std::size_t>(levelsF));
        balanceOrder.reserve(static_cast<std::size_t>(levelsF));
    }

    // Back to the state of a column that has not started: every count and
    // balance 0. Only the cells that nonZero marks hold a count; the stamp
    // of an empty cell is never read (the next pixel to enter it writes its
    // own), so the rest of the half MiB of cells stays as it is.
    void clear()
    {
        const std::size_t words = static_cast<std::size_t>(nI) * stride / 64;
        for (std::size_t i = 0; i < words; ++i) {
            for (std::uint64_t bits = nonZero[i]; bits != 0; bits &= bits - 1)
                cell[64 * i + static_cast<std::size_t>(lowestSetBit(bits))] = 0;
            nonZero[i] = 0;
        }
        std::fill(balance.get(), balance.get() + nF, 0);
        std::fill(joined.get(), joined.get() + nF, std::uint64_t(0));
        std::fill(rank.get(), rank.get() + nF, std::uint64_t(0));
        std::fill(featureCount.get(), featureCount.get() + nF, 0);
        updates = 0;
        cut = -1;
        w = nullptr;
        validCount = 0;
        countFeatures = false;
        cellOrder.clear();
        balanceOrder.clear();
    }

    static std::size_t bytes(int levelsI, int levelsF)
    {
        const std::size_t stride = (static_cast<std::size_t>(levelsF) + 63) / 64 * 64;
        return static_cast<std::size_t>(levelsI) * stride * 8 * 65 / 64 +
               static_cast<std::size_t>(levelsF) *
                   (2 * 4 + 2 * 8 + sizeof(Member) + sizeof(std::pair<std::uint64_t, int>));
    }
};

// The shadow states of a pass's columns. A state is large (half a MiB for 256
// x 256 levels) and only the few columns with an uncertain pixel need one, so
// a column takes one when it first needs it and gives it back with the
// column: a state per lane held all pass long would be a sixth of a tool
// run's peak memory. A state given back is kept, cleared, for the next column
// that needs one, since a new one costs the faults of its pages, a few
// microseconds each here and several times that while the other workers
// fault too. So the store never holds more states than were in use at once.
class ShadowStore : public KeptShadows {
  public:
    // A state of a column that has not started.
    std::unique_ptr<ShadowState> take(int nI, int nF)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            while (!kept_.empty()) {
                std::unique_ptr<ShadowState> s = std::move(kept_.back());
                kept_.pop_back();
                if (s->nI == nI && s->nF == nF)
                    return s;
            }
        }
        return std::unique_ptr<ShadowState>(new ShadowState(nI, nF));
    }

    void give(std::unique_ptr<ShadowState> s)
    {
        s->clear();
        std::lock_guard<std::mutex> lock(mutex_);
        try {
            kept_.push_back(std::move(s));
        } catch (const std::bad_alloc&) {
            // Not kept: the state is freed as it would be without a store.
        }
    }

  private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<ShadowState>> kept_;
};

// One row of the column's band entering the shadow's window (Entering) or
// leaving it, left to right. The arrays and the running numbers are read into
// locals: a store of a count could otherwise stand for a write to the state,
// and every pixel would reload them.
template <bool Masked, bool Votes, bool Entering, class Cell>
inline void slideShadowRow(ShadowState& s, const CellLayout& layout, const Cell* c, const std::uint8_t* valid,
                           int xLo, int xHi, std::uint64_t firstPlace)
{
    constexpr std::uint64_t countMask = ShadowState::kCountMask;
    std::uint64_t* const cell = s.cell.get();
    std::uint64_t* const nonZero = s.nonZero.get();
    std::int32_t* const balance = s.balance.get();
    std::uint64_t* const joined = s.joined.get();
    std::int32_t* const featureCount = s.featureCount.get();
    const std::size_t stride = s.stride;
    const int cut = s.cut;
    const bool countFeatures = s.countFeatures;
    std::uint64_t updates = s.updates;
    int validCount = s.validCount;
    for (int xi = xLo; xi <= xHi; ++xi) {
        if (Masked && !valid[xi])
            continue;
        const int m = Masked ? Pass::multiplicity<Votes>(valid[xi]) : 1;
        const int level = static_cast<int>(c[xi] >> layout.shift);
        const int f = static_cast<int>(c[xi] & layout.featureMask);
        const std::size_t at = static_cast<std::size_t>(level) * stride + static_cast<std::size_t>(f);
        const std::uint64_t word = cell[at];
        if (Entering) {
            const std::uint64_t place = firstPlace + static_cast<std::uint64_t>(xi - xLo);
            cell[at] = (word & countMask) == 0 ? place << ShadowState::kCountBits | static_cast<unsigned>(m)
                                               : word + static_cast<unsigned>(m);
            nonZero[at >> 6] |= std::uint64_t(1) << (at & 63);
        } else {
            const std::uint64_t left = word - static_cast<unsigned>(m);
            cell[at] = left;
            nonZero[at >> 6] &= ~(static_cast<std::uint64_t>((left & countMask) == 0) << (at & 63));
        }
        if (Masked) {
            validCount += Entering ? m : -m;
            if (countFeatures)
                featureCount[f] += Entering ? m : -m;
        }
        // A balance that was 0 joins the list: d is never 0.
        const int d = (level <= cut) == Entering ? m : -m;
        const std::int32_t b = balance[f];
        joined[f] = b == 0 ? updates : joined[f];
        balance[f] = b + d;
        ++updates;
    }
    s.updates = updates;
    s.validCount = validCount;
}

// Moves level k across the cut (sign as in the ordered crossLevel). With Sum,
// returns the step's rounded sum in the order of the level's row list: feature
// level 0 first, then the cells the latest joined first.
template <bool Sum> inline float crossShadow(ShadowState& s, int k, int sign)
{
    const std::uint64_t when = s.updates++;
    const std::size_t base = static_cast<std::size_t>(k) * s.stride;
    const std::uint64_t* cells = s.cell.get() + base;
    const std::uint64_t* bits = s.nonZero.get() + base / 64;
    if (Sum)
        s.cellOrder.clear();
    for (std::size_t word = 0; word < s.stride / 64; ++word)
        for (std::uint64_t b = bits[word]; b != 0; b &= b - 1) {
            const int f = static_cast<int>(word * 64) + lowestSetBit(b);
            const std::uint64_t stamp = cells[f] >> ShadowState::kCountBits;
            const int n = static_cast<int>(cells[f] & ShadowState::kCountMask);
            if (s.balance[f] == 0) {
                s.joined[f] = when;
                s.rank[f] = stamp;
            }
            s.balance[f] += sign * 2 * n;
            if (Sum && f != 0)
                s.cellOrder.emplace_back(stamp, f);
        }
    if (!Sum)
        return 0.0f;
    std::sort(s.cellOrder.begin(), s.cellOrder.end(),
              [](const std::pair<std::uint64_t, int>& a, const std::pair<std::uint64_t, int>& b) {
                  return a.first > b.first;
              });
    const int n0 = static_cast<int>(cells[0] & ShadowState::kCountMask);
    float stepSum = addRounded(static_cast<double>(s.w[0]) * (2.0 * n0), 0.0f);
    for (const auto& [stamp, f] : s.cellOrder) {
        const int n = static_cast<int>(cells[f] & ShadowState::kCountMask);
        stepSum = addRounded(static_cast<double>(s.w[f]) * (2.0 * n), stepSum);
    }
    return stepSum;
}

// The ordered search's crossing (searchMedian), on the shadow's state.
template <bool Transposed = false> inline float crossLevel(ShadowState& s, int k, int sign)
{
    return crossShadow<true>(s, k, sign);
}

// The ordered balance sum: feature level 0, then the balance list from its
// front, the latest joined first and, within one crossing, the earliest
// joined cell first.
inline float shadowBalanceSum(ShadowState& s)
{
    s.balanceOrder.clear();
    for (int f = 1; f < s.nF; ++f)
        if (s.balance[f] != 0)
            s.balanceOrder.push_back({s.joined[f], s.rank[f], f});
    std::sort(s.balanceOrder.begin(), s.balanceOrder.end(),
              [](const ShadowState::Member& a, const ShadowState::Member& b) {
                  return a.joined != b.joined ? a.joined > b.joined : a.rank < b.rank;
              });
    float sum = addRounded(static_cast<double>(s.balance[0]) * static_cast<double>(s.w[0]), 0.0f);
    for (const ShadowState::Member& m : s.balanceOrder)
        sum = addRounded(static_cast<double>(s.balance[m.f]) * static_cast<double>(s.w[m.f]), sum);
    return sum;
}

// The state of one column's shadow, brought forward only when a pixel needs
// it. `next` is the pixel whose search it has yet to run (-1: not started);
// its window is that pixel's and its cut the one the pixel before it left.
struct Shadow {
    std::unique_ptr<ShadowState> state;
    int next = -1;
    std::vector<int> cutAfter; // the cut each pixel of the column left
};

// The ordered sweep's decision at pixel y of column x: the level it writes, or
// -1 when it keeps the input level. The shadow first replays every pixel
// before y: the crossings that pixel's search made, in its order (a search
// crosses each level between the old cut and the new one once, upwards or
// downwards), then the slide, the entering row before the leaving one.
template <bool Masked, bool Votes, class Cell>
int shadowDecides(const Pass& p, const CellLayout& layout, Shadow& sh, int x, int y, int nI, int nF)
{
    if (!sh.state)
        sh.state =
            p.shadows ? p.shadows->take(nI, nF) : std::unique_ptr<ShadowState>(new ShadowState(nI, nF));
    ShadowState& s = *sh.state;
    const int rows = p.I.rows, cols = p.I.cols, r = p.r;
    const int xLo = x - r > 0 ? x - r : 0;
    const int xHi = x + r < cols - 1 ? x + r : cols - 1;
    const std::uint64_t band = static_cast<std::uint64_t>(xHi - xLo + 1);
    const cv::Mat& cells = *p.cells;
    auto slideRow = [&](int row, bool entering) {
        if (row + kRowsAhead < rows) {
            prefetchRange(cells.ptr<Cell>(row + kRowsAhead) + xLo, cells.ptr<Cell>(row + kRowsAhead) + xHi);
            if (Masked)
                prefetchRange(p.mask.ptr<std::uint8_t>(row + kRowsAhead) + xLo,
                              p.mask.ptr<std::uint8_t>(row + kRowsAhead) + xHi);
        }
        const Cell* c = cells.ptr<Cell>(row);
        const std::uint8_t* valid = Masked ? p.mask.ptr<std::uint8_t>(row) : nullptr;
        const std::uint64_t firstPlace = static_cast<std::uint64_t>(row) * band;
        if (entering)
            slideShadowRow<Masked, Votes, true>(s, layout, c, valid, xLo, xHi, firstPlace);
        else
            slideShadowRow<Masked, Votes, false>(s, layout, c, valid, xLo, xHi, firstPlace);
    };
    if (sh.next < 0) {
        s.countFeatures = Masked && p.countFeatures;
        for (int row = 0; row <= std::min(r, rows - 1); ++row)
            slideRow(row, true);
        sh.next = 0;
    }
    if (p.counts) {
        p.counts->uncertainPixels += 1;
        p.counts->replayedRows += y - sh.next;
    }
    for (; sh.next < y; ++sh.next) {
        const int at = sh.next;
        const int target = sh.cutAfter[static_cast<std::size_t>(at)];
        while (s.cut < target) {
            crossShadow<false>(s, s.cut + 1, +1);
            s.cut += 1;
        }
        while (s.cut > target) {
            crossShadow<false>(s, s.cut, -1);
            s.cut -= 1;
        }
        if (at + r + 1 < rows)
            slideRow(at + r + 1, true);
        if (at - r >= 0)
            slideRow(at - r, false);
    }
    s.w = p.WeightTable[p.F.ptr<std::int32_t>(y)[x]];
    const float sum = shadowBalanceSum(s);
    if (Masked && !p.mask.ptr<std::uint8_t>(y)[x] && keepsLevel(s, sum))
        return -1;
    return searchMedian<false>(s, sum);
}

} // namespace tarsel::engine
