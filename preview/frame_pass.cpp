#include "preview/frame_pass.h"

#include <opencv2/imgproc.hpp>

#include <stdexcept>

namespace varnolde {

bool FrameMailbox::put(QImage image, FrameMeasure measure)
{
    std::scoped_lock guard(lock_);
    slot_ = DisplayFrame { std::move(image), measure };
    if (post_outstanding_)
        return false;
    post_outstanding_ = true;
    return true;
}

std::optional<DisplayFrame> FrameMailbox::take()
{
    std::scoped_lock guard(lock_);
    post_outstanding_ = false;
    std::optional<DisplayFrame> image = std::move(slot_);
    slot_.reset();
    return image;
}

QImage display_image(const cv::Mat& bgr)
{
    if (bgr.empty() || bgr.type() != CV_8UC3)
        throw std::invalid_argument("a frame has 8-bit pixels in 3 channels");
    QImage image(bgr.cols, bgr.rows, QImage::Format_RGB888);
    if (image.isNull())
        throw std::bad_alloc();
    // QImage rows are padded to 4 bytes; the header takes the image's own row stride.
    cv::Mat rgb(
        bgr.rows, bgr.cols, CV_8UC3, image.bits(), static_cast<size_t>(image.bytesPerLine()));
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    if (rgb.data != image.constBits())
        throw std::logic_error("the colour conversion left the display image's buffer");
    return image;
}

bool frame_pass(cv::Mat& frame, bool mirror, const std::string& focus_text, FrameMailbox& mailbox,
    const FrameMeasure& measure)
{
    if (mirror)
        cv::flip(frame, frame, 1);
    cv::putText(frame, focus_text, cv::Point(10, 30), cv::FONT_HERSHEY_SIMPLEX, 0.8,
        cv::Scalar(0, 255, 0), 2);
    return mailbox.put(display_image(frame), measure);
}

}
