#pragma once

#include <opencv2/core.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace varnolde {

class PeakingLevel;

// A frame's rows reduced to a smaller picture as they come: each shown pixel is the average of
// the frame's pixels under it, each weighted by the part of it the shown pixel covers (the area
// rule of cv::resize's INTER_AREA, in exact integer weights, rounded to the nearest value; a
// window's fit of many parts to a shown row in weights of 1/32768, within 0.2 of it before the
// rounding), so that fine patterns turn to their average instead of aliasing. Two rows of sums at
// the frame's width are kept (a half and two thirds keep the frame rows of a shown row instead,
// where they come in separate calls), and each shown row is written once the last frame row under
// it has come. With `keep_marks`, a shown pixel under which any frame pixel is
// peaking_colour is that colour, so that the marks of peaking painted at full resolution stay
// visible at any scale.
class AreaScale {
public:
    // `shown` is Format_RGB32 pixels (CV_8UC4), no larger than `frame` either way.
    AreaScale(cv::Size frame, cv::Mat shown, bool keep_marks = false);

    // The frame's next row, `frame.width` Format_RGB32 pixels.
    void add_row(const std::uint32_t* row);
    // The frame's next `count` rows, `step` bytes apart: rows that a shown row needs together
    // (a half's pairs, two thirds' threes) are read in place where all of them are among these,
    // and copied only where the next call brings the rest.
    void add_rows(const std::uint32_t* first, std::size_t step, int count);

    // The weights along one side: frame pixel i lies in shown pixel to[i] by first[i] parts and
    // in the next one by the rest of `in` parts; a shown pixel covers `out` parts.
    struct Axis {
        Axis(int frame, int shown);
        std::vector<int> to;
        std::vector<int> first;
        int in;
        int out;
        // The same by shown pixel: shown pixel o takes frame pixels columns[k] by weights[k] for
        // k from begins[o] to begins[o + 1].
        std::vector<int> begins;
        std::vector<int> columns;
        std::vector<std::uint32_t> weights;
    };

    // A shown row's pixels by runs of the same number of frame columns: shown pixel o takes
    // `taps` frame pixels from column starts[o] on (an even number, the last ones by weight 0
    // where it covers fewer). The weights are laid out for the vector form, which takes two
    // shown pixels at once and two of their frame pixels per step: for the pair of shown pixels
    // p and the pair of taps j, each pixel's two weights four times (one per channel).
    struct Taps {
        Taps(const Axis& axis, int shown);
        int taps = 0;
        std::vector<int> starts;
        std::vector<std::int16_t> weights;
        std::int16_t weight(int o, int t) const
        {
            const std::size_t at
                = ((std::size_t(o / 2) * std::size_t(taps / 2) + std::size_t(t / 2)) * 2
                      + std::size_t(o % 2))
                    * 8
                + std::size_t(t % 2);
            return weights[at];
        }
    };

private:
    void finish_row(int row);
    void add_whole_row(const std::uint32_t* row, int y);
    void add_narrow_row(const std::uint32_t* row, int y);
    void add_one_row(const std::uint32_t* row);
    void add_grouped_row(const std::uint32_t* row, int y);
    void keep_pending_rows();
    void mark_shown_row(const std::uint8_t* first, const std::uint8_t* second, std::uint32_t* out);
    void weigh_fine_rows();

    cv::Size frame_;
    cv::Mat shown_;
    bool keep_marks_;
    Axis across_;
    Axis down_;
    int next_row_ = 0;
    // The sums of the shown row being made and of the one after it, per byte of the frame's row.
    std::vector<std::uint32_t> sums_;
    std::vector<std::uint32_t> next_sums_;
    // Per frame column: a frame pixel under the shown row being made (or the next) is marked.
    std::vector<std::uint8_t> marks_;
    std::vector<std::uint8_t> next_marks_;
    double reciprocal_;
    std::uint32_t rounding_;
    // The rounded division by a multiplication and a shift, where the area is at most 256.
    std::uint32_t area_factor_ = 0;
    // Whole frame pixels to a shown pixel: 16-bit sums of the shown row being made.
    bool whole_ = false;
    std::vector<std::uint16_t> whole_sums_;
    std::uint32_t factor_ = 0;
    // Few enough frame rows to a shown row that their weighted sums fit in 15 bits: 16-bit sums
    // of the shown row being made and the next, at the frame's width and as many zeros after it
    // as a shown pixel's taps may reach past its end; the shown row is made from them by taps.
    bool narrow_ = false;
    std::vector<std::uint16_t> narrow_sums_;
    std::vector<std::uint16_t> narrow_next_;
    // Where the exact sums of the frame rows under a shown row take more than 15 bits (a window's
    // fit, many rows to a shown row's parts), the narrow sums hold them in 1/128 of a level
    // instead, each row weighed in 1/32768 of the shown row (`fine_first` into the shown row it
    // starts in, `fine_rest` into the next), and the taps across weigh in 1/32768 of a shown pixel
    // too: at most 16 frame rows to a shown row, a shown pixel stays within 0.2 of its exact value
    // before it is rounded.
    bool fine_ = false;
    std::vector<std::int16_t> fine_first_;
    std::vector<std::int16_t> fine_rest_;
    // Half the frame's size each way, from each pair of rows at once, and two thirds each way,
    // from each three: the rows of the group under way (`group_`), in place or, where they came
    // in an earlier call, copied into `upper_row_` and `middle_row_`.
    bool half_ = false;
    bool thirds_ = false;
    std::array<const std::uint8_t*, 3> group_ {};
    std::vector<std::uint8_t> upper_row_;
    std::vector<std::uint8_t> middle_row_;
    // No frame row is in them yet (the columns past the frame's width are always zeros).
    bool narrow_fresh_ = true;
    bool narrow_next_fresh_ = true;
    std::optional<Taps> taps_;
};

// A display image made at its shown size from a frame's rows by one sweep: `fill(y, rows)` writes
// the frame's rows from `y` on (as many as `rows` has) into `rows` (CV_8UC4, the frame's width)
// as the display image shows them, mirrored or not; each strip of rows is then painted with
// peaking at full resolution, copied where the aids ask, and reduced into `shown` (AreaScale).
struct ScaledSweepAids {
    // The peaking threshold; 0: off. Above 255 nothing is painted and the statistics are gathered
    // all the same, for a frame whose threshold is not known before its rows are made.
    int peaking = 0;
    PeakingLevel* gather = nullptr;
    // The frame's pixels of `keep` (in the display image's orientation) are copied into `kept`
    // (CV_8UC4), after peaking painted them: the magnifier's area at full resolution.
    cv::Rect keep;
    cv::Mat* kept = nullptr;
    // The frame's rows as BGR into `recorded` (CV_8UC3, the frame's size), before peaking paints.
    cv::Mat* recorded = nullptr;
};

// The same sweep for a maker of rows that hands them over one at a time, in order: each row is
// written at `row(y)` (rows are kept a strip at a time) and handed over with `done(y)`.
class ScaledSweep {
public:
    ScaledSweep(cv::Size frame, cv::Mat shown, const ScaledSweepAids& aids = {});
    ~ScaledSweep();
    ScaledSweep(const ScaledSweep&) = delete;
    ScaledSweep& operator=(const ScaledSweep&) = delete;

    std::uint32_t* row(int y) { return strip_.ptr<std::uint32_t>(y % strip_.rows); }
    // Row `y` is written; rows come from the top, each once.
    void done(int y);
    // The strip's rows from the frame's row `y` on, all written.
    void strip_done(int y, int count);
    int strip_rows() const { return strip_.rows; }
    cv::Mat& strip() { return strip_; }

private:
    cv::Size frame_;
    ScaledSweepAids aids_;
    AreaScale scale_;
    cv::Mat strip_;
    cv::Rect keep_;
    PeakingLevel* gather_ = nullptr;
};

void sweep_scaled(cv::Size frame, const std::function<void(int y, cv::Mat& rows)>& fill,
    cv::Mat& shown, const ScaledSweepAids& aids = {});

}
