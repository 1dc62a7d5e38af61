// The camera beside other programs: the controls-only hold while another program streams the
// camera, and the window following the control changes other programs make. All on the UI
// thread; the control watcher's news arrives through the PostGate (see the top of
// app/webcam_app.h).
#include "app/webcam_app.h"

#include "camera/camera_controls.h"
#include "camera/platform.h"
#include "preview/loop_control.h"
#include "preview/preview_label.h"

#include <QLabel>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace varnolde {

namespace {

    // The controls whose changes the window shows or whose next reading it reports: every row
    // of the table and its automatic mode.
    std::vector<std::uint32_t> watched_controls()
    {
        std::vector<std::uint32_t> ids;
        for (const CameraControl& control : camera_controls()) {
            ids.push_back(control.v4l2_id);
            if (control.lock)
                ids.push_back(control.lock->v4l2_id);
        }
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        return ids;
    }

    // The property of the table whose control, or automatic mode, is `v4l2_id`.
    std::optional<int> property_of(std::uint32_t v4l2_id)
    {
        for (const CameraControl& control : camera_controls()) {
            if (control.v4l2_id == v4l2_id)
                return control.property;
            if (control.lock && control.lock->v4l2_id == v4l2_id)
                return control.lock->property;
        }
        return std::nullopt;
    }

}

bool WebcamApp::_start_without_stream(int cam_index)
{
    if (!seams.camera_access)
        return false;
    const CameraAccess access = seams.camera_access(cam_index);
    if (access == CameraAccess::in_use) {
        auto controls = seams.open_controls ? seams.open_controls(cam_index) : nullptr;
        if (!controls || !controls->isOpened())
            return false;
        _enter_controls_only(cam_index, std::move(controls));
        return true;
    }
    const QString text = access_problem_text(access);
    if (text.isEmpty())
        return false;
    seams.error_box(QStringLiteral("Camera"), text);
    return true;
}

void WebcamApp::_enter_controls_only(int cam_index, std::unique_ptr<cv::VideoCapture> controls)
{
    cap = std::make_shared<SharedCapture>();
    cap->capture = std::move(controls);
    cap->index = cam_index;
    _controls_only = true;
    running = true;
    // What this camera has decides which focus controls the window offers for it.
    _take_offered_controls(
        seams.offered_controls ? seams.offered_controls(cam_index) : OfferedControls {});
    video_label->clear_image();
    video_label->setText(controls_only_explanation());
    sharpness_label->setText(needs_preview_text(QStringLiteral("The sharpness meter")));
    sharpness_label->show();
    // The other program set the camera up: the window takes its values rather than its own.
    _show_camera_state();
    _watch_camera_controls(cam_index);
    if (!_stream_retry) {
        _stream_retry = new QTimer(root);
        _stream_retry->setInterval(500);
        QObject::connect(_stream_retry, &QTimer::timeout, root, [this] { _retry_stream(); });
    }
    _stream_retry->start();
    set_status(controls_only_status());
}

void WebcamApp::_leave_controls_only()
{
    if (_stream_retry)
        _stream_retry->stop();
    _control_watch.reset();
    if (const auto held = std::exchange(cap, nullptr))
        held->release();
    _controls_only = false;
    running = false;
    video_label->setText(QString());
    sharpness_label->hide();
    sharpness_label->clear();
}

void WebcamApp::_retry_stream()
{
    if (!_controls_only || !cap || !seams.camera_access)
        return;
    if (seams.camera_access(cap->index) == CameraAccess::in_use)
        return;
    // Free, gone or refused: Start as the user would, which says which.
    _leave_controls_only();
    start();
}

void WebcamApp::_show_camera_state()
{
    if (const auto on = cap_get(cv::CAP_PROP_AUTOFOCUS); on && *on != missing_reading)
        af_var.set(*on != 0.0);
    if (const auto focus = cap_get(cv::CAP_PROP_FOCUS);
        focus && *focus != missing_reading && std::isfinite(*focus))
        _show_focus_from_camera(static_cast<int>(std::lround(*focus)));
}

void WebcamApp::_show_focus_from_camera(int value)
{
    _showing_camera_value = true;
    try {
        current_focus.set(QString::number(value));
    } catch (...) {
    }
    _showing_camera_value = false;
}

bool WebcamApp::_needs_preview(const QString& feature)
{
    if (!_controls_only)
        return false;
    set_status(needs_preview_text(feature));
    return true;
}

void WebcamApp::_watch_camera_controls(int cam_index)
{
    _control_watch.reset();
    _own_writes.clear();
    if (!seams.watch_controls)
        return;
    const std::uint64_t serial = ++_watch_serial;
    const std::shared_ptr<PostGate> gate = post_gate();
    _control_watch = seams.watch_controls(
        cam_index, watched_controls(),
        [this, gate, serial](ControlChange change) {
            gate->post([this, serial, change] {
                if (serial == _watch_serial && _control_watch)
                    _on_control_change(change);
            });
        },
        [this, gate, serial] {
            gate->post([this, serial] {
                if (serial == _watch_serial && _control_watch)
                    _on_camera_gone();
            });
        });
}

void WebcamApp::_on_control_change(ControlChange change)
{
    const double now = own_writes_clock();
    if (_own_writes.is_own(change.v4l2_id, change.value, now))
        return;
    const auto property = property_of(change.v4l2_id);
    if (!property)
        return;
    // An event tells what changed, and its value may be older than a write made since (a mode
    // switch reports the manual value it left): the window shows what the camera holds now. The
    // other controls have nothing on show: their next status reading asks the camera.
    if (*property == cv::CAP_PROP_AUTOFOCUS) {
        if (const auto on = cap_get(cv::CAP_PROP_AUTOFOCUS); on && *on != missing_reading)
            af_var.set(*on != 0.0);
    } else if (*property == cv::CAP_PROP_FOCUS) {
        if (const auto focus = cap_get(cv::CAP_PROP_FOCUS);
            focus && *focus != missing_reading && std::isfinite(*focus))
            _show_focus_from_camera(static_cast<int>(std::lround(*focus)));
    }
}

void WebcamApp::_on_camera_gone()
{
    // A streaming camera's frame loop says so itself when its reads fail.
    if (!_controls_only)
        return;
    _leave_controls_only();
    set_status(QStringLiteral("Camera stopped"));
}

}
