// Tells whether a picture is shown, unscaled, somewhere in a screenshot:
// find_picture SCREENSHOT PICTURE exits 0 and prints where when it is, 1 when it is not.
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <iostream>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "usage: find_picture SCREENSHOT PICTURE\n";
        return 2;
    }
    const cv::Mat screen = cv::imread(argv[1], cv::IMREAD_COLOR);
    const cv::Mat picture = cv::imread(argv[2], cv::IMREAD_COLOR);
    if (screen.empty() || picture.empty()) {
        std::cerr << "find_picture: cannot read " << (screen.empty() ? argv[1] : argv[2]) << "\n";
        return 2;
    }
    if (screen.cols < picture.cols || screen.rows < picture.rows) {
        std::cout << "the screenshot (" << screen.cols << "x" << screen.rows
                  << ") is smaller than the picture (" << picture.cols << "x" << picture.rows
                  << ")\n";
        return 1;
    }
    cv::Mat scores;
    cv::matchTemplate(screen, picture, scores, cv::TM_SQDIFF);
    double best = 0;
    cv::Point where;
    cv::minMaxLoc(scores, &best, nullptr, &where);
    // Root mean square difference per colour value; two JPEG decoders may differ by a few levels.
    const double rms = std::sqrt(best / (double(picture.total()) * picture.channels()));
    std::cout << "best match at " << where.x << "," << where.y << ", rms difference " << rms
              << "\n";
    return rms <= 6.0 ? 0 : 1;
}
