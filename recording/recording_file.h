#pragma once

#include <opencv2/core.hpp>

#include <functional>
#include <optional>
#include <string>

namespace varnolde {

// The name of a new recording: "recording_{timestamp}.mp4", or, when a file of that name exists,
// "recording_{timestamp}_2.mp4", "_3" and so on, so that a recording started in the same second
// as the previous one never overwrites it. Nothing when no free name turns up within `max_tries`
// (a directory that cannot be examined reports every name as taken).
std::optional<std::string> recording_file_name(const std::string& timestamp,
    const std::function<bool(const std::string&)>& exists, int max_tries = 10000);

// A new recording's file, created under the first free name of recording_file_name's rule.
struct NewRecordingFile {
    std::string name;
    int fd = -1;
};

// Creates the file of a new recording: names that `exists` reports taken are passed over, and so
// is a name whose `create` fails with -EEXIST (an entry that came meanwhile, or a link `exists`
// did not see). Nothing when no name is free within `max_tries` or `create` fails otherwise.
std::optional<NewRecordingFile> create_recording_file(const std::string& timestamp,
    const std::function<bool(const std::string&)>& exists,
    const std::function<int(const std::string&)>& create, int max_tries = 10000);

// The status text of a recording that ended on a failed write (errno `error`) or, with `encoder`
// set, on a frame the encoder or the container refused.
std::string recording_failure_text(int error, bool encoder);

// The frame size a recording is written at: the capture's reported width and height truncated
// toward zero. Nothing when a reading is not a finite number or does not fit an int.
std::optional<cv::Size> reported_frame_size(double width, double height);

// The frame as the writer takes it. A frame whose size differs from the writer's (a camera that
// changed its mode under a running recording) is scaled to the writer's size: the writer counts
// frames of any other size as dropped, which would leave a file without those frames.
cv::Mat frame_for_writer(const cv::Mat& frame, cv::Size writer_size);

}
