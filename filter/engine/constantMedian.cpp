// The constant-time plain median, the road of tables whose every weight is 1
// with up to 256 intensity levels: the histogram method of Huang, with
// Perreault and Hebert's separable histograms, turned to the engine's column
// sweeps. Its invariant: every histogram holds exactly the valid pixels it
// names, so the window's histogram at a pixel is that of its window, and the
// level found is the lowest one with at least half of the window's valid
// pixels at or below it: the lower median, the count sweep's level.
//
// A stripe keeps one histogram per row of the image, of the pixels within r
// of the column being swept (a row's run), moved one column to the right by
// adding one pixel and removing one. A column's window is the sum of the runs
// of its 2r + 1 rows, moved down a row by adding the entering run and
// subtracting the leaving one. No step grows with r: the runs change by two
// pixels a row, the window by two runs a pixel.
//
// Each histogram is coarse and fine, and holds running totals rather than
// counts: coarse entry b counts the pixels below level 16(b + 1), and fine
// entry 16b + j those of levels 16b to 16b + j. Totals add and subtract
// exactly as counts do, a pixel moves a run's totals by one vector step, and
// the median's bin is the number of totals at or below its rank, with no sum
// at the lookup; the last coarse total is the window's number of valid pixels.
// The window keeps its coarse totals at every row and each group of 16 fine
// totals only where the median is looked up in it, brought up to date from
// the row it was last right at (or rebuilt from the 2r + 1 runs where that is
// cheaper). Counts are sums of whole pixels, so no order of additions changes
// them.
//
// A stripe first copies the levels (and the mask) of the columns it reads to
// bytes, and keeps its medians in bytes until the stripe is done: the sweep
// goes down columns, and where rows lie a multiple of 4 KiB apart (1024
// levels of 32 bits), every row of a column falls in the same few cache sets,
// so that reading and writing the image itself down a column misses the
// caches at every pixel. The window's totals live in vector registers: AVX2
// where the processor has it, chosen at run time, SSE2 otherwise on x86-64.
#include "constantMedian.h"
#include "bitScan.h"
#include "stripes.h"
#include "vectorSums.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#if defined(__SSE2__) && !defined(TARSEL_SCALAR)
#include <emmintrin.h>
#define TARSEL_CONSTANT_SSE2 1
#endif

namespace tarsel::engine {
namespace {

constexpr int kGroups = 16;                   // coarse bins, each for kGroupLevels levels
constexpr int kGroupLevels = 16;              // fine bins a coarse bin stands for
constexpr int kBins = kGroups * kGroupLevels; // levels a histogram holds
constexpr int kCells = kGroups + kBins;       // a histogram: coarse totals, then fine totals

// Columns a stripe starts with: a stripe's runs cost 2r + 1 pixels a row to
// build, paid once for all its columns.
constexpr int kStripeColumns = 32;

// A run holds at most 2r + 1 pixels and a window at most (2r + 1)^2: bytes
// and 16-bit totals where those fit (every r up to 127), 32-bit otherwise.
// Each kind of cells below holds 16 of a window's totals as a value (in
// registers where there are vector registers) and moves them by a run's 16.

// Any width, in plain integers.
template <class RunType, class CountType> struct PlainCells {
    using Run = RunType;
    using Count = CountType;
    struct Totals {
        Count t[kGroupLevels];
    };

    // Adds 1 to the totals from `from` on (a pixel of bin `from` enters), or
    // subtracts it.
    static void addFrom(Run* totals, int from)
    {
        for (int i = from; i < kGroupLevels; ++i)
            ++totals[i];
    }
    static void removeFrom(Run* totals, int from)
    {
        for (int i = from; i < kGroupLevels; ++i)
            --totals[i];
    }

    static void zero(Totals& v) { v = Totals{}; }
    static void load(Totals& v, const Count* from) { std::copy(from, from + kGroupLevels, v.t); }
    static void store(Count* to, const Totals& v) { std::copy(v.t, v.t + kGroupLevels, to); }
    static void add(Totals& v, const Run* run)
    {
        for (int i = 0; i < kGroupLevels; ++i)
            v.t[i] = static_cast<Count>(v.t[i] + run[i]);
    }
    static void subtract(Totals& v, const Run* run)
    {
        for (int i = 0; i < kGroupLevels; ++i)
            v.t[i] = static_cast<Count>(v.t[i] - run[i]);
    }
    // The sum of `rows` runs, one after another from `from`.
    static void sum(Totals& v, const Run* from, int rows)
    {
        zero(v);
        for (int j = 0; j < rows; ++j)
            add(v, from + static_cast<std::size_t>(j) * kGroupLevels);
    }
    static int total(const Totals& v, int i) { return static_cast<int>(v.t[i]); }
    // How many of the totals are at most rank: the bin in which the pixel of
    // that rank (from 0) lies, as the totals never fall.
    static int atMost(const Totals& v, int rank)
    {
        int bin = 0;
        while (bin < kGroupLevels && static_cast<int>(v.t[bin]) <= rank)
            ++bin;
        return bin;
    }
};

#if defined(TARSEL_CONSTANT_SSE2)
// Row g: 1 from byte g on, the step of a pixel of bin g on 16 totals.
struct StepTable {
    alignas(16) std::uint8_t rows[kGroupLevels][kGroupLevels];
    constexpr StepTable() : rows()
    {
        for (int g = 0; g < kGroupLevels; ++g)
            for (int i = g; i < kGroupLevels; ++i)
                rows[g][i] = 1;
    }
};
constexpr StepTable kSteps;

inline __m128i stepOf(int from)
{
    return _mm_load_si128(reinterpret_cast<const __m128i*>(kSteps.rows[from]));
}

// Byte runs and 16-bit totals, in two SSE2 registers.
struct Sse2Cells {
    using Run = std::uint8_t;
    using Count = std::uint16_t;
    struct Totals {
        __m128i lo, hi;
    };

    static void addFrom(Run* totals, int from)
    {
        __m128i* t = reinterpret_cast<__m128i*>(totals);
        _mm_storeu_si128(t, _mm_add_epi8(_mm_loadu_si128(t), stepOf(from)));
    }
    static void removeFrom(Run* totals, int from)
    {
        __m128i* t = reinterpret_cast<__m128i*>(totals);
        _mm_storeu_si128(t, _mm_sub_epi8(_mm_loadu_si128(t), stepOf(from)));
    }

    static void zero(Totals& v) { v.lo = v.hi = _mm_setzero_si128(); }
    static void load(Totals& v, const Count* from)
    {
        const __m128i* f = reinterpret_cast<const __m128i*>(from);
        v.lo = _mm_loadu_si128(f);
        v.hi = _mm_loadu_si128(f + 1);
    }
    static void store(Count* to, const Totals& v)
    {
        __m128i* t = reinterpret_cast<__m128i*>(to);
        _mm_storeu_si128(t, v.lo);
        _mm_storeu_si128(t + 1, v.hi);
    }
    static void add(Totals& v, const Run* run)
    {
        const __m128i zero = _mm_setzero_si128();
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(run));
        v.lo = _mm_add_epi16(v.lo, _mm_unpacklo_epi8(b, zero));
        v.hi = _mm_add_epi16(v.hi, _mm_unpackhi_epi8(b, zero));
    }
    static void subtract(Totals& v, const Run* run)
    {
        const __m128i zero = _mm_setzero_si128();
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(run));
        v.lo = _mm_sub_epi16(v.lo, _mm_unpacklo_epi8(b, zero));
        v.hi = _mm_sub_epi16(v.hi, _mm_unpackhi_epi8(b, zero));
    }
    // Two chains of sums, so that each waits on half of the runs.
    static void sum(Totals& v, const Run* from, int rows)
    {
        Totals b;
        zero(v);
        zero(b);
        int j = 0;
        for (; j + 1 < rows; j += 2) {
            add(v, from + static_cast<std::size_t>(j) * kGroupLevels);
            add(b, from + static_cast<std::size_t>(j + 1) * kGroupLevels);
        }
        if (j < rows)
            add(v, from + static_cast<std::size_t>(j) * kGroupLevels);
        v.lo = _mm_add_epi16(v.lo, b.lo);
        v.hi = _mm_add_epi16(v.hi, b.hi);
    }
    static int total(const Totals& v, int i)
    {
        alignas(16) Count t[kGroupLevels];
        store(t, v);
        return t[i];
    }
    // Totals stay below 2^16 and are compared as signed after a flip of
    // their top bit; the first total above rank ends those at or below it.
    static int atMost(const Totals& v, int rank)
    {
        const __m128i flip = _mm_set1_epi16(static_cast<short>(0x8000));
        const __m128i r = _mm_xor_si128(_mm_set1_epi16(static_cast<short>(rank)), flip);
        const __m128i aboveLo = _mm_cmpgt_epi16(_mm_xor_si128(v.lo, flip), r);
        const __m128i aboveHi = _mm_cmpgt_epi16(_mm_xor_si128(v.hi, flip), r);
        const unsigned above = static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(aboveLo, aboveHi)));
        return above ? lowestSetBit(above) : kGroupLevels;
    }
};
#endif

#if defined(TARSEL_VECTOR_SUMS)
// Byte runs and 16-bit totals in one AVX2 register; the runs' steps are
// Sse2Cells' own. Only code compiled for AVX2 calls these, and it takes the
// totals by reference, which inlining keeps in a register.
struct Avx2Cells {
    using Run = std::uint8_t;
    using Count = std::uint16_t;
    using Totals = __m256i;

    static void addFrom(Run* totals, int from) { Sse2Cells::addFrom(totals, from); }
    static void removeFrom(Run* totals, int from) { Sse2Cells::removeFrom(totals, from); }

    TARSEL_TARGET_AVX2 static void zero(Totals& v) { v = _mm256_setzero_si256(); }
    TARSEL_TARGET_AVX2 static void load(Totals& v, const Count* from)
    {
        v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from));
    }
    TARSEL_TARGET_AVX2 static void store(Count* to, const Totals& v)
    {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), v);
    }
    TARSEL_TARGET_AVX2 static void add(Totals& v, const Run* run)
    {
        v = _mm256_add_epi16(v, _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(run))));
    }
    TARSEL_TARGET_AVX2 static void subtract(Totals& v, const Run* run)
    {
        v = _mm256_sub_epi16(v, _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(run))));
    }
    TARSEL_TARGET_AVX2 static void sum(Totals& v, const Run* from, int rows)
    {
        Totals b;
        zero(v);
        zero(b);
        int j = 0;
        for (; j + 1 < rows; j += 2) {
            add(v, from + static_cast<std::size_t>(j) * kGroupLevels);
            add(b, from + static_cast<std::size_t>(j + 1) * kGroupLevels);
        }
        if (j < rows)
            add(v, from + static_cast<std::size_t>(j) * kGroupLevels);
        v = _mm256_add_epi16(v, b);
    }
    TARSEL_TARGET_AVX2 static int total(const Totals& v, int i)
    {
        alignas(32) Count t[kGroupLevels];
        store(t, v);
        return t[i];
    }
    // As Sse2Cells::atMost; the mask has two bits a total.
    TARSEL_TARGET_AVX2 static int atMost(const Totals& v, int rank)
    {
        const __m256i flip = _mm256_set1_epi16(static_cast<short>(0x8000));
        const __m256i r = _mm256_xor_si256(_mm256_set1_epi16(static_cast<short>(rank)), flip);
        const unsigned above =
            static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpgt_epi16(_mm256_xor_si256(v, flip), r)));
        return above ? lowestSetBit(above) / 2 : kGroupLevels;
    }
};
#endif

template <bool Masked, class Cells> struct ConstantWorker {
    using Run = typename Cells::Run;
    using Count = typename Cells::Count;
    using Totals = typename Cells::Totals;
    // Columns taken together at a stripe's start; the sweep itself goes one
    // column at a time.
    static constexpr int kMostLanes = kStripeColumns;
    int rows;
    int left = 0, width = 0; // the image columns the stripe reads: left to left + width - 1
    int runsColumn = -1;     // the column whose runs `runs` holds, or -1 before the first stripe
    // The rows' runs for the current column, in planes of 16 totals a row:
    // the coarse totals of every row, then each fine group's of every row, so
    // that a group's rows lie together for the window's catch-up and rebuild.
    std::vector<Run> runs;
    std::vector<std::uint8_t> levels;  // width per row: the levels the stripe reads
    std::vector<std::uint8_t> valid;   // masked: width per row, the mask's bytes
    std::vector<std::uint8_t> found;   // kStripeColumns per row: the stripe's medians
    Count fine[kGroups][kGroupLevels]; // the window's fine groups, each as of its fineRow
    int fineRow[kGroups];              // the row at which each fine group of the window was right

    ConstantWorker(const Pass& p, int, int, int)
        : rows(p.I.rows), runs(static_cast<std::size_t>(p.I.rows) * kCells),
          levels(static_cast<std::size_t>(p.I.rows) * widest(p)),
          valid(Masked ? static_cast<std::size_t>(p.I.rows) * widest(p) : 0),
          found(static_cast<std::size_t>(p.I.rows) * kStripeColumns)
    {
    }
    static std::size_t widest(const Pass& p)
    {
        return static_cast<std::size_t>(std::min<long long>(p.I.cols, kStripeColumns + 2LL * p.r + 1));
    }
    static std::size_t bytes(const Pass& p, int, int, int)
    {
        return static_cast<std::size_t>(p.I.rows) *
               (kCells * sizeof(Run) + widest(p) * (Masked ? 2 : 1) + kStripeColumns);
    }

    Run* coarseOf(int y) { return runs.data() + static_cast<std::size_t>(y) * kGroupLevels; }
    Run* fineOf(int g, int y)
    {
        return runs.data() + (static_cast<std::size_t>(g + 1) * rows + y) * kGroupLevels;
    }
    const std::uint8_t* levelRow(int y) const { return levels.data() + static_cast<std::size_t>(y) * width; }
    const std::uint8_t* validRow(int y) const { return valid.data() + static_cast<std::size_t>(y) * width; }

    void addPixel(int y, int level)
    {
        Cells::addFrom(coarseOf(y), level / kGroupLevels);
        Cells::addFrom(fineOf(level / kGroupLevels, y), level % kGroupLevels);
    }

    void removePixel(int y, int level)
    {
        Cells::removeFrom(coarseOf(y), level / kGroupLevels);
        Cells::removeFrom(fineOf(level / kGroupLevels, y), level % kGroupLevels);
    }

    // The runs belong to the last pass's levels.
    void startPass() { runsColumn = -1; }

    void sweep(const Pass& p, int x0, int x1);

    void sweepStripe(const Pass& p, int x0, int x1)
    {
        const int cols = p.I.cols, r = p.r, n = x1 - x0;
        // Every column the runs of x0 to x1 read, and the one entering x1's.
        left = std::max(0, x0 - r);
        width = std::min(cols, x1 + r + 1) - left;
        pack(p, x0, n);
        // The runs are the column's alone, exact counts however they were
        // reached: those the stripe before left at x0 serve as they are.
        if (runsColumn != x0) {
            const int last = std::min(cols - 1, x0 + r) - left;
            std::fill(runs.begin(), runs.end(), Run(0));
            for (int y = 0; y < rows; ++y) {
                const std::uint8_t* level = levelRow(y);
                const std::uint8_t* ok = Masked ? validRow(y) : nullptr;
                for (int i = 0; i <= last; ++i)
                    if (!Masked || ok[i])
                        addPixel(y, level[i]);
            }
        }
        runsColumn = -1;
        for (int x = x0; x < x1 && !p.stopped(); ++x) {
            sweepColumn(p, x, x0);
            runsColumn = x + 1;
        }
        for (int y = 0; y < rows; ++y) {
            const std::uint8_t* from = found.data() + static_cast<std::size_t>(y) * kStripeColumns;
            std::int32_t* to = p.result.ptr<std::int32_t>(y) + x0;
            for (int i = 0; i < n; ++i)
                to[i] = from[i];
        }
    }

    // Levels below 256 fit a byte. A masked stripe's medians start as the
    // input levels, which the pixels without a valid neighbour keep.
    void pack(const Pass& p, int x0, int n)
    {
        const int w = width, l = left;
        for (int y = 0; y < rows; ++y) {
            if (y + kRowsAhead < rows)
                prefetchRange(p.I.ptr<std::int32_t>(y + kRowsAhead) + l,
                              p.I.ptr<std::int32_t>(y + kRowsAhead) + l + w);
            const std::int32_t* from = p.I.ptr<std::int32_t>(y) + l;
            std::uint8_t* to = levels.data() + static_cast<std::size_t>(y) * w;
            for (int i = 0; i < w; ++i)
                to[i] = static_cast<std::uint8_t>(from[i]);
            if (Masked) {
                std::copy(p.mask.ptr<std::uint8_t>(y) + l, p.mask.ptr<std::uint8_t>(y) + l + w,
                          valid.data() + static_cast<std::size_t>(y) * w);
                std::copy(to + (x0 - l), to + (x0 - l) + n,
                          found.data() + static_cast<std::size_t>(y) * kStripeColumns);
            }
        }
    }

    // Row y's run of column x becomes that of column x + 1.
    void moveRun(const Pass& p, int x, int y)
    {
        const int leaving = x - p.r, entering = x + p.r + 1;
        const std::uint8_t* level = levelRow(y);
        const std::uint8_t* ok = Masked ? validRow(y) : nullptr;
        if (leaving >= 0 && (!Masked || ok[leaving - left]))
            removePixel(y, level[leaving - left]);
        if (entering < p.I.cols && (!Masked || ok[entering - left]))
            addPixel(y, level[entering - left]);
    }

    // Brings fine group g of the window, f, from the row it was right at to
    // row y: two runs a row, or afresh from the window's runs where those are
    // fewer.
    void catchUp(Totals& f, int g, int y, int r)
    {
        // Most steps find the median in the group of the row above. A
        // catch-up reads back to row fineRow[g] - r, which no move has reached
        // while y - fineRow[g] <= r: never at r = 0, which rebuilds.
        if (fineRow[g] == y - 1 && r > 0) {
            if (y + r < rows)
                Cells::add(f, fineOf(g, y + r));
            if (y - r - 1 >= 0)
                Cells::subtract(f, fineOf(g, y - r - 1));
        } else if (2 * (y - fineRow[g]) > 2 * r + 1) {
            const int top = std::max(0, y - r);
            Cells::sum(f, fineOf(g, top), std::min(rows - 1, y + r) - top + 1);
        } else {
            for (int j = fineRow[g] + 1; j <= y; ++j) {
                if (j + r < rows)
                    Cells::add(f, fineOf(g, j + r));
                if (j - r - 1 >= 0)
                    Cells::subtract(f, fineOf(g, j - r - 1));
            }
        }
        fineRow[g] = y;
    }

    // Sweeps column x of the stripe from x0 and moves every run on to column
    // x + 1, each row as soon as no later step of this column reads it: the
    // lowest row a step y reads is y - 2r, as the catch-up of a group runs at
    // most r rows back from y. The coarse totals and the group last looked
    // up stay in registers; the other groups wait in `fine`.
    void sweepColumn(const Pass& p, int x, int x0)
    {
        const int r = p.r;
        const int farBefore = -2 * r - 2; // a row from which every group is rebuilt
        std::fill(fineRow, fineRow + kGroups, farBefore);
        Totals coarse, group;
        Cells::zero(coarse);
        for (int y = 0; y <= std::min(r, rows - 1); ++y)
            Cells::add(coarse, coarseOf(y));
        int held = 0; // the group in `group`
        Cells::zero(group);
        std::uint8_t* out = found.data() + (x - x0);
        for (int y = 0; y < rows; ++y) {
            // With every weight 1 an invalid centre keeps its level exactly
            // when its window holds no valid pixel; a valid one is its own.
            // The lower median is the sorted index (pixels - 1) / 2.
            const int pixels = Cells::total(coarse, kGroups - 1);
            if (!Masked || pixels > 0) {
                const int rank = (pixels - 1) / 2;
                const int g = Cells::atMost(coarse, rank);
                const int below = g > 0 ? Cells::total(coarse, g - 1) : 0;
                if (g != held) {
                    Cells::store(fine[held], group);
                    Cells::load(group, fine[g]);
                    held = g;
                }
                catchUp(group, g, y, r);
                out[static_cast<std::size_t>(y) * kStripeColumns] =
                    static_cast<std::uint8_t>(g * kGroupLevels + Cells::atMost(group, rank - below));
            }
            if (y + r + 1 < rows)
                Cells::add(coarse, coarseOf(y + r + 1));
            if (y - r >= 0)
                Cells::subtract(coarse, coarseOf(y - r));
            if (y - 2 * r >= 0)
                moveRun(p, x, y - 2 * r);
        }
        for (int y = std::max(0, rows - 2 * r); y < rows; ++y)
            moveRun(p, x, y);
    }
};

template <bool Masked, class Cells> void ConstantWorker<Masked, Cells>::sweep(const Pass& p, int x0, int x1)
{
    sweepStripe(p, x0, x1);
}

#if defined(TARSEL_VECTOR_SUMS)
// The stripe's whole sweep compiled for AVX2, every step inlined into it.
template <bool Masked>
TARSEL_TARGET_AVX2_FLATTEN void sweepAvx2(ConstantWorker<Masked, Avx2Cells>& w, const Pass& p, int x0, int x1)
{
    w.sweepStripe(p, x0, x1);
}

template <> void ConstantWorker<false, Avx2Cells>::sweep(const Pass& p, int x0, int x1)
{
    sweepAvx2(*this, p, x0, x1);
}

template <> void ConstantWorker<true, Avx2Cells>::sweep(const Pass& p, int x0, int x1)
{
    sweepAvx2(*this, p, x0, x1);
}
#endif

} // namespace

bool constantMedianTakes(int nI, long long windowPixels)
{
    return nI <= kBins && windowPixels < (1LL << 31);
}

// Runs of more than 255 pixels, or windows of 2^16 and more, take 32-bit
// plain cells.
void sweepConstant(const Pass& p, long long windowPixels, ConstantCells cells)
{
    const bool masked = !p.mask.empty();
    const long long runPixels = std::min<long long>(2LL * p.r + 1, p.I.cols);
    const bool narrow = runPixels <= 255 && windowPixels < (1LL << 16);
    using Wide = PlainCells<std::uint32_t, std::uint32_t>;
#if defined(TARSEL_VECTOR_SUMS)
    if (narrow && cells == ConstantCells::widest && cpuHasVectorSums()) {
        if (masked)
            sweepAll<ConstantWorker<true, Avx2Cells>>(p, 0, kBins);
        else
            sweepAll<ConstantWorker<false, Avx2Cells>>(p, 0, kBins);
        return;
    }
#else
    (void)cells;
#endif
#if defined(TARSEL_CONSTANT_SSE2)
    using Narrow = Sse2Cells;
#else
    using Narrow = PlainCells<std::uint8_t, std::uint16_t>;
#endif
    if (masked && narrow)
        sweepAll<ConstantWorker<true, Narrow>>(p, 0, kBins);
    else if (masked)
        sweepAll<ConstantWorker<true, Wide>>(p, 0, kBins);
    else if (narrow)
        sweepAll<ConstantWorker<false, Narrow>>(p, 0, kBins);
    else
        sweepAll<ConstantWorker<false, Wide>>(p, 0, kBins);
}

const char* constantCellsInUse()
{
#if defined(TARSEL_VECTOR_SUMS)
    if (cpuHasVectorSums())
        return "AVX2";
#endif
#if defined(TARSEL_CONSTANT_SSE2)
    return "SSE2";
#else
    return "scalar";
#endif
}

} // namespace tarsel::engine
