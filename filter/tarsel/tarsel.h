// tarsel: a joint weighted median filter, the library API.
//
// tarsel::filter takes an image of any common depth and returns the image of
// the same depth and channels, every pixel the weighted median of the values in
// the square window of side 2 * radius + 1 around it, clipped at the borders.
// Each neighbour counts with a weight that falls with the difference between
// its guide value and the centre's, so the guide's edges survive. An exact tie
// resolves to the lower value, and every output value is an input value of its
// channel. Invalid pixels (a mask, an invalid value) never vote, so holes fill
// from valid neighbours that look like them in the guide.
//
// This is the layer that the command-line tool, the Python package and its
// batch and Dask modules all call: a key means the same everywhere. The
// functions never print and never end the process: every refusal is a
// std::invalid_argument (tarsel::InvalidArgument where one argument is at
// fault), thrown before any filtering, and memory that cannot be had is a
// std::bad_alloc, whichever allocation failed. Calls keep no shared state, so they may
// run on several threads at once on different data, and equal arguments give
// equal results on every call, thread and process.
//
// The functions of <Tarsel.h> are the low-level layer below this one, kept as
// they are.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace tarsel {

// The weight of a neighbour, for grey levels a and b of the guide at distance
// d = |a - b| and s the sigma (with a colour guide: cluster colours, in 64 steps
// per channel, and s = sigma / 4):
//   exp   e^(-d^2 / 2s^2), the default      l0   1 if d <= s, else 0
//   inv1  1 / (s + d)                       inv2 1 / (d^2 + s^2)
//   cos   1 (colour: the cosine of the angle between the colours)
//   jac   min(a, b) / max(a, b), 1 between two blacks (colour: the sum of the
//         channel minima over the sum of the maxima)
//   off   1: a plain median
enum class WeightType { exp, l0, inv1, inv2, cos, jac, off };

// The name of a weight type ("exp", ...), and the type of a name, matched
// exactly. An unknown name throws InvalidArgument("weight", ...) listing the
// names.
const char* weightTypeName(WeightType type);
WeightType parseWeightType(const std::string& name);

// How many intensity levels each channel is cut into. 8-bit channels always
// have their 256 values, whatever is asked.
struct IntensityLevels {
    enum class Mode {
        // One level per distinct value for 16-bit data (so every value stays
        // exact); 256 for float data.
        automatic,
        // One level per distinct value, for float data too.
        exact,
        // At most count levels (values that share a level come back as one).
        count,
    };
    Mode mode = Mode::automatic;
    int count = 256;

    static IntensityLevels automaticLevels() { return {}; }
    static IntensityLevels exactLevels() { return {Mode::exact, 0}; }
    static IntensityLevels atMost(int count) { return {Mode::count, count}; }
};

// Which pixels are invalid by their value.
struct InvalidValue {
    enum class Kind {
        none,
        // A pixel whose every channel equals value, compared in the image's own
        // type. The value must be one that the type can hold.
        value,
        // A pixel with a NaN or infinite value in any channel (float data only).
        nan,
    };
    Kind kind = Kind::none;
    double value = 0.0;

    static InvalidValue noneInvalid() { return {}; }
    static InvalidValue nanInvalid() { return {Kind::nan, 0.0}; }
    static InvalidValue equalTo(double value) { return {Kind::value, value}; }
};

// How the passes treat the invalid pixels (Options::fill):
//  - fixed: every pass takes the input's validity, the default.
//  - growing: each pass after the first takes the pixels that the pass before
//    filled as valid too, so holes close from their edges inwards, pass by
//    pass. A pass fills an invalid pixel whose window holds a valid pixel of
//    positive weight for it; that depends on the guide and the validity
//    alone, so every channel grows the same way.
//  - untilFilled: growing, and the passes end (at most Options::passes of
//    them) once no hole is left that a pass could fill: every pixel then
//    valid, or every one still invalid out of any valid pixel's reach. The
//    number run goes to the progress callback.
// Without invalid pixels all three are the plain filter.
enum class Fill { fixed, growing, untilFilled };

// The order of the channels of a three-channel colour guide (and of an image
// that guides itself): OpenCV's BGR, as cv::imread gives it, or RGB, as PIL,
// imageio and scikit-image give it. The colour clusters are the same for the
// same colours either way; the order only has to be said.
enum class ChannelOrder { bgr, rgb };

struct Options {
    int radius = 10;     // 0 or more; 0 returns the image unchanged
    float sigma = 25.5f; // range sigma in 8-bit units
    WeightType weight = WeightType::exp;
    int featureLevels = 256; // colour clusters of a colour guide; a grey guide has 256 levels
    IntensityLevels intensityLevels;
    int passes = 1; // each filters the result of the one before; 0 or less returns the image unchanged
    // Worker threads for the call (more than the cores count as the cores);
    // 0 keeps OpenCV's count. A count is OpenCV's process-wide setting
    // (cv::setNumThreads), set for the call and given back after it, so calls
    // that run at the same time should leave it 0. The result is the same for
    // every count.
    int threads = 0;
    // Valid pixels: empty (every pixel), or CV_8U of the image's size with one
    // or more channels, valid where any channel is non-zero.
    cv::Mat mask;
    InvalidValue invalid;
    // How much each pixel's vote counts: empty (every valid pixel fully), or
    // CV_8U with one channel of the image's size, 0 invalid and 255 full
    // confidence, so that a valid pixel votes with its weight times its
    // confidence. A pixel is valid only where the mask, the invalid value and
    // the confidence all say so. Only the ratios count: the confidences are
    // divided by their greatest common divisor, so a map of 0 and 255 (or of
    // 0 and any one value) is exactly the mask of its non-zero pixels. With a
    // growing fill a filled pixel votes, in the passes after the one that
    // filled it, once: with that divisor as its confidence, the least a vote
    // can be, so a fill reaches where no measurement does and never outweighs
    // one (and a mask stays a mask). With upsampling the map has the
    // low-resolution image's size, and each sample votes with its pixel's
    // confidence. The sums are exact whole multiples as before; windows whose
    // confidences add up to 2^30 (a radius above about 1000 with
    // confidences up to 255) are refused.
    cv::Mat confidence;
    Fill fill = Fill::fixed;
    // Only the invalid pixels are written: a valid pixel keeps its input value
    // exactly. With a growing fill a pass writes the pixels still invalid in
    // it, so a filled pixel keeps the value of the pass that filled it.
    bool fillOnly = false;
    // Guided upsampling by this factor, 2 or more (1: none). The image (and
    // the mask and invalid value with it) is the low-resolution map, and the
    // guide, required, is upsample times its width and height. The sample of
    // low-resolution pixel (x, y) stands on the guide's grid at
    // (k*x + (k-1)/2, k*y + (k-1)/2), the centre of its k x k block (the
    // lower of the two middles for even k); the result has the guide's size,
    // each pixel the weighted median of the valid samples in its window,
    // weighed by the guide at the pixel against the guide at each sample.
    // Only the samples are valid, so the other Options (passes, fill,
    // fillOnly) act on the large grid as they act on any masked image; a
    // pixel that no valid sample reaches takes its block's sample value. The
    // radius must be k/2 (rounded down) or more, so that every window holds a
    // sample.
    int upsample = 1;
    ChannelOrder channelOrder = ChannelOrder::bgr;
    // Called with each piece of the progress text ("Filtering channel 1 ... ",
    // " (0.031 s)\n", and "\nOverall: 0.093 s\n" at the end), on the calling
    // thread; none by default.
    std::function<void(const std::string& text)> progress;
    // While null or false the call runs to its end; once raised (from any
    // thread) the call ends within a group of columns with tarsel::Stopped.
    const std::atomic<bool>* stop = nullptr;
};

// A refusal that names one argument: argument() is the field of Options
// ("radius", "mask", ...) or "image" or "guide", and what() begins with that
// name, so a front end may put its own spelling of the key in its place.
class InvalidArgument : public std::invalid_argument {
  public:
    InvalidArgument(const std::string& argument, const std::string& message)
        : std::invalid_argument(argument + " " + message), argument_(argument)
    {
    }
    const std::string& argument() const { return argument_; }
    // what() with another name of the argument in place of its own: a front
    // end's spelling of the key.
    std::string renamed(const std::string& name) const
    {
        return name + std::string(what()).substr(argument_.size());
    }

  private:
    std::string argument_;
};

// Thrown by a call whose stop flag was raised; nothing it would have returned
// exists, and everything it allocated is released.
struct Stopped : std::runtime_error {
    Stopped() : std::runtime_error("stopped") {}
};

// Filters image guided by guide and returns the result, of the depth, size and
// channel count of image.
//  - image: 2-D, with pixels, CV_8U, CV_16U, CV_16S, CV_32F or CV_64F, any
//    number of channels, each filtered on its own. 16-bit data is filtered
//    exactly, through float levels; CV_64F data as float32 (values beyond the
//    float32 range are refused), and the result holds the rounded values.
//  - guide: CV_8U of the image's size, one or three channels; a guide whose
//    three channels are equal everywhere is grey. Without one (the second
//    form, or an empty guide) the image guides itself: an 8-bit image through
//    its first channel, or its first three where it has three or more; a
//    16-bit or float image through the same channels, stretched to 8 bits
//    (its lowest valid finite value becomes 0 and its highest 255).
// A valid NaN or infinite value is refused; an invalid pixel may hold
// anything. A pixel whose window holds no valid pixel of positive weight for
// it keeps its value. Every pass uses the same validity unless options.fill
// grows it.
//
// Float levels: the bisection that cuts a float channel into levels stops
// once its bracket is at most 1e-5 x min(1, range) wide, so a channel of a
// small range (a map in metres scaled by 1e-4, say) gets as many levels as
// the same map at a larger scale. For a range of 1 or more this is the
// absolute 1e-5 of quantizeIntensity in <Tarsel.h>, which keeps it for every
// range.
cv::Mat filter(const cv::Mat& image, const cv::Mat& guide, const Options& options = Options());
cv::Mat filter(const cv::Mat& image, const Options& options = Options());

// The pixels that are valid by options.mask, options.invalid and
// options.confidence (non-zero) for image:
// CV_8U, 255 where valid and 0 where not, or an empty matrix when none of them
// is set. Refuses what filter refuses of these three.
cv::Mat validPixels(const cv::Mat& image, const Options& options);

// The one channel of an 8-bit three-channel guide whose channels are equal
// everywhere (a grey file decoded as colour), which filter guides with in its
// place; any other guide as it is. A caller that keeps only the result holds
// a third of the guide's memory while filter runs.
cv::Mat greyGuide(const cv::Mat& guide);

// A depth's name for messages: "8-bit", "16-bit signed", "32-bit float", ...
const char* depthName(int depth);

// The memory, in bytes, that filter holds at its peak for an image of this
// size and type (CV_MAKETYPE(depth, channels)) with these options, with the
// caller's copy of the image and of the result and their encoding in a file:
// the figure a caller compares with the memory it has before it decodes. It
// counts the working arrays of the levels the options choose (for 16-bit data
// and exact or many float levels, one per value an image of this size may
// hold), a colour guide's weight table, and the workers of options.threads (0:
// OpenCV's current count, as filter takes it). The guide is not known here:
// a grey one and one of options.featureLevels clusters are both covered.
std::uint64_t memoryEstimate(std::uint64_t width, std::uint64_t height, int type, const Options& options);

// The steps of filter, for callers that cut an image into pieces and need
// what the whole image decides once (tarsel.dask).
//
// The guide's feature levels and weight table: index is CV_32S of the guide's
// size with every value in 0..nF-1, and weights CV_32F nF x nF, weights(a, b)
// being the weight of a neighbour of level b for a centre of level a. A
// three-channel guide is always clustered here (pass one channel for grey).
struct GuideLevels {
    cv::Mat index;
    cv::Mat weights;
};
GuideLevels guideLevels(const cv::Mat& guide, const Options& options = Options());

// The intensity levels of one channel: values is CV_32F with one channel, its
// valid pixels (by mask, CV_8U of its size or empty) finite. index receives a
// CV_32S level per pixel (invalid pixels: levelValues.size()), levelValues
// the value each level stands for. levels as in Options; count from the mode
// for float data. The bisection's tolerance follows the range, as in filter.
struct ChannelLevels {
    cv::Mat index;
    std::vector<float> levelValues;
};
ChannelLevels intensityLevels(const cv::Mat& values, const cv::Mat& mask, const IntensityLevels& levels);

// options.passes passes of options.radius over one channel of intensity levels
// (CV_32S, every level >= 0) with the guide's levels, the same size; pixels
// invalid by options.mask (one channel here) never vote and keep their level
// where nothing of weight is in their window; options.fill and
// options.fillOnly act as in filter (an untilFilled count is not reported).
// options.confidence (one channel, the image's size): its zeros are invalid
// too, and each other value is its pixel's multiplicity as it stands, a filled
// pixel voting once; filter first divides the confidences by their greatest
// common divisor, which a caller of the pieces of an image does over the
// whole image, so that every piece votes as the whole does.
// Returns the levels.
cv::Mat filterLevels(const cv::Mat& levels, const GuideLevels& guide, const Options& options);

} // namespace tarsel
