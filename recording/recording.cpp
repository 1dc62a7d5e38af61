// Recording: toggle_record on the UI thread and the pacing step on the frame-loop thread. Both,
// and `stop` through end_recording_on_stop, hold _rec_lock while they touch the writer or the
// pacing fields: a pass that found the recording open finishes handing its frame over before the
// writer can be taken away, and a new recording's reset pacing fields are in place before the
// loop can see it. The writer encodes on its own thread; a writer taken away is released (its
// queue encoded, its file completed) outside the lock, so the frame loop never waits for it.
#include "app/webcam_app.h"

#include "preview/loop_control.h"
#include "recording/pacing.h"
#include "recording/recording_file.h"

#include <exception>
#include <filesystem>
#include <system_error>

namespace varnolde {

void WebcamApp::toggle_record()
{
    if (_needs_preview(QStringLiteral("Record")))
        return;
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
    auto size = capture_reported_size();
    // MPEG-4 Part 2 pictures have even sides: an odd one loses its last row or column.
    if (size)
        size = cv::Size(size->width & ~1, size->height & ~1);
    std::optional<NewRecordingFile> file;
    if (size)
        file = create_recording_file(seams.local_timestamp(), seams.file_exists, seams.create_file);
    std::unique_ptr<RecordingWriter> writer;
    if (file) {
        writer = RecordingWriter::open(file->fd, *size, record_fps.load(), seams.recording_writer);
        // A file the writer could not start holds nothing of ours: its name was new.
        if (!writer) {
            std::error_code ignored;
            std::filesystem::remove(file->name, ignored);
        }
    }
    if (!writer) {
        seams.error_box(QStringLiteral("Record"), QStringLiteral("Failed to start recording."));
        return;
    }
    {
        std::scoped_lock guard(_rec_lock);
        video_writer = std::move(writer);
        _rec_size = *size;
        _rec_path = file->name;
        ++_rec_serial;
        _rec_failure_posted = false;
        _rec_drops_shown = 0;
        _rec_last_ts.reset();
        _rec_accum = 0.0;
        is_recording = true;
    }
    set_status(QStringLiteral("Recording %1").arg(QString::fromStdString(file->name)));
}

WebcamApp::RecordingEnd WebcamApp::close_writer(bool reset_pacing)
{
    std::unique_ptr<RecordingWriter> writer;
    std::string path;
    {
        std::scoped_lock guard(_rec_lock);
        writer = std::move(video_writer);
        path = _rec_path;
        is_recording = false;
        if (reset_pacing) {
            _rec_last_ts.reset();
            _rec_accum = 0.0;
        }
    }
    RecordingEnd end;
    if (!writer)
        return end;
    writer->release();
    end.failure = writer->failure();
    end.dropped = writer->dropped();
    // A recording that ended before its first frame reached the file leaves a file without a
    // picture. It holds nothing, and its name was new, so it goes.
    if (writer->frames_in_file() == 0) {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
    return end;
}

namespace {

    QString end_text(const std::optional<WriteFailure>& failure, std::uint64_t dropped)
    {
        QString text = failure
            ? QString::fromStdString(recording_failure_text(failure->error, failure->encoder))
            : QStringLiteral("Recording stopped");
        if (dropped > 0)
            text += QStringLiteral(" (%1 frames dropped: the encoder fell behind)").arg(dropped);
        return text;
    }

}

void WebcamApp::end_recording()
{
    const auto end = close_writer(true);
    set_status(end_text(end.failure, end.dropped));
}

void WebcamApp::end_recording_on_stop() { close_writer(false); }

void WebcamApp::_end_failed_recording(std::uint64_t serial)
{
    {
        std::scoped_lock guard(_rec_lock);
        if (serial != _rec_serial || !video_writer || !video_writer->failure())
            return;
    }
    end_recording();
}

void WebcamApp::report_dropped_frames()
{
    const std::uint64_t dropped = video_writer->dropped();
    if (dropped == _rec_drops_shown)
        return;
    const double now = seams.monotonic_clock();
    if (_rec_drops_shown > 0 && now - _rec_drops_shown_at < 1.0)
        return;
    _rec_drops_shown = dropped;
    _rec_drops_shown_at = now;
    post_status(QStringLiteral("Recording %1: %2 frames dropped (the encoder fell behind)")
                    .arg(QString::fromStdString(_rec_path))
                    .arg(dropped));
}

void WebcamApp::_recording_step(const cv::Mat& frame)
{
    std::scoped_lock guard(_rec_lock);
    if (!is_recording || !video_writer)
        return;
    if (video_writer->failure()) {
        // The writer has kept what it could and closed its file; the UI thread ends the recording
        // and says why, while the preview goes on.
        if (!_rec_failure_posted) {
            _rec_failure_posted = true;
            post_gate()->post([this, serial = _rec_serial] { _end_failed_recording(serial); });
        }
        return;
    }
    PacingState pacing { _rec_last_ts, _rec_accum };
    const double now = seams.monotonic_clock();
    const bool write = pacing_step(pacing, now, record_fps.load());
    _rec_last_ts = pacing.last_ts;
    _rec_accum = pacing.accum;
    // The frame keeps the time it came at, so the file plays in real time at any camera rate.
    if (write)
        video_writer->write(frame_for_writer(frame, _rec_size), now);
    report_dropped_frames();
}

}
