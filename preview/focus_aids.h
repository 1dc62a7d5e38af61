#pragma once

#include <opencv2/core.hpp>

#include <cstdint>
#include <optional>

namespace varnolde {

// The focus aids the preview draws on its display images (never on the recorded frame): focus
// peaking, which paints the pixels whose local contrast is near the strongest of the frame, and
// the magnifier, an inset that shows the area under the pointer enlarged three times.
struct FocusAids {
    bool peaking = false;
    bool magnifier = false;
    // The pointer over the picture, in display image pixels; nothing when it is elsewhere (the
    // magnifier then shows the frame's centre).
    std::optional<cv::Point> pointer;
};

// Peaking paints in magenta (Format_RGB32's 0xffRRGGBB), a colour few pictures hold.
inline constexpr std::uint32_t peaking_colour = 0xffff00ffu;

// Below this contrast nothing is painted, however flat the frame: sensor noise stays unmarked.
inline constexpr int peaking_min_threshold = 12;

// A pixel's local contrast: over its three colour channels, the largest spread of its own value
// and those of the pixels on its right and below it (where there are).
//
// The contrast from which a pixel is painted, following the frame's own contrast: half the
// strongest contrast of the frame, and at least peaking_min_threshold. The strongest is taken
// from every eighth row in segments of 32 pixels, as the value that the top 2% of the segments'
// maxima reach, so that a few hot pixels do not raise it. Takes the 8-bit BGR frame (left and
// right swapped or not: the contrasts are the same) or the Format_RGB32 pixels (CV_8UC4).
int peaking_threshold(const cv::Mat& pixels);

// Peaking paints pairs of rows: where a pixel of the upper Format_RGB32 row `row` reaches
// `threshold`, it and the pixel below it in `below` are painted, in place. The contrasts are
// those of the rows as filled (not yet painted). `below` is null for a last row of its own. Half
// the rows' contrasts are read, which halves the work; an edge is at least two pixels across in
// a camera's picture, so none is missed.
void paint_peaking_rows(std::uint32_t* row, std::uint32_t* below, int width, int threshold);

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

}
