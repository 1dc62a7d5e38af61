#pragma once

// The benchmarks' camera-like picture.

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace varnolde::bench {

// Gradients, hard edges, text and a little sensor noise; with `fine_rings`, rings a few pixels
// apart as well, the pattern that shows aliasing when a picture is scaled.
inline cv::Mat scene(int width, int height, bool fine_rings = false)
{
    cv::Mat picture(height, width, CV_8UC3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            picture.at<cv::Vec3b>(y, x) = cv::Vec3b(uchar(40 + 150 * x / width),
                uchar(60 + 120 * y / height), uchar(200 - 120 * (x + y) / (width + height)));
    const int cell = width / 24;
    for (int y = 0; y < height / 2; y += cell)
        for (int x = (y / cell % 2) * cell; x < width / 2; x += 2 * cell)
            cv::rectangle(
                picture, cv::Rect(x, y, cell, cell), cv::Scalar(230, 230, 230), cv::FILLED);
    for (int r = cell; r < height / 2; r += cell / 2)
        cv::circle(picture, cv::Point(3 * width / 4, 3 * height / 4), r, cv::Scalar(20, 20, 20), 2);
    if (fine_rings)
        for (int r = 8; r < height / 4; r += 6)
            cv::circle(
                picture, cv::Point(width / 4, 3 * height / 4), r, cv::Scalar(30, 90, 200), 1);
    for (int line = 0; line < 8; ++line)
        cv::putText(picture, "The quick brown fox 0123456789",
            cv::Point(width / 2 + 10, 40 + line * height / 16), cv::FONT_HERSHEY_SIMPLEX,
            width / 1600.0, cv::Scalar(10, 10, 10), 2);
    cv::Mat noise(picture.size(), CV_8UC3);
    cv::randn(noise, cv::Scalar::all(0), cv::Scalar::all(4));
    picture += noise;
    return picture;
}

}
