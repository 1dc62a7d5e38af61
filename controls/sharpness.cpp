#include "controls/sharpness.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>

// The per-pixel loops are also compiled for AVX2, picked at load time where the processor has it
// (twice the pixels a step of the baseline's 16-byte vectors). Not in sanitizer builds: the
// loader runs the choice before the sanitizer's runtime is set up, and instrumented it crashes.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)                                \
    && !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
#define VARNOLDE_AVX2_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define VARNOLDE_AVX2_CLONES
#endif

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
    VARNOLDE_AVX2_CLONES void add_laplacian_row(const std::uint8_t* up, const std::uint8_t* row,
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

    double variance_of(const LaplacianSums& sums)
    {
        if (sums.count == 0)
            return 0.0;
        const double count = static_cast<double>(sums.count);
        const double mean = static_cast<double>(sums.sum) / count;
        return std::max(0.0, static_cast<double>(sums.sum_of_squares) / count - mean * mean);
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
        return variance_of(sums);
    }

    // The rows of a measured part of `size` that are measured are 1, 1 + step, 1 + 2 step, ...:
    // every row up to sharpness_row_width pixels across; wider parts skip rows by a whole step,
    // the same for every frame of a stream, so readings stay comparable.
    int row_step(cv::Size size)
    {
        const int step = (size.width + sharpness_row_width - 1) / sharpness_row_width;
        return std::clamp(step, 1, std::max(1, (size.height - 2) / 3));
    }

    // The grey of a pixel of video-range luma `y` and neutral colour in the display image (the
    // YUYV conversion's max(0, y - 16) * 255 / 219, in its 20-bit fixed point): the same value
    // for every `y`, in unsigned 16-bit steps (at most 239 * 149 + 62), which the compiler keeps
    // in 16-bit vector lanes.
    inline std::uint8_t grey_of_luma(std::uint8_t y)
    {
        const auto lifted = static_cast<std::uint16_t>(y > 16 ? y - 16 : 0);
        const auto scaled
            = static_cast<std::uint16_t>(static_cast<std::uint16_t>(lifted * 149u) + 62u);
        const auto grey = static_cast<std::uint16_t>(scaled >> 7);
        return static_cast<std::uint8_t>(grey > 255 ? 255 : grey);
    }

    // The grey of `cols` pixels of a YUYV row from `pixels` (a pixel's Y is its first byte).
    VARNOLDE_AVX2_CLONES void grey_of_yuyv_row(
        const std::uint8_t* pixels, std::uint8_t* grey, int cols)
    {
        for (int x = 0; x < cols; ++x)
            grey[x] = grey_of_luma(pixels[2 * x]);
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
    return laplacian_variance(centre, row_step(centre.size()));
}

double yuyv_sharpness(const cv::Mat& yuyv, bool mirror)
{
    if (yuyv.empty() || yuyv.type() != CV_8UC2 || yuyv.cols < 3 || yuyv.rows < 3)
        return 0.0;
    // The display image's measured part, taken from where its pixels lie in the frame; the
    // Laplacian is the same either way round.
    cv::Rect region = sharpness_region(yuyv.size());
    if (mirror)
        region.x = yuyv.cols - region.x - region.width;
    const int step = row_step(region.size());
    // Each measured row and its neighbours in grey, in three rows that stay in the cache: row r
    // is held in slot r % 3 and converted once.
    cv::AutoBuffer<std::uint8_t, 3 * 1024> slots(3 * std::size_t(region.width));
    int held[3] = { -1, -1, -1 };
    auto grey_row = [&](int r) {
        std::uint8_t* grey = slots.data() + std::size_t(r % 3) * std::size_t(region.width);
        if (held[r % 3] != r) {
            grey_of_yuyv_row(
                yuyv.ptr<std::uint8_t>(region.y + r) + 2 * region.x, grey, region.width);
            held[r % 3] = r;
        }
        return grey;
    };
    LaplacianSums sums;
    for (int y = 1; y + 1 < region.height; y += step) {
        const std::uint8_t* up = grey_row(y - 1);
        const std::uint8_t* row = grey_row(y);
        add_laplacian_row(up, row, grey_row(y + 1), region.width, sums);
    }
    return variance_of(sums);
}

}
