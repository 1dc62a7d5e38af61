#include "preview/jpeg_frames.h"

#include "preview/avx2_bytes.h"
#include "preview/frame_pass.h"

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>

namespace varnolde {

bool is_jpeg_bytes(const cv::Mat& frame)
{
    return frame.rows == 1 && frame.type() == CV_8UC1 && frame.cols >= 4 && frame.isContinuous();
}

namespace {

    // libjpeg reports a fatal error by calling error_exit, which must not return: it jumps back to
    // the decode step that set `jump`. Warnings (a frame cut short) are not errors; they are
    // dropped, as the program writes nothing to the console.
    struct ErrorManager {
        jpeg_error_mgr base;
        std::jmp_buf jump;
    };

    [[noreturn]] void error_exit(j_common_ptr info)
    {
        std::longjmp(reinterpret_cast<ErrorManager*>(info->err)->jump, 1);
    }

    void output_message(j_common_ptr) { }

    constexpr int max_rows_per_read = 16;

    // Writes one row of 4-byte pixels into `dst` from its end.
    void mirror_row(const std::uint32_t* src, std::uint32_t* dst, int width);

#ifdef VARNOLDE_X86
    __attribute__((target("avx2"))) void mirror_row_avx2(
        const std::uint32_t* src, std::uint32_t* dst, int width)
    {
        const __m256i reverse = _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0);
        int x = 0;
        for (; x + 8 <= width; x += 8) {
            const __m256i pixels = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + x));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + width - 8 - x),
                _mm256_permutevar8x32_epi32(pixels, reverse));
        }
        for (; x < width; ++x)
            dst[width - 1 - x] = src[x];
    }
#endif

    void mirror_row(const std::uint32_t* src, std::uint32_t* dst, int width)
    {
#ifdef VARNOLDE_X86
        if (avx2::has_avx2()) {
            mirror_row_avx2(src, dst, width);
            return;
        }
#endif
        for (int x = 0; x < width; ++x)
            dst[width - 1 - x] = src[x];
    }

}

struct JpegFrameDecoder::State {
    jpeg_decompress_struct info {};
    ErrorManager errors {};
    std::vector<std::uint32_t> strip; // rows decoded before they are mirrored into the image
};

JpegFrameDecoder::JpegFrameDecoder()
    : state_(std::make_unique<State>())
{
    state_->info.err = jpeg_std_error(&state_->errors.base);
    state_->errors.base.error_exit = error_exit;
    state_->errors.base.output_message = output_message;
    jpeg_create_decompress(&state_->info);
}

JpegFrameDecoder::~JpegFrameDecoder() { jpeg_destroy_decompress(&state_->info); }

namespace {

    // The steps that libjpeg may leave by its error jump hold no object with a destructor.

    // Reads the header and starts the decode into 4-byte BGRX pixels; false on a damaged frame.
    bool start_decode(jpeg_decompress_struct& info, ErrorManager& errors, const unsigned char* data,
        std::size_t length)
    {
        if (setjmp(errors.jump)) {
            jpeg_abort_decompress(&info);
            return false;
        }
        jpeg_mem_src(&info, data, static_cast<unsigned long>(length));
        if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) {
            jpeg_abort_decompress(&info);
            return false;
        }
        info.out_color_space = JCS_EXT_BGRX;
        jpeg_start_decompress(&info);
        if (info.output_components != 4 || info.output_width == 0 || info.output_height == 0
            || info.rec_outbuf_height > max_rows_per_read) {
            jpeg_abort_decompress(&info);
            return false;
        }
        return true;
    }

    // Decodes the rows into `bits` (rows `stride` bytes apart), mirrored through `strip` (room for
    // max_rows_per_read rows) when asked; false on a damaged frame.
    bool decode_rows(jpeg_decompress_struct& info, ErrorManager& errors, std::uint8_t* bits,
        std::size_t stride, bool mirror, std::uint32_t* strip)
    {
        if (setjmp(errors.jump)) {
            jpeg_abort_decompress(&info);
            return false;
        }
        const int width = static_cast<int>(info.output_width);
        JSAMPROW rows[max_rows_per_read];
        while (info.output_scanline < info.output_height) {
            const JDIMENSION first = info.output_scanline;
            const int count = std::min<int>(max_rows_per_read, int(info.output_height - first));
            for (int i = 0; i < count; ++i)
                rows[i] = mirror ? reinterpret_cast<JSAMPROW>(strip + std::size_t(i) * width)
                                 : bits + stride * (first + i);
            const JDIMENSION read = jpeg_read_scanlines(&info, rows, JDIMENSION(count));
            if (read == 0) {
                jpeg_abort_decompress(&info);
                return false;
            }
            if (mirror)
                for (JDIMENSION i = 0; i < read; ++i)
                    mirror_row(strip + std::size_t(i) * width,
                        reinterpret_cast<std::uint32_t*>(bits + stride * (first + i)), width);
        }
        jpeg_finish_decompress(&info);
        return true;
    }

}

QImage JpegFrameDecoder::decode(const cv::Mat& jpeg, bool mirror, DisplayImagePool& pool)
{
    if (!is_jpeg_bytes(jpeg))
        return {};
    State& s = *state_;
    if (!start_decode(s.info, s.errors, jpeg.ptr<unsigned char>(), jpeg.total()))
        return {};
    QImage image;
    try {
        image = pool.acquire(QSize(int(s.info.output_width), int(s.info.output_height)));
        if (mirror)
            s.strip.resize(std::size_t(max_rows_per_read) * s.info.output_width);
    } catch (...) {
        jpeg_abort_decompress(&s.info);
        throw;
    }
    if (!decode_rows(s.info, s.errors, image.bits(), std::size_t(image.bytesPerLine()), mirror,
            s.strip.data()))
        return {};
    return image;
}

}
