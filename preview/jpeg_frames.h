#pragma once

#include <QImage>

#include <opencv2/core.hpp>

#include <memory>
#include <vector>

namespace varnolde {

class DisplayImagePool;

// Whether a frame holds a camera's JPEG as it came (OpenCV hands MJPEG frames over undecoded, as
// one row of bytes, once its own conversion is switched off).
bool is_jpeg_bytes(const cv::Mat& frame);

// Decodes a camera's JPEG frames straight into display images (Format_RGB32), mirrored on the way
// when asked: libjpeg-turbo writes the 4-byte pixels itself, so the frame costs one decode and no
// conversion. Mirrored rows are decoded into a row buffer that stays in the cache and written to
// the image from their end. One decoder belongs to one thread.
class JpegFrameDecoder {
public:
    JpegFrameDecoder();
    ~JpegFrameDecoder();
    JpegFrameDecoder(const JpegFrameDecoder&) = delete;
    JpegFrameDecoder& operator=(const JpegFrameDecoder&) = delete;

    // The display image of `jpeg`, from `pool`; a null image when the frame is damaged beyond
    // decoding (a frame cut short decodes, its missing part grey, as in OpenCV).
    QImage decode(const cv::Mat& jpeg, bool mirror, DisplayImagePool& pool);

    struct State;

private:
    std::unique_ptr<State> state_;
};

}
