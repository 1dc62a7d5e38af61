#pragma once

#include "controls/sharpness.h"
#include "imaging/area_scale.h"
#include "imaging/focus_aids.h"

#include <QImage>

#include <opencv2/core.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace varnolde {

// A display image and the sharpness of the frame it shows.
struct DisplayFrame {
    QImage image;
    FrameMeasure measure;
};

// The one-slot hand-over of display images from the frame loop to the UI thread. The newest
// image wins, and at most one post to the UI thread is outstanding, so memory stays flat when the
// UI thread falls behind the camera.
struct FrameMailbox {
    // Leaves `image` in the slot, replacing one the UI thread has not taken yet. Returns true when
    // no post is outstanding: the caller then posts one, which takes the image.
    bool put(QImage image, FrameMeasure measure = {});
    // The newest image, taken out of the slot by the posted call on the UI thread.
    std::optional<DisplayFrame> take();

private:
    std::mutex lock_;
    std::optional<DisplayFrame> slot_;
    bool post_outstanding_ = false;
};

// The pixel buffers of one frame loop's display images, reused once nobody holds them: a new
// image of a large frame costs fresh pages from the system on every pass. Buffers of the last two
// sizes asked for are kept (a frame's and the preview's). Each image owns its
// buffer until its last copy goes, wherever that happens; the buffer then comes back here under
// the pool's own lock, so everything the UI thread did with the pixels happens before the next
// fill. The buffers are memory the display server can map (SharedPixels), so the preview can have
// the server read a frame where the loop wrote it. Images may outlive the pool. `acquire` is for
// one thread only.
class DisplayImagePool {
public:
    DisplayImagePool();

    // A Format_RGB32 image of `size` that nobody else references, its pixels to be filled.
    QImage acquire(QSize size);

    struct Store;

private:
    std::shared_ptr<Store> store_;
};

// Whether a sweep writes a display image's rows with streaming stores, past the caches: images
// larger than 16 MB would not stay there until the UI thread paints them, and streaming stores
// skip reading the old pixels first. Every 32-byte store must be aligned: the rows start on
// 32-byte boundaries (the pool's do) and the width is a multiple of 8 pixels.
bool stream_display_rows(const std::uint8_t* bits, std::size_t stride, int width, int rows);

// Fills `image` (Format_RGB32, the frame's size) with the BGR frame, mirrored left to right when
// `mirror` is set, in one sweep over the frame.
void fill_display_image(const cv::Mat& bgr, bool mirror, QImage& image);

// Fills `image` (Format_RGB32, no larger than the frame either way) with the BGR frame scaled down
// to the image's size: the frame's rows are made as fill_display_image makes them, a few at a
// time while they are in the caches, and reduced as they come (sweep_scaled, which also paints
// peaking at full resolution and keeps what `aids` asks for).
void fill_scaled_display_image(
    const cv::Mat& bgr, bool mirror, QImage& image, const ScaledSweepAids& aids);

// The focus text as the preview draws it (origin, font, scale, green, thickness), onto a BGR
// frame or onto the 4-byte pixels of a Format_RGB32 image. The text changes only when the focus
// does, and drawing it afresh costs as much as converting a 720p frame, so the stamp keeps the
// runs of pixels the last text covered at the last two image sizes (the recorded frame's and a
// scaled preview's) and paints those. The text is drawn
// in solid pixels without blending, so painting the runs gives exactly the pixels drawing would.
// One stamp belongs to one thread.
class FocusTextStamp {
public:
    void draw(cv::Mat& pixels, const std::string& focus_text);

private:
    struct Run {
        int y;
        int x;
        int length;
    };
    struct Trace {
        cv::Size size;
        std::vector<Run> runs;
    };
    static Trace trace(cv::Size size, const std::string& focus_text);
    const Trace& trace_for(cv::Size size, const std::string& focus_text);

    std::string text_;
    std::vector<Trace> traces_; // of text_, the latest last
};

// The display image of a BGR frame: an image of its own (Format_RGB32).
QImage display_image(const cv::Mat& bgr);

// One pass over a frame the camera delivered, without the camera: the display image of the frame,
// flipped when mirrored and carrying the focus text, left in the mailbox with the frame's measure.
// While `recording`, the frame itself is flipped and annotated the same way (the recorded frame);
// otherwise it is left as delivered and the flip happens on the way into the display image. The
// focus aids go on the display image only, peaking as it is filled and the magnifier last.
// The display image is `shown` large (an empty size: the frame's own), made by the sweep as it
// scales (scaled_display_image, scaled_frame_pass), and the focus text is drawn on it at the same
// size in pixels at every scale. Returns true when a post to the UI thread
// is due.
bool frame_pass(cv::Mat& frame, bool mirror, const std::string& focus_text, bool recording,
    DisplayImagePool& pool, FocusTextStamp& stamp, FrameMailbox& mailbox,
    const FrameMeasure& measure = {}, const FocusAids& aids = {}, cv::Size shown = {});

class JpegFrameDecoder;

// What a pass over a frame shown smaller than it is keeps beside its display image: the
// magnifier's place (on the display image, its source in the frame's pixels) and the frame's
// pixels of that source, and the recorded frame of a YUYV or JPEG frame.
struct ScaledExtras {
    MagnifierPlace magnifier;
    cv::Mat kept;
    cv::Mat recorded;
};

// The display image of a frame (BGR, YUYV or a JPEG's bytes) shown at `shown`, smaller than the
// frame, made by the frame's own sweep as it scales (fill_scaled_display_image,
// fill_scaled_display_image_yuyv, JpegFrameDecoder::decode_scaled): peaking painted at full
// resolution, the magnifier's area kept from the frame's pixels. While `recording`, a BGR frame
// is flipped in place when mirrored (the recorded frame, as frame_pass makes it), and the
// recorded frame of a YUYV or JPEG frame is made from its full-resolution rows in
// `extras.recorded`. A null image when a JPEG frame does not decode; a frame smaller than
// `shown` is shown at its own size. `decoder` decodes JPEG frames (none: only BGR or YUYV frames
// come).
QImage scaled_display_image(cv::Mat& frame, bool mirror, QSize shown, bool recording,
    const FocusAids& aids, JpegFrameDecoder* decoder, DisplayImagePool& pool, ScaledExtras& extras);

// The pass over a scaled display image from scaled_display_image: the focus text on the image
// (at its own size, readable at any scale) and, while `recording`, on `recorded` (the BGR frame
// itself, or extras.recorded) with `recorded_stamp`; the magnifier from the kept pixels; the
// image left in the mailbox with the frame's measure. Returns true when a post is due.
bool scaled_frame_pass(QImage image, cv::Mat& recorded, const std::string& focus_text,
    bool recording, FocusTextStamp& stamp, FocusTextStamp& recorded_stamp, FrameMailbox& mailbox,
    const FrameMeasure& measure, const FocusAids& aids, const ScaledExtras& extras);

// The pixels of a Format_RGB32 display image as an 8-bit 4-channel matrix (B, G, R, 255).
cv::Mat display_pixels(QImage& image);

// One pass over a frame that was decoded straight into its display image, already mirrored as the
// preview shows it: the focus text goes onto the image, which is left in the mailbox with the
// frame's measure. While `recording`, `frame` becomes the recorded frame (the image's pixels,
// text included, as BGR). Returns true when a post to the UI thread is due.
// The focus aids go on the image after the recorded frame has been taken from it. `painted`: the
// sweep that filled the image painted peaking already (a PeakingSweep from for_frame, active),
// which it does only while nothing is recorded. The image left in the mailbox is `shown` large (an
// empty size: the image's own), its pixels from `pool` (none: an image of its own).
bool decoded_frame_pass(QImage image, cv::Mat& frame, const std::string& focus_text, bool recording,
    FocusTextStamp& stamp, FrameMailbox& mailbox, const FrameMeasure& measure,
    const FocusAids& aids = {}, bool painted = false, cv::Size shown = {},
    DisplayImagePool* pool = nullptr);

// The display image at the size the preview shows it: `image` itself when that is its size, else
// an image of `shown` from `pool` (none: an image of its own), reduced from it with area
// averaging. A plain reduction of the full-size image, one pass more than the sweeps need.
QImage reduce_to_shown_size(const QImage& image, cv::Size shown, DisplayImagePool* pool);

}
