/*
 * Routes keyboard and preview mouse input into WebcamApp's handlers. Key presses come through the
 * application object, while the preview label's hooks turn presses, releases, drags and wheel
 * turns into small event structs. The pointer position takes a shorter way, straight into
 * loop_view.
 */
#include "app/webcam_app.h"

#include "app/varnolde_application.h"
#include "input/key_names.h"
#include "preview/preview_label.h"

#include <QKeyEvent>

namespace varnolde {

void WebcamApp::bind_inputs()
{
    // The cast gives null under any other application class; keys are then not bound, but the
    // mouse hooks below still are.
    if (auto* application = dynamic_cast<VarnoldeApplication*>(QCoreApplication::instance())) {
        application->command_window = root;
        application->on_key_press
            = [this](const QKeyEvent& event) { _on_key(key_event_from_qt(event)); };
    }

    video_label->on_press = [this](int button, QPoint pos) {
        const MouseEvent ev { pos.x(), pos.y() };
        switch (button) {
        case 1:
            _on_left_down(ev);
            break;
        case 2:
            _on_middle_click(ev);
            break;
        case 3:
            _on_right_down(ev);
            break;
        default:
            // Leaves the whole hook, so a press of another button does not reach _on_button_press.
            return;
        }
        _on_button_press(button, ev);
    };
    video_label->on_release = [this](int button, QPoint pos) {
        const MouseEvent ev { pos.x(), pos.y() };
        if (button == 1)
            _on_left_up(ev);
        else if (button == 3)
            _on_right_up(ev);
        _on_button_release(button, ev);
    };
    // Motion with the left and the right button held is a focus drag only.
    video_label->on_motion = [this](Qt::MouseButtons held, QPoint pos) {
        const MouseEvent ev { pos.x(), pos.y() };
        // Tested first, so the right button wins when both are held.
        if (held & Qt::RightButton)
            _on_right_drag(ev);
        else if (held & Qt::LeftButton)
            _on_left_drag(ev);
    };
    video_label->on_pointer = [this](std::optional<QPoint> at) {
        loop_view.pointer.store(
            at ? LoopView::pack_pointer(cv::Point(at->x(), at->y())) : LoopView::no_pointer);
    };
    video_label->on_wheel = [this](QPoint angle_delta, QPoint pos) {
        // Only the vertical turn counts, and a result of 0 sends no event.
        const int delta = _wheel.add(angle_delta.y());
        if (delta != 0)
            _on_wheel(WheelEvent { pos.x(), pos.y(), delta });
    };
}

}
