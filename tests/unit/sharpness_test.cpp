#include "controls/sharpness.h"
#include "preview/frame_pass.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <string>

namespace varnolde {
namespace {

    // A scene with detail at many scales: random blocks, lines and text, the same for every call.
    cv::Mat scene(cv::Size size)
    {
        cv::Mat picture(size, CV_8UC3, cv::Scalar(90, 110, 130));
        cv::RNG random(7);
        const int cell = std::max(2, size.width / 40);
        for (int y = 0; y < size.height; y += cell)
            for (int x = 0; x < size.width; x += cell)
                cv::rectangle(picture, cv::Rect(x, y, cell, cell),
                    cv::Scalar(
                        random.uniform(0, 256), random.uniform(0, 256), random.uniform(0, 256)),
                    cv::FILLED);
        for (int i = 0; i < 30; ++i)
            cv::line(picture,
                cv::Point(random.uniform(0, size.width), random.uniform(0, size.height)),
                cv::Point(random.uniform(0, size.width), random.uniform(0, size.height)),
                cv::Scalar(255, 255, 255), 1);
        cv::putText(picture, "Varnolde", cv::Point(size.width / 3, size.height / 2),
            cv::FONT_HERSHEY_SIMPLEX, size.width / 640.0 + 0.3, cv::Scalar(0, 0, 0), 1);
        return picture;
    }

    cv::Mat blurred(const cv::Mat& picture, double sigma)
    {
        if (sigma <= 0)
            return picture.clone();
        cv::Mat out;
        cv::GaussianBlur(picture, out, cv::Size(), sigma);
        return out;
    }

    struct SizeCase {
        const char* name;
        cv::Size size;
    };

    class SharpnessOrder : public testing::TestWithParam<SizeCase> { };

    TEST_P(SharpnessOrder, EachStepOfBlurReadsLessSharp)
    {
        const cv::Mat sharp = scene(GetParam().size);
        double previous = frame_sharpness(sharp);
        EXPECT_GT(previous, 0.0);
        for (double sigma : { 0.7, 1.5, 3.0, 6.0 }) {
            const double reading = frame_sharpness(blurred(sharp, sigma));
            EXPECT_LT(reading, previous) << "blur sigma " << sigma;
            previous = reading;
        }
    }

    INSTANTIATE_TEST_SUITE_P(Frames, SharpnessOrder,
        testing::Values(SizeCase { "tiny", { 64, 48 } }, SizeCase { "vga", { 640, 480 } },
            SizeCase { "hd", { 1280, 720 } }, SizeCase { "full_hd", { 1920, 1080 } },
            SizeCase { "uhd", { 3840, 2160 } }, SizeCase { "odd_size", { 1001, 333 } }),
        [](const auto& info) { return std::string(info.param.name); });

    TEST(Sharpness, FlatPicturesReadZero)
    {
        for (const cv::Scalar& colour : { cv::Scalar(0, 0, 0), cv::Scalar(128, 128, 128),
                 cv::Scalar(255, 255, 255), cv::Scalar(255, 0, 0) }) {
            for (const cv::Size size : { cv::Size(3, 3), cv::Size(64, 48), cv::Size(1920, 1080) })
                EXPECT_EQ(frame_sharpness(cv::Mat(size, CV_8UC3, colour)), 0.0)
                    << size << " " << colour;
        }
        EXPECT_EQ(frame_sharpness(cv::Mat(480, 640, CV_8UC1, cv::Scalar(77))), 0.0);
        EXPECT_EQ(frame_sharpness(cv::Mat(480, 640, CV_8UC4, cv::Scalar(1, 2, 3, 4))), 0.0);
    }

    TEST(Sharpness, OnlyTheCentralThirdCounts)
    {
        // The focus text sits in the top-left corner: it must not move the reading.
        cv::Mat frame(1080, 1920, CV_8UC3, cv::Scalar(128, 128, 128));
        cv::putText(frame, "Focus: 200 (0-255)", cv::Point(10, 30), cv::FONT_HERSHEY_SIMPLEX, 0.8,
            cv::Scalar(0, 255, 0), 2);
        cv::rectangle(frame, cv::Rect(0, 900, 1920, 180), cv::Scalar(0, 0, 0), cv::FILLED);
        EXPECT_EQ(frame_sharpness(frame), 0.0);

        cv::Mat centre_detail = frame.clone();
        scene({ 640, 360 }).copyTo(centre_detail(cv::Rect(640, 360, 640, 360)));
        EXPECT_GT(frame_sharpness(centre_detail), 100.0);
    }

    TEST(Sharpness, GreyAndColourCopiesOfAPictureReadAlike)
    {
        const cv::Mat colour = scene({ 1280, 720 });
        cv::Mat grey;
        cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
        cv::Mat with_alpha;
        cv::cvtColor(colour, with_alpha, cv::COLOR_BGR2BGRA);
        const double reading = frame_sharpness(colour);
        EXPECT_NEAR(frame_sharpness(grey), reading, reading * 0.01);
        EXPECT_NEAR(frame_sharpness(with_alpha), reading, reading * 0.01);
    }

    // Detail as fine as a sharp lens gives a camera: checks of 2 pixels, stripes of 1, 2 and 3
    // pixels and fine rings, `size` cut from a larger picture at (dx, dy), as a scene that moves
    // by whole pixels is seen.
    cv::Mat fine_detail(cv::Size size, int dx, int dy)
    {
        cv::Mat picture(size.height + 8, size.width + 8, CV_8UC3);
        for (int y = 0; y < picture.rows; ++y) {
            for (int x = 0; x < picture.cols; ++x) {
                const int cell_x = (x / 96) % 4;
                const int band = (y / 24) % 3 + 1;
                bool white = false;
                if (cell_x == 0)
                    white = (x / 2 + y / 2) % 2 == 0;
                else if (cell_x == 1)
                    white = (x / band) % 2 == 0;
                else if (cell_x == 2)
                    white = (y / band) % 2 == 0;
                else
                    white = static_cast<int>(std::hypot(x % 96 - 48, y % 96 - 48) / 1.5) % 2 == 0;
                const std::uint8_t value = white ? 225 : 30;
                picture.at<cv::Vec3b>(y, x) = cv::Vec3b(value, value, value);
            }
        }
        return picture(cv::Rect(dx, dy, size.width, size.height)).clone();
    }

    class SharpnessOfAMovingScene : public testing::TestWithParam<SizeCase> { };

    // The same fine detail moved by a pixel or a few reads as sharp wherever it falls on the
    // pixel grid: a scene that drifts while the lens stands still keeps its reading.
    TEST_P(SharpnessOfAMovingScene, DetailMovedByWholePixelsReadsTheSame)
    {
        const cv::Size size = GetParam().size;
        const double still = frame_sharpness(fine_detail(size, 0, 0));
        ASSERT_GT(still, 0.0);
        for (const auto& [dx, dy] :
            { std::pair { 1, 0 }, { 2, 0 }, { 3, 0 }, { 0, 1 }, { 1, 1 } }) {
            EXPECT_NEAR(frame_sharpness(fine_detail(size, dx, dy)), still, 0.03 * still)
                << "moved by " << dx << ", " << dy;
        }
    }

    INSTANTIATE_TEST_SUITE_P(Frames, SharpnessOfAMovingScene,
        testing::Values(SizeCase { "vga", { 640, 480 } }, SizeCase { "hd", { 1280, 720 } },
            SizeCase { "full_hd", { 1920, 1080 } }, SizeCase { "uhd", { 3840, 2160 } }),
        [](const auto& info) { return std::string(info.param.name); });

    // The frame loop measures a delivered BGR frame (uncompressed formats) or the display image
    // an MJPEG frame was decoded into, mirrored as the preview shows it: one frame reads the same
    // either way, so readings before and after a change of format, and the best-focus sweep's
    // against the live meter's, compare.
    TEST(Sharpness, AFrameAndItsMirroredDisplayImageReadAlike)
    {
        for (const cv::Size size : { cv::Size(1280, 720), cv::Size(1920, 1080) }) {
            const cv::Mat frame = fine_detail(size, 1, 0);
            QImage image = display_image(frame);
            const double delivered = frame_sharpness(frame);
            EXPECT_EQ(frame_sharpness(display_pixels(image)), delivered) << size;
            cv::Mat mirrored;
            cv::flip(frame, mirrored, 1);
            fill_display_image(frame, true, image);
            EXPECT_NEAR(frame_sharpness(display_pixels(image)), delivered, 0.03 * delivered)
                << size;
            EXPECT_EQ(frame_sharpness(display_pixels(image)), frame_sharpness(mirrored)) << size;
        }
    }

    TEST(Sharpness, FramesTooSmallOrEmptyReadZero)
    {
        EXPECT_EQ(frame_sharpness(cv::Mat()), 0.0);
        EXPECT_EQ(frame_sharpness(cv::Mat(2, 2, CV_8UC3, cv::Scalar(0, 255, 0))), 0.0);
        cv::Mat thin(1, 640, CV_8UC3);
        cv::randu(thin, 0, 255);
        EXPECT_EQ(frame_sharpness(thin), 0.0);
        // A strip of detail too low for a central third is measured whole.
        cv::Mat strip(5, 4000, CV_8UC3);
        cv::randu(strip, 0, 255);
        EXPECT_GT(frame_sharpness(strip), 0.0);
    }

}
}
