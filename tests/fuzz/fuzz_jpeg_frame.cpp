// A camera's MJPEG frame: any bytes a device or a flaky USB link can deliver. The first byte picks
// mirroring, whether the frame is decoded in two parts, whether the camera's mode is the size the
// frame's header claims or another one, and whether the frame is shown smaller than it is (and
// how much smaller); the rest is the frame. A frame whose header claims another size than the
// mode, however large, must be refused before anything is sized from it. Where the decoder turns
// the planes into pixels itself and the frame decodes in one part, the pixels must be those
// libjpeg-turbo gives for the same bytes, and the kept luma that of the measured part. A frame
// shown smaller comes at the shown size, its measured part's luma at full resolution.
#include "controls/sharpness.h"
#include "imaging/area_scale.h"
#include "imaging/jpeg_frames.h"
#include "preview/frame_pass.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <jpeglib.h>

namespace {

struct Jump {
    jpeg_error_mgr base;
    std::jmp_buf jump;
};

[[noreturn]] void jump_back(j_common_ptr info)
{
    std::longjmp(reinterpret_cast<Jump*>(info->err)->jump, 1);
}

void quiet(j_common_ptr) { }

// libjpeg-turbo's own decode into `space`, or an empty matrix where it fails.
cv::Mat own_decode(const std::uint8_t* data, std::size_t size, J_COLOR_SPACE space, int channels)
{
    jpeg_decompress_struct info {};
    Jump errors {};
    info.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = jump_back;
    errors.base.output_message = quiet;
    jpeg_create_decompress(&info);
    static cv::Mat out; // outside the jump's reach
    out.release();
    if (setjmp(errors.jump)) {
        jpeg_destroy_decompress(&info);
        return cv::Mat();
    }
    jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
    jpeg_read_header(&info, TRUE);
    info.out_color_space = space;
    jpeg_start_decompress(&info);
    if (std::size_t(info.output_width) * info.output_height > 4'000'000) {
        jpeg_destroy_decompress(&info);
        return cv::Mat();
    }
    out.create(int(info.output_height), int(info.output_width), CV_8UC(channels));
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = out.ptr(int(info.output_scanline));
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_destroy_decompress(&info);
    return out.clone();
}

// The size the frame's header claims, read without decoding anything; empty where the header
// does not read.
cv::Size header_size(const std::uint8_t* data, std::size_t size)
{
    jpeg_decompress_struct info {};
    Jump errors {};
    info.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = jump_back;
    errors.base.output_message = quiet;
    jpeg_create_decompress(&info);
    static cv::Size claimed; // outside the jump's reach
    claimed = {};
    if (setjmp(errors.jump)) {
        jpeg_destroy_decompress(&info);
        return {};
    }
    jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
    if (jpeg_read_header(&info, TRUE) == JPEG_HEADER_OK)
        claimed = cv::Size(int(info.image_width), int(info.image_height));
    jpeg_destroy_decompress(&info);
    return claimed;
}

}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 5)
        return 0;
    const bool mirror = data[0] & 1;
    const bool two_parts = data[0] & 2;
    const bool mode_is_the_header = !(data[0] & 4);
    const bool shown_smaller = data[0] & 8;
    const cv::Mat jpeg
        = cv::Mat(1, int(size - 1), CV_8UC1, const_cast<std::uint8_t*>(data + 1)).clone();
    varnolde::JpegFrameDecoder decoder(two_parts ? 1 : std::numeric_limits<std::size_t>::max());
    varnolde::DisplayImagePool pool;
    const cv::Size claimed = header_size(jpeg.data, jpeg.total());
    // Frames the size of a camera's are decoded; a larger claim only costs the fuzzer time where
    // it is the mode, and is a damaged frame where it is not.
    if (!mode_is_the_header || claimed.empty() || claimed.area() > 4'000'000) {
        const cv::Size mode
            = claimed == cv::Size(1920, 1080) ? cv::Size(1280, 720) : cv::Size(1920, 1080);
        decoder.expect_size(mode);
        if (!decoder.decode(jpeg, mirror, pool).isNull())
            std::abort();
        return 0;
    }
    const cv::Mat header_only = own_decode(jpeg.data, jpeg.total(), JCS_GRAYSCALE, 1);
    if (header_only.empty())
        return 0;
    decoder.expect_size(claimed);
    if (shown_smaller) {
        // Shown at 1/16 to 15/16 of the frame's size (libjpeg's own scales, the half and the
        // other rows of the sweep), never below a pixel; a window shows a frame smaller than it
        // is both ways.
        const int sixteenths = 1 + (data[0] >> 4) % 15;
        const QSize shown(std::max(1, claimed.width * sixteenths / 16),
            std::max(1, claimed.height * sixteenths / 16));
        if (shown.width() >= claimed.width || shown.height() >= claimed.height)
            return 0;
        const QImage scaled = decoder.decode_scaled(jpeg, mirror, shown, pool, {});
        if (scaled.isNull())
            return 0;
        if (scaled.size() != shown)
            std::abort();
        const cv::Mat luma = decoder.centre_luma();
        if (!luma.empty() && luma.size() != varnolde::sharpness_region(claimed).size())
            std::abort();
        return 0;
    }
    QImage image = decoder.decode(jpeg, mirror, pool);
    if (image.isNull() || two_parts)
        return 0;
    const cv::Mat luma = decoder.centre_luma();
    if (luma.empty())
        return 0;
    cv::Mat expected = own_decode(jpeg.data, jpeg.total(), JCS_EXT_BGRX, 4);
    if (expected.size() != cv::Size(image.width(), image.height()))
        std::abort();
    cv::Mat grey = header_only;
    if (mirror) {
        cv::flip(expected, expected, 1);
        cv::flip(grey, grey, 1);
    }
    if (cv::norm(varnolde::display_pixels(image), expected, cv::NORM_INF) != 0.0)
        std::abort();
    cv::Mat place = grey(varnolde::sharpness_region(grey.size()));
    if (mirror)
        cv::flip(place, place, 1);
    if (cv::norm(luma, place, cv::NORM_INF) != 0.0)
        std::abort();
    return 0;
}
