// The validity of each pass when holes are filled beyond the plain masked
// filter: a fill that grows takes the pixels that the pass before filled as
// valid, and a fill-only pass writes the invalid pixels alone.
//
// A pass fills an invalid pixel when its window holds a valid pixel of
// positive weight for its centre. That depends on the guide's levels and the
// validity alone, never on a channel's values, so the masks of every pass are
// found once, for all channels: each as one engine pass over two levels (0 at
// valid pixels, 1 at invalid ones), whose invalid pixels that leave level 1
// are exactly the ones the engine fills in that pass.
#pragma once

#include <atomic>

#include <opencv2/core.hpp>

namespace tarsel {

class Workspace; // engine/workspace.h

// How the passes treat invalid pixels; the defaults are the plain masked
// filter, every pass with the same mask and every pixel written.
struct HoleRules {
    bool grow = false;        // each pass takes the pixels filled before it as valid
    bool untilFilled = false; // with grow: stop once no pass could fill another pixel
    bool fillOnly = false;    // a pass writes only the pixels that are invalid in it
};

// When each pixel turns valid: CV_32S, the pass from which it is valid (0 for
// pixels valid in the input, k for pixels filled by pass k - 1, k counted
// from 0), kNeverValid for the rest.
struct PassMasks {
    static constexpr int kNeverValid = 0x7fffffff;
    cv::Mat validFrom;
    int passes = 0; // the passes to run: fewer than asked once no hole can fill
    // The validity of pass (from 0): CV_8U, 255 where valid, 0 where not.
    cv::Mat mask(int pass) const;
};

// The multiplicities of pass (from 0) with a growing fill: votes where the
// input is valid, 1 where a pass before this one filled the pixel, 0
// elsewhere. A fill is an estimate from its neighbours, so it votes with the
// least that a vote can be: it fills where no pixel of the input reaches,
// and never outweighs one. A multiplicity of 1 is also what every valid pixel
// of a mask has, so a mask stays a mask as its holes close, and it depends on
// the pixel alone, so pieces of an image grow as the whole does.
cv::Mat passVotes(const PassMasks& masks, int pass, const cv::Mat& votes);

// The masks of up to passes passes over feature (CV_32S levels below nF)
// with the input validity mask (CV_8U, non-zero where valid), radius r and the
// weight table. Without rules.grow every pass has the input's validity. With
// rules.untilFilled a pass after the first runs only where its mask still
// leaves a pixel that it can fill. The passes run on the workspace where it
// is not null (engine/workspace.h).
PassMasks passMasks(const cv::Mat& feature, const cv::Mat& mask, float** WeightTable, int r, int nF,
                    int passes, const HoleRules& rules, const std::atomic<bool>* stop,
                    Workspace* workspace = nullptr);

} // namespace tarsel
