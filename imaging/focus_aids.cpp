#include "imaging/focus_aids.h"

#include "imaging/avx2_bytes.h"
#include "imaging/avx512_bytes.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace varnolde {

namespace {

    constexpr int segment_pixels = peaking_segment_pixels;
    // The share of segments whose maxima may lie above the strongest contrast, in per mille.
    constexpr int strongest_above_per_mille = 20;
    // The share of the sampled pixels whose contrasts may lie above the threshold, in per mille.
    constexpr int painted_above_per_mille = 50;

    // The largest channel contrast of pixels [from, to) of a BGR or BGRA row; `below` is the row
    // itself for the last row.
    int segment_max_plain(const std::uint8_t* row, const std::uint8_t* below, int channels,
        int width, int from, int to)
    {
        int strongest = 0;
        for (int x = from; x < to; ++x) {
            const int right = x + 1 < width ? x + 1 : x;
            for (int c = 0; c < 3; ++c) {
                const int values[3]
                    = { row[channels * x + c], row[channels * right + c], below[channels * x + c] };
                strongest = std::max(strongest,
                    *std::max_element(values, values + 3) - *std::min_element(values, values + 3));
            }
        }
        return strongest;
    }

    // The contrast of one RGB32 pixel with its right and lower neighbours.
    int pixel_contrast(std::uint32_t here, std::uint32_t right, std::uint32_t below)
    {
        int strongest = 0;
        for (int shift = 0; shift < 24; shift += 8) {
            const int a = static_cast<int>((here >> shift) & 0xffu);
            const int b = static_cast<int>((right >> shift) & 0xffu);
            const int c = static_cast<int>((below >> shift) & 0xffu);
            strongest = std::max(strongest, std::max({ a, b, c }) - std::min({ a, b, c }));
        }
        return strongest;
    }

    // Paints pixels [from, to) of the pair by the plain rule; returns their largest contrast.
    // The contrast of pixel `sample_at`, when it lies there, goes to `sample`.
    int paint_plain(std::uint32_t* row, std::uint32_t* below, int width, int threshold, int from,
        int to, int sample_at = -1, int* sample = nullptr)
    {
        int strongest = 0;
        for (int x = from; x < to; ++x) {
            const std::uint32_t right = x + 1 < width ? row[x + 1] : row[x];
            const int contrast = pixel_contrast(row[x], right, below ? below[x] : row[x]);
            strongest = std::max(strongest, contrast);
            if (x == sample_at)
                *sample = contrast;
            if (contrast < threshold)
                continue;
            row[x] = peaking_colour;
            if (below)
                below[x] = peaking_colour;
        }
        return strongest;
    }

    // The plain rule from `from` to the row's end. With `gather`, the segments of 32 pixels
    // counted from the row's start go to it; `carried` is the largest contrast of the pixels
    // before `from` in the segment under way.
    void paint_plain_gathering(std::uint32_t* row, std::uint32_t* below, int width, int threshold,
        int from, PeakingLevel* gather, int carried)
    {
        if (!gather) {
            paint_plain(row, below, width, threshold, from, width);
            return;
        }
        if (from == width && from % segment_pixels != 0)
            gather->add_segment(carried);
        const int offset = gather->sample_offset();
        for (int x = from; x < width;) {
            const int start = x / segment_pixels * segment_pixels;
            const int to = std::min(width, start + segment_pixels);
            int sample = -1;
            gather->add_segment(std::max(carried,
                paint_plain(row, below, width, threshold, x, to, start + offset, &sample)));
            if (sample >= 0)
                gather->add_sample(sample);
            carried = 0;
            x = to;
        }
        gather->end_pair();
    }

#ifdef VARNOLDE_X86
    using avx2::has_avx2;
    using avx2::load32;
    using avx2::range3;

    // A whole segment of 32 pixels (32 * channels bytes) whose right neighbour exists. The fourth
    // byte of 4-channel pixels is 255 throughout and adds nothing.
    __attribute__((target("avx2"))) int segment_max_avx2(
        const std::uint8_t* row, const std::uint8_t* below, int channels)
    {
        __m256i strongest = _mm256_setzero_si256();
        for (int k = 0; k < channels; ++k)
            strongest = _mm256_max_epu8(strongest,
                range3(
                    load32(row + 32 * k), load32(row + 32 * k + channels), load32(below + 32 * k)));
        return avx2::largest_byte(strongest);
    }

    // How far ahead the sweep over an image in place asks for its rows: 2 KiB.
    constexpr int prefetch_pixels = 512;

    // One step of the paint over an image in place: pixels x..x+7 of both rows from their
    // values and the upper row's right neighbours; returns their contrasts. Both rows are stored,
    // painted or not: a branch on the paint would be mispredicted wherever edges come and go.
    __attribute__((target("avx2"))) inline __m256i paint_step(std::uint32_t* row,
        std::uint32_t* below, int x, __m256i here, __m256i right, __m256i under,
        __m256i below_threshold)
    {
        const __m256i colour = _mm256_set1_epi32(static_cast<int>(peaking_colour));
        const __m256i contrast = range3(here, right, under);
        // Non-zero bytes where a channel's contrast reaches the threshold.
        const __m256i reached = _mm256_subs_epu8(contrast, below_threshold);
        const __m256i unpainted = _mm256_cmpeq_epi32(reached, _mm256_setzero_si256());
        _mm256_storeu_si256(
            reinterpret_cast<__m256i*>(row + x), _mm256_blendv_epi8(colour, here, unpainted));
        if (below)
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(below + x),
                _mm256_blendv_epi8(colour, under, unpainted));
        return contrast;
    }

    // Eight pixels a step while the ninth exists (the load one pixel on stays in the row); when
    // the width is a multiple of 8, the last eight pixels are a step of their own whose right
    // neighbours are its own pixels moved by one (the last pixel its own neighbour). Each step
    // reads its pixels and the next one before it writes, so the contrasts are those of the rows
    // as filled.
    __attribute__((target("avx2"))) void paint_avx2(
        std::uint32_t* row, std::uint32_t* below, int width, int threshold, PeakingLevel* gather)
    {
        const __m256i below_threshold = _mm256_set1_epi8(static_cast<char>(threshold - 1));
        const std::uint32_t* lower = below ? below : row;
        __m256i segment = _mm256_setzero_si256();
        // The step that holds the sampled pixel of each segment, and its place in the step.
        const int sample_step = gather ? gather->sample_offset() & ~7 : -1;
        const int sample_lane = gather ? gather->sample_offset() & 7 : 0;
        int x = 0;
        for (; x + 9 <= width; x += 8) {
            // The image was written a while ago (by the decoder) and is read back from the
            // memory: asked for well ahead, the rows' lines are there when the sweep comes to
            // them. A prefetch past the row's end does no harm.
            _mm_prefetch(reinterpret_cast<const char*>(row + x + prefetch_pixels), _MM_HINT_T0);
            _mm_prefetch(reinterpret_cast<const char*>(lower + x + prefetch_pixels), _MM_HINT_T0);
            const __m256i contrast = paint_step(row, below, x, load32(row + x), load32(row + x + 1),
                load32(lower + x), below_threshold);
            if (gather)
                avx2::gather_step(
                    *gather, segment, contrast, x, segment_pixels, sample_step, sample_lane);
        }
        if (width % 8 == 0 && x == width - 8) {
            const __m256i here = load32(row + x);
            const __m256i contrast = paint_step(row, below, x, here, avx2::right_neighbours(here),
                load32(lower + x), below_threshold);
            if (gather)
                avx2::gather_step(
                    *gather, segment, contrast, x, segment_pixels, sample_step, sample_lane);
            x = width;
        }
        paint_plain_gathering(
            row, below, width, threshold, x, gather, gather ? avx2::largest_byte(segment) : 0);
    }

    // The paint of one pair of rows, sixteen pixels a step.
    struct PaintPair512 {
        std::uint32_t* row;
        std::uint32_t* below;
        int width;
        PeakingLevel* gather;
        __m512i below_threshold;
        __m512i segment = _mm512_setzero_si512();
        int sample_step = gather ? gather->sample_offset() & ~15 : -1;
        int sample_lane = gather ? gather->sample_offset() & 15 : 0;

        // The contrasts of pixels x..x+15 from their values and their right and lower
        // neighbours; the painted ones (within `inside`) are stored.
        VARNOLDE_AVX512_TARGET __attribute__((always_inline)) void step(
            int x, __m512i here, __m512i right, __m512i under, __mmask16 inside)
        {
            const __m512i colour = _mm512_set1_epi32(static_cast<int>(peaking_colour));
            const __m512i contrast = avx512::range3(here, right, under);
            const __m512i reached = _mm512_subs_epu8(contrast, below_threshold);
            const __mmask16 painted = _mm512_mask_test_epi32_mask(inside, reached, reached);
            _mm512_mask_storeu_epi32(row + x, painted, colour);
            if (below)
                _mm512_mask_storeu_epi32(below + x, painted, colour);
            if (!gather)
                return;
            avx512::gather_step(
                *gather, segment, contrast, x, width, segment_pixels, sample_step, sample_lane);
        }
    };

    // Sixteen pixels a step, and a step for the row's last 1 to 16 pixels whose loads are masked
    // to the row: there the last pixel is its own right neighbour, and the pixels past the row
    // read as 0 in all three rows, a contrast of 0 that neither paints nor counts. Only the
    // painted pixels are stored (masked stores): an image painted in place keeps the lines
    // where nothing is painted clean, so the memory is only read there. Each step reads its
    // pixels and the next one before it writes.
    VARNOLDE_AVX512_TARGET void paint_avx512(
        std::uint32_t* row, std::uint32_t* below, int width, int threshold, PeakingLevel* gather)
    {
        PaintPair512 pair { row, below, width, gather,
            _mm512_set1_epi8(static_cast<char>(threshold - 1)) };
        const std::uint32_t* lower = below ? below : row;
        int x = 0;
        // The right neighbours are taken from this step's pixels and the next step's, which are
        // loaded now: a load one pixel on would cross a cache line at every step. (Zero-masked
        // forms throughout, as in avx512_bytes.h.)
        if (width >= 32) {
            __m512i here = _mm512_loadu_si512(row);
            for (; x + 32 <= width; x += 16) {
                _mm_prefetch(reinterpret_cast<const char*>(row + x + prefetch_pixels), _MM_HINT_T0);
                _mm_prefetch(
                    reinterpret_cast<const char*>(lower + x + prefetch_pixels), _MM_HINT_T0);
                const __m512i next = _mm512_loadu_si512(row + x + 16);
                pair.step(x, here, _mm512_maskz_alignr_epi32(0xffff, next, here, 1),
                    _mm512_loadu_si512(lower + x), 0xffff);
                here = next;
            }
        }
        for (; x + 17 <= width; x += 16) {
            pair.step(x, _mm512_loadu_si512(row + x), _mm512_loadu_si512(row + x + 1),
                _mm512_loadu_si512(lower + x), 0xffff);
        }
        if (x < width) {
            const int left = width - x;
            const auto inside = static_cast<__mmask16>((1u << left) - 1);
            const auto last = static_cast<__mmask16>(1u << (left - 1));
            const __m512i here = _mm512_maskz_loadu_epi32(inside, row + x);
            const __m512i right = _mm512_mask_mov_epi32(
                _mm512_maskz_loadu_epi32(static_cast<__mmask16>(inside & ~last), row + x + 1), last,
                here);
            pair.step(x, here, right, _mm512_maskz_loadu_epi32(inside, lower + x), inside);
        }
        if (gather)
            gather->end_pair();
    }
#endif

}

namespace {

    // The value that the top `per_mille` of the counted values reach (0 when none is counted).
    int reached_by_top(const std::array<int, 256>& counts, int per_mille)
    {
        int total = 0;
        for (const int count : counts)
            total += count;
        const int above = std::max(1, total * per_mille / 1000);
        int value = 255;
        for (int reached = counts[255]; value > 0 && reached < above;)
            reached += counts[static_cast<std::size_t>(--value)];
        return value;
    }

    // The contrast from which a pixel is painted, from the segments' largest contrasts and the
    // sampled pixels' contrasts.
    int threshold_of(const std::array<int, 256>& maxima, const std::array<int, 256>& samples)
    {
        const int strongest = reached_by_top(maxima, strongest_above_per_mille);
        return std::max({ peaking_min_threshold, (strongest + 1) / 2,
            reached_by_top(samples, painted_above_per_mille) });
    }

}

int peaking_threshold(const cv::Mat& pixels)
{
    if (pixels.empty() || (pixels.type() != CV_8UC3 && pixels.type() != CV_8UC4))
        return 256;
    const int channels = pixels.channels();
    std::array<int, 256> maxima {};
    std::array<int, 256> samples {};
    for (int y = 0; y < pixels.rows; y += peaking_sample_row_step) {
        const std::uint8_t* row = pixels.ptr<std::uint8_t>(y);
        const std::uint8_t* below = y + 1 < pixels.rows ? pixels.ptr<std::uint8_t>(y + 1) : row;
        const int offset = peaking_sample_offset(y / peaking_sample_row_step);
        for (int x = 0; x < pixels.cols; x += segment_pixels) {
            if (const int at = x + offset; at < pixels.cols)
                ++samples[static_cast<std::size_t>(
                    segment_max_plain(row, below, channels, pixels.cols, at, at + 1))];
            const int to = std::min(pixels.cols, x + segment_pixels);
            int strongest = 0;
#ifdef VARNOLDE_X86
            if (to < pixels.cols && has_avx2())
                strongest = segment_max_avx2(row + channels * x, below + channels * x, channels);
            else
#endif
                strongest = segment_max_plain(row, below, channels, pixels.cols, x, to);
            ++maxima[static_cast<std::size_t>(strongest)];
        }
    }
    return threshold_of(maxima, samples);
}

int PeakingLevel::threshold(const cv::Mat& pixels)
{
    // Measured only when nothing was gathered: value_or would measure every frame.
    if (const std::optional<int> known = gathered(pixels.size()))
        return *known;
    return peaking_threshold(pixels);
}

std::optional<int> PeakingLevel::gathered(cv::Size size) const
{
    if (next_ && gathered_size_ == size)
        return next_;
    return std::nullopt;
}

void PeakingLevel::begin(cv::Size size)
{
    maxima_.fill(0);
    samples_.fill(0);
    pair_ = 0;
    size_ = size;
}

int PeakingLevel::sample_offset() const { return peaking_sample_offset(pair_); }

void PeakingLevel::end()
{
    next_ = threshold_of(maxima_, samples_);
    gathered_size_ = size_;
}

void paint_peaking_rows(
    std::uint32_t* row, std::uint32_t* below, int width, int threshold, PeakingLevel* gather)
{
#ifdef VARNOLDE_X86
    if (avx2::has_avx512()) {
        paint_avx512(row, below, width, threshold, gather);
        return;
    }
    if (has_avx2()) {
        paint_avx2(row, below, width, threshold, gather);
        return;
    }
#endif
    paint_plain_gathering(row, below, width, threshold, 0, gather, 0);
}

void paint_peaking_rows_from(std::uint32_t* row, std::uint32_t* below, int width, int threshold,
    int from, PeakingLevel* gather, int carried)
{
    paint_plain_gathering(row, below, width, threshold, from, gather, carried);
}

PeakingSweep PeakingSweep::for_frame(const FocusAids& aids, bool recording)
{
    PeakingSweep sweep;
    if (aids.peaking && !recording)
        sweep.level_ = aids.level;
    return sweep;
}

PeakingSweep PeakingSweep::over_filled(int threshold, PeakingLevel* gather)
{
    PeakingSweep sweep;
    sweep.threshold_ = threshold;
    sweep.gather_ = gather;
    return sweep;
}

void PeakingSweep::start(const cv::Mat& pixels)
{
    if (level_) {
        threshold_ = level_->gathered(pixels.size()).value_or(0);
        gather_ = level_;
    }
    if (!active())
        return;
    if (pixels.type() != CV_8UC4)
        throw std::invalid_argument("peaking paints Format_RGB32 pixels");
    pixels_ = pixels;
    painted_ = 0;
    if (gather_)
        gather_->begin(pixels.size());
}

void PeakingSweep::filled(int rows)
{
    // The last complete pair waits for the next one: its rows were just written, the lower
    // one's stores (the row's start last, when it is mirrored) may still be on their way to the
    // cache, and the paint's loads would wait for them.
    if (active() && rows / 2 * 2 - 2 > painted_)
        paint_to(rows / 2 * 2 - 2);
}

void PeakingSweep::finish()
{
    if (!active())
        return;
    paint_to(pixels_.rows);
    if (gather_)
        gather_->end();
}

void PeakingSweep::paint_to(int rows)
{
    auto row = [&](int y) { return pixels_.ptr<std::uint32_t>(y); };
    for (int y = painted_; y < rows; y += 2) {
        PeakingLevel* gather = y % peaking_sample_row_step == 0 ? gather_ : nullptr;
        paint_peaking_rows(
            row(y), y + 1 < pixels_.rows ? row(y + 1) : nullptr, pixels_.cols, threshold_, gather);
    }
    painted_ = rows;
}

namespace {

    constexpr int magnification = 3;
    constexpr int frame_lines = 2;
    constexpr int corner_margin = 8;
    constexpr std::uint32_t frame_dark = 0xff000000u;
    constexpr std::uint32_t frame_light = 0xffffffffu;

    int centred_start(int at, int length, int limit)
    {
        return std::clamp(at - length / 2, 0, limit - length);
    }

}

MagnifierPlace magnifier_place(cv::Size size, std::optional<cv::Point> pointer)
{
    // A twentieth of the picture each way, at least 48 by 36 pixels; no wider than the space left
    // between two insets in the bottom corners, so that the area under the pointer never lies
    // under both, and no taller than the picture holds.
    const int width = std::min(std::max(size.width / 20, 48),
        (size.width - 2 * corner_margin - 4 * frame_lines) / (2 * magnification + 1));
    const int height = std::min(std::max(size.height / 20, 36),
        (size.height - 2 * corner_margin - 2 * frame_lines) / magnification);
    if (width < 8 || height < 8)
        return {};
    const cv::Rect picture(cv::Point(0, 0), size);
    const cv::Point centre = pointer && picture.contains(*pointer)
        ? *pointer
        : cv::Point(size.width / 2, size.height / 2);
    const cv::Rect source(centred_start(centre.x, width, size.width),
        centred_start(centre.y, height, size.height), width, height);
    const cv::Size inset_size(
        magnification * width + 2 * frame_lines, magnification * height + 2 * frame_lines);
    const int top = size.height - corner_margin - inset_size.height;
    cv::Rect inset(cv::Point(size.width - corner_margin - inset_size.width, top), inset_size);
    if ((inset & source).area() > 0)
        inset = cv::Rect(cv::Point(corner_margin, top), inset_size);
    return { source, inset };
}

MagnifierPlace scaled_magnifier_place(
    cv::Size shown, cv::Size frame, std::optional<cv::Point> pointer)
{
    MagnifierPlace place = magnifier_place(shown, pointer);
    if (place.inset.empty())
        return place;
    // The frame pixel under the middle of the shown pixel at the pointer, or the frame's centre.
    const bool over = pointer && cv::Rect(cv::Point(0, 0), shown).contains(*pointer);
    const cv::Point centre = over
        ? cv::Point(int((2 * std::int64_t(pointer->x) + 1) * frame.width / (2 * shown.width)),
            int((2 * std::int64_t(pointer->y) + 1) * frame.height / (2 * shown.height)))
        : cv::Point(frame.width / 2, frame.height / 2);
    const int width = std::min(place.source.width, frame.width);
    const int height = std::min(place.source.height, frame.height);
    place.source = cv::Rect(centred_start(centre.x, width, frame.width),
        centred_start(centre.y, height, frame.height), width, height);
    return place;
}

void draw_magnifier(cv::Mat& pixels, std::optional<cv::Point> pointer)
{
    if (pixels.type() != CV_8UC4)
        return;
    const MagnifierPlace place = magnifier_place(pixels.size(), pointer);
    if (place.inset.empty())
        return;
    // The source never overlaps the inset.
    draw_magnifier(pixels, place, pixels(place.source));
}

void draw_magnifier(cv::Mat& pixels, const MagnifierPlace& place, const cv::Mat& source_pixels)
{
    if (pixels.type() != CV_8UC4 || place.inset.empty() || source_pixels.type() != CV_8UC4
        || source_pixels.size() != place.source.size())
        return;
    const cv::Rect& inset = place.inset;
    auto line = [&](int y, int x, int length, std::uint32_t colour) {
        std::fill_n(pixels.ptr<std::uint32_t>(y) + x, length, colour);
    };
    // The frame: one dark line outside, one light line inside.
    for (int ring = 0; ring < frame_lines; ++ring) {
        const std::uint32_t colour = ring == 0 ? frame_dark : frame_light;
        const int left = inset.x + ring;
        const int right = inset.x + inset.width - 1 - ring;
        const int length = inset.width - 2 * ring;
        line(inset.y + ring, left, length, colour);
        line(inset.y + inset.height - 1 - ring, left, length, colour);
        for (int y = inset.y + ring + 1; y < inset.y + inset.height - 1 - ring; ++y) {
            pixels.ptr<std::uint32_t>(y)[left] = colour;
            pixels.ptr<std::uint32_t>(y)[right] = colour;
        }
    }
    // The enlargement: each source row is spread into one row of the inset, which is then copied
    // into the two below it.
    const cv::Rect& source = place.source;
    const int x0 = inset.x + frame_lines;
    const std::size_t row_bytes = sizeof(std::uint32_t) * magnification * source.width;
    for (int sy = 0; sy < source.height; ++sy) {
        const std::uint32_t* from = source_pixels.ptr<std::uint32_t>(sy);
        const int y = inset.y + frame_lines + magnification * sy;
        std::uint32_t* to = pixels.ptr<std::uint32_t>(y) + x0;
        for (int sx = 0; sx < source.width; ++sx) {
            const std::uint32_t value = from[sx];
            to[3 * sx] = value;
            to[3 * sx + 1] = value;
            to[3 * sx + 2] = value;
        }
        for (int copy = 1; copy < magnification; ++copy)
            std::memcpy(pixels.ptr<std::uint32_t>(y + copy) + x0, to, row_bytes);
    }
}

}
