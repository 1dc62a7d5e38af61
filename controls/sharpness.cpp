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

    // Rows longer than this are summed in parts, so that a part's sum of squares (each at most
    // 1020 squared) stays within 32 bits.
    constexpr int laplacian_part = 1024;

    // The variance of the 4-neighbour Laplacian over the interior pixels, in integers: exactly 0
    // on a flat picture. Each part of a row is summed in 32 bits, which the compiler turns into
    // vector code; the parts add up in 64 bits.
    double laplacian_variance(const cv::Mat& grey)
    {
        std::int64_t sum = 0;
        std::int64_t sum_of_squares = 0;
        for (int y = 1; y + 1 < grey.rows; ++y) {
            const std::uint8_t* up = grey.ptr<std::uint8_t>(y - 1);
            const std::uint8_t* row = grey.ptr<std::uint8_t>(y);
            const std::uint8_t* down = grey.ptr<std::uint8_t>(y + 1);
            for (int from = 1; from + 1 < grey.cols; from += laplacian_part) {
                const int to = std::min(grey.cols - 1, from + laplacian_part);
                std::int32_t part_sum = 0;
                std::int32_t part_squares = 0;
                for (int x = from; x < to; ++x) {
                    const int value = up[x] + down[x] + row[x - 1] + row[x + 1] - 4 * row[x];
                    part_sum += value;
                    part_squares += value * value;
                }
                sum += part_sum;
                sum_of_squares += part_squares;
            }
        }
        const double count = static_cast<double>(grey.rows - 2) * (grey.cols - 2);
        const double mean = static_cast<double>(sum) / count;
        return std::max(0.0, static_cast<double>(sum_of_squares) / count - mean * mean);
    }

    // The region reduced by a whole factor with pixel averaging. OpenCV averages 2 by 2 blocks
    // with vector code but larger blocks one pixel at a time (a 4K frame's centre took 0.9 ms), so
    // an even factor is taken as halvings, and only an odd remainder as one step.
    cv::Mat reduced(const cv::Mat& region, int factor)
    {
        cv::Mat image = region;
        while (factor > 1) {
            const int step = factor % 2 == 0 ? 2 : factor;
            cv::Mat smaller;
            cv::resize(image, smaller, cv::Size(image.cols / step, image.rows / step), 0, 0,
                cv::INTER_AREA);
            image = smaller;
            factor /= step;
        }
        return image;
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
    return laplacian_variance(grey_of(reduced(centre, factor)));
}

}
