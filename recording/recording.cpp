// Recording: toggle_record on the UI thread and the pacing step on the frame-loop thread. Both,
// and `stop` through end_recording_on_stop, hold _rec_lock while they touch the writer or the
// pacing fields: a pass that found the recording open finishes its write before the writer can be
// released, and a new recording's reset pacing fields are in place before the loop can see it.
#include "app/webcam_app.h"

#include "recording/pacing.h"
#include "recording/recording_file.h"

#include <exception>
#include <filesystem>
#include <system_error>

namespace varnolde {

void WebcamApp::toggle_record()
{
    if (!cap) {
        seams.warning_box(QStringLiteral("Record"), QStringLiteral("Start camera first."));
        return;
    }
    if (is_recording)
        end_recording();
    else
        begin_recording();
}

std::optional<cv::Size> WebcamApp::capture_reported_size()
{
    try {
        // A camera stalled in the frame loop's read cannot be asked: the recording does not start.
        auto guard = cap->lock_for_ui();
        if (!guard.owns_lock())
            return std::nullopt;
        if (!cap->capture)
            return cv::Size(0, 0); // a released capture reports nothing, as an unopened one
        const double height = cap->capture->get(cv::CAP_PROP_FRAME_HEIGHT);
        const double width = cap->capture->get(cv::CAP_PROP_FRAME_WIDTH);
        return reported_frame_size(width, height);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void WebcamApp::begin_recording()
{
    const int fourcc = cv::VideoWriter::fourcc('m', 'p', '4', 'v');
    const auto size = capture_reported_size();
    const auto name = recording_file_name(seams.local_timestamp(), seams.file_exists);
    std::unique_ptr<cv::VideoWriter> writer;
    if (size && name) {
        try {
            writer = std::make_unique<cv::VideoWriter>(
                *name, fourcc, static_cast<double>(record_fps.load()), *size, true);
        } catch (const std::exception&) {
            writer.reset();
        }
    }
    if (!writer || !writer->isOpened()) {
        seams.error_box(QStringLiteral("Record"), QStringLiteral("Failed to start recording."));
        return;
    }
    {
        std::scoped_lock guard(_rec_lock);
        video_writer = std::move(writer);
        _rec_size = *size;
        _rec_path = *name;
        _rec_frames = 0;
        _rec_last_ts.reset();
        _rec_accum = 0.0;
        is_recording = true;
    }
    set_status(QStringLiteral("Recording %1").arg(QString::fromStdString(*name)));
}

void WebcamApp::close_writer()
{
    if (video_writer) {
        try {
            video_writer->release();
        } catch (const std::exception&) {
            // The writer is gone either way; what it could not finish is not ours to mend.
        }
        video_writer.reset();
        // A recording ended before its first frame leaves a file without a video stream, which
        // no player opens. It holds nothing, and its name was new, so it goes.
        if (_rec_frames == 0) {
            std::error_code ignored;
            std::filesystem::remove(_rec_path, ignored);
        }
    }
    is_recording = false;
}

void WebcamApp::end_recording()
{
    {
        std::scoped_lock guard(_rec_lock);
        close_writer();
        _rec_last_ts.reset();
        _rec_accum = 0.0;
    }
    set_status(QStringLiteral("Recording stopped"));
}

void WebcamApp::end_recording_on_stop()
{
    std::scoped_lock guard(_rec_lock);
    close_writer();
}

void WebcamApp::_recording_step(const cv::Mat& frame)
{
    std::scoped_lock guard(_rec_lock);
    if (!is_recording || !video_writer)
        return;
    PacingState pacing { _rec_last_ts, _rec_accum };
    const bool write = pacing_step(pacing, seams.wall_clock(), record_fps.load());
    _rec_last_ts = pacing.last_ts;
    _rec_accum = pacing.accum;
    if (write) {
        video_writer->write(frame_for_writer(frame, _rec_size));
        ++_rec_frames;
    }
}

}
