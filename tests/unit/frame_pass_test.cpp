// The frame pass against the plain OpenCV road (flip, focus text, BGR to RGB): the display image
// and the recorded frame pixel for pixel, at several sizes (odd widths, frames narrower than the
// text, a frame that is a view into a larger buffer), mirrored or not, recording or not; and
// display images that never change once handed over, whose buffers come back to the pool only
// once their last copy has gone.
#include "preview/frame_pass.h"
#include "vector_widths.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <string>
#include <vector>

namespace varnolde {
namespace {

    cv::Mat random_frame(int width, int height, int seed)
    {
        cv::Mat frame(height, width, CV_8UC3);
        cv::RNG rng(seed);
        rng.fill(frame, cv::RNG::UNIFORM, 0, 256);
        return frame;
    }

    // The annotated BGR frame and its display image, made the plain way.
    cv::Mat plain_annotated(const cv::Mat& delivered, bool mirror, const std::string& text)
    {
        cv::Mat frame = delivered.clone();
        if (mirror)
            cv::flip(frame, frame, 1);
        cv::putText(frame, text, cv::Point(10, 30), cv::FONT_HERSHEY_SIMPLEX, 0.8,
            cv::Scalar(0, 255, 0), 2);
        return frame;
    }

    QImage plain_display(const cv::Mat& annotated)
    {
        cv::Mat rgb;
        cv::cvtColor(annotated, rgb, cv::COLOR_BGR2RGB);
        return QImage(
            rgb.data, rgb.cols, rgb.rows, static_cast<qsizetype>(rgb.step), QImage::Format_RGB888)
            .convertToFormat(QImage::Format_RGB32);
    }

    bool same_mats(const cv::Mat& a, const cv::Mat& b)
    {
        return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
    }

    struct PassCase {
        const char* name;
        int width;
        int height;
        bool mirror;
        bool recording;
        bool view; // the frame is a region of a wider buffer, its rows not contiguous
    };

    class FramePassTest : public testing::TestWithParam<PassCase> { };

    TEST_P(FramePassTest, MatchesFlipTextAndConversion)
    {
        const PassCase& c = GetParam();
        const std::string text = "Focus: 1023 (0-1023)";
        cv::Mat buffer
            = random_frame(c.width + (c.view ? 7 : 0), c.height, c.width * 31 + c.height);
        cv::Mat frame = c.view ? buffer(cv::Rect(3, 0, c.width, c.height)) : buffer;
        const cv::Mat delivered = frame.clone();
        const cv::Mat expected = plain_annotated(delivered, c.mirror, text);

        const QImage expected_display = plain_display(expected);

        for (const int bits : vector_widths) {
            SCOPED_TRACE(std::to_string(bits) + " bits");
            const VectorWidthLimit limit(bits);
            delivered.copyTo(frame);
            DisplayImagePool pool;
            FocusTextStamp stamp;
            FrameMailbox mailbox;
            const FrameMeasure measure { 7, 12.5 };
            ASSERT_TRUE(
                frame_pass(frame, c.mirror, text, c.recording, pool, stamp, mailbox, measure));
            const auto shown = mailbox.take();
            ASSERT_TRUE(shown);
            EXPECT_EQ(shown->image.format(), QImage::Format_RGB32);
            EXPECT_TRUE(shown->image == expected_display) << "the display image differs";
            EXPECT_EQ(shown->measure.number, 7u);
            EXPECT_EQ(shown->measure.sharpness, 12.5);
            // The recorded frame is the annotated one; without a recording the frame is left
            // alone.
            EXPECT_TRUE(same_mats(frame, c.recording ? expected : delivered));
        }
    }

    const PassCase pass_cases[] = {
        { "Vga", 640, 480, false, false, false },
        { "VgaMirrored", 640, 480, true, false, false },
        { "HdMirroredRecording", 1280, 720, true, true, false },
        { "HdRecording", 1280, 720, false, true, false },
        { "OddMirrored", 333, 47, true, false, false },
        { "Odd", 333, 47, false, false, false },
        { "OddMirroredRecording", 201, 61, true, true, false },
        { "NarrowerThanTextMirrored", 37, 40, true, false, false },
        { "NarrowerThanBlock", 9, 5, true, false, false },
        { "TenWideMirrored", 10, 3, true, false, false },
        { "ElevenWide", 11, 3, false, false, false },
        { "OnePixel", 1, 1, true, false, false },
        { "EightWideMirrored", 8, 4, true, false, false },
        // Display images this large are written past the caches.
        { "UhdMirrored", 3840, 2160, true, false, false },
        { "Uhd", 3840, 2160, false, false, false },
        { "UhdOddWidthMirrored", 3843, 2160, true, false, false },
        { "SevenWideMirrored", 7, 4, true, false, false },
        { "SeventeenWide", 17, 4, false, false, false },
        { "SeventeenWideMirrored", 17, 4, true, false, false },
        { "ViewMirrored", 101, 50, true, false, true },
        { "ViewRecording", 101, 50, true, true, true },
    };

    INSTANTIATE_TEST_SUITE_P(Sizes, FramePassTest, testing::ValuesIn(pass_cases),
        [](const testing::TestParamInfo<PassCase>& info) { return std::string(info.param.name); });

    TEST(FramePassImages, AHandedOverImageNeverChangesAndAReleasedOneIsReused)
    {
        DisplayImagePool pool;
        FocusTextStamp stamp;
        FrameMailbox mailbox;
        const std::string text = "Focus: Auto";
        std::vector<QImage> held;
        std::vector<QImage> expected;
        for (int i = 0; i < 5; ++i) {
            cv::Mat frame = random_frame(64, 48, i);
            expected.push_back(plain_display(plain_annotated(frame, true, text)));
            frame_pass(frame, true, text, false, pool, stamp, mailbox);
            held.push_back(mailbox.take()->image);
        }
        for (std::size_t i = 0; i < held.size(); ++i) {
            EXPECT_TRUE(held[i] == expected[i]) << "image " << i << " changed after hand-over";
            for (std::size_t j = 0; j < i; ++j)
                EXPECT_NE(held[i].constBits(), held[j].constBits());
        }

        // Once the UI thread lets go, the next pass fills one of the buffers it held.
        std::vector<const uchar*> released;
        for (const QImage& image : held)
            released.push_back(image.constBits());
        held.clear();
        cv::Mat frame = random_frame(64, 48, 99);
        frame_pass(frame, false, text, false, pool, stamp, mailbox);
        const QImage next = mailbox.take()->image;
        EXPECT_NE(std::find(released.begin(), released.end(), next.constBits()), released.end());
        EXPECT_TRUE(next == plain_display(plain_annotated(frame, false, text)));

        // An image the UI thread has not taken yet is replaced by the newer one.
        cv::Mat first = random_frame(64, 48, 5);
        frame_pass(first, false, text, false, pool, stamp, mailbox);
        cv::Mat second = random_frame(64, 48, 6);
        frame_pass(second, false, text, false, pool, stamp, mailbox);
        EXPECT_TRUE(mailbox.take()->image == plain_display(plain_annotated(second, false, text)));
    }

    TEST(FramePassImages, ACopyKeepsTheBufferAndImagesOutliveThePool)
    {
        const std::string text = "Focus: 200 (0-255)";
        const cv::Mat frame = random_frame(40, 30, 3);
        const QImage expected = plain_display(plain_annotated(frame, true, text));
        QImage kept;
        {
            DisplayImagePool pool;
            FocusTextStamp stamp;
            FrameMailbox mailbox;
            cv::Mat delivered = frame.clone();
            frame_pass(delivered, true, text, false, pool, stamp, mailbox);
            QImage shown = mailbox.take()->image;
            kept = shown; // a second reference, as a paint in progress would hold
            const uchar* buffer = shown.constBits();
            shown = QImage();
            // Still referenced: the pool must hand out another buffer.
            const QImage other = pool.acquire(QSize(40, 30));
            EXPECT_NE(other.constBits(), buffer);
            EXPECT_EQ(other.format(), QImage::Format_RGB32);
        }
        EXPECT_TRUE(kept == expected);
    }

    // A preview smaller than the frame: the display image is the shown size, a smooth reduction
    // of the frame with the focus text drawn at its usual size in the shown pixels, while the
    // recorded frame is exactly the one made at actual size. The BGR pass and the pass over an
    // image already decoded at the frame's size alike.
    struct ScaledCase {
        const char* name;
        cv::Size frame;
        cv::Size shown;
        bool mirror;
        bool recording;
        bool decoded;
    };

    class ScaledPassTest : public testing::TestWithParam<ScaledCase> { };

    TEST_P(ScaledPassTest, ShowsTheFrameSmallerAndRecordsItWhole)
    {
        const ScaledCase& c = GetParam();
        const std::string text = "Focus: 120 (0-255)";
        // Smooth content, so that any sound reduction lands close to the reference one.
        cv::Mat small = random_frame(c.frame.width / 16 + 1, c.frame.height / 16 + 1, 5);
        cv::Mat delivered;
        cv::resize(small, delivered, c.frame, 0, 0, cv::INTER_LINEAR);

        cv::Mat plain = delivered.clone();
        if (c.mirror)
            cv::flip(plain, plain, 1);
        cv::Mat reference;
        cv::resize(plain, reference, c.shown, 0, 0, cv::INTER_AREA);
        cv::Mat text_mask(c.shown, CV_8UC1, cv::Scalar(0));
        cv::putText(
            text_mask, text, cv::Point(10, 30), cv::FONT_HERSHEY_SIMPLEX, 0.8, cv::Scalar(255), 2);
        cv::putText(reference, text, cv::Point(10, 30), cv::FONT_HERSHEY_SIMPLEX, 0.8,
            cv::Scalar(0, 255, 0), 2);
        cv::Mat reference_display;
        cv::cvtColor(reference, reference_display, cv::COLOR_BGR2BGRA);

        DisplayImagePool pool;
        FocusTextStamp stamp;
        FrameMailbox mailbox;
        cv::Mat frame = delivered.clone();
        cv::Mat recorded;
        if (c.decoded) {
            QImage image = pool.acquire(QSize(c.frame.width, c.frame.height));
            fill_display_image(delivered, c.mirror, image);
            decoded_frame_pass(
                image, recorded, text, c.recording, stamp, mailbox, {}, {}, false, c.shown, &pool);
        } else {
            frame_pass(frame, c.mirror, text, c.recording, pool, stamp, mailbox, {}, {}, c.shown);
            recorded = frame;
        }
        auto shown = mailbox.take();
        ASSERT_TRUE(shown);
        ASSERT_EQ(shown->image.width(), c.shown.width);
        ASSERT_EQ(shown->image.height(), c.shown.height);
        const cv::Mat pixels = display_pixels(shown->image);
        // The text's pixels are exactly the text's, at its size in shown pixels.
        const double text_error = cv::norm(pixels, reference_display, cv::NORM_INF, text_mask);
        EXPECT_EQ(text_error, 0) << "the focus text is not drawn at its size in shown pixels";
        cv::Mat picture_mask;
        cv::bitwise_not(text_mask, picture_mask);
        EXPECT_LE(cv::norm(pixels, reference_display, cv::NORM_INF, picture_mask), 3)
            << "the picture is not a reduction of the frame";
        if (c.recording) {
            // Exactly what a pass at actual size records.
            const cv::Mat expected = plain_annotated(delivered, c.mirror, text);
            EXPECT_TRUE(same_mats(recorded, expected)) << "the recorded frame differs";
        } else if (!c.decoded) {
            EXPECT_TRUE(same_mats(frame, delivered)) << "the delivered frame was touched";
        }
    }

    INSTANTIATE_TEST_SUITE_P(Scales, ScaledPassTest,
        testing::Values(ScaledCase { "Half", { 1920, 1080 }, { 960, 540 }, false, false, false },
            ScaledCase { "HalfMirroredRecording", { 1920, 1080 }, { 960, 540 }, true, true, false },
            ScaledCase { "TwoThirds", { 1920, 1080 }, { 1280, 720 }, true, false, false },
            ScaledCase { "OddFit", { 1280, 720 }, { 1067, 600 }, true, true, false },
            ScaledCase { "DecodedHalf", { 1920, 1080 }, { 960, 540 }, true, false, true },
            ScaledCase { "DecodedRecording", { 1280, 720 }, { 853, 480 }, true, true, true },
            ScaledCase {
                "DecodedQuarterRecording", { 3840, 2160 }, { 960, 540 }, false, true, true }),
        [](const auto& info) { return std::string(info.param.name); });

    TEST(FramePassImages, AFrameOfANewSizeGetsAnImageOfThatSize)
    {
        // The camera switched sizes: released buffers of the old size must not be refilled.
        DisplayImagePool pool;
        FocusTextStamp stamp;
        FrameMailbox mailbox;
        const std::string text = "Focus: Auto";
        for (const auto& [width, height] : { std::pair { 24, 12 }, std::pair { 96, 64 },
                 std::pair { 24, 12 }, std::pair { 96, 64 } }) {
            cv::Mat frame = random_frame(width, height, width);
            const QImage expected = plain_display(plain_annotated(frame, true, text));
            frame_pass(frame, true, text, false, pool, stamp, mailbox);
            EXPECT_TRUE(mailbox.take()->image == expected) << width << "x" << height;
        }
    }

    TEST(FramePassImages, RejectsFramesThatAreNotBgr)
    {
        DisplayImagePool pool;
        FocusTextStamp stamp;
        FrameMailbox mailbox;
        cv::Mat gray(10, 10, CV_8UC1, cv::Scalar(0));
        cv::Mat empty;
        EXPECT_THROW(
            frame_pass(gray, false, "x", false, pool, stamp, mailbox), std::invalid_argument);
        EXPECT_THROW(
            frame_pass(empty, true, "x", false, pool, stamp, mailbox), std::invalid_argument);
    }

    // One stamp kept across frames whose text and size change, as the frame loop keeps it: each
    // frame must carry exactly the pixels OpenCV draws for its own text, in BGR or RGB32, however
    // the image cuts the text (sizes narrower or lower than the text, one pixel wide).
    TEST(FocusTextStamp, PaintsWhatDrawingTheTextWouldAsTextAndSizeChange)
    {
        struct Step {
            cv::Size size;
            const char* text;
        };
        const Step steps[] = {
            { { 640, 480 }, "Focus: 1023 (0-1023)" },
            { { 640, 480 }, "Focus: 1023 (0-1023)" }, // unchanged: painted from the runs
            { { 640, 480 }, "Focus: 5 (0-1023)" },
            { { 640, 480 }, "Focus: Auto (0-1023)" },
            { { 120, 480 }, "Focus: Auto (0-1023)" }, // cut on the right
            { { 640, 34 }, "Focus: Auto (0-1023)" }, // cut below the baseline
            { { 640, 24 }, "Focus: Auto (0-1023)" }, // cut through the letters
            { { 1, 1 }, "Focus: Auto (0-1023)" },
            { { 3840, 2160 }, "Focus: -36000 (-36000-36000)" },
            { { 3840, 2160 }, "" },
            { { 200, 60 }, "Focus: 250 (0-250) jgpqy" }, // strokes below the baseline
            // The recorded frame's size and a scaled preview's, in turn, with one text.
            { { 1280, 720 }, "Focus: 7 (0-255)" },
            { { 640, 360 }, "Focus: 7 (0-255)" },
            { { 1280, 720 }, "Focus: 7 (0-255)" },
            { { 40, 22 }, "Focus: 7 (0-255)" },
            { { 1280, 720 }, "Focus: 7 (0-255)" },
            { { 640, 360 }, "Focus: 8 (0-255)" },
        };
        FocusTextStamp stamp;
        int seed = 1;
        for (const Step& step : steps) {
            for (const int type : { CV_8UC3, CV_8UC4 }) {
                cv::Mat frame(step.size, type);
                cv::RNG(seed++).fill(frame, cv::RNG::UNIFORM, 0, 256);
                cv::Mat expected = frame.clone();
                cv::putText(expected, step.text, cv::Point(10, 30), cv::FONT_HERSHEY_SIMPLEX, 0.8,
                    cv::Scalar(0, 255, 0, 255), 2);
                stamp.draw(frame, step.text);
                EXPECT_TRUE(same_mats(frame, expected))
                    << step.size << " \"" << step.text << "\" channels " << CV_MAT_CN(type);
            }
        }
        cv::Mat grey(48, 64, CV_8UC1);
        EXPECT_THROW(stamp.draw(grey, "Focus: 1"), std::invalid_argument);
    }

}
}
