#pragma once

#include <opencv2/core.hpp>

#include <array>
#include <cstdint>
#include <optional>

namespace varnolde {

class PeakingLevel;

// The focus aids the preview draws on its display images (never on the recorded frame): focus
// peaking, which paints the pixels whose local contrast is near the strongest of the frame, and
// the magnifier, an inset that shows the area under the pointer enlarged three times.
struct FocusAids {
    bool peaking = false;
    bool magnifier = false;
    // The pointer over the picture, in display image pixels; nothing when it is elsewhere (the
    // magnifier then shows the frame's centre).
    std::optional<cv::Point> pointer;
    // The frame loop's contrast statistics, gathered while peaking paints a frame and used for
    // the threshold of the next one; nothing: each frame's threshold is measured on the frame.
    PeakingLevel* level = nullptr;
};

// Peaking paints in magenta (Format_RGB32's 0xffRRGGBB), a colour few pictures hold.
inline constexpr std::uint32_t peaking_colour = 0xffff00ffu;

// Below this contrast nothing is painted, however flat the frame: sensor noise stays unmarked.
inline constexpr int peaking_min_threshold = 12;

// A pixel's local contrast: over its three colour channels, the largest spread of its own value
// and those of the pixels on its right and below it (where there are).
//
// The contrast from which a pixel is painted, following the frame's own contrast: half the
// strongest contrast of the frame, no less than the contrast that the top 5% of the frame's
// pixels reach, and at least peaking_min_threshold. In a picture of a few edges, half the
// strongest decides; in a dense pattern, where most pixels lie on strong edges, the top 5% do, so
// that the paint marks the strongest edges and leaves the picture visible. Both are read from
// every eighth row: the strongest as the value that the top 2% of the maxima of segments of 32
// pixels reach, so that a few hot pixels do not raise it; the pixels' contrasts from one pixel of
// each segment, at an offset that moves from row to row (peaking_sample_offset). Takes the 8-bit
// BGR frame (left and right swapped or not: the contrasts are the same) or the Format_RGB32 pixels
// (CV_8UC4).
int peaking_threshold(const cv::Mat& pixels);

// The contrast statistics of a frame as peaking_threshold takes them (the largest contrast of
// each segment of 32 pixels on every eighth pair of rows, and the contrast of its sampled pixel),
// gathered while peaking paints it, so that the next frame's threshold costs no pass of its own.
// A threshold one frame late is never seen. Belongs to one frame loop.
class PeakingLevel {
public:
    // The threshold for a frame of `pixels` (BGR or RGB32): the one the previous frame gathered
    // when it had the same size, else peaking_threshold(pixels).
    int threshold(const cv::Mat& pixels);
    // The threshold the previous frame gathered for frames of `size`; nothing when it gathered
    // none at that size (the frame then has to be filled before its threshold is known).
    std::optional<int> gathered(cv::Size size) const;
    // Gathering: `begin` before a frame is painted, then for each gathered pair of rows its
    // segments' largest contrasts and sampled pixels' contrasts (at sample_offset() from each
    // segment's start) and end_pair(); `end` after the frame.
    void begin(cv::Size size);
    void add_segment(int strongest) { ++maxima_[static_cast<std::size_t>(strongest & 0xff)]; }
    void add_sample(int contrast) { ++samples_[static_cast<std::size_t>(contrast & 0xff)]; }
    int sample_offset() const;
    void end_pair() { ++pair_; }
    void end();
    // Peaking was off: the next frame measures its own threshold.
    void forget() { next_.reset(); }

private:
    std::array<int, 256> maxima_ {};
    std::array<int, 256> samples_ {};
    int pair_ = 0;
    cv::Size size_;
    cv::Size gathered_size_;
    std::optional<int> next_;
};

// The pairs of rows that peaking's statistics read start at multiples of this; their segments
// are this many pixels from the row's start.
inline constexpr int peaking_sample_row_step = 8;
inline constexpr int peaking_segment_pixels = 32;
// The pixel sampled in each segment of the `pair`-th gathered pair of rows, from the segment's
// start: it moves from pair to pair, so that a pattern repeating across the picture is not
// sampled at one place of it only.
inline constexpr int peaking_sample_offset(int pair) { return pair * 13 % peaking_segment_pixels; }

// Peaking paints pairs of rows: where a pixel of the upper Format_RGB32 row `row` reaches
// `threshold`, it and the pixel below it in `below` are painted, in place. The contrasts are
// those of the rows as filled (not yet painted). `below` is null for a last row of its own. Half
// the rows' contrasts are read, which halves the work; an edge is at least two pixels across in
// a camera's picture, so none is missed. With `gather`, the largest contrast of each segment of
// 32 pixels goes to it.
void paint_peaking_rows(std::uint32_t* row, std::uint32_t* below, int width, int threshold,
    PeakingLevel* gather = nullptr);
// The same for the pixels from `from` on, those before it painted by a sweep of the caller's own
// (in blocks of whole segments from the row's start, but for the one under way): `carried` is the
// largest contrast of that segment's pixels before `from`.
void paint_peaking_rows_from(std::uint32_t* row, std::uint32_t* below, int width, int threshold,
    int from, PeakingLevel* gather, int carried);

// Peaking painted by a sweep that fills a display image from its top: each pair of rows is
// painted right after the sweep wrote it, while its rows are still in the caches (painting the
// filled image afterwards reads it back from the memory). The sharpness measure never reads the
// painted image: the sweeps measure the camera's own luma.
// A sweep paints only when the threshold is known before the frame is filled: `for_frame` asks
// for one when `aids` has peaking on with the loop's statistics and the recorded frame is not
// taken from the display image (`recording` false, as the recording stays free of the paint),
// and `start` finds one when the statistics were gathered at the image's size. Otherwise it is
// inactive, the sweep fills the image alone and the frame pass paints it.
class PeakingSweep {
public:
    PeakingSweep() = default;
    static PeakingSweep for_frame(const FocusAids& aids, bool recording);
    // Over a filled image: paints it whole at `finish`.
    static PeakingSweep over_filled(int threshold, PeakingLevel* gather);

    // Before `start`: the sweep cannot paint this frame as it fills it (the pass paints it).
    void decline() { level_ = nullptr; }
    // Before the first row: the image's pixels (Format_RGB32 as CV_8UC4), which the sweep fills.
    void start(const cv::Mat& pixels);
    bool active() const { return threshold_ > 0; }
    // Rows [0, rows) are filled: the complete pairs among them are painted, but for the last,
    // which is painted with the next pair or at `finish`.
    void filled(int rows);
    // After the last row: the rest is painted and the statistics gathered.
    void finish();

private:
    void paint_to(int rows);

    PeakingLevel* level_ = nullptr; // for_frame: where the threshold comes from
    int threshold_ = 0;
    PeakingLevel* gather_ = nullptr;
    cv::Mat pixels_;
    int painted_ = 0;
};

// Where the magnifier reads and draws on a display image of `size`: `source` is the area shown,
// centred on the pointer (kept inside the picture) or on the centre; `inset` the frame around its
// enlargement, in the bottom right corner, or the bottom left when the area under the pointer
// lies there. Empty rectangles when the picture is too small for an inset.
struct MagnifierPlace {
    cv::Rect source;
    cv::Rect inset; // 2 pixels of frame around 3 * source
};
MagnifierPlace magnifier_place(cv::Size size, std::optional<cv::Point> pointer);

// Draws the magnifier onto Format_RGB32 pixels (CV_8UC4): the source area enlarged 3 times,
// each pixel a 3 by 3 block, in a frame of one dark and one light line.
void draw_magnifier(cv::Mat& pixels, std::optional<cv::Point> pointer);

// The magnifier of a display image of `shown` size that shows a frame of `frame` size scaled
// down: the inset where magnifier_place puts it on the display image, and `source`, an area of
// the same size in the frame's own pixels, centred on the frame pixel under the pointer (kept
// inside the frame) or on the frame's centre. The enlargement then shows the camera's pixels,
// each a 3 by 3 block, whatever the scale.
MagnifierPlace scaled_magnifier_place(
    cv::Size shown, cv::Size frame, std::optional<cv::Point> pointer);

// Draws the magnifier at `place` onto Format_RGB32 pixels (CV_8UC4), its enlargement taken from
// `source` (CV_8UC4, the pixels of place.source, from wherever the caller holds them).
void draw_magnifier(cv::Mat& pixels, const MagnifierPlace& place, const cv::Mat& source);

}
