#pragma once

#include <QImage>

#include <opencv2/core.hpp>

#include <cstddef>
#include <memory>
#include <vector>

namespace varnolde {

class DisplayImagePool;
class PeakingSweep;
struct ScaledSweepAids;

// Whether a frame holds a camera's JPEG as it came (OpenCV hands MJPEG frames over undecoded, as
// one row of bytes, once its own conversion is switched off).
bool is_jpeg_bytes(const cv::Mat& frame);

// Decodes a camera's JPEG frames straight into display images (Format_RGB32), mirrored on the way
// when asked. libjpeg-turbo decodes a YCbCr frame (4:2:2 as webcams send it, 4:2:0, 4:4:4) into
// its planes a row of blocks at a time, skipping its own upsampling and colour conversion, and
// one sweep of ours turns each row of blocks into the image's rows while it is in the cache
// (imaging/jpeg_rows.h: exactly libjpeg-turbo's pixels). The luma of the part the sharpness is
// measured on is kept on the way, so the measure needs no grey conversion. Other frames (grey,
// rarer samplings) are converted by libjpeg-turbo into the 4-byte pixels itself; their mirrored
// rows go through a row buffer that stays in the cache and are written to the image from their
// end.
//
// A large frame (4K) takes longer to decode than a camera's frame interval, so its rows are
// decoded in two parts at once: the calling thread decodes the upper part while a thread of the
// decoder's own decodes the lower part into the same image, and `decode` returns once both are
// done. Where the camera put restart markers in the frame (as webcams do, often one per row of
// blocks), the lower part starts at a marker and costs no more than its share; elsewhere it has
// to read through the upper part's compressed data first, so the upper part is made the larger.
// The second thread is started at the first large frame and ended with the decoder; it touches
// nothing but the frame's bytes and the image's lower rows, and only while `decode` runs.
// One decoder belongs to one thread.
class JpegFrameDecoder {
public:
    // Frames of at least this many pixels are decoded in two parts: 4K and 1440p are, 1080p is
    // not (it decodes in about a quarter of a frame interval on one thread).
    static constexpr std::size_t split_pixels_default = 2'500'000;

    explicit JpegFrameDecoder(std::size_t split_pixels = split_pixels_default);
    ~JpegFrameDecoder();
    JpegFrameDecoder(const JpegFrameDecoder&) = delete;
    JpegFrameDecoder& operator=(const JpegFrameDecoder&) = delete;

    // The display image of `jpeg`, from `pool`; a null image when the frame is damaged beyond
    // decoding (a frame cut short decodes, its missing part grey, as in OpenCV). `peaking` paints
    // the rows of a frame that our sweep makes in one part as they are written (active once
    // `decode` returns); it declines other frames, which the pass paints.
    QImage decode(
        const cv::Mat& jpeg, bool mirror, DisplayImagePool& pool, PeakingSweep* peaking = nullptr);

    // The size of the camera's mode: a frame whose header claims another size is damaged (a bit
    // lost on a flaky link), decoded to a null image without any allocation from its header. An
    // empty size (the default) takes any.
    void expect_size(cv::Size size) { expected_ = size; }

    // The display image of `jpeg` at `shown` size, smaller than the frame, from `pool`: the rows
    // are decoded a strip at a time and reduced as they come (ScaledSweep, which paints peaking at
    // full resolution and keeps what `aids` asks for). Where neither peaking nor the recorded
    // frame needs the frame's rows at full resolution, libjpeg-turbo decodes the frame scaled by
    // 1/2, 1/4 or 1/8 as far as it stays no smaller than `shown`, and the sweep finishes the
    // scale (where that is the shown size, the rows go straight into the image); the luma of the
    // measured part and the magnifier's area (`aids.keep`) are then decoded at full resolution on
    // their own. Decoded in one part. A null image when the frame is damaged beyond decoding; a
    // frame smaller than `shown` comes at its own size.
    QImage decode_scaled(const cv::Mat& jpeg, bool mirror, QSize shown, DisplayImagePool& pool,
        const ScaledSweepAids& aids);

    // The size of the frame in `jpeg`, read from its header; empty when it has none.
    cv::Size frame_size(const cv::Mat& jpeg);

    // How the last frame was decoded: in how many parts, and whether the lower part started at a
    // restart marker.
    struct LastDecode {
        int parts = 0;
        bool from_restart_marker = false;
    };
    LastDecode last_decode() const { return last_; }

    // The luma of the last frame where the sharpness is measured (sharpness_region, mirrored
    // with the image), copied from the decode's own planes: region_sharpness reads it without a
    // grey conversion of the display image. Empty when the last decode did not keep it (a frame
    // libjpeg converted itself, or whose part of the measure it decoded so). Valid until the
    // next decode.
    cv::Mat centre_luma() const;

    struct State;

private:
    std::unique_ptr<State> state_;
    LastDecode last_;
    cv::Size expected_;
};

}
