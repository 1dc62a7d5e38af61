#include "recording/recording_file.h"

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <limits>

namespace varnolde {

std::optional<std::string> recording_file_name(const std::string& timestamp,
    const std::function<bool(const std::string&)>& exists, int max_tries)
{
    const std::string stem = "recording_" + timestamp;
    for (int n = 1; n <= max_tries; ++n) {
        std::string name = n == 1 ? stem + ".mp4" : stem + "_" + std::to_string(n) + ".mp4";
        if (!exists(name))
            return name;
    }
    return std::nullopt;
}

namespace {

    std::optional<int> truncated(double value)
    {
        if (!std::isfinite(value))
            return std::nullopt;
        const double whole = std::trunc(value);
        if (whole < std::numeric_limits<int>::min() || whole > std::numeric_limits<int>::max())
            return std::nullopt;
        return static_cast<int>(whole);
    }

}

std::optional<cv::Size> reported_frame_size(double width, double height)
{
    const auto w = truncated(width);
    const auto h = truncated(height);
    if (!w || !h)
        return std::nullopt;
    return cv::Size(*w, *h);
}

cv::Mat frame_for_writer(const cv::Mat& frame, cv::Size writer_size)
{
    if (frame.size() == writer_size || frame.empty() || writer_size.empty())
        return frame;
    cv::Mat fitted;
    cv::resize(frame, fitted, writer_size, 0, 0, cv::INTER_AREA);
    return fitted;
}

}
