// The frame loop and the display hand-over.
//
// Threads and ownership:
// - The UI thread owns the WebcamApp, its widgets and `cap`. It starts one frame-loop thread per
//   preview (detached, so it never keeps the program alive) and hands it a LoopControl and the
//   SharedCapture of that preview; both are shared_ptrs, so they outlive the app if they must.
// - The capture: every call on it (read here, set/get from the controls, release in `stop`)
//   holds SharedCapture::lock. A call from the UI thread waits for it a bounded time, and the
//   loop does not start another read while such a call waits (SharedCapture::loop_call). `stop`
//   releases it only once the loop is out of `read`: it waits up to a bounded time for that, and
//   otherwise leaves the release to the loop, which does it as soon as its `read` returns. A loop
//   reads only its own capture, never a later preview's.
// - The application: a pass (everything between two reads) runs under LoopControl::lock and only
//   while the loop has not been told to end. `stop` and the destructor set the stop flag and then
//   take that lock, so once they hold it the loop never touches the app again. The writer is
//   touched only by the recording step inside a pass, under _rec_lock: it copies the frame into
//   the writer's bounded queue (or counts it dropped) and returns; the encoding, the file's
//   writes and its fdatasync run on the writer's own thread. The UI thread takes a writer away
//   under _rec_lock and releases it (the encoder thread finishes and joins) outside the lock.
// - An MJPEG frame of 2.5 megapixels or more (1440p, 4K) is decoded in two parts at once: the
//   decoder has a second thread of its own (imaging/jpeg_frames.*) that, only while the loop's
//   decode call runs, reads the frame's bytes (the frame `read` handed out) and writes the lower
//   rows of the new display image and of the decoder's copy of the measured luma, which the loop
//   reads after the call. The call returns once that thread is done,
//   so it never touches the capture, the application or an image that has left the loop.
// - The frame `read` hands out may be a header over one of the driver's buffers (a capture on
//   the driver's buffers, camera/platform.h), mapped read-only: it is valid until the next `read`
//   or the capture's `release`, which give the buffer back to the driver, and both run under
//   SharedCapture::lock. The loop uses a frame only within the pass after the `read` that gave it:
//   the display image is filled from it, the recording step copies it into the writer's queue,
//   and nothing writes into it (the BGR frame a recording takes from a YUYV or JPEG frame is made
//   in a buffer of the loop's own). `stop` releases the capture only once the loop has been told
//   to end and is out of `read`, and no pass runs after that.
// - Display images go through a one-slot mailbox (the newest wins, at most one post waiting).
//   Posts reach the UI thread through the PostGate, whose target lives as long as the app; posts
//   made or run after the app has gone are dropped. The loop's display images take their pixels
//   from a pool: a buffer is refilled only once the last image over it has gone.
// - A failed read (a damaged frame, or the camera gone) is judged by the loop alone, from its own
//   time of the last good frame; it skips the frame or ends the loop. The count of skipped frames
//   is an atomic of LoopControl that the UI thread reads for the frame-rate label; each frame's
//   arrival time travels to the UI thread with its display image. A read that throws, or a pass
//   that fails, ends the loop at once; its closing post then ends the preview on the UI thread.
#include "app/webcam_app.h"

#include "app/window_fit.h"
#include "controls/sharpness.h"
#include "imaging/jpeg_frames.h"
#include "imaging/yuyv_frames.h"
#include "preview/focus_overlay.h"
#include "preview/frame_arrival.h"
#include "preview/loop_control.h"
#include "preview/preview_label.h"
#include "preview/shown_size.h"
#include "preview/timing.h"

#include <QLabel>
#include <QPixmap>
#include <QTimer>

#include <chrono>
#include <exception>
#include <thread>
#include <utility>

#ifdef __linux__
#include <pthread.h>
#endif

namespace varnolde {

namespace {

    bool read_frame(SharedCapture& shared, cv::Mat& frame, std::int64_t& dequeued_ns)
    {
        return shared.loop_call([&](cv::VideoCapture* capture) {
            if (!capture || !capture->read(frame))
                return false;
            dequeued_ns = timing::frame_dequeued_ns(*capture);
            return true;
        });
    }

    // The frame size of the mode the camera was given; empty when the capture cannot tell.
    cv::Size mode_size(SharedCapture& shared)
    {
        return shared.loop_call([](cv::VideoCapture* capture) {
            if (!capture)
                return cv::Size();
            const double width = capture->get(cv::CAP_PROP_FRAME_WIDTH);
            const double height = capture->get(cv::CAP_PROP_FRAME_HEIGHT);
            const bool readable = width >= 1 && height >= 1 && width <= 65535 && height <= 65535;
            return readable ? cv::Size(int(width), int(height)) : cv::Size();
        });
    }

    enum class LoopEnd { told_to_stop, no_frame, failure };

}

void WebcamApp::_video_loop(
    std::shared_ptr<LoopControl> control, std::shared_ptr<SharedCapture> capture)
{
#ifdef __linux__
    // Named, so that a loop still waiting in a stalled read after Stop can be told apart.
    pthread_setname_np(pthread_self(), "frame-loop");
#endif
    cv::Mat frame;
    cv::Mat recorded;
    ScaledExtras scaled_extras; // the recorded frame and the magnifier's pixels of a scaled pass
    DisplayImagePool display_images;
    FocusTextStamp focus_stamp;
    PeakingLevel peaking_level;
    JpegFrameDecoder jpeg_decoder;
    std::string focus_text;
    focus_text.reserve(64);
    LoopEnd end = LoopEnd::failure;
    // Damaged frames are skipped until reads have failed for long enough to tell that frames
    // have stopped coming; the failures since the last good frame count as skipped frames once
    // the next good one arrives.
    auto last_frame_at = std::chrono::steady_clock::now();
    std::uint64_t failed_reads = 0;
    try {
        // An MJPEG frame whose header claims another size than the mode is a damaged frame: a
        // bit lost on the link must not size the display image (up to 65500x65500).
        jpeg_decoder.expect_size(mode_size(*capture));
        for (;;) {
            {
                std::scoped_lock guard(control->lock);
                if (control->stop) {
                    end = LoopEnd::told_to_stop;
                    break;
                }
                control->in_read = true;
            }
            bool got_frame = false;
            bool read_failed = false;
            std::int64_t dequeued_ns = 0;
            try {
                got_frame = read_frame(*capture, frame, dequeued_ns);
            } catch (...) {
                read_failed = true;
            }

            std::unique_lock guard(control->lock);
            control->in_read = false;
            if (control->release_capture) {
                control->release_capture = false;
                capture->release();
            }
            control->read_done.notify_all();
            if (control->stop) {
                end = LoopEnd::told_to_stop;
                break;
            }
            if (read_failed) {
                end = LoopEnd::failure;
                break;
            }
            const auto read_at = std::chrono::steady_clock::now();
            WebcamApp& app = *control->app;
            const bool mirror = app.loop_view.mirror;
            // The recorded frame (flipped and annotated in place) is made only while a recording
            // is open; a recording opened during this pass starts with the next one.
            const bool recording = app.is_recording.load();
            const FocusAids aids { app.loop_view.peaking, app.loop_view.magnifier,
                LoopView::unpack_pointer(app.loop_view.pointer), &peaking_level };
            // An MJPEG frame comes as the camera sent it and is decoded straight into its display
            // image; one that does not decode, or whose header lies about its size, is a damaged
            // frame, as a failed read.
            // Both paint peaking as they write the rows when its threshold is known already.
            QImage decoded;
            cv::Mat luma; // the decoder's copy of the luma where the sharpness is measured
            PeakingSweep peaking = PeakingSweep::for_frame(aids, recording);
            // A frame larger than the preview shows it is made at the shown size by its own
            // sweep, which reads the camera's full-resolution pixels for the aids, the measure
            // and the recorded frame. Until the UI has laid the preview out, frames are shown at
            // their own size.
            const bool jpeg = got_frame && is_jpeg_bytes(frame);
            const cv::Size frame_size = !got_frame ? cv::Size()
                : jpeg                             ? jpeg_decoder.frame_size(frame)
                                                   : frame.size();
            const std::optional<cv::Size> area = LoopView::unpack_size(app.loop_view.preview_area);
            const cv::Size shown = area && !frame_size.empty()
                ? shown_size(frame_size, *area, app.loop_view.actual_size).size
                : frame_size;
            const bool scaled = !frame_size.empty() && shown != frame_size
                && shown.width <= frame_size.width && shown.height <= frame_size.height;
            if (scaled) {
                decoded = scaled_display_image(frame, mirror, QSize(shown.width, shown.height),
                    recording, aids, &jpeg_decoder, display_images, scaled_extras);
                got_frame = !decoded.isNull();
                if (jpeg)
                    luma = jpeg_decoder.centre_luma();
            } else if (jpeg) {
                decoded = jpeg_decoder.decode(frame, mirror, display_images, &peaking);
                got_frame = !decoded.isNull();
                luma = jpeg_decoder.centre_luma();
            }
            // A YUYV frame as the camera sent it is converted straight into its display image,
            // and measured on its own luma.
            const bool yuyv = got_frame && is_yuyv_frame(frame);
            if (yuyv && !scaled)
                decoded = yuyv_display_image(frame, mirror, display_images, &peaking);
            if (!got_frame) {
                if (failed_read_ends_preview(
                        std::chrono::duration<double>(read_at - last_frame_at).count(),
                        control->frame_interval)) {
                    end = LoopEnd::no_frame;
                    break;
                }
                ++failed_reads;
                guard.unlock();
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            last_frame_at = read_at;
            control->frames_skipped.fetch_add(std::exchange(failed_reads, 0));

            const std::int64_t focus = app.loop_view.focus;
            const FocusReading reading { app.loop_view.autofocus,
                focus == LoopView::unreadable_focus ? std::nullopt : std::optional(focus),
                app.focus_min, app.focus_max, app.loop_view.fixed_focus };
            compose_focus_text(focus_text, reading);
            // Measured before the focus text is drawn, so the text never counts as detail; an
            // image that peaking has painted already is measured on the camera's luma.
            // A scaled BGR frame is measured on the frame itself, never on the smaller image.
            const bool bgr_frame = !jpeg && !yuyv;
            const double sharpness = !luma.empty() ? region_sharpness(luma)
                : yuyv                             ? yuyv_sharpness(frame, mirror)
                : bgr_frame && scaled
                ? frame_sharpness(frame)
                : frame_sharpness(decoded.isNull() ? frame : display_pixels(decoded));
            // A frame the camera sent as YUYV or JPEG is recorded from its full-size rows: the
            // BGR frame is made in a buffer of the loop's own, never in the frame, which may be
            // the driver's read-only buffer.
            const FrameMeasure measure { control->frames_read.fetch_add(1) + 1, sharpness,
                dequeued_ns, std::chrono::duration<double>(read_at.time_since_epoch()).count(),
                frame_size.width, frame_size.height };
            cv::Mat& recorded_frame = bgr_frame ? frame
                : scaled                        ? scaled_extras.recorded
                                                : recorded;
            bool post = false;
            if (scaled)
                post = scaled_frame_pass(std::move(decoded), recorded_frame, focus_text, recording,
                    focus_stamp, focus_stamp, control->mailbox, measure, aids, scaled_extras);
            else if (bgr_frame)
                post = frame_pass(frame, mirror, focus_text, recording, display_images, focus_stamp,
                    control->mailbox, measure, aids);
            else
                post = decoded_frame_pass(std::move(decoded), recorded, focus_text, recording,
                    focus_stamp, control->mailbox, measure, aids, peaking.active());
            if (post) {
                control->gate->post([control] {
                    const auto image = control->mailbox.take();
                    // A frame that arrives after Stop cleared the preview is not shown.
                    if (image && !control->stop) {
                        timing::preview_image_set(
                            image->measure.dequeued_ns, image->measure.number);
                        control->app->_update_image(image->image);
                        control->app->_on_frame_arrived(image->measure);
                        control->app->_on_frame_measured(image->measure);
                    }
                });
            }
            if (recording)
                app._recording_step(recorded_frame);
            guard.unlock();

            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    } catch (...) {
        end = LoopEnd::failure;
    }
    control->gate->post([control, failed = end == LoopEnd::failure] {
        // An older loop that ends late (a stalled read) leaves a newer preview's status alone.
        WebcamApp& app = *control->app;
        if (app._loop_serial != control->serial)
            return;
        // A read or a pass that failed leaves a picture that no longer changes: the preview ends
        // as a Stop would end it, the last frame left on show, so that Start opens the camera
        // again (an open recording is completed, since no frame will reach it).
        if (failed && app._loop == control) {
            app.running = false;
            app.end_loop();
            app.end_recording_on_stop();
            app._rate_timer->stop();
            app.fps_label->hide();
            app.fps_label->clear();
        }
        app.set_status(QStringLiteral("Camera stopped"));
    });
}

void WebcamApp::_update_image(const QImage& image)
{
    video_label->show_image(image);
    // A screen of another pixel ratio changes the area in device pixels without resizing it.
    preview_area->report_area();
    // The keypad picture goes back on its label should anything have taken it off; a label that
    // still shows it is left alone, since setting it again converts and repaints it each frame.
    if (img_numpad && numpad_label->pixmap().cacheKey() != numpad_pixmap.cacheKey())
        numpad_label->setPixmap(numpad_pixmap);
}

namespace {

    double steady_seconds()
    {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

}

void WebcamApp::_on_frame_arrived(const FrameMeasure& measure)
{
    _arrival_rate.frame(measure.number, measure.arrived);
    const QSize frame_size(measure.width, measure.height);
    const bool new_size = frame_size != _frame_size;
    if (new_size) {
        _frame_size = frame_size;
        video_label->set_frame_size(frame_size);
        fit_window();
    }
    const QImage& shown = video_label->image();
    const bool scaled = !shown.isNull() && shown.size() != frame_size && frame_size.width() > 0;
    if (scaled) {
        const QString text = QStringLiteral("%1%").arg(
            scale_percent(static_cast<double>(shown.width()) / frame_size.width()));
        if (scale_label->text() != text)
            scale_label->setText(text);
    }
    if (scale_label->isVisibleTo(root) != scaled)
        scale_label->setVisible(scaled);
    if (new_size || !fps_label->isVisibleTo(root)) {
        _show_frame_rate();
        fps_label->show();
    }
}

void WebcamApp::_show_frame_rate()
{
    const std::uint64_t skipped = _loop ? _loop->frames_skipped.load() : 0;
    fps_label->setText(frame_rate_text(_frame_size, _arrival_rate.rate(steady_seconds()), skipped));
}

void WebcamApp::post_status(const QString& text)
{
    post_gate()->post([this, text] { set_status(text); });
}

}
