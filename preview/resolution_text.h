#pragma once

#include <opencv2/core/types.hpp>

#include <string_view>

namespace varnolde {

// The frame size that Start requests for the resolution box's text "{width}x{height}": split at
// every "x", exactly two pieces, each a decimal integer (blanks around it and a sign allowed).
// Any other text, one without an "x" included, gives 1920 by 1080.
cv::Size requested_frame_size(std::string_view text);

}
