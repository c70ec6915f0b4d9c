// The colour branch of quantizeFeature.
#include "Tarsel.h"
#include "weights.h"

#include <stdexcept>

namespace tarsel {

void quantizeColourFeature(cv::Mat&, int&, float**&, float, int, const std::string&)
{
    throw std::runtime_error("colour feature images are not supported yet");
}

} // namespace tarsel
