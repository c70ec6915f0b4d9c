// networkMedian: the plain median of windows of 3x3, 5x5 and 7x7 pixels.
//
// Sixteen neighbouring pixels of a row are one vector of bytes; the window's
// n = (2r+1)^2 values of each are n vectors, loaded at their offsets, and a
// comparator network that sorts them lane by lane (min and max of bytes)
// leaves the median of every lane in one register. The network is Batcher's
// odd-even merge sort on the next power of two, its extra inputs taken as
// larger than any byte, pruned twice when it is built: comparators whose
// inputs are known (one of them such a padding value) become no-ops or
// renamings, and comparators that cannot reach the middle output are dropped.
// A plain median has no rounding, so any exact selection gives the same level:
// the lowest level k with at least half of the window's pixels at or below it,
// which is the value at sorted index (n - 1) / 2. The rows within r of the top
// and bottom have windows of fewer rows, and take the network of their own
// size; only the r columns at each side, whose windows are clipped across,
// are selected directly.
#include "smallMedian.h"

#include <opencv2/core/utility.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

// Sixteen bytes a vector in SSE2 registers, or, where there is no SSE2 or the
// build asks for the scalar roads (TARSEL_SCALAR), in an array of bytes that
// the same network sorts one byte at a time.
#if defined(__SSE2__) && !defined(TARSEL_SCALAR)
#define TARSEL_SSE2_BYTES 1
#include <emmintrin.h>
#endif

namespace tarsel {
namespace {

struct Comparator {
    int low, high; // variables that receive the min and the max
};

// A pruned median network for n inputs, held in variables 0..n-1 (and the
// padding beyond); the median ends in variable `output`.
template <int N> struct Network {
    static constexpr int kPadded = N <= 16 ? 16 : N <= 32 ? 32 : 64;
    static constexpr int kMax = 600;
    std::array<Comparator, kMax> ops{};
    int count = 0;
    int output = 0;
};

template <int N> constexpr Network<N> makeNetwork()
{
    constexpr int P = Network<N>::kPadded;
    Network<N> net;
    // Batcher's odd-even merge sort on positions 0..P-1; variable[pos] says
    // which variable holds a position, so a known swap is a renaming.
    std::array<int, P> variable{};
    std::array<bool, P> padding{};
    for (int pos = 0; pos < P; ++pos) {
        variable[pos] = pos;
        padding[pos] = pos >= N;
    }
    std::array<Comparator, Network<N>::kMax> all{};
    int total = 0;
    for (int p = 1; p < P; p <<= 1)
        for (int k = p; k >= 1; k >>= 1)
            for (int j = k % p; j + k < P; j += 2 * k)
                for (int i = 0; i < k && i + j + k < P; ++i) {
                    const int a = i + j, b = i + j + k;
                    if ((a / (2 * p)) != (b / (2 * p)))
                        continue;
                    if (padding[b])
                        continue; // min(x, pad) = x stays, pad stays above
                    if (padding[a]) {
                        std::swap(variable[a], variable[b]);
                        std::swap(padding[a], padding[b]);
                        continue;
                    }
                    all[total++] = Comparator{variable[a], variable[b]};
                }
    // Only what reaches the median's position is kept.
    const int middle = (N - 1) / 2;
    net.output = variable[middle];
    std::array<bool, P> needed{};
    needed[net.output] = true;
    std::array<bool, Network<N>::kMax> keep{};
    for (int c = total - 1; c >= 0; --c) {
        if (needed[all[c].low] || needed[all[c].high]) {
            keep[c] = true;
            needed[all[c].low] = needed[all[c].high] = true;
        }
    }
    for (int c = 0; c < total; ++c)
        if (keep[c])
            net.ops[net.count++] = all[c];
    return net;
}

#if defined(TARSEL_SSE2_BYTES)
using Lanes = __m128i;
constexpr int kBytesPerVector = 16;
static inline Lanes loadLanes(const std::uint8_t* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
static inline Lanes lanesMin(Lanes a, Lanes b)
{
    return _mm_min_epu8(a, b);
}
static inline Lanes lanesMax(Lanes a, Lanes b)
{
    return _mm_max_epu8(a, b);
}
// Widens the 16 bytes to levels and stores them.
static inline void storeLevels(std::int32_t* out, Lanes v)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i lo = _mm_unpacklo_epi8(v, zero), hi = _mm_unpackhi_epi8(v, zero);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi16(lo, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4), _mm_unpackhi_epi16(lo, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), _mm_unpacklo_epi16(hi, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 12), _mm_unpackhi_epi16(hi, zero));
}
#else
struct Lanes {
    std::uint8_t v[16];
};
constexpr int kBytesPerVector = 16;
static inline Lanes loadLanes(const std::uint8_t* p)
{
    Lanes l;
    std::copy(p, p + 16, l.v);
    return l;
}
static inline Lanes lanesMin(Lanes a, Lanes b)
{
    for (int j = 0; j < 16; ++j)
        a.v[j] = std::min(a.v[j], b.v[j]);
    return a;
}
static inline Lanes lanesMax(Lanes a, Lanes b)
{
    for (int j = 0; j < 16; ++j)
        a.v[j] = std::max(a.v[j], b.v[j]);
    return a;
}
static inline void storeLevels(std::int32_t* out, Lanes v)
{
    for (int j = 0; j < 16; ++j)
        out[j] = v.v[j];
}
#endif

// The window of radius R clipped to H rows (H < 2R+1 at the top and bottom
// rows of the image); every column of it lies inside.
template <int R, int H> struct Window {
    static constexpr int kSide = 2 * R + 1;
    static constexpr int kPixels = H * kSide;
    static constexpr Network<kPixels> kNet = makeNetwork<kPixels>();
};

template <int R, int H, std::size_t... C> static inline void runNetwork(Lanes* v, std::index_sequence<C...>)
{
    constexpr const Network<Window<R, H>::kPixels>& net = Window<R, H>::kNet;
    auto exchange = [v](int low, int high) {
        const Lanes a = v[low], b = v[high];
        v[low] = lanesMin(a, b);
        v[high] = lanesMax(a, b);
    };
    (exchange(net.ops[C].low, net.ops[C].high), ...);
}

// The medians of the 16 pixels from column x whose windows cover the H rows
// rows[0..H-1] and the columns x - R .. x + 15 + R, all inside.
template <int R, int H> static inline Lanes medianLanes(const std::uint8_t* const* rows, int x)
{
    constexpr int S = Window<R, H>::kSide;
    Lanes v[Network<Window<R, H>::kPixels>::kPadded];
    for (int dy = 0; dy < H; ++dy) {
        const std::uint8_t* row = rows[dy] + (x - R);
        for (int dx = 0; dx < S; ++dx)
            v[dy * S + dx] = loadLanes(row + dx);
    }
    runNetwork<R, H>(v, std::make_index_sequence<static_cast<std::size_t>(Window<R, H>::kNet.count)>());
    return v[Window<R, H>::kNet.output];
}

// The lower median of the window of column x over the `height` rows, clipped
// to columns 0..cols-1, directly.
static inline int clippedMedian(const std::uint8_t* const* rows, int height, int r, int cols, int x)
{
    std::uint8_t values[(2 * kNetworkRadius + 1) * (2 * kNetworkRadius + 1)];
    int n = 0;
    const int x0 = std::max(0, x - r), x1 = std::min(cols - 1, x + r);
    for (int dy = 0; dy < height; ++dy)
        for (int xx = x0; xx <= x1; ++xx)
            values[n++] = rows[dy][xx];
    std::nth_element(values, values + (n - 1) / 2, values + n);
    return values[(n - 1) / 2];
}

// Levels and bytes: a level is the byte of the same value, saturated as
// cv::saturate_cast<uchar> does (a level outside 0..255 breaks the caller's
// contract, and comes out as 0 or 255 as it did through convertTo).
static inline void toBytes(const std::int32_t* in, std::uint8_t* out, int n)
{
    int x = 0;
#if defined(TARSEL_SSE2_BYTES)
    for (; x + 16 <= n; x += 16) {
        const __m128i* p = reinterpret_cast<const __m128i*>(in + x);
        const __m128i lo = _mm_packs_epi32(_mm_loadu_si128(p), _mm_loadu_si128(p + 1));
        const __m128i hi = _mm_packs_epi32(_mm_loadu_si128(p + 2), _mm_loadu_si128(p + 3));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(lo, hi));
    }
#endif
    for (; x < n; ++x)
        out[x] = cv::saturate_cast<std::uint8_t>(in[x]);
}

static inline void toBytes(const std::uint8_t* in, std::uint8_t* out, int n)
{
    std::copy(in, in + n, out);
}

static inline void storeLanes(std::int32_t* out, Lanes v)
{
    storeLevels(out, v);
}

static inline void storeLanes(std::uint8_t* out, Lanes v)
{
#if defined(TARSEL_SSE2_BYTES)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
#else
    std::copy(v.v, v.v + 16, out);
#endif
}

// The rows of a result written in place that a stripe reads but another
// stripe writes: those within R of a boundary between stripes, copied as
// bytes before any stripe starts.
struct Halo {
    std::vector<int> slot; // per row: its copy, or -1
    std::vector<std::uint8_t> bytes;
    int cols = 0;
    const std::uint8_t* row(int y) const
    {
        return bytes.data() + static_cast<std::size_t>(slot[static_cast<std::size_t>(y)]) * cols;
    }
};

// The image is cut into stripes of rows. A stripe keeps the 2R+1 rows of its
// windows as bytes in a ring, each row converted once as the windows slide
// down onto it, so the sweep reads the levels only once and holds nothing
// the size of the image. Written in place, a row of the stripe's own is
// overwritten only after the ring took it; the rows of its neighbours come
// from the halo.
template <int R, class In, class Out> class StripeBody : public cv::ParallelLoopBody {
  public:
    StripeBody(const cv::Mat& source, cv::Mat& result, const Halo* halo, int stripes,
               const std::atomic<bool>* stop)
        : source_(source), result_(result), halo_(halo), stripes_(stripes), stop_(stop)
    {
    }

    void operator()(const cv::Range& range) const override
    {
        constexpr int S = 2 * R + 1;
        const int cols = source_.cols;
        std::vector<std::uint8_t> ring(static_cast<std::size_t>(S) * static_cast<std::size_t>(cols));
        for (int stripe = range.start; stripe < range.end; ++stripe)
            sweepStripe(stripe, ring.data());
    }

  private:
    static constexpr int kSide = 2 * R + 1;

    bool stopped() const { return stop_ && stop_->load(std::memory_order_relaxed); }

    void sweepStripe(int stripe, std::uint8_t* ring) const
    {
        const int rows = source_.rows, cols = source_.cols;
        const long long total = rows;
        const int y0 = static_cast<int>(total * stripe / stripes_);
        const int y1 = static_cast<int>(total * (stripe + 1) / stripes_);
        auto ringRow = [&](int y) { return ring + static_cast<std::size_t>(y % kSide) * cols; };
        auto take = [&](int y) {
            if (halo_ && (y < y0 || y >= y1))
                std::copy(halo_->row(y), halo_->row(y) + cols, ringRow(y));
            else
                toBytes(source_.ptr<In>(y), ringRow(y), cols);
        };
        for (int y = std::max(0, y0 - R); y < std::min(rows, y0 + R); ++y)
            take(y);
        for (int y = y0; y < y1 && !stopped(); ++y) {
            if (y + R < rows)
                take(y + R);
            const int top = std::max(0, y - R), bottom = std::min(rows - 1, y + R);
            const std::uint8_t* window[kSide];
            for (int yy = top; yy <= bottom; ++yy)
                window[yy - top] = ringRow(yy);
            sweepRow(window, bottom - top + 1, result_.ptr<Out>(y));
        }
    }

    // One output row whose windows cover `height` rows.
    void sweepRow(const std::uint8_t* const* window, int height, Out* out) const
    {
        const int cols = source_.cols;
        if (cols < 2 * R + kBytesPerVector) {
            for (int x = 0; x < cols; ++x)
                out[x] = static_cast<Out>(clippedMedian(window, height, R, cols, x));
            return;
        }
        // Inside columns first: written in place, the row's own bytes are
        // already in the ring, so the order is free.
        switch (height) {
        case 1:
            insideColumns<1>(window, out);
            break;
        case 2:
            insideColumns<2>(window, out);
            break;
        case 3:
            insideColumns<3>(window, out);
            break;
        case 4:
            insideColumns<4>(window, out);
            break;
        case 5:
            insideColumns<5>(window, out);
            break;
        case 6:
            insideColumns<6>(window, out);
            break;
        default:
            insideColumns<7>(window, out);
            break;
        }
        for (int x = 0; x < R; ++x) {
            out[x] = static_cast<Out>(clippedMedian(window, height, R, cols, x));
            out[cols - 1 - x] = static_cast<Out>(clippedMedian(window, height, R, cols, cols - 1 - x));
        }
    }

    template <int H> void insideColumns(const std::uint8_t* const* window, Out* out) const
    {
        if constexpr (H > kSide) {
            (void)window;
            (void)out;
        } else {
            // The last vector overlaps the one before it rather than leave
            // the columns short of a whole vector.
            const int last = source_.cols - R - kBytesPerVector;
            for (int x = R;; x += kBytesPerVector) {
                const int at = std::min(x, last);
                storeLanes(out + at, medianLanes<R, H>(window, at));
                if (at == last)
                    break;
            }
        }
    }

    const cv::Mat& source_;
    cv::Mat& result_;
    const Halo* halo_;
    int stripes_;
    const std::atomic<bool>* stop_;
};

template <int R, class In, class Out>
void sweepStripes(const cv::Mat& source, cv::Mat& result, bool inPlace, const std::atomic<bool>* stop)
{
    const int rows = source.rows, cols = source.cols;
    const int threads = std::max(1, cv::getNumThreads());
    // Several stripes a worker, so that none waits long for the last ones.
    const int stripes = threads == 1 ? 1 : std::min(rows, threads * 4);
    Halo halo;
    if (inPlace && stripes > 1) {
        halo.cols = cols;
        halo.slot.assign(static_cast<std::size_t>(rows), -1);
        int copies = 0;
        for (int s = 1; s < stripes; ++s) {
            const int boundary = static_cast<int>(static_cast<long long>(rows) * s / stripes);
            for (int y = std::max(0, boundary - R); y < std::min(rows, boundary + R); ++y)
                if (halo.slot[static_cast<std::size_t>(y)] < 0)
                    halo.slot[static_cast<std::size_t>(y)] = copies++;
        }
        halo.bytes.resize(static_cast<std::size_t>(copies) * static_cast<std::size_t>(cols));
        for (int y = 0; y < rows; ++y)
            if (halo.slot[static_cast<std::size_t>(y)] >= 0)
                toBytes(source.ptr<In>(y),
                        halo.bytes.data() +
                            static_cast<std::size_t>(halo.slot[static_cast<std::size_t>(y)]) * cols,
                        cols);
    }
    StripeBody<R, In, Out> body(source, result, inPlace && stripes > 1 ? &halo : nullptr, stripes, stop);
    if (stripes == 1)
        body(cv::Range(0, 1));
    else
        cv::parallel_for_(cv::Range(0, stripes), body, stripes);
}

template <class In, class Out>
void sweepRadius(const cv::Mat& source, cv::Mat& result, int r, bool inPlace, const std::atomic<bool>* stop)
{
    if (r == 1)
        sweepStripes<1, In, Out>(source, result, inPlace, stop);
    else if (r == 2)
        sweepStripes<2, In, Out>(source, result, inPlace, stop);
    else
        sweepStripes<3, In, Out>(source, result, inPlace, stop);
}

} // namespace

bool networkMedian(const cv::Mat& I, int r, int nI, cv::Mat& result, const std::atomic<bool>* stop)
{
    if (r < 1 || r > kNetworkRadius || nI > 256 || I.empty())
        return false;
    const bool inPlace =
        result.data == I.data && result.size == I.size && result.step == I.step && result.type() == CV_32SC1;
    if (!inPlace)
        result.create(I.size(), CV_32S);
    sweepRadius<std::int32_t, std::int32_t>(I, result, r, inPlace, stop);
    return true;
}

bool networkMedianBytes(cv::Mat& I, int r, const std::atomic<bool>* stop)
{
    if (r < 1 || r > kNetworkRadius || I.empty())
        return false;
    sweepRadius<std::uint8_t, std::uint8_t>(I, I, r, true, stop);
    return true;
}

} // namespace tarsel
