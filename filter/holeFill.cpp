#include "holeFill.h"

#include "medianEngine.h"
#include "stop.h"

#include <algorithm>
#include <cstdint>

namespace tarsel {

cv::Mat PassMasks::mask(int pass) const
{
    cv::Mat valid;
    cv::compare(validFrom, pass, valid, cv::CMP_LE);
    return valid;
}

cv::Mat passVotes(const PassMasks& masks, int pass, const cv::Mat& votes)
{
    cv::Mat result(votes.size(), CV_8U);
    for (int y = 0; y < votes.rows; ++y) {
        const std::int32_t* from = masks.validFrom.ptr<std::int32_t>(y);
        const std::uint8_t* v = votes.ptr<std::uint8_t>(y);
        std::uint8_t* out = result.ptr<std::uint8_t>(y);
        for (int x = 0; x < votes.cols; ++x)
            out[x] = from[x] == 0 ? v[x] : from[x] <= pass ? 1 : 0;
    }
    return result;
}

PassMasks passMasks(const cv::Mat& feature, const cv::Mat& mask, float** WeightTable, int r, int nF,
                    int passes, const HoleRules& rules, const std::atomic<bool>* stop, Workspace* workspace)
{
    PassMasks masks;
    masks.passes = passes;
    masks.validFrom = cv::Mat(mask.size(), CV_32S);
    for (int y = 0; y < mask.rows; ++y) {
        const std::uint8_t* valid = mask.ptr<std::uint8_t>(y);
        std::int32_t* from = masks.validFrom.ptr<std::int32_t>(y);
        for (int x = 0; x < mask.cols; ++x)
            from[x] = valid[x] ? 0 : PassMasks::kNeverValid;
    }
    if (!rules.grow)
        return masks;
    // The mask of pass p + 1 is that of pass p with what pass p fills. Pass p
    // needs its fill found only where a later pass reads it, or where
    // untilFilled asks whether pass p is worth running at all.
    cv::Mat levels;
    for (int pass = 0; pass < passes; ++pass) {
        if (pass == passes - 1 && !(rules.untilFilled && pass > 0))
            break;
        if (stopRaised(stop))
            throw Stopped();
        const cv::Mat valid = masks.mask(pass);
        // The last pass's result, where the workspace left nothing else
        // holding it, takes this pass's levels.
        levels.create(mask.size(), CV_32S);
        levels.setTo(0);
        levels.setTo(1, ~valid);
        filterChannel(levels, feature, valid, WeightTable, r, nF, 2, LevelSkipping::automatic, stop,
                      WeightedSweep::automatic, nullptr, VectorSums::automatic, PlainSweep::automatic,
                      workspace);
        bool filled = false;
        for (int y = 0; y < mask.rows; ++y) {
            const std::uint8_t* isValid = valid.ptr<std::uint8_t>(y);
            const std::int32_t* level = levels.ptr<std::int32_t>(y);
            std::int32_t* from = masks.validFrom.ptr<std::int32_t>(y);
            for (int x = 0; x < mask.cols; ++x)
                if (!isValid[x] && level[x] == 0) {
                    from[x] = pass + 1;
                    filled = true;
                }
        }
        if (!filled) {
            // Every later mask is this one, so no later pass fills anything
            // either. The first pass runs in any case: it is the filter.
            if (rules.untilFilled)
                masks.passes = std::max(1, pass);
            break;
        }
    }
    return masks;
}

} // namespace tarsel
