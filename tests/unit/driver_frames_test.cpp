// The frame headers a capture on the driver's own buffers lays over them: the shapes OpenCV gives
// frames it does not convert, and the frames it cannot hand out.
#include "camera/camera_modes.h"
#include "camera/driver_frames.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace varnolde {
namespace {

    // YUYV takes two bytes a pixel, so a full frame is 4,147,200 bytes.
    constexpr std::size_t yuyv_1080p = 1920 * 1080 * 2;

    // `bytesused` is what the driver filled and `length` is the buffer's whole size; a frame may
    // be smaller than its buffer but never larger. An empty `shape` means the frame is refused.
    struct ShapeCase {
        const char* name;
        std::uint32_t fourcc;
        cv::Size size;
        std::size_t bytesused;
        std::size_t length;
        std::optional<DriverFrameShape> shape;
    };

    class DriverFrameShapeTest : public testing::TestWithParam<ShapeCase> { };

    TEST_P(DriverFrameShapeTest, HeaderOverTheBuffer)
    {
        const ShapeCase& c = GetParam();
        const auto shape = driver_frame_shape(c.fourcc, c.size, c.bytesused, c.length);
        // Must stop the test on a mismatch, since the fields below are read from both optionals.
        // When both are empty the refusal was expected and there is nothing more to compare.
        ASSERT_EQ(shape.has_value(), c.shape.has_value());
        if (!shape)
            return;
        // cv::Size holds width first and the shape holds rows first, so { 1920, 1080 } becomes
        // 1080 rows and 1920 columns.
        EXPECT_EQ(shape->rows, c.shape->rows);
        EXPECT_EQ(shape->cols, c.shape->cols);
        EXPECT_EQ(shape->type, c.shape->type);
    }

    // Raw frames need all their bytes: one pixel short, 2 bytes, is refused. JPEG data has no
    // fixed size, so it becomes a single row of `bytesused` bytes whatever the picture's size,
    // with 4 bytes as the least accepted. 614,401 bytes in a buffer of 614,400 are refused before
    // any header could reach past its end. The NV12 row has a full frame's bytes and is refused
    // for its format alone.
    INSTANTIATE_TEST_SUITE_P(Frames, DriverFrameShapeTest,
        testing::Values(ShapeCase { "yuyv_whole", fourcc_of("YUYV"), { 1920, 1080 }, yuyv_1080p,
                            yuyv_1080p, DriverFrameShape { 1080, 1920, CV_8UC2 } },
            // A driver may pad its buffers to whole pages.
            ShapeCase { "yuyv_in_a_larger_buffer", fourcc_of("YUYV"), { 640, 480 }, 640 * 480 * 2,
                640 * 480 * 2 + 4096, DriverFrameShape { 480, 640, CV_8UC2 } },
            ShapeCase { "yuyv_short", fourcc_of("YUYV"), { 1920, 1080 }, yuyv_1080p - 2, yuyv_1080p,
                std::nullopt },
            ShapeCase {
                "yuyv_empty", fourcc_of("YUYV"), { 1920, 1080 }, 0, yuyv_1080p, std::nullopt },
            ShapeCase { "jpeg_bytes_used", fourcc_of("MJPG"), { 1920, 1080 }, 944814, yuyv_1080p,
                DriverFrameShape { 1, 944814, CV_8UC1 } },
            ShapeCase { "jpeg_smallest", fourcc_of("MJPG"), { 1920, 1080 }, 4, yuyv_1080p,
                DriverFrameShape { 1, 4, CV_8UC1 } },
            ShapeCase {
                "jpeg_too_short", fourcc_of("MJPG"), { 1920, 1080 }, 3, yuyv_1080p, std::nullopt },
            ShapeCase {
                "jpeg_empty", fourcc_of("MJPG"), { 1920, 1080 }, 0, yuyv_1080p, std::nullopt },
            ShapeCase { "more_than_the_buffer", fourcc_of("MJPG"), { 640, 480 }, 640 * 480 * 2 + 1,
                640 * 480 * 2, std::nullopt },
            ShapeCase { "no_size", fourcc_of("YUYV"), { 0, 0 }, 16, 16, std::nullopt },
            ShapeCase {
                "h264", fourcc_of("H264"), { 1920, 1080 }, 50000, yuyv_1080p, std::nullopt },
            ShapeCase { "nv12", fourcc_of("NV12"), { 1920, 1080 }, 1920 * 1080 * 3 / 2, yuyv_1080p,
                std::nullopt }),
        [](const auto& info) { return std::string(info.param.name); });

    TEST(DriverFrames, CarriesTheFormatsTheLoopReadsUnconverted)
    {
        // Agrees with the shape table: the two formats accepted here are the ones that get a
        // header there, and H264 and NV12 are refused in both.
        EXPECT_TRUE(driver_buffers_carry(fourcc_of("YUYV")));
        EXPECT_TRUE(driver_buffers_carry(fourcc_of("MJPG")));
        EXPECT_FALSE(driver_buffers_carry(fourcc_of("H264")));
        EXPECT_FALSE(driver_buffers_carry(fourcc_of("NV12")));
        EXPECT_FALSE(driver_buffers_carry(fourcc_of("BGR3")));
        EXPECT_FALSE(driver_buffers_carry(0));
    }

}
}
