#include "app/webcam_app.h"

#include "camera/camera_modes.h"
#include "camera/combo_text.h"
#include "camera/entry_index.h"
#include "camera/platform.h"
#include "preview/frame_rate.h"
#include "preview/loop_control.h"
#include "preview/preview_label.h"
#include "preview/resolution_text.h"
#include "preview/timing.h"

#include <QComboBox>
#include <QLabel>
#include <QTimer>

#include <chrono>
#include <cmath>
#include <thread>

namespace varnolde {

namespace {

    // How long `stop` waits for a frame loop to come out of `read` before it leaves the release
    // of the capture to the loop. A healthy camera delivers a frame well within it (a frame at
    // 5 frames per second takes 200 ms); a stalled one can hold `read` for about 10 s on V4L2,
    // and the window must not freeze that long.
    constexpr auto stop_wait_bound = std::chrono::milliseconds(200);

    CameraMode read_mode(cv::VideoCapture& capture)
    {
        const double fourcc = capture.get(cv::CAP_PROP_FOURCC);
        const double width = capture.get(cv::CAP_PROP_FRAME_WIDTH);
        const double height = capture.get(cv::CAP_PROP_FRAME_HEIGHT);
        auto whole = [](double value, double limit) {
            return std::isfinite(value) && value > 0.0 && value <= limit ? value : 0.0;
        };
        return { fourcc_of_reading(fourcc),
            cv::Size(static_cast<int>(whole(width, 1e6)), static_cast<int>(whole(height, 1e6))),
            capture.get(cv::CAP_PROP_FPS) };
    }

    // OpenCV's V4L2 back end takes a new format at its current size, and a size only once both
    // sides have been written; the rate last, since each of the others sets it again.
    void ask_for_mode(cv::VideoCapture& capture, const CameraMode& mode)
    {
        if (read_mode(capture).fourcc != mode.fourcc)
            capture.set(cv::CAP_PROP_FOURCC, mode.fourcc);
        if (read_mode(capture).size != mode.size) {
            capture.set(cv::CAP_PROP_FRAME_WIDTH, mode.size.width);
            capture.set(cv::CAP_PROP_FRAME_HEIGHT, mode.size.height);
        }
        capture.set(cv::CAP_PROP_FPS, mode.fps);
    }

    // After the size request: the format and rate of the highest frame rate the camera offers at
    // that size. OpenCV prefers uncompressed formats, which a USB 2 camera gives at large sizes
    // only a few times a second, and its `set` of a format succeeds even where the driver kept
    // another one: the mode is read back, and one that turned out worse is undone.
    void choose_camera_mode(
        cv::VideoCapture& capture, const std::vector<OfferedFormat>& offers, cv::Size requested)
    {
        const CameraMode before = read_mode(capture);
        const auto wanted = best_camera_mode(offers, requested, before);
        if (!wanted)
            return;
        ask_for_mode(capture, *wanted);
        if (!keep_camera_mode(before, read_mode(capture), requested))
            ask_for_mode(capture, before);
    }

}

std::unique_ptr<cv::VideoCapture> WebcamApp::_open_capture_robust(int cam_index)
{
    for (const int api : capture_attempt_apis()) {
        try {
            auto capture = seams.open_capture(cam_index, api);
            if (capture && capture->isOpened())
                return capture;
            if (capture)
                capture->release();
        } catch (...) {
            // Any failure of an attempt moves on to the next back end.
        }
    }
    try {
        return seams.open_capture(cam_index, std::nullopt);
    } catch (...) {
        return nullptr;
    }
}

void WebcamApp::start()
{
    timing::start_pressed();
    // A failure of an unprotected step ends Start there, as any UI handler would.
    try {
        if (running)
            return;
        const QString selection = combo_text(cam_combo);
        if (selection.isEmpty()) {
            seams.warning_box(
                QStringLiteral("Select Camera"), QStringLiteral("Please select a camera first."));
            return;
        }
        const auto cam_index = camera_entry_index(selection);
        if (!cam_index)
            return;

        cap.reset();
        auto opened_capture = _open_capture_robust(*cam_index);
        if ((!opened_capture || !opened_capture->isOpened()) && _start_without_stream(*cam_index))
            return;
        if (auto capture = std::move(opened_capture)) {
            cap = std::make_shared<SharedCapture>();
            cap->capture = std::move(capture);
            cap->index = *cam_index;
        }

        const cv::Size size = requested_frame_size(combo_text(res_combo).toStdString());
        try {
            if (!cap)
                throw std::runtime_error("no capture");
            {
                std::scoped_lock guard(cap->lock);
                cap->capture->set(cv::CAP_PROP_FRAME_WIDTH, size.width);
                cap->capture->set(cv::CAP_PROP_FRAME_HEIGHT, size.height);
            }
            seams.sleep(0.05);
        } catch (...) {
            // A failed size request skips the rest of the request, the pause included.
        }

        if (!cap) {
            _take_offered_controls({});
            return;
        }
        std::shared_ptr<SharedCapture> capture = cap;
        bool opened = false;
        {
            std::scoped_lock guard(capture->lock);
            opened = capture->capture->isOpened();
        }
        // What this camera has decides which focus controls the window offers for it.
        _take_offered_controls(opened && seams.offered_controls ? seams.offered_controls(*cam_index)
                                                                : OfferedControls {});
        if (!opened) {
            seams.error_box(QStringLiteral("Camera"), QStringLiteral("Failed to open camera."));
            return;
        }
        try {
            const std::vector<OfferedFormat> offers = seams.offered_formats
                ? seams.offered_formats(*cam_index)
                : std::vector<OfferedFormat> {};
            if (!offers.empty()) {
                std::scoped_lock guard(capture->lock);
                choose_camera_mode(*capture->capture, offers, size);
                // MJPEG frames come undecoded: the frame loop decodes them straight into the
                // display image, where OpenCV would decode and then copy them.
                const std::uint32_t fourcc = read_mode(*capture->capture).fourcc;
                if (compressed_format(fourcc))
                    capture->capture->set(cv::CAP_PROP_CONVERT_RGB, 0);
                // YUYV frames too: the loop converts them as it fills the display image.
                take_yuyv_frames_raw(*capture->capture, fourcc);
                // OpenCV's read copies each frame twice: where the platform can, the frames come
                // straight from the driver's buffers instead.
                if (seams.driver_capture)
                    if (auto direct = seams.driver_capture(*cam_index, *capture->capture))
                        capture->capture = std::move(direct);
            }
        } catch (...) {
            // The camera goes on in the mode the size request left it in.
        }
        double reading = 0.0;
        {
            std::scoped_lock guard(capture->lock);
            reading = capture->capture->get(cv::CAP_PROP_FPS);
        }
        fps = fps_from_reading(reading);
        record_fps = record_fps_from(fps);

        const auto keep_sentence = _keep_camera_started(*cam_index);
        try {
            _set_autofocus(af_var.get());
        } catch (...) {
            // The preview starts whether or not the camera took the autofocus setting.
        }

        // Watched before the stream begins, so that no change made meanwhile goes unseen.
        _watch_camera_controls(*cam_index);
        auto control = std::make_shared<LoopControl>(
            this, post_gate(), ++_loop_serial, fps > 0.0 ? 1.0 / fps : 1.0 / 30.0);
        std::thread([control, capture] { _video_loop(control, capture); }).detach();
        _loop = control;
        running = true;
        _arrival_rate.reset();
        _rate_timer->start();
        set_status(QStringLiteral("Camera %1 started").arg(*cam_index));
        if (keep_sentence)
            set_status(*keep_sentence);
    } catch (...) {
    }
}

void WebcamApp::stop()
{
    try {
        if (!running)
            return;
        if (_controls_only) {
            _leave_controls_only();
            set_status(QStringLiteral("Stopped"));
            return;
        }
        _cancel_best_focus(true);
        running = false;
        if (_loop)
            _loop->stop = true;
        seams.sleep(0.05);
        end_loop();
        end_recording_on_stop();
        video_label->clear_image();
        _frame_size = QSize();
        _rate_timer->stop();
        fps_label->hide();
        fps_label->clear();
        scale_label->hide();
        set_status(QStringLiteral("Stopped"));
    } catch (...) {
    }
}

void WebcamApp::end_loop()
{
    _control_watch.reset();
    const std::shared_ptr<SharedCapture> capture = std::exchange(cap, nullptr);
    const std::shared_ptr<LoopControl> control = std::exchange(_loop, nullptr);
    if (control) {
        control->stop = true;
        // Taking the lock waits for a pass to finish; after it the loop never touches the app.
        std::unique_lock guard(control->lock);
        const bool out_of_read = control->read_done.wait_for(
            guard, stop_wait_bound, [&control] { return !control->in_read; });
        if (!out_of_read) {
            control->release_capture = true;
            return;
        }
    }
    if (capture)
        capture->release();
}

const std::shared_ptr<PostGate>& WebcamApp::post_gate()
{
    // Made on the UI thread by the first Start; the frame loops only use it after that.
    if (!_post_gate) {
        _post_context = std::make_unique<PostTarget>();
        _post_gate = std::make_shared<PostGate>(_post_context.get());
        _post_context->gate = _post_gate.get();
    }
    return _post_gate;
}

WebcamApp::~WebcamApp()
{
    // The watchers' threads end here: no news of theirs is posted after this.
    _device_watch.reset();
    _control_watch.reset();
    running = false;
    // Their window may outlive the application object.
    for (QTimer* timer : { _rate_timer, _stream_retry, _devices_settle })
        if (timer)
            timer->stop();
    try {
        end_loop();
    } catch (...) {
    }
    try {
        end_recording_on_stop();
    } catch (...) {
    }
    if (_post_gate)
        _post_gate->close();
}

}
