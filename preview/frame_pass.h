#pragma once

#include "controls/sharpness.h"

#include <QImage>

#include <opencv2/core.hpp>

#include <mutex>
#include <optional>
#include <string>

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

// The RGB copy of a BGR frame: an image of its own (Format_RGB888), filled by one colour
// conversion straight into its buffer.
QImage display_image(const cv::Mat& bgr);

// One pass over a frame the camera delivered, without the camera: flip it when mirrored, draw the
// focus text on it, make the display image and leave it in the mailbox with the frame's measure.
// `frame` is left annotated (for the recording). Returns true when a post to the UI thread is due.
bool frame_pass(cv::Mat& frame, bool mirror, const std::string& focus_text, FrameMailbox& mailbox,
    const FrameMeasure& measure = {});

}
