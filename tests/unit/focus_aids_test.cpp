// Focus peaking and the magnifier as the display image shows them: peaking over the sharp parts of
// a scene and not over its blurred ones, in daylight and in a dim room; the painting row by row
// against a plain reading of the rule; the magnifier's inset holding the pixels under the pointer
// enlarged; and the recorded frame untouched by either.
#include "imaging/focus_aids.h"
#include "preview/frame_pass.h"
#include "vector_widths.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace varnolde {
namespace {

    // A scene like the emulated camera's: spokes, fine stripes, checks and rings in dark and
    // light grey, tiled.
    cv::Mat scene(int width, int height)
    {
        cv::Mat grey(height, width, CV_8UC1, cv::Scalar(30));
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const int u = x % 80;
                const int v = y % 80;
                bool white = false;
                if (u < 40 && v < 40)
                    white = static_cast<int>(std::atan2(v - 20.0, u - 20.0) * 18 / CV_PI + 36) % 2;
                else if (v < 40)
                    white = (u / (1 + v / 10)) % 2 == 0;
                else if (u < 40)
                    white = (u / 2 + v / 2) % 2 == 0;
                else
                    white = static_cast<int>(std::hypot(u - 60.0, v - 60.0) / 3) % 2 == 0;
                if (white)
                    grey.at<std::uint8_t>(y, x) = 225;
            }
        }
        cv::Mat bgr;
        cv::cvtColor(grey, bgr, cv::COLOR_GRAY2BGR);
        return bgr;
    }

    cv::Mat blurred(const cv::Mat& frame)
    {
        cv::Mat out;
        cv::GaussianBlur(frame, out, cv::Size(0, 0), 4.0);
        return out;
    }

    // The scene with its right half blurred.
    cv::Mat half_blurred(int width, int height)
    {
        cv::Mat frame = scene(width, height);
        const cv::Rect right(width / 2, 0, width - width / 2, height);
        blurred(frame)(right).copyTo(frame(right));
        return frame;
    }

    // A dim room: the same scene at a fifth of the light.
    cv::Mat dim(int width, int height)
    {
        cv::Mat frame;
        scene(width, height).convertTo(frame, -1, 0.2, 3);
        return frame;
    }

    QImage shown(cv::Mat frame, const FocusAids& aids, bool mirror = false)
    {
        DisplayImagePool pool;
        FocusTextStamp stamp;
        FrameMailbox mailbox;
        frame_pass(frame, mirror, "Focus: Auto", false, pool, stamp, mailbox, {}, aids);
        auto image = mailbox.take();
        return image ? image->image.copy() : QImage();
    }

    // The share of the pixels in `area` that show the peaking colour.
    double painted_share(const QImage& image, const QRect& area)
    {
        long painted = 0;
        for (int y = area.top(); y <= area.bottom(); ++y) {
            const auto* row = reinterpret_cast<const std::uint32_t*>(image.constScanLine(y));
            for (int x = area.left(); x <= area.right(); ++x)
                painted += row[x] == peaking_colour ? 1 : 0;
        }
        return double(painted) / double(area.width() * area.height());
    }

    // A dense pattern as a camera gives it, sharp all over: the scene softened a little by the
    // lens, so that its edges reach contrasts of every strength, the fine ones least.
    cv::Mat dense(int width, int height)
    {
        cv::Mat frame;
        cv::GaussianBlur(scene(width, height), frame, cv::Size(0, 0), 0.7);
        return frame;
    }

    struct PeakingCase {
        const char* name;
        cv::Mat (*make)(int, int);
        bool left_sharp;
        bool right_sharp;
        // The most of a sharp half that may be painted: a dense pattern gets its strongest edges
        // marked, not the whole picture.
        double most_painted = 1.0;
    };

    class PeakingTest : public testing::TestWithParam<PeakingCase> { };

    // The focus text sits in the top left corner: the halves are read below it.
    TEST_P(PeakingTest, PaintsTheSharpPartsAndNotTheBlurredOnes)
    {
        const PeakingCase& c = GetParam();
        const int width = 640;
        const int height = 480;
        const QImage image = shown(c.make(width, height), { true, false, std::nullopt });
        const QRect left(0, 60, width / 2 - 20, height - 60);
        const QRect right(width / 2 + 20, 60, width / 2 - 20, height - 60);
        for (const auto& [area, sharp, side] :
            { std::tuple(left, c.left_sharp, "left"), std::tuple(right, c.right_sharp, "right") }) {
            const double share = painted_share(image, area);
            if (sharp) {
                EXPECT_GT(share, std::min(0.15, c.most_painted / 4)) << side << " half, sharp";
                EXPECT_LE(share, c.most_painted) << side << " half, sharp";
            } else
                EXPECT_LT(share, 0.002) << side << " half, blurred";
        }
    }

    cv::Mat sharp_scene(int width, int height) { return scene(width, height); }
    cv::Mat dim_half_blurred(int width, int height)
    {
        cv::Mat frame;
        half_blurred(width, height).convertTo(frame, -1, 0.2, 3);
        return frame;
    }

    const PeakingCase peaking_cases[] = {
        { "Sharp", sharp_scene, true, true },
        { "HalfBlurred", half_blurred, true, false },
        { "Dim", dim, true, true },
        { "DimHalfBlurred", dim_half_blurred, true, false },
        { "Dense", dense, true, true, 0.12 },
    };

    INSTANTIATE_TEST_SUITE_P(Scenes, PeakingTest, testing::ValuesIn(peaking_cases),
        [](const testing::TestParamInfo<PeakingCase>& info) {
            return std::string(info.param.name);
        });

    TEST(Peaking, ThresholdFollowsTheFramesContrastAndIgnoresNoiseAndHotPixels)
    {
        const int bright = peaking_threshold(scene(640, 480));
        const int dark = peaking_threshold(dim(640, 480));
        EXPECT_GE(bright, 90);
        EXPECT_LT(dark, bright / 3);
        EXPECT_GE(dark, peaking_min_threshold);

        // A flat grey wall with sensor noise: nothing is painted.
        cv::Mat wall(480, 640, CV_8UC3, cv::Scalar::all(120));
        cv::Mat noise(wall.size(), CV_8UC3);
        cv::randu(noise, cv::Scalar::all(0), cv::Scalar::all(5));
        wall += noise;
        EXPECT_EQ(peaking_threshold(wall), peaking_min_threshold);
        EXPECT_EQ(
            painted_share(shown(wall, { true, false, std::nullopt }), QRect(0, 60, 640, 420)), 0.0);

        // A few hot pixels in a dim scene leave its threshold where it was.
        cv::Mat hot = dim(640, 480);
        for (int i = 0; i < 20; ++i)
            hot.at<cv::Vec3b>(8 * (i + 3), 31 * i + 5) = cv::Vec3b(255, 255, 255);
        EXPECT_EQ(peaking_threshold(hot), dark);
    }

    // The rule read plainly: a pixel of the upper row is painted, with the one below it, when in
    // some colour channel the values of it, its right and its lower neighbour (as filled) spread
    // by the threshold or more.
    void paint_plainly(
        std::vector<std::uint32_t>& row, std::vector<std::uint32_t>& below, int threshold)
    {
        auto channel = [](std::uint32_t pixel, int shift) { return int((pixel >> shift) & 0xff); };
        const std::vector<std::uint32_t> filled = row;
        for (std::size_t x = 0; x < row.size(); ++x) {
            const std::uint32_t right = x + 1 < row.size() ? filled[x + 1] : filled[x];
            const std::uint32_t under = below.empty() ? filled[x] : below[x];
            int contrast = 0;
            for (int shift = 0; shift < 24; shift += 8) {
                const int values[3]
                    = { channel(filled[x], shift), channel(right, shift), channel(under, shift) };
                contrast = std::max(contrast,
                    *std::max_element(values, values + 3) - *std::min_element(values, values + 3));
            }
            if (contrast < threshold)
                continue;
            row[x] = peaking_colour;
            if (!below.empty())
                below[x] = peaking_colour;
        }
    }

    TEST(Peaking, EachPairOfRowsIsPaintedByTheRuleAtEveryWidth)
    {
        cv::RNG rng(17);
        for (const int bits : vector_widths) {
            const VectorWidthLimit limit(bits);
            for (const int width : { 1, 2, 7, 8, 9, 15, 16, 17, 31, 32, 33, 48, 63, 640, 1283 }) {
                for (const bool last : { false, true }) {
                    std::vector<std::uint32_t> row(static_cast<std::size_t>(width));
                    std::vector<std::uint32_t> below(last ? 0 : static_cast<std::size_t>(width));
                    // Mostly small steps, with large ones now and then, in one channel at a time.
                    auto fill = [&](std::vector<std::uint32_t>& pixels) {
                        std::uint32_t value = 0xff808080u;
                        for (auto& pixel : pixels) {
                            const int shift = 8 * rng.uniform(0, 3);
                            const int step = rng.uniform(0, 10) == 0 ? rng.uniform(-90, 90)
                                                                     : rng.uniform(-6, 6);
                            const int channel
                                = std::clamp(int((value >> shift) & 0xff) + step, 0, 255);
                            value = (value & ~(0xffu << shift)) | (std::uint32_t(channel) << shift);
                            pixel = value;
                        }
                    };
                    fill(row);
                    fill(below);
                    auto expected_row = row;
                    auto expected_below = below;
                    paint_plainly(expected_row, expected_below, 40);
                    paint_peaking_rows(row.data(), last ? nullptr : below.data(), width, 40);
                    EXPECT_EQ(row, expected_row)
                        << bits << " bits, width " << width << (last ? ", last row" : "");
                    EXPECT_EQ(below, expected_below) << bits << " bits, width " << width;
                }
            }
        }
    }

    // The display image of a pass without focus text.
    QImage shown_untexted(const cv::Mat& delivered, bool mirror, const FocusAids& aids)
    {
        DisplayImagePool pool;
        FocusTextStamp stamp;
        FrameMailbox mailbox;
        cv::Mat frame = delivered.clone();
        frame_pass(frame, mirror, "", false, pool, stamp, mailbox, {}, aids);
        auto image = mailbox.take();
        return image ? image->image.copy() : QImage();
    }

    std::vector<std::uint32_t> image_row(const QImage& image, int y)
    {
        const auto* pixels = reinterpret_cast<const std::uint32_t*>(image.constScanLine(y));
        return { pixels, pixels + image.width() };
    }

    // Noise with flat stretches and steps of every size, so that some pixels reach the threshold
    // and some do not, at the edges of the rows as in their middle.
    cv::Mat stepped_noise(int width, int height, int seed)
    {
        cv::Mat frame(height, width, CV_8UC3);
        cv::RNG rng(seed);
        for (int y = 0; y < height; ++y) {
            cv::Vec3b value(128, 128, 128);
            for (int x = 0; x < width; ++x) {
                const int channel = rng.uniform(0, 3);
                const int step
                    = rng.uniform(0, 6) == 0 ? rng.uniform(-120, 120) : rng.uniform(-8, 8);
                value[channel] = cv::saturate_cast<std::uint8_t>(value[channel] + step);
                frame.at<cv::Vec3b>(y, x) = value;
            }
        }
        return frame;
    }

    // The pass paints as the rule says over the display image it fills, mirrored or not, at
    // widths around the sweep's steps and with an odd last row; and the contrasts it gathers
    // give the next frame the threshold that the display image itself gives.
    TEST(Peaking, ThePassPaintsByTheRuleAndGathersTheDisplayImagesThreshold)
    {
        // Widths around the steps of eight and sixteen pixels and the ends of rows where the
        // wider steps hand over; a display image large enough to be written past the caches.
        std::vector<cv::Size> sizes;
        for (const int width : { 3, 8, 9, 10, 17, 18, 21, 22, 31, 33, 37, 38, 54, 64, 650, 1283 })
            for (const int height : { 2, 3, 17 })
                sizes.emplace_back(width, height);
        sizes.emplace_back(3840, 1100);
        for (const int bits : vector_widths) {
            const VectorWidthLimit limit(bits);
            for (const cv::Size size : sizes) {
                const int width = size.width;
                const int height = size.height;
                for (const bool mirror : { false, true }) {
                    const cv::Mat frame = stepped_noise(width, height, width * 31 + height);
                    const QImage plain = shown_untexted(frame, mirror, {});
                    const int threshold = peaking_threshold(frame);
                    PeakingLevel level;
                    const QImage painted
                        = shown_untexted(frame, mirror, { true, false, std::nullopt, &level });
                    const std::string where = "width " + std::to_string(width) + ", height "
                        + std::to_string(height) + (mirror ? ", mirrored" : "") + ", "
                        + std::to_string(bits) + " bits";
                    for (int y = 0; y < height; y += 2) {
                        auto row = image_row(plain, y);
                        std::vector<std::uint32_t> below;
                        if (y + 1 < height)
                            below = image_row(plain, y + 1);
                        paint_plainly(row, below, threshold);
                        EXPECT_EQ(image_row(painted, y), row) << where << ", row " << y;
                        if (y + 1 < height) {
                            EXPECT_EQ(image_row(painted, y + 1), below)
                                << where << ", row " << y + 1;
                        }
                    }
                    cv::Mat plain_pixels(height, width, CV_8UC4,
                        const_cast<uchar*>(plain.constBits()),
                        static_cast<size_t>(plain.bytesPerLine()));
                    EXPECT_EQ(level.threshold(frame), peaking_threshold(plain_pixels)) << where;
                }
            }
        }
    }

    // The pass over a decoded display image with peaking on, gathering into `level`.
    std::optional<DisplayFrame> decoded_with_peaking(const QImage& unpainted, PeakingLevel& level)
    {
        FocusTextStamp stamp;
        FrameMailbox mailbox;
        cv::Mat recorded;
        decoded_frame_pass(unpainted.copy(), recorded, "", false, stamp, mailbox, {},
            { true, false, std::nullopt, &level });
        return mailbox.take();
    }

    // A frame decoded straight into its display image: the extra pass gathers the same way.
    TEST(Peaking, TheDecodedFramesPassGathersTheImagesThreshold)
    {
        for (const int bits : vector_widths) {
            const VectorWidthLimit limit(bits);
            for (const int width : { 33, 48, 56, 640, 1283 }) {
                SCOPED_TRACE(std::to_string(bits) + " bits");
                const cv::Mat frame = stepped_noise(width, 41, width);
                const QImage unpainted = display_image(frame);
                const cv::Mat unpainted_pixels(41, width, CV_8UC4,
                    const_cast<uchar*>(unpainted.constBits()),
                    static_cast<size_t>(unpainted.bytesPerLine()));
                PeakingLevel level;
                const auto shown_image = decoded_with_peaking(unpainted, level);
                ASSERT_TRUE(shown_image);
                EXPECT_GT(painted_share(shown_image->image, QRect(0, 0, width, 41)), 0.01);
                EXPECT_EQ(level.threshold(frame), peaking_threshold(unpainted_pixels)) << width;
            }
        }
    }

    // Pictures where few pixels decide the gathered threshold, so that reading one pixel or
    // segment wrong changes it: black, with bright pixels on one gathered row of pairs at each
    // segment's sampled place (the samples decide), and black with the last pixel of every
    // gathered row bright (the segments at the rows' ends decide).
    TEST(Peaking, TheGatheredThresholdReadsTheSampledPixelsAndTheRowsLastSegments)
    {
        constexpr int rows = 41;
        constexpr int bright = 200;
        auto gathered = [](const cv::Mat& frame, int bits) {
            const VectorWidthLimit limit(bits);
            PeakingLevel level;
            decoded_with_peaking(display_image(frame), level);
            return level.gathered(frame.size());
        };
        for (const int width : { 40, 48, 56, 640, 1283 }) {
            std::vector<cv::Mat> pictures;
            for (int y = 0; y < rows; y += peaking_sample_row_step) {
                cv::Mat frame(rows, width, CV_8UC3, cv::Scalar::all(0));
                const int offset = peaking_sample_offset(y / peaking_sample_row_step);
                for (int x = offset; x < width; x += peaking_segment_pixels)
                    frame.at<cv::Vec3b>(y, x) = cv::Vec3b::all(bright);
                pictures.push_back(frame);
            }
            cv::Mat ends(rows, width, CV_8UC3, cv::Scalar::all(0));
            for (int y = 0; y < rows; y += peaking_sample_row_step)
                ends.at<cv::Vec3b>(y, width - 1) = cv::Vec3b::all(bright);
            pictures.push_back(ends);
            for (std::size_t n = 0; n < pictures.size(); ++n) {
                const cv::Mat& frame = pictures[n];
                cv::Mat pixels;
                cv::cvtColor(frame, pixels, cv::COLOR_BGR2BGRA);
                const int expected = peaking_threshold(pixels);
                if (n + 1 < pictures.size()) {
                    ASSERT_EQ(expected, bright) << "the samples decide, width " << width;
                }
                for (const int bits : vector_widths) {
                    EXPECT_EQ(gathered(frame, bits), expected)
                        << bits << " bits, width " << width << ", picture " << n;
                }
            }
        }
    }

    // The threshold follows the light from one frame to the next: a dim room after daylight is
    // painted, from its second frame on, as a dim room alone is; peaking turned off and on again
    // measures its first frame afresh.
    TEST(Peaking, TheLoopsThresholdFollowsTheLightAFrameLate)
    {
        const cv::Mat day = scene(320, 240);
        const cv::Mat room = dim(320, 240);
        // A dim room alone: its first frame measured, the next from the first's contrasts.
        const QImage measured = shown_untexted(room, true, { true, false, std::nullopt });
        PeakingLevel room_level;
        const FocusAids room_aids { true, false, std::nullopt, &room_level };
        shown_untexted(room, true, room_aids);
        const QImage alone = shown_untexted(room, true, room_aids);
        ASSERT_GT(painted_share(alone, QRect(0, 0, 320, 240)), 0.1);

        PeakingLevel level;
        const FocusAids aids { true, false, std::nullopt, &level };
        shown_untexted(day, true, aids);
        shown_untexted(room, true, aids);
        EXPECT_TRUE(shown_untexted(room, true, aids) == alone);

        shown_untexted(day, true, aids);
        shown_untexted(room, true, { false, false, std::nullopt, &level });
        EXPECT_TRUE(shown_untexted(room, true, aids) == measured);
    }

    TEST(Peaking, OffLeavesThePreviewAsItWasAndTheRecordingNeverCarriesIt)
    {
        const cv::Mat delivered = half_blurred(320, 240);
        for (const bool mirror : { false, true }) {
            // Off: the display image of a pass without the aids.
            cv::Mat plain_frame = delivered.clone();
            const QImage plain = shown(plain_frame, {}, mirror);
            cv::Mat off_frame = delivered.clone();
            EXPECT_TRUE(shown(off_frame, { false, false, cv::Point(10, 10) }, mirror) == plain);

            // Recording with both aids on: the recorded frame is the one recorded without them.
            DisplayImagePool pool;
            FocusTextStamp stamp;
            FrameMailbox mailbox;
            cv::Mat without = delivered.clone();
            frame_pass(without, mirror, "Focus: Auto", true, pool, stamp, mailbox);
            const auto plain_shown = mailbox.take();
            cv::Mat with = delivered.clone();
            frame_pass(with, mirror, "Focus: Auto", true, pool, stamp, mailbox, {},
                { true, true, std::nullopt });
            const auto aided = mailbox.take();
            EXPECT_EQ(cv::norm(with, without, cv::NORM_INF), 0.0) << "mirror " << mirror;
            ASSERT_TRUE(plain_shown && aided);
            // The sharp half: the left one, on the right when mirrored.
            EXPECT_GT(painted_share(aided->image, QRect(mirror ? 180 : 0, 60, 140, 100)), 0.1)
                << "the preview shows the peaking while recording";
            EXPECT_TRUE(plain_shown->image == plain) << "recording or not, the same preview";
        }
    }

    // Distinct pixels everywhere, so that any misplaced copy shows.
    cv::Mat numbered(int width, int height)
    {
        cv::Mat frame(height, width, CV_8UC3);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                frame.at<cv::Vec3b>(y, x) = cv::Vec3b(
                    std::uint8_t(x), std::uint8_t(y), std::uint8_t((x >> 8) * 16 + (y >> 8) + 100));
        return frame;
    }

    // Checks that the inset at `place` holds the source area of `before` enlarged 3 times inside
    // its frame, and that nothing else of the picture changed outside the inset.
    void expect_inset(const QImage& before, const QImage& after, const MagnifierPlace& place)
    {
        const cv::Rect& inset = place.inset;
        for (int y = 0; y < after.height(); ++y) {
            for (int x = 0; x < after.width(); ++x) {
                const QRgb got = after.pixel(x, y);
                if (!inset.contains(cv::Point(x, y))) {
                    ASSERT_EQ(got, before.pixel(x, y)) << "outside the inset at " << x << "," << y;
                    continue;
                }
                const int ring = std::min({ x - inset.x, y - inset.y, inset.x + inset.width - 1 - x,
                    inset.y + inset.height - 1 - y });
                if (ring == 0)
                    ASSERT_EQ(got, 0xff000000u) << "outer frame line at " << x << "," << y;
                else if (ring == 1)
                    ASSERT_EQ(got, 0xffffffffu) << "inner frame line at " << x << "," << y;
                else
                    ASSERT_EQ(got,
                        before.pixel(place.source.x + (x - inset.x - 2) / 3,
                            place.source.y + (y - inset.y - 2) / 3))
                        << "enlarged pixel at " << x << "," << y;
            }
        }
    }

    TEST(Magnifier, TheInsetHoldsTheAreaUnderThePointerEnlargedAndFollowsIt)
    {
        const cv::Mat frame = numbered(1280, 720);
        const QImage before = shown(frame.clone(), {});
        struct Case {
            std::optional<cv::Point> pointer;
            cv::Point source_centre;
            bool inset_right;
        };
        const Case cases[] = {
            { std::nullopt, { 640, 360 }, true }, // elsewhere: the centre
            { cv::Point(200, 150), { 200, 150 }, true },
            { cv::Point(900, 300), { 900, 300 }, true }, // moved: the area follows
            { cv::Point(2, 3), { 32, 18 }, true }, // at the corner: kept inside the picture
            { cv::Point(1270, 700), { 1248, 700 }, false }, // under the inset: it moves left
            { cv::Point(5000, 10), { 640, 360 }, true }, // off the picture: the centre
        };
        for (const Case& c : cases) {
            const MagnifierPlace place = magnifier_place(frame.size(), c.pointer);
            ASSERT_EQ(place.source.size(), cv::Size(64, 36));
            EXPECT_EQ(place.source.x + 32, c.source_centre.x);
            EXPECT_EQ(place.source.y + 18, c.source_centre.y);
            EXPECT_EQ(place.inset.size(), cv::Size(3 * 64 + 4, 3 * 36 + 4));
            EXPECT_EQ(place.inset.y + place.inset.height, 720 - 8);
            EXPECT_EQ(place.inset.x, c.inset_right ? 1280 - 8 - place.inset.width : 8);
            EXPECT_EQ((place.inset & place.source).area(), 0);
            const QImage after = shown(frame.clone(), { false, true, c.pointer });
            expect_inset(before, after, place);
        }
    }

    TEST(Magnifier, SizesFollowThePictureAndTinyPicturesGetNone)
    {
        EXPECT_EQ(magnifier_place({ 1920, 1080 }, std::nullopt).source.size(), cv::Size(96, 54));
        EXPECT_EQ(magnifier_place({ 640, 480 }, std::nullopt).source.size(), cv::Size(48, 36));
        EXPECT_EQ(magnifier_place({ 3840, 2160 }, std::nullopt).source.size(), cv::Size(192, 108));
        // Narrow pictures shrink the area so that two insets and the space between them fit.
        const auto narrow = magnifier_place({ 200, 150 }, std::nullopt);
        EXPECT_EQ(narrow.source.width, (200 - 24) / 7);
        EXPECT_TRUE(magnifier_place({ 60, 40 }, std::nullopt).inset.empty());
        const cv::Mat tiny = numbered(60, 40);
        EXPECT_TRUE(shown(tiny.clone(), { false, true, std::nullopt }) == shown(tiny.clone(), {}));
    }

}
}
