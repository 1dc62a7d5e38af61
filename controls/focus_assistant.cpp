// The focus assistant: the sharpness meter beside the status line and the best-focus sweep.
//
// Everything here runs on the UI thread. The frame loop measures every frame and hands the
// measure over with the display image; the sweep moves on only when a measured frame arrives, so
// the window never waits for the camera beyond the property calls themselves.
#include "app/webcam_app.h"

#include "controls/control_rules.h"
#include "controls/sweep_plot.h"
#include "preview/loop_control.h"

#include <QLabel>
#include <QProgressBar>
#include <QTimer>

namespace varnolde {

namespace {

    // Frames stop coming (a camera unplugged, a loop that ended): the sweep gives up after this.
    constexpr int sweep_watchdog_ms = 2000;

}

std::uint64_t WebcamApp::frames_read() const { return _loop ? _loop->frames_read.load() : 0; }

void WebcamApp::best_focus()
{
    if (_sweep || _needs_preview(QStringLiteral("Best Focus")))
        return;
    if (!running || !_loop || !cap) {
        seams.warning_box(QStringLiteral("Camera"), QStringLiteral("Start camera first."));
        return;
    }
    if (fixed_focus()) {
        set_status(fixed_focus_status());
        return;
    }
    if (!_set_autofocus(false))
        return;
    if (sweep_plot)
        sweep_plot->clear();
    // The camera's own range in its own step; the ceiling only where it reports none.
    if (const auto range = control_range(_offered, cv::CAP_PROP_FOCUS))
        _sweep.emplace(static_cast<int>(range->minimum), static_cast<int>(range->maximum),
            static_cast<int>(range->step));
    else
        _sweep.emplace(focus_min.load(), focus_max.load());
    _sweep_last_written.reset();
    _sweep_first_frame = frames_read();
    _sweep_started_at = seams.wall_clock ? seams.wall_clock() : 0.0;
    if (!_sweep_watchdog) {
        _sweep_watchdog = new QTimer(root);
        _sweep_watchdog->setSingleShot(true);
        QObject::connect(_sweep_watchdog, &QTimer::timeout, root, [this] {
            if (_sweep)
                _end_sweep(QStringLiteral("Best focus cancelled: no frames from the camera"));
        });
    }
    _sweep_watchdog->start(sweep_watchdog_ms);
    set_status(QStringLiteral("Finding best focus..."));
    _write_sweep_focus();
}

// Sends the value the sweep asks for. A failed or refused write ends the sweep: without it the
// frames would be filed under a focus value the lens never took.
bool WebcamApp::_write_sweep_focus()
{
    const auto value = _sweep->due_write();
    if (!value)
        return true;
    const auto accepted = cap_set(cv::CAP_PROP_FOCUS, *value);
    if (!accepted) {
        _end_sweep(QStringLiteral("Best focus cancelled"));
        return false;
    }
    if (!*accepted) {
        _end_sweep(QStringLiteral("Best focus cancelled: the camera refused focus %1").arg(*value));
        return false;
    }
    _sweep_last_written = *value;
    _sweep->written(frames_read());
    return true;
}

void WebcamApp::_on_frame_measured(const FrameMeasure& measure)
{
    if (_meter_capture.lock() != cap) {
        _meter.reset();
        _meter_capture = cap;
    }
    if (_sweep) {
        _meter.show(measure.sharpness);
        const std::size_t before = _sweep->samples().size();
        _sweep->on_frame(measure.number, measure.sharpness);
        for (std::size_t i = before; i < _sweep->samples().size(); ++i)
            _meter.sample(_sweep->samples()[i].sharpness, _sweep->samples()[i].focus);
        _sweep_watchdog->start(sweep_watchdog_ms);
        if (_sweep->finished())
            _finish_best_focus();
        else if (_sweep->due_write())
            _write_sweep_focus();
    } else {
        SharpnessMeter::Setting setting { loop_view.autofocus.load(), std::nullopt,
            loop_view.fixed_focus.load() };
        const std::int64_t focus = loop_view.focus.load();
        if (!setting.autofocus && !setting.fixed && focus != LoopView::unreadable_focus)
            setting.focus = static_cast<int>(focus);
        _meter.frame(measure.number, measure.sharpness, setting, frames_read());
    }
    if (sharpness_label) {
        // The summary moves only with the whole percentage, far less often than frames come.
        std::string summary = _meter.summary();
        if (summary != _meter_summary_shown) {
            _meter_summary_shown = std::move(summary);
            sharpness_label->setText(QString::fromStdString(_meter_summary_shown));
            sharpness_label->setVisible(!_meter_summary_shown.empty());
        }
    }
    if (sharpness_bar) {
        sharpness_bar->setValue(_meter.percent().value_or(0));
        // The raw figures are new on every frame and only assistive technology reads them: with
        // none listening they are not formatted at all, and the next frame after one starts
        // listening carries them.
        if (!seams.assistive_listening || seams.assistive_listening())
            sharpness_bar->setAccessibleDescription(QString::fromStdString(_meter.text()));
        sharpness_bar->setVisible(sharpness_label && sharpness_label->isVisibleTo(root));
    }
}

void WebcamApp::_finish_best_focus()
{
    const FocusSweep sweep = std::move(*_sweep);
    const std::uint64_t frames = frames_read() - _sweep_first_frame;
    const double seconds = (seams.wall_clock ? seams.wall_clock() : 0.0) - _sweep_started_at;
    _sweep.reset();
    _sweep_watchdog->stop();
    _meter.lens_moved(frames_read());

    const int best = sweep.best_focus();
    // A focus step from there must not fall back to a lower ceiling: the ceiling becomes the top
    // of the range just swept, which the camera reported.
    if (best > focus_max.load())
        focus_max.store(sweep.highest());
    current_focus.set(QString::number(best));
    if (sweep_plot)
        sweep_plot->show_sweep(sweep.samples(), best, sweep.lowest(), sweep.highest(),
            QStringLiteral("%1 steps, %2 frames, %3 s")
                .arg(sweep.samples().size())
                .arg(frames)
                .arg(seconds, 0, 'f', 1));
    set_status(QStringLiteral("Best focus %1").arg(best));
}

void WebcamApp::_cancel_best_focus(bool keep_lens_value)
{
    if (!_sweep)
        return;
    const auto last = _sweep_last_written;
    _end_sweep(QStringLiteral("Best focus cancelled"));
    if (keep_lens_value && last) {
        current_focus.set(QString::number(*last));
        set_status(QStringLiteral("Best focus cancelled"));
    }
}

void WebcamApp::_end_sweep(const QString& text)
{
    _sweep.reset();
    if (_sweep_watchdog)
        _sweep_watchdog->stop();
    _meter.lens_moved(frames_read());
    set_status(text);
}

}
