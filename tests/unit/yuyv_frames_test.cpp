// YUYV frames converted straight into display images: every value of Y, U and V against OpenCV's
// conversion, in the vector sweep and in the plain one; the whole pass of a YUYV frame (the
// display image with the focus text, peaking and the magnifier, the recorded frame) against the
// pass over the BGR frame OpenCV would have converted, mirrored or not, at widths around the
// sweep's step (peaking's first frame measured on the picture as shown, the next ones painted as
// the sweep fills the rows); the sharpness read from the frame's luma against the picture as shown;
// and a preview of a YUYV camera whose frames come unconverted, with a recording.
#include "app_harness.h"
#include "recording_files.h"

#include "controls/sharpness.h"
#include "imaging/focus_aids.h"
#include "imaging/yuyv_frames.h"
#include "preview/frame_pass.h"
#include "preview/preview_label.h"

#include <QLabel>

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace varnolde {
namespace {

    using testing_support::AppHarness;
    using testing_support::CameraScript;
    using testing_support::read_video;
    using testing_support::RecordingDirectory;
    using testing_support::ScriptedCamera;

    cv::Mat random_yuyv(int width, int height, int seed)
    {
        cv::Mat frame(height, width, CV_8UC2);
        cv::RNG(seed).fill(frame, cv::RNG::UNIFORM, 0, 256);
        return frame;
    }

    cv::Mat bgr_of(const cv::Mat& yuyv)
    {
        cv::Mat bgr;
        cv::cvtColor(yuyv, bgr, cv::COLOR_YUV2BGR_YUYV);
        return bgr;
    }

    // The display image's pixels as BGR.
    cv::Mat shown_bgr(QImage& image)
    {
        cv::Mat bgr;
        cv::cvtColor(display_pixels(image), bgr, cv::COLOR_BGRA2BGR);
        return bgr;
    }

    bool same_mats(const cv::Mat& a, const cv::Mat& b)
    {
        return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
    }

    cv::Mat flipped(const cv::Mat& image)
    {
        cv::Mat result;
        cv::flip(image, result, 1);
        return result;
    }

    // Every (Y, U, V): pair k holds U = k % 256, V = k / 256 % 256 and the Ys 2 (k / 65536) and
    // one more, so 2^23 pairs cover all 2^24 combinations. Laid out `width` pixels a row: 4096
    // goes through the vector sweep, as it is and mirrored (where each pair's pixels trade
    // places), 6 (narrower than its step) through the plain one alone.
    TEST(YuyvConversion, EveryValueGivesOpenCvsPixels)
    {
        for (const int width : { 4096, 6 }) {
            const int pairs = 1 << 23;
            cv::Mat yuyv(2 * pairs / width, width, CV_8UC2);
            auto* bytes = yuyv.ptr<std::uint8_t>(0);
            for (int k = 0; k < pairs; ++k) {
                bytes[4 * k] = static_cast<std::uint8_t>(2 * (k >> 16));
                bytes[4 * k + 1] = static_cast<std::uint8_t>(k);
                bytes[4 * k + 2] = static_cast<std::uint8_t>(2 * (k >> 16) + 1);
                bytes[4 * k + 3] = static_cast<std::uint8_t>(k >> 8);
            }
            const cv::Mat bgr = bgr_of(yuyv);
            for (const bool mirror : { false, true }) {
                if (mirror && width != 4096)
                    continue;
                QImage image(width, yuyv.rows, QImage::Format_RGB32);
                fill_display_image_yuyv(yuyv, mirror, image);
                EXPECT_TRUE(same_mats(shown_bgr(image), mirror ? flipped(bgr) : bgr))
                    << "width " << width << (mirror ? " mirrored" : "");
                for (int y : { 0, yuyv.rows - 1 })
                    EXPECT_EQ(qAlpha(image.pixel(width - 1, y)), 255) << "opaque";
            }
        }
    }

    // Rows the sweep's steps do not divide (the rest done by a step overlapping the one before,
    // or plainly), an odd number of pairs, rows narrower than a step, mirrored or not; frames that
    // are a region of a wider buffer at an odd pair (rows not contiguous, loads not aligned), and
    // display images whose rows are longer than the picture: every pixel is OpenCV's, and nothing
    // is written outside the picture.
    TEST(YuyvConversion, RowsOfEveryLengthAndStride)
    {
        constexpr std::uint32_t untouched = 0x12345678u;
        constexpr int padding = 24; // pixels past each display row's end
        for (const int width : { 2, 6, 14, 16, 18, 30, 32, 34, 46, 50, 322, 1926 })
            for (const bool mirror : { false, true })
                for (const bool view : { false, true }) {
                    SCOPED_TRACE(testing::Message()
                        << width << (mirror ? " mirrored" : "") << (view ? " view" : ""));
                    const int height = 5;
                    const cv::Mat buffer = random_yuyv(width + (view ? 10 : 0), height, width);
                    const cv::Mat yuyv = view ? buffer(cv::Rect(6, 0, width, height)) : buffer;
                    const int line = width + padding;
                    std::vector<std::uint32_t> pixels(std::size_t(line) * height, untouched);
                    QImage image(reinterpret_cast<uchar*>(pixels.data()), width, height, line * 4,
                        QImage::Format_RGB32);
                    fill_display_image_yuyv(yuyv, mirror, image);
                    ASSERT_EQ(image.constBits(), reinterpret_cast<const uchar*>(pixels.data()));
                    const cv::Mat bgr = bgr_of(yuyv);
                    EXPECT_TRUE(same_mats(shown_bgr(image), mirror ? flipped(bgr) : bgr));
                    int outside = 0;
                    for (int y = 0; y < height; ++y)
                        for (int x = width; x < line; ++x)
                            outside += pixels[std::size_t(line) * y + x] != untouched;
                    EXPECT_EQ(outside, 0) << "pixels written past a row's end";
                }
    }

    TEST(YuyvConversion, RejectsFramesThatAreNotWholeYuyvPairs)
    {
        DisplayImagePool pool;
        EXPECT_THROW(yuyv_display_image(random_yuyv(7, 4, 1), false, pool), std::invalid_argument);
        EXPECT_THROW(
            yuyv_display_image(cv::Mat(4, 8, CV_8UC3), false, pool), std::invalid_argument);
        EXPECT_THROW(yuyv_display_image(cv::Mat(), false, pool), std::invalid_argument);
        QImage small(6, 4, QImage::Format_RGB32);
        EXPECT_THROW(
            fill_display_image_yuyv(random_yuyv(8, 4, 2), false, small), std::invalid_argument);
        EXPECT_FALSE(is_yuyv_frame(cv::Mat(1, 900, CV_8UC1))) << "a JPEG's bytes";
        EXPECT_TRUE(is_yuyv_frame(random_yuyv(640, 480, 3)));
    }

    // Luma on every value from black to white with detail everywhere, under neutral colour (U and
    // V at 128): the display image is grey there, each pixel the grey of its luma.
    cv::Mat neutral_yuyv(int width, int height, int seed)
    {
        cv::Mat luma(height, width, CV_8UC1);
        cv::RNG(seed).fill(luma, cv::RNG::UNIFORM, 0, 256);
        cv::GaussianBlur(luma, luma, cv::Size(3, 3), 0);
        cv::Mat frame(height, width, CV_8UC2, cv::Scalar(0, 128));
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                frame.at<cv::Vec2b>(y, x)[0] = luma.at<std::uint8_t>(y, x);
        return frame;
    }

    // A camera's picture in colour: saturated noise on the left, blurred random colours in the
    // middle, a grey ramp on the right, as a YUYV camera sends it.
    cv::Mat colour_yuyv(int width, int height, int seed)
    {
        cv::Mat bgr(height, width, CV_8UC3);
        cv::RNG rng(seed);
        rng.fill(bgr, cv::RNG::UNIFORM, 0, 256);
        cv::GaussianBlur(bgr, bgr, cv::Size(5, 5), 0);
        cv::Mat noise = bgr.colRange(0, width / 3);
        rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
        for (int x = width * 2 / 3; x < width; ++x)
            bgr.col(x).setTo(cv::Scalar::all(255 * (x - width * 2 / 3) / (width / 3 + 1)));
        return ScriptedCamera::yuyv_of(bgr);
    }

    struct MeasureCase {
        const char* name;
        int width;
        int height;
        bool mirror;
    };

    // The sharpness read from a YUYV frame's luma against the reading of its display image (the
    // grey of the picture as shown): the same where the colour is neutral, whatever the luma
    // (below black and above white too), and within 2% on camera pictures in colour, at sizes
    // measured on every row and on every second row (4K), mirrored or not, and where the frame is
    // a region of a wider buffer.
    TEST(YuyvSharpness, ReadsTheLumaAsTheDisplayImageShowsIt)
    {
        const MeasureCase cases[] = {
            { "vga", 640, 480, false },
            { "vga mirrored", 640, 480, true },
            { "odd third mirrored", 334, 101, true },
            { "hd mirrored", 1280, 720, true },
            { "full hd", 1920, 1080, false },
            { "uhd mirrored", 3840, 2160, true },
            { "smaller than a measured third", 8, 5, true },
        };
        DisplayImagePool pool;
        for (const MeasureCase& c : cases) {
            SCOPED_TRACE(c.name);
            const cv::Mat neutral = neutral_yuyv(c.width, c.height, c.width);
            QImage image = yuyv_display_image(neutral, c.mirror, pool);
            const double shown = frame_sharpness(display_pixels(image));
            EXPECT_GT(shown, 0.0);
            EXPECT_EQ(yuyv_sharpness(neutral, c.mirror), shown);

            // In colour the display image's grey also holds the rounding of each channel, and
            // clamped channels where the colour is saturated; a frame too small for a central
            // third is measured whole, saturated noise included, so it is left out here.
            if (c.width < 64)
                continue;
            const cv::Mat coloured = colour_yuyv(c.width, c.height, c.height);
            image = yuyv_display_image(coloured, c.mirror, pool);
            EXPECT_NEAR(yuyv_sharpness(coloured, c.mirror) / frame_sharpness(display_pixels(image)),
                1.0, 0.02);
        }
        // A frame inside a wider buffer reads as the same frame on its own.
        const cv::Mat buffer = neutral_yuyv(660, 120, 5);
        const cv::Mat view = buffer(cv::Rect(10, 0, 640, 120));
        EXPECT_EQ(yuyv_sharpness(view, true), yuyv_sharpness(view.clone(), true));
        QImage image = yuyv_display_image(view, true, pool);
        EXPECT_EQ(yuyv_sharpness(view, true), frame_sharpness(display_pixels(image)));
        // Frames it cannot measure read 0.
        EXPECT_EQ(yuyv_sharpness(cv::Mat(), false), 0.0);
        EXPECT_EQ(yuyv_sharpness(neutral_yuyv(2, 8, 1), false), 0.0);
        EXPECT_EQ(yuyv_sharpness(cv::Mat(8, 8, CV_8UC3, cv::Scalar::all(9)), false), 0.0);
        EXPECT_EQ(yuyv_sharpness(cv::Mat(8, 8, CV_8UC2, cv::Scalar(90, 128)), false), 0.0)
            << "a flat picture";
    }

    struct YuyvCase {
        const char* name;
        int width;
        int height;
        bool mirror;
        bool recording;
        bool peaking;
        bool magnifier;
        bool view; // the frame is a region of a wider buffer, its rows not contiguous
    };

    void PrintTo(const YuyvCase& c, std::ostream* os) { *os << c.name; }

    class YuyvPass : public testing::TestWithParam<YuyvCase> { };

    // Three frames in a row with one stamp and one peaking level a side, as the frame loop keeps
    // them, so that the threshold peaking gathers from one frame for the next is compared too.
    TEST_P(YuyvPass, ShowsAndRecordsWhatThePassOverOpenCvsConversionDoes)
    {
        const YuyvCase& c = GetParam();
        const std::string texts[]
            = { "Focus: 1023 (0-1023)", "Focus: 1023 (0-1023)", "Focus: Auto (0-1023)" };
        DisplayImagePool pool;
        FocusTextStamp stamp;
        FocusTextStamp bgr_stamp;
        FrameMailbox mailbox;
        PeakingLevel level;
        PeakingLevel bgr_level;
        const std::optional<cv::Point> pointer = cv::Point(c.width / 3, c.height / 2);
        for (int i = 0; i < 3; ++i) {
            // A picture with flat parts, so that some pixels reach peaking's threshold and some
            // do not.
            cv::Mat buffer = random_yuyv(c.width + (c.view ? 8 : 0), c.height, c.width + i);
            cv::GaussianBlur(buffer, buffer, cv::Size(3, 3), 0);
            const cv::Mat yuyv = c.view ? buffer(cv::Rect(4, 0, c.width, c.height)) : buffer;

            cv::Mat bgr = bgr_of(yuyv);
            // Peaking's first frame measures its threshold on the picture as shown, as for any
            // frame converted straight into its display image; the sweep over a BGR frame measures
            // the frame as delivered, whose sampled pixels differ when it is mirrored on the way.
            // That frame is compared with the sweep over the frame flipped beforehand; from the
            // second on, both take the threshold gathered from the picture as shown.
            const bool flipped_first = i == 0 && c.peaking && c.mirror && !c.recording;
            if (flipped_first)
                cv::flip(bgr, bgr, 1);
            frame_pass(bgr, c.mirror && !flipped_first, texts[i], c.recording, pool, bgr_stamp,
                mailbox, {}, { c.peaking, c.magnifier, pointer, &bgr_level });
            auto expected = mailbox.take();
            ASSERT_TRUE(expected);

            // The frame loop's road: peaking painted as the rows are filled once the threshold
            // is known before the frame (from the second frame on, while nothing is recorded),
            // the measure read from the frame's luma.
            cv::Mat recorded = yuyv.clone();
            const FocusAids aids { c.peaking, c.magnifier, pointer, &level };
            PeakingSweep sweep = PeakingSweep::for_frame(aids, c.recording);
            QImage image = yuyv_display_image(yuyv, c.mirror, pool, &sweep);
            EXPECT_EQ(sweep.active(), c.peaking && !c.recording && i > 0) << "frame " << i;
            const double sharpness = yuyv_sharpness(yuyv, c.mirror);
            decoded_frame_pass(std::move(image), recorded, texts[i], c.recording, stamp, mailbox,
                { 3, sharpness }, aids, sweep.active());
            auto shown = mailbox.take();
            ASSERT_TRUE(shown);
            EXPECT_EQ(shown->image.format(), QImage::Format_RGB32);
            EXPECT_TRUE(shown->image == expected->image) << "frame " << i << ": the display image";
            if (!c.peaking && !c.magnifier) {
                // Without the aids, also the plain road: conversion, flip, text.
                cv::Mat plain = bgr_of(yuyv);
                if (c.mirror)
                    cv::flip(plain, plain, 1);
                cv::putText(plain, texts[i], cv::Point(10, 30), cv::FONT_HERSHEY_SIMPLEX, 0.8,
                    cv::Scalar(0, 255, 0), 2);
                EXPECT_TRUE(same_mats(shown_bgr(shown->image), plain)) << "frame " << i;
            }
            EXPECT_EQ(shown->measure.number, 3u);
            if (c.recording) {
                EXPECT_TRUE(same_mats(recorded, bgr)) << "frame " << i << ": the recorded frame";
            }
        }
    }

    const YuyvCase yuyv_cases[] = {
        { "Vga", 640, 480, false, false, false, false, false },
        { "VgaMirrored", 640, 480, true, false, false, false, false },
        { "VgaMirroredRecording", 640, 480, true, true, false, false, false },
        { "VgaMirroredAids", 640, 480, true, false, true, true, false },
        { "VgaMirroredRecordingAids", 640, 480, true, true, true, true, false },
        { "VgaRecordingPeaking", 640, 480, false, true, true, false, false },
        // Widths that leave a rest after the sweep's eight-pixel steps, odd heights.
        { "NarrowMirroredAids", 334, 47, true, false, true, true, false },
        { "NarrowRecordingAids", 202, 61, false, true, true, true, false },
        { "NarrowTallMirroredPeaking", 334, 301, true, false, true, false, false },
        { "TenWideMirrored", 10, 3, true, false, false, false, false },
        { "SixWide", 6, 5, false, true, false, false, false },
        { "TwoWideMirrored", 2, 1, true, false, true, false, false },
        { "EighteenWideMirroredRecording", 18, 33, true, true, true, false, false },
        // Display images this large are written past the caches.
        { "UhdMirroredRecordingAids", 3840, 2160, true, true, true, true, false },
        { "UhdMirroredAids", 3840, 2160, true, false, true, true, false },
        { "Uhd", 3840, 2160, false, false, false, false, false },
        { "ViewMirroredRecording", 102, 50, true, true, false, false, true },
    };

    INSTANTIATE_TEST_SUITE_P(Sizes, YuyvPass, testing::ValuesIn(yuyv_cases),
        [](const testing::TestParamInfo<YuyvCase>& info) { return std::string(info.param.name); });

    TEST(YuyvPreview, AYuyvCamerasFramesComeUnconvertedAndAreShownAndRecordedMirrored)
    {
        RecordingDirectory dir;
        AppHarness h;
        CameraScript camera;
        const cv::Size size(160, 120);
        camera.size = size;
        camera.formats = { { fourcc_of("YUYV"), { { size, { 30 } } } } };
        camera.frame_interval = 0.005;
        h.cameras[0] = camera;
        WebcamApp& app = h.make();
        AppHarness::record_for_real(app);
        // The shown picture is compared with the frame pixel for pixel: at the frame's own size.
        app.actual_size.set(true);
        app.start();
        ASSERT_TRUE(app.running);
        const auto convert = h.log->sets_of(cv::CAP_PROP_CONVERT_RGB);
        ASSERT_EQ(convert.size(), 1u) << "frames come unconverted";
        EXPECT_EQ(convert.front().second, 0.0);
        app.toggle_record();
        ASSERT_TRUE(AppHarness::wait_until([&] { return h.log->reads() >= 30; }, 20.0));
        const QImage shown = app.video_label->image();
        ASSERT_EQ(shown.size(), QSize(size.width, size.height));
        // The camera's blue left quarter shows on the right, in OpenCV's colours of the pixels
        // the camera sent.
        const cv::Mat converted = bgr_of(ScriptedCamera::yuyv_of(ScriptedCamera::test_frame(size)));
        for (const int x : { 4, size.width / 2, size.width - 5 }) {
            const cv::Vec3b expected = converted.at<cv::Vec3b>(size.height / 2, size.width - 1 - x);
            EXPECT_EQ(shown.pixel(x, size.height / 2), qRgb(expected[2], expected[1], expected[0]))
                << "x " << x;
        }
        EXPECT_GT(qBlue(shown.pixel(size.width - 5, size.height / 2)), 200);
        app.toggle_record();
        const auto files = dir.files();
        ASSERT_EQ(files.size(), 1u);
        const auto video = read_video(files.front());
        EXPECT_TRUE(video.opened);
        EXPECT_GT(video.frames, 5);
        ASSERT_FALSE(video.first_frame.empty());
        EXPECT_GT(video.first_frame.at<cv::Vec3b>(60, 155)[0], 200) << "recorded mirrored too";
        EXPECT_LT(video.first_frame.at<cv::Vec3b>(60, 5)[0], 160);
    }

}
}
