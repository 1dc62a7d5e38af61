#include "controls/sharpness.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdint>

namespace varnolde {

namespace {

    // The central third in each direction, or the whole frame when that is too small to hold a
    // 3 by 3 neighbourhood.
    cv::Rect central_third(cv::Size size)
    {
        const cv::Rect centre(size.width / 3, size.height / 3, size.width / 3, size.height / 3);
        if (centre.width < 3 || centre.height < 3)
            return cv::Rect(0, 0, size.width, size.height);
        return centre;
    }

    cv::Mat grey_of(const cv::Mat& bgr)
    {
        if (bgr.channels() == 1)
            return bgr;
        cv::Mat grey;
        cv::cvtColor(bgr, grey, bgr.channels() == 4 ? cv::COLOR_BGRA2GRAY : cv::COLOR_BGR2GRAY);
        return grey;
    }

    // The variance of the 4-neighbour Laplacian over the interior pixels, in integers: a third of
    // the cost of OpenCV's filter followed by its mean and deviation, and exactly 0 on a flat
    // picture.
    double laplacian_variance(const cv::Mat& grey)
    {
        std::int64_t sum = 0;
        std::int64_t sum_of_squares = 0;
        for (int y = 1; y + 1 < grey.rows; ++y) {
            const std::uint8_t* up = grey.ptr<std::uint8_t>(y - 1);
            const std::uint8_t* row = grey.ptr<std::uint8_t>(y);
            const std::uint8_t* down = grey.ptr<std::uint8_t>(y + 1);
            for (int x = 1; x + 1 < grey.cols; ++x) {
                const int value = up[x] + down[x] + row[x - 1] + row[x + 1] - 4 * row[x];
                sum += value;
                sum_of_squares += value * value;
            }
        }
        const double count = static_cast<double>(grey.rows - 2) * (grey.cols - 2);
        const double mean = sum / count;
        return std::max(0.0, sum_of_squares / count - mean * mean);
    }

}

double frame_sharpness(const cv::Mat& frame)
{
    if (frame.empty() || frame.depth() != CV_8U || frame.cols < 3 || frame.rows < 3)
        return 0.0;
    const cv::Mat centre = frame(central_third(frame.size()));

    // Reduce by a whole factor with pixel averaging: cheap, and the same for every frame of a
    // stream, so readings stay comparable with one another.
    const int wanted = (centre.cols + sharpness_measure_width - 1) / sharpness_measure_width;
    const int factor = std::clamp(wanted, 1, std::max(1, centre.rows / 3));
    cv::Mat reduced = centre;
    if (factor > 1)
        cv::resize(centre, reduced, cv::Size(centre.cols / factor, centre.rows / factor), 0, 0,
            cv::INTER_AREA);

    return laplacian_variance(grey_of(reduced));
}

}
