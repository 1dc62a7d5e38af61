/*
 * Scales a picture down by averaging the frame area under each shown pixel, with frame pixels that
 * straddle an edge shared out by length. The AreaScale constructor picks one arithmetic path for
 * the sizes at hand, and add_one_row sends every row down it. Rows must come in order from the
 * top, and a shown row is written as soon as its last frame row is in. ScaledSweep feeds it from a
 * small reused strip, in which rows are copied out, marked by peaking and scaled a few at a time.
 */
#include "imaging/area_scale.h"

#include "imaging/area_scale_rows.h"

#include "imaging/avx2_bytes.h"
#include "imaging/focus_aids.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstring>
#include <limits>
#include <numeric>
#include <stdexcept>

namespace varnolde {

// Lists, for one direction, the frame pixels under each shown pixel and the parts each gives. A
// frame of 3 shown as 2 has in 2 and out 3: columns 0, 1, 1, 2 with weights 2, 1, 1, 2 and begins
// 0, 2, 4, the middle pixel being split between both.
AreaScale::Axis::Axis(int frame, int shown)
{
    // In parts of 1 / gcd: a frame pixel is `in` parts long, a shown pixel `out` parts.
    const int common = std::gcd(frame, shown);
    in = shown / common;
    out = frame / common;
    to.resize(std::size_t(frame));
    first.resize(std::size_t(frame));
    begins.assign(std::size_t(shown) + 1, 0);
    for (int i = 0; i < frame; ++i) {
        const long start = long(i) * in;
        const int o = int(start / out);
        to[std::size_t(i)] = o;
        // The part inside shown pixel o: the whole length, or what is left up to o's end. As long
        // as `in` is no greater than `out`, a frame pixel crosses at most one edge, so this and
        // the rest cover it.
        first[std::size_t(i)] = int(std::min<long>(in, long(o + 1) * out - start));
        // Frame pixels come in order, and so do the shown pixels they fall in.
        columns.push_back(i);
        weights.push_back(std::uint32_t(first[std::size_t(i)]));
        // Written again for each frame pixel, so the last one under o leaves the end of its run,
        // which is where the next run begins.
        begins[std::size_t(o) + 1] = int(columns.size());
        if (const int rest = in - first[std::size_t(i)]; rest > 0) {
            columns.push_back(i);
            weights.push_back(std::uint32_t(rest));
            // A rest exists only where the pixel runs past o's end, which cannot happen at the
            // last shown pixel, so o + 2 stays within begins.
            begins[std::size_t(o) + 2] = int(columns.size());
        }
    }
}

namespace {

    // Each shown pixel's weights in 1/32768 of it, in proportion to the exact ones, by rounding
    // their running sum: they add up to 32768 (each below it), and any run of them is within one
    // of its exact share.
    std::vector<std::uint32_t> fine_weights(const AreaScale::Axis& axis)
    {
        std::vector<std::uint32_t> fine(axis.weights.size());
        for (std::size_t o = 0; o + 1 < axis.begins.size(); ++o) {
            long sum = 0;
            long given = 0;
            for (int k = axis.begins[o]; k < axis.begins[o + 1]; ++k) {
                sum += long(axis.weights[std::size_t(k)]);
                // Rounding the running sum keeps errors from piling up: weights 2 and 1 of 3 reach
                // 21845 and then 32768, which gives 21845 and 10923. The cap keeps a weight within
                // signed 16 bits.
                const long reached = (sum * 32768 + axis.out / 2) / axis.out;
                fine[std::size_t(k)] = std::uint32_t(std::min(reached - given, 32767L));
                given = reached;
            }
        }
        return fine;
    }

}

AreaScale::AreaScale(cv::Size frame, cv::Mat shown, bool keep_marks)
    : frame_(frame)
    , shown_(std::move(shown))
    , keep_marks_(keep_marks)
    , across_(frame.width, shown_.cols)
    , down_(frame.height, shown_.rows)
{
    if (shown_.type() != CV_8UC4 || shown_.empty() || shown_.cols > frame.width
        || shown_.rows > frame.height)
        throw std::invalid_argument("a picture is scaled down into RGB32 pixels");
    // A shown pixel's sum is at most 255 times its area in parts.
    const double area = double(across_.out) * down_.out;
    // The sums grow without further checks, so sizes at which a white pixel's sum would pass 32
    // bits are refused here.
    if (255.0 * area > double(std::numeric_limits<std::uint32_t>::max()))
        throw std::invalid_argument("a picture is scaled down at most 4096 pixels to 1");
    reciprocal_ = 1.0 / area;
    // Half the divisor, added before dividing so that the result is rounded to the nearest level
    // and not down.
    rounding_ = std::uint32_t(area) / 2;
    const std::size_t bytes = 4 * std::size_t(frame.width);
    // Whole frame pixels to a shown pixel, no more than 256: its sums fit in 16 bits, and the
    // rounded division is a multiplication by the next integer above 2^24 / area and a shift
    // (exact: the error stays below 255.5 area / 2^24 <= 1 / area).
    half_ = across_.in == 1 && across_.out == 2 && down_.in == 1 && down_.out == 2;
    // Three frame pixels to two shown ones each way, such as 1920 by 1080 to 1280 by 720. This and
    // the 2 to 1 case work straight from the frame's rows, so they return early without sums or
    // taps.
    thirds_ = across_.in == 2 && across_.out == 3 && down_.in == 2 && down_.out == 3;
    if (half_ || thirds_) {
        upper_row_.assign(bytes, 0);
        middle_row_.assign(bytes, 0);
        if (keep_marks_)
            marks_.assign(std::size_t(frame.width), 0);
        return;
    }
    // This path has no handling of marks, so a picture that keeps them goes on to the weighted
    // paths even at a whole ratio.
    whole_ = !keep_marks_ && across_.in == 1 && down_.in == 1 && area <= 256;
    // An area of 100 gives the factor 167773, and a sum of 1000 becomes (1000 + 50) * 167773 >> 24
    // = 10. shown_row_body takes a factor of 0 as the sign to use the reciprocal.
    if (area <= 256)
        area_factor_ = ((std::uint32_t(1) << 24) + std::uint32_t(area) - 1) / std::uint32_t(area);
    if (whole_) {
        const auto a = std::uint32_t(area);
        factor_ = ((std::uint32_t(1) << 24) + a - 1) / a;
        whole_sums_.assign(bytes, 0);
        return;
    }
    // Sums of the frame rows under a shown row at most 255 times the parts it covers: in 15 bits
    // for the vector form's signed 16-bit products, and the weights across as well.
    narrow_ = 255L * down_.out <= 32767 && across_.in <= 32767;
    // Each frame row can add its own rounding error to a fine sum, so the fine form is limited by
    // how many rows touch one shown row.
    int rows_to_a_shown_row = 0;
    for (std::size_t o = 0; o + 1 < down_.begins.size(); ++o)
        rows_to_a_shown_row = std::max(rows_to_a_shown_row, down_.begins[o + 1] - down_.begins[o]);
    // The fine sums (at most 32640 and half a unit a row) by the fine weights across (summing to
    // 32768) stay below 2^30, and four times that plus the rounding below 2^32: the division by
    // 2^22 is the multiplication by 4 and the shift by 24 of the narrow rows.
    fine_ = !narrow_ && rows_to_a_shown_row <= 16;
    // 1080 rows shown as 719 come here: out is 1080 and 255 * 1080 passes 32767, while no shown
    // row touches more than 3 frame rows.
    if (fine_) {
        narrow_ = true;
        weigh_fine_rows();
        // Only the taps take the fine weights; across_ keeps the exact ones and still serves to
        // place the marks.
        Axis fine_across = across_;
        fine_across.weights = fine_weights(across_);
        taps_.emplace(fine_across, shown_.cols);
    } else {
        taps_.emplace(across_, shown_.cols);
    }
    // Room for `taps` more pixels past the row's end. The loops that add a row are given 4 * width
    // values, so this tail stays at zero.
    const std::size_t padded = bytes + 4 * std::size_t(taps_->taps);
    if (narrow_) {
        narrow_sums_.assign(padded, 0);
        narrow_next_.assign(padded, 0);
    } else {
        sums_.assign(padded, 0);
        next_sums_.assign(padded, 0);
    }
    if (keep_marks_) {
        marks_.assign(std::size_t(frame.width), 0);
        next_marks_.assign(std::size_t(frame.width), 0);
    }
}

void AreaScale::weigh_fine_rows()
{
    // A frame row has one fine weight for the shown row it starts in and perhaps one for the next.
    // They are filed by frame row, the order in which add_narrow_row needs them.
    const std::vector<std::uint32_t> fine = fine_weights(down_);
    fine_first_.assign(std::size_t(frame_.height), 0);
    fine_rest_.assign(std::size_t(frame_.height), 0);
    for (int o = 0; o < shown_.rows; ++o) {
        for (int k = down_.begins[std::size_t(o)]; k < down_.begins[std::size_t(o) + 1]; ++k) {
            const auto y = std::size_t(down_.columns[std::size_t(k)]);
            (down_.to[y] == o ? fine_first_ : fine_rest_)[y] = std::int16_t(fine[std::size_t(k)]);
        }
    }
}

namespace {

    // Forced inline so that the loop is compiled once more inside the AVX2 function, with that
    // function's instructions. The other bodies below are shared in the same way.
    [[gnu::always_inline]] inline void add_weighted_body(
        std::uint32_t* sums, const std::uint8_t* bytes, std::size_t count, std::uint32_t weight)
    {
        for (std::size_t i = 0; i < count; ++i)
            sums[i] += weight * bytes[i];
    }

#ifdef VARNOLDE_X86
    __attribute__((target("avx2"))) void add_weighted_avx2(
        std::uint32_t* sums, const std::uint8_t* bytes, std::size_t count, std::uint32_t weight)
    {
        add_weighted_body(sums, bytes, count, weight);
    }
#endif

    // The plain loop, built for AVX2 where the machine has it (the same sums either way).
    void add_weighted(std::uint32_t* sums, const std::uint8_t* bytes, std::size_t count, int weight)
    {
#ifdef VARNOLDE_X86
        if (avx2::has_avx2()) {
            add_weighted_avx2(sums, bytes, count, std::uint32_t(weight));
            return;
        }
#endif
        add_weighted_body(sums, bytes, count, std::uint32_t(weight));
    }

    // The first row into a shown row's sums sets them, which spares clearing them.
    [[gnu::always_inline]] inline void add_narrow_body(std::uint16_t* sums,
        const std::uint8_t* bytes, std::size_t count, std::uint16_t weight, bool first)
    {
        if (first) {
            for (std::size_t i = 0; i < count; ++i)
                sums[i] = std::uint16_t(weight * bytes[i]);
            return;
        }
        // The weights under a shown row add up to down_.out, and narrow_ requires 255 times that
        // to be at most 32767, so the sum cannot wrap.
        for (std::size_t i = 0; i < count; ++i)
            sums[i] = std::uint16_t(sums[i] + weight * bytes[i]);
    }

#ifdef VARNOLDE_X86
    __attribute__((target("avx2"))) void add_narrow_avx2(std::uint16_t* sums,
        const std::uint8_t* bytes, std::size_t count, std::uint16_t weight, bool first)
    {
        add_narrow_body(sums, bytes, count, weight, first);
    }
#endif

    void add_narrow(
        std::uint16_t* sums, const std::uint8_t* bytes, std::size_t count, int weight, bool first)
    {
#ifdef VARNOLDE_X86
        if (avx2::has_avx2()) {
            add_narrow_avx2(sums, bytes, count, std::uint16_t(weight), first);
            return;
        }
#endif
        add_narrow_body(sums, bytes, count, std::uint16_t(weight), first);
    }

    // The loops of whole pixels, plain and built for AVX2 (GCC makes 256-bit vector code of
    // them), which give the same values.
    [[gnu::always_inline]] inline void add_bytes_body(
        std::uint16_t* sums, const std::uint8_t* bytes, std::size_t count)
    {
        // An area of at most 256 means at most 256 rows to a sum, and 256 * 255 = 65280 still fits
        // in 16 bits.
        for (std::size_t i = 0; i < count; ++i)
            sums[i] = std::uint16_t(sums[i] + bytes[i]);
    }

    // A positive Fixed gives the compiler a constant number of frame pixels across for the inner
    // loop; 0 takes the number from `across`.
    template <int Fixed>
    [[gnu::always_inline]] inline void whole_row_body(const std::uint16_t* sums, std::uint32_t* out,
        int width, int across, std::uint32_t half, std::uint32_t factor)
    {
        const int k = Fixed > 0 ? Fixed : across;
        for (int o = 0; o < width; ++o) {
            const std::uint16_t* p = sums + 4 * std::size_t(k) * std::size_t(o);
            std::uint32_t b = 0;
            std::uint32_t g = 0;
            std::uint32_t r = 0;
            for (int j = 0; j < k; ++j) {
                b += p[4 * j];
                g += p[4 * j + 1];
                r += p[4 * j + 2];
            }
            // At an area of 16 a sum of 1000 gives (1000 + 8) * 1048576 >> 24 = 63, which is 62.5
            // rounded up. The product stays below 2^32 even for white at area 256. The top byte is
            // set to opaque, not averaged.
            out[o] = 0xff000000u | ((r + half) * factor >> 24) << 16
                | ((g + half) * factor >> 24) << 8 | ((b + half) * factor >> 24);
        }
    }

    [[gnu::always_inline]] inline void whole_row_any(const std::uint16_t* sums, std::uint32_t* out,
        int width, int across, std::uint32_t half, std::uint32_t factor)
    {
        if (across == 2)
            whole_row_body<2>(sums, out, width, across, half, factor);
        else if (across == 3)
            whole_row_body<3>(sums, out, width, across, half, factor);
        else if (across == 4)
            whole_row_body<4>(sums, out, width, across, half, factor);
        else
            whole_row_body<0>(sums, out, width, across, half, factor);
    }

    void add_bytes_plain(std::uint16_t* sums, const std::uint8_t* bytes, std::size_t count)
    {
        add_bytes_body(sums, bytes, count);
    }

    void whole_row_plain(const std::uint16_t* sums, std::uint32_t* out, int width, int across,
        std::uint32_t half, std::uint32_t factor)
    {
        whole_row_any(sums, out, width, across, half, factor);
    }

#ifdef VARNOLDE_X86
    __attribute__((target("avx2"))) void add_bytes_avx2(
        std::uint16_t* sums, const std::uint8_t* bytes, std::size_t count)
    {
        add_bytes_body(sums, bytes, count);
    }

    __attribute__((target("avx2"))) void whole_row_avx2(const std::uint16_t* sums,
        std::uint32_t* out, int width, int across, std::uint32_t half, std::uint32_t factor)
    {
        whole_row_any(sums, out, width, across, half, factor);
    }
#endif

    void add_marks(std::uint8_t* marks, const std::uint32_t* row, int width)
    {
        // Marks from earlier frame rows under the same shown row are kept, so a single marked
        // pixel is enough.
        for (int x = 0; x < width; ++x)
            marks[x] |= row[x] == peaking_colour;
    }

}

void AreaScale::add_row(const std::uint32_t* row) { add_rows(row, 0, 1); }

void AreaScale::add_rows(const std::uint32_t* first, std::size_t step, int count)
{
    if (count < 0 || next_row_ + count > frame_.height)
        throw std::logic_error("a picture has no more rows than its height");
    // `step` counts bytes, as in cv::Mat, so a row's address is worked out on a byte pointer.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(first);
    for (int i = 0; i < count; ++i)
        add_one_row(reinterpret_cast<const std::uint32_t*>(bytes + step * std::size_t(i)));
    // The grouped paths hold pointers into the caller's rows, which may be overwritten after this
    // call. ScaledSweep reuses one strip, and 16 rows taken in threes leave one waiting.
    if (half_ || thirds_)
        keep_pending_rows();
}

void AreaScale::add_one_row(const std::uint32_t* row)
{
    const int y = next_row_++;
    if (half_ || thirds_) {
        add_grouped_row(row, y);
        return;
    }
    if (whole_) {
        add_whole_row(row, y);
        return;
    }
    if (narrow_) {
        add_narrow_row(row, y);
        return;
    }
    // With 3 rows shown as 2, row 1 gives one part to each shown row: shown row 0 is finished
    // while shown row 1 already has its share in next_sums_.
    const int o = down_.to[std::size_t(y)];
    const int first = down_.first[std::size_t(y)];
    const int rest = down_.in - first;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(row);
    add_weighted(sums_.data(), bytes, 4 * std::size_t(frame_.width), first);
    if (keep_marks_)
        add_marks(marks_.data(), row, frame_.width);
    if (rest > 0) {
        add_weighted(next_sums_.data(), bytes, 4 * std::size_t(frame_.width), rest);
        if (keep_marks_)
            add_marks(next_marks_.data(), row, frame_.width);
    }
    // The row ends shown row o when it reaches its end, or goes on into the next one.
    if (rest > 0 || long(y + 1) * down_.in == long(o + 1) * down_.out) {
        finish_row(o);
        // The sums begun for the next shown row become the current ones, so finish_row has to run
        // first. The other buffer is cleared because add_weighted only ever adds.
        sums_.swap(next_sums_);
        std::fill(next_sums_.begin(), next_sums_.end(), 0u);
        if (keep_marks_) {
            marks_.swap(next_marks_);
            std::fill(next_marks_.begin(), next_marks_.end(), std::uint8_t(0));
        }
    }
}

void AreaScale::add_grouped_row(const std::uint32_t* row, int y)
{
    const int rows = half_ ? 2 : 3;
    // Rows are held by address until their group is full. The frame's height is a multiple of the
    // group in both cases, so no row is left over at the end.
    group_[std::size_t(y % rows)] = reinterpret_cast<const std::uint8_t*>(row);
    if (y % rows != rows - 1)
        return;
    if (half_) {
        std::uint32_t* out = shown_.ptr<std::uint32_t>(y / 2);
        area_rows::half_row(group_[0], group_[1], out, shown_.cols);
        mark_shown_row(group_[0], group_[1], out);
        return;
    }
    // Frame rows 3 to 5 are complete at y = 5 and fill shown rows 5 / 3 * 2 = 2 and 3.
    std::uint32_t* upper = shown_.ptr<std::uint32_t>(y / 3 * 2);
    std::uint32_t* lower = shown_.ptr<std::uint32_t>(y / 3 * 2 + 1);
    area_rows::thirds_rows(group_.data(), upper, lower, shown_.cols);
    // The first shown row of the three covers the first two frame rows, the second the last two.
    mark_shown_row(group_[0], group_[1], upper);
    mark_shown_row(group_[1], group_[2], lower);
}

void AreaScale::mark_shown_row(
    const std::uint8_t* first, const std::uint8_t* second, std::uint32_t* out)
{
    if (!keep_marks_)
        return;
    const auto* a = reinterpret_cast<const std::uint32_t*>(first);
    const auto* b = reinterpret_cast<const std::uint32_t*>(second);
    // Marks are assigned here, not added to, so marks_ needs no clearing between shown rows.
    for (int x = 0; x < frame_.width; ++x)
        marks_[std::size_t(x)] = a[x] == peaking_colour || b[x] == peaking_colour;
    area_rows::keep_marked(marks_.data(), across_, out, shown_.cols);
}

void AreaScale::keep_pending_rows()
{
    const int pending = next_row_ % (half_ ? 2 : 3);
    for (int k = 0; k < pending; ++k) {
        std::vector<std::uint8_t>& kept = k == 0 ? upper_row_ : middle_row_;
        // A row kept by an earlier call already points at its copy, and memcpy must not have the
        // same memory as source and target. When rows of a three come singly, only the newest is
        // copied.
        if (group_[std::size_t(k)] != kept.data()) {
            std::memcpy(kept.data(), group_[std::size_t(k)], kept.size());
            group_[std::size_t(k)] = kept.data();
        }
    }
}

void AreaScale::add_whole_row(const std::uint32_t* row, int y)
{
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(row);
    bool avx2 = false;
#ifdef VARNOLDE_X86
    avx2 = avx2::has_avx2();
    if (avx2)
        add_bytes_avx2(whole_sums_.data(), bytes, whole_sums_.size());
#endif
    if (!avx2)
        add_bytes_plain(whole_sums_.data(), bytes, whole_sums_.size());
    // With 3 rows to a shown row, y = 5 completes shown row 1; any other row just adds to the
    // sums.
    if ((y + 1) % down_.out != 0)
        return;
    std::uint32_t* out = shown_.ptr<std::uint32_t>(y / down_.out);
#ifdef VARNOLDE_X86
    if (avx2)
        whole_row_avx2(whole_sums_.data(), out, shown_.cols, across_.out, rounding_, factor_);
#endif
    if (!avx2)
        whole_row_plain(whole_sums_.data(), out, shown_.cols, across_.out, rounding_, factor_);
    std::fill(whole_sums_.begin(), whole_sums_.end(), std::uint16_t(0));
}

namespace {

    struct RowWeights {
        const int* begins;
        const int* columns;
        const std::uint32_t* weights;
    };

    // A shown row from the sums of the frame's rows under it: each shown pixel's weighted sum
    // of the frame pixels under it, its four bytes side by side, rounded and divided by the area.
    [[gnu::always_inline]] inline void shown_row_body(const std::uint32_t* sums,
        const std::uint8_t* marks, RowWeights by, std::uint32_t* out, int width,
        std::uint32_t rounding, std::uint32_t factor, double reciprocal)
    {
        for (int o = 0; o < width; ++o) {
            std::uint32_t pixel[4] = {};
            bool marked = false;
            for (int k = by.begins[o]; k < by.begins[o + 1]; ++k) {
                const std::uint32_t* s = sums + 4 * std::size_t(by.columns[k]);
                const std::uint32_t w = by.weights[k];
                for (int c = 0; c < 4; ++c)
                    pixel[c] += w * s[c];
                // A null `marks` means that none are kept. Otherwise one marked frame pixel marks
                // the shown pixel, however small its share.
                if (marks)
                    marked = marked || marks[by.columns[k]];
            }
            std::uint32_t value = 0xff000000u;
            for (int c = 0; c < 3; ++c)
                value |= (factor ? (pixel[c] + rounding) * factor >> 24
                                 : std::uint32_t(double(pixel[c] + rounding) * reciprocal))
                    << (8 * c);
            // A marked pixel takes the peaking colour whole, since averaging it with its
            // surroundings would fade it.
            out[o] = marked ? peaking_colour : value;
        }
    }

#ifdef VARNOLDE_X86
    __attribute__((target("avx2"))) void shown_row_avx2(const std::uint32_t* sums,
        const std::uint8_t* marks, RowWeights by, std::uint32_t* out, int width,
        std::uint32_t rounding, std::uint32_t factor, double reciprocal)
    {
        shown_row_body(sums, marks, by, out, width, rounding, factor, reciprocal);
    }
#endif

}

void AreaScale::finish_row(int row)
{
    std::uint32_t* out = shown_.ptr<std::uint32_t>(row);
    const std::uint8_t* marks = keep_marks_ ? marks_.data() : nullptr;
    const RowWeights by { across_.begins.data(), across_.columns.data(), across_.weights.data() };
#ifdef VARNOLDE_X86
    // The vector form where the sums fit in signed 32 bits.
    if (avx2::has_avx2() && across_.in <= 32767
        && (255.0 + 0.5) * double(across_.out) * down_.out < 2147483648.0) {
        // fine_ is not set on this path, so the taps hold exact weights, which match a division by
        // the area. This form is not given the marks, so they go in after it has written the row.
        area_rows::wide_row_avx2(sums_.data(), *taps_, out, shown_.cols,
            area_rows::Division { rounding_, area_factor_, reciprocal_ });
        if (marks)
            area_rows::keep_marked(marks, across_, out, shown_.cols);
        return;
    }
    if (avx2::has_avx2()) {
        shown_row_avx2(
            sums_.data(), marks, by, out, shown_.cols, rounding_, area_factor_, reciprocal_);
        return;
    }
#endif
    shown_row_body(sums_.data(), marks, by, out, shown_.cols, rounding_, area_factor_, reciprocal_);
}

void AreaScale::add_narrow_row(const std::uint32_t* row, int y)
{
    const int o = down_.to[std::size_t(y)];
    const int first = down_.first[std::size_t(y)];
    const int rest = down_.in - first;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(row);
    const std::size_t count = 4 * std::size_t(frame_.width);
    // Adds the row by its exact or its fine weight, whichever fine_ selects. With `fresh` the sums
    // are set instead of added to, so what the buffer held before does not matter.
    auto add = [&](std::vector<std::uint16_t>& sums, int weight, std::int16_t fine, bool fresh) {
        if (!fine_) {
            add_narrow(sums.data(), bytes, count, weight, fresh);
            return;
        }
        auto* fine_sums = reinterpret_cast<std::int16_t*>(sums.data());
#ifdef VARNOLDE_X86
        if (avx2::has_avx2()) {
            area_rows::add_fine_avx2(fine_sums, bytes, count, fine, fresh);
            return;
        }
#endif
        area_rows::add_fine_plain(fine_sums, bytes, count, fine, fresh);
    };
    add(narrow_sums_, first, fine_ ? fine_first_[std::size_t(y)] : 0, narrow_fresh_);
    narrow_fresh_ = false;
    if (keep_marks_)
        add_marks(marks_.data(), row, frame_.width);
    if (rest > 0) {
        add(narrow_next_, rest, fine_ ? fine_rest_[std::size_t(y)] : 0, narrow_next_fresh_);
        narrow_next_fresh_ = false;
        if (keep_marks_)
            add_marks(next_marks_.data(), row, frame_.width);
    }
    // Without a rest the shown row is complete only if this row ends exactly on its edge: with 3
    // rows shown as 2, row 2 does, as 3 * 2 == 2 * 3.
    if (rest == 0 && long(y + 1) * down_.in != long(o + 1) * down_.out)
        return;
    std::uint32_t* out = shown_.ptr<std::uint32_t>(o);
    // The fine sums are 128 times a level, the fine weights across 32768 to a shown pixel.
    const area_rows::Division d = fine_
        ? area_rows::Division { std::uint32_t(1) << 21, 4, 1.0 / double(1 << 22) }
        : area_rows::Division { rounding_, area_factor_, reciprocal_ };
#ifdef VARNOLDE_X86
    // In the fine form an even level of 200 has row sums of 200 * 128 = 25600, and 25600 * 32768
    // across. Adding 2^21, multiplying by 4 and shifting by 24 gives 200 again.
    if (avx2::has_avx2())
        area_rows::narrow_row_avx2(narrow_sums_.data(), *taps_, out, shown_.cols, d);
    else
#endif
        area_rows::narrow_row_plain(narrow_sums_.data(), *taps_, out, shown_.cols, d);
    if (keep_marks_) {
        area_rows::keep_marked(marks_.data(), across_, out, shown_.cols);
        marks_.swap(next_marks_);
        std::fill(next_marks_.begin(), next_marks_.end(), std::uint8_t(0));
    }
    // The buffer that moves to narrow_next_ still holds the finished row's sums; its flag makes
    // the next row overwrite them. If this row had no rest, the new current buffer is unstarted
    // too, and its flag already says so.
    narrow_sums_.swap(narrow_next_);
    narrow_fresh_ = narrow_next_fresh_;
    narrow_next_fresh_ = true;
}

namespace {

    // Rows made per call of the fill: few enough to stay in the caches, an even number so that
    // peaking's pairs of rows and its statistics' rows fall as they do in a full-size image.
    constexpr int rows_per_strip = 16;

}

// Peaking above 0 switches on both the scaler's marks and the gathering of statistics; without
// peaking, `gather` is ignored. `shown` must already have its size and type, as the scaler throws
// on an empty picture.
ScaledSweep::ScaledSweep(cv::Size frame, cv::Mat shown, const ScaledSweepAids& aids)
    : frame_(frame)
    , aids_(aids)
    , scale_(frame, std::move(shown), aids.peaking > 0)
    , strip_(std::min(rows_per_strip, frame.height), frame.width, CV_8UC4)
    , gather_(aids.peaking > 0 ? aids.gather : nullptr)
{
    if (aids.recorded && (aids.recorded->size() != frame || aids.recorded->type() != CV_8UC3))
        throw std::invalid_argument("the recorded frame is BGR at the frame's size");
    if (aids_.kept) {
        // Clipped to the frame, so that a part reaching over its edge is kept only as far as there
        // are pixels.
        keep_ = aids.keep & cv::Rect(cv::Point(0, 0), frame);
        aids_.kept->create(keep_.size(), CV_8UC4);
    }
    if (gather_)
        gather_->begin(frame);
}

ScaledSweep::~ScaledSweep() = default;

// Called once row y is in the strip. For a frame of 20 rows, y = 15 passes on rows 0 to 15 and y =
// 19 the last 4. Rows must be reported in order, because the strip is reused after that.
void ScaledSweep::done(int y)
{
    if ((y + 1) % strip_.rows == 0 || y + 1 == frame_.height) {
        const int first = y / strip_.rows * strip_.rows;
        strip_done(first, y + 1 - first);
    }
}

// The order matters: the recorded copy is taken before peaking paints, so it carries no marks,
// while the kept part and the scaled picture come after and show them.
void ScaledSweep::strip_done(int y, int count)
{
    cv::Mat rows = strip_.rowRange(0, count);
    if (aids_.recorded)
        cv::cvtColor(rows, aids_.recorded->rowRange(y, y + count), cv::COLOR_BGRA2BGR);
    // Peaking takes rows in pairs; a frame of odd height ends with a single row, passed with a
    // null partner.
    for (int i = 0; aids_.peaking > 0 && i < count; i += 2) {
        // The row's number in the frame, not in the strip, so that the rows sampled for statistics
        // do not depend on the strips.
        const int at = y + i;
        paint_peaking_rows(rows.ptr<std::uint32_t>(i),
            i + 1 < count ? rows.ptr<std::uint32_t>(i + 1) : nullptr, frame_.width, aids_.peaking,
            at % peaking_sample_row_step == 0 ? gather_ : nullptr);
    }
    // The overlap is in frame coordinates and is shifted once for the strip and once for the kept
    // picture. A part starting at row 40 meets the strip at row 32 in strip row 8, which goes to
    // kept row 0.
    const cv::Rect kept_here = keep_ & cv::Rect(0, y, frame_.width, count);
    if (!kept_here.empty())
        rows(kept_here - cv::Point(0, y)).copyTo((*aids_.kept)(kept_here - keep_.tl()));
    scale_.add_rows(rows.ptr<std::uint32_t>(0), rows.step, count);
    if (gather_ && y + count == frame_.height)
        gather_->end();
}

// Runs a whole frame through the strip, with `fill` making the rows from y on. `fill` must write
// into the rows it is given: strip_done reads the strip itself, so a Mat pointed at other memory
// would have no effect.
void sweep_scaled(cv::Size frame, const std::function<void(int y, cv::Mat& rows)>& fill,
    cv::Mat& shown, const ScaledSweepAids& aids)
{
    ScaledSweep sweep(frame, shown, aids);
    for (int y = 0; y < frame.height; y += sweep.strip_rows()) {
        const int count = std::min(sweep.strip_rows(), frame.height - y);
        cv::Mat rows = sweep.strip().rowRange(0, count);
        fill(y, rows);
        sweep.strip_done(y, count);
    }
}

}
