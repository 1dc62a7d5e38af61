/*
 * Finds and creates the file a recording goes into, words the status for one that failed, and fits
 * frames to the writer's size. Creation drives the name search: a name that turns out taken is
 * remembered, and the search starts again from the first candidate. Nothing is kept between calls.
 */
#include "recording/recording_file.h"

#include "camera/truncated.h"

#include <opencv2/imgproc.hpp>

#include <cerrno>
#include <cstring>
#include <set>

namespace varnolde {

std::optional<std::string> recording_file_name(const std::string& timestamp,
    const std::function<bool(const std::string&)>& exists, int max_tries)
{
    const std::string stem = "recording_" + timestamp;
    for (int n = 1; n <= max_tries; ++n) {
        std::string name = n == 1 ? stem + ".mp4" : stem + "_" + std::to_string(n) + ".mp4";
        if (!exists(name))
            return name;
    }
    return std::nullopt;
}

std::optional<NewRecordingFile> create_recording_file(const std::string& timestamp,
    const std::function<bool(const std::string&)>& exists,
    const std::function<int(const std::string&)>& create, int max_tries)
{
    // Without this set, a name that `exists` reports free but `create` refuses would be offered
    // again forever.
    std::set<std::string> refused;
    const auto taken = [&](const std::string& name) { return refused.count(name) || exists(name); };
    for (;;) {
        auto name = recording_file_name(timestamp, taken, max_tries);
        if (!name)
            return std::nullopt;
        const int fd = create(*name);
        if (fd >= 0)
            return NewRecordingFile { std::move(*name), fd };
        // `create` returns a negated errno on failure; only -EEXIST leads to another name.
        if (fd != -EEXIST)
            return std::nullopt;
        refused.insert(*name);
    }
}

std::string recording_failure_text(int error, bool encoder)
{
    // The writer sets `encoder` only when its errno is 0, so there is no code to look up.
    if (encoder)
        return "Recording stopped: the video encoder failed";
    switch (error) {
    case ENOSPC:
    case EDQUOT:
        return "Recording stopped: disk full";
    case EFBIG:
        return "Recording stopped: the file reached the size limit";
    case EROFS:
        return "Recording stopped: the disk became read-only";
    case EIO:
        return "Recording stopped: the disk reported an error";
    default:
        return std::string("Recording stopped: the file could not be written (")
            + std::strerror(error) + ")";
    }
}

std::optional<cv::Size> reported_frame_size(double width, double height)
{
    const auto w = truncated(width);
    const auto h = truncated(height);
    if (!w || !h)
        return std::nullopt;
    return cv::Size(*w, *h);
}

cv::Mat frame_for_writer(const cv::Mat& frame, cv::Size writer_size)
{
    // The returned Mat shares the caller's pixels here; cv::resize would throw on an empty frame
    // or size.
    if (frame.size() == writer_size || frame.empty() || writer_size.empty())
        return frame;
    cv::Mat fitted;
    // Proportions are not kept: 1280x720 into 640x480 shrinks by 2 across but 1.5 down.
    cv::resize(frame, fitted, writer_size, 0, 0, cv::INTER_AREA);
    return fitted;
}

}
