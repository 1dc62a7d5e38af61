#include "controls/sharpness.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdint>

namespace varnolde {

namespace {

    // The grey of a BGR, BGRA or grey region, into `grey` (which keeps its buffer between calls
    // of the same size); a grey region is taken as it is.
    void grey_into(const cv::Mat& region, cv::Mat& grey)
    {
        if (region.channels() == 1) {
            grey = region;
            return;
        }
        cv::cvtColor(
            region, grey, region.channels() == 4 ? cv::COLOR_BGRA2GRAY : cv::COLOR_BGR2GRAY);
    }

    // Rows longer than this are summed in parts, so that a part's sum of squares (each at most
    // 1020 squared) stays within 32 bits.
    constexpr int laplacian_part = 1024;

    struct LaplacianSums {
        std::int64_t sum = 0;
        std::int64_t sum_of_squares = 0;
        std::int64_t count = 0;
    };

    // Adds the 4-neighbour Laplacian of the interior pixels of `row`, in integers. Each part of
    // the row is summed in 32 bits, which the compiler turns into vector code; the parts add up in
    // 64 bits.
    void add_laplacian_row(const std::uint8_t* up, const std::uint8_t* row,
        const std::uint8_t* down, int cols, LaplacianSums& sums)
    {
        for (int from = 1; from + 1 < cols; from += laplacian_part) {
            const int to = std::min(cols - 1, from + laplacian_part);
            std::int32_t part_sum = 0;
            std::int32_t part_squares = 0;
            for (int x = from; x < to; ++x) {
                const int value = up[x] + down[x] + row[x - 1] + row[x + 1] - 4 * row[x];
                part_sum += value;
                part_squares += value * value;
            }
            sums.sum += part_sum;
            sums.sum_of_squares += part_squares;
        }
        sums.count += cols - 2;
    }

    // The variance of the Laplacian over rows 1, 1 + step, 1 + 2 step, ... of the region, each at
    // its full resolution with its true neighbours: exactly 0 on a flat picture. Fewer rows are
    // converted to grey where the step leaves rows out.
    double laplacian_variance(const cv::Mat& region, int step)
    {
        LaplacianSums sums;
        cv::Mat grey;
        if (step <= 3) {
            grey_into(region, grey);
            for (int y = 1; y + 1 < grey.rows; y += step)
                add_laplacian_row(grey.ptr<std::uint8_t>(y - 1), grey.ptr<std::uint8_t>(y),
                    grey.ptr<std::uint8_t>(y + 1), grey.cols, sums);
        } else {
            for (int y = 1; y + 1 < region.rows; y += step) {
                grey_into(region.rowRange(y - 1, y + 2), grey);
                add_laplacian_row(grey.ptr<std::uint8_t>(0), grey.ptr<std::uint8_t>(1),
                    grey.ptr<std::uint8_t>(2), grey.cols, sums);
            }
        }
        if (sums.count == 0)
            return 0.0;
        const double count = static_cast<double>(sums.count);
        const double mean = static_cast<double>(sums.sum) / count;
        return std::max(0.0, static_cast<double>(sums.sum_of_squares) / count - mean * mean);
    }

}

cv::Rect sharpness_region(cv::Size size)
{
    // The central third in each direction, or the whole frame when that is too small to hold a
    // 3 by 3 neighbourhood.
    const cv::Rect centre(size.width / 3, size.height / 3, size.width / 3, size.height / 3);
    if (centre.width < 3 || centre.height < 3)
        return cv::Rect(0, 0, size.width, size.height);
    return centre;
}

double frame_sharpness(const cv::Mat& frame)
{
    if (frame.empty() || frame.depth() != CV_8U || frame.cols < 3 || frame.rows < 3)
        return 0.0;
    return region_sharpness(frame(sharpness_region(frame.size())));
}

double region_sharpness(const cv::Mat& centre)
{
    if (centre.empty() || centre.depth() != CV_8U || centre.cols < 3 || centre.rows < 3)
        return 0.0;
    // Every row is measured up to sharpness_row_width pixels across; wider regions skip rows by a
    // whole step, the same for every frame of a stream, so readings stay comparable.
    const int step = (centre.cols + sharpness_row_width - 1) / sharpness_row_width;
    return laplacian_variance(centre, std::clamp(step, 1, std::max(1, (centre.rows - 2) / 3)));
}

}
