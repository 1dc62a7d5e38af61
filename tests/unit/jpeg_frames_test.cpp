// MJPEG frames decoded straight into display images: the pixels against OpenCV's own decode,
// mirrored, and damaged frames; peaking painted by the decoder's sweep against the pass over the
// decoded image; large frames decoded in two parts against one part; and a preview
// of an MJPEG camera that sends damaged frames.
#include "app_harness.h"
#include "camera_jpeg.h"
#include "recording_files.h"

#include "controls/sharpness.h"
#include "imaging/focus_aids.h"
#include "imaging/jpeg_frames.h"
#include "preview/frame_pass.h"
#include "preview/preview_label.h"

#include <QLabel>

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <chrono>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace varnolde {
namespace {

    using testing_support::AppHarness;
    using testing_support::camera_jpeg;
    using testing_support::CameraScript;
    using testing_support::read_video;
    using testing_support::RecordingDirectory;
    using testing_support::restart_every_row;
    using testing_support::Sampling;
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

    // libjpeg-turbo's own decode of a JPEG into `space` (its defaults otherwise).
    cv::Mat libjpeg_decode(const cv::Mat& jpeg, J_COLOR_SPACE space, int channels)
    {
        jpeg_decompress_struct info {};
        jpeg_error_mgr errors {};
        info.err = jpeg_std_error(&errors);
        jpeg_create_decompress(&info);
        jpeg_mem_src(&info, jpeg.data, static_cast<unsigned long>(jpeg.total()));
        jpeg_read_header(&info, TRUE);
        info.out_color_space = space;
        jpeg_start_decompress(&info);
        cv::Mat out(int(info.output_height), int(info.output_width), CV_8UC(channels));
        while (info.output_scanline < info.output_height) {
            JSAMPROW row = out.ptr(int(info.output_scanline));
            jpeg_read_scanlines(&info, &row, 1);
        }
        jpeg_finish_decompress(&info);
        jpeg_destroy_decompress(&info);
        return out;
    }

    // A picture whose colours reach every corner of the colour space: saturated noise on the
    // left (which the conversion has to clamp), smooth random colours and a grey ramp elsewhere.
    cv::Mat colourful(cv::Size size)
    {
        cv::Mat bgr = picture(size);
        cv::Mat noise(size.height, size.width / 3, CV_8UC3);
        cv::randu(noise, cv::Scalar::all(0), cv::Scalar::all(256));
        noise.copyTo(bgr(cv::Rect(0, 0, noise.cols, noise.rows)));
        for (int x = size.width * 2 / 3; x < size.width; ++x)
            bgr.col(x).setTo(
                cv::Scalar::all(255 * (x - size.width * 2 / 3) / (size.width / 3 + 1)));
        return bgr;
    }

    struct PlaneCase {
        const char* name;
        cv::Size size;
        Sampling sampling;
        bool mirror;
    };

    void PrintTo(const PlaneCase& c, std::ostream* os) { *os << c.name; }

    class JpegPlanes : public testing::TestWithParam<PlaneCase> { };

    // The decoder upsamples and converts the planes itself: every pixel must be the one
    // libjpeg-turbo gives, at the edges and at odd sizes too; and the luma it keeps for the
    // sharpness measure is the frame's luma at the measure's place.
    TEST_P(JpegPlanes, GiveLibjpegsOwnPixelsAndTheLumaOfTheMeasuredPart)
    {
        const PlaneCase& c = GetParam();
        for (const int quality : { 85, 100 }) {
            SCOPED_TRACE(quality);
            const cv::Mat jpeg = camera_jpeg(colourful(c.size), c.sampling, 0, quality);
            cv::Mat expected = libjpeg_decode(jpeg, JCS_EXT_BGRX, 4);
            cv::Mat luma = libjpeg_decode(jpeg, JCS_GRAYSCALE, 1);
            if (c.mirror) {
                cv::flip(expected, expected, 1);
                cv::flip(luma, luma, 1);
            }
            JpegFrameDecoder decoder;
            DisplayImagePool pool;
            QImage image = decoder.decode(jpeg, c.mirror, pool);
            ASSERT_FALSE(image.isNull());
            cv::Mat diff;
            cv::absdiff(display_pixels(image), expected, diff);
            EXPECT_EQ(cv::countNonZero(diff.reshape(1)), 0)
                << "channels off by up to " << cv::norm(diff.reshape(1), cv::NORM_INF);
            const cv::Mat kept = decoder.centre_luma();
            ASSERT_FALSE(kept.empty());
            // The luma of the display image's place, kept the way round the camera sent it, and
            // it reads as the luma of the picture as shown.
            cv::Mat shown_place = luma(sharpness_region(luma.size()));
            if (c.mirror)
                cv::flip(shown_place, shown_place, 1);
            EXPECT_EQ(cv::norm(kept, shown_place, cv::NORM_INF), 0.0);
            EXPECT_EQ(region_sharpness(kept), frame_sharpness(luma));
            // The JPEG's luma has the weights of the display image's grey: over a measured part
            // of some size the two readings differ only by the conversion's rounding.
            if (kept.total() >= 1000) {
                EXPECT_NEAR(
                    region_sharpness(kept) / frame_sharpness(display_pixels(image)), 1.0, 0.02);
            }
        }
    }

    INSTANTIATE_TEST_SUITE_P(Samplings, JpegPlanes,
        testing::Values(PlaneCase { "s422_hd", { 1280, 720 }, Sampling::s422, false },
            PlaneCase { "s422_odd_size_mirrored", { 333, 101 }, Sampling::s422, true },
            PlaneCase { "s422_narrow_mirrored", { 17, 9 }, Sampling::s422, true },
            PlaneCase { "s420_vga_mirrored", { 640, 480 }, Sampling::s420, true },
            PlaneCase { "s420_odd_size", { 333, 101 }, Sampling::s420, false },
            PlaneCase { "s420_one_row_of_blocks_and_a_bit", { 96, 18 }, Sampling::s420, true },
            PlaneCase { "s444_odd_size_mirrored", { 650, 47 }, Sampling::s444, true }),
        [](const auto& info) { return std::string(info.param.name); });

    TEST(JpegPlanes, FramesTheSweepDoesNotTakeDecodeAsBeforeWithoutALuma)
    {
        DisplayImagePool pool;
        JpegFrameDecoder decoder;
        cv::Mat grey;
        cv::cvtColor(colourful({ 320, 240 }), grey, cv::COLOR_BGR2GRAY);
        const struct {
            const char* name;
            cv::Mat jpeg;
        } frames[] = {
            { "grey", jpeg_of(grey) },
            { "narrower than 16 pixels", camera_jpeg(colourful({ 15, 40 }), Sampling::s422, 0) },
        };
        for (const auto& frame : frames) {
            SCOPED_TRACE(frame.name);
            QImage image = decoder.decode(frame.jpeg, false, pool);
            ASSERT_FALSE(image.isNull());
            EXPECT_EQ(cv::norm(display_pixels(image), libjpeg_decode(frame.jpeg, JCS_EXT_BGRX, 4),
                          cv::NORM_INF),
                0.0);
            EXPECT_TRUE(decoder.centre_luma().empty());
        }
    }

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

    // A decoder that takes every frame as a large one, and one that never does.
    constexpr std::size_t every_frame = 1;
    constexpr std::size_t no_frame = std::numeric_limits<std::size_t>::max();

    testing::AssertionResult same_pixels(const QImage& a, const QImage& b)
    {
        if (a.size() != b.size())
            return testing::AssertionFailure() << "the sizes differ";
        for (int y = 0; y < a.height(); ++y)
            if (std::memcmp(a.constScanLine(y), b.constScanLine(y), std::size_t(a.width()) * 4))
                return testing::AssertionFailure() << "row " << y << " differs";
        return testing::AssertionSuccess();
    }

    struct SplitCase {
        const char* name;
        cv::Size size;
        Sampling sampling;
        int restart_blocks;
        bool mirror;
        bool from_marker; // the lower part can start at a restart marker
        // The measured part's luma comes from both parts' planes (not where the lower part is
        // converted by libjpeg and reaches into that part).
        bool luma_kept = true;
    };

    void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

    class JpegTwoParts : public testing::TestWithParam<SplitCase> { };

    TEST_P(JpegTwoParts, GiveTheSamePixelsAsOnePart)
    {
        const SplitCase& c = GetParam();
        const cv::Mat jpeg = camera_jpeg(picture(c.size), c.sampling, c.restart_blocks);
        DisplayImagePool pool;
        JpegFrameDecoder one_part(no_frame);
        JpegFrameDecoder two_parts(every_frame);
        const QImage expected = one_part.decode(jpeg, c.mirror, pool);
        ASSERT_FALSE(expected.isNull());
        ASSERT_EQ(one_part.last_decode().parts, 1);
        const cv::Mat luma = one_part.centre_luma().clone();
        ASSERT_FALSE(luma.empty());
        // Twice: the second thread takes a second frame as it took the first.
        for (int frame = 0; frame < 2; ++frame) {
            const QImage image = two_parts.decode(jpeg, c.mirror, pool);
            ASSERT_FALSE(image.isNull());
            EXPECT_EQ(two_parts.last_decode().parts, 2);
            EXPECT_EQ(two_parts.last_decode().from_restart_marker, c.from_marker);
            EXPECT_TRUE(same_pixels(image, expected));
            const cv::Mat kept = two_parts.centre_luma();
            EXPECT_EQ(!kept.empty(), c.luma_kept);
            if (!kept.empty()) {
                EXPECT_EQ(cv::norm(kept, luma, cv::NORM_INF), 0.0);
            }
        }
    }

    INSTANTIATE_TEST_SUITE_P(Frames, JpegTwoParts,
        testing::Values(SplitCase { "webcam_422_marker_every_row", { 640, 480 }, Sampling::s422,
                            restart_every_row, false, true },
            SplitCase { "webcam_422_marker_every_row_mirrored", { 640, 480 }, Sampling::s422,
                restart_every_row, true, true },
            SplitCase { "odd_size_422_marker_every_row_mirrored", { 650, 470 }, Sampling::s422,
                restart_every_row, true, true },
            SplitCase { "markers_every_7_blocks", { 640, 480 }, Sampling::s422, 7, true, true },
            SplitCase {
                "s444_markers_every_4_blocks", { 256, 480 }, Sampling::s444, 4, false, true },
            SplitCase { "no_markers_mirrored", { 640, 480 }, Sampling::s422, 0, true, false },
            SplitCase { "s420_marker_every_row", { 640, 480 }, Sampling::s420, restart_every_row,
                true, false },
            SplitCase { "markers_too_far_apart_to_split", { 333, 101 }, Sampling::s444, 5, true,
                false, false }),
        [](const auto& info) { return std::string(info.param.name); });

    TEST(JpegTwoParts, OnlyFramesLargerThan1080pAreSplit)
    {
        DisplayImagePool pool;
        JpegFrameDecoder decoder;
        for (const auto& [size, parts] :
            { std::pair(cv::Size(1920, 1080), 1), std::pair(cv::Size(2560, 1440), 2) }) {
            const cv::Mat jpeg = camera_jpeg(cv::Mat(size, CV_8UC3, cv::Scalar(90, 120, 150)),
                Sampling::s422, restart_every_row);
            ASSERT_FALSE(decoder.decode(jpeg, true, pool).isNull());
            EXPECT_EQ(decoder.last_decode().parts, parts) << size;
        }
    }

    struct PeakingCase {
        const char* name;
        cv::Mat jpeg;
        bool mirror;
        std::size_t split_pixels;
        bool painted_by_sweep; // from the second frame on
    };

    // The frame loop's road with peaking on: the first frame is painted by the pass over the
    // decoded image (its threshold is measured there), the next ones by the decoder's sweep as
    // it writes the rows, where it makes them in one part. Either way the picture is the one the
    // pass over the decoded image paints, the statistics carried to the next frame are the same,
    // and the luma kept for the measure is the unpainted picture's.
    TEST(JpegPeaking, TheSweepPaintsWhatThePassOverTheDecodedImagePaints)
    {
        cv::Mat grey;
        cv::cvtColor(colourful({ 320, 240 }), grey, cv::COLOR_BGR2GRAY);
        const PeakingCase cases[] = {
            { "s422_vga_mirrored", camera_jpeg(colourful({ 640, 480 }), Sampling::s422, 0), true,
                JpegFrameDecoder::split_pixels_default, true },
            { "s420_odd_size", camera_jpeg(colourful({ 333, 101 }), Sampling::s420, 0), false,
                JpegFrameDecoder::split_pixels_default, true },
            { "s444_odd_size_mirrored", camera_jpeg(colourful({ 650, 47 }), Sampling::s444, 0),
                true, JpegFrameDecoder::split_pixels_default, true },
            { "grey", jpeg_of(grey), false, JpegFrameDecoder::split_pixels_default, false },
            { "two_parts", camera_jpeg(colourful({ 640, 480 }), Sampling::s422, restart_every_row),
                true, 1000, false },
        };
        for (const PeakingCase& c : cases) {
            SCOPED_TRACE(c.name);
            JpegFrameDecoder decoder(c.split_pixels);
            JpegFrameDecoder reference_decoder(c.split_pixels);
            DisplayImagePool pool;
            FocusTextStamp stamp;
            FocusTextStamp reference_stamp;
            FrameMailbox mailbox;
            PeakingLevel level;
            PeakingLevel reference_level;
            const FocusAids aids { true, false, std::nullopt, &level };
            for (int i = 0; i < 3; ++i) {
                cv::Mat recorded;
                decoded_frame_pass(reference_decoder.decode(c.jpeg, c.mirror, pool), recorded,
                    "Focus: 40", false, reference_stamp, mailbox, {},
                    { true, false, std::nullopt, &reference_level });
                const auto expected = mailbox.take();
                ASSERT_TRUE(expected);

                PeakingSweep sweep = PeakingSweep::for_frame(aids, false);
                QImage image = decoder.decode(c.jpeg, c.mirror, pool, &sweep);
                ASSERT_FALSE(image.isNull());
                EXPECT_EQ(sweep.active(), c.painted_by_sweep && i > 0) << "frame " << i;
                const cv::Mat luma = decoder.centre_luma();
                const cv::Mat reference_luma = reference_decoder.centre_luma();
                EXPECT_EQ(luma.empty(), reference_luma.empty());
                if (!luma.empty()) {
                    EXPECT_EQ(cv::norm(luma, reference_luma, cv::NORM_INF), 0.0) << "frame " << i;
                }
                decoded_frame_pass(std::move(image), recorded, "Focus: 40", false, stamp, mailbox,
                    {}, aids, sweep.active());
                const auto shown = mailbox.take();
                ASSERT_TRUE(shown);
                EXPECT_TRUE(shown->image == expected->image) << "frame " << i;
                EXPECT_EQ(level.gathered(cv::Size(image.width(), image.height())),
                    reference_level.gathered(cv::Size(image.width(), image.height())));
            }
        }
    }

    // Finds the restart marker after `rows` rows of blocks of a frame with one after each row.
    int restart_marker_after(const cv::Mat& jpeg, int rows)
    {
        int seen = 0;
        for (int i = 2; i + 1 < jpeg.cols; ++i)
            if (jpeg.at<uchar>(i) == 0xFF && jpeg.at<uchar>(i + 1) >= 0xD0
                && jpeg.at<uchar>(i + 1) <= 0xD7 && ++seen == rows)
                return i;
        return -1;
    }

    TEST(JpegTwoParts, DamagedFramesDecodeAsInOnePart)
    {
        const cv::Mat good = camera_jpeg(picture({ 640, 480 }), Sampling::s422, restart_every_row);
        // The lower part of this frame starts after 32 rows of blocks (256 of its 480 rows).
        const int split_marker = restart_marker_after(good, 32);
        ASSERT_GT(split_marker, 0);
        cv::Mat marker_lost = good.clone();
        marker_lost.at<uchar>(split_marker + 1) = 0xD3;
        cv::Mat garbled = good.clone();
        for (int i = 2; i + 6 < garbled.cols; ++i)
            if (garbled.at<uchar>(i) == 0xFF && garbled.at<uchar>(i + 1) == 0xDA) {
                garbled.at<uchar>(i + 6) = 0x33;
                break;
            }
        const struct {
            const char* name;
            cv::Mat jpeg;
            bool decodes;
        } frames[] = {
            { "cut short in the upper part", good.colRange(0, split_marker / 2).clone(), true },
            { "cut short in the lower part",
                good.colRange(0, (split_marker + good.cols) / 2).clone(), true },
            { "cut short at the lower part's marker", good.colRange(0, split_marker + 2).clone(),
                true },
            { "the lower part's marker out of turn", marker_lost, true },
            { "garbled scan header", garbled, false },
            { "start lost", good.colRange(good.cols / 3, good.cols).clone(), false },
            { "good", good, true },
        };
        DisplayImagePool pool;
        JpegFrameDecoder one_part(no_frame);
        JpegFrameDecoder two_parts(every_frame);
        for (const auto& frame : frames) {
            SCOPED_TRACE(frame.name);
            const QImage expected = one_part.decode(frame.jpeg, true, pool);
            const QImage image = two_parts.decode(frame.jpeg, true, pool);
            EXPECT_EQ(!image.isNull(), frame.decodes);
            EXPECT_EQ(!expected.isNull(), frame.decodes);
            if (frame.decodes) {
                EXPECT_TRUE(same_pixels(image, expected));
            }
        }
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
        AppHarness::record_for_real(app);
        // The shown picture is compared with the frame pixel for pixel: at the frame's own size.
        app.actual_size.set(true);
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
