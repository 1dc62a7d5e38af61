// The display image made at a smaller shown size by the sweeps themselves: the YUYV and BGR
// sweeps' scaled pictures against cv::resize's area rule over the full-size display image, at
// sizes and scales around the sweeps' steps, mirrored or not, at every vector width (within 1 of
// each channel: the area weights are exact integers here, or within 0.2 of them, and floats in
// OpenCV), and the vector forms' pictures exactly the plain form's; peaking painted at full
// resolution and kept wherever any frame pixel under a shown pixel is marked; the
// magnifier of a scaled picture showing the frame's own pixels; the recorded frame taken from the
// full-resolution rows on the way.
#include "camera_jpeg.h"
#include "vector_widths.h"

#include "controls/sharpness.h"
#include "imaging/area_scale.h"
#include "imaging/focus_aids.h"
#include "imaging/jpeg_frames.h"
#include "imaging/yuyv_frames.h"
#include "preview/frame_pass.h"

#include <QImage>

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <cstdint>
#include <map>
#include <string>

namespace varnolde {
namespace {

    struct Scaling {
        const char* name;
        cv::Size frame;
        cv::Size shown;
    };

    // Widths around the sweeps' 8- and 16-pixel steps and a strip's 16 rows.
    const Scaling scalings[] = {
        { "half", { 64, 48 }, { 32, 24 } },
        { "two thirds, as 1080p shown at 720p", { 96, 54 }, { 64, 36 } },
        { "a third", { 90, 60 }, { 30, 20 } },
        { "uneven both ways", { 100, 70 }, { 37, 29 } },
        { "one pixel less", { 48, 34 }, { 47, 33 } },
        { "one across, the full height", { 40, 30 }, { 1, 30 } },
        { "actual size", { 34, 18 }, { 34, 18 } },
        { "a quarter, as 4K shown at 1080p", { 128, 72 }, { 32, 18 } },
        { "a half, an odd shown width", { 86, 36 }, { 43, 18 } },
        { "two thirds, a shown width of whole vector steps and a tail", { 42, 30 }, { 28, 20 } },
        { "a window's fit, rows too many for exact 16-bit sums", { 200, 170 }, { 131, 73 } },
    };

    cv::Mat random_bytes(cv::Size size, int type, int seed)
    {
        cv::Mat frame(size, type);
        cv::RNG(seed).fill(frame, cv::RNG::UNIFORM, 0, 256);
        return frame;
    }

    cv::Mat pixels_of(QImage& image)
    {
        return cv::Mat(image.height(), image.width(), CV_8UC4, image.bits(),
            static_cast<std::size_t>(image.bytesPerLine()));
    }

    // The largest difference of a colour channel between two RGB32 pictures; the fourth bytes
    // must be 255 in `scaled`.
    double largest_difference(const cv::Mat& scaled, const cv::Mat& reference)
    {
        cv::Mat a;
        cv::Mat b;
        cv::cvtColor(scaled, a, cv::COLOR_BGRA2BGR);
        cv::cvtColor(reference, b, cv::COLOR_BGRA2BGR);
        std::vector<cv::Mat> channels;
        cv::split(scaled, channels);
        EXPECT_EQ(cv::countNonZero(channels[3] != 255), 0);
        return cv::norm(a, b, cv::NORM_INF);
    }

    cv::Mat area_reference(const cv::Mat& full, cv::Size shown)
    {
        cv::Mat reference;
        cv::resize(full, reference, shown, 0, 0, cv::INTER_AREA);
        return reference;
    }

    TEST(ScaledSweeps, BgrAndYuyvFollowTheAreaRuleAtEveryWidth)
    {
        // The plain form's pictures (the first width), which the vector forms give exactly.
        std::map<std::string, cv::Mat> plain;
        for (const int bits : vector_widths) {
            const VectorWidthLimit limit(bits);
            for (const Scaling& s : scalings) {
                for (const bool mirror : { false, true }) {
                    const std::string name = std::string(s.name) + (mirror ? ", mirrored" : "");
                    SCOPED_TRACE(name + " at " + std::to_string(bits) + " bits");
                    auto check = [&](const std::string& kind, QImage& scaled, QImage& full) {
                        const cv::Mat pixels = pixels_of(scaled);
                        EXPECT_LE(
                            largest_difference(pixels, area_reference(pixels_of(full), s.shown)),
                            1.0)
                            << kind;
                        const auto [at, first] = plain.try_emplace(kind + name, pixels.clone());
                        if (!first) {
                            EXPECT_EQ(cv::norm(pixels, at->second, cv::NORM_INF), 0.0) << kind;
                        }
                    };
                    const cv::Mat bgr = random_bytes(s.frame, CV_8UC3, s.frame.width);
                    QImage full(s.frame.width, s.frame.height, QImage::Format_RGB32);
                    fill_display_image(bgr, mirror, full);
                    QImage scaled(s.shown.width, s.shown.height, QImage::Format_RGB32);
                    fill_scaled_display_image(bgr, mirror, scaled, {});
                    check("BGR", scaled, full);

                    const cv::Mat yuyv = random_bytes(s.frame, CV_8UC2, s.frame.height);
                    fill_display_image_yuyv(yuyv, mirror, full);
                    fill_scaled_display_image_yuyv(yuyv, mirror, scaled, {});
                    check("YUYV", scaled, full);
                }
            }
        }
    }

    // Fine stripes one pixel wide, the pattern that aliases when pixels are dropped (a shown
    // pixel would be a whole stripe, black or white): shown at a half or a quarter, every shown
    // pixel is the stripes' grey; at a third, where a shown pixel covers three stripes, two
    // neighbours differ by a third of the stripes' contrast.
    TEST(ScaledSweeps, FineStripesTurnToTheirAverage)
    {
        cv::Mat stripes(60, 120, CV_8UC3);
        for (int x = 0; x < stripes.cols; ++x)
            stripes.col(x).setTo(cv::Scalar::all(x % 2 ? 255 : 0));
        const struct {
            cv::Size shown;
            double lowest;
            double highest;
        } cases[] = { { { 60, 30 }, 127, 128 }, { { 30, 15 }, 127, 128 }, { { 40, 20 }, 85, 170 } };
        for (const auto& c : cases) {
            QImage scaled(c.shown.width, c.shown.height, QImage::Format_RGB32);
            fill_scaled_display_image(stripes, false, scaled, {});
            cv::Mat grey;
            cv::cvtColor(pixels_of(scaled), grey, cv::COLOR_BGRA2GRAY);
            double lowest = 0;
            double highest = 0;
            cv::minMaxLoc(grey, &lowest, &highest);
            EXPECT_GE(lowest, c.lowest) << c.shown;
            EXPECT_LE(highest, c.highest) << c.shown;
        }
    }

    // AreaScale itself, fed RGB32 rows with a few pixels in the peaking colour, with and without
    // keeping the marks: the vector forms give exactly the plain form's pixels, at scales that
    // take every way through it (16-bit sums divided by a multiplication or in doubles, a shown
    // pixel whose taps reach past the frame's last column, sums in 1/128 of a level for rows too
    // many for exact 16-bit sums, 32-bit sums for more than 16 rows to a shown row, a half and
    // two thirds from their rows at once).
    TEST(AreaScale, VectorFormsGiveThePlainFormsPixels)
    {
        const Scaling cases[] = {
            { "two thirds", { 96, 54 }, { 64, 36 } },
            { "uneven, an odd shown width", { 101, 70 }, { 37, 29 } },
            { "a fit to a window, parts too many to multiply", { 1920, 64 }, { 1310, 60 } },
            { "one across an odd width", { 39, 30 }, { 1, 30 } },
            { "rows too many for 16-bit sums", { 64, 300 }, { 40, 1 } },
            { "rows too many for 16-bit sums, a window's fit", { 1920, 1080 }, { 1310, 737 } },
            { "rows too many, divided by a multiplication", { 40, 129 }, { 40, 1 } },
            { "a half", { 64, 48 }, { 32, 24 } },
            { "a half, whole vector steps and a tail", { 86, 36 }, { 43, 18 } },
            { "two thirds, whole vector steps and a tail", { 42, 30 }, { 28, 20 } },
            { "a window's fit, rows too many for exact 16-bit sums", { 200, 170 }, { 131, 73 } },
            { "a 4K window's fit, four rows to a shown row", { 384, 216 }, { 131, 73 } },
        };
        for (const Scaling& s : cases) {
            cv::Mat frame = random_bytes(s.frame, CV_8UC4, s.frame.width + s.frame.height);
            for (int i = 0; i < frame.rows * frame.cols; i += 37)
                frame.ptr<std::uint32_t>(i / frame.cols)[i % frame.cols] = peaking_colour;
            for (const bool keep_marks : { false, true }) {
                auto scaled_at = [&](int bits) {
                    const VectorWidthLimit limit(bits);
                    cv::Mat shown(s.shown, CV_8UC4, cv::Scalar::all(0));
                    AreaScale scale(s.frame, shown, keep_marks);
                    for (int y = 0; y < frame.rows; ++y)
                        scale.add_row(frame.ptr<std::uint32_t>(y));
                    return shown;
                };
                const cv::Mat plain = scaled_at(0);
                for (const int bits : vector_widths) {
                    SCOPED_TRACE(std::string(s.name) + (keep_marks ? ", keeping marks" : "")
                        + " at " + std::to_string(bits) + " bits");
                    EXPECT_EQ(cv::norm(scaled_at(bits), plain, cv::NORM_INF), 0.0);
                }
                if (!keep_marks) {
                    EXPECT_LE(largest_difference(plain, area_reference(frame, s.shown)), 1.0)
                        << s.name;
                }
            }
        }
    }

    // The frame's pixels under shown pixel (x, y): those the shown pixel's area overlaps.
    cv::Rect under(cv::Point shown_pixel, cv::Size shown, cv::Size frame)
    {
        auto first = [](int i, int from, int to) { return i * from / to; };
        auto end = [](int i, int from, int to) { return ((i + 1) * from + to - 1) / to; };
        const int x0 = first(shown_pixel.x, frame.width, shown.width);
        const int y0 = first(shown_pixel.y, frame.height, shown.height);
        return cv::Rect(x0, y0, end(shown_pixel.x, frame.width, shown.width) - x0,
            end(shown_pixel.y, frame.height, shown.height) - y0);
    }

    // A few thin edges on a flat grey: peaking marks a few pixels of the frame; the picture
    // shown at a half, a third and two thirds is marked exactly where a marked frame pixel lies
    // under it, mirrored or not, at every vector width.
    TEST(ScaledSweeps, PeakingMarksStayWhereAnyFramePixelIsMarked)
    {
        cv::Mat bgr(96, 132, CV_8UC3, cv::Scalar::all(100));
        cv::line(bgr, { 5, 7 }, { 120, 90 }, cv::Scalar(250, 240, 230), 1);
        cv::rectangle(bgr, { 61, 13 }, { 64, 17 }, cv::Scalar(10, 20, 30), cv::FILLED);
        cv::circle(bgr, { 30, 70 }, 9, cv::Scalar(0, 200, 255), 1);
        const int threshold = peaking_threshold(bgr);
        for (const int bits : vector_widths) {
            const VectorWidthLimit limit(bits);
            for (const bool mirror : { false, true }) {
                QImage full(bgr.cols, bgr.rows, QImage::Format_RGB32);
                fill_display_image(bgr, mirror, full);
                cv::Mat full_pixels = pixels_of(full);
                PeakingSweep paint = PeakingSweep::over_filled(threshold, nullptr);
                paint.start(full_pixels);
                paint.finish();
                for (const auto& [times, divisor] : { std::pair { 1, 2 }, { 1, 3 }, { 2, 3 } }) {
                    SCOPED_TRACE("a scale of " + std::to_string(times) + "/"
                        + std::to_string(divisor) + (mirror ? ", mirrored" : "") + " at "
                        + std::to_string(bits) + " bits");
                    const cv::Size shown(bgr.cols * times / divisor, bgr.rows * times / divisor);
                    QImage scaled(shown.width, shown.height, QImage::Format_RGB32);
                    ScaledSweepAids aids;
                    aids.peaking = threshold;
                    fill_scaled_display_image(bgr, mirror, scaled, aids);
                    const cv::Mat shown_pixels = pixels_of(scaled);
                    int marks = 0;
                    for (int y = 0; y < shown.height; ++y) {
                        for (int x = 0; x < shown.width; ++x) {
                            const cv::Mat area = full_pixels(under({ x, y }, shown, bgr.size()));
                            bool any = false;
                            for (int r = 0; r < area.rows; ++r)
                                for (int c = 0; c < area.cols; ++c)
                                    any = any || area.ptr<std::uint32_t>(r)[c] == peaking_colour;
                            const bool shown_marked
                                = shown_pixels.ptr<std::uint32_t>(y)[x] == peaking_colour;
                            ASSERT_EQ(shown_marked, any) << "at " << x << ", " << y;
                            marks += any;
                        }
                    }
                    EXPECT_GT(marks, 10);
                }
            }
        }
    }

    // The magnifier over a picture shown at a third: its enlargement is the frame's own pixels
    // around the frame pixel under the pointer, each a 3 by 3 block, not the shown pixels.
    TEST(ScaledSweeps, TheMagnifierShowsTheFramesOwnPixels)
    {
        const cv::Mat bgr = random_bytes({ 1200, 900 }, CV_8UC3, 7);
        const cv::Size shown(400, 300);
        for (const bool mirror : { false, true }) {
            SCOPED_TRACE(mirror ? "mirrored" : "as the camera sees it");
            QImage full(bgr.cols, bgr.rows, QImage::Format_RGB32);
            fill_display_image(bgr, mirror, full);
            const cv::Point pointer(100, 120);
            const MagnifierPlace place = scaled_magnifier_place(shown, bgr.size(), pointer);
            ASSERT_FALSE(place.inset.empty());
            EXPECT_TRUE(place.source.contains({ 301, 361 }));
            EXPECT_LE(std::abs(place.source.x + place.source.width / 2 - 301), 1);
            cv::Mat kept;
            ScaledSweepAids aids;
            aids.keep = place.source;
            aids.kept = &kept;
            QImage scaled(shown.width, shown.height, QImage::Format_RGB32);
            fill_scaled_display_image(bgr, mirror, scaled, aids);
            cv::Mat pixels = pixels_of(scaled);
            draw_magnifier(pixels, place, kept);
            const cv::Rect inner(place.inset.x + 2, place.inset.y + 2, 3 * place.source.width,
                3 * place.source.height);
            cv::Mat enlarged;
            cv::resize(
                pixels_of(full)(place.source), enlarged, inner.size(), 0, 0, cv::INTER_NEAREST);
            EXPECT_EQ(cv::norm(pixels(inner), enlarged, cv::NORM_INF), 0);
        }
    }

    // While recording, the frame's rows go into the recorded frame as the full-size display image
    // holds them, before peaking paints them: the same frame as at actual size.
    TEST(ScaledSweeps, TheRecordedFrameIsTheFullSizePicture)
    {
        const cv::Mat yuyv = random_bytes({ 160, 90 }, CV_8UC2, 3);
        for (const bool mirror : { false, true }) {
            QImage full(yuyv.cols, yuyv.rows, QImage::Format_RGB32);
            fill_display_image_yuyv(yuyv, mirror, full);
            cv::Mat expected;
            cv::cvtColor(pixels_of(full), expected, cv::COLOR_BGRA2BGR);
            cv::Mat recorded(yuyv.size(), CV_8UC3);
            ScaledSweepAids aids;
            aids.peaking = 20;
            aids.recorded = &recorded;
            QImage scaled(80, 45, QImage::Format_RGB32);
            fill_scaled_display_image_yuyv(yuyv, mirror, scaled, aids);
            EXPECT_EQ(cv::norm(recorded, expected, cv::NORM_INF), 0) << mirror;
        }
    }

    // A camera-like picture for the JPEG cases: soft detail, a gradient and fine rings.
    cv::Mat jpeg_scene(cv::Size size)
    {
        cv::Mat grey(size.height / 4, size.width / 4, CV_8UC1);
        cv::RNG(5).fill(grey, cv::RNG::UNIFORM, 16, 236);
        cv::resize(grey, grey, size, 0, 0, cv::INTER_LINEAR);
        cv::Mat bgr;
        cv::cvtColor(grey, bgr, cv::COLOR_GRAY2BGR);
        for (int r = 4; r < size.height / 2; r += 5)
            cv::circle(bgr, { size.width / 3, size.height / 2 }, r, cv::Scalar(30, 90, 200), 1);
        return bgr;
    }

    struct JpegScaling {
        const char* name;
        testing_support::Sampling sampling;
        cv::Size frame;
        cv::Size shown;
        // The largest mean difference of a channel from the area rule over the full-size decode:
        // 0.5 where every row is decoded at full size (each pixel within 1); 6 through libjpeg's
        // own scaled decode, which keeps a block's lower frequencies instead of averaging its
        // pixels: on this detailed picture it stays sharper than the area rule.
        double mean_tolerance;
    };

    // Through libjpeg's own scaling where the shown size is half the frame or less, and at full
    // size otherwise; the measured part's luma and the magnifier's area are the full-size
    // decode's own, mirrored or not.
    TEST(ScaledJpeg, FollowsTheAreaRuleAndKeepsTheFramesOwnPixels)
    {
        using testing_support::Sampling;
        const JpegScaling cases[] = {
            { "4:2:2 at two thirds", Sampling::s422, { 480, 272 }, { 320, 181 }, 0.5 },
            { "4:2:2 at half", Sampling::s422, { 480, 272 }, { 240, 136 }, 6.0 },
            { "4:2:0 at a quarter", Sampling::s420, { 640, 368 }, { 160, 92 }, 6.0 },
            { "4:2:2 at a fifth", Sampling::s422, { 640, 360 }, { 128, 72 }, 6.0 },
            { "4:4:4 at a third", Sampling::s444, { 480, 270 }, { 160, 90 }, 6.0 },
        };
        for (const JpegScaling& c : cases) {
            const cv::Mat jpeg = testing_support::camera_jpeg(
                jpeg_scene(c.frame), c.sampling, testing_support::restart_every_row);
            for (const bool mirror : { false, true }) {
                SCOPED_TRACE(std::string(c.name) + (mirror ? ", mirrored" : ""));
                DisplayImagePool pool;
                JpegFrameDecoder full_decoder;
                QImage full = full_decoder.decode(jpeg, mirror, pool);
                ASSERT_FALSE(full.isNull());
                const cv::Mat full_luma = full_decoder.centre_luma().clone();
                ASSERT_FALSE(full_luma.empty());

                JpegFrameDecoder decoder;
                EXPECT_EQ(decoder.frame_size(jpeg), c.frame);
                const cv::Point pointer(c.shown.width / 4, c.shown.height / 3);
                const MagnifierPlace place = scaled_magnifier_place(c.shown, c.frame, pointer);
                cv::Mat kept;
                ScaledSweepAids aids;
                aids.keep = place.source;
                aids.kept = &kept;
                QImage scaled = decoder.decode_scaled(
                    jpeg, mirror, QSize(c.shown.width, c.shown.height), pool, aids);
                ASSERT_FALSE(scaled.isNull());
                ASSERT_EQ(scaled.size(), QSize(c.shown.width, c.shown.height));
                cv::Mat difference;
                cv::absdiff(
                    pixels_of(scaled), area_reference(pixels_of(full), c.shown), difference);
                const cv::Scalar mean = cv::mean(difference);
                for (int channel = 0; channel < 3; ++channel)
                    EXPECT_LE(mean[channel], c.mean_tolerance) << "channel " << channel;
                if (c.mean_tolerance < 1) {
                    EXPECT_LE(largest_difference(
                                  pixels_of(scaled), area_reference(pixels_of(full), c.shown)),
                        1.0);
                }
                EXPECT_EQ(cv::norm(decoder.centre_luma(), full_luma, cv::NORM_INF), 0);
                ASSERT_EQ(kept.size(), place.source.size());
                EXPECT_EQ(cv::norm(kept, pixels_of(full)(place.source), cv::NORM_INF), 0);
            }
        }
    }

    // The whole pass over a frame shown at half its size while recording, for each kind of
    // frame: the recorded frame is the one the pass at actual size records (the full-size
    // picture, mirrored as shown, with the focus text), with peaking and the magnifier on.
    TEST(ScaledPass, RecordsTheFrameAsAtActualSize)
    {
        const cv::Mat bgr = jpeg_scene({ 320, 180 });
        cv::Mat yuyv;
        {
            cv::Mat yuv;
            cv::cvtColor(bgr, yuv, cv::COLOR_BGR2YUV);
            yuyv.create(bgr.size(), CV_8UC2);
            for (int y = 0; y < bgr.rows; ++y)
                for (int x = 0; x < bgr.cols; ++x) {
                    const cv::Vec3b& p = yuv.at<cv::Vec3b>(y, x);
                    yuyv.at<cv::Vec2b>(y, x) = cv::Vec2b(p[0], x % 2 == 0 ? p[1] : p[2]);
                }
        }
        const cv::Mat jpeg = testing_support::camera_jpeg(
            bgr, testing_support::Sampling::s422, testing_support::restart_every_row);
        const std::string text = "Focus: 120";
        for (const auto& [name, source] :
            { std::pair { "BGR", bgr }, std::pair { "YUYV", yuyv }, std::pair { "JPEG", jpeg } }) {
            for (const bool mirror : { false, true }) {
                SCOPED_TRACE(std::string(name) + (mirror ? ", mirrored" : ""));
                DisplayImagePool pool;
                FocusTextStamp stamp;
                FrameMailbox mailbox;
                PeakingLevel level;
                const FocusAids aids { true, true, cv::Point(40, 30), &level };
                // At actual size, as the frame loop does it.
                cv::Mat frame = source.clone();
                cv::Mat expected;
                JpegFrameDecoder decoder;
                if (name == std::string("BGR")) {
                    frame_pass(frame, mirror, text, true, pool, stamp, mailbox, {}, aids);
                    expected = frame.clone();
                } else {
                    QImage image = name == std::string("YUYV")
                        ? yuyv_display_image(frame, mirror, pool)
                        : decoder.decode(frame, mirror, pool);
                    decoded_frame_pass(
                        std::move(image), expected, text, true, stamp, mailbox, {}, aids);
                }
                ASSERT_EQ(expected.size(), bgr.size());
                // Scaled, twice: the second frame is painted with the gathered statistics.
                for (int pass = 0; pass < 2; ++pass) {
                    cv::Mat scaled_frame = source.clone();
                    ScaledExtras extras;
                    FocusTextStamp recorded_stamp;
                    QImage image = scaled_display_image(
                        scaled_frame, mirror, QSize(160, 90), true, aids, &decoder, pool, extras);
                    ASSERT_EQ(image.size(), QSize(160, 90));
                    cv::Mat& recorded = name == std::string("BGR") ? scaled_frame : extras.recorded;
                    scaled_frame_pass(std::move(image), recorded, text, true, stamp, recorded_stamp,
                        mailbox, {}, aids, extras);
                    EXPECT_EQ(recorded.size(), expected.size());
                    EXPECT_EQ(cv::norm(recorded, expected, cv::NORM_INF), 0) << "pass " << pass;
                }
            }
        }
    }

}
}
