// MJPEG frames decoded straight into display images: the pixels against OpenCV's own decode,
// mirrored, and damaged frames; and a preview of an MJPEG camera that sends damaged frames.
#include "app_harness.h"
#include "recording_files.h"

#include "preview/frame_pass.h"
#include "preview/jpeg_frames.h"
#include "preview/preview_label.h"

#include <QLabel>

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace varnolde {
namespace {

    using testing_support::AppHarness;
    using testing_support::CameraScript;
    using testing_support::read_video;
    using testing_support::RecordingDirectory;
    using testing_support::ScriptedCamera;

    // A picture with detail everywhere, and its JPEG.
    cv::Mat picture(cv::Size size)
    {
        cv::Mat bgr(size, CV_8UC3);
        cv::randu(bgr, cv::Scalar::all(0), cv::Scalar::all(255));
        cv::GaussianBlur(bgr, bgr, cv::Size(5, 5), 0);
        bgr(cv::Rect(0, 0, size.width / 4, size.height)).setTo(cv::Scalar(255, 0, 0));
        return bgr;
    }

    cv::Mat jpeg_of(const cv::Mat& bgr)
    {
        std::vector<unsigned char> bytes;
        cv::imencode(".jpg", bgr, bytes);
        return cv::Mat(1, int(bytes.size()), CV_8UC1, bytes.data()).clone();
    }

    // The largest difference of any channel between the display image and OpenCV's decode.
    double difference(QImage& image, const cv::Mat& bgr)
    {
        cv::Mat as_bgr;
        cv::cvtColor(display_pixels(image), as_bgr, cv::COLOR_BGRA2BGR);
        double most = 0.0;
        cv::Mat diff;
        cv::absdiff(as_bgr, bgr, diff);
        cv::minMaxLoc(diff.reshape(1), nullptr, &most);
        return most;
    }

    struct DecodeCase {
        const char* name;
        cv::Size size;
        bool mirror;
    };

    void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

    class JpegDecode : public testing::TestWithParam<DecodeCase> { };

    TEST_P(JpegDecode, GivesOpenCvsPixelsMirroredWhenAsked)
    {
        const DecodeCase& c = GetParam();
        const cv::Mat jpeg = jpeg_of(picture(c.size));
        cv::Mat expected = cv::imdecode(jpeg, cv::IMREAD_COLOR);
        if (c.mirror)
            cv::flip(expected, expected, 1);
        JpegFrameDecoder decoder;
        DisplayImagePool pool;
        QImage image = decoder.decode(jpeg, c.mirror, pool);
        ASSERT_FALSE(image.isNull());
        EXPECT_EQ(image.format(), QImage::Format_RGB32);
        EXPECT_EQ(image.size(), QSize(c.size.width, c.size.height));
        EXPECT_LE(difference(image, expected), 1.0);
        for (int y : { 0, c.size.height - 1 })
            EXPECT_EQ(qAlpha(image.pixel(0, y)), 255) << "opaque";
    }

    INSTANTIATE_TEST_SUITE_P(Sizes, JpegDecode,
        testing::Values(DecodeCase { "vga", { 640, 480 }, false },
            DecodeCase { "vga_mirrored", { 640, 480 }, true },
            DecodeCase { "odd_width_mirrored", { 333, 101 }, true },
            DecodeCase { "hd_mirrored", { 1280, 720 }, true }),
        [](const auto& info) { return std::string(info.param.name); });

    TEST(JpegDamage, DamagedFramesGiveNoImageAndTheNextFrameDecodes)
    {
        const cv::Mat good = jpeg_of(picture({ 320, 240 }));
        JpegFrameDecoder decoder;
        DisplayImagePool pool;
        const cv::Mat start_lost = good.colRange(good.cols / 3, good.cols).clone();
        EXPECT_TRUE(decoder.decode(start_lost, true, pool).isNull()) << "no start marker";
        cv::Mat garbled = good.clone();
        // A Huffman table selector of the scan's first component that names no table.
        for (int i = 2; i + 6 < garbled.cols; ++i)
            if (garbled.at<uchar>(i) == 0xFF && garbled.at<uchar>(i + 1) == 0xDA) {
                garbled.at<uchar>(i + 6) = 0x33;
                break;
            }
        EXPECT_TRUE(decoder.decode(garbled, false, pool).isNull()) << "garbled scan header";
        EXPECT_TRUE(decoder.decode(cv::Mat(1, 3, CV_8UC1, cv::Scalar(0xFF)), false, pool).isNull());
        const cv::Mat cut_short = good.colRange(0, good.cols * 2 / 3).clone();
        EXPECT_FALSE(decoder.decode(cut_short, false, pool).isNull())
            << "a frame cut short decodes, its missing part grey";
        EXPECT_FALSE(decoder.decode(good, true, pool).isNull()) << "the decoder goes on";
    }

    TEST(JpegPreview, AnMjpegCameraIsDecodedByTheLoopThroughDamagedFrames)
    {
        RecordingDirectory dir;
        AppHarness h;
        CameraScript camera;
        const cv::Size size(160, 120);
        camera.size = size;
        camera.formats = { { fourcc_of("YUYV"), { { size, { 5 } } } },
            { fourcc_of("MJPG"), { { size, { 30, 15 } } } } };
        camera.frame_interval = 0.005;
        camera.damaged_every = 6;
        h.cameras[0] = camera;
        WebcamApp& app = h.make();
        app.seams.file_exists
            = [](const std::string& path) { return std::filesystem::exists(path); };
        app.seams.monotonic_clock = default_seams().monotonic_clock;
        app.start();
        ASSERT_TRUE(app.running);
        EXPECT_FALSE(h.log->sets_of(cv::CAP_PROP_CONVERT_RGB).empty()) << "frames come undecoded";
        app.toggle_record();
        ASSERT_TRUE(AppHarness::wait_until([&] { return h.log->reads() >= 60; }, 20.0));
        ASSERT_TRUE(AppHarness::wait_until([&] {
            return app.fps_label->text().contains(QStringLiteral("damaged frames skipped"));
        })) << app.fps_label->text().toStdString();
        EXPECT_EQ(app.status_text().startsWith(QStringLiteral("Recording")), true)
            << app.status_text().toStdString();
        const QImage shown = app.video_label->image();
        ASSERT_EQ(shown.size(), QSize(size.width, size.height));
        // The camera's blue left quarter shows on the right: mirrored.
        const QRgb right = shown.pixel(size.width - 5, size.height / 2);
        EXPECT_GT(qBlue(right), 200);
        EXPECT_LT(qRed(right), 60);
        app.toggle_record();
        const auto files = dir.files();
        ASSERT_EQ(files.size(), 1u);
        const auto video = read_video(files.front());
        EXPECT_TRUE(video.opened);
        EXPECT_GT(video.frames, 10);
        ASSERT_FALSE(video.first_frame.empty());
        EXPECT_GT(video.first_frame.at<cv::Vec3b>(60, 155)[0], 200) << "recorded mirrored too";
    }

}
}
