#include "imaging/jpeg_frames.h"

#include "controls/sharpness.h"
#include "imaging/area_scale.h"
#include "imaging/avx2_bytes.h"
#include "imaging/focus_aids.h"
#include "imaging/jpeg_rows.h"
#include "preview/frame_pass.h"

#include <algorithm>
#include <condition_variable>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <numeric>
#include <optional>
#include <system_error>
#include <thread>

#include <jerror.h>
#include <jpeglib.h>

#ifdef __linux__
#include <pthread.h>
#endif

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

namespace {

    // The compressed bytes of one decode, in up to two pieces read one after the other: the lower
    // part of a frame split at a restart marker reads a header of its own and then the frame's
    // bytes from the marker on, without a copy of them. Data that ends early ends the frame there,
    // as libjpeg's own memory source does (its missing part grey).
    struct PieceSource {
        jpeg_source_mgr base;
        const JOCTET* then = nullptr;
        std::size_t then_size = 0;
    };

    void init_source(j_decompress_ptr) { }
    void term_source(j_decompress_ptr) { }

    boolean fill_input_buffer(j_decompress_ptr info)
    {
        auto& source = *reinterpret_cast<PieceSource*>(info->src);
        // libjpeg reads at least one byte of what this gives.
        if (source.then && source.then_size > 0) {
            source.base.next_input_byte = source.then;
            source.base.bytes_in_buffer = source.then_size;
            source.then = nullptr;
            return TRUE;
        }
        static const JOCTET end_of_image[] = { 0xFF, JPEG_EOI };
        WARNMS(info, JWRN_JPEG_EOF);
        source.base.next_input_byte = end_of_image;
        source.base.bytes_in_buffer = sizeof end_of_image;
        return TRUE;
    }

    void skip_input_data(j_decompress_ptr info, long count)
    {
        jpeg_source_mgr& source = *info->src;
        if (count <= 0)
            return;
        while (static_cast<std::size_t>(count) > source.bytes_in_buffer) {
            count -= static_cast<long>(source.bytes_in_buffer);
            fill_input_buffer(info);
        }
        source.next_input_byte += count;
        source.bytes_in_buffer -= static_cast<std::size_t>(count);
    }

    // The planes of a frame decoded without libjpeg's upsampling and colour conversion, a row of
    // blocks at a time: two rows of luma blocks and three of chroma blocks in turn, so that the
    // sweep over 4:2:0 rows can read the chroma rows above and below them. Chroma rows have room
    // for a copy of their edge samples on each side.
    struct PlaneBuffers {
        static constexpr int margin = 32;
        std::vector<std::uint8_t> memory;
        JSAMPROW luma[2][2 * DCTSIZE] {};
        JSAMPROW cb[3][DCTSIZE] {};
        JSAMPROW cr[3][DCTSIZE] {};

        // May throw, so it is called before a decode starts.
        void prepare(const jpeg_decompress_struct& info)
        {
            auto rounded = [](std::size_t bytes) { return (bytes + 63) / 64 * 64; };
            const int luma_rows = info.max_v_samp_factor * DCTSIZE;
            const std::size_t luma_stride
                = rounded(std::size_t(info.comp_info[0].width_in_blocks) * DCTSIZE);
            const std::size_t chroma_stride
                = rounded(std::size_t(info.comp_info[1].width_in_blocks) * DCTSIZE) + 2 * margin;
            memory.resize(2 * luma_rows * luma_stride + 2 * 3 * DCTSIZE * chroma_stride + 64);
            std::uint8_t* at = memory.data();
            at += (64 - reinterpret_cast<std::uintptr_t>(at) % 64) % 64;
            for (auto& group : luma)
                for (int row = 0; row < luma_rows; ++row, at += luma_stride)
                    group[row] = at;
            for (auto* plane : { cb, cr })
                for (int group = 0; group < 3; ++group)
                    for (int row = 0; row < DCTSIZE; ++row, at += chroma_stride)
                        plane[group][row] = at + margin;
        }
    };

    // One libjpeg decompressor with its error jump, its source, its mirror row buffer and its
    // planes.
    struct Decompressor {
        jpeg_decompress_struct info {};
        ErrorManager errors {};
        PieceSource source {};
        std::vector<std::uint32_t> strip; // rows decoded before they are mirrored into the image
        PlaneBuffers planes;

        Decompressor()
        {
            info.err = jpeg_std_error(&errors.base);
            errors.base.error_exit = error_exit;
            errors.base.output_message = output_message;
            jpeg_create_decompress(&info);
            source.base.init_source = init_source;
            source.base.fill_input_buffer = fill_input_buffer;
            source.base.skip_input_data = skip_input_data;
            source.base.resync_to_restart = jpeg_resync_to_restart;
            source.base.term_source = term_source;
            info.src = &source.base;
        }
        ~Decompressor() { jpeg_destroy_decompress(&info); }
        Decompressor(const Decompressor&) = delete;
        Decompressor& operator=(const Decompressor&) = delete;

        void set_input(const std::uint8_t* bytes, std::size_t size,
            const std::uint8_t* then = nullptr, std::size_t then_size = 0)
        {
            source.base.next_input_byte = bytes;
            source.base.bytes_in_buffer = size;
            source.then = then;
            source.then_size = then_size;
        }

        // Room for max_rows_per_read rows of `width` pixels; may throw, so it is called before a
        // decode starts.
        void make_strip(std::size_t width) { strip.resize(max_rows_per_read * width); }
    };

    // The steps that libjpeg may leave by its error jump hold no object with a destructor.

    // The chroma sampling of a frame that our own sweep turns into pixels: YCbCr in three
    // components, the chroma planes at one sample per block and the luma at one, two across or
    // two by two. Others (grey, 4:1:1, 4:4:0, ...) and frames too narrow for the sweep's edges
    // are left to libjpeg's own conversion.
    std::optional<ChromaSampling> plane_sampling(const jpeg_decompress_struct& info)
    {
        if (info.num_components != 3 || info.jpeg_color_space != JCS_YCbCr || info.image_width < 16)
            return std::nullopt;
        for (int c = 1; c < 3; ++c)
            if (info.comp_info[c].h_samp_factor != 1 || info.comp_info[c].v_samp_factor != 1)
                return std::nullopt;
        const jpeg_component_info& luma = info.comp_info[0];
        if (luma.h_samp_factor == 1 && luma.v_samp_factor == 1)
            return ChromaSampling::h1v1;
        if (luma.h_samp_factor == 2 && luma.v_samp_factor == 1)
            return ChromaSampling::h2v1;
        if (luma.h_samp_factor == 2 && luma.v_samp_factor == 2)
            return ChromaSampling::h2v2;
        return std::nullopt;
    }

    // How a decode makes its rows: from the planes by our sweep, or libjpeg's own BGRX pixels.
    struct Mode {
        bool planes = false;
        ChromaSampling sampling = ChromaSampling::h1v1;
        // libjpeg's own scaling: the decode is this many times smaller each way.
        int denominator = 1;
    };

    // The largest scaling of libjpeg's own (1/2, 1/4, 1/8) whose picture is still no smaller than
    // `shown` either way, or 1.
    int denominator_for(const jpeg_decompress_struct& info, cv::Size shown)
    {
        for (const int d : { 8, 4, 2 }) {
            const auto scaled
                = [d](JDIMENSION side) { return int((side + JDIMENSION(d) - 1) / d); };
            if (scaled(info.image_width) >= shown.width
                && scaled(info.image_height) >= shown.height)
                return d;
        }
        return 1;
    }

    // Reads the header and starts the decode, into planes where `planes_allowed` and the frame
    // suits them, else into 4-byte BGRX pixels; false on a damaged frame. A frame whose header
    // claims another size than `expected` (when given) is damaged: nothing is sized from it. With a
    // `shown` size, the decode is scaled by libjpeg itself as far as it stays no smaller than that
    // (into BGRX pixels).
    bool start_decode(Decompressor& d, bool planes_allowed, Mode& mode, cv::Size expected = {},
        cv::Size shown = {})
    {
        jpeg_decompress_struct& info = d.info;
        if (setjmp(d.errors.jump)) {
            jpeg_abort_decompress(&info);
            return false;
        }
        if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) {
            jpeg_abort_decompress(&info);
            return false;
        }
        if (!expected.empty()
            && (info.image_width != JDIMENSION(expected.width)
                || info.image_height != JDIMENSION(expected.height))) {
            jpeg_abort_decompress(&info);
            return false;
        }
        mode = {};
        mode.denominator = shown.empty() ? 1 : denominator_for(info, shown);
        info.scale_num = 1;
        info.scale_denom = unsigned(mode.denominator);
        if (const auto sampling
            = planes_allowed && mode.denominator == 1 ? plane_sampling(info) : std::nullopt) {
            mode = { true, *sampling };
            info.raw_data_out = TRUE;
        } else {
            info.out_color_space = JCS_EXT_BGRX;
        }
        jpeg_start_decompress(&info);
        const bool usable = mode.planes
            ? info.output_width == info.image_width && info.output_height == info.image_height
            : info.output_components == 4 && info.rec_outbuf_height <= max_rows_per_read
                && (mode.denominator > 1
                    || (info.output_width == info.image_width
                        && info.output_height == info.image_height));
        if (!usable || info.output_width == 0 || info.output_height == 0) {
            jpeg_abort_decompress(&info);
            return false;
        }
        return true;
    }

    // Skips the first `skip` rows, then decodes the rows up to `end` into `bits` (the decode's
    // first row, rows `stride` bytes apart), mirrored through the strip when asked; the decode is
    // then finished, or abandoned when rows are left. False on a damaged frame.
    // With `scaled`, the rows go to it instead, a strip at a time.
    bool decode_rows(Decompressor& d, std::uint8_t* bits, std::size_t stride, bool mirror,
        JDIMENSION skip, JDIMENSION end, ScaledSweep* scaled = nullptr)
    {
        jpeg_decompress_struct& info = d.info;
        if (setjmp(d.errors.jump)) {
            jpeg_abort_decompress(&info);
            return false;
        }
        if (skip > 0 && jpeg_skip_scanlines(&info, skip) != skip) {
            jpeg_abort_decompress(&info);
            return false;
        }
        const int width = static_cast<int>(info.output_width);
        std::uint32_t* const strip = d.strip.data();
        JSAMPROW rows[max_rows_per_read];
        while (info.output_scanline < end) {
            const JDIMENSION first = info.output_scanline;
            int count = std::min<int>(max_rows_per_read, int(end - first));
            // A read never goes past the end of the scaled sweep's strip.
            if (scaled)
                count = std::min(count, scaled->strip_rows() - int(first) % scaled->strip_rows());
            auto row_of = [&](JDIMENSION y) {
                return scaled ? scaled->row(int(y))
                              : reinterpret_cast<std::uint32_t*>(bits + stride * y);
            };
            for (int i = 0; i < count; ++i)
                rows[i] = mirror ? reinterpret_cast<JSAMPROW>(strip + std::size_t(i) * width)
                                 : reinterpret_cast<JSAMPROW>(row_of(first + JDIMENSION(i)));
            const JDIMENSION read = jpeg_read_scanlines(&info, rows, JDIMENSION(count));
            if (read == 0) {
                jpeg_abort_decompress(&info);
                return false;
            }
            for (JDIMENSION i = 0; i < read; ++i) {
                if (mirror)
                    mirror_row(strip + std::size_t(i) * width, row_of(first + i), width);
                if (scaled)
                    scaled->done(int(first + i));
            }
        }
        if (info.output_scanline == info.output_height)
            jpeg_finish_decompress(&info);
        else
            jpeg_abort_decompress(&info);
        return true;
    }

    // Where a decode's rows go: `bits` is the frame's first row and the decode's row 0 is the
    // frame's row `first_row`. The luma of the frame's rows inside `luma_region` (the frame's
    // place of the sharpness measure, mirrored when the image is) is copied into `luma`.
    struct RowTarget {
        std::uint8_t* bits;
        std::size_t stride;
        bool mirror;
        bool stream;
        JDIMENSION first_row;
        cv::Mat* luma;
        cv::Rect luma_region;
        // Paints peaking on the rows as they are written (a frame decoded in one part).
        PeakingSweep* peaking = nullptr;
        // Takes the rows instead of the image, to scale them down (a frame decoded in one part).
        ScaledSweep* scaled = nullptr;
    };

    // Where a row of blocks goes in the planes: 4:2:0 keeps two rows of luma blocks and three of
    // chroma blocks in turn; otherwise each row of blocks is swept once read, and the next one
    // takes its place while it is still in the cache.
    struct Slots {
        int luma;
        int chroma;
    };

    Slots slots_of(JDIMENSION group, ChromaSampling sampling)
    {
        if (sampling != ChromaSampling::h2v2)
            return { 0, 0 };
        return { int(group % 2), int(group % 3) };
    }

    // Reads the next row of blocks (`group`) into its place in the planes, and copies the chroma
    // rows' edge samples beside them. False when libjpeg gives no rows.
    bool read_group(Decompressor& d, ChromaSampling sampling, JDIMENSION group)
    {
        PlaneBuffers& p = d.planes;
        const Slots at = slots_of(group, sampling);
        JSAMPARRAY planes[3] = { p.luma[at.luma], p.cb[at.chroma], p.cr[at.chroma] };
        const auto rows = JDIMENSION(d.info.max_v_samp_factor * DCTSIZE);
        if (jpeg_read_raw_data(&d.info, planes, rows) != rows)
            return false;
        for (int c = 1; c < 3; ++c) {
            const auto n = std::ptrdiff_t(d.info.comp_info[c].downsampled_width);
            for (JSAMPROW row : (c == 1 ? p.cb : p.cr)[at.chroma]) {
                row[-1] = row[0];
                row[n] = row[n - 1];
            }
        }
        return true;
    }

    // Sweeps the rows of block row `group` below `end` into the image.
    void sweep_group(const Decompressor& d, ChromaSampling sampling, const RowTarget& target,
        JDIMENSION group, JDIMENSION end)
    {
        const PlaneBuffers& p = d.planes;
        const auto rows = JDIMENSION(d.info.max_v_samp_factor * DCTSIZE);
        const int width = int(d.info.output_width);
        const int chroma_rows = int(d.info.comp_info[1].downsampled_height);
        auto chroma = [&](JSAMPROW const(&plane)[3][DCTSIZE], int row) {
            return plane[slots_of(JDIMENSION(row / DCTSIZE), sampling).chroma][row % DCTSIZE];
        };
        const cv::Rect& region = target.luma_region;
        for (JDIMENSION y = group * rows; y < std::min(end, (group + 1) * rows); ++y) {
            const std::uint8_t* luma = p.luma[slots_of(group, sampling).luma][y - group * rows];
            PlaneRows planes { luma, nullptr, nullptr };
            if (sampling == ChromaSampling::h2v2) {
                const int near = int(y / 2);
                const int far
                    = y % 2 == 0 ? std::max(near - 1, 0) : std::min(near + 1, chroma_rows - 1);
                planes = { luma, chroma(p.cb, near), chroma(p.cr, near), chroma(p.cb, far),
                    chroma(p.cr, far) };
            } else {
                planes.cb = chroma(p.cb, int(y));
                planes.cr = chroma(p.cr, int(y));
            }
            const int frame_row = int(target.first_row + y);
            jpeg_row_to_rgb32(planes, sampling,
                target.scaled ? target.scaled->row(frame_row)
                              : reinterpret_cast<std::uint32_t*>(
                                  target.bits + target.stride * std::size_t(frame_row)),
                width, target.mirror, target.stream);
            if (target.luma && frame_row >= region.y && frame_row < region.y + region.height)
                std::memcpy(target.luma->ptr(frame_row - region.y), luma + region.x,
                    std::size_t(region.width));
            if (target.peaking && frame_row % 2 == 1)
                target.peaking->filled(frame_row + 1);
            if (target.scaled)
                target.scaled->done(frame_row);
        }
    }

    // Decodes the rows up to `end` from the planes into `target`, a row of blocks at a time while
    // it is in the cache; 4:2:0 rows are swept once the next row of blocks, which holds the chroma
    // row below them, has been read. The decode is then finished, or abandoned when rows are left.
    // False on a damaged frame.
    bool decode_planes(
        Decompressor& d, ChromaSampling sampling, const RowTarget& target, JDIMENSION end)
    {
        jpeg_decompress_struct& info = d.info;
        if (setjmp(d.errors.jump)) {
            jpeg_abort_decompress(&info);
            return false;
        }
        const auto rows = JDIMENSION(info.max_v_samp_factor * DCTSIZE);
        const JDIMENSION needed = (end + rows - 1) / rows;
        const JDIMENSION groups = (info.output_height + rows - 1) / rows;
        const bool wait_for_next = sampling == ChromaSampling::h2v2;
        for (JDIMENSION group = 0; group < needed; ++group) {
            if (!read_group(d, sampling, group)) {
                jpeg_abort_decompress(&info);
                return false;
            }
            if (!wait_for_next)
                sweep_group(d, sampling, target, group, end);
            else if (group > 0)
                sweep_group(d, sampling, target, group - 1, end);
        }
        if (wait_for_next && needed > 0) {
            if (needed < groups && !read_group(d, sampling, needed)) {
                jpeg_abort_decompress(&info);
                return false;
            }
            sweep_group(d, sampling, target, needed - 1, end);
        }
#ifdef VARNOLDE_X86
        if (target.stream)
            _mm_sfence(); // the streamed pixels are visible before the image is handed over
#endif
        if (info.output_scanline >= info.output_height)
            jpeg_finish_decompress(&info);
        else
            jpeg_abort_decompress(&info);
        return true;
    }

    // Where a frame split at a restart marker has its lower part start: the frame header (SOF)
    // whose height the lower part's own header changes, the first byte of compressed data, and
    // how many restart markers come before the lower part.
    struct RestartSplit {
        std::size_t frame_header;
        std::size_t data;
        std::size_t markers;
    };

    // The lower part of a frame, handed to the second thread.
    struct LowerPart {
        const std::uint8_t* jpeg;
        std::size_t size;
        JDIMENSION width;
        JDIMENSION height;
        JDIMENSION first_row;
        std::optional<RestartSplit> restart;
        std::uint8_t* bits; // the image's first row
        std::size_t stride;
        bool mirror;
        bool stream;
        cv::Mat* luma;
        cv::Rect luma_region;
    };

    std::size_t big_endian16(const std::uint8_t* p) { return std::size_t(p[0]) << 8 | p[1]; }

    // The frame header's offset and that of the first byte of compressed data, walking the
    // markers of a sequential (baseline or extended) JPEG up to its scan header; nullopt when
    // they do not walk cleanly.
    std::optional<std::pair<std::size_t, std::size_t>> header_layout(
        const std::uint8_t* jpeg, std::size_t size)
    {
        if (size < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) // SOI
            return std::nullopt;
        std::size_t frame_header = 0;
        for (std::size_t i = 2; i + 4 <= size;) {
            if (jpeg[i] != 0xFF)
                return std::nullopt;
            const std::uint8_t marker = jpeg[i + 1];
            if (marker == 0xFF) { // a fill byte before the marker
                ++i;
                continue;
            }
            const std::size_t length = big_endian16(jpeg + i + 2);
            if (length < 2 || i + 2 + length > size)
                return std::nullopt;
            if (marker == 0xC0 || marker == 0xC1)
                frame_header = i;
            else if (marker >= 0xC2 && marker <= 0xCF && marker != 0xC4 && marker != 0xCC)
                return std::nullopt; // not a sequential Huffman frame
            if (marker == 0xDA)
                return frame_header && length >= 2
                    ? std::optional(std::pair(frame_header, i + 2 + length))
                    : std::nullopt;
            i += 2 + length;
        }
        return std::nullopt;
    }

    // Where the lower part of a frame may start at a restart marker: at the start of a row of
    // blocks that is also the start of a restart interval, after a marker that ends a cycle of
    // eight (RST7), so that the lower part's own markers count from RST0 as a frame's do; the one
    // nearest the middle. Only for single-scan frames without vertical chroma subsampling (4:2:2,
    // as webcams send, and 4:4:4), whose rows need no rows of the upper part to be decoded.
    std::optional<std::pair<RestartSplit, JDIMENSION>> restart_split(
        const jpeg_decompress_struct& info, const std::uint8_t* jpeg, std::size_t size,
        std::optional<JDIMENSION> at_or_above = std::nullopt)
    {
        if (info.restart_interval == 0 || info.progressive_mode
            || info.comps_in_scan != info.num_components || info.max_v_samp_factor != 1)
            return std::nullopt;
        const auto layout = header_layout(jpeg, size);
        if (!layout)
            return std::nullopt;
        const std::size_t block_width = std::size_t(info.max_h_samp_factor) * DCTSIZE;
        const std::size_t per_row = (info.image_width + block_width - 1) / block_width;
        const std::size_t block_rows = (info.image_height + DCTSIZE - 1) / DCTSIZE;
        const std::size_t interval = info.restart_interval;
        const std::size_t step = std::lcm(8 * interval, per_row) / per_row;
        // Or the last such row of blocks at or above a row of pixels.
        const std::size_t split = at_or_above
            ? *at_or_above / DCTSIZE / step * step
            : std::max<std::size_t>(1, (block_rows / 2 + step / 2) / step) * step;
        if (split == 0 || split >= block_rows)
            return std::nullopt;
        return std::pair(RestartSplit { layout->first, layout->second, split * per_row / interval },
            JDIMENSION(split * DCTSIZE));
    }

    // The offset just after the `count`-th restart marker of the compressed data that starts at
    // `from`; nullopt when the scan ends before it or its markers are not numbered in turn.
    std::optional<std::size_t> after_restart_markers(
        const std::uint8_t* jpeg, std::size_t size, std::size_t from, std::size_t count)
    {
        std::size_t seen = 0;
        for (std::size_t i = from; i + 1 < size;) {
            const void* found = std::memchr(jpeg + i, 0xFF, size - 1 - i);
            if (!found)
                return std::nullopt;
            i = std::size_t(static_cast<const std::uint8_t*>(found) - jpeg);
            const std::uint8_t next = jpeg[i + 1];
            if (next == 0x00 || next == 0xFF) { // a stuffed data byte, or a fill byte
                i += next == 0x00 ? 2 : 1;
                continue;
            }
            if (next != JPEG_RST0 + seen % 8)
                return std::nullopt;
            i += 2;
            if (++seen == count)
                return i;
        }
        return std::nullopt;
    }

    // Decodes the lower part of a frame into its rows of the image: from its restart marker where
    // the frame has one there and its markers are in order, otherwise by reading through the
    // upper part. `header` holds the lower part's own header. False on a damaged frame.
    // `luma_kept` tells whether the lower part's luma went into the part's copy.
    bool decode_lower(Decompressor& d, std::vector<std::uint8_t>& header, const LowerPart& part,
        bool& at_marker, bool& luma_kept)
    {
        at_marker = false;
        luma_kept = false;
        Mode mode;
        if (part.restart) {
            const RestartSplit& split = *part.restart;
            const auto resume
                = after_restart_markers(part.jpeg, part.size, split.data, split.markers);
            if (resume) {
                header.assign(part.jpeg, part.jpeg + split.data);
                const JDIMENSION rows = part.height - part.first_row;
                header[split.frame_header + 5] = std::uint8_t(rows >> 8);
                header[split.frame_header + 6] = std::uint8_t(rows & 0xFF);
                d.set_input(header.data(), header.size(), part.jpeg + *resume, part.size - *resume);
                if (!start_decode(d, true, mode))
                    return false;
                if (d.info.output_width != part.width || d.info.output_height != rows) {
                    jpeg_abort_decompress(&d.info);
                    return false;
                }
                at_marker = true;
                if (mode.planes) {
                    try {
                        d.planes.prepare(d.info);
                    } catch (...) {
                        jpeg_abort_decompress(&d.info);
                        throw;
                    }
                    luma_kept = true;
                    const RowTarget target { part.bits, part.stride, part.mirror, part.stream,
                        part.first_row, part.luma, part.luma_region };
                    return decode_planes(d, mode.sampling, target, rows);
                }
                return decode_rows(
                    d, part.bits + part.stride * part.first_row, part.stride, part.mirror, 0, rows);
            }
        }
        d.set_input(part.jpeg, part.size);
        if (!start_decode(d, false, mode))
            return false;
        if (d.info.output_width != part.width || d.info.output_height != part.height) {
            jpeg_abort_decompress(&d.info);
            return false;
        }
        return decode_rows(d, part.bits, part.stride, part.mirror, part.first_row, part.height);
    }

    // The second thread: decodes the lower part of one frame at a time, handed over by `start` and
    // collected by `wait`, under `lock_`.
    class LowerPartThread {
    public:
        struct Result {
            bool decoded = false;
            bool at_marker = false;
            bool luma_kept = false;
        };

        LowerPartThread()
            : thread_([this] { run(); })
        {
        }

        ~LowerPartThread()
        {
            {
                std::scoped_lock guard(lock_);
                quit_ = true;
            }
            changed_.notify_all();
            thread_.join();
        }

        LowerPartThread(const LowerPartThread&) = delete;
        LowerPartThread& operator=(const LowerPartThread&) = delete;

        void start(const LowerPart& part)
        {
            {
                std::scoped_lock guard(lock_);
                part_ = part;
                result_.reset();
            }
            changed_.notify_all();
        }

        Result wait()
        {
            std::unique_lock guard(lock_);
            changed_.wait(guard, [this] { return result_.has_value(); });
            return *std::exchange(result_, std::nullopt);
        }

    private:
        void run()
        {
#ifdef __linux__
            pthread_setname_np(pthread_self(), "jpeg-decode");
#endif
            std::unique_lock guard(lock_);
            for (;;) {
                changed_.wait(guard, [this] { return quit_ || part_.has_value(); });
                if (quit_)
                    return;
                const LowerPart part = *part_;
                guard.unlock();
                Result result;
                try {
                    if (part.mirror)
                        decompressor_.make_strip(part.width);
                    result.decoded = decode_lower(
                        decompressor_, header_, part, result.at_marker, result.luma_kept);
                } catch (...) {
                    result.decoded = false; // no room for the strip or the header: a frame lost
                }
                guard.lock();
                part_.reset();
                result_ = result;
                changed_.notify_all();
            }
        }

        // Used by the thread alone.
        Decompressor decompressor_;
        std::vector<std::uint8_t> header_;

        std::mutex lock_;
        std::condition_variable changed_;
        std::optional<LowerPart> part_; // guarded by lock_: the part to decode
        std::optional<Result> result_; // guarded by lock_: the last part's result, until collected
        bool quit_ = false; // guarded by lock_
        std::thread thread_; // last: started once the members it uses are there
    };

}

struct JpegFrameDecoder::State {
    explicit State(std::size_t pixels)
        : split_pixels(pixels)
    {
    }

    // The second thread, started at the first large frame; null when it could not be started.
    LowerPartThread* lower_thread()
    {
        if (!lower && !lower_failed) {
            try {
                lower = std::make_unique<LowerPartThread>();
            } catch (const std::system_error&) {
                lower_failed = true; // no thread to be had: large frames decode in one part
            }
        }
        return lower.get();
    }

    const std::size_t split_pixels;
    Decompressor upper;
    // Decodes an area of a frame scaled by libjpeg at full resolution.
    Decompressor area;
    std::vector<std::uint8_t> area_row;
    std::vector<std::uint8_t> area_header;
    // The luma of the last frame's place of the sharpness measure, when `luma_kept`.
    cv::Mat luma;
    bool luma_kept = false;
    std::unique_ptr<LowerPartThread> lower;
    bool lower_failed = false;
};

JpegFrameDecoder::JpegFrameDecoder(std::size_t split_pixels)
    : state_(std::make_unique<State>(split_pixels))
{
}

JpegFrameDecoder::~JpegFrameDecoder() = default;

namespace {

    // The lower part of a large frame whose header `info` has read, or nullopt for a frame that
    // decodes in one part. Where the frame has no restart marker to start at, the lower part
    // reads the upper part's data before its own, so it is given the lower third.
    std::optional<LowerPart> lower_part_of(const jpeg_decompress_struct& info,
        const std::uint8_t* jpeg, std::size_t size, std::size_t split_pixels)
    {
        const JDIMENSION width = info.output_width;
        const JDIMENSION height = info.output_height;
        if (std::size_t(width) * height < split_pixels)
            return std::nullopt;
        LowerPart part { jpeg, size, width, height, 0, std::nullopt, nullptr, 0, false, false,
            nullptr, {} };
        if (const auto at_marker = restart_split(info, jpeg, size)) {
            part.restart = at_marker->first;
            part.first_row = at_marker->second;
        } else {
            const JDIMENSION block_rows = JDIMENSION(info.max_v_samp_factor) * DCTSIZE;
            part.first_row = height * 2 / 3 / block_rows * block_rows;
        }
        if (part.first_row == 0 || part.first_row >= height)
            return std::nullopt;
        return part;
    }

}

QImage JpegFrameDecoder::decode(
    const cv::Mat& jpeg, bool mirror, DisplayImagePool& pool, PeakingSweep* peaking)
{
    last_ = {};
    State& s = *state_;
    s.luma_kept = false;
    if (!is_jpeg_bytes(jpeg))
        return {};
    Decompressor& d = s.upper;
    const auto* bytes = jpeg.ptr<std::uint8_t>();
    d.set_input(bytes, jpeg.total());
    Mode mode;
    if (!start_decode(d, true, mode, expected_))
        return {};
    const int width = int(d.info.output_width);
    const int height = int(d.info.output_height);
    QImage image;
    std::optional<LowerPart> lower;
    LowerPartThread* thread = nullptr;
    // The luma is read where the display image's place of the measure shows it.
    cv::Rect luma_region = sharpness_region(cv::Size(width, height));
    if (mirror)
        luma_region.x = width - luma_region.x - luma_region.width;
    try {
        image = pool.acquire(QSize(width, height));
        if (mode.planes) {
            d.planes.prepare(d.info);
            s.luma.create(luma_region.size(), CV_8UC1);
        } else if (mirror) {
            d.make_strip(d.info.output_width);
        }
        lower = lower_part_of(d.info, bytes, jpeg.total(), s.split_pixels);
        if (lower)
            thread = s.lower_thread();
    } catch (...) {
        jpeg_abort_decompress(&d.info);
        throw;
    }
    const auto stride = std::size_t(image.bytesPerLine());
    // Peaking is painted by our own sweep of a frame decoded in one part, which keeps the luma
    // of the measured part itself; otherwise the pass paints the decoded image.
    PeakingSweep none;
    PeakingSweep& sweep = peaking ? *peaking : none;
    if (!mode.planes || thread)
        sweep.decline();
    sweep.start(cv::Mat(height, width, CV_8UC4, image.bits(), stride));
    // Rows that peaking paints after them are kept in the caches, never streamed past them.
    const RowTarget target { image.bits(), stride, mirror,
        !sweep.active() && stream_display_rows(image.bits(), stride, width, height), 0,
        mode.planes ? &s.luma : nullptr, luma_region, sweep.active() ? &sweep : nullptr };
    auto decode_upper = [&](JDIMENSION end) {
        return mode.planes ? decode_planes(d, mode.sampling, target, end)
                           : decode_rows(d, image.bits(), stride, mirror, 0, end);
    };
    if (!thread) {
        if (!decode_upper(d.info.output_height))
            return {};
        sweep.finish();
        last_ = { 1, false };
        s.luma_kept = mode.planes;
        return image;
    }
    lower->bits = image.bits();
    lower->stride = stride;
    lower->mirror = mirror;
    lower->stream = target.stream;
    lower->luma = target.luma;
    lower->luma_region = luma_region;
    thread->start(*lower);
    // Nothing between the start and the wait throws: the second thread writes into the image
    // (and the luma's lower rows) until the wait returns.
    const bool upper_decoded = decode_upper(lower->first_row);
    const LowerPartThread::Result lower_result = thread->wait();
    if (!upper_decoded || !lower_result.decoded)
        return {};
    last_ = { 2, lower_result.at_marker };
    s.luma_kept = mode.planes
        && (lower_result.luma_kept || luma_region.y + luma_region.height <= int(lower->first_row));
    return image;
}

cv::Size JpegFrameDecoder::frame_size(const cv::Mat& jpeg)
{
    if (!is_jpeg_bytes(jpeg))
        return {};
    Decompressor& d = state_->area;
    d.set_input(jpeg.ptr<std::uint8_t>(), jpeg.total());
    if (setjmp(d.errors.jump)) {
        jpeg_abort_decompress(&d.info);
        return {};
    }
    if (jpeg_read_header(&d.info, TRUE) != JPEG_HEADER_OK) {
        jpeg_abort_decompress(&d.info);
        return {};
    }
    const cv::Size size(int(d.info.image_width), int(d.info.image_height));
    jpeg_abort_decompress(&d.info);
    return size;
}

namespace {

    // Decodes `area` of the frame in `bytes` at full resolution into `out` (its grey values, or
    // its BGRX pixels), reading only the columns of blocks that hold it and skipping the rows
    // above it; false on a damaged frame. `row` is room for a decoded row.
    bool decode_area(Decompressor& d, const std::uint8_t* bytes, std::size_t size, cv::Rect area,
        bool grey, cv::Mat& out, std::vector<std::uint8_t>& row, std::vector<std::uint8_t>& header)
    {
        jpeg_decompress_struct& info = d.info;
        const int channels = grey ? 1 : 4;
        // The columns widen to whole blocks: at most 32 pixels on each side, besides the pixel
        // asked for on each side so that the area's own edge pixels are upsampled from their
        // neighbours, as in a decode of the whole frame.
        row.resize(std::size_t(area.width + 2 + 64) * std::size_t(channels));
        out.create(area.size(), grey ? CV_8UC1 : CV_8UC4);
        d.set_input(bytes, size);
        if (setjmp(d.errors.jump)) {
            jpeg_abort_decompress(&info);
            return false;
        }
        if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) {
            jpeg_abort_decompress(&info);
            return false;
        }
        // Where the frame has a restart marker at the start of a row of blocks above the area, the
        // decode starts there, with a header of its own, instead of reading every row above.
        int skip = area.y;
        if (area.y > 0) {
            if (const auto split = restart_split(info, bytes, size, JDIMENSION(area.y))) {
                const auto resume
                    = after_restart_markers(bytes, size, split->first.data, split->first.markers);
                if (resume && split->second <= JDIMENSION(area.y)) {
                    jpeg_abort_decompress(&info);
                    header.assign(bytes, bytes + split->first.data);
                    const JDIMENSION rows = info.image_height - split->second;
                    header[split->first.frame_header + 5] = std::uint8_t(rows >> 8);
                    header[split->first.frame_header + 6] = std::uint8_t(rows & 0xFF);
                    d.set_input(header.data(), header.size(), bytes + *resume, size - *resume);
                    if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) {
                        jpeg_abort_decompress(&info);
                        return false;
                    }
                    skip = area.y - int(split->second);
                    area.y = skip;
                }
            }
        }
        info.out_color_space = grey ? JCS_GRAYSCALE : JCS_EXT_BGRX;
        jpeg_start_decompress(&info);
        if (area.x < 0 || area.y < 0 || area.width <= 0 || area.height <= 0
            || JDIMENSION(area.x + area.width) > info.output_width
            || JDIMENSION(area.y + area.height) > info.output_height
            || info.output_components != channels) {
            jpeg_abort_decompress(&info);
            return false;
        }
        const int left = std::max(area.x - 1, 0);
        const int right = std::min(area.x + area.width + 1, int(info.output_width));
        auto x = JDIMENSION(left);
        auto width = JDIMENSION(right - left);
        jpeg_crop_scanline(&info, &x, &width);
        const auto shift = std::size_t(area.x) - x;
        if (std::size_t(width) * std::size_t(channels) > row.size()) {
            jpeg_abort_decompress(&info);
            return false;
        }
        if (skip > 0 && jpeg_skip_scanlines(&info, JDIMENSION(skip)) != JDIMENSION(skip)) {
            jpeg_abort_decompress(&info);
            return false;
        }
        for (int y = 0; y < area.height; ++y) {
            JSAMPROW at = row.data();
            if (jpeg_read_scanlines(&info, &at, 1) != 1) {
                jpeg_abort_decompress(&info);
                return false;
            }
            std::memcpy(out.ptr(y), row.data() + shift * std::size_t(channels),
                std::size_t(area.width) * std::size_t(channels));
        }
        jpeg_abort_decompress(&info);
        return true;
    }

}

QImage JpegFrameDecoder::decode_scaled(const cv::Mat& jpeg, bool mirror, QSize shown,
    DisplayImagePool& pool, const ScaledSweepAids& aids)
{
    last_ = {};
    State& s = *state_;
    s.luma_kept = false;
    if (!is_jpeg_bytes(jpeg) || shown.isEmpty())
        return {};
    Decompressor& d = s.upper;
    const auto* bytes = jpeg.ptr<std::uint8_t>();
    d.set_input(bytes, jpeg.total());
    // libjpeg's own scaling leaves no full-resolution rows for peaking or the recorded frame.
    const bool own_scaling = aids.peaking == 0 && !aids.recorded;
    Mode mode;
    if (!start_decode(d, true, mode, expected_,
            own_scaling ? cv::Size(shown.width(), shown.height()) : cv::Size()))
        return {};
    const cv::Size frame(int(d.info.image_width), int(d.info.image_height));
    const cv::Size decoded(int(d.info.output_width), int(d.info.output_height));
    if (shown.width() > decoded.width || shown.height() > decoded.height) {
        // A size for a larger frame than this one: the frame at its own size.
        jpeg_abort_decompress(&d.info);
        return decode(jpeg, mirror, pool);
    }
    cv::Rect luma_region = sharpness_region(frame);
    if (mirror)
        luma_region.x = frame.width - luma_region.x - luma_region.width;
    ScaledSweepAids sweep_aids = aids;
    if (mode.denominator > 1)
        sweep_aids.kept = nullptr; // decoded at full resolution below
    // libjpeg's own scaling that lands on the shown size (4K shown at 1080p) leaves nothing for
    // the sweep to do: the rows are decoded straight into the image.
    const bool straight = mode.denominator > 1 && decoded.width == shown.width()
        && decoded.height == shown.height();
    QImage image;
    std::optional<ScaledSweep> sweep;
    try {
        image = pool.acquire(shown);
        if (mode.planes) {
            d.planes.prepare(d.info);
            s.luma.create(luma_region.size(), CV_8UC1);
        } else if (mirror) {
            d.make_strip(d.info.output_width);
        }
        if (!straight)
            sweep.emplace(decoded,
                cv::Mat(shown.height(), shown.width(), CV_8UC4, image.bits(),
                    std::size_t(image.bytesPerLine())),
                sweep_aids);
    } catch (...) {
        jpeg_abort_decompress(&d.info);
        throw;
    }
    ScaledSweep* const to_sweep = sweep ? &*sweep : nullptr;
    const RowTarget target { nullptr, 0, mirror, false, 0, mode.planes ? &s.luma : nullptr,
        luma_region, nullptr, to_sweep };
    const bool decoded_ok = mode.planes
        ? decode_planes(d, mode.sampling, target, d.info.output_height)
        : decode_rows(d, image.bits(), std::size_t(image.bytesPerLine()), mirror, 0,
            d.info.output_height, to_sweep);
    if (!decoded_ok)
        return {};
    last_ = { 1, false };
    s.luma_kept = mode.planes;
    if (mode.denominator > 1) {
        // The measure and the magnifier read the camera's own pixels: those areas are decoded
        // at full resolution on their own.
        s.luma_kept = decode_area(
            s.area, bytes, jpeg.total(), luma_region, true, s.luma, s.area_row, s.area_header);
        if (aids.kept) {
            cv::Rect keep = aids.keep & cv::Rect(cv::Point(0, 0), frame);
            if (mirror)
                keep.x = frame.width - keep.x - keep.width;
            if (!keep.empty()
                && decode_area(s.area, bytes, jpeg.total(), keep, false, *aids.kept, s.area_row,
                    s.area_header)) {
                if (mirror)
                    cv::flip(*aids.kept, *aids.kept, 1);
            } else {
                aids.kept->release();
            }
        }
    }
    return image;
}

cv::Mat JpegFrameDecoder::centre_luma() const
{
    return state_->luma_kept ? state_->luma : cv::Mat();
}

}
