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
// which is the value at sorted index (n - 1) / 2.
#include "smallMedian.h"

#include <opencv2/core/utility.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#if defined(__SSE2__)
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

#if defined(__SSE2__)
using Lanes = __m128i;
constexpr int kLanes = 16;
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
constexpr int kLanes = 16;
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

template <int R> struct Window {
    static constexpr int kSide = 2 * R + 1;
    static constexpr int kPixels = kSide * kSide;
    static constexpr Network<kPixels> kNet = makeNetwork<kPixels>();
};

template <int R, std::size_t... C> static inline void runNetwork(Lanes* v, std::index_sequence<C...>)
{
    constexpr const Network<Window<R>::kPixels>& net = Window<R>::kNet;
    auto exchange = [v](int low, int high) {
        const Lanes a = v[low], b = v[high];
        v[low] = lanesMin(a, b);
        v[high] = lanesMax(a, b);
    };
    (exchange(net.ops[C].low, net.ops[C].high), ...);
}

// The medians of the 16 pixels from column x of row y; every window inside.
template <int R> static inline Lanes medianLanes(const cv::Mat& bytes, int y, int x)
{
    constexpr int S = Window<R>::kSide;
    Lanes v[Network<Window<R>::kPixels>::kPadded];
    for (int dy = 0; dy < S; ++dy) {
        const std::uint8_t* row = bytes.ptr<std::uint8_t>(y - R + dy) + (x - R);
        for (int dx = 0; dx < S; ++dx)
            v[dy * S + dx] = loadLanes(row + dx);
    }
    runNetwork<R>(v, std::make_index_sequence<static_cast<std::size_t>(Window<R>::kNet.count)>());
    return v[Window<R>::kNet.output];
}

// The lower median of the clipped window of a border pixel, directly.
static inline int borderMedian(const cv::Mat& bytes, int r, int y, int x)
{
    std::uint8_t values[(2 * kNetworkRadius + 1) * (2 * kNetworkRadius + 1)];
    int n = 0;
    for (int yy = std::max(0, y - r); yy <= std::min(bytes.rows - 1, y + r); ++yy) {
        const std::uint8_t* row = bytes.ptr<std::uint8_t>(yy);
        for (int xx = std::max(0, x - r); xx <= std::min(bytes.cols - 1, x + r); ++xx)
            values[n++] = row[xx];
    }
    std::nth_element(values, values + (n - 1) / 2, values + n);
    return values[(n - 1) / 2];
}

template <int R> class RowsBody : public cv::ParallelLoopBody {
  public:
    RowsBody(const cv::Mat& bytes, cv::Mat& result, const std::atomic<bool>* stop)
        : bytes_(bytes), result_(result), stop_(stop)
    {
    }

    void operator()(const cv::Range& range) const override
    {
        const int rows = bytes_.rows, cols = bytes_.cols;
        for (int y = range.start; y < range.end && !(stop_ && stop_->load(std::memory_order_relaxed)); ++y) {
            std::int32_t* out = result_.ptr<std::int32_t>(y);
            const bool inside = y >= R && y < rows - R && cols >= 2 * R + kLanes;
            if (!inside) {
                for (int x = 0; x < cols; ++x)
                    out[x] = borderMedian(bytes_, R, y, x);
                continue;
            }
            for (int x = 0; x < R; ++x) {
                out[x] = borderMedian(bytes_, R, y, x);
                out[cols - 1 - x] = borderMedian(bytes_, R, y, cols - 1 - x);
            }
            // The last vector overlaps the one before it rather than leave
            // the columns short of a whole vector.
            const int last = cols - R - kLanes;
            for (int x = R;; x += kLanes) {
                const int at = std::min(x, last);
                storeLevels(out + at, medianLanes<R>(bytes_, y, at));
                if (at == last)
                    break;
            }
        }
    }

  private:
    const cv::Mat& bytes_;
    cv::Mat& result_;
    const std::atomic<bool>* stop_;
};

template <int R> void sweepRows(const cv::Mat& bytes, cv::Mat& result, const std::atomic<bool>* stop)
{
    RowsBody<R> body(bytes, result, stop);
    const int threads = std::max(1, cv::getNumThreads());
    if (threads == 1)
        body(cv::Range(0, bytes.rows));
    else
        cv::parallel_for_(cv::Range(0, bytes.rows), body, threads * 4.0);
}

} // namespace

bool networkMedian(const cv::Mat& I, int r, int nI, cv::Mat& result, const std::atomic<bool>* stop)
{
    if (r < 1 || r > kNetworkRadius || nI > 256 || I.empty())
        return false;
    cv::Mat bytes;
    I.convertTo(bytes, CV_8U);
    if (r == 1)
        sweepRows<1>(bytes, result, stop);
    else if (r == 2)
        sweepRows<2>(bytes, result, stop);
    else
        sweepRows<3>(bytes, result, stop);
    return true;
}

} // namespace tarsel
