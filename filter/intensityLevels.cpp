// quantizeIntensity / restoreIntensity: intensity levels of floating-point channels.
#include "Tarsel.h"

#include <stdexcept>

void quantizeIntensity(float*, const cv::Mat&, cv::Mat&, int)
{
    throw std::runtime_error("floating-point images are not supported yet");
}

void restoreIntensity(const float*, const cv::Mat&, cv::Mat&)
{
    throw std::runtime_error("floating-point images are not supported yet");
}
